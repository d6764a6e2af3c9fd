#include <gtest/gtest.h>

#include "Common.h"
#include "FakeFileSystem.h"
#include "TestUtil.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ByteBuffer.h"
#include "platform/FileStream.h"
#include "platform/FileSystem.h"
#include "platform/FileTree.h"
#include "platform/InstalledFileSystem.h"
#include "platform/Paths.h"
#include "platform/RealFileSystem.h"
#include "platform/Strings.h"
#include "platform/Workers.h"

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>
#else
#include <atomic>
#include <csignal>
#include <optional>
#include <thread>

#include "WinApi.h"
#include "platform/Interrupt.h"
#endif

namespace {

int Sign(int x) {
  return (x > 0) - (x < 0);
}

// A fake installed for the fixture's scope.
class TFakeTest : public ::testing::Test {
 protected:
  TFakeFileSystem fs_;
  TInstallFileSystem install_{&fs_};
};

std::vector<std::string> Texts(const TStringList& list) {
  std::vector<std::string> out;
  for (int i = 0; i < list.Count(); ++i)
    out.push_back(BackslashesToSlashes(list[i]));
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// StrToInt

TEST(PlatformStrToInt, AcceptedAndRefusedTexts) {
  struct TRow {
    std::string Text;
    bool Ok;
    int32_t Value;
  } const rows[] = {
      {"0", true, 0},
      {"123", true, 123},
      {"+5", true, 5},
      {"-5", true, -5},
      {"-0", true, 0},
      {"   42", true, 42},  // leading spaces
      {" -7", true, -7},
      {"2147483647", true, INT32_MAX},
      {"-2147483648", true, INT32_MIN},
      {"0000000000002147483647", true, INT32_MAX},  // leading zeros
      {"$1F", true, 31},
      {"$ff", true, 255},
      {"x10", true, 16},
      {"X10", true, 16},
      {"0x1f", true, 31},
      {"0X1F", true, 31},
      {"  $10", true, 16},  // spaces before a prefix too
      {"0x7FFFFFFF", true, INT32_MAX},
      {"0xFFFFFFFF", true, -1},  // the 32-bit pattern
      {"0x80000000", true, INT32_MIN},
      {"0x00000000000FFFFFFFF", true, -1},  // leading zeros do not count
      {"$000000001", true, 1},
      {"", false, 0},
      {"   ", false, 0},
      {"\t1", false, 0},  // only byte 32 is skipped
      {"\n1", false, 0},
      {"1 ", false, 0},  // nothing may follow, not even a space
      {"12a", false, 0},
      {"+", false, 0},
      {"-", false, 0},
      {"+-1", false, 0},
      {"- 1", false, 0},
      {"2147483648", false, 0},
      {"-2147483649", false, 0},
      {"99999999999999999999999999", false, 0},
      {"0x", false, 0},
      {"$", false, 0},
      {"x", false, 0},
      {"0x100000000", false, 0},  // beyond 32 bits
      {"0x1FFFFFFFFFFFFFFFFF", false, 0},
      {"0xG", false, 0},
      {"$-1", false, 0},
      {"-0x10", false, 0},  // a sign goes with decimal digits only
      {"00x10", false, 0},
      {"0x10 ", false, 0},
      {"1.5", false, 0},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE("\"" + row.Text + "\"");
    // The non-throwing form reads only the bytes it is given: a digit
    // just past them must not count.
    const std::string padded = row.Text + "9";
    int32_t tried = 12345;
    EXPECT_EQ(row.Ok, TryStrToInt(padded.data(), row.Text.size(), &tried));
    if (row.Ok) {
      int32_t value = 0;
      EXPECT_NO_THROW(value = StrToInt(row.Text));
      EXPECT_EQ(row.Value, value);
      EXPECT_EQ(row.Value, tried);
    } else {
      EXPECT_THROW(StrToInt(row.Text), EConvertError);
      EXPECT_EQ(12345, tried);  // untouched
    }
  }
}

// ---------------------------------------------------------------------------
// Comparison of names

TEST(PlatformCompareText, CaseFoldedBytesThenPlainBytes) {
  struct TRow {
    std::string A;
    std::string B;
    int Ansi;   // sign of AnsiCompareText
    int Names;  // sign of CompareNames
  } const rows[] = {
      {"abc", "ABC", 0, 1},  // equal folded; the tie goes by bytes
      {"ABC", "abc", 0, -1},
      {"aBc", "aBc", 0, 0},
      {"_x", "ax", -1, -1},
      {"_x", "Ax", -1, -1},  // plain bytes would put 'A' before '_'
      {"[", "A", -1, -1},
      {"a", "b", -1, -1},
      {"B", "a", 1, 1},
      {"Sub1", "sub2", -1, -1},
      {"ab", "abc", -1, -1},  // a prefix first
      {"", "", 0, 0},
      {"", "a", -1, -1},
      {"\xe9", "z", 1, 1},       // unsigned bytes
      {"\xc9", "\xe9", -1, -1},  // no folding beyond ASCII
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE("\"" + row.A + "\" vs \"" + row.B + "\"");
    EXPECT_EQ(row.Ansi, Sign(AnsiCompareText(row.A, row.B)));
    EXPECT_EQ(-row.Ansi, Sign(AnsiCompareText(row.B, row.A)));
    EXPECT_EQ(row.Names, Sign(CompareNames(row.A, row.B)));
    EXPECT_EQ(-row.Names, Sign(CompareNames(row.B, row.A)));
  }
}

// ---------------------------------------------------------------------------
// TStringList

TEST(PlatformStringList, SortOrdersByNameAndKeepsTags) {
  TStringList list;
  list.Add("b", 1);
  list.Add("_x", 2);
  list.Add("B", 3);
  list.Add("a", 4);
  list.Add("A", 5);
  list.Sort();
  EXPECT_EQ((std::vector<std::string>{"_x", "A", "a", "B", "b"}), Texts(list));
  std::vector<int> tags;
  for (int i = 0; i < list.Count(); ++i)
    tags.push_back(list.Tag(i));
  EXPECT_EQ((std::vector<int>{2, 5, 4, 3, 1}), tags);
}

using PlatformStringListFile = TFakeTest;

TEST_F(PlatformStringListFile, SaveToFileEndsEveryLineWithCrLf) {
  TStringList list;
  list.Add("one");
  list.Add("");
  list.Add("three");
  fs_.AddFile("/work/list.txt", "old contents that are longer");
  list.SaveToFile("/work/list.txt");
  EXPECT_EQ("one\r\n\r\nthree\r\n", fs_.Contents("/work/list.txt"));

  TStringList empty;
  empty.SaveToFile("/work/empty.txt");
  EXPECT_TRUE(fs_.HasFile("/work/empty.txt"));
  EXPECT_EQ("", fs_.Contents("/work/empty.txt"));
}

TEST_F(PlatformStringListFile, SaveToFileFailures) {
  TStringList list;
  list.Add("one");
  list.Add("two");
  fs_.FailCreate.insert("/work/locked.txt");
  EXPECT_THROW(list.SaveToFile("/work/locked.txt"), EFCreateError);
  fs_.DiskSpace = 5;
  EXPECT_THROW(list.SaveToFile("/work/full.txt"), EWriteError);
}

// ---------------------------------------------------------------------------
// TFileStream

using PlatformFileStream = TFakeTest;

TEST_F(PlatformFileStream, ReadBufferReadsExactlyOrRaises) {
  fs_.AddFile("/work/f", "abcdef");
  TFileStream stream("/work/f", fmOpenRead | fmShareDenyWrite);
  EXPECT_EQ(6, stream.Size());
  char buffer[8] = {};
  stream.ReadBuffer(buffer, 4);
  EXPECT_EQ("abcd", std::string(buffer, 4));
  EXPECT_EQ(4, stream.Position());
  EXPECT_THROW(stream.ReadBuffer(buffer, 3), EReadError);  // 2 left
  stream.ReadBuffer(buffer, 2);
  EXPECT_EQ("ef", std::string(buffer, 2));

  fs_.AddFile("/work/bad", "abcdef");
  fs_.FailRead.insert("/work/bad");
  TFileStream bad("/work/bad", fmOpenRead | fmShareDenyWrite);
  EXPECT_THROW(bad.ReadBuffer(buffer, 1), EReadError);
}

// In parts at once, the bytes and failures of one read: a part that
// fails, a file that fails every read, more asked for than is left; after
// the parts, the stream reads on from where they ended.
TEST_F(PlatformFileStream, ReadInPiecesReadsAndFailsAsReadBuffer) {
  std::string bytes;
  for (int i = 0; i < 100; ++i)
    bytes += static_cast<char>('!' + i % 90);
  fs_.AddFile("/work/f", bytes);
  const uint32_t read = fmOpenRead | fmShareDenyWrite;
  for (int threads : {0, 1, 3, 8}) {
    SCOPED_TRACE(threads);
    TWorkerThreads held(threads);
    std::string got(bytes.size(), '\0');
    TFileStream stream("/work/f", read);
    stream.ReadBuffer(&got[0], 3);
    stream.ReadInPieces(&got[3], 90, 7);
    EXPECT_EQ(93, stream.Position());
    stream.ReadBuffer(&got[93], 7);
    EXPECT_EQ(bytes, got);

    TFileStream past("/work/f", read);
    EXPECT_THROW(past.ReadInPieces(&got[0], 101, 7), EReadError);
    EXPECT_EQ("the file ends before the bytes asked for", past.Why());

    // Each of the reads, counted first, made to fail.
    fs_.FailKind = "Read";
    fs_.FaultCalls = 0;
    TFileStream counted("/work/f", read);
    counted.ReadInPieces(&got[0], 100, 25);
    const int64_t reads = fs_.FaultCalls;
    EXPECT_EQ(threads == 0 ? 1 : std::min(threads + 1, 4), reads);
    for (int64_t n = 1; n <= reads; ++n) {
      SCOPED_TRACE(n);
      fs_.FailAfter = n;
      fs_.FaultCalls = 0;
      TFileStream failing("/work/f", read);
      EXPECT_THROW(failing.ReadInPieces(&got[0], 100, 25), EReadError);
      EXPECT_EQ("Input/output error", failing.Why());
    }
    fs_.FailAfter = 0;
    fs_.FailKind.clear();
  }
}

TEST_F(PlatformFileStream, OpenAndCreateFailures) {
  fs_.AddFile("/work/unopenable", "x");
  fs_.FailOpen.insert("/work/unopenable");
  fs_.AddFile("/work/existing", "keep");
  fs_.AddFile("/work/locked", "x");
  fs_.FailCreate.insert("/work/locked");
  fs_.AddDir("/work/dir");
  const uint32_t read = fmOpenRead | fmShareDenyWrite;
  for (const char* name : {"/work/missing", "/work/unopenable", "/work/dir"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(TFileStream(name, read), EFOpenError);
  }
  EXPECT_THROW(TFileStream("/work/locked", fmCreate), EFCreateError);
  EXPECT_THROW(TFileStream("/work/nodir/f", fmCreate), EFCreateError);
  EXPECT_THROW(TFileStream("/work/dir", fmCreate), EFCreateError);
  EXPECT_THROW(TFileStream("/work/existing", fmCreateNew), EFCreateError);
  EXPECT_EQ("keep", fs_.Contents("/work/existing"));
  // fmCreate empties an existing file.
  TFileStream replace("/work/existing", fmCreate);
  replace.Commit();
  EXPECT_EQ("", fs_.Contents("/work/existing"));
}

TEST_F(PlatformFileStream, SmallWritesAreGatheredAndReachTheFileOnCommit) {
  TFileStream stream("/work/out", fmCreate);
  std::string expected;
  for (int i = 0; i < 1000; ++i) {
    const std::string piece = "line " + std::to_string(i) + "\n";
    stream.WriteBuffer(piece.data(), static_cast<int64_t>(piece.size()));
    expected += piece;
  }
  EXPECT_EQ(static_cast<int64_t>(expected.size()), stream.Size());
  EXPECT_EQ(static_cast<int64_t>(expected.size()), stream.Position());
  EXPECT_EQ("", fs_.Contents("/work/out"));  // still in memory
  stream.Commit();
  EXPECT_EQ(expected, fs_.Contents("/work/out"));
}

// A write too big to gather goes straight through, after what was gathered
// before it and before what follows.
TEST_F(PlatformFileStream, LargeAndSmallWritesKeepTheirOrder) {
  const std::string big(3 << 20, 'B');
  TFileStream stream("/work/out", fmCreate);
  stream.WriteBuffer("head", 4);
  stream.WriteBuffer(big.data(), static_cast<int64_t>(big.size()));
  stream.WriteBuffer("tail", 4);
  stream.Commit();
  EXPECT_EQ("head" + big + "tail", fs_.Contents("/work/out"));
}

// Held bytes reach the file from where they are, interleaved with copied
// ones in the order they were written: across more slices than one
// gathered write takes, and through a file that takes a few bytes a call,
// so that each write ends inside a slice.
TEST_F(PlatformFileStream, HeldAndCopiedBytesKeepTheirOrderThroughShortWrites) {
  class TSipFile : public TWriteFile {
   public:
    explicit TSipFile(std::string* bytes) : bytes_(bytes) {}
    int64_t Write(const void* buffer, int64_t count) override {
      const int64_t n = std::min<int64_t>(count, 7);
      bytes_->append(static_cast<const char*>(buffer), static_cast<size_t>(n));
      return n;
    }
    int64_t WriteGather(const TWriteSlice* slices, int count) override {
      EXPECT_GE(count, 1);
      EXPECT_LE(count, kMostSlices);
      size_t room = 7;
      int64_t done = 0;
      for (int i = 0; i < count && room > 0; ++i) {
        const size_t n = std::min(room, slices[i].Size);
        bytes_->append(static_cast<const char*>(slices[i].Data), n);
        room -= n;
        done += static_cast<int64_t>(n);
      }
      return done;
    }
    bool Sync() override { return true; }
    bool Close() override { return true; }
    bool SetPermissions(int) override { return true; }
    TFileIdentity Identity() override { return TFileIdentity(); }

   private:
    std::string* bytes_;
  };
  std::string written;
  TFileStream stream(std::make_unique<TSipFile>(&written));
  std::vector<std::string> held;
  for (int i = 0; i < 3000; ++i)
    held.push_back("held " + std::to_string(i) + ";");
  std::string expected;
  for (int i = 0; i < 3000; ++i) {
    stream.WriteHeld(held[i].data(), static_cast<int64_t>(held[i].size()));
    const std::string copied = i % 3 == 0 ? "\n" : "";
    stream.WriteBuffer(copied.data(), static_cast<int64_t>(copied.size()));
    expected += held[i] + copied;
  }
  EXPECT_EQ(static_cast<int64_t>(expected.size()), stream.Size());
  stream.Commit();
  EXPECT_EQ(expected, written);
}

// A gathered write fails as a plain one does: the fake's full disk cuts it
// and the stream raises.
TEST_F(PlatformFileStream, AHeldWriteThatDoesNotFitRaises) {
  fs_.DiskSpace = 1000;
  TFileStream stream("/work/out", fmCreate);
  const std::string chunk(600, 'c');
  stream.WriteHeld(chunk.data(), 600);
  stream.WriteHeld(chunk.data(), 600);
  EXPECT_THROW(stream.Commit(), EWriteError);
  EXPECT_EQ(std::string(1000, 'c'), fs_.Contents("/work/out"));
}

TEST_F(PlatformFileStream, CommitRaisesWhenAnyStepFails) {
  struct TRow {
    const char* What;
    int64_t DiskSpace;
    bool FailSync;
    bool FailClose;
  } const rows[] = {
      {"full disk", 10, false, false},
      {"no room at all", 0, false, false},
      {"failing sync", -1, true, false},
      {"failing close", -1, false, true},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.What);
    TFakeFileSystem fs;
    TInstallFileSystem install(&fs);
    fs.DiskSpace = row.DiskSpace;
    fs.FailSync = row.FailSync;
    fs.FailClose = row.FailClose;
    TFileStream stream("/work/out", fmCreate);
    const std::string text(100, 't');
    stream.WriteBuffer(text.data(), 100);
    EXPECT_THROW(stream.Commit(), EWriteError);
  }
}

TEST_F(PlatformFileStream, LargeWriteOnAFullDiskRaisesAtOnce) {
  fs_.DiskSpace = 1000;
  const std::string big(2 << 20, 'B');
  TFileStream stream("/work/out", fmCreate);
  EXPECT_THROW(stream.WriteBuffer(big.data(), static_cast<int64_t>(big.size())),
               EWriteError);
}

// ---------------------------------------------------------------------------
// Path spelling, as this platform spells paths

#ifndef _WIN32
TEST(PlatformPaths, ExpandFileName) {
  const std::string longPart(300, 'p');
  struct TRow {
    std::string Cwd;
    std::string Name;
    std::string Expected;
  } const rows[] = {
      {"/work", "a", "/work/a"},
      {"/work", "a/b/../c", "/work/a/c"},
      {"/work", "./a/./b", "/work/a/b"},
      {"/work", ".", "/work"},
      {"/work", "..", "/"},
      {"/work", "../..", "/"},  // ".." at the root stays there
      {"/", "..", "/"},
      {"/", "a", "/a"},
      {"/work/deep/er", "../../z", "/work/z"},
      {"/work", "/../x", "/x"},
      {"/work", "/x/./y/..", "/x"},
      {"/work", "//x//y", "/x/y"},
      {"/work", "/", "/"},
      {"/work", "", ""},
      {"/work", "a/", "/work/a/"},  // a trailing separator is kept
      {"/work", "/x/y/", "/x/y/"},
      {"/work", "..a/b..", "/work/..a/b.."},  // not dot components
      {"/work", "a\\b", "/work/a\\b"},
      {"/work", longPart + "/" + longPart,
       "/work/" + longPart + "/" + longPart},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE("\"" + row.Name.substr(0, 40) + "\" in " + row.Cwd);
    TFakeFileSystem fs;
    fs.Cwd = row.Cwd;
    TInstallFileSystem install(&fs);
    EXPECT_EQ(row.Expected, ExpandFileName(row.Name));
  }
}

TEST(PlatformPaths, IsRootPath) {
  EXPECT_TRUE(IsRootPath("/"));
  EXPECT_TRUE(IsRootPath("//"));
  EXPECT_FALSE(IsRootPath("/a"));
  EXPECT_FALSE(IsRootPath("/a/"));
  EXPECT_FALSE(IsRootPath("a"));
  EXPECT_FALSE(IsRootPath(""));
}

TEST(PlatformPaths, PathContains) {
  struct TRow {
    std::string Outer;
    std::string Inner;
    bool Contains;
  } const rows[] = {
      {"/a", "/a/b", true},       {"/a", "/a", true},  {"/a", "/ab", false},
      {"/a/", "/a/b", true},      {"/a/", "/a", true}, {"/a", "/a/", true},
      {"/", "/x", true},          {"/", "/", true},    {"/a/b", "/a", false},
      {"/a/b", "/a/bc/d", false}, {"/a", "/A", false},  // case matters here
      {"/a", "", false},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE("\"" + row.Outer + "\" holds \"" + row.Inner + "\"");
    EXPECT_EQ(row.Contains, PathContains(row.Outer, row.Inner));
  }
}
#else
// Windows spellings: both separators, drive roots, names from the current
// drive's root or relative to a drive, and UNC roots; the results are
// spelled with '\\'.
TEST(PlatformPaths, ExpandFileName) {
  const std::string longPart(300, 'p');
  struct TRow {
    std::string Cwd;  // on the fake, which is drive C:
    std::string Name;
    std::string Expected;
  } const rows[] = {
      {"/work", "a", "C:\\work\\a"},
      {"/work", "a/b/../c", "C:\\work\\a\\c"},
      {"/work", "a\\b\\..\\c", "C:\\work\\a\\c"},
      {"/work", "./a/./b", "C:\\work\\a\\b"},
      {"/work", ".", "C:\\work"},
      {"/work", "..", "C:\\"},
      {"/work", "../..", "C:\\"},  // ".." at the root stays there
      {"/", "..", "C:\\"},
      {"/", "a", "C:\\a"},
      {"/work/deep/er", "..\\..\\z", "C:\\work\\z"},
      {"/work", "\\", "C:\\"},  // the current drive's root
      {"/work", "\\x", "C:\\x"},
      {"/work", "/../x", "C:\\x"},
      {"/work", "\\x\\.\\y\\..", "C:\\x"},
      {"/work", "C:\\x\\.\\y\\..", "C:\\x"},
      {"/work", "c:/x/y", "c:\\x\\y"},  // the drive stays as typed
      {"/work", "C:\\x\\\\y", "C:\\x\\y"},
      {"/work", "D:\\x\\..\\..", "D:\\"},
      // "X:name" lies in the current directory when that is on drive X,
      // otherwise in the drive's root.
      {"/work", "C:a", "C:\\work\\a"},
      {"/work", "c:a\\..\\b", "C:\\work\\b"},
      {"/work", "D:a", "D:\\a"},
      {"/work", "\\\\server\\share\\a\\..\\b", "\\\\server\\share\\b"},
      {"/work", "//server/share/x", "\\\\server\\share\\x"},
      {"/work", "\\\\server\\share\\..", "\\\\server\\share\\"},
      {"/work", "", ""},
      {"/work", "a/", "C:\\work\\a\\"},  // a trailing separator is kept
      {"/work", "a\\", "C:\\work\\a\\"},
      {"/work", "C:\\x\\y\\", "C:\\x\\y\\"},
      {"/work", "..a/b..", "C:\\work\\..a\\b.."},  // not dot components
      {"/work", longPart + "\\" + longPart,
       "C:\\work\\" + longPart + "\\" + longPart},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE("\"" + row.Name.substr(0, 40) + "\" in " + row.Cwd);
    TFakeFileSystem fs;
    fs.Cwd = row.Cwd;
    TInstallFileSystem install(&fs);
    EXPECT_EQ(row.Expected, ExpandFileName(row.Name));
  }
}

TEST(PlatformPaths, IsRootPath) {
  for (const char* root : {"C:\\", "c:/", "C:\\\\", "D:\\", "\\\\server\\share",
                           "\\\\server\\share\\", "//server/share/"}) {
    SCOPED_TRACE(root);
    EXPECT_TRUE(IsRootPath(root));
  }
  for (const char* other :
       {"C:\\a", "C:\\a\\", "C:", "C:a", "\\\\server\\share\\x", "a", ""}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(IsRootPath(other));
  }
}

TEST(PlatformPaths, PathContains) {
  struct TRow {
    std::string Outer;
    std::string Inner;
    bool Contains;
  } const rows[] = {
      {"C:\\a", "C:\\a\\b", true},
      {"C:\\a", "C:\\a", true},
      {"C:\\a", "C:\\ab", false},
      {"C:\\a\\", "C:\\a\\b", true},
      {"C:\\a\\", "C:\\a", true},
      {"C:\\a", "C:\\a\\", true},
      {"C:\\", "C:\\x", true},
      {"C:\\", "C:\\", true},
      {"C:\\a\\b", "C:\\a", false},
      {"C:\\a\\b", "C:\\a\\bc\\d", false},
      {"C:\\a", "c:\\A\\b", true},  // case does not matter here
      {"C:\\Work", "c:\\wORK", true},
      {"C:\\\xC9", "C:\\\xE9", false},  // no folding beyond ASCII
      {"C:\\a", "C:/a/b", true},        // either separator
      {"C:/a/", "C:\\a\\b", true},
      {"C:\\", "D:\\x", false},
      {"C:\\a", "D:\\a", false},
      {"\\\\srv\\share", "\\\\SRV\\Share\\x", true},
      {"C:\\a", "", false},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE("\"" + row.Outer + "\" holds \"" + row.Inner + "\"");
    EXPECT_EQ(row.Contains, PathContains(row.Outer, row.Inner));
  }
}
#endif  // _WIN32

// ---------------------------------------------------------------------------
// Names that Windows would change: a part ending in a dot or a space, a
// device name, a pattern or separator character, a control byte. POSIX
// takes every part as it is spelled.

TEST(PlatformNames, WindowsRefusesPartsItWouldChange) {
  const struct {
    std::string Part;
    bool Fits;  // on Windows
  } rows[] = {
      {"a", true},
      {"a.b", true},
      {".b", true},
      {" lead", true},
      {"[001]a_(12)", true},
      {"a b", true},
      {"\xC3\xA9t\xC3\xA9", true},
      {"a\x7F", true},
      {"CONSOLE", true},  // a device name only when it is the whole stem
      {"xCON", true},
      {"CON_(1)", true},
      {"[001]CON", true},
      {"COM", true},
      {"COM10", true},
      {"LPT1x", true},
      {"NULL.txt", true},
      {"a.", false},  // the system drops the dot: "a"
      {"a..", false},
      {".", false},
      {"a ", false},
      {"a. ", false},
      {"CON", false},
      {"con", false},
      {"Con.txt", false},
      {"NUL.tar.gz", false},
      {"AUX .x", false},
      {"PRN", false},
      {"COM1", false},
      {"com9.log", false},
      {"COM0", false},
      {"LPT1", false},
      {"lpt9", false},
      {"COM\xB9", false},  // superscript 1 in code page 1252
      {"LPT\xB3.txt", false},
      {"a<b", false},
      {"a>b", false},
      {"a:b", false},
      {"a\"b", false},
      {"a|b", false},
      {"a?b", false},
      {"a*", false},
      {"a\tb", false},
      {std::string("a\0b", 3), false},
      {"\x1F", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("\"" + Visible(row.Part) + "\"");
    EXPECT_EQ(row.Fits, NameFitsWindows(row.Part));
#ifdef _WIN32
    EXPECT_EQ(row.Fits, NameFitsPlatform(row.Part));
#else
    EXPECT_TRUE(NameFitsPlatform(row.Part));
#endif
  }
}

// A name is read by the characters of a code page: in a double-byte one a
// trail byte ('\\', '|' and letters among them) is neither a separator nor
// a character of its own. Pure: the code page is handed in.
TEST(PlatformNames, CodePageCharacters) {
  struct TRow {
    const char* Label;
    unsigned CodePage;
    std::string Name;
    std::vector<size_t> Starts;  // where each character begins
    bool Fits;                   // NameFitsWindows
    size_t AfterLastDelim;       // on Windows, where '\\' separates too
  } const rows[] = {
      {"ui/\u8868\u793A (95 5C 8E A6)",
       932,
       "ui/\x95\x5C\x8E\xA6",
       {0, 1, 2, 3, 5},
       true,
       3},
      {"the same bytes in 1252",
       1252,
       "ui/\x95\x5C\x8E\xA6",
       {0, 1, 2, 3, 4, 5, 6},
       true,
       5},
      {"\u30BD\u30D5\u30C8: every trail byte 5C or a letter",
       932,
       "\x83\x5C\x83\x74\x83\x67",
       {0, 2, 4},
       true,
       0},
      {"\uFF0D: a trail byte '|'", 932, "\x81\x7C", {0}, true, 0},
      {"the same bytes in 1252: '|'", 1252, "\x81\x7C", {0, 1}, false, 0},
      {"plain ASCII in 932", 932, "a\\b|c", {0, 1, 2, 3, 4}, false, 2},
      {"a lone lead byte at the end fits not",
       932,
       "ab\x95",
       {0, 1, 2},
       false,
       0},
      {"the same bytes in 1252 fit", 1252, "ab\x95", {0, 1, 2}, true, 0},
      {"a lead byte before a trail byte at the end",
       932,
       "x\\\x95\x5C",
       {0, 1, 2},
       true,
       2},
      {"a lead byte before no trail byte stands alone",
       932,
       "\x95/x",
       {0, 1, 2},
       false,
       2},
      {"half-width katakana are single bytes",
       932,
       "\xB1\x5C\xB2",
       {0, 1, 2},
       true,
       2},
      {"936: a trail byte '|'", 936, "\xA1\x7C\xA1\x5C", {0, 2}, true, 0},
      {"949: '\\\\' and '|' are no trail bytes",
       949,
       "\xB0\xA1\x81\x7C",
       {0, 2, 3},
       false,
       0},
      {"950: \u8A31 (A4 5C)", 950, "\xA4\x5C\xA4\x7C", {0, 2}, true, 0},
      {"UTF-8 pairs nothing", 65001, "\xE8\xA1\xA8\\", {0, 1, 2, 3}, true, 4},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Label);
    const TNameChars chars(row.CodePage);
    std::vector<size_t> starts;
    for (size_t i = 0; i < row.Name.size(); i = chars.Next(row.Name, i))
      starts.push_back(i);
    EXPECT_EQ(row.Starts, starts);
    EXPECT_EQ(row.Fits, NameFitsWindows(row.Name, chars));
#ifdef _WIN32
    EXPECT_EQ(row.AfterLastDelim, AfterLastDelim(row.Name, chars));
#else
    // Only '/' separates here.
    const size_t slash = row.Name.rfind('/');
    EXPECT_EQ(slash == std::string::npos ? 0 : slash + 1,
              AfterLastDelim(row.Name, chars));
#endif
  }
  // The bytes before the plain front are one character each, as a user
  // path kept in UTF-8 is read: E3 83 83 ("\u30C3") then '\\', which 932
  // would read as E3 83 and 83 5C.
  const std::string mixed = "\xE3\x83\x83\\\x95\x5C";
  std::vector<size_t> starts;
  const TNameChars front(932, 4);
  for (size_t i = 0; i < mixed.size(); i = front.Next(mixed, i))
    starts.push_back(i);
  EXPECT_EQ((std::vector<size_t>{0, 1, 2, 3, 4}), starts);
  EXPECT_EQ(TNameChars(932).Next(mixed, 2), 4u) << "read whole as 932";
}

#ifdef _WIN32
// The table is the system's: the lead bytes are those IsDBCSLeadByteEx
// tells, and every pair MultiByteToWideChar reads as one character is one
// character here, so no trail byte is ever taken for a separator.
TEST(PlatformNames, CodePageCharactersAreTheSystems) {
  for (unsigned codePage : {932u, 936u, 949u, 950u}) {
    SCOPED_TRACE(codePage);
    ASSERT_TRUE(IsValidCodePage(codePage));
    const TNameChars chars(codePage);
    for (int lead = 0; lead < 0x100; ++lead) {
      const bool isLead =
          IsDBCSLeadByteEx(codePage, static_cast<BYTE>(lead)) != FALSE;
      int pairs = 0;
      for (int trail = 0; trail < 0x100; ++trail) {
        const std::string bytes = {static_cast<char>(lead),
                                   static_cast<char>(trail)};
        wchar_t wide[2];
        const bool one =
            isLead && MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS,
                                          bytes.data(), 2, wide, 2) == 1;
        const bool paired = chars.Next(bytes, 0) == 2;
        pairs += paired ? 1 : 0;
        EXPECT_TRUE(!one || paired) << std::hex << lead << " " << trail;
        EXPECT_TRUE(!paired || isLead) << std::hex << lead << " " << trail;
      }
      EXPECT_EQ(isLead, pairs > 0) << std::hex << lead;
    }
  }
}
#endif

// A path the user typed is spelled as Windows resolves it before the run
// makes anything of it: a dot at the end of a component before a
// separator, and every dot and space at the end of the last, go; the root,
// "." and "..", and a "\\?\" path stay.
TEST(PlatformNames, TypedPathsAreSpelledAsWindowsResolvesThem) {
  const struct {
    std::string Typed;
    std::string Spelled;
  } rows[] = {
      {"tree", "tree"},
      {"tree.", "tree"},
      {"tree ", "tree"},
      {"tree . .", "tree"},
      {"in.decls.", "in.decls"},
      {"a..b", "a..b"},
      {".hidden", ".hidden"},
      {"tree.\\", "tree\\"},
      {"a.\\b", "a\\b"},
      {"a/b.", "a/b"},
      {"a \\b", "a \\b"},  // only the last component loses its spaces
      {"x\\...", "x\\"},
      {"...", "."},  // the current directory, as the system takes it
      {"   ", "."},
      {".", "."},
      {"..", ".."},
      {"..\\x.", "..\\x"},
      {"C:\\games\\x.decls.", "C:\\games\\x.decls"},
      {"C:tree.", "C:tree"},
      {"C:...", "C:"},
      {"\\\\srv\\share.\\x ", "\\\\srv\\share.\\x"},
      {"\\\\?\\C:\\tree.", "\\\\?\\C:\\tree."},
      {"", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("\"" + row.Typed + "\"");
    EXPECT_EQ(row.Spelled, WindowsSpelling(row.Typed));
#ifdef _WIN32
    EXPECT_EQ(row.Spelled, PlatformSpelling(row.Typed));
#else
    EXPECT_EQ(row.Typed, PlatformSpelling(row.Typed));
#endif
  }
}

#ifdef _WIN32
// The rule is the system's own: an absolute path, spelled by it, is what
// GetFullPathNameW makes of the path.
TEST(PlatformNames, TheSpellingIsTheSystemsFullPath) {
  for (const std::string path :
       {"C:\\d\\tree", "C:\\d\\tree.", "C:\\d\\tree ", "C:\\d\\tree . .",
        "C:\\d\\a.\\b", "C:\\d\\a \\b", "C:\\d\\tree.\\", "C:\\d\\x\\...",
        "C:\\d\\x.decls.", "\\\\srv\\share\\x. "}) {
    SCOPED_TRACE(path);
    const std::wstring wide(path.begin(), path.end());
    wchar_t full[MAX_PATH];
    const DWORD n = GetFullPathNameW(wide.c_str(), MAX_PATH, full, nullptr);
    ASSERT_TRUE(n > 0 && n < MAX_PATH);
    EXPECT_EQ(std::string(full, full + n), WindowsSpelling(path));
  }
}
#endif

// The component of a typed path that Windows takes for a device, in any
// case, with an extension, a colon or spaces before them; a server's share
// is no component of the path.
TEST(PlatformNames, DeviceNamesInATypedPath) {
  const struct {
    std::string Path;
    bool Utf8;
    std::string Device;  // empty for none
  } rows[] = {
      {"nul", false, "nul"},
      {"NUL", false, "NUL"},
      {"com1.dir", false, "com1.dir"},
      {"aux.decls", false, "aux.decls"},
      {"t\\LPT9", false, "LPT9"},
      {"sub\\Con .txt\\x", false, "Con .txt"},
      {"a/prn/b", false, "prn"},
      {"C:nul", false, "nul"},
      {"C:\\x\\aux", false, "aux"},
      {"nul:", false, "nul:"},
      {"COM\xB9", false, "COM\xB9"},         // superscript 1, code page 1252
      {"COM\xC2\xB9", true, "COM\xC2\xB9"},  // the same in UTF-8
      {"COM\xC2\xB9", false, ""},
      {"tree", false, ""},
      {"console", false, ""},
      {"com10", false, ""},
      {"COM", false, ""},
      {"_nul.decls", false, ""},
      {"nul_x", false, ""},
      {"\\\\srv\\con\\x", false, ""},
      {"", false, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("\"" + row.Path + "\"");
    EXPECT_EQ(row.Device, WindowsDeviceComponent(row.Path, row.Utf8));
#ifdef _WIN32
    EXPECT_EQ(row.Device, PlatformDeviceComponent(row.Path, row.Utf8));
#else
    EXPECT_EQ("", PlatformDeviceComponent(row.Path, row.Utf8));
#endif
  }
}

// In a double-byte code page a trail byte '\\' separates nothing in a typed
// path either: "\x83\x5C" is one character (a katakana of code page 932),
// so "CON" after it is no component of its own, and the dot after it is
// the last component's.
TEST(PlatformNames, TypedPathsAreReadByTheCharactersOfTheCodePage) {
  const TNameChars cp932(932);
  EXPECT_EQ("x\\\x83\x5C", WindowsSpelling("x\\\x83\x5C.", cp932));
  EXPECT_EQ("", WindowsDeviceComponent("\x83\x5C"
                                       "CON",
                                       false, cp932));
  EXPECT_EQ("CON", WindowsDeviceComponent("\x83\x5C"
                                          "CON",
                                          false));
  EXPECT_EQ("nul", WindowsDeviceComponent("\x83\x5C\\nul", false, cp932));
}

// ---------------------------------------------------------------------------
// Making directories, on the fake

// A positioned read of the real file system: the bytes at its offset,
// short at the end of the file and none past it, whatever the reads on
// other threads at the same time.
TEST(PlatformRealFileSystem, ReadAtReadsAtItsOffsetFromAnyThread) {
  TTempDir tmp;
  std::string bytes;
  for (int i = 0; bytes.size() < (size_t{1} << 20); ++i)
    bytes += std::to_string(i) + ",";
  WriteBytes(tmp / "f", bytes);
  std::unique_ptr<TReadFile> file = RealFileSystem()->OpenRead(tmp / "f");
  ASSERT_NE(nullptr, file);
  const int64_t size = static_cast<int64_t>(bytes.size());
  char small[8];
  EXPECT_EQ(8, file->ReadAt(small, 8, 1000));
  EXPECT_EQ(bytes.substr(1000, 8), std::string(small, 8));
  EXPECT_EQ(3, file->ReadAt(small, 8, size - 3));
  EXPECT_EQ(bytes.substr(bytes.size() - 3), std::string(small, 3));
  EXPECT_EQ(0, file->ReadAt(small, 8, size));
  EXPECT_EQ(0, file->ReadAt(small, 8, size + 100));

  constexpr int kThreads = 4;
  std::string got(bytes.size(), '\0');
  std::vector<std::thread> threads;
  for (int k = 0; k < kThreads; ++k)
    threads.emplace_back([&, k] {
      // Each thread the bytes of every kThreads-th run of 4096.
      for (int64_t at = 4096 * k; at < size; at += 4096 * kThreads) {
        const int64_t count = std::min<int64_t>(4096, size - at);
        EXPECT_EQ(count,
                  file->ReadAt(&got[static_cast<size_t>(at)], count, at));
      }
    });
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_TRUE(bytes == got);
}

TEST(PlatformMakeDirs, ForceDirectories) {
  struct TRow {
    std::string Dir;
    std::string FailMake;  // a directory that cannot be made
    bool Expected;
    std::vector<std::string> Made;
  } const rows[] = {
      {"/x/y/z", "", true, {"/x", "/x/y", "/x/y/z"}},
      {"/x/y/z/", "", true, {"/x", "/x/y", "/x/y/z"}},
      {"/work/a/b", "", true, {"/work/a", "/work/a/b"}},
      {"rel/p", "", true, {"/work/rel", "/work/rel/p"}},
      {"/work", "", true, {}},
      {"/", "", true, {}},
      {"/x/y/z", "/x/y", false, {"/x"}},
      {"/f/g", "", false, {}},  // the file /f is in the way
      {"/f", "", false, {}},
      {"", "", false, {}},
  };
  for (const TRow& row : rows) {
    // On Windows both the drive's spelling ("C:\\x\\y") and the one from
    // the current drive's root ("\\x\\y") name the fake's "/x/y".
    std::vector<std::string> spellings = {NativePath(row.Dir)};
#ifdef _WIN32
    const std::string fromRoot = ReplaceChar(row.Dir, '/', '\\');
    if (fromRoot != spellings[0])
      spellings.push_back(fromRoot);
#endif
    for (const std::string& dir : spellings) {
      SCOPED_TRACE("\"" + dir + "\"");
      TFakeFileSystem fs;
      TInstallFileSystem install(&fs);
      fs.AddFile("/f", "file");
      if (!row.FailMake.empty())
        fs.FailMakeDir.insert(row.FailMake);
      EXPECT_EQ(row.Expected, ForceDirectories(dir));
      EXPECT_EQ(row.Made, fs.MadeDirs);
      if (row.Expected) {
        EXPECT_TRUE(fs.HasDir(row.Dir));
      }
    }
  }
}

// Each component is made once, relative to the one before it; one that
// exists already is taken only when it is a directory, never a link.
TEST(PlatformMakeDirs, MakeDirectoriesAt) {
  struct TRow {
    std::string Relative;
    std::string Existing;  // a directory below /b that exists already
    std::string FailMake;
    bool Expected;
    std::vector<std::string> Made;
  } const rows[] = {
      {"x/y/z", "", "", true, {"/b/x", "/b/x/y", "/b/x/y/z"}},
      {"x", "", "", true, {"/b/x"}},
      {"//x//y/", "", "", true, {"/b/x", "/b/x/y"}},
      {"", "", "", true, {}},
      {"x/y/z", "/b/x", "", true, {"/b/x/y", "/b/x/y/z"}},
      {"x/y/z", "/b/x/y", "", true, {"/b/x/y/z"}},
      {"x/y/z", "", "/b/x/y", false, {"/b/x"}},
      {"file/y", "", "", false, {}},  // a file is in the way
      {"lnk/y", "", "", false, {}},   // a link to a directory is too
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE("\"" + row.Relative + "\"" +
                 (row.Existing.empty() ? "" : ", " + row.Existing + " exists"));
    TFakeFileSystem fs;
    TInstallFileSystem install(&fs);
    fs.AddDir("/b");
    fs.AddDir("/outside");
    fs.AddFile("/b/file", "");
    fs.AddLink("/b/lnk", "/outside");
    if (!row.Existing.empty())
      fs.AddDir(row.Existing);
    if (!row.FailMake.empty())
      fs.FailMakeDir.insert(row.FailMake);
    std::unique_ptr<TDirHandle> base = fs.OpenDir("/b", false);
    ASSERT_TRUE(base);
    std::unique_ptr<TDirHandle> made =
        MakeDirectoriesAt(*base, ReplaceChar(row.Relative, '/', kPathDelim));
    EXPECT_EQ(row.Expected, made != nullptr);
    EXPECT_EQ(row.Made, fs.MadeDirs);
    EXPECT_FALSE(fs.Exists("/outside/y"));
    if (made) {
      // The handle is the last directory: a file made there lands in it.
      ASSERT_RESULT(drOk, WriteWholeFileAt(*made, "f", "x", 1));
      std::string last = "/b/" + row.Relative;
      EXPECT_TRUE(fs.HasFile(last + "/f")) << last;
    }
  }
}

// ---------------------------------------------------------------------------
// Removing a tree, on the fake

class PlatformRemoveTree : public TFakeTest {
 protected:
  PlatformRemoveTree() {
    fs_.AddFile("/r/a/f1", "1");
    fs_.AddFile("/r/a/b/f2", "2");
    fs_.AddFile("/r/c", "c");
    fs_.AddDir("/r/empty");
    fs_.AddFile("/keep/dir/inside", "in");
    fs_.AddFile("/keep/file", "kf");
    fs_.AddLink("/r/dlink", "/keep/dir");
    fs_.AddLink("/r/a/flink", "/keep/file");
  }

  std::vector<std::string> Kept() const {
    return {"/keep", "/keep/dir", "/keep/dir/inside", "/keep/file", "/work"};
  }
};

TEST_F(PlatformRemoveTree, RemovesEverythingButNotWhatLinksPointTo) {
  EXPECT_TRUE(RemoveTree("/r"));
  EXPECT_EQ(Kept(), fs_.AllPaths());
  EXPECT_EQ("in", fs_.Contents("/keep/dir/inside"));
  EXPECT_EQ("kf", fs_.Contents("/keep/file"));
  // The links themselves went as files.
  const auto& removed = fs_.RemovedFiles;
  EXPECT_NE(removed.end(),
            std::find(removed.begin(), removed.end(), "/r/dlink"));
  EXPECT_NE(removed.end(),
            std::find(removed.begin(), removed.end(), "/r/a/flink"));
}

TEST_F(PlatformRemoveTree, RefusedRemovalFailsButTheRestGoes) {
  fs_.FailRemove = {"/r/a/f1", "/r/a/b"};
  EXPECT_FALSE(RemoveTree("/r"));
  std::vector<std::string> expected = {"/r", "/r/a", "/r/a/b", "/r/a/f1"};
  for (const std::string& kept : Kept())
    expected.push_back(kept);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, fs_.AllPaths());
}

TEST_F(PlatformRemoveTree, FilesLinksAndMissingPaths) {
  EXPECT_TRUE(RemoveTree("/r/missing"));
  EXPECT_TRUE(RemoveTree("/r/c"));
  EXPECT_FALSE(fs_.Exists("/r/c"));
  EXPECT_TRUE(RemoveTree("/r/dlink"));  // the link, not the directory
  EXPECT_FALSE(fs_.Exists("/r/dlink"));
  EXPECT_TRUE(fs_.HasFile("/keep/dir/inside"));
  fs_.FailRemove = {"/r/empty"};
  EXPECT_FALSE(RemoveTree("/r/empty"));
}

// ---------------------------------------------------------------------------
// The real file system, in a temporary directory

#ifndef _WIN32
namespace {

void MakeLink(const std::string& target, const std::string& link) {
  ASSERT_EQ(0, symlink(target.c_str(), link.c_str())) << link;
}

// The permission bits of path, or -1.
int ModeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777)
                                      : -1;
}

}  // namespace

