// Hostile trees for pack and hostile packed files for unpack, run through
// the built program on the real file system: each ends with its exact
// exit status, reads nothing outside the tree, writes nothing outside the
// target, and a pack that fails leaves the old packed file as it was.
// Work and memory stay in proportion to the input (counted on the fake).
// Hostile runs too: packs interrupted at random moments, packs side by
// side to one output, a temporary file watched while it is written.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Common.h"
#include "Declsinfo.h"
#include "Decpack.h"
#include "Decunpack.h"
#include "FakeFileSystem.h"
#include "TestUtil.h"
#include "platform/ByteBuffer.h"
#include "platform/FileSystem.h"
#include "platform/FileSystemWrapper.h"
#include "platform/FileTree.h"
#include "platform/InstalledFileSystem.h"
#include "platform/Paths.h"
#include "platform/RealFileSystem.h"
#include "platform/Workers.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

// Whether this binary, and so the program it runs, is built with the
// sanitizers. Their runtime takes descriptors of its own (a pipe to learn
// whether memory can be read, for the check of a virtual call), so a run
// that uses up the open-file limit ends in the sanitizer's own report
// instead of the program's code.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) ||            \
    __has_feature(undefined_behavior_sanitizer) || \
    __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// The exit statuses of the codes met here (POSIX).
constexpr int kOk = 1, kReadFailed = 34, kBadTextSection = 43,
              kCreateDirFailed = 68;
constexpr int kOutOfMemory = 13;

// ---------------------------------------------------------------------------
// Unpack, on the fake: sizes beyond what a unit test writes to a disk.

// Counts the calls the fake receives.
struct TCallCounter {
  explicit TCallCounter(TFakeFileSystem& fs) {
    fs.BeforeCall = [this](const std::string&, const std::string&) { ++Calls; };
  }
  long long Calls = 0;
};

// Many blocks, or counts that ask for far more than the file holds: the
// work is a few calls for each directory and file really made, never for
// what a count only asks for, and nothing is held in proportion to a
// count.
TEST(HostileUnpack, WorkFollowsTheBytesNotTheCounts) {
  const std::string block = "\n1\n1\n1\n2\nx\n";  // empty name, one entry
  std::string many = "200000\n";
  for (int i = 0; i < 200000; ++i)
    many += block;
  struct TRow {
    const char* What;
    std::string Text;
    TDeclsResult Expected;
    size_t Dirs;  // made below the target, trunk directories included
    size_t Files;
  } const rows[] = {
      {"200,000 blocks with empty names in one trunk", many, drOk, 200001,
       200000},
      {"a block count of 2,000,000,000 with one block", "2000000000\n" + block,
       drBadTextSection, 2, 1},
      {"an entry count of 2,000,000,000 with one entry",
       "1\nb\n1\n2000000000\n1\n2\nx\n", drBadTextSection, 2, 1},
      {"a negative block count, blocks until the text ends",
       "-1\n" + block + block + block, drBadTextSection, 4, 3},
      {"a negative entry count, entries until the text ends",
       "1\nb\n1\n-1\n1\n2\nx\n2\n2\ny\n3\n2\nz\n", drBadTextSection, 2, 3},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.What);
    TFakeFileSystem fs;
    TInstallFileSystem install(&fs);
    fs.AddFile("/in.decls", PackedFile({}, row.Text));
    TDeclsUnpacker unpacker;
    ASSERT_RESULT(drOk, unpacker.Load("/in.decls"));
    EXPECT_EQ(static_cast<int64_t>(row.Text.size()), unpacker.TextLength);
    TCallCounter counter(fs);
    EXPECT_RESULT(row.Expected, unpacker.Unpack(NativePath("/out")));
    size_t dirs = 0, files = 0;
    for (const std::string& path : fs.AllPaths())
      if (path.compare(0, 5, "/out/") == 0)
        ++(fs.HasDir(path) ? dirs : files);
    EXPECT_EQ(row.Dirs, dirs);
    EXPECT_EQ(row.Files, files);
    // Make, open and (for files) create each: a few calls apiece.
    EXPECT_LE(counter.Calls, static_cast<long long>(4 * (dirs + files) + 8));
    EXPECT_EQ(0, fs.OpenDirs);
  }
}

// The block name of depth parts, "d/d/.../d".
std::string NestedName(int depth) {
  std::string name = "d";
  for (int i = 1; i < depth; ++i)
    name += "/d";
  return name;
}

// A run of args over fs, on one thread; its result, and its failure line
// in *errors when given.
TDeclsResult RunOnFake(TFakeFileSystem& fs,
                       const std::vector<std::string>& args,
                       std::string* errors = nullptr) {
  TInstallFileSystem install(&fs);
  TWorkerThreads none(0);
  TStringConsole console;
  TDeclsResult result = RunDecls(args, "decls", console);
  if (errors)
    *errors = console.Errors;
  return result;
}

// A tree far deeper than the directories a walk holds open: removing
// it before an unpack and packing it walk it holding a few directories
// open, not one for each level, so the limit of open files bounds no
// depth.
TEST(HostileWalk, DeepTreesAreWalkedWithAFewDirectoriesOpen) {
  const int kDepth = 500;
  const std::string packed =
      PackedFile({}, TextSection({{{NestedName(kDepth), "2", {{1, "deep"}}}}}));
  TFakeFileSystem fs;
  fs.AddFile("/work/in.decls", packed);
  ASSERT_RESULT(drOk, RunOnFake(fs, {"u", "in.decls", "tree"}));
  struct TRow {
    const char* What;
    std::vector<std::string> Args;
  } const rows[] = {
      {"packed", {"p", "out.decls", "tree"}},
      {"removed before an unpack", {"u", "in.decls", "tree"}},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.What);
    fs.MostOpenDirs = 0;
    EXPECT_RESULT(drOk, RunOnFake(fs, row.Args));
    // The way's own, and the tree, a trunk and a block directory above.
    EXPECT_LE(fs.MostOpenDirs, static_cast<int>(kMostHeldLevels) + 4);
    EXPECT_EQ(0, fs.OpenDirs);
    printf(
        "hostile walk: 500 levels deep, %s: at most %d directories "
        "open\n",
        row.What, fs.MostOpenDirs);
  }
  EXPECT_TRUE(packed == fs.Contents("/work/out.decls")) << "other bytes";
  EXPECT_EQ("deep", fs.Contents("/work/tree/00/[001]" + NestedName(kDepth) +
                                "_(2)/000001_00000004.txt"));
}

// However few directories a way is given to hold, it goes down any depth
// and back up holding no more than that beside its top; and a level that
// was moved away and replaced while it was closed ends it there, with the
// depth of the level that is lost.
TEST(HostileWalk, AWayHoldsNoMoreDirectoriesThanItIsGiven) {
  const int kDepth = 100, kSwapped = 10;
  for (size_t held : {kFewestHeldLevels, size_t{3}, kMostHeldLevels}) {
    for (bool swap : {false, true}) {
      SCOPED_TRACE(std::to_string(held) + (swap ? ", swapped" : ""));
      TFakeFileSystem fs;
      TInstallFileSystem install(&fs);
      std::string bottom = "/top", swapped;
      for (int i = 1; i <= kDepth; ++i) {
        bottom += "/d";
        if (i == kSwapped)
          swapped = bottom;
      }
      fs.AddDir(bottom);
      std::unique_ptr<TDirHandle> top = fs.OpenDir("/top", false);
      ASSERT_TRUE(top);
      fs.MostOpenDirs = 0;
      {
        TWayDown way(*top, held);
        for (int i = 0; i < kDepth; ++i) {
          std::unique_ptr<TDirHandle> dir = fs.OpenDirAt(*way.Here(), "d");
          ASSERT_TRUE(dir);
          way.Enter(std::move(dir), "d");
        }
        if (swap) {
          fs.Move(swapped, "/moved");
          fs.AddDir(swapped);
        }
        int left = 0;
        size_t lost = 0;
        std::string why;
        while (way.Depth() > 0 && way.Leave(&why, &lost))
          ++left;
        EXPECT_EQ(swap ? kDepth - kSwapped - 1 : kDepth, left) << why;
        EXPECT_EQ(swap ? static_cast<size_t>(kSwapped) : 0, lost);
        EXPECT_EQ(0u, way.Depth());
      }
      EXPECT_LE(fs.MostOpenDirs, 1 + static_cast<int>(held));
      EXPECT_EQ(1, fs.OpenDirs);  // the top alone
    }
  }
}

