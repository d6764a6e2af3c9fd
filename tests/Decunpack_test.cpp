#include <gtest/gtest.h>

#include "Common.h"
#include "FakeFileSystem.h"
#include "TestUtil.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Decunpack.h"
#include "FloatText.h"
#include "platform/FileSystem.h"
#include "platform/FileSystemWrapper.h"
#include "platform/InstalledFileSystem.h"
#include "platform/RealFileSystem.h"
#include "platform/Strings.h"
#include "platform/Workers.h"

#if defined(__linux__)
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace {

// Paths on the fake as it keeps them; the unpacker is given the target as
// the platform spells it (NativePath), the way the front end passes it on.
const char kInput[] = "/in.decls";
const char kTarget[] = "/out";

// One trunk, one block "w/p" with id 12, entries 7 "abc" and 3 "x\ny": the
// valid input most bad-input rows break in one place.
const std::string kBase = "1\nw/p\n12\n2\n7\n4\nabc\n3\n4\nx\ny\n";
const char kFile7[] = "00/[001]w/p_(12)/000007_00000003.txt";
const char kFile3[] = "00/[001]w/p_(12)/000003_00000003.txt";

// Prints bytes with line breaks and NUL visible, for trace lines; long runs
// are shortened so a 5,000-byte row stays readable.
std::string Brief(const std::string& text) {
  std::string out = Visible(text);
  if (out.size() > 120)
    out = out.substr(0, 100) + "...(" + std::to_string(text.size()) + " bytes)";
  return out;
}

std::vector<std::string> Sorted(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());
  return items;
}

// base with the one occurrence of from replaced by to.
std::string Edit(const std::string& base, const std::string& from,
                 const std::string& to) {
  size_t at = base.find(from);
  if (at == std::string::npos || base.find(from, at + 1) != std::string::npos)
    ADD_FAILURE() << "\"" << Brief(from) << "\" is not in the base once";
  std::string edited = base;
  if (at != std::string::npos)
    edited.replace(at, from.size(), to);
  return edited;
}

// base up to and including the one occurrence of marker.
std::string CutAfter(const std::string& base, const std::string& marker) {
  size_t at = base.find(marker);
  if (at == std::string::npos || base.find(marker, at + 1) != std::string::npos)
    ADD_FAILURE() << "\"" << Brief(marker) << "\" is not in the base once";
  return base.substr(0, at == std::string::npos ? 0 : at + marker.size());
}

// A 32-bit word as the file stores it (little-endian).
std::string Word(uint32_t value) {
  std::string bytes;
  for (int i = 0; i < 4; ++i)
    bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
  return bytes;
}

// A text section of one trunk with one block of one entry, every line given
// as text, so a row can break exactly one line.
struct TLines {
  std::string Blocks = "1";
  std::string Name = "n";
  std::string Id = "1";
  std::string Entries = "1";
  std::string Number = "1";
  std::string Length = "2";
  std::string Contents = "x";

  std::string Text() const {
    return Blocks + "\n" + Name + "\n" + Id + "\n" + Entries + "\n" + Number +
           "\n" + Length + "\n" + Contents + "\n";
  }
};

std::string Lines(std::string TLines::*field, const std::string& value) {
  TLines lines;
  lines.*field = value;
  return lines.Text();
}

// A fake file system installed for the scene's life, and an unpacker that
// loads from it. The input lives at kInput, the tree goes to kTarget.
class TScene {
 public:
  TScene() : install_(&Fs) {}

  TFakeFileSystem Fs;
  TDeclsUnpacker Unpacker;

  TDeclsResult Load(const std::string& bytes) {
    Fs.AddFile(kInput, bytes);
    return Unpacker.Load(kInput);
  }

  // Loads a packed file of text without floats and unpacks it into kTarget.
  TDeclsResult UnpackText(const std::string& text) {
    TDeclsResult loaded = Load(PackedFile({}, text));
    if (loaded != drOk) {
      ADD_FAILURE() << "the input does not load: " << ResultName(loaded);
      return loaded;
    }
    return Unpacker.Unpack(NativePath(kTarget));
  }

  // Everything below kTarget, relative; directories end in '/'.
  std::vector<std::string> Tree() const { return Below(true); }
  // The files below kTarget, relative.
  std::vector<std::string> Files() const { return Below(false); }

  std::string Contents(const std::string& relative) const {
    return Fs.Contents(std::string(kTarget) + "/" + relative);
  }
  bool HasFile(const std::string& relative) const {
    return Fs.HasFile(std::string(kTarget) + "/" + relative);
  }
  bool HasDir(const std::string& relative) const {
    return Fs.HasDir(std::string(kTarget) + "/" + relative);
  }

  // Paths outside kTarget besides the ones every scene starts with.
  std::vector<std::string> Outside() const {
    std::vector<std::string> outside;
    for (const std::string& path : Fs.AllPaths())
      if (!InTarget(path) && path != "/work" && path != kInput &&
          path != "/good.decls")
        outside.push_back(path);
    return outside;
  }

  // Directories made outside kTarget.
  std::vector<std::string> MadeOutside() const {
    std::vector<std::string> outside;
    for (const std::string& path : Fs.MadeDirs)
      if (!InTarget(path))
        outside.push_back(path);
    return outside;
  }

 private:
  static bool InTarget(const std::string& path) {
    const std::string prefix = std::string(kTarget) + "/";
    return path == kTarget || path.compare(0, prefix.size(), prefix) == 0;
  }

  std::vector<std::string> Below(bool withDirs) const {
    const std::string prefix = std::string(kTarget) + "/";
    std::vector<std::string> found;
    for (const std::string& path : Fs.AllPaths()) {
      if (path.compare(0, prefix.size(), prefix) != 0)
        continue;
      bool dir = Fs.HasDir(path);
      if (dir && !withDirs)
        continue;
      found.push_back(path.substr(prefix.size()) + (dir ? "/" : ""));
    }
    return Sorted(found);
  }

  TInstallFileSystem install_;
};

void ExpectEmpty(const TDeclsUnpacker& unpacker) {
  EXPECT_EQ("", unpacker.FileName);
  EXPECT_EQ(0u, unpacker.Reserved);
  EXPECT_EQ(0u, unpacker.FloatCount);
  EXPECT_FALSE(unpacker.Floats);
  EXPECT_FALSE(unpacker.Text);
  EXPECT_EQ(0, unpacker.TextLength);
}

class DecunpackUnpack : public ::testing::Test, public TScene {};

// ---------------------------------------------------------------------------
// Load

TEST(DecunpackLoad, NamesThatAreNoReadableFileLeaveTheObjectEmpty) {
  struct TCase {
    const char* What;
    std::string Name;
    std::function<void(TFakeFileSystem&)> Setup;
    TDeclsResult Expected;
  };
  const TCase cases[] = {
      {"empty name", "", [](TFakeFileSystem&) {}, drEmptyName},
      {"no such file", "/missing.decls", [](TFakeFileSystem&) {},
       drFileNotFound},
      {"a directory of that name", "/dir.decls",
       [](TFakeFileSystem& fs) { fs.AddDir("/dir.decls"); }, drFileNotFound},
      {"cannot be opened", kInput,
       [](TFakeFileSystem& fs) {
         fs.AddFile(kInput, PackedFile({1.0f}, kBase));
         fs.FailOpen.insert(kInput);
       },
       drOpenFailed},
      {"reads fail", kInput,
       [](TFakeFileSystem& fs) {
         fs.AddFile(kInput, PackedFile({1.0f}, kBase));
         fs.FailRead.insert(kInput);
       },
       drReadFailed},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    TScene scene;
    // A file loaded before: a failing Load must not leave it behind.
    scene.Fs.AddFile("/good.decls", PackedFile({1.0f}, kBase));
    ASSERT_RESULT(drOk, scene.Unpacker.Load("/good.decls"));
    c.Setup(scene.Fs);
    EXPECT_RESULT(c.Expected, scene.Unpacker.Load(c.Name));
    ExpectEmpty(scene.Unpacker);
    EXPECT_RESULT(drNoData, scene.Unpacker.Unpack(NativePath(kTarget)));
  }
}