// A replacement takes the bits of the file it replaces, or those of a new
// file where there is none; it is made open to its owner alone, and the
// bits reach it through the open file, wherever it has been moved.
TEST(PlatformRealFileSystem, AReplacementTakesTheBitsOfTheFileItReplaces) {
  TTempDir tmp;
  TFileSystem* fs = RealFileSystem();
  const mode_t mask = umask(0);
  umask(mask);
  for (int mode : {0600, 0640, 0751, 0444, 0666}) {
    SCOPED_TRACE(mode);
    WriteBytes(tmp / "old", "o");
    ASSERT_EQ(0, chmod((tmp / "old").c_str(), static_cast<mode_t>(mode)));
    int bits = -1;
    ASSERT_TRUE(fs->PermissionsFor(tmp / "old", &bits));
    EXPECT_EQ(mode, bits);
    std::unique_ptr<TWriteFile> file = fs->OpenWrite(tmp / "new", true);
    ASSERT_TRUE(file);
    EXPECT_EQ(0600, ModeOf(tmp / "new"));
    ASSERT_EQ(0, rename((tmp / "new").c_str(), (tmp / "moved").c_str()));
    WriteBytes(tmp / "new", "another file");
    ASSERT_EQ(0, chmod((tmp / "new").c_str(), 0600));
    EXPECT_TRUE(file->SetPermissions(bits));
    EXPECT_EQ(mode, ModeOf(tmp / "moved"));
    EXPECT_EQ(0600, ModeOf(tmp / "new"));
    EXPECT_TRUE(file->Close());
    for (const char* name : {"old", "new", "moved"})
      ASSERT_EQ(0, unlink((tmp / name).c_str()));
  }
  // Through a link, the bits of what it leads to; with nothing there,
  // those of a new file; none through a path that cannot be examined.
  WriteBytes(tmp / "target", "x");
  ASSERT_EQ(0, chmod((tmp / "target").c_str(), 0604));
  MakeLink(tmp / "target", tmp / "link");
  int bits = -1;
  EXPECT_TRUE(fs->PermissionsFor(tmp / "link", &bits));
  EXPECT_EQ(0604, bits);
  EXPECT_TRUE(fs->PermissionsFor(tmp / "missing", &bits));
  EXPECT_EQ(static_cast<int>(0666 & ~mask), bits);
  EXPECT_FALSE(fs->PermissionsFor(tmp / "target/below", &bits));
  // A file made to be emptied or written keeps being made as before.
  ASSERT_TRUE(fs->OpenWrite(tmp / "plain", false));
  EXPECT_EQ(static_cast<int>(0666 & ~mask), ModeOf(tmp / "plain"));
}