// A directory closed on the way down is opened again on the way back up
// only when it is the one entered, where it was entered. One that is moved
// away while the walk is below it, another directory or a link put in its
// place, ends the walk when it comes back up to it (pack with
// drReadFailed, the removal of a tree as failed): what it still held (here
// a side directory walked after the way down) is neither removed nor read,
// and neither is what took its place.
TEST(HostileWalk, ADirectorySwappedWhileItWasClosedEndsTheWalk) {
  std::string swapped = "/work/tree/00/[001]x";  // 10 levels down
  for (int i = 0; i < 10; ++i)
    swapped += "/d";
  std::string bottom = swapped;
  for (int i = 0; i < 50; ++i)
    bottom += "/d";
  bottom += "_(2)";
  struct TRow {
    const char* What;
    bool Pack;  // or the removal of the tree
    bool Link;
    // The side directory walked after the way down: the removal takes the
    // entries in the order listed (the fake lists in descending order),
    // pack in name order.
    const char* After;
  } const rows[] = {
      {"removal, another directory put in its place", false, false, "a"},
      {"removal, a link put in its place", false, true, "a"},
      {"pack, another directory put in its place", true, false, "z"},
      {"pack, a link put in its place", true, true, "z"},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.What);
    TFakeFileSystem fs;
    fs.AddFile(bottom + "/000001_x.txt", "deep");
    fs.AddFile(swapped + "/a/000002_x.txt", "side");
    fs.AddFile(swapped + "/z/000002_x.txt", "side");
    fs.AddFile("/work/elsewhere/000003_x.txt", "elsewhere");
    bool moved = false;
    fs.BeforeCall = [&](const std::string& op, const std::string& key) {
      // Once the way is at the bottom, the directory is closed.
      if (moved || op != "OpenDirAt" || key != bottom)
        return;
      moved = true;
      fs.Move(swapped, "/work/moved/d");
      if (row.Link)
        fs.AddLink(swapped, "/work/elsewhere");
      else
        fs.AddFile(swapped + "/000004_x.txt", "another");
    };
    std::string errors;
    if (row.Pack) {
      EXPECT_RESULT(drReadFailed,
                    RunOnFake(fs, {"p", "out.decls", "tree"}, &errors));
    } else {
      TInstallFileSystem install(&fs);
      EXPECT_FALSE(RemoveTree(NativePath("/work/tree")));
    }
    ASSERT_TRUE(moved);
    if (row.Pack) {
      // Named from the tree down, as the platform spells it.
      std::string named = swapped.substr(std::string("/work/tree/").size());
      std::replace(named.begin(), named.end(), '/', kPathDelim);
      EXPECT_EQ("decls: tree" + (kPathDelim + named) +
                    ": moved or replaced while the walk was below it\n",
                errors);
    }
    const std::string after = std::string("/") + row.After + "/000002_x.txt";
    EXPECT_EQ("side", fs.Contents("/work/moved/d" + after));
    for (const auto* done : {&fs.RemovedFiles, &fs.OpenedForRead})
      for (const std::string& path : *done) {
        EXPECT_NE(after, path.substr(path.size() -
                                     std::min(path.size(), after.size())));
        EXPECT_NE(0u, path.compare(0, 15, "/work/elsewhere"));
        EXPECT_EQ(std::string::npos, path.find("000004_x.txt"));
      }
    EXPECT_EQ("elsewhere", fs.Contents("/work/elsewhere/000003_x.txt"));
    if (!row.Link) {
      EXPECT_EQ("another", fs.Contents(swapped + "/000004_x.txt"));
    }
  }
}

#ifndef _WIN32

// ---------------------------------------------------------------------------
// The real file system

// Runs the program in dir; as the user nobody when asNobody is set.
TRunResult RunIn(const std::vector<std::string>& args, const std::string& dir,
                 bool asNobody = false) {
  return RunProgramWith(
      args, dir,
      [asNobody] {
        if (asNobody && (setgid(65534) != 0 || setuid(65534) != 0))
          _exit(124);
      },
      120);
}

// Every path below root with its contents (directories end in '/').
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> found;
  for (const std::string& path : TreeListing(root)) {
    struct stat st;
    std::string full = root + "/" + path;
    if (path.back() == '/' || lstat(full.c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode) || st.st_size > (1 << 20))
      found[path] = "";
    else
      found[path] = ReadBytes(full);
  }
  return found;
}

// One block of the given name, id 1, with the entry 1 "x".
std::string Lines1(const std::string& name) {
  return "1\n" + name + "\n1\n1\n1\n2\nx\n";
}

// Writes contents to the file relative below tmp, making its directories.
void MakeTreeFile(const TTempDir& tmp, const std::string& relative,
                  const std::string& contents) {
  std::string path = tmp / relative;
  ASSERT_TRUE(ForceDirectories(ExtractDriveDir(path))) << relative;
  WriteBytes(path, contents);
}

bool EndsWithBye(const std::string& output) {
  const std::string tail = "KTHXBYE\n";
  return output.size() >= tail.size() &&
         output.compare(output.size() - tail.size(), tail.size(), tail) == 0;
}

// The tree every hostile pack starts from, and what it packs to.
const char kBlock[] = "tree/00/[001]a_(1)";
std::string BaseText() {
  return TextSection({{{"a", "1", {{1, "one"}}}}});
}

struct TPackRow {
  const char* What;
  // Adds the hostile part to the tree in tmp; false when this system
  // cannot make it (the row is then passed over, with its reason).
  std::function<bool(const TTempDir&, std::string* reason)> Make;
  int Status;
  std::string Packed;  // the new file when the pack succeeds
  bool AsNobody = false;
};

bool Fifo(const std::string& path, std::string*) {
  return mkfifo(path.c_str(), 0644) == 0;
}