TEST(DecunpackLoad, ShortFilesAndBadHeadersLeaveTheObjectEmpty) {
  const std::string valid = PackedFile({1.0f, 2.0f}, kBase);
  struct TCase {
    const char* What;
    std::string Bytes;
    TDeclsResult Expected;
  };
  const TCase cases[] = {
      {"empty file", "", drReadFailed},
      {"7 bytes", valid.substr(0, 7), drReadFailed},
      {"reserved word 1", Edit(valid, Word(0) + Word(2), Word(1) + Word(2)),
       drBadHeader},
      {"reserved word with only its high byte set",
       PackedFileWithHeader(0x01000000, 0, kBase), drBadHeader},
      {"12 bytes, float count 2", PackedFileWithHeader(0, 2, "abcd"),
       drReadFailed},
      {"float table one byte short", PackedFile({1.0f, 2.0f}, "").substr(0, 15),
       drReadFailed},
      {"float count 4,000,000,000 in 12 bytes",
       PackedFileWithHeader(0, 4000000000u, "abcd"), drReadFailed},
      // 4 x N taken in 32 bits is 0 here, and 4 (exactly the rest of the
      // file) in the next row.
      {"float count 2^30", PackedFileWithHeader(0, 0x40000000u, "abcd"),
       drReadFailed},
      {"float count 2^30 + 1", PackedFileWithHeader(0, 0x40000001u, "abcd"),
       drReadFailed},
      {"float count 0xFFFFFFFF", PackedFileWithHeader(0, 0xFFFFFFFFu, "abcd"),
       drReadFailed},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    TScene scene;
    scene.Fs.AddFile("/good.decls", valid);
    ASSERT_RESULT(drOk, scene.Unpacker.Load("/good.decls"));
    EXPECT_RESULT(c.Expected, scene.Load(c.Bytes));
    ExpectEmpty(scene.Unpacker);
  }
}

TEST(DecunpackLoad, KeepsFloatsAndTextByteForByte) {
  std::string hundred;
  for (int i = 0; i < 100; ++i)
    hundred += static_cast<char>(i * 37);  // NUL, CR, LF and high bytes too
  struct TCase {
    const char* What;
    std::string Bytes;
    std::vector<uint32_t> FloatBits;
    std::string Text;
  };
  const TCase cases[] = {
      {"8 zero bytes", PackedFileWithHeader(0, 0, ""), {}, ""},
      {"float count 0 and 100 bytes",
       PackedFileWithHeader(0, 0, hundred),
       {},
       hundred},
      {"float count 3 and 20 bytes",
       PackedFileWithHeader(
           0, 3, Word(0x3F800000) + Word(0xBF000000) + Word(0x40000000)),
       {0x3F800000, 0xBF000000, 0x40000000},
       ""},
      {"negative zero and a NaN payload, then text",
       PackedFileWithHeader(0, 2, Word(0x80000000) + Word(0x7FC00001) + "1\n"),
       {0x80000000, 0x7FC00001},
       "1\n"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    TScene scene;
    ASSERT_RESULT(drOk, scene.Load(c.Bytes));
    const TDeclsUnpacker& u = scene.Unpacker;
    EXPECT_EQ(kInput, u.FileName);
    EXPECT_EQ(0u, u.Reserved);
    ASSERT_EQ(c.FloatBits.size(), u.FloatCount);
    EXPECT_EQ(!c.FloatBits.empty(), static_cast<bool>(u.Floats));
    for (size_t i = 0; i < c.FloatBits.size(); ++i) {
      uint32_t bits;
      memcpy(&bits, &u.Floats[i], sizeof bits);
      EXPECT_EQ(c.FloatBits[i], bits) << "float " << i;
    }
    EXPECT_EQ(!c.Text.empty(), static_cast<bool>(u.Text));
    ASSERT_EQ(static_cast<int64_t>(c.Text.size()), u.TextLength);
    if (u.Text) {
      EXPECT_EQ(c.Text, std::string(u.Text.Data(), u.TextLength));
    }
  }
}

TEST(DecunpackLoad, ALaterLoadReplacesTheEarlierFile) {
  TScene scene;
  ASSERT_RESULT(drOk, scene.Load(PackedFile({1.0f, 2.0f}, kBase)));
  scene.Fs.AddFile("/second.decls", PackedFile({}, "0\n"));
  ASSERT_RESULT(drOk, scene.Unpacker.Load("/second.decls"));
  EXPECT_EQ("/second.decls", scene.Unpacker.FileName);
  EXPECT_EQ(0u, scene.Unpacker.FloatCount);
  EXPECT_FALSE(scene.Unpacker.Floats);
  EXPECT_EQ(2, scene.Unpacker.TextLength);
}

// A large file is read in parts at once: every read that fails, in any of
// them, fails the load as the read on one thread fails it, and leaves the
// object empty; the bytes come through as they are.
TEST(DecunpackLoad, AFileReadInPartsFailsAsOneReadFailsIt) {
  std::string text;
  for (int i = 0; text.size() < (size_t{5} << 20); ++i)
    text += "line " + std::to_string(i) + "\n";
  const std::string bytes = PackedFile({1.0f, 2.0f}, text);
  int64_t reads = 0;
  for (int threads : {0, 4}) {
    SCOPED_TRACE(threads);
    TWorkerThreads held(threads);
    TScene scene;
    ASSERT_RESULT(drOk, scene.Load(bytes));
    ASSERT_EQ(static_cast<int64_t>(text.size()), scene.Unpacker.TextLength);
    EXPECT_TRUE(text == std::string(scene.Unpacker.Text.Data(), text.size()));
    reads = std::max(reads, scene.Fs.FaultCalls);
  }
  // The reads of the parts and those of one thread, each made to fail.
  ASSERT_GT(reads, 2);
  for (int threads : {0, 4}) {
    for (int64_t n = 1; n <= reads; ++n) {
      SCOPED_TRACE(std::to_string(threads) + " threads, read " +
                   std::to_string(n));
      TWorkerThreads held(threads);
      TScene scene;
      scene.Fs.FailKind = "Read";
      scene.Fs.FailAfter = n;
      const TDeclsResult loaded = scene.Load(bytes);
      if (n > scene.Fs.FaultCalls) {
        EXPECT_RESULT(drOk, loaded);
        continue;
      }
      EXPECT_RESULT(drReadFailed, loaded);
      EXPECT_EQ(kInput, scene.Unpacker.Failure.Path);
      EXPECT_EQ("Input/output error", scene.Unpacker.Failure.Reason);
      ExpectEmpty(scene.Unpacker);
    }
  }
}

#ifndef _WIN32
// The real file system, cutting a file it opens for reading at its first
// read, once its size is told, as another program racing the load would.
class TCuttingFileSystem : public TFileSystemWrapper {
 public:
  explicit TCuttingFileSystem(int64_t newSize)
      : TFileSystemWrapper(RealFileSystem()), newSize_(newSize) {}
  std::unique_ptr<TReadFile> OpenRead(const std::string& path) override {
    std::unique_ptr<TReadFile> file = Target()->OpenRead(path);
    if (!file)
      return file;
    return std::make_unique<TCutFile>(std::move(file), path, newSize_);
  }

 private:
  class TCutFile : public TReadFile {
   public:
    TCutFile(std::unique_ptr<TReadFile> file, std::string path, int64_t size)
        : file_(std::move(file)), path_(std::move(path)), size_(size) {}
    int64_t Size() override { return file_->Size(); }
    int64_t Read(void* buffer, int64_t count) override {
      Cut();
      return file_->Read(buffer, count);
    }
    int64_t ReadAt(void* buffer, int64_t count, int64_t offset) override {
      Cut();
      return file_->ReadAt(buffer, count, offset);
    }

   private:
    void Cut() {
      std::call_once(cut_,
                     [this] { EXPECT_EQ(0, truncate(path_.c_str(), size_)); });
    }
    std::unique_ptr<TReadFile> file_;
    const std::string path_;
    const int64_t size_;
    std::once_flag cut_;
  };
  int64_t newSize_;
};

// A file that ends before the size it had when it was opened fails the
// load with the same code and reason, read in parts at once or on one
// thread, wherever in its parts it now ends.
TEST(DecunpackLoad, AFileCutWhileItIsReadInPartsFailsAsOnOneThread) {
  TTempDir tmp;
  const std::string text(size_t{6} << 20, 'x');
  const std::string bytes = PackedFile({}, text);
  const std::string path = tmp / "cut.decls";
  for (int64_t size : {int64_t{20}, int64_t{3} << 20,
                       static_cast<int64_t>(bytes.size()) - 1}) {
    TFailure failures[2];
    for (int k = 0; k < 2; ++k) {
      SCOPED_TRACE(std::to_string(size) + (k == 0 ? ", one" : ", parts"));
      WriteBytes(path, bytes);
      TWorkerThreads held(k == 0 ? 0 : 4);
      TCuttingFileSystem fs(size);
      TInstallFileSystem install(&fs);
      TDeclsUnpacker unpacker;
      EXPECT_RESULT(drReadFailed, unpacker.Load(path));
      ExpectEmpty(unpacker);
      failures[k] = unpacker.Failure;
    }
    EXPECT_EQ(path, failures[0].Path);
    EXPECT_EQ(TFileSystem::kEndedEarly, failures[0].Reason);
    EXPECT_EQ(failures[0].Path, failures[1].Path);
    EXPECT_EQ(failures[0].Reason, failures[1].Reason);
    EXPECT_EQ(failures[0].InTree, failures[1].InTree);
  }
}
#endif  // _WIN32

#if defined(__linux__)
// Caps this process's address space a little above what it holds now, so
// that a request for gigabytes cannot be met, then loads name and prints the
// result. Runs in a child process.
void LoadUnderAddressCap(TDeclsUnpacker* unpacker, const char* name) {
  long pages = 0;
  if (FILE* statm = fopen("/proc/self/statm", "r")) {
    if (fscanf(statm, "%ld", &pages) != 1)
      pages = 0;
    fclose(statm);
  }
  rlim_t cap =
      static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) +
      (static_cast<rlim_t>(512) << 20);
  struct rlimit limit = {cap, cap};
  setrlimit(RLIMIT_AS, &limit);
  // The cap must be in force, or the test shows nothing: it is read back,
  // and a mapping of 16 GB must be refused. A system call, unlike an
  // allocation whose result goes unused, cannot be optimised away, and
  // AddressSanitizer leaves it alone.
  struct rlimit now = {};
  const bool capped =
      getrlimit(RLIMIT_AS, &now) == 0 && now.rlim_cur == cap &&
      mmap(nullptr, static_cast<size_t>(16) << 30, PROT_READ | PROT_WRITE,
           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0) == MAP_FAILED;
  if (!capped) {
    fprintf(stderr, "the address-space cap did not take\n");
    _exit(1);
  }
  TDeclsResult result = unpacker->Load(name);
  fprintf(stderr, "%s\n", ResultName(result).c_str());
  fflush(stderr);
  _exit(0);
}
#endif