// A call that failed keeps its own reason: what the program does after it
// (a look at a descriptor, a call that succeeds, a failure on another
// thread) does not change what the call said; a call that fails for no
// system error says plain words.
TEST(PlatformRealFileSystem, AFailedCallKeepsItsOwnReason) {
  TTempDir tmp;
  TFileSystem* fs = RealFileSystem();
  WriteBytes(tmp / "file", "x");
  EXPECT_EQ(nullptr, fs->OpenRead(tmp / "missing"));
  EXPECT_FALSE(isatty(-1));  // leaves EBADF in errno
  EXPECT_EQ(TEntryKind::kFile, fs->Stat(tmp / "file"));
  std::thread other([&] { EXPECT_EQ(nullptr, fs->OpenRead(tmp / "file/x")); });
  other.join();
  EXPECT_EQ(strerror(ENOENT), fs->ErrorText());
  EXPECT_TRUE(fs->NotFound());

  ASSERT_EQ(0, mkfifo((tmp / "pipe").c_str(), 0600));
  std::unique_ptr<TDirHandle> dir = fs->OpenDir(tmp.Path(), false);
  ASSERT_NE(nullptr, dir);
  EXPECT_EQ(nullptr, fs->OpenReadAt(*dir, "pipe"));
  EXPECT_EQ("not a regular file", fs->ErrorText());
  EXPECT_FALSE(fs->NotFound());
}