bool Device(const std::string& path, std::string* reason) {
  if (mknod(path.c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0)
    return true;
  *reason = "mknod needs root";
  return false;
}

// A block below [002] whose name nests depth directories, made one level
// at a time relative to the one before (deeper than a path can spell).
bool Nest(const TTempDir& tmp, int depth) {
  std::unique_ptr<TDirHandle> tree =
      RealFileSystem()->OpenDir(tmp / "tree", false);
  std::string relative = "00/[002]d";
  for (int i = 1; i < depth; ++i)
    relative += "/d";
  relative += "_(2)";
  TInstallFileSystem real(RealFileSystem());
  std::unique_ptr<TDirHandle> leaf =
      tree ? MakeDirectoriesAt(*tree, relative) : nullptr;
  return leaf && WriteWholeFileAt(*leaf, "000001_x.txt", "deep", 4) == drOk;
}

TEST(HostilePack, EachTreeEndsWithItsCodeAndReadsNothingOutside) {
  const bool root = geteuid() == 0;
  std::vector<TTestEntry> big;
  for (int i = 20000; i >= 1; --i)
    big.push_back({i, "e"});
  const std::string base = PackedFile({}, BaseText());
  auto with = [](const std::vector<TTestTrunk>& more) {
    std::vector<TTestTrunk> trunks = {{{"a", "1", {{1, "one"}}}}};
    trunks.insert(trunks.end(), more.begin(), more.end());
    return trunks;
  };
  const TPackRow rows[] = {
      {"a symbolic link loop below a block directory",
       [](const TTempDir& t, std::string*) {
         return symlink("loop", (t / kBlock + "/loop").c_str()) == 0 &&
                symlink("l2", (t / kBlock + "/l1").c_str()) == 0 &&
                symlink("l1", (t / kBlock + "/l2").c_str()) == 0;
       },
       kOk, base},
      {"a link to a file outside the tree",
       [](const TTempDir& t, std::string*) {
         return symlink((t / "secret").c_str(),
                        (t / kBlock + "/000002_x.txt").c_str()) == 0;
       },
       kOk, base},
      {"links to directories outside the tree",
       [](const TTempDir& t, std::string*) {
         return symlink((t / "outside").c_str(),
                        (t / kBlock + "/sub_(2)").c_str()) == 0 &&
                symlink((t / "outside").c_str(), (t / "tree/01").c_str()) == 0;
       },
       kOk, base},
      {"a FIFO where an entry file would be",
       [](const TTempDir& t, std::string* r) {
         return Fifo(t / kBlock + "/000003_x.txt", r);
       },
       kOk, base},
      {"a FIFO as the float file",
       [](const TTempDir& t, std::string* r) {
         return Fifo(t / "tree/_floats.txt", r);
       },
       kReadFailed, ""},
      {"a device node where an entry file would be",
       [](const TTempDir& t, std::string* r) {
         return Device(t / kBlock + "/000004_x.txt", r);
       },
       kOk, base},
      {"a device node as the float file",
       [](const TTempDir& t, std::string* r) {
         return Device(t / "tree/_floats.txt", r);
       },
       kReadFailed, ""},
      {"an unreadable entry file",
       [](const TTempDir& t, std::string*) {
         return chmod((t / kBlock + "/000001_x.txt").c_str(), 0) == 0;
       },
       kReadFailed, "", root},
      {"an unreadable directory in a block",
       [](const TTempDir& t, std::string*) {
         return ForceDirectories(t / kBlock + "/sub") &&
                chmod((t / kBlock + "/sub").c_str(), 0) == 0;
       },
       kReadFailed, "", root},
      {"20,000 entry files in one block",
       [](const TTempDir& t, std::string*) {
         if (!ForceDirectories(t / "tree/00/[002]big_(2)"))
           return false;
         for (int i = 1; i <= 20000; ++i)
           WriteBytes(
               t / ("tree/00/[002]big_(2)/" + std::to_string(i) + "_x.txt"),
               "e");
         return true;
       },
       kOk,
       PackedFile(
           {}, TextSection({{{"a", "1", {{1, "one"}}}, {"big", "2", big}}}))},
      {"a block nested 300 directories deep",
       [](const TTempDir& t, std::string*) { return Nest(t, 300); }, kOk,
       PackedFile({}, TextSection({{{"a", "1", {{1, "one"}}},
                                    {NestedName(300), "2", {{1, "deep"}}}}}))},
      {"names with the bytes 0x80 to 0xFF",
       [](const TTempDir& t, std::string*) {
         std::string name = "tree/00/[002]";
         for (int c = 0x80; c <= 0xFF; c += 0x11)
           name += static_cast<char>(c);
         name += "\xff_(2)";
         if (!ForceDirectories(t / name))
           return false;
         WriteBytes(t / (name + "/000001_x.txt"), "hi");
         return true;
       },
       kOk,
       PackedFile({}, TextSection({{{"a", "1", {{1, "one"}}},
                                    {"\x80\x91\xa2\xb3\xc4\xd5\xe6\xf7\xff",
                                     "2",
                                     {{1, "hi"}}}}}))},
      {"a trunk directory 1 beside 01",
       [](const TTempDir& t, std::string*) {
         MakeTreeFile(t, "tree/1/[001]b_(5)/000001_x.txt", "bbb");
         MakeTreeFile(t, "tree/01/[001]c_(6)/000001_x.txt", "ccc");
         return true;
       },
       kOk,
       PackedFile({}, TextSection(with({{{"c", "6", {{1, "ccc"}}}},
                                        {{"b", "5", {{1, "bbb"}}}}})))},
      {"an entry file larger than 2 GiB (sparse)",
       [](const TTempDir& t, std::string* reason) {
         int fd = open((t / kBlock + "/000005_x.txt").c_str(),
                       O_WRONLY | O_CREAT, 0644);
         bool made = fd >= 0 && ftruncate(fd, (1LL << 31) + 1) == 0;
         if (fd >= 0)
           close(fd);
         if (!made)
           *reason = "no sparse file of 2 GiB here";
         return made;
       },
       kReadFailed, ""},
  };
  for (const TPackRow& row : rows) {
    SCOPED_TRACE(row.What);
    TTempDir tmp;
    MakeTreeFile(tmp, std::string(kBlock) + "/000001_x.txt", "one");
    WriteBytes(tmp / "secret", "SECRET");
    MakeTreeFile(tmp, "outside/000009_s.txt", "SECRET");
    MakeTreeFile(tmp, "outside/[001]s_(9)/000009_s.txt", "SECRET");
    WriteBytes(tmp / "out.decls", "old packed bytes");
    std::string reason;
    if (!row.Make(tmp, &reason)) {
      ASSERT_FALSE(reason.empty()) << "the tree could not be made";
      printf("hostile pack: %s: passed over (%s)\n", row.What, reason.c_str());
      continue;
    }
    if (row.AsNobody) {
      // Root reads whatever the permission bits say; nobody does not.
      chmod(tmp.Path().c_str(), 0777);
    }
    auto before = Snapshot(tmp / "tree");
    TRunResult run =
        RunIn({"p", "out.decls", "tree"}, tmp.Path(), row.AsNobody);
    ASSERT_NE(124, run.Status) << "cannot run as nobody";
    EXPECT_EQ(row.Status, run.Status);
    EXPECT_TRUE(EndsWithBye(run.Output)) << run.Output;
    const std::string packed = ReadBytes(tmp / "out.decls");
    if (row.Status == kOk) {
      EXPECT_EQ(row.Packed, packed);
    } else {
      EXPECT_EQ("old packed bytes", packed);
    }
    EXPECT_EQ(std::string::npos, packed.find("SECRET"));
    EXPECT_EQ(before, Snapshot(tmp / "tree"));
    std::vector<std::string> top = TreeListing(tmp.Path());
    top.erase(std::remove_if(top.begin(), top.end(),
                             [](const std::string& p) {
                               return p.find('/') != std::string::npos &&
                                      p.find('/') + 1 != p.size();
                             }),
              top.end());
    EXPECT_EQ(
        (std::vector<std::string>{"out.decls", "outside/", "secret", "tree/"}),
        top)
        << "no temporary file is left";
    printf("hostile pack: %s: exit %d, nothing lost\n", row.What, run.Status);
  }
}

// A tree deeper than a path can spell: unpack makes it holding one
// directory at a time; pack, and the removal of the old tree before the
// next unpack, hold a few of the directories on their way down, so neither
// the open-file limit nor the stack bounds the depth they reach.
TEST(HostilePack, FiveThousandLevelsDeep) {
  TTempDir tmp;
  const int kDepth = 5000;
  WriteBytes(tmp / "in.decls",
             PackedFile({}, TextSection(
                                {{{NestedName(kDepth), "2", {{1, "deep"}}}}})));
  TRunResult unpack = RunIn({"u", "in.decls", "tree"}, tmp.Path());
  EXPECT_EQ(kOk, unpack.Status);
  struct rlimit files;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &files));
  for (rlim_t limit : {rlim_t{1024}, rlim_t{kDepth + 200}}) {
    SCOPED_TRACE(limit);
    if (limit > files.rlim_max) {
      printf(
          "hostile pack: 5,000 levels deep with %llu files open: passed "
          "over (the hard limit is %llu)\n",
          static_cast<unsigned long long>(limit),
          static_cast<unsigned long long>(files.rlim_max));
      continue;
    }
    const auto fewFiles = [&] {
      struct rlimit lowered = files;
      lowered.rlim_cur = limit;
      setrlimit(RLIMIT_NOFILE, &lowered);
    };
    TRunResult pack =
        RunProgramWith({"p", "out.decls", "tree"}, tmp.Path(), fewFiles, 120);
    EXPECT_EQ(kOk, pack.Status) << pack.Errors;
    EXPECT_TRUE(EndsWithBye(pack.Output));
    EXPECT_EQ(ReadBytes(tmp / "in.decls"), ReadBytes(tmp / "out.decls"));
    // The next unpack removes the tree first.
    TRunResult again =
        RunProgramWith({"u", "in.decls", "tree"}, tmp.Path(), fewFiles, 120);
    EXPECT_EQ(kOk, again.Status) << again.Errors;
    EXPECT_TRUE(EndsWithBye(again.Output));
    printf(
        "hostile pack: 5,000 levels deep with %llu files open: exit %d, "
        "unpacked over it: exit %d, nothing lost\n",
        static_cast<unsigned long long>(limit), pack.Status, again.Status);
    RealFileSystem()->RemoveFile(tmp / "out.decls");
  }
  // Removing it again works from held directories too.
  EXPECT_TRUE(RemoveTree(tmp / "tree"));
}