// With 4,000,000,000 floats the table would take 16 GB. Under a cap on the
// address space an allocation made before the size test fails and Load says
// drOutOfMemory (or the sanitizer ends the process); testing first gives
// drReadFailed.
TEST(DecunpackLoadDeathTest, HugeFloatCountIsRefusedBeforeAnyAllocation) {
#if !defined(__linux__)
  GTEST_SKIP() << "the address-space cap is set up for Linux only";
#else
  TScene scene;
  scene.Fs.AddFile(kInput, PackedFileWithHeader(0, 4000000000u, "abcd"));
  EXPECT_EXIT(LoadUnderAddressCap(&scene.Unpacker, kInput),
              ::testing::ExitedWithCode(0), "drReadFailed");
#endif
}

// ---------------------------------------------------------------------------
// Unpack: the tree

TEST_F(DecunpackUnpack, WritesTrunksBlocksAndEntriesWithTheirNumbers) {
  const std::string text = TextSection({
      {{"weapons/pistol", "12", {{7, "abc"}, {3, "x\ny"}}},
       {"armor", "5", {{1, "z"}}}},
      {{"a/b/c", "-4", {{100, "q"}}}},
  });
  ASSERT_RESULT(drOk, UnpackText(text));
  EXPECT_EQ(Sorted({
                "00/",
                "00/[001]weapons/",
                "00/[001]weapons/pistol_(12)/",
                "00/[001]weapons/pistol_(12)/000007_00000003.txt",
                "00/[001]weapons/pistol_(12)/000003_00000003.txt",
                "00/[002]armor_(5)/",
                "00/[002]armor_(5)/000001_00000001.txt",
                "01/",
                "01/[001]a/",
                "01/[001]a/b/",
                "01/[001]a/b/c_(-4)/",
                "01/[001]a/b/c_(-4)/000100_00000001.txt",
            }),
            Tree());
  EXPECT_EQ("abc", Contents("00/[001]weapons/pistol_(12)/000007_00000003.txt"));
  EXPECT_EQ("x\ny",
            Contents("00/[001]weapons/pistol_(12)/000003_00000003.txt"));
  EXPECT_EQ("z", Contents("00/[002]armor_(5)/000001_00000001.txt"));
  EXPECT_EQ("q", Contents("01/[001]a/b/c_(-4)/000100_00000001.txt"));
}

TEST_F(DecunpackUnpack, BlockIndexRestartsInEveryTrunkWhileTrunkIndexCountsOn) {
  const std::string text = TextSection({
      {{"a", "1", {{1, "x"}}}, {"b", "2", {{1, "y"}}}},
      {},  // block count 0: uses up trunk 01, makes no directory
      {{"c", "3", {{1, "z"}}}},
      {{"d", "4", {}}, {"e", "5", {{1, "w"}}}},  // d: entry count 0
  });
  ASSERT_RESULT(drOk, UnpackText(text));
  EXPECT_EQ(Sorted({
                "00/",
                "00/[001]a_(1)/",
                "00/[001]a_(1)/000001_00000001.txt",
                "00/[002]b_(2)/",
                "00/[002]b_(2)/000001_00000001.txt",
                "02/",
                "02/[001]c_(3)/",
                "02/[001]c_(3)/000001_00000001.txt",
                "03/",
                "03/[001]d_(4)/",
                "03/[002]e_(5)/",
                "03/[002]e_(5)/000001_00000001.txt",
            }),
            Tree());
  EXPECT_EQ("w", Contents("03/[002]e_(5)/000001_00000001.txt"));
}

TEST_F(DecunpackUnpack, IndexesWidenPastTwoAndThreeDigits) {
  std::string text = "1000\n";
  for (int i = 0; i < 1000; ++i)
    text += "b\n1\n0\n";
  for (int i = 1; i < 100; ++i)
    text += "0\n";
  text += "1\nlast\n7\n0\n";
  ASSERT_RESULT(drOk, UnpackText(text));
  EXPECT_TRUE(HasDir("00/[999]b_(1)"));
  EXPECT_TRUE(HasDir("00/[1000]b_(1)"));
  EXPECT_FALSE(HasDir("00/[1001]b_(1)"));
  EXPECT_FALSE(HasDir("99"));
  EXPECT_TRUE(HasDir("100/[001]last_(7)"));
  EXPECT_EQ(1000u + 1 + 2, Tree().size());
}

TEST(DecunpackEntryNames, NumberAndContentLengthMakeTheFileName) {
  struct TCase {
    int32_t Number;
    std::string Contents;
    std::string File;
  };
  const TCase cases[] = {
      {7, "abc", "000007_00000003.txt"},
      {-3, "x", "-00003_00000001.txt"},
      {1234567, "x", "1234567_00000001.txt"},
      {-1234567, "x", "-1234567_00000001.txt"},
      {2147483647, "x", "2147483647_00000001.txt"},
      {-2147483647 - 1, "x", "-2147483648_00000001.txt"},
      {5, "", "000005_00000000.txt"},  // length line 1: an empty file
      {0, std::string(789, 'c'), "000000_00000789.txt"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.File);
    TScene scene;
    ASSERT_RESULT(drOk, scene.UnpackText(TextSection(
                            {{{"n", "1", {{c.Number, c.Contents}}}}})));
    EXPECT_EQ(Sorted({"00/", "00/[001]n_(1)/", "00/[001]n_(1)/" + c.File}),
              scene.Tree());
    EXPECT_EQ(c.Contents, scene.Contents("00/[001]n_(1)/" + c.File));
  }
}