namespace {

// In a death test's child: ended by SIGQUIT, it leaves no core.
void NoCore() {
  struct rlimit core = {0, 0};
  setrlimit(RLIMIT_CORE, &core);
}

}  // namespace

// The interrupt removes the guarded file and then ends the process by the
// same signal; with the guard released it removes nothing, and an
// interrupt that was ignored before stays ignored.
TEST(PlatformInterruptDeathTest, RemovesTheGuardedFileThenEndsBySignal) {
  TTempDir tmp;
  const std::string path = tmp / "~decls0.tmp";
  for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(signo);
    WriteBytes(path, "partial");
    EXPECT_EXIT(
        {
          NoCore();
          RemoveOnInterrupt(path);
          raise(signo);
        },
        ::testing::KilledBySignal(signo), "");
    EXPECT_FALSE(FileExists(path));

    WriteBytes(path, "partial");
    EXPECT_EXIT(
        {
          NoCore();
          RemoveOnInterrupt(path);
          RemoveOnInterrupt("");
          raise(signo);
        },
        ::testing::KilledBySignal(signo), "");
    EXPECT_TRUE(FileExists(path));
  }
  EXPECT_EXIT(
      {
        signal(SIGHUP, SIG_IGN);
        RemoveOnInterrupt(path);
        raise(SIGHUP);
        _exit(3);
      },
      ::testing::ExitedWithCode(3), "");
  EXPECT_TRUE(FileExists(path));
}