// Under a low limit of open files the walks hold as many directories open
// as it leaves: at the lowest limit at which unpack runs at all, and at 20,
// the 3,000-level tree that unpack writes there is removed by the next
// unpack and packed again, byte for byte, and nothing is left beside it.
TEST(HostilePack, ADeepTreeUnderTheLowestLimitOfOpenFiles) {
  TTempDir tmp;
  const std::string packed =
      PackedFile({}, TextSection({{{NestedName(3000), "2", {{1, "deep"}}}}}));
  WriteBytes(tmp / "in.decls", packed);
  const auto run = [&](const std::vector<std::string>& args, rlim_t files) {
    return RunProgramWith(args, tmp.Path(), [files] {
      struct rlimit limit;
      if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = files;
        setrlimit(RLIMIT_NOFILE, &limit);
      }
    });
  };
  // Tried in a directory of its own: below the limit unpack needs, what it
  // made beside the tree cannot all be removed either. The sanitizers'
  // runtime, which takes descriptors of its own, ends a run that finds
  // none with a status of its own (1 among them): there the lowest limit
  // is not sought.
  std::vector<rlim_t> limits = {20};
  rlim_t lowest = 0;
  for (rlim_t files = 3; !kSanitized && files <= 20 && lowest == 0; ++files) {
    TRunResult probe = run({"u", "in.decls", "probe/tree"}, files);
    if (probe.Status == kOk && EndsWithBye(probe.Output))
      lowest = files;
    RemoveTree(tmp / "probe");
  }
  if (!kSanitized) {
    ASSERT_NE(rlim_t{0}, lowest) << "unpack runs under no limit up to 20";
    limits.insert(limits.begin(), lowest);
  }
  for (rlim_t files : limits) {
    SCOPED_TRACE(files);
    EXPECT_EQ(kOk, run({"u", "in.decls", "tree"}, files).Status);
    TRunResult again = run({"u", "in.decls", "tree"}, files);
    EXPECT_EQ(kOk, again.Status);
    EXPECT_TRUE(EndsWithBye(again.Output));
    TRunResult pack = run({"p", "out.decls", "tree"}, files);
    EXPECT_EQ(kOk, pack.Status);
    EXPECT_TRUE(packed == ReadBytes(tmp / "out.decls")) << "other bytes";
    std::vector<TDirEntry> beside;
    ASSERT_TRUE(RealFileSystem()->ListDir(tmp.Path(), &beside));
    std::vector<std::string> names;
    for (const TDirEntry& entry : beside)
      names.push_back(entry.Name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{"in.decls", "out.decls", "tree"}),
              names);
    printf(
        "hostile pack: 3,000 levels deep with %llu files open: unpacked, "
        "unpacked over it and packed: exit %d and %d, nothing lost\n",
        static_cast<unsigned long long>(files), again.Status, pack.Status);
    EXPECT_TRUE(RemoveTree(tmp / "tree"));
    RealFileSystem()->RemoveFile(tmp / "out.decls");
  }
  if (!kSanitized)
    printf(
        "hostile pack: the lowest limit of open files unpack runs at: %llu\n",
        static_cast<unsigned long long>(lowest));
}

// The walks down such a tree (the pack's listing, the removal of an old
// tree before an unpack) keep their way down on the heap: on a stack far
// smaller than the usual one, 5,000 levels pack, and unpack over the old
// tree, as they do on any other.
TEST(HostilePack, FiveThousandLevelsDeepOnASmallStack) {
  TTempDir tmp;
  const int kDepth = 5000;
  const std::string packed =
      PackedFile({}, TextSection({{{NestedName(kDepth), "2", {{1, "deep"}}}}}));
  WriteBytes(tmp / "in.decls", packed);
  struct rlimit files;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &files));
  if (files.rlim_max < static_cast<rlim_t>(kDepth) + 200) {
    GTEST_SKIP() << "the hard limit of open files is " << files.rlim_max;
  }
  const auto smallStack = [&] {
    struct rlimit stack = {512 * 1024, 512 * 1024};
    setrlimit(RLIMIT_STACK, &stack);
    struct rlimit limit = files;
    limit.rlim_cur = kDepth + 200;
    setrlimit(RLIMIT_NOFILE, &limit);
  };
  int unpacked[2];
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "a new tree" : "over the old tree");
    TRunResult unpack =
        RunProgramWith({"u", "in.decls", "tree"}, tmp.Path(), smallStack);
    EXPECT_EQ(kOk, unpack.Status);
    EXPECT_TRUE(EndsWithBye(unpack.Output));
    unpacked[round] = unpack.Status;
  }
  TRunResult pack =
      RunProgramWith({"p", "out.decls", "tree"}, tmp.Path(), smallStack);
  EXPECT_EQ(kOk, pack.Status);
  EXPECT_TRUE(EndsWithBye(pack.Output));
  EXPECT_TRUE(packed == ReadBytes(tmp / "out.decls")) << "other bytes";
  printf(
      "hostile pack: 5,000 levels deep on a stack of 512 KiB, unpacked twice "
      "and packed: exit %d, %d and %d, nothing lost\n",
      unpacked[0], unpacked[1], pack.Status);
  EXPECT_TRUE(RemoveTree(tmp / "tree"));
}

// The moments of the read of an entry file at which a writer racing the
// pack cuts or lengthens it.
enum class TChangeAt {
  kOpen,       // right after the open, before anything is read
  kFirstRead,  // right after the first read
  kSize,       // right after its size was asked
};

// An open entry file of the real system that changes at one moment of its
// read. Its size is asked of the file as it is then, as the real system's
// AppendFileAt asks it: only when the read needs it.
class TChangingFile : public TReadFile {
 public:
  TChangingFile(std::unique_ptr<TReadFile> file, std::string path, TChangeAt at,
                int64_t newSize)
      : file_(std::move(file)),
        path_(std::move(path)),
        at_(at),
        newSize_(newSize) {
    Change(TChangeAt::kOpen);
  }
  int64_t Size() override {
    struct stat st;
    EXPECT_EQ(0, stat(path_.c_str(), &st));
    Change(TChangeAt::kSize);
    return static_cast<int64_t>(st.st_size);
  }
  int64_t Read(void* buffer, int64_t count) override {
    const int64_t got = file_->Read(buffer, count);
    Change(TChangeAt::kFirstRead);
    return got;
  }
  int64_t ReadAt(void* buffer, int64_t count, int64_t offset) override {
    const int64_t got = file_->ReadAt(buffer, count, offset);
    Change(TChangeAt::kFirstRead);
    return got;
  }

 private:
  void Change(TChangeAt now) {
    if (now != at_ || changed_)
      return;
    changed_ = true;
    EXPECT_EQ(0, truncate(path_.c_str(), newSize_));
  }
  std::unique_ptr<TReadFile> file_;
  std::string path_;
  TChangeAt at_;
  int64_t newSize_;
  bool changed_ = false;
};