TEST(DecunpackEntryNames, ContentsGoOutByteForByte) {
  // Each contents is followed by a second entry, which is only found when
  // the reader passed exactly one line break after the length line and
  // counted the contents exactly.
  struct TCase {
    const char* What;
    std::string Contents;
    std::string LengthEnd;  // the line break after the length line
  };
  const TCase cases[] = {
      {"begins with LF", "\nabc", "\n"},
      {"begins with CR LF", "\r\nabc", "\n"},
      {"begins with CR LF after a CR LF length line", "\r\nabc", "\r\n"},
      {"begins with CR after a bare CR length line", "\rabc", "\r"},
      {"only line breaks", "\n\n\r\n", "\n"},
      {"NUL inside", std::string("a\0b", 3), "\n"},
      {"ends with CR", "abc\r", "\n"},
      {"looks like more lines", "1\n2\n3\n", "\n"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    const std::string text = "1\nc\n1\n2\n1\n" +
                             std::to_string(c.Contents.size() + 1) +
                             c.LengthEnd + c.Contents + "\n2\n5\ntail\n";
    TScene scene;
    ASSERT_RESULT(drOk, scene.UnpackText(text));
    const std::string first =
        "00/[001]c_(1)/000001_" +
        std::string(8 - std::to_string(c.Contents.size()).size(), '0') +
        std::to_string(c.Contents.size()) + ".txt";
    EXPECT_EQ(Sorted({first, "00/[001]c_(1)/000002_00000004.txt"}),
              scene.Files());
    EXPECT_EQ(c.Contents, scene.Contents(first));
    EXPECT_EQ("tail", scene.Contents("00/[001]c_(1)/000002_00000004.txt"));
  }
}

// The line ends the text section may have, and the bytes around it, that
// all read as the canonical form.
struct TEnds {
  std::string Eol = "\n";          // between two lines
  std::string AfterCount = "\n";   // after a block count line
  std::string AfterLength = "\n";  // after a length line
  char Separator = '\n';           // after contents

  std::string Section() const {
    const std::string sep(1, Separator);
    return "2" + AfterCount + "w/p" + Eol + "12" + Eol + "2" + Eol + "7" + Eol +
           "4" + AfterLength + "abc" + sep + "3" + Eol + "4" + AfterLength +
           "x\ny" + sep + "armor" + Eol + "5" + Eol + "1" + Eol + "1" + Eol +
           "2" + AfterLength + "z" + sep + "1" + AfterCount + "b" + Eol + "6" +
           Eol + "1" + Eol + "9" + Eol + "2" + AfterLength + "q" + sep;
  }
};

TEST(DecunpackLineEnds, VariantsReadTheSameAsTheCanonicalForm) {
  const std::string canonical = TEnds().Section();
  auto ends = [](std::string eol, std::string afterCount,
                 std::string afterLength, char separator) {
    TEnds e;
    e.Eol = eol;
    e.AfterCount = afterCount;
    e.AfterLength = afterLength;
    e.Separator = separator;
    return e.Section();
  };
  struct TCase {
    const char* What;
    std::string Text;
  };
  const TCase cases[] = {
      {"canonical", canonical},
      {"CR LF line ends", ends("\r\n", "\r\n", "\r\n", '\n')},
      {"bare CR line ends", ends("\r", "\r", "\r", '\n')},
      {"runs of empty lines between lines",
       ends("\n\r\n\n\r", "\n", "\n", '\n')},
      {"separators that are X", ends("\n", "\n", "\n", 'X')},
      {"separators that are NUL", ends("\n", "\n", "\n", '\0')},
      {"separators that are CR", ends("\n", "\n", "\n", '\r')},
      {"missing final separator", canonical.substr(0, canonical.size() - 1)},
      {"one extra byte after the last trunk", canonical + "x"},
      {"one extra LF after the last trunk", canonical + "\n"},
      {"NUL where a trunk starts", canonical + std::string("\0"
                                                           "1\nz\n",
                                                           5)},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.What) + ": " + Brief(c.Text));
    TScene scene;
    ASSERT_RESULT(drOk, scene.UnpackText(c.Text));
    EXPECT_EQ(Sorted({
                  "00/",
                  "00/[001]w/",
                  "00/[001]w/p_(12)/",
                  "00/[001]w/p_(12)/000007_00000003.txt",
                  "00/[001]w/p_(12)/000003_00000003.txt",
                  "00/[002]armor_(5)/",
                  "00/[002]armor_(5)/000001_00000001.txt",
                  "01/",
                  "01/[001]b_(6)/",
                  "01/[001]b_(6)/000009_00000001.txt",
              }),
              scene.Tree());
    EXPECT_EQ("abc", scene.Contents("00/[001]w/p_(12)/000007_00000003.txt"));
    EXPECT_EQ("x\ny", scene.Contents("00/[001]w/p_(12)/000003_00000003.txt"));
    EXPECT_EQ("z", scene.Contents("00/[002]armor_(5)/000001_00000001.txt"));
    EXPECT_EQ("q", scene.Contents("01/[001]b_(6)/000009_00000001.txt"));
  }
}

// A repeated entry number must not cost the earlier entry its file: each
// of the first nine repeats gets one '!' more after the number's "_", which
// sorts it below the earlier ones, so the packer writes them back in the
// file's order.
TEST_F(DecunpackUnpack, RepeatedEntryNumbersEachKeepTheirFile) {
  ASSERT_RESULT(
      drOk,
      UnpackText(TextSection(
          {{{"n",
             "1",
             {{7, "abc"}, {7, "xyz"}, {3, "q"}, {7, "de"}, {3, "r"}}}}})));
  EXPECT_EQ(Sorted({"00/[001]n_(1)/000007_00000003.txt",
                    "00/[001]n_(1)/000007_!00000003.txt",
                    "00/[001]n_(1)/000007_!!00000002.txt",
                    "00/[001]n_(1)/000003_00000001.txt",
                    "00/[001]n_(1)/000003_!00000001.txt"}),
            Files());
  EXPECT_EQ("abc", Contents("00/[001]n_(1)/000007_00000003.txt"));
  EXPECT_EQ("xyz", Contents("00/[001]n_(1)/000007_!00000003.txt"));
  EXPECT_EQ("de", Contents("00/[001]n_(1)/000007_!!00000002.txt"));
  EXPECT_EQ("q", Contents("00/[001]n_(1)/000003_00000001.txt"));
  EXPECT_EQ("r", Contents("00/[001]n_(1)/000003_!00000001.txt"));
}

// The names of repeats, exact at the edges of each kind of mark; and for
// repeats anywhere in the range, later ones sorting before earlier ones
// whatever their lengths, so the packer (which writes the entries of one
// number from the last name to the first) keeps their order.
TEST(DecunpackEntryNames, RepeatsSortBeforeTheEntriesTheyRepeat) {
  const uint64_t kLong = 10000000010ull;  // the first of nineteen digits
  struct {
    uint64_t Repeats;
    int32_t Number;
    int64_t Length;
    const char* Name;
  } rows[] = {
      {0, 7, 3, "000007_00000003.txt"},
      {1, 7, 3, "000007_!00000003.txt"},
      {2, 7, 2, "000007_!!00000002.txt"},
      {9, -3, 0, "-00003_!!!!!!!!!00000000.txt"},
      {10, 7, 3, "000007_!!!!!!!!!!9999999999_00000003.txt"},
      {11, 7, 123456789, "000007_!!!!!!!!!!9999999998_123456789.txt"},
      {kLong - 1, 7, 3, "000007_!!!!!!!!!!0000000000_00000003.txt"},
      {kLong, 7, 3, "000007_!!!!!!!!!!!9999999999999999999_00000003.txt"},
      {kLong + 5, -2147483647 - 1, 2147483646,
       "-2147483648_!!!!!!!!!!!9999999999999999994_2147483646.txt"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Repeats);
    EXPECT_EQ(row.Name, EntryFileName(row.Number, row.Repeats, row.Length));
  }

  std::vector<uint64_t> repeats;
  for (uint64_t r = 0; r <= 12; ++r)
    repeats.push_back(r);
  for (uint64_t r :
       std::vector<uint64_t>{99, 1000, 4294967296ull, kLong - 2, kLong - 1,
                             kLong, kLong + 1, 1ull << 62, (1ull << 63) - 1})
    repeats.push_back(r);
  const int64_t lengths[] = {0, 1, 99999999, 2147483646, 5};
  for (size_t i = 0; i < repeats.size(); ++i) {
    const std::string earlier = EntryFileName(0, repeats[i], lengths[i % 5]);
    EXPECT_LE(earlier.size(), 60u) << earlier;
    for (size_t j = i + 1; j < repeats.size(); ++j) {
      const std::string later =
          EntryFileName(0, repeats[j], lengths[(j + 2) % 5]);
      EXPECT_LT(CompareNames(later, earlier), 0) << later << " " << earlier;
    }
  }
}

// 300 entries of one number used to write 237 files and then fail, the
// names grown too long. A block out of descending order is counted window
// by window: past the first 65,536 entries every repeat still counts the
// earlier entries of its number in the whole block, and the next block
// counts afresh.
TEST_F(DecunpackUnpack, RepeatsOutOfOrderCountEveryEarlierEntryOfTheBlock) {
  const int kEntries = 70000, kNumbers = 500;
  TTestBlock cycling{"c", "1", {}};
  for (int i = 0; i < kEntries; ++i)
    cycling.Entries.push_back({i % kNumbers, std::to_string(i)});
  TTestBlock next{"d", "2", {{5, "p"}, {5, "q"}}};
  ASSERT_RESULT(drOk, UnpackText(TextSection({{cycling, next}})));
  std::vector<std::string> files = Files();
  EXPECT_EQ(static_cast<size_t>(kEntries + 2), files.size());
  for (int i = 0; i < kEntries; ++i) {
    const std::string name =
        "00/[001]c_(1)/" +
        EntryFileName(i % kNumbers, static_cast<uint64_t>(i / kNumbers),
                      static_cast<int64_t>(std::to_string(i).size()));
    ASSERT_EQ(std::to_string(i), Contents(name)) << name;
  }
  EXPECT_EQ("p", Contents("00/[002]d_(2)/000005_00000001.txt"));
  EXPECT_EQ("q", Contents("00/[002]d_(2)/000005_!00000001.txt"));
}