// Held, an interrupt waits until as many releases as holds, and is taken
// then: the steps in between run whole, the arming of the file among them,
// however late in the hold it comes.
TEST(PlatformInterruptDeathTest, AHeldInterruptWaitsForTheLastRelease) {
  TTempDir tmp;
  const std::string path = tmp / "~decls0.tmp";
  const std::string reached = tmp / "reached";
  WriteBytes(path, "partial");
  EXPECT_EXIT(
      {
        NoCore();
        HoldInterrupts(true);
        HoldInterrupts(true);
        raise(SIGTERM);
        RemoveOnInterrupt(path);
        HoldInterrupts(false);
        if (InterruptHolds() != 1 || !FileExists(path))
          _exit(4);
        WriteBytes(reached, "");
        HoldInterrupts(false);
        _exit(3);  // not reached: the release takes the interrupt
      },
      ::testing::KilledBySignal(SIGTERM), "");
  EXPECT_FALSE(FileExists(path));
  EXPECT_TRUE(FileExists(reached));
}

TEST(PlatformRealFileSystem, RemoveTreeDoesNotFollowLinks) {
  TTempDir tmp;
  ASSERT_TRUE(ForceDirectories(tmp / "outside/sub"));
  WriteBytes(tmp / "outside/keep.txt", "keep");
  WriteBytes(tmp / "outside/sub/k2", "k2");
  ASSERT_TRUE(ForceDirectories(tmp / "tree/a"));
  WriteBytes(tmp / "tree/a/file", "f");
  MakeLink(tmp / "outside", tmp / "tree/dlink");
  MakeLink(tmp / "outside/keep.txt", tmp / "tree/a/flink");
  MakeLink(tmp / "nowhere", tmp / "tree/dangling");

  EXPECT_TRUE(RemoveTree(tmp / "tree"));
  EXPECT_EQ((std::vector<std::string>{"outside/", "outside/keep.txt",
                                      "outside/sub/", "outside/sub/k2"}),
            TreeListing(tmp.Path()));
}