// Forwards to the real file system; the entry file named Changing changes
// as TChangingFile changes it, and is read as the real AppendFileAt reads
// it, with AppendOpenFile.
class TChangingFileSystem : public TFileSystemWrapper {
 public:
  TChangingFileSystem(TChangeAt at, int64_t newSize)
      : TFileSystemWrapper(RealFileSystem()), at_(at), newSize_(newSize) {}
  TAppendResult AppendFileAt(TDirHandle& dir, const std::string& name,
                             size_t limit, size_t expected,
                             TByteBuffer* data) override {
    if (name != Changing)
      return Target()->AppendFileAt(dir, name, limit, expected, data);
    std::unique_ptr<TReadFile> file = Target()->OpenReadAt(dir, name);
    if (!file)
      return TAppendResult::kFailed;
    TChangingFile changing(std::move(file), Path + "/" + name, at_, newSize_);
    return AppendOpenFile(changing, limit, expected, data);
  }
  // The directory of the entry file that changes, and its name.
  std::string Path;
  std::string Changing;

 private:
  TChangeAt at_;
  int64_t newSize_;
};

// An entry file that changes while it is read, on the real file system.
// What the read has once asked the file's size is held to it: a file that
// ends before that size, or before what was read, shrank while it was read
// and fails the pack; the bytes one gains since are not read. A file whose
// name holds its length is asked its size only when the first read cannot
// be the whole of it, so a cut before that read is taken as an entry
// edited shorter, as a cut before the open is: the bytes are what the file
// held at that moment. (A length grown by truncate adds NULs, where an
// entry's contents end.)
TEST(HostilePack, AnEntryFileThatChangesWhileItIsRead) {
  const std::string grown(20, 'g');
  struct TRow {
    const char* What;
    const char* Name;
    std::string Bytes;
    TChangeAt At;
    int64_t NewSize;
    TDeclsResult Expected;
    std::string Chunk;
    std::string Reason;
  } const rows[] = {
      {"no length in its name, shrinks once its size is known", "000001_x.txt",
       "12345678", TChangeAt::kSize, 3, drReadFailed, "",
       "shrank while it was read"},
      {"no length in its name, grows once its size is known", "000001_x.txt",
       "12345678", TChangeAt::kSize, 1 << 16, drOk, "a\n1\n1\n1\n9\n12345678",
       ""},
      {"its length in its name, shrinks before the read", "000001_00000008.txt",
       "12345678", TChangeAt::kOpen, 3, drOk, "a\n1\n1\n1\n4\n123", ""},
      {"its length in its name, grows before the read", "000001_00000008.txt",
       "12345678", TChangeAt::kOpen, 1 << 16, drOk, "a\n1\n1\n1\n9\n12345678",
       ""},
      {"grown past its name, shrinks below the first read",
       "000001_00000008.txt", grown, TChangeAt::kFirstRead, 3, drReadFailed, "",
       "shrank while it was read"},
      {"grown past its name, shrinks once its size is known",
       "000001_00000008.txt", grown, TChangeAt::kSize, 12, drReadFailed, "",
       "shrank while it was read"},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.What);
    TTempDir tmp;
    MakeTreeFile(tmp, std::string("tree/00/[001]a_(1)/") + row.Name, row.Bytes);
    TChangingFileSystem fs(row.At, row.NewSize);
    fs.Path = tmp / "tree/00/[001]a_(1)";
    fs.Changing = row.Name;
    TInstallFileSystem install(&fs);
    TDeclsPacker packer;
    ASSERT_RESULT(row.Expected, packer.Assemble(tmp / "tree"));
    EXPECT_EQ(row.Reason, packer.Failure.Reason);
    if (row.Expected == drOk) {
      EXPECT_EQ(Visible(row.Chunk),
                Visible((*(*packer.Trunks)[0]->Blocks)[0]->Chunk));
    }
    printf("hostile pack: an entry file, %s: code %#x\n", row.What,
           static_cast<unsigned>(row.Expected));
  }
}

// Hostile packed files through the program: names that climb, absolute
// names, empty and "." parts, a part too long for the system, counts that
// never end, an old target holding a link out. Each ends with its exit
// status and leaves everything outside the target as it was.
TEST(HostileUnpack, EachFileEndsWithItsCodeAndWritesNothingOutside) {
  struct TRow {
    const char* What;
    std::string Text;
    int Status;
    std::string Made;  // an entry file below the target, when it succeeds
    bool OldLink = false;
  } const rows[] = {
      {"a name .. (one part with the bracket and the id)", Lines1(".."), kOk,
       "00/[001].._(1)/000001_00000001.txt"},
      {"a name /../x", Lines1("/../x"), kCreateDirFailed, ""},
      {"a name a/../../b", Lines1("a/../../b"), kCreateDirFailed, ""},
      {"a name \\..\\x", Lines1("\\..\\x"), kCreateDirFailed, ""},
      {"an absolute name /etc/x", Lines1("/etc/x"), kOk,
       "00/[001]/etc/x_(1)/000001_00000001.txt"},
      {"an empty part a//b", Lines1("a//b"), kOk,
       "00/[001]a/b_(1)/000001_00000001.txt"},
      {"dot parts ./a/./b", Lines1("./a/./b"), kOk,
       "00/[001]./a/b_(1)/000001_00000001.txt"},
      {"a part of 300 bytes", Lines1("a/" + std::string(300, 'p')),
       kCreateDirFailed, ""},
      {"a negative block count", "-1\nb\n1\n1\n1\n2\nx\n", kBadTextSection, ""},
      {"an old target holding a link out", Lines1("a"), kOk,
       "00/[001]a_(1)/000001_00000001.txt", true},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.What);
    TTempDir tmp;
    WriteBytes(tmp / "in.decls", PackedFile({}, row.Text));
    MakeTreeFile(tmp, "outside/keep", "k");
    if (row.OldLink) {
      ASSERT_TRUE(ForceDirectories(tmp / "out"));
      ASSERT_EQ(0,
                symlink((tmp / "outside").c_str(), (tmp / "out/00").c_str()));
    }
    auto before = Snapshot(tmp.Path());
    TRunResult run = RunIn({"u", "in.decls", "out"}, tmp.Path());
    EXPECT_EQ(row.Status, run.Status);
    EXPECT_TRUE(EndsWithBye(run.Output)) << run.Output;
    auto after = Snapshot(tmp.Path());
    for (auto* state : {&before, &after})
      for (auto it = state->begin(); it != state->end();)
        it = it->first.compare(0, 4, "out/") == 0 ? state->erase(it)
                                                  : std::next(it);
    EXPECT_EQ(before, after) << "everything outside the target as it was";
    if (!row.Made.empty()) {
      EXPECT_EQ("x", ReadBytes(tmp / ("out/" + row.Made)));
    }
    EXPECT_EQ(TEntryKind::kNone, RealFileSystem()->LinkStat("/etc/x_(1)"));
    printf("hostile unpack: %s: exit %d, nothing lost\n", row.What, run.Status);
  }
}

// A name that reaches a link the target already holds is not followed:
// the directory is not made there, and nothing lands where it points.
TEST(HostileUnpack, ANameThatReachesALinkInTheTarget) {
  TTempDir tmp;
  ASSERT_TRUE(ForceDirectories(tmp / "out/00"));
  ASSERT_TRUE(ForceDirectories(tmp / "outside"));
  ASSERT_EQ(
      0, symlink((tmp / "outside").c_str(), (tmp / "out/00/[001]a").c_str()));
  WriteBytes(tmp / "in.decls", PackedFile({}, Lines1("a/b")));
  TDeclsUnpacker unpacker;
  ASSERT_RESULT(drOk, unpacker.Load(tmp / "in.decls"));
  EXPECT_RESULT(drCreateDirFailed, unpacker.Unpack(tmp / "out"));
  EXPECT_EQ(std::vector<std::string>{}, TreeListing(tmp / "outside"));
  printf(
      "hostile unpack: a name that reaches a link in the target: code %#x, "
      "nothing lost\n",
      static_cast<unsigned>(drCreateDirFailed));
}

