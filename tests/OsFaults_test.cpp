// Faults the operating system really produces, on the built program: a
// full disk (a file size limit, and a small tmpfs when the test may mount
// one) and a pack killed in the middle of its write.

#include <gtest/gtest.h>

#ifndef _WIN32

#include <errno.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Common.h"
#include "TestUtil.h"
#include "platform/FileSystem.h"
#include "platform/FileTree.h"

namespace {

constexpr int kOk = 1, kWriteFailed = 35;

// A tree with one entry of size bytes, packed to what Packed gives.
std::string Contents(size_t size) {
  std::string bytes(size, 'x');
  for (size_t i = 0; i < size; i += 97)
    bytes[i] = static_cast<char>('a' + i % 26);
  return bytes;
}

std::string Packed(size_t size) {
  return PackedFile({1.5f},
                    TextSection({{{"big", "1", {{1, Contents(size)}}}}}));
}

void MakeTree(const std::string& tree, size_t size) {
  ASSERT_TRUE(ForceDirectories(tree + "/00/[001]big_(1)"));
  WriteBytes(tree + "/00/[001]big_(1)/000001_00000001.txt", Contents(size));
  WriteBytes(tree + "/_floats.txt", "1.500000\r\n");
}

bool EndsWithBye(const std::string& output) {
  return output.size() >= 8 &&
         output.compare(output.size() - 8, 8, "KTHXBYE\n") == 0;
}

// In the child: files may grow to limit bytes. A write past it sends
// SIGXFSZ, left at its default action, which ends the process unless the
// program itself ignores it (then the write fails with EFBIG).
void LimitFileSize(rlim_t limit) {
  signal(SIGXFSZ, SIG_DFL);
  struct rlimit size = {limit, limit};
  setrlimit(RLIMIT_FSIZE, &size);
}

// Whether errors is one failure line and nothing else.
bool OneFailureLine(const std::string& errors) {
  return errors.compare(0, 7, "decls: ") == 0 &&
         errors.find('\n') == errors.size() - 1;
}

// Pack and unpack where the disk is full: each ends with drWriteFailed and
// its failure line, the old packed file and the old tree stay as they
// were, and nothing is left beside them. where is the directory on the
// full device.
void ExpectFullDiskFails(const std::string& where, const std::string& tree,
                         const std::function<void()>& inChild) {
  WriteBytes(where + "/out.decls", "old packed bytes");
  ASSERT_TRUE(ForceDirectories(where + "/un"));
  WriteBytes(where + "/un/mine.txt", "mine");
  const std::vector<std::string> before = TopNames(where);
  TRunResult pack = RunProgramWith({"p", "out.decls", tree}, where, inChild);
  EXPECT_EQ(kWriteFailed, pack.Status);
  EXPECT_TRUE(EndsWithBye(pack.Output)) << pack.Output;
  EXPECT_TRUE(OneFailureLine(pack.Errors)) << pack.Errors;
  EXPECT_EQ("old packed bytes", ReadBytes(where + "/out.decls"));
  EXPECT_EQ(before, TopNames(where)) << "no temporary file is left";

  TRunResult unpack = RunProgramWith({"u", "in.decls", "un"}, where, inChild);
  EXPECT_EQ(kWriteFailed, unpack.Status);
  EXPECT_TRUE(EndsWithBye(unpack.Output)) << unpack.Output;
  EXPECT_TRUE(OneFailureLine(unpack.Errors)) << unpack.Errors;
  EXPECT_EQ(std::vector<std::string>{"mine.txt"}, TreeListing(where + "/un"));
  EXPECT_EQ(before, TopNames(where)) << "no new tree is left beside the old";
}

TEST(OsFaults, AFileSizeLimitFailsBothSidesWithWriteFailed) {
  TTempDir tmp;
  MakeTree(tmp / "tree", 256 << 10);
  WriteBytes(tmp / "in.decls", Packed(256 << 10));
  ExpectFullDiskFails(tmp.Path(), tmp / "tree",
                      [] { LimitFileSize(64 << 10); });
  // Below the limit both work.
  TRunResult pack = RunProgramWith({"p", "out.decls", "tree"}, tmp.Path(),
                                   [] { LimitFileSize(1 << 20); });
  EXPECT_EQ(kOk, pack.Status);
  EXPECT_EQ(Packed(256 << 10), ReadBytes(tmp / "out.decls"));
}

TEST(OsFaults, AFullTmpfsFailsBothSidesWithWriteFailed) {
  if (geteuid() != 0)
    GTEST_SKIP() << "mounting a tmpfs needs root";
  TTempDir tmp;
  const std::string disk = tmp / "disk";
  ASSERT_TRUE(ForceDirectories(disk));
  TScopedMount tmpfs(disk, "128k");
  if (!tmpfs.Refused().empty())
    GTEST_SKIP() << "a tmpfs cannot be mounted here: " << tmpfs.Refused();
  // The packed file to unpack fits on the device; its entry does not fit
  // beside it, nor does the packed file of the tree outside.
  MakeTree(tmp / "tree", 512 << 10);
  WriteBytes(disk + "/in.decls", Packed(80 << 10));
  ExpectFullDiskFails(disk, tmp / "tree", nullptr);
}

// A pack killed while it writes: the old file stays byte for byte, and a
// later pack succeeds beside what the killed one left.
TEST(OsFaults, APackKilledInTheMiddleOfItsWriteKeepsTheOldFile) {
  TTempDir tmp;
  const std::string old = "old packed bytes";
  bool killed = false;
  size_t size = 8 << 20;
  for (int attempt = 0; attempt < 5 && !killed; ++attempt) {
    size *= 2;
    RemoveTree(tmp / "tree");
    MakeTree(tmp / "tree", size);
    WriteBytes(tmp / "out.decls", old);
    const std::vector<std::string> before = TopNames(tmp.Path());
    int pid = StartProgram({"p", "out.decls", "tree"}, tmp.Path(), nullptr);
    // Killed as soon as a new file beside the old one has grown.
    for (int polls = 0; polls < 200000 && !killed; ++polls) {
      for (const std::string& name : TopNames(tmp.Path())) {
        struct stat st;
        if (std::find(before.begin(), before.end(), name) == before.end() &&
            stat((tmp / name).c_str(), &st) == 0 && st.st_size > 0) {
          kill(pid, SIGKILL);
          killed = true;
          break;
        }
      }
      if (!killed) {
        struct timespec pause = {0, 200000};
        nanosleep(&pause, nullptr);
      }
    }
    int status = WaitProgram(pid);
    if (killed) {
      EXPECT_EQ(-SIGKILL, status);
    }
    EXPECT_EQ(old, ReadBytes(tmp / "out.decls"));
    if (!killed)
      WriteBytes(tmp / "out.decls", old);  // it finished first: again, larger
  }
  ASSERT_TRUE(killed) << "the pack always finished before it could be killed";
  EXPECT_GT(TopNames(tmp.Path()).size(), 2u) << "the killed pack's leftover";
  TRunResult again =
      RunProgramWith({"p", "out.decls", "tree"}, tmp.Path(), nullptr);
  EXPECT_EQ(kOk, again.Status);
  EXPECT_EQ(Packed(size), ReadBytes(tmp / "out.decls"));
}

}  // namespace

#endif  // _WIN32