// A trailing separator makes the system resolve a final link, so a tree
// named "link/" must not be walked through the link either.
TEST(PlatformRealFileSystem,
     RemoveTreeDoesNotFollowALinkNamedWithTrailingSeparator) {
  TTempDir tmp;
  ASSERT_TRUE(ForceDirectories(tmp / "outside/sub"));
  WriteBytes(tmp / "outside/keep.txt", "keep");
  WriteBytes(tmp / "outside/sub/k2", "k2");
  MakeLink(tmp / "outside", tmp / "link");

  RemoveTree(tmp / "link/");
  EXPECT_EQ((std::vector<std::string>{"keep.txt", "sub/", "sub/k2"}),
            TreeListing(tmp / "outside"));
}

TEST(PlatformRealFileSystem, LinksAreNeitherListedNorFollowed) {
  TTempDir tmp;
  ASSERT_TRUE(ForceDirectories(tmp / "d/sub"));
  ASSERT_TRUE(ForceDirectories(tmp / "outside"));
  WriteBytes(tmp / "d/file", "f");
  WriteBytes(tmp / "d/sub/x", "x");
  WriteBytes(tmp / "outside/o", "o");
  MakeLink(tmp / "outside", tmp / "d/dlink");
  MakeLink(tmp / "d/file", tmp / "d/flink");
  ASSERT_EQ(0, mkfifo((tmp / "d/pipe").c_str(), 0600));

  // Listed by path and from an open directory alike: a link is told from
  // a pipe, and neither is a file.
  std::vector<TDirEntry> entries;
  ASSERT_TRUE(RealFileSystem()->ListDir(tmp / "d", &entries));
  std::unique_ptr<TDirHandle> held =
      RealFileSystem()->OpenDir(tmp / "d", false);
  ASSERT_TRUE(held);
  ASSERT_TRUE(RealFileSystem()->ListDirAt(*held, &entries));
  for (const TDirEntry& entry : entries) {
    SCOPED_TRACE(entry.Name);
    EXPECT_FALSE(entry.Hidden);
    const bool link = entry.Name == "dlink" || entry.Name == "flink";
    EXPECT_EQ(link, entry.Link);
    if (link || entry.Name == "pipe") {
      EXPECT_EQ(static_cast<int>(TEntryKind::kOther),
                static_cast<int>(entry.Kind));
    }
  }
  EXPECT_EQ(10u, entries.size());

  const std::string d = tmp / "d";
  TStringList files;
  EXPECT_RESULT(drOk, ListFiles((d + "/*.*").c_str(), true, &files));
  EXPECT_EQ((std::vector<std::string>{d + "/file", d + "/sub", d + "/sub/x"}),
            Texts(files));
  TStringList dirs;
  EXPECT_RESULT(drOk, ListDirectories(d, true, &dirs));
  EXPECT_EQ((std::vector<std::string>{d + "/sub"}), Texts(dirs));
}

TEST(PlatformRealFileSystem, RealPathResolvesLinksAndDots) {
  TTempDir tmp;
  ASSERT_TRUE(ForceDirectories(tmp / "target/inner"));
  MakeLink(tmp / "target", tmp / "link");
  TFileSystem* fs = RealFileSystem();
  EXPECT_EQ(tmp / "target", fs->RealPath(tmp / "link"));
  EXPECT_EQ(tmp / "target/inner", fs->RealPath(tmp / "link/inner"));
  EXPECT_EQ(tmp / "target", fs->RealPath(tmp / "target/inner/.."));
  EXPECT_EQ("", fs->RealPath(tmp / "missing"));
  EXPECT_EQ(static_cast<int>(TEntryKind::kDirectory),
            static_cast<int>(fs->Stat(tmp / "link")));
  EXPECT_EQ(static_cast<int>(TEntryKind::kOther),
            static_cast<int>(fs->LinkStat(tmp / "link")));
}
#else
// Making symbolic links takes a privilege on Windows that a test run need
// not have.

TEST(PlatformRealFileSystem, RemoveTreeDoesNotFollowLinks) {
  GTEST_SKIP() << "symbolic links need a privilege on Windows";
}

TEST(PlatformRealFileSystem,
     RemoveTreeDoesNotFollowALinkNamedWithTrailingSeparator) {
  GTEST_SKIP() << "symbolic links need a privilege on Windows";
}

TEST(PlatformRealFileSystem, LinksAreNeitherListedNorFollowed) {
  GTEST_SKIP() << "symbolic links need a privilege on Windows";
}

TEST(PlatformRealFileSystem, AReplacementTakesTheBitsOfTheFileItReplaces) {
  GTEST_SKIP() << "Windows files have no permission bits";
}

TEST(PlatformInterruptDeathTest, RemovesTheGuardedFileThenEndsBySignal) {
  GTEST_SKIP() << "Windows has no such signals";
}