// Under a low limit of open files a run does what one thread does: 300
// trunks of one block unpack and pack again to the same bytes with 24 files
// open at most, where workers holding trunks and files side by side would
// run out.
TEST(HostileUnpack, ALowLimitOfOpenFilesUnpacksAsOneThreadDoes) {
  TTempDir tmp;
  std::vector<TTestTrunk> trunks(300);
  for (size_t t = 0; t < trunks.size(); ++t)
    trunks[t].push_back(TTestBlock{
        "b/c", std::to_string(t), {{3, "three"}, {2, "two"}, {1, "one"}}});
  const std::string packed = PackedFile({}, TextSection(trunks));
  WriteBytes(tmp / "in.decls", packed);
  const auto fewFiles = [] {
    struct rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = 24;
    setrlimit(RLIMIT_NOFILE, &limit);
  };
  TRunResult unpack =
      RunProgramWith({"u", "in.decls", "tree"}, tmp.Path(), fewFiles);
  EXPECT_EQ(kOk, unpack.Status) << unpack.Errors;
  TRunResult pack =
      RunProgramWith({"p", "out.decls", "tree"}, tmp.Path(), fewFiles);
  EXPECT_EQ(kOk, pack.Status) << pack.Errors;
  EXPECT_TRUE(packed == ReadBytes(tmp / "out.decls")) << "other bytes";
  printf(
      "hostile unpack: 300 trunks with 24 files open: exit %d, packed again: "
      "exit %d, nothing lost\n",
      unpack.Status, pack.Status);
}

// Gives the four interrupts their default action in a child, whatever the
// test runner did with them; one that ends it by SIGQUIT leaves no core.
void DefaultInterrupts() {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
    signal(signo, SIG_DFL);
  struct rlimit core = {0, 0};
  setrlimit(RLIMIT_CORE, &core);
}

// An interrupt at any moment of an unpack over an edited tree leaves that
// tree as it was and ends the run by the signal; once the new tree is in
// place the run goes on to its end (a signal in its last moments, after the
// interrupts are no longer held, still ends it, the new tree whole).
// Nothing is left beside the tree: the new one is made beside the old and
// swapped in.
TEST(HostileUnpack, AnInterruptAtAnyMomentKeepsTheOldTree) {
  TTempDir tmp;
  std::vector<TTestTrunk> trunks(40);
  for (size_t t = 0; t < trunks.size(); ++t)
    for (int b = 0; b < 50; ++b)
      trunks[t].push_back(TTestBlock{
          "b/c" + std::to_string(b), std::to_string(b), {{1, "one"}}});
  WriteBytes(tmp / "in.decls", PackedFile({}, TextSection(trunks)));
  const int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  std::mt19937 random(12);
  int interrupted = 0, completed = 0, left = 0;
  const int kRounds = 30;
  for (int round = 0; round < kRounds; ++round) {
    RealFileSystem()->MakeDir(tmp / "tree");
    WriteBytes(tmp / "tree/edited.txt", "mine");
    int pid =
        StartProgram({"u", "in.decls", "tree"}, tmp.Path(), DefaultInterrupts);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 150000));
    const int sig = kSignals[round % 4];
    kill(pid, sig);
    const int status = WaitProgram(pid);
    const std::vector<std::string> listed = TreeListing(tmp / "tree");
    const size_t entries = static_cast<size_t>(
        std::count_if(listed.begin(), listed.end(), [](const std::string& p) {
          return p.size() > 4 && p.compare(p.size() - 4, 4, ".txt") == 0;
        }));
    if (status == -sig) {
      // Stopped: the old tree as it was, or, when the signal came as the
      // run was ending, the new one whole; never a mix.
      ++interrupted;
      if (listed != std::vector<std::string>{"edited.txt"}) {
        EXPECT_FALSE(FileExists(tmp / "tree/edited.txt")) << "round " << round;
        EXPECT_EQ(40u * 50u, entries) << "round " << round;
      }
    } else {
      // Interrupted once the new tree was in place, or not at all: the run
      // ends as it went, with the new tree whole.
      EXPECT_EQ(kOk, status) << "round " << round;
      EXPECT_FALSE(FileExists(tmp / "tree/edited.txt")) << "round " << round;
      EXPECT_EQ(40u * 50u, entries) << "round " << round;
      ++completed;
    }
    for (const std::string& name : TreeListing(tmp.Path()))
      if (name.find("~decls") != std::string::npos) {
        ++left;
        ADD_FAILURE() << "left: " << name;
      }
    RemoveTree(tmp / "tree");
  }
  printf(
      "hostile unpack: %d interrupts at random moments over an edited tree: "
      "%d stopped, %d had completed, %d directories left beside it\n",
      kRounds, interrupted, completed, left);
}

// The permission bits of path, or 07777 when it cannot be examined.
mode_t ModeOfFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

// The temporary files a pack may have left in dir.
std::vector<std::string> TemporaryFilesIn(const std::string& dir) {
  std::vector<std::string> found;
  for (const std::string& name : TreeListing(dir))
    if (name.compare(0, 6, "~decls") == 0)
      found.push_back(name);
  return found;
}

// Keeps the test on one processor and hands the others to the programs it
// starts (InChild, in each of them), so that the test watches them while
// they work instead of taking turns with them; puts the test's processors
// back when it goes. With one processor, or where the system cannot say,
// nothing changes.
class TWatcherApart {
 public:
  TWatcherApart() {
#ifdef __linux__
    if (sched_getaffinity(0, sizeof all_, &all_) != 0)
      return;
    cpu_set_t mine;
    CPU_ZERO(&mine);
    theirs_ = all_;
    for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&mine) == 0; ++cpu)
      if (CPU_ISSET(cpu, &all_)) {
        CPU_SET(cpu, &mine);
        CPU_CLR(cpu, &theirs_);
      }
    apart_ = CPU_COUNT(&theirs_) > 0 &&
             sched_setaffinity(0, sizeof mine, &mine) == 0;
#endif
  }
  ~TWatcherApart() {
#ifdef __linux__
    if (apart_)
      sched_setaffinity(0, sizeof all_, &all_);
#endif
  }
  TWatcherApart(const TWatcherApart&) = delete;
  TWatcherApart& operator=(const TWatcherApart&) = delete;
  void InChild() const {
#ifdef __linux__
    if (apart_)
      sched_setaffinity(0, sizeof theirs_, &theirs_);
#endif
  }

 private:
#ifdef __linux__
  cpu_set_t all_;
  cpu_set_t theirs_;
#endif
  bool apart_ = false;
};

// Starts a pack of tree into out.decls in dir, its standard output read
// back; the handle of the run.
struct TWatchedPack {
  TWatchedPack(const std::string& dir, const std::function<void()>& inChild) {
    if (pipe(Fds) != 0)
      throw std::runtime_error("pipe failed");
    Pid = StartProgram(
        {"p", "out.decls", "tree"}, dir,
        [&] {
          close(Fds[0]);
          inChild();
        },
        60, Fds[1]);
    close(Fds[1]);
  }
  // Reads the output until it holds text or ends; false when it ended.
  bool ReadUntil(const std::string& text) {
    while (Output.find(text) == std::string::npos) {
      char buffer[4096];
      ssize_t got = read(Fds[0], buffer, sizeof buffer);
      if (got <= 0)
        return false;
      Output.append(buffer, static_cast<size_t>(got));
    }
    return true;
  }
  // Reads the rest and waits for the end: the exit status, or minus the
  // signal that ended it.
  int Wait() {
    ReadUntil(std::string(1, '\0'));
    close(Fds[0]);
    return WaitProgram(Pid);
  }
  int Fds[2];
  int Pid;
  std::string Output;
};

// Waits for a moment of microseconds without giving up the processor: a
// sleep would overshoot by more than the windows it is to hit.
void Spin(double microseconds) {
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::duration<double, std::micro>(microseconds);
  while (std::chrono::steady_clock::now() < until) {
  }
}