// The counter against a plain count of every earlier entry, for blocks in
// each kind of order, in a room so small that the block takes hundreds of
// windows: whatever the order and wherever a window ends, every entry gets
// the number of earlier entries of its number in the block.
TEST(DecunpackRepeatCounter, CountsEveryEarlierEntryInAnyOrder) {
  const int kEntries = 20000;
  struct TRow {
    const char* What;
    std::function<int32_t(int)> Number;  // of the i-th entry
    int32_t CountLine;
  } const rows[] = {
      {"descending, equal numbers side by side (as packed)",
       [](int i) { return 100000 - i / 3; }, kEntries},
      {"ascending, equal numbers side by side",
       [](int i) { return i / 4 - 1000; }, kEntries},
      {"every number once, scattered",
       [](int i) { return static_cast<int32_t>(i * 7919 % kEntries); },
       kEntries},
      {"each number three times, scattered",
       [](int i) { return static_cast<int32_t>(i * 7919 % kEntries / 3); },
       kEntries},
      {"ascending, then ascending again from the start",
       [](int i) { return i % (kEntries / 2); }, kEntries},
      {"a few numbers cycling, the count line negative",
       [](int i) { return i % 7 - 3; }, -1},
      {"the extremes of the number, scattered",
       [](int i) { return i % 2 ? INT32_MIN + i % 5 : INT32_MAX - i % 11; },
       kEntries},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.What);
    std::string text;
    std::vector<size_t> at;
    for (int i = 0; i < kEntries; ++i) {
      at.push_back(text.size());
      text += std::to_string(row.Number(i)) + "\n2\nx\n";
    }
    for (size_t room : {size_t{16} << 10, size_t{0}}) {
      SCOPED_TRACE(room);
      TRepeatCounter counter(room);
      counter.Reset(text.data(), text.data() + text.size(), row.CountLine);
      std::map<int32_t, uint64_t> earlier;
      for (int i = 0; i < kEntries; ++i) {
        const int32_t number = row.Number(i);
        ASSERT_EQ(earlier[number]++, counter.Count(number, text.data() + at[i]))
            << "entry " << i << ", number " << number;
      }
    }
  }
}

// A block whose directory cannot be made fails before its entries are all
// read: a large block is made in slices as it is read, so what it holds
// before anything is made stays small, whatever its count says.
TEST_F(DecunpackUnpack, ALargeBlockThatCannotBeMadeFailsAfterItsFirstSlice) {
  struct TCountingProgress : TProgress {
    void Begin(const char*, int64_t, int64_t) override {}
    void Advance(int64_t items, int64_t) override { Items += items; }
    int64_t Items = 0;
  } progress;
  const int kEntries = 100000;
  std::string text = "1\nb\n1\n" + std::to_string(kEntries) + "\n";
  for (int i = 0; i < kEntries; ++i)
    text += std::to_string(i * 7919 % kEntries) + "\n1\n\n";
  Fs.FailMakeDir.insert("/out/00/[001]b_(1)");
  ASSERT_RESULT(drOk, Load(PackedFile({}, text)));
  Unpacker.Progress = &progress;
  EXPECT_RESULT(drCreateDirFailed, Unpacker.Unpack(NativePath(kTarget)));
  EXPECT_EQ(std::vector<std::string>{"00/"}, Tree());
  EXPECT_GT(progress.Items, 0);
  EXPECT_LT(progress.Items, kEntries / 10);
}

// The writer stores an empty block name as an empty line right after the
// block count line; the reader passes exactly one line break there, so the
// name stays empty instead of taking the id line's place.
TEST_F(DecunpackUnpack, EmptyNameOfAFirstBlockIsReadAsAnEmptyLine) {
  ASSERT_RESULT(drOk, UnpackText(TextSection({{{"", "4", {{1, "a"}}}}})));
  EXPECT_EQ(
      Sorted({"00/", "00/[001]_(4)/", "00/[001]_(4)/000001_00000001.txt"}),
      Tree());
}

TEST_F(DecunpackUnpack, EmptyNameAfterAnEntryMakesBracketAndIdOnly) {
  ASSERT_RESULT(drOk, UnpackText(TextSection(
                          {{{"a", "1", {{1, "x"}}}, {"", "4", {{1, "y"}}}}})));
  EXPECT_EQ(
      Sorted({"00/", "00/[001]a_(1)/", "00/[001]a_(1)/000001_00000001.txt",
              "00/[002]_(4)/", "00/[002]_(4)/000001_00000001.txt"}),
      Tree());
  EXPECT_EQ("y", Contents("00/[002]_(4)/000001_00000001.txt"));
}

TEST_F(DecunpackUnpack, FloatsAndTextTogether) {
  ASSERT_RESULT(drOk, Load(PackedFile({0.25f}, kBase)));
  ASSERT_RESULT(drOk, Unpacker.Unpack(NativePath(kTarget)));
  EXPECT_EQ(Sorted({"_floats.txt", kFile7, kFile3}), Files());
  EXPECT_EQ("0.250000\r\n", Contents("_floats.txt"));
}

TEST(DecunpackFloatFile, OneLosslessLinePerFloatEndedByCrLf) {
  struct TCase {
    std::vector<float> Floats;
    std::string Expected;
  };
  const TCase cases[] = {
      {{1.0f, -0.5f, 2.0f}, "1.000000\r\n-0.500000\r\n2.000000\r\n"},
      {{123.456f}, "123.456001\r\n"},
      {{1e-7f}, "0.0000001\r\n"},  // "%f" would give 0.000000
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(Brief(c.Expected));
    TScene scene;
    ASSERT_RESULT(drOk, scene.Load(PackedFile(c.Floats, "")));
    ASSERT_RESULT(drOk, scene.Unpacker.Unpack(NativePath(kTarget)));
    EXPECT_EQ(std::vector<std::string>{"_floats.txt"}, scene.Tree());
    EXPECT_EQ(c.Expected, scene.Contents("_floats.txt"));
  }
}

// More than a piece of floats is made on worker threads: the same file as
// one thread makes, and on a disk that fills half way the same failure,
// with the file holding the lines up to where the disk filled.
TEST(DecunpackFloatFile, ManyFloatsGiveTheSameFileWithOrWithoutWorkers) {
  std::vector<float> floats;
  for (size_t i = 0; i < 3 * kFloatPieceValues + 5; ++i)
    floats.push_back(static_cast<float>(i % 977) / 7.0f - 60.0f +
                     static_cast<float>(i) * 1e-6f);
  const std::string packed = PackedFile(floats, kBase);
  std::string alone;
  {
    TWorkerThreads none(0);
    TScene scene;
    ASSERT_RESULT(drOk, scene.Load(packed));
    ASSERT_RESULT(drOk, scene.Unpacker.Unpack(NativePath(kTarget)));
    alone = scene.Contents("_floats.txt");
  }
  ASSERT_EQ("-60.000000\r\n", alone.substr(0, 12));
  for (int threads : {0, 3, 8}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    TWorkerThreads fixed(threads);
    {
      TScene scene;
      ASSERT_RESULT(drOk, scene.Load(packed));
      ASSERT_RESULT(drOk, scene.Unpacker.Unpack(NativePath(kTarget)));
      EXPECT_TRUE(scene.Contents("_floats.txt") == alone);
      EXPECT_EQ(Sorted({"_floats.txt", kFile7, kFile3}), scene.Files());
    }
    {
      TScene scene;
      ASSERT_RESULT(drOk, scene.Load(packed));
      scene.Fs.DiskSpace = static_cast<int64_t>(alone.size() / 2);
      EXPECT_RESULT(drWriteFailed, scene.Unpacker.Unpack(NativePath(kTarget)));
      EXPECT_EQ(std::vector<std::string>{"_floats.txt"}, scene.Files());
      EXPECT_TRUE(scene.Contents("_floats.txt") ==
                  alone.substr(0, alone.size() / 2));
    }
  }
}

TEST(DecunpackNoData, NothingLoadedMakesNothingNotEvenTheTarget) {
  {
    SCOPED_TRACE("never loaded");
    TScene scene;
    EXPECT_RESULT(drNoData, scene.Unpacker.Unpack(NativePath(kTarget)));
    EXPECT_TRUE(scene.Fs.MadeDirs.empty());
    EXPECT_FALSE(scene.Fs.Exists(kTarget));
  }
  {
    SCOPED_TRACE("8 zero bytes");
    TScene scene;
    ASSERT_RESULT(drOk, scene.Load(PackedFileWithHeader(0, 0, "")));
    EXPECT_RESULT(drNoData, scene.Unpacker.Unpack(NativePath(kTarget)));
    EXPECT_TRUE(scene.Fs.MadeDirs.empty());
    EXPECT_TRUE(scene.Fs.OpenedForWrite.empty());
    EXPECT_FALSE(scene.Fs.Exists(kTarget));
  }
}

TEST_F(DecunpackUnpack, UnpackingAgainReusesTheDirectoriesAndReplacesFiles) {
  ASSERT_RESULT(drOk, Load(PackedFile({1.0f}, kBase)));
  ASSERT_RESULT(drOk, Unpacker.Unpack(NativePath(kTarget)));
  const std::vector<std::string> first = Tree();
  Fs.AddFile(std::string(kTarget) + "/" + kFile7, "changed");
  Fs.MadeDirs.clear();
  ASSERT_RESULT(drOk, Unpacker.Unpack(NativePath(kTarget)));
  EXPECT_EQ(first, Tree());
  EXPECT_EQ("abc", Contents(kFile7));
  EXPECT_TRUE(Fs.MadeDirs.empty());
  EXPECT_EQ(kInput, Unpacker.FileName);
}