// A console event removes the guarded file, open for writing still, and
// ends the process as Ctrl-C does; with the guard released it removes
// nothing. The event is Ctrl-C, in a console of the process's own (the
// closing of a window cannot be sent): the handler takes every event alike.
TEST(PlatformInterruptDeathTest, AConsoleEventRemovesTheGuardedFile) {
  // The child runs the test again from its start: a directory of a name
  // that both find.
  const std::string dir = GetCurrentDir() + "\\decls-test-console-event";
  const std::string path = dir + "\\~decls0.tmp";
  RemoveTree(dir);  // what a run before may have left
  ASSERT_TRUE(ForceDirectories(dir));
  TFileSystem* fs = RealFileSystem();
  auto interrupt = [&](bool release) {
    FreeConsole();
    if (!AllocConsole())
      _exit(4);
    std::unique_ptr<TWriteFile> file = fs->OpenWrite(path, true);
    if (!file || file->Write("partial", 7) != 7)
      _exit(5);
    HoldInterrupts(true);
    RemoveOnInterrupt(path);
    if (release)
      RemoveOnInterrupt("");
    if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0))
      _exit(6);
    // Held: the event waits for the release, which this says it reached.
    Sleep(200);
    if (!FileExists(path))
      _exit(7);
    WriteBytes(dir + "\\held", "");
    HoldInterrupts(false);
    Sleep(5000);
    _exit(3);  // not reached: the event ends the process
  };
  EXPECT_EXIT(interrupt(false), ::testing::ExitedWithCode(0xC000013A), "");
  EXPECT_FALSE(FileExists(path));
  // (Nothing here may end the test early: the child of the next death test
  // comes this way.)
  EXPECT_TRUE(FileExists(dir + "\\held"));
  fs->RemoveFile(dir + "\\held");
  // Released, the system's own handling ends the process (wine gives 0
  // for its status); 3 to 7 are the child's own.
  EXPECT_EXIT(
      interrupt(true), [](int status) { return status < 3 || status > 7; }, "");
  EXPECT_TRUE(FileExists(path));
  EXPECT_TRUE(FileExists(dir + "\\held"));
  EXPECT_TRUE(RemoveTree(dir));
}

// The system ends the process as soon as the handler of the closing of the
// console (a logoff, a shutdown) returns: while a guard lives, the handler
// notes the event and returns only once the guard has ended, or when its
// time is up. Ctrl-C and Ctrl-Break are noted, and it returns at once.
TEST(PlatformInterrupt, ClosingTheConsoleWaitsForTheGuardToEnd) {
  for (DWORD event : {DWORD{CTRL_CLOSE_EVENT}, DWORD{CTRL_LOGOFF_EVENT},
                      DWORD{CTRL_SHUTDOWN_EVENT}}) {
    SCOPED_TRACE(event);
    std::optional<TNoteInterrupts> held;
    held.emplace();
    std::atomic<bool> returned{false};
    std::thread handler([&] {
      EXPECT_TRUE(HandleConsoleEvent(event, INFINITE));
      returned = true;
    });
    // However long the run takes back what it made, the handler waits.
    for (int i = 0; i < 20 && PendingInterrupt() == 0; ++i)
      Sleep(10);
    EXPECT_EQ(SIGTERM, PendingInterrupt());
    Sleep(200);
    EXPECT_FALSE(returned);
    held.reset();
    handler.join();
    EXPECT_TRUE(returned);
  }
  // Its time up, it returns all the same: the system would end the process
  // anyway.
  {
    TNoteInterrupts held;
    EXPECT_TRUE(HandleConsoleEvent(CTRL_CLOSE_EVENT, 50));
    EXPECT_EQ(SIGTERM, PendingInterrupt());
  }
  // With no guard, nothing holds it.
  EXPECT_TRUE(HandleConsoleEvent(CTRL_CLOSE_EVENT, INFINITE));
  {
    TNoteInterrupts held;
    EXPECT_TRUE(HandleConsoleEvent(CTRL_C_EVENT, INFINITE));
    EXPECT_EQ(SIGINT, PendingInterrupt());
    EXPECT_TRUE(HandleConsoleEvent(CTRL_BREAK_EVENT, INFINITE));
    EXPECT_EQ(SIGTERM, PendingInterrupt());
  }
}

// Windows has a hidden attribute: ListDir reports it, and the listings
// follow the attribute rule on the real system as on the fake.
TEST(PlatformRealFileSystem, HiddenAttributeIsReportedAndFollowed) {
  TTempDir tmp;
  ASSERT_TRUE(ForceDirectories(tmp / "d/hdir/deep"));
  ASSERT_TRUE(ForceDirectories(tmp / "d/sub"));
  WriteBytes(tmp / "d/plain", "p");
  WriteBytes(tmp / "d/hfile", "h");
  WriteBytes(tmp / "d/hdir/inner", "i");
  WriteBytes(tmp / "d/sub/x", "x");
  for (const char* name : {"d/hdir", "d/hfile"})
    ASSERT_TRUE(SetHiddenAttribute(tmp / name)) << name;

  std::vector<TDirEntry> entries;
  ASSERT_TRUE(RealFileSystem()->ListDir(tmp / "d", &entries));
  std::vector<std::string> seen;
  for (const TDirEntry& entry : entries)
    seen.push_back(entry.Name + (entry.Hidden ? " hidden" : ""));
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(
      (std::vector<std::string>{"hdir hidden", "hfile hidden", "plain", "sub"}),
      seen);

  const std::string d = BackslashesToSlashes(tmp / "d");
  TStringList files;
  EXPECT_RESULT(drOk, ListFiles((tmp / "d/*.*").c_str(), true, &files));
  EXPECT_EQ((std::vector<std::string>{d + "/hdir", d + "/hfile", d + "/plain",
                                      d + "/sub", d + "/sub/x"}),
            Texts(files));
  TStringList dirs;
  EXPECT_RESULT(drOk, ListDirectories(tmp / "d", true, &dirs));
  EXPECT_EQ(
      (std::vector<std::string>{d + "/hdir", d + "/hdir/deep", d + "/sub"}),
      Texts(dirs));
}

// The dots, without the links.
TEST(PlatformRealFileSystem, RealPathResolvesLinksAndDots) {
  TTempDir tmp;
  ASSERT_TRUE(ForceDirectories(tmp / "target/inner"));
  TFileSystem* fs = RealFileSystem();
  EXPECT_EQ(tmp / "target", fs->RealPath(tmp / "target/inner/.."));
  EXPECT_EQ(tmp / "target/inner", fs->RealPath(tmp / "target/./inner"));
  EXPECT_EQ(tmp / "target/inner", fs->RealPath(tmp.Path() + "/target/inner"));
  EXPECT_EQ("", fs->RealPath(tmp / "missing"));
  EXPECT_EQ(static_cast<int>(TEntryKind::kDirectory),
            static_cast<int>(fs->Stat(tmp / "target")));
  EXPECT_EQ(static_cast<int>(TEntryKind::kDirectory),
            static_cast<int>(fs->LinkStat(tmp / "target")));
}

// ---------------------------------------------------------------------------
// The handles of Windows

namespace {

// The names in dir, each with its kind, sorted.
std::vector<std::string> KindsIn(TDirHandle& dir) {
  std::vector<TDirEntry> entries;
  EXPECT_TRUE(RealFileSystem()->ListDirAt(dir, &entries));
  std::vector<std::string> seen;
  for (const TDirEntry& entry : entries)
    seen.push_back(entry.Name + (entry.Kind == TEntryKind::kDirectory ? "/"
                                 : entry.Kind == TEntryKind::kFile    ? ""
                                                                      : "@"));
  std::sort(seen.begin(), seen.end());
  return seen;
}

}  // namespace

// A held directory stays the one that was opened: moved away after it was
// opened, the calls relative to it work in it where it went, and nothing
// lands at its old path. ".." and "." lead where they should, as their
// identities tell.
TEST(PlatformWinHandles, CallsFollowTheHeldDirectoryWhereverItGoes) {
  TTempDir tmp;
  TFileSystem* fs = RealFileSystem();
  ASSERT_TRUE(ForceDirectories(tmp / "held/sub"));
  WriteBytes(tmp / "held/old", "old");
  std::unique_ptr<TDirHandle> top = fs->OpenDir(tmp.Path(), false);
  std::unique_ptr<TDirHandle> held = fs->OpenDir(tmp / "held", false);
  ASSERT_TRUE(top && held);
  ASSERT_TRUE(fs->Rename(tmp / "held", tmp / "moved"));
  ASSERT_TRUE(ForceDirectories(tmp / "held"));  // a stranger in its place

  EXPECT_EQ(static_cast<int>(TMakeDirResult::kMade),
            static_cast<int>(fs->MakeDirAt(*held, "made")));
  EXPECT_EQ(static_cast<int>(TMakeDirResult::kExists),
            static_cast<int>(fs->MakeDirAt(*held, "made")));
  std::unique_ptr<TWriteFile> file = fs->OpenWriteAt(*held, "new", true);
  ASSERT_TRUE(file);
  EXPECT_EQ(3, file->Write("abc", 3));
  EXPECT_TRUE(file->Close());
  EXPECT_FALSE(fs->OpenWriteAt(*held, "new", true));
  EXPECT_TRUE(fs->NameTaken());
  EXPECT_EQ((std::vector<std::string>{"made/", "new", "old", "sub/"}),
            KindsIn(*held));
  EXPECT_EQ("abc", ReadBytes(tmp / "moved/new"));
  EXPECT_EQ(std::vector<std::string>{},
            KindsIn(*fs->OpenDir(tmp / "held", false)));

  // ".." is found from where the directory is now, which wine cannot tell
  // of one renamed while it was open: the way up starts at one opened
  // where it is.
  held = fs->OpenDir(tmp / "moved", false);
  ASSERT_TRUE(held);
  TFileIdentity subId;
  EXPECT_EQ(static_cast<int>(TEntryKind::kDirectory),
            static_cast<int>(fs->StatAt(*held, "sub", &subId)))
      << fs->ErrorText();
  std::unique_ptr<TDirHandle> sub = fs->OpenDirAt(*held, "sub");
  ASSERT_TRUE(sub);
  EXPECT_EQ(subId, fs->Identity(*sub));
  EXPECT_NE(subId, fs->Identity(*held));
  EXPECT_NE(TFileIdentity(), subId);
  std::unique_ptr<TDirHandle> up = fs->OpenDirAt(*sub, "..");
  std::unique_ptr<TDirHandle> same = fs->OpenDirAt(*held, ".");
  ASSERT_TRUE(up && same);
  EXPECT_EQ(fs->Identity(*held), fs->Identity(*up));
  EXPECT_EQ(fs->Identity(*held), fs->Identity(*same));
  std::unique_ptr<TDirHandle> upTop = fs->OpenDirAt(*up, "..");
  ASSERT_TRUE(upTop);
  EXPECT_EQ(fs->Identity(*top), fs->Identity(*upTop));

  EXPECT_FALSE(fs->OpenDirAt(*held, "old"));
  EXPECT_FALSE(fs->OpenDirAt(*held, "missing"));
  EXPECT_TRUE(fs->NotFound());
  EXPECT_EQ(static_cast<int>(TEntryKind::kNone),
            static_cast<int>(fs->StatAt(*held, "missing", nullptr)));
  EXPECT_TRUE(fs->NotFound());
}