// SIGINT, SIGTERM, SIGHUP or SIGQUIT at a random moment of a pack: a third of
// them up to 5 microseconds after its temporary file shows, a third while it
// writes (from the line that announces it to a little past its usual end),
// a third anywhere in the run. The pack ends by the signal or completes,
// and either way no temporary file is left and the output is the old file
// or the whole new one: making the file and arming its removal, and
// disarming it and the rename, are each one step for an interrupt.
TEST(HostilePack, RandomInterruptsLeaveNoTemporaryFile) {
  TWatcherApart apart;
  const auto inChild = [&apart] {
    apart.InChild();
    DefaultInterrupts();
  };
  TTempDir tmp;
  MakeTreeFile(tmp, std::string(kBlock) + "/000001_x.txt", "one");
  MakeTreeFile(tmp, "tree/_floats.txt", "1.5\r\n");
  const std::string old = "old packed bytes";
  const std::string packed = PackedFile({1.5f}, BaseText());
  const std::string writing = "Writing packed file...";
  const std::string temporary = tmp / "~decls0.tmp";
  // How long a run and its writing take here.
  double run = 0, write = 0;
  for (int i = 0; i < 5; ++i) {
    auto start = std::chrono::steady_clock::now();
    TWatchedPack pack(tmp.Path(), inChild);
    ASSERT_TRUE(pack.ReadUntil(writing));
    auto written = std::chrono::steady_clock::now();
    ASSERT_EQ(kOk, pack.Wait());
    auto end = std::chrono::steady_clock::now();
    run = std::max(
        run, std::chrono::duration<double, std::micro>(end - start).count());
    write = std::max(
        write,
        std::chrono::duration<double, std::micro>(end - written).count());
  }
  ASSERT_EQ(packed, ReadBytes(tmp / "out.decls"));
  const int kTrials = 201;
  const int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  std::mt19937 random(1313u);
  auto within = [&random](double most) {
    return std::uniform_real_distribution<double>(0, most)(random);
  };
  int interrupted = 0, left = 0, broken = 0;
  for (int i = 0; i < kTrials; ++i) {
    WriteBytes(tmp / "out.decls", old);
    const int signo = kSignals[(i / 3) % 4];
    TWatchedPack pack(tmp.Path(), inChild);
    switch (i % 3) {
      case 0: {
        // Looked for until it shows or the pack has ended (the end is not
        // collected here).
        struct stat st;
        siginfo_t ended;
        do {
          ended.si_pid = 0;
          waitid(P_PID, static_cast<id_t>(pack.Pid), &ended,
                 WEXITED | WNOHANG | WNOWAIT);
        } while (lstat(temporary.c_str(), &st) != 0 && ended.si_pid == 0);
        Spin(within(5));
        break;
      }
      case 1:
        pack.ReadUntil(writing);
        Spin(within(1.2 * write));
        break;
      default:
        Spin(within(1.2 * run));
        break;
    }
    kill(pack.Pid, signo);  // not waited for yet: the process is still ours
    const int status = pack.Wait();
    EXPECT_TRUE(status == kOk || status == -signo)
        << "trial " << i << ": " << status;
    if (status == -signo)
      ++interrupted;
    const std::vector<std::string> found = TemporaryFilesIn(tmp.Path());
    if (!found.empty()) {
      ++left;
      ADD_FAILURE() << "trial " << i << ", signal " << signo << " left "
                    << found[0];
      for (const std::string& name : found)
        unlink((tmp / name).c_str());
    }
    const std::string now = ReadBytes(tmp / "out.decls");
    if (now != old && now != packed) {
      ++broken;
      ADD_FAILURE() << "trial " << i << ": the output is neither old nor new";
    }
  }
  printf(
      "hostile pack: %d random interrupts (SIGINT, SIGTERM, SIGHUP, SIGQUIT; "
      "%d ended "
      "the pack): %d temporary files left, %d outputs broken\n",
      kTrials, interrupted, left, broken);
}

// The temporary file, watched from its making to its rename while packs
// replace a file of mode 0600 or 0640: it is never open to more people
// than the old file, so no one the old file kept out can open the new one
// early and keep the descriptor. The watcher keeps a processor of its own,
// the packs run on the others, so that it looks while they work.
TEST(HostilePack, TheTemporaryFileIsNeverMoreOpenThanTheOldOne) {
  TWatcherApart apart;
  TTempDir tmp;
  MakeTreeFile(tmp, std::string(kBlock) + "/000001_x.txt", "one");
  const std::string temporary = tmp / "~decls0.tmp";
  const int kPacks = 50;
  for (mode_t mode : {0600, 0640}) {
    SCOPED_TRACE(mode);
    int looks = 0, packsSeen = 0, moreOpen = 0, packsMoreOpen = 0;
    for (int i = 0; i < kPacks; ++i) {
      WriteBytes(tmp / "out.decls", "old packed bytes");
      ASSERT_EQ(0, chmod((tmp / "out.decls").c_str(), mode));
      TWatchedPack pack(tmp.Path(), [&] {
        apart.InChild();
        DefaultInterrupts();
      });
      bool seen = false, open = false;
      siginfo_t ended;
      do {
        ended.si_pid = 0;
        waitid(P_PID, static_cast<id_t>(pack.Pid), &ended,
               WEXITED | WNOHANG | WNOWAIT);
        struct stat st;
        if (lstat(temporary.c_str(), &st) == 0) {
          ++looks;
          seen = true;
          if ((st.st_mode & 0777 & ~mode) != 0) {
            ++moreOpen;
            open = true;
          }
        }
      } while (ended.si_pid == 0);
      if (seen)
        ++packsSeen;
      if (open)
        ++packsMoreOpen;
      EXPECT_EQ(kOk, pack.Wait());
      EXPECT_EQ(static_cast<int>(mode),
                static_cast<int>(ModeOfFile(tmp / "out.decls")));
    }
    EXPECT_EQ(0, moreOpen);
    EXPECT_GT(packsSeen, 0) << "the temporary file was never seen";
    printf(
        "hostile pack: the temporary file watched over %d packs of a %04o "
        "file (seen in %d, %d looks): more open in %d packs, %d looks\n",
        kPacks, static_cast<unsigned>(mode), packsSeen, looks, packsMoreOpen,
        moreOpen);
  }
}

// Four packs of four trees at once to one output, again and again: every
// one of them succeeds (a name another pack has taken and renamed away
// meanwhile is no failure), the output is whole and one of the four, and
// no temporary file is left.
TEST(HostilePack, FourPacksAtOnceToOneFileAllSucceed) {
  TTempDir tmp;
  const int kPacks = 4, kRounds = 50;
  std::vector<std::string> packed;
  for (int t = 0; t < kPacks; ++t) {
    const std::string contents(static_cast<size_t>(t + 1) * 100,
                               static_cast<char>('a' + t));
    MakeTreeFile(tmp, "tree" + std::to_string(t) + "/00/[001]a_(1)/1_x.txt",
                 contents);
    packed.push_back(
        PackedFile({}, TextSection({{{"a", "1", {{1, contents}}}}})));
  }
  WriteBytes(tmp / "out.decls", "old packed bytes");
  int succeeded = 0, wrong = 0, left = 0;
  for (int round = 0; round < kRounds; ++round) {
    int pids[kPacks];
    for (int t = 0; t < kPacks; ++t)
      pids[t] = StartProgram({"p", "out.decls", "tree" + std::to_string(t)},
                             tmp.Path(), nullptr, 60);
    for (int t = 0; t < kPacks; ++t) {
      const int status = WaitProgram(pids[t]);
      EXPECT_EQ(kOk, status) << "round " << round << ", pack " << t;
      if (status == kOk)
        ++succeeded;
    }
    const std::string now = ReadBytes(tmp / "out.decls");
    if (std::find(packed.begin(), packed.end(), now) == packed.end()) {
      ++wrong;
      ADD_FAILURE() << "round " << round << ": the output is none of the four";
    }
    const std::vector<std::string> temporary = TemporaryFilesIn(tmp.Path());
    if (!temporary.empty()) {
      ++left;
      ADD_FAILURE() << "round " << round << " left " << temporary[0];
      for (const std::string& name : temporary)
        unlink((tmp / name).c_str());
    }
  }
  printf(
      "hostile pack: %d packs at once to one file, %d rounds: %d of %d ended "
      "with 1, %d outputs not one of the %d, %d rounds left a temporary "
      "file\n",
      kPacks, kRounds, succeeded, kPacks * kRounds, wrong, kPacks, left);
}