TEST(DecunpackTarget, MadeWhenMissingAndRefusedWhenItCannotBe) {
  struct TCase {
    const char* What;
    std::string Target;
    std::function<void(TFakeFileSystem&)> Setup;
    TDeclsResult Expected;
  };
  const TCase cases[] = {
      {"missing parents are made", "/a/b/out", [](TFakeFileSystem&) {}, drOk},
      {"an existing directory is used", kTarget,
       [](TFakeFileSystem& fs) { fs.AddDir(kTarget); }, drOk},
      {"a trailing separator", "/out/", [](TFakeFileSystem&) {}, drOk},
      {"a relative name", "rel", [](TFakeFileSystem&) {}, drOk},
      {"empty name", "", [](TFakeFileSystem&) {}, drCreateDirFailed},
      {"cannot be made", kTarget,
       [](TFakeFileSystem& fs) { fs.FailMakeDir.insert(kTarget); },
       drCreateDirFailed},
      {"its parent cannot be made", "/a/out",
       [](TFakeFileSystem& fs) { fs.FailMakeDir.insert("/a"); },
       drCreateDirFailed},
      {"a file of that name", kTarget,
       [](TFakeFileSystem& fs) { fs.AddFile(kTarget, "x"); },
       drCreateDirFailed},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    TScene scene;
    ASSERT_RESULT(drOk, scene.Load(PackedFile({1.0f}, kBase)));
    c.Setup(scene.Fs);
    EXPECT_RESULT(c.Expected, scene.Unpacker.Unpack(NativePath(c.Target)));
    std::string root =
        c.Target.empty() || c.Target.back() == '/' ? c.Target : c.Target + "/";
    if (c.Expected == drOk) {
      EXPECT_EQ("abc", scene.Fs.Contents(root + kFile7));
      EXPECT_TRUE(scene.Fs.HasFile(root + "_floats.txt"));
    } else {
      EXPECT_TRUE(scene.Fs.MadeDirs.empty());
      EXPECT_TRUE(scene.Fs.OpenedForWrite.empty());
    }
  }
}