// Files through a held directory: read whole at the size of the open, a
// directory refused as no regular file, an existing file emptied and
// written with its hidden attribute kept, and removal of each kind only by
// the call for it.
TEST(PlatformWinHandles, FilesAndRemovalRelativeToAHeldDirectory) {
  TTempDir tmp;
  TFileSystem* fs = RealFileSystem();
  ASSERT_TRUE(ForceDirectories(tmp / "dir"));
  WriteBytes(tmp / "file", "0123456789");
  WriteBytes(tmp / "hidden", "a long old content");
  ASSERT_TRUE(SetHiddenAttribute(tmp / "hidden"));
  std::unique_ptr<TDirHandle> held = fs->OpenDir(tmp.Path(), false);
  ASSERT_TRUE(held);

  TByteBuffer buffer;
  EXPECT_EQ(TAppendResult::kAppended,
            fs->AppendFileAt(*held, "file", SIZE_MAX,
                             TFileSystem::kUnknownLength, &buffer));
  EXPECT_EQ(
      TAppendResult::kTooLarge,
      fs->AppendFileAt(*held, "file", 9, TFileSystem::kUnknownLength, &buffer));
  EXPECT_EQ(TAppendResult::kFailed,
            fs->AppendFileAt(*held, "dir", SIZE_MAX,
                             TFileSystem::kUnknownLength, &buffer));
  EXPECT_EQ(TFileSystem::kNotRegularFile, fs->ErrorText());
  EXPECT_EQ("0123456789", std::string(buffer.Data(), buffer.Size()));
  EXPECT_FALSE(fs->OpenReadAt(*held, "dir"));
  EXPECT_FALSE(fs->OpenWriteAt(*held, "dir", false));
  std::unique_ptr<TReadFile> read = fs->OpenReadAt(*held, "file");
  ASSERT_TRUE(read);
  EXPECT_EQ(10, read->Size());
  read.reset();

  std::unique_ptr<TWriteFile> file = fs->OpenWriteAt(*held, "hidden", false);
  ASSERT_TRUE(file);
  EXPECT_EQ(3, file->Write("new", 3));
  EXPECT_TRUE(file->Close());
  EXPECT_EQ("new", ReadBytes(tmp / "hidden"));
  std::vector<TDirEntry> entries;
  ASSERT_TRUE(fs->ListDirAt(*held, &entries));
  for (const TDirEntry& entry : entries)
    EXPECT_EQ(entry.Name == "hidden", entry.Hidden) << entry.Name;

  EXPECT_FALSE(fs->RemoveFileAt(*held, "dir"));
  EXPECT_FALSE(fs->RemoveDirAt(*held, "file"));
  EXPECT_TRUE(fs->RemoveFileAt(*held, "file"));
  EXPECT_TRUE(fs->RemoveDirAt(*held, "dir"));
  EXPECT_FALSE(fs->RemoveFileAt(*held, "file"));
  EXPECT_TRUE(fs->NotFound());
  EXPECT_EQ(std::vector<std::string>{"hidden"}, KindsIn(*held));
}

// A file removed while another handle holds it open is removed; where the
// system removes with POSIX semantics its name is free at once and a new
// file takes it, and otherwise (older systems, wine) it goes when the
// other handle closes: until then the name stays, so the removal says it
// has not happened yet, and why, which is no refusal. A directory emptied
// so is removed all the same.
TEST(PlatformWinHandles, AFileOpenElsewhereIsRemoved) {
  TTempDir tmp;
  TFileSystem* fs = RealFileSystem();
  ASSERT_TRUE(ForceDirectories(tmp / "dir"));
  WriteBytes(tmp / "dir/busy", "busy");
  std::unique_ptr<TDirHandle> top = fs->OpenDir(tmp.Path(), false);
  std::unique_ptr<TDirHandle> dir = fs->OpenDir(tmp / "dir", false);
  ASSERT_TRUE(top && dir);
  // Another program's reader, which lets others remove the file (ours
  // denies that, as it denies writing).
  HANDLE other =
      CreateFileA((tmp / "dir/busy").c_str(), GENERIC_READ,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, other);
  const bool removed = fs->RemoveFileAt(*dir, "busy");
  const std::string why = removed ? std::string() : fs->ErrorText();
  const bool freed =
      fs->StatAt(*dir, "busy", nullptr) == TEntryKind::kNone && fs->NotFound();
  EXPECT_EQ(RemovesAtOnce(tmp.Path()), freed);
  EXPECT_EQ(freed, removed) << why;
  if (!removed) {
    EXPECT_EQ(0u, why.find("still open elsewhere")) << why;
  }
  if (freed) {
    std::unique_ptr<TWriteFile> again = fs->OpenWriteAt(*dir, "busy", true);
    EXPECT_TRUE(again);
    again.reset();
    EXPECT_TRUE(fs->RemoveFileAt(*dir, "busy"));
  }
  char byte = 0;
  DWORD got = 0;
  EXPECT_TRUE(ReadFile(other, &byte, 1, &got, nullptr));  // still readable
  EXPECT_EQ('b', byte);
  CloseHandle(other);
  EXPECT_EQ(static_cast<int>(TEntryKind::kNone),
            static_cast<int>(fs->StatAt(*dir, "busy", nullptr)));
  dir.reset();
  EXPECT_TRUE(fs->RemoveDirAt(*top, "dir"));
  EXPECT_EQ(static_cast<int>(TMakeDirResult::kMade),
            static_cast<int>(fs->MakeDirAt(*top, "dir")));
}

// A reparse point is listed and examined as itself, never entered, and
// removed as itself: what it leads to stays. Making one needs a privilege
// or developer mode (and wine makes none), so the test needs one made.
TEST(PlatformWinHandles, AReparsePointIsRemovedAsItself) {
  TTempDir tmp;
  TFileSystem* fs = RealFileSystem();
  ASSERT_TRUE(ForceDirectories(tmp / "target"));
  WriteBytes(tmp / "target/kept", "kept");
  ASSERT_TRUE(ForceDirectories(tmp / "d"));
  if (!MakeDirectoryLink(tmp / "d/link", tmp / "target"))
    GTEST_SKIP() << "no directory link can be made here";
  std::unique_ptr<TDirHandle> dir = fs->OpenDir(tmp / "d", false);
  ASSERT_TRUE(dir);
  EXPECT_EQ(std::vector<std::string>{"link@"}, KindsIn(*dir));
  std::vector<TDirEntry> entries;
  ASSERT_TRUE(fs->ListDirAt(*dir, &entries));
  ASSERT_EQ(1u, entries.size());
  EXPECT_TRUE(entries[0].Link);
  EXPECT_EQ(static_cast<int>(TEntryKind::kOther),
            static_cast<int>(fs->StatAt(*dir, "link", nullptr)));
  EXPECT_FALSE(fs->OpenDirAt(*dir, "link"));
  EXPECT_FALSE(fs->OpenDir(tmp / "d/link", false));
  EXPECT_FALSE(fs->OpenWriteAt(*dir, "link", false));
  EXPECT_FALSE(fs->RemoveDirAt(*dir, "link"));
  EXPECT_TRUE(fs->RemoveFileAt(*dir, "link"));
  EXPECT_EQ(std::vector<std::string>{}, KindsIn(*dir));
  EXPECT_EQ("kept", ReadBytes(tmp / "target/kept"));
}
#endif  // _WIN32

// A path far beyond the 260 characters where Windows paths used to stop: a
// 250-byte name, a directory of that name inside it and a file of that
// name in there, every operation of the platform layer on the way.
TEST(PlatformRealFileSystem, NameOf250BytesWorks) {
  TTempDir tmp;
  const std::string name(250, 'n');
  const std::string dir = tmp / (name + "/" + name);  // beyond 500 bytes
  ASSERT_TRUE(ForceDirectories(dir));
  EXPECT_TRUE(DirectoryExists(dir));
  const std::string file = dir + kPathDelim + name;
  ASSERT_GT(file.size(), 750u);
  EXPECT_RESULT(drOk, WriteWholeFile(file, "abc", 3, false));
  EXPECT_TRUE(FileExists(file));
  EXPECT_EQ(3, GetFileLength(file));
  int64_t size = 0;
  std::unique_ptr<char[]> bytes = ReadWholeFile(file, &size);
  ASSERT_NE(nullptr, bytes);
  EXPECT_EQ("abc", std::string(bytes.get(), 3));
  EXPECT_EQ(name, ExtractNameExt(file));
  EXPECT_TRUE(RealFileSystem()->Rename(file, file + ".2"));
  EXPECT_TRUE(FileExists(file + ".2"));
  EXPECT_FALSE(FileExists(file));

  const std::string top = BackslashesToSlashes(tmp / name);
  TStringList list;
  EXPECT_RESULT(drOk, ListFiles((tmp / "*.*").c_str(), true, &list));
  EXPECT_EQ((std::vector<std::string>{top, top + "/" + name,
                                      top + "/" + name + "/" + name + ".2"}),
            Texts(list));
  EXPECT_TRUE(RemoveTree(tmp / name));
  EXPECT_FALSE(DirectoryExists(tmp / name));
}