// Four entry files of 2 GiB + 1 (sparse), in four blocks that the workers
// read side by side, under 1 GiB of address space: each is refused as soon
// as its size shows, so the pack ends with drReadFailed, not out of memory
// after reading them whole.
TEST(HostilePack, EntryFilesBeyondTwoGiBAreRefusedInLittleMemory) {
  if (kSanitized)
    GTEST_SKIP() << "the sanitizers' runtime needs more address space";
  TTempDir tmp;
  for (int b = 1; b <= 4; ++b) {
    const std::string block =
        "tree/00/[00" + std::to_string(b) + "]b_(" + std::to_string(b) + ")";
    MakeTreeFile(tmp, block + "/000001_x.txt", "one");
    int fd =
        open((tmp / block + "/000002_x.txt").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_LE(0, fd);
    const bool made = ftruncate(fd, (int64_t{1} << 31) + 1) == 0;
    close(fd);
    if (!made)
      GTEST_SKIP() << "no sparse file of 2 GiB here";
  }
  WriteBytes(tmp / "out.decls", "old packed bytes");
  const std::string errors = tmp / "errors";
  const rlim_t kSpace = rlim_t{1} << 30;
  TRunResult run = RunProgramWith({"p", "out.decls", "tree"}, tmp.Path(), [&] {
    struct rlimit space = {kSpace, kSpace};
    setrlimit(RLIMIT_AS, &space);
    int fd = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
  });
  EXPECT_EQ(kReadFailed, run.Status) << ReadBytes(errors);
  EXPECT_NE(kOutOfMemory, run.Status);
  EXPECT_NE(std::string::npos,
            ReadBytes(errors).find("larger than an entry can be (2 GiB)"))
      << ReadBytes(errors);
  EXPECT_EQ("old packed bytes", ReadBytes(tmp / "out.decls"));
  EXPECT_EQ(std::vector<std::string>(), TemporaryFilesIn(tmp.Path()));
  printf(
      "hostile pack: four entry files of 2 GiB + 1 (sparse) under 1 GiB of "
      "address space: exit %d\n",
      run.Status);
}

// Runs args in dir in a child of this process, on threads worker threads,
// its address space capped at extra bytes above what it holds when the run
// begins; its exit status, or minus the signal that ended it.
int RunCapped(const std::vector<std::string>& args, const std::string& dir,
              int threads, size_t extra) {
  const pid_t pid = fork();
  if (pid == 0) {
    long pages = 0;
    if (FILE* statm = fopen("/proc/self/statm", "r")) {
      if (fscanf(statm, "%ld", &pages) != 1)
        pages = 0;
      fclose(statm);
    }
    if (pages <= 0 || chdir(dir.c_str()) != 0)
      _exit(120);
    struct rlimit cap;
    cap.rlim_cur = cap.rlim_max =
        static_cast<rlim_t>(pages) * static_cast<rlim_t>(getpagesize()) + extra;
    if (setrlimit(RLIMIT_AS, &cap) != 0)
      _exit(121);
    TWorkerThreads fixed(threads);
    TStringConsole console;
    _exit(ExitStatus(RunDecls(args, "decls", console)));
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid)
    return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// Under a cap of the address space that one thread meets, a run with the
// worker threads forced on meets it too: the threads start on small
// stacks and share few malloc arenas, and a block that ran out of memory
// beside the others is made or gathered again alone. The cap is found for
// one thread first, then given a few MiB more. It counts from what the
// process holds when the run begins; a process that ran other tests first
// has free room of its own in it, so the figures are those of this test
// run alone (as ctest runs it).
TEST(HostileMemory, ACapThatOneThreadMeetsIsMetWithThreads) {
  if (kSanitized) {
    GTEST_SKIP() << "the sanitizers' runtime reserves more address space "
                    "than any cap leaves";
  }
  TTempDir tmp;
  std::vector<TTestTrunk> trunks(4);
  for (size_t t = 0; t < trunks.size(); ++t)
    for (int b = 0; b < 200; ++b) {
      TTestBlock block{"w" + std::to_string(b % 7) + "/b" + std::to_string(b),
                       std::to_string(b),
                       {}};
      for (int e = 4; e >= 1; --e)
        block.Entries.push_back(
            {e, std::string(static_cast<size_t>(1000 + (b * e * 37) % 3000),
                            static_cast<char>('a' + (b + e) % 26))});
      trunks[t].push_back(block);
    }
  const std::string packed = PackedFile({1.5f}, TextSection(trunks));
  WriteBytes(tmp / "in.decls", packed);
  ASSERT_EQ(kOk, RunCapped({"u", "in.decls", "tree"}, tmp.Path(), 0,
                           size_t{1} << 30));
  const size_t kMiB = size_t{1} << 20, kMargin = 8 * kMiB;
  struct TRow {
    const char* What;
    std::vector<std::string> Args;
    std::string Made;  // the file or tree the run makes
  } const rows[] = {
      {"pack", {"p", "out.decls", "tree"}, "out.decls"},
      {"unpack", {"u", "in.decls", "again"}, "again"},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.What);
    // The least that one thread needs, to a MiB.
    size_t low = 0, high = 256 * kMiB;
    ASSERT_EQ(kOk, RunCapped(row.Args, tmp.Path(), 0, high));
    while (high - low > kMiB) {
      const size_t middle = low + (high - low) / 2;
      (RunCapped(row.Args, tmp.Path(), 0, middle) == kOk ? high : low) = middle;
    }
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      RemoveTree(tmp / row.Made);
      EXPECT_EQ(kOk, RunCapped(row.Args, tmp.Path(), 8, high + kMargin));
      if (row.Made == "out.decls") {
        EXPECT_TRUE(packed == ReadBytes(tmp / "out.decls")) << "other bytes";
      } else {
        EXPECT_TRUE(TreeListing(tmp / "tree") == TreeListing(tmp / "again"))
            << "another tree";
        ASSERT_EQ(kOk, RunCapped({"p", "again.decls", "again"}, tmp.Path(), 0,
                                 size_t{1} << 30));
        EXPECT_TRUE(packed == ReadBytes(tmp / "again.decls")) << "other bytes";
      }
    }
    printf(
        "hostile memory: %s of a %.1f MB file with 8 worker threads, the "
        "address space capped %zu MiB above what one thread needs (%zu "
        "MiB): exit %d, the same bytes\n",
        row.What, static_cast<double>(packed.size()) / 1e6, kMargin / kMiB,
        high / kMiB, kOk);
  }
}

// The paths of a block are kept as a directory and a name each, so that a
// tree of 20,000 levels, which a 40 KB packed file makes, packs in memory
// in proportion to its depth (it took 500 MB, the square of the depth).
TEST(HostilePack, TwentyThousandLevelsPackInLittleMemory) {
  if (kSanitized) {
    GTEST_SKIP() << "the sanitizers' runtime reserves more address space "
                    "than any cap leaves";
  }
  TTempDir tmp;
  const std::string packed =
      PackedFile({}, TextSection({{{NestedName(20000), "2", {{1, "deep"}}}}}));
  WriteBytes(tmp / "in.decls", packed);
  ASSERT_EQ(kOk, RunCapped({"u", "in.decls", "tree"}, tmp.Path(), 0,
                           size_t{1} << 30));
  const size_t kCap = size_t{64} << 20;
  const int status = RunCapped({"p", "out.decls", "tree"}, tmp.Path(), 0, kCap);
  EXPECT_EQ(kOk, status);
  EXPECT_TRUE(packed == ReadBytes(tmp / "out.decls")) << "other bytes";
  printf(
      "hostile pack: 20,000 levels deep in an address space capped 64 MiB "
      "above the run's start: exit %d, the same bytes\n",
      status);
  RemoveTree(tmp / "tree");
}

#endif  // _WIN32

}  // namespace