TEST(DecunpackWriteFailures, StopWithTheCodeOfTheFailingStep) {
  const std::string block = std::string(kTarget) + "/00/[001]w/p_(12)";
  struct TCase {
    const char* What;
    std::vector<float> Floats;
    std::function<void(TFakeFileSystem&)> Setup;
    TDeclsResult Expected;
    std::vector<std::string> Files;  // what stands afterwards
  };
  const TCase cases[] = {
      {"float file cannot be created",
       {1.0f},
       [](TFakeFileSystem& fs) { fs.FailCreate.insert("/out/_floats.txt"); },
       drCreateFailed,
       {}},
      {"float file meets a full disk",
       {1.0f},
       [](TFakeFileSystem& fs) { fs.DiskSpace = 0; },
       drWriteFailed,
       {"_floats.txt"}},
      {"float file is not forced to the device, as no unpacked file is",
       {1.0f},
       [](TFakeFileSystem& fs) { fs.FailSync = true; },
       drOk,
       {"_floats.txt", kFile7, kFile3}},
      {"float file fails to close",
       {1.0f},
       [](TFakeFileSystem& fs) { fs.FailClose = true; },
       drWriteFailed,
       {"_floats.txt"}},
      {"an entry file cannot be created",
       {},
       [&](TFakeFileSystem& fs) {
         fs.FailCreate.insert(block + "/000003_00000003.txt");
       },
       drCreateFailed,
       {kFile7}},
      {"an entry is cut short by a full disk",
       {},
       [](TFakeFileSystem& fs) { fs.DiskSpace = 4; },
       drWriteFailed,
       {kFile7, kFile3}},
      {"an entry file fails to close",
       {},
       [](TFakeFileSystem& fs) { fs.FailClose = true; },
       drWriteFailed,
       {kFile7}},
      {"trunk directory cannot be made",
       {},
       [](TFakeFileSystem& fs) { fs.FailMakeDir.insert("/out/00"); },
       drCreateDirFailed,
       {}},
      {"first block directory cannot be made",
       {},
       [](TFakeFileSystem& fs) { fs.FailMakeDir.insert("/out/00/[001]w"); },
       drCreateDirFailed,
       {}},
      {"nested block directory cannot be made",
       {},
       [&](TFakeFileSystem& fs) { fs.FailMakeDir.insert(block); },
       drCreateDirFailed,
       {}},
      {"a file stands where the trunk directory goes",
       {},
       [](TFakeFileSystem& fs) { fs.AddFile("/out/00", ""); },
       drCreateDirFailed,
       {"00"}},
      {"a file stands where the block directory goes",
       {},
       [&](TFakeFileSystem& fs) { fs.AddFile(block, ""); },
       drCreateDirFailed,
       {"00/[001]w/p_(12)"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    TScene scene;
    ASSERT_RESULT(drOk, scene.Load(PackedFile(c.Floats, kBase)));
    c.Setup(scene.Fs);
    EXPECT_RESULT(c.Expected, scene.Unpacker.Unpack(NativePath(kTarget)));
    EXPECT_EQ(Sorted(c.Files), scene.Files());
    if (scene.HasFile(kFile7)) {
      EXPECT_EQ("abc", scene.Contents(kFile7));
    }
  }
}

// ---------------------------------------------------------------------------
// Unpack: bad input

struct TBadCase {
  const char* What;
  std::string Text;
  TDeclsResult Expected;
  std::vector<std::string> Files;  // exactly the files that stand afterwards
};

void RunBadCases(const std::vector<TBadCase>& cases) {
  for (const TBadCase& c : cases) {
    SCOPED_TRACE(std::string(c.What) + ": " + Brief(c.Text));
    TScene scene;
    EXPECT_RESULT(c.Expected, scene.UnpackText(c.Text));
    EXPECT_EQ(Sorted(c.Files), scene.Files());
    EXPECT_EQ(std::vector<std::string>{}, scene.Outside());
  }
}

TEST(DecunpackBadInput, LengthLines) {
  RunBadCases({
      {"length 0", Edit(kBase, "7\n4\n", "7\n0\n"), drBadLength, {}},
      {"length -1", Edit(kBase, "7\n4\n", "7\n-1\n"), drBadLength, {}},
      {"length -2147483648",
       Edit(kBase, "7\n4\n", "7\n-2147483648\n"),
       drBadLength,
       {}},
      {"length 0 on the second entry",
       Edit(kBase, "3\n4\n", "3\n0\n"),
       drBadLength,
       {kFile7}},
      {"length 2,000,000,000 in a small file",
       Edit(kBase, "3\n4\n", "3\n2000000000\n"),
       drBadTextSection,
       {kFile7}},
      {"length 2147483647",
       Edit(kBase, "7\n4\n", "7\n2147483647\n"),
       drBadTextSection,
       {}},
      {"length beyond 32 bits",
       Edit(kBase, "7\n4\n", "7\n2147483648\n"),
       drBadTextSection,
       {}},
      {"length one more than the section holds",
       Edit(kBase, "3\n4\n", "3\n6\n"),
       drBadTextSection,
       {kFile7}},
  });
}

TEST(DecunpackBadInput, MissingLinesAndCutContents) {
  RunBadCases({
      {"block count only", "1\n", drBadTextSection, {}},
      {"name line without id", "1\nw/p\n", drBadTextSection, {}},
      {"no entry count", CutAfter(kBase, "12\n"), drBadTextSection, {}},
      {"no number line", CutAfter(kBase, "12\n2\n"), drBadTextSection, {}},
      {"no length line", CutAfter(kBase, "12\n2\n7\n"), drBadTextSection, {}},
      {"contents cut by the section end",
       CutAfter(kBase, "ab"),
       drBadTextSection,
       {}},
      {"second entry missing",
       CutAfter(kBase, "abc\n"),
       drBadTextSection,
       {kFile7}},
      {"second contents cut",
       CutAfter(kBase, "3\n4\nx\n"),
       drBadTextSection,
       {kFile7}},
      {"second block missing",
       Edit(kBase, "1\nw/p", "2\nw/p"),
       drBadTextSection,
       {kFile7, kFile3}},
      {"NUL inside the name line",
       Edit(kBase, "w/p\n", std::string("w\0/p\n", 5)),
       drBadTextSection,
       {}},
      {"NUL right after a length line",
       Edit(kBase, "4\nabc", std::string("4\0abc", 5)),
       drBadTextSection,
       {}},
  });
}

TEST(DecunpackBadInput, NumberLinesThatDoNotConvert) {
  RunBadCases({
      {"empty block count line (section begins with LF)",
       Lines(&TLines::Blocks, ""),
       drBadTextSection,
       {}},
      {"block count abc", Lines(&TLines::Blocks, "abc"), drBadTextSection, {}},
      {"block count of spaces",
       Lines(&TLines::Blocks, "   "),
       drBadTextSection,
       {}},
      {"block count a lone sign",
       Lines(&TLines::Blocks, "-"),
       drBadTextSection,
       {}},
      {"block count beyond 32 bits",
       Lines(&TLines::Blocks, "2147483648"),
       drBadTextSection,
       {}},
      {"entry count abc", Lines(&TLines::Entries, "abc"), drBadTextSection, {}},
      {"entry count +", Lines(&TLines::Entries, "+"), drBadTextSection, {}},
      {"number abc", Lines(&TLines::Number, "abc"), drBadTextSection, {}},
      {"number beyond 32 bits",
       Lines(&TLines::Number, "-2147483649"),
       drBadTextSection,
       {}},
      {"length abc", Lines(&TLines::Length, "abc"), drBadTextSection, {}},
      // An empty line between lines is passed, so the contents line "x" is
      // read as the length.
      {"empty length line", Lines(&TLines::Length, ""), drBadTextSection, {}},
      // Right after a separator the next line is read from that very byte.
      {"empty number line after a separator",
       Edit(kBase, "abc\n3\n", "abc\n\n3\n"),
       drBadTextSection,
       {kFile7}},
      {"two trailing LF", kBase + "\n\n", drBadTextSection, {kFile7, kFile3}},
      {"CR LF after the last separator, then a trunk",
       kBase + "\n1\nq\n1\n1\n1\n2\nz\n",
       drBadTextSection,
       {kFile7, kFile3}},
  });
}

TEST(DecunpackBadInput, NegativeCountsWalkOnUntilALineFails) {
  RunBadCases({
      {"block count -1, section ends",
       Edit(kBase, "1\nw/p", "-1\nw/p"),
       drBadTextSection,
       {kFile7, kFile3}},
      {"block count -1, two blocks then the end",
       Edit(kBase, "1\nw/p", "-1\nw/p") + "b\n2\n1\n5\n2\nq\n",
       drBadTextSection,
       {kFile7, kFile3, "00/[002]b_(2)/000005_00000001.txt"}},
      {"entry count -2, section ends",
       Edit(kBase, "12\n2\n", "12\n-2\n"),
       drBadTextSection,
       {kFile7, kFile3}},
      {"entry count -1, then a name line as number",
       Edit(kBase, "12\n2\n", "12\n-1\n") + "b\n2\n1\n5\n2\nq\n",
       drBadTextSection,
       {kFile7, kFile3}},
      // The lowest counts: counting them down would go below what 32 bits
      // hold after the first block or entry.
      {"block count -2147483648, two blocks then the end",
       Edit(kBase, "1\nw/p", "-2147483648\nw/p") + "b\n2\n1\n5\n2\nq\n",
       drBadTextSection,
       {kFile7, kFile3, "00/[002]b_(2)/000005_00000001.txt"}},
      {"entry count -2147483648, section ends",
       Edit(kBase, "12\n2\n", "12\n-2147483648\n"),
       drBadTextSection,
       {kFile7, kFile3}},
  });
}

// ".." between separators would lead out of the target: refused before any
// directory of that block is made. On POSIX the fake resolves only '/', so
// the backslash rows show the refusal itself, not an escape.
TEST(DecunpackBadInput, ParentPartsNeverLeaveTheTarget) {
  const std::string second = TextSection({{{"ok", "1", {{1, "x"}}}}});
  RunBadCases({
      {"a/../b", Lines(&TLines::Name, "a/../b"), drCreateDirFailed, {}},
      {"climbing out",
       Lines(&TLines::Name, "a/../../../../evil"),
       drCreateDirFailed,
       {}},
      {"climbing out with backslashes",
       Lines(&TLines::Name, "a\\..\\..\\..\\..\\evil"),
       drCreateDirFailed,
       {}},
      {"a\\..\\b", Lines(&TLines::Name, "a\\..\\b"), drCreateDirFailed, {}},
      {"mixed separators",
       Lines(&TLines::Name, "a/..\\../..\\../evil"),
       drCreateDirFailed,
       {}},
      {"through the id line",
       Lines(&TLines::Id, "1)/../../../../evil_(2"),
       drCreateDirFailed,
       {}},
      {"in a later trunk",
       second + TextSection({{{"a/../../../../evil", "1", {{1, "x"}}}}}),
       drCreateDirFailed,
       {"00/[001]ok_(1)/000001_00000001.txt"}},
  });
  TScene scene;
  EXPECT_RESULT(drCreateDirFailed,
                scene.UnpackText(Lines(&TLines::Name, "a/../../../../evil")));
  EXPECT_EQ(std::vector<std::string>{}, scene.MadeOutside());
  EXPECT_FALSE(scene.Fs.Exists("/evil_(1)"));
}

// Names whose dots or slashes cannot lead anywhere: the bracket prefix and
// the id suffix stand on the first and last part, and empty parts between
// slashes vanish.
TEST(DecunpackNames, DotsAndSlashesThatStayInside) {
  struct TCase {
    std::string Name;
    std::vector<std::string> Dirs;  // below 00/
  };
  const TCase cases[] = {
      {"..", {"[001].._(1)"}},
#ifndef _WIN32  // "[001].." ends in a dot: see below
      {"../x", {"[001]..", "[001]../x_(1)"}},
#endif
      {"a/..", {"[001]a", "[001]a/.._(1)"}},
      {"/abs", {"[001]", "[001]/abs_(1)"}},
      {"abs/", {"[001]abs", "[001]abs/_(1)"}},
      {"a//b", {"[001]a", "[001]a/b_(1)"}},
      {".b/c", {"[001].b", "[001].b/c_(1)"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TScene scene;
    ASSERT_RESULT(drOk, scene.UnpackText(Lines(&TLines::Name, c.Name)));
    std::vector<std::string> tree = {"00/"};
    for (const std::string& dir : c.Dirs)
      tree.push_back("00/" + dir + "/");
    tree.push_back("00/" + c.Dirs.back() + "/000001_00000001.txt");
    EXPECT_EQ(Sorted(tree), scene.Tree());
    EXPECT_EQ(std::vector<std::string>{}, scene.Outside());
  }
}

// A block whose directories would not be named as they are spelled on
// Windows (a part ending in a dot or a space, a device name, a pattern
// character or a control byte) is refused there before anything of it is
// made: "a." would land in "a", "CON" would open the console. A block
// before it stays. Elsewhere these are names like any other. (The last part
// ends in "_(id)" and the first begins with "[BBB]", so a trailing dot
// matters before a '/', and a device name between two.)
TEST(DecunpackNames, PartsWindowsWouldChangeAreRefusedThere) {
  const TTestBlock ok = {"ok", "1", {{1, "x"}}};
  const std::vector<std::string> okTree = {
      "00/", "00/[001]ok_(1)/", "00/[001]ok_(1)/000001_00000001.txt"};
  const struct {
    const char* What;
    std::string Name;
    std::string Id;
  } rows[] = {
      {"trailing dot", "a./b", "1"},
      {"trailing space", "a /b", "1"},
      {"trailing dot in a middle part", "w/a./p", "1"},
      {"bracket part ending in dots", "../x", "1"},
      {"device name", "w/CON/p", "1"},
      {"device name in lower case with an extension", "w/nul.txt/p", "1"},
      {"COM port", "w/Com1/p", "1"},
      {"printer port with an extension", "w/LPT9.log/p", "1"},
      {"pattern character", "a*b", "1"},
      {"colon", "a:b", "1"},
      {"pipe in the id", "n", "1|2"},
      {"question mark in the id", "n", "?"},
      {"tab", "a\tb", "1"},
      {"control byte", "a\x01z", "1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.What) + ": " + Visible(row.Name));
    const TTestBlock odd = {row.Name, row.Id, {{1, "y"}}};
    std::string dir = row.Name + "_(" + row.Id + ")";
    for (const bool first : {true, false}) {
      SCOPED_TRACE(first ? "the only block" : "after a good block");
      TScene scene;
      TDeclsResult result = scene.UnpackText(
          TextSection({first ? TTestTrunk{odd} : TTestTrunk{ok, odd}}));
#ifdef _WIN32
      EXPECT_RESULT(drCreateDirFailed, result);
      EXPECT_EQ(first ? std::vector<std::string>{} : okTree, scene.Tree());
#else
      EXPECT_RESULT(drOk, result);
      EXPECT_EQ("y", scene.Contents("00/[00" + std::string(first ? "1" : "2") +
                                    "]" + dir + "/000001_00000001.txt"));
#endif
      EXPECT_EQ(std::vector<std::string>{}, scene.Outside());
    }
  }
}

// Number lines convert as "%d" does, name and id lines are used whole: on
// the fake file system, which has no limit on name length, a 5,000-byte
// line reaches the tree intact.
TEST(DecunpackNames, LinesAreReadAsNumbersOrUsedWhole) {
  std::string nested;
  for (int i = 0; i < 25; ++i) {
    if (i > 0)
      nested += '/';
    nested += std::string(i == 24 ? 200 : 199, static_cast<char>('a' + i));
  }
  const std::string file = "000001_00000001.txt";
  struct TCase {
    const char* What;
    std::string Text;
    std::string File;  // the one entry file
  };
  const TCase cases[] = {
      {"number 12abc", Lines(&TLines::Number, "12abc"),
       "00/[001]n_(1)/000012_00000001.txt"},
      {"number with a leading space", Lines(&TLines::Number, " 12"),
       "00/[001]n_(1)/000012_00000001.txt"},
      {"number with a leading tab", Lines(&TLines::Number, "\t12"),
       "00/[001]n_(1)/000012_00000001.txt"},
      {"number +12", Lines(&TLines::Number, "+12"),
       "00/[001]n_(1)/000012_00000001.txt"},
      {"number 0012", Lines(&TLines::Number, "0012"),
       "00/[001]n_(1)/000012_00000001.txt"},
      {"5,000-byte number line, 12 and spaces",
       Lines(&TLines::Number, "12" + std::string(4998, ' ')),
       "00/[001]n_(1)/000012_00000001.txt"},
      {"5,000-byte number line, 12 and letters",
       Lines(&TLines::Number, "12" + std::string(4998, 'q')),
       "00/[001]n_(1)/000012_00000001.txt"},
      {"length 2 bytes", Lines(&TLines::Length, "2 bytes"),
       "00/[001]n_(1)/" + file},
      {"5,000-byte length line",
       Lines(&TLines::Length, "2" + std::string(4999, ' ')),
       "00/[001]n_(1)/" + file},
      {"block count 1x", Lines(&TLines::Blocks, "1x"), "00/[001]n_(1)/" + file},
      {"entry count with a leading space", Lines(&TLines::Entries, " 1"),
       "00/[001]n_(1)/" + file},
      {"5,000-byte entry count line",
       Lines(&TLines::Entries, "1" + std::string(4999, 'e')),
       "00/[001]n_(1)/" + file},
      {"id line is text", Lines(&TLines::Id, "x y"), "00/[001]n_(x y)/" + file},
      {"5,000-byte id line", Lines(&TLines::Id, std::string(5000, '7')),
       "00/[001]n_(" + std::string(5000, '7') + ")/" + file},
      {"5,000-byte name line in one part",
       Lines(&TLines::Name, std::string(5000, 'n')),
       "00/[001]" + std::string(5000, 'n') + "_(1)/" + file},
      {"5,000-byte name line in 25 parts", Lines(&TLines::Name, nested),
       "00/[001]" + nested + "_(1)/" + file},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.What) + ": " + Brief(c.Text));
    TScene scene;
    ASSERT_RESULT(drOk, scene.UnpackText(c.Text));
    EXPECT_EQ(std::vector<std::string>{c.File}, scene.Files());
    EXPECT_EQ("x", scene.Contents(c.File));
  }
}

// On the real file system a name part longer than the system allows is a
// directory that cannot be made; a 200-byte part is fine, also on Windows,
// where the entry file's path then passes 260 characters.
TEST(DecunpackRealFs, LongNamePartsMeetTheSystemsLimit) {
  const std::string fits(200, 'x'), p300(300, 'x'), p5000(5000, 'n');
  struct TCase {
    std::string What;
    std::string Name;
    TDeclsResult Expected;
    std::vector<std::string> Tree;
  };
  const TCase cases[] = {
      {std::to_string(fits.size()) + "-byte part",
       fits,
       drOk,
       {"00/", "00/[001]" + fits + "_(1)/",
        "00/[001]" + fits + "_(1)/000001_00000001.txt"}},
      {"300-byte part", p300, drCreateDirFailed, {"00/"}},
      {"300-byte part below a short one",
       "a/" + p300,
       drCreateDirFailed,
       {"00/", "00/[001]a/"}},
      {"5,000-byte name line", p5000, drCreateDirFailed, {"00/"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    TTempDir tmp;
    WriteBytes(tmp / "in.decls", PackedFile({}, Lines(&TLines::Name, c.Name)));
    TDeclsUnpacker unpacker;
    ASSERT_RESULT(drOk, unpacker.Load(tmp / "in.decls"));
    EXPECT_RESULT(c.Expected, unpacker.Unpack(tmp / "out"));
    EXPECT_EQ(Sorted(c.Tree), TreeListing(tmp / "out"));
  }
}

// ---------------------------------------------------------------------------
// Bounds. Load allocates Text with exactly TextLength bytes, so under
// AddressSanitizer any read at or past the section's end is caught.

TEST(DecunpackBounds, SectionCutAtEveryByteReadsNothingPastItsEnd) {
  const std::string texts[] = {
      kBase,
      "1\r\nw/p\r\n12\r\n2\r\n7\r\n4\r\nabc\n3\r\n4\r\nx\ny\n",
  };
  for (const std::string& text : texts) {
    const size_t firstWhole = text.find("abc") + 3;
    for (size_t n = 1; n <= text.size(); ++n) {
      const std::string cut = text.substr(0, n);
      SCOPED_TRACE(Brief(cut));
      TScene scene;
      // The final separator may be missing; any shorter cut lacks a line
      // or contents. No entry file is ever partly written.
      const bool whole = n >= text.size() - 1;
      EXPECT_RESULT(whole ? drOk : drBadTextSection, scene.UnpackText(cut));
      std::vector<std::string> files;
      if (n >= firstWhole)
        files.push_back(kFile7);
      if (whole)
        files.push_back(kFile3);
      EXPECT_EQ(Sorted(files), scene.Files());
      if (n >= firstWhole) {
        EXPECT_EQ("abc", scene.Contents(kFile7));
      }
    }
  }
}

TEST(DecunpackBounds, SectionsThatEndInsideALine) {
  RunBadCases({
      {"inside the block count", "12", drBadTextSection, {}},
      {"after a lone sign", "-", drBadTextSection, {}},
      {"after spaces", "  ", drBadTextSection, {}},
      {"inside a 10-digit count", "2147483647", drBadTextSection, {}},
      {"inside an 11-digit count", "21474836470", drBadTextSection, {}},
      {"inside the name", "1\nw/", drBadTextSection, {}},
      {"inside the id", "1\nw/p\n1", drBadTextSection, {}},
      {"inside the number", "1\nw/p\n12\n1\n-", drBadTextSection, {}},
      {"right after a length line",
       "1\nw/p\n12\n1\n7\n4",
       drBadTextSection,
       {}},
      {"on the CR after a length line",
       "1\nw/p\n12\n1\n7\n4\r",
       drBadTextSection,
       {}},
      // Empty contents need no byte of the section, and the final separator
      // may be missing.
      {"right after a length line of 1",
       "1\nw/p\n12\n1\n7\n1",
       drOk,
       {"00/[001]w/p_(12)/000007_00000000.txt"}},
      {"inside a number after a separator",
       CutAfter(kBase, "abc\n3"),
       drBadTextSection,
       {kFile7}},
  });
}

// ---------------------------------------------------------------------------
// Unpack makes every directory once and never examines one it made: the
// stat count does not grow with the number of blocks.

TEST(DecunpackSpeed, EachDirectoryIsMadeOnceAndNoneIsExaminedAfter) {
  struct TRun {
    int Stats;
    std::vector<std::string> Made;
    std::vector<std::string> Dirs;
  };
  auto run = [](const std::string& text) {
    TScene scene;
    TRun result{};
    if (scene.Load(PackedFile({}, text)) != drOk) {
      ADD_FAILURE() << "the input does not load";
      return result;
    }
    scene.Fs.StatCalls = 0;
    scene.Fs.MadeDirs.clear();
    EXPECT_RESULT(drOk, scene.Unpacker.Unpack(NativePath(kTarget)));
    result.Stats = scene.Fs.StatCalls;
    result.Made = scene.Fs.MadeDirs;
    result.Dirs.push_back(kTarget);
    for (const std::string& path : scene.Tree())
      if (path.back() == '/')
        result.Dirs.push_back(std::string(kTarget) + "/" +
                              path.substr(0, path.size() - 1));
    return result;
  };
  const TRun small = run(TextSection({{{"a", "1", {{1, "x"}}}}}));
  const TRun large = run(TextSection({
      {{"a/b", "1", {{1, "x"}, {2, "y"}}},
       {"a/c", "2", {{1, "z"}}},
       {"d", "3", {}},
       {"e/f/g", "4", {{1, "w"}}}},
      {},
      {{"h", "5", {{9, "v"}}}, {"h", "5", {{9, "v"}}}},
  }));
  EXPECT_EQ(small.Stats, large.Stats);
  for (const TRun* r : {&small, &large}) {
    std::vector<std::string> made = Sorted(r->Made);
    EXPECT_EQ(made.end(), std::adjacent_find(made.begin(), made.end()))
        << "a directory was made twice";
    EXPECT_EQ(Sorted(r->Dirs), made);
  }
  // The target, 00, [001]a and its b, [002]a and its c, [003]d, [004]e/f/g
  // (three), 02 and its two blocks.
  EXPECT_EQ(13u, large.Made.size());
}

}  // namespace
