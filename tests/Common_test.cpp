#include <gtest/gtest.h>

#include "Common.h"
#include "FakeFileSystem.h"
#include "FloatText.h"
#include "TestUtil.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "BlockNames.h"
#include "platform/FileSystem.h"
#include "platform/InstalledFileSystem.h"
#include "platform/Paths.h"
#include "platform/Strings.h"
#include "platform/WideNames.h"

namespace {

// A text held at the very end of a heap block of exactly its size, without a
// terminator: a read at or past End() is caught by AddressSanitizer.
class THeapText {
 public:
  explicit THeapText(const std::string& text)
      : size_(text.size()), bytes_(new char[text.size()]) {
    if (size_ > 0)
      memcpy(bytes_.get(), text.data(), size_);
  }
  const char* At(size_t offset) const { return bytes_.get() + offset; }
  const char* Begin() const { return bytes_.get(); }
  const char* End() const { return bytes_.get() + size_; }
  // The offset of p in the text, or -1 for null.
  long Offset(const char* p) const {
    return p == nullptr ? -1 : static_cast<long>(p - bytes_.get());
  }

 private:
  size_t size_;
  std::unique_ptr<char[]> bytes_;
};

uint32_t BitsOf(float value) {
  uint32_t bits;
  memcpy(&bits, &value, sizeof bits);
  return bits;
}

float FloatOf(uint32_t bits) {
  float value;
  memcpy(&value, &bits, sizeof value);
  return value;
}

// A listing as "F path" / "D path" lines ('/' separated), so a comparison
// shows the kinds as well as the order.
std::vector<std::string> Entries(const TStringList& list) {
  std::vector<std::string> out;
  for (int i = 0; i < list.Count(); ++i) {
    char kind = '?';
    if (list.Tag(i) == static_cast<int>(TEntryKind::kFile))
      kind = 'F';
    else if (list.Tag(i) == static_cast<int>(TEntryKind::kDirectory))
      kind = 'D';
    out.push_back(std::string(1, kind) + " " + BackslashesToSlashes(list[i]));
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Line scanner

TEST(CommonLineScanner, LineEndAndLineBreakAtEachKindOfByte) {
  struct TRow {
    std::string Text;
    size_t Offset;
    bool LineEnd;
    bool LineBreak;
  } const rows[] = {
      {"ab", 0, false, false},                   // an ordinary byte
      {"a\nb", 1, true, true},                   // LF
      {"a\rb", 1, true, true},                   // CR
      {std::string("a\0b", 3), 1, true, false},  // NUL ends the text, no break
      {"ab", 2, true, false},     // the end of the buffer acts as NUL
      {"\xff", 0, false, false},  // a high byte is ordinary
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE("\"" + Visible(row.Text) + "\" at " +
                 std::to_string(row.Offset));
    THeapText text(row.Text);
    EXPECT_EQ(row.LineEnd, IsLineEnd(text.At(row.Offset), text.End()));
    EXPECT_EQ(row.LineBreak, IsLineBreak(text.At(row.Offset), text.End()));
  }
  THeapText any("x");
  EXPECT_TRUE(IsLineEnd(nullptr, any.End()));
  EXPECT_TRUE(IsLineBreak(nullptr, any.End()));
}

// The walk the readers make, once with a terminating NUL and once with the
// buffer simply ending after the last line: both must give the same.
TEST(CommonLineScanner, WalkIsTheSameWithNulOrBufferEnd) {
  for (const std::string& bytes : {std::string("abc\r\n\r\ndef", 10),
                                   std::string("abc\r\n\r\ndef\0", 11)}) {
    SCOPED_TRACE("\"" + Visible(bytes) + "\"");
    THeapText text(bytes);
    char line[16];
    EXPECT_EQ(3, CopyLine(text.Begin(), text.End(), line, sizeof line));
    EXPECT_STREQ("abc", line);
    // From any byte of the first line, and from every break after it.
    for (size_t from = 0; from < 7; ++from) {
      SCOPED_TRACE("from " + std::to_string(from));
      EXPECT_EQ(7, text.Offset(NextLine(text.At(from), text.End())));
    }
    EXPECT_EQ(3, CopyLine(text.At(7), text.End(), line, sizeof line));
    EXPECT_STREQ("def", line);
    EXPECT_EQ(-1, text.Offset(NextLine(text.At(7), text.End())));
    EXPECT_EQ(-1, text.Offset(NextLine(text.At(9), text.End())));
  }
}

TEST(CommonLineScanner, NextLineSkipsEveryMixOfBreaks) {
  struct TRow {
    std::string Text;
    size_t From;
    long Expected;  // offset of the next line, -1 for none
  } const rows[] = {
      {"abc\n", 0, -1},                     // only a break follows
      {"abc\n\r\n\n", 0, -1},               // only breaks follow
      {"\nabc", 0, 1},                      // text begins with a break
      {"a\n\r\n\r\rb", 0, 6},               // LF CR, CR LF, lone CRs
      {"a\rb", 0, 2},                       // lone CR separates
      {"a\n\nb", 2, 3},                     // from inside the breaks
      {std::string("ab\0cd", 5), 0, -1},    // NUL ends the text
      {std::string("ab\n\0cd", 6), 0, -1},  // NUL after the break
      {"abc", 3, -1},                       // at the end of the buffer
      {"", 0, -1},                          // nothing at all
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE("\"" + Visible(row.Text) + "\" from " +
                 std::to_string(row.From));
    THeapText text(row.Text);
    EXPECT_EQ(row.Expected,
              text.Offset(NextLine(text.At(row.From), text.End())));
  }
  THeapText any("x");
  EXPECT_EQ(nullptr, NextLine(nullptr, any.End()));
}

TEST(CommonLineScanner, CopyLineCopiesUpToTheLineEnd) {
  struct TRow {
    std::string Text;
    size_t From;
    int Capacity;
    int Expected;
    std::string Line;
  } const rows[] = {
      {"abc\r\nx", 0, 16, 3, "abc"},
      {"\nabc", 0, 16, 0, ""},                     // at a break: the empty line
      {"abc", 1, 16, 2, "bc"},                     // runs to the buffer end
      {"abc", 3, 16, 0, ""},                       // at the buffer end
      {std::string("ab\0cd", 5), 0, 16, 2, "ab"},  // stops at NUL
      {"a\rb", 0, 16, 1, "a"},
      {"\xff\x01z\n", 0, 16, 3, "\xff\x01z"},  // any other byte is copied
      {"abc", 0, 4, 3, "abc"},                 // exactly fits with its NUL
      {"abcd", 0, 4, -2, ""},                  // one byte too long
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE("\"" + Visible(row.Text) + "\" from " +
                 std::to_string(row.From) + " capacity " +
                 std::to_string(row.Capacity));
    THeapText text(row.Text);
    std::vector<char> dst(row.Capacity, 'X');
    EXPECT_EQ(row.Expected, CopyLine(text.At(row.From), text.End(), dst.data(),
                                     row.Capacity));
    EXPECT_EQ(row.Line, std::string(dst.data()));
    if (row.Expected >= 0) {
      EXPECT_EQ(static_cast<size_t>(row.Expected),
                LineLength(text.At(row.From), text.End()));
    }
  }
}

TEST(CommonLineScanner, CopyLineWithNullArgumentWritesNothing) {
  THeapText text("abc");
  char dst[8];
  memset(dst, 'X', sizeof dst);
  EXPECT_EQ(-1, CopyLine(nullptr, text.End(), dst, sizeof dst));
  EXPECT_EQ('X', dst[0]);
  EXPECT_EQ(-1, CopyLine(text.Begin(), text.End(), nullptr, sizeof dst));
}

// The readers copy into 4096 bytes: a 4095-byte line fits with its NUL in
// the last byte; a 4096-byte line is refused without a byte written past the
// buffer (the guard after it must stay as it was).
TEST(CommonLineScanner, LongLinesAgainstA4096ByteBuffer) {
  constexpr int kCapacity = 4096;
  constexpr size_t kGuard = 64;
  struct TRow {
    size_t Length;
    std::string After;  // what follows the line in the text
    int Expected;
  } const rows[] = {
      {4095, "\nnext", 4095}, {4095, "", 4095},  // the line ends the buffer
      {4096, "\nnext", -2},   {4096, "", -2},   {10000, "", -2},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE("line of " + std::to_string(row.Length) + " followed by \"" +
                 Visible(row.After) + "\"");
    std::string line(row.Length, 'x');
    THeapText text(line + row.After);
    std::vector<char> dst(kCapacity + kGuard, 'G');
    ASSERT_EQ(row.Expected,
              CopyLine(text.Begin(), text.End(), dst.data(), kCapacity));
    if (row.Expected >= 0) {
      EXPECT_EQ(line, std::string(dst.data()));
      EXPECT_EQ('\0', dst[kCapacity - 1]);
    } else {
      EXPECT_EQ('\0', dst[0]);
    }
    EXPECT_EQ(std::string(kGuard, 'G'),
              std::string(dst.data() + kCapacity, kGuard));
    const char* next = NextLine(text.Begin(), text.End());
    EXPECT_EQ(row.After.empty() ? -1 : static_cast<long>(row.Length + 1),
              text.Offset(next));
  }
}

// ---------------------------------------------------------------------------
// ScanInt

TEST(CommonScanInt, ReadsAsPercentD) {
  struct TRow {
    std::string Text;
    bool Ok;
    int32_t Value;
  } const rows[] = {
      {"12", true, 12},
      {" 12", true, 12},
      {"\t 12", true, 12},  // any white space "%d" passes
      {"12abc", true, 12},  // trailing text ignored
      {"1 2", true, 1},
      {"12\n34", true, 12},  // only the line is read
      {"+5", true, 5},
      {"-0", true, 0},
      {"007", true, 7},
      {"2147483647", true, INT32_MAX},
      {"-2147483648", true, INT32_MIN},
      {"000000000002147483647", true, INT32_MAX},  // leading zeros
      {std::string("3\0"
                   "9",
                   3),
       true, 3},  // NUL ends the text
      {"", false, 0},
      {"abc", false, 0},
      {"+", false, 0},
      {"-", false, 0},
      {"- 5", false, 0},  // no space between sign and digits
      {"+-5", false, 0},
      {"   ", false, 0},
      {"\n12", false, 0},  // the line at p is empty
      {"2147483648", false, 0},
      {"-2147483649", false, 0},
      {"99999999999999999999999", false, 0},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE("\"" + Visible(row.Text) + "\"");
    THeapText text(row.Text);
    int32_t value = -12345;
    ASSERT_EQ(row.Ok, ScanInt(text.Begin(), text.End(), &value));
    if (row.Ok) {
      EXPECT_EQ(row.Value, value);
    }
  }
  int32_t value = 0;
  THeapText any("1");
  EXPECT_FALSE(ScanInt(nullptr, any.End(), &value));
}

// ---------------------------------------------------------------------------
// Buffers and strings

TEST(CommonBuffers, DupStringCopies) {
  const char* original =
      "a\xff"
      "b";
  std::unique_ptr<char[]> copy = DupString(original);
  ASSERT_NE(nullptr, copy);
  EXPECT_NE(original, copy.get());
  EXPECT_STREQ(original, copy.get());
  std::unique_ptr<char[]> empty = DupString("");
  ASSERT_NE(nullptr, empty);
  EXPECT_STREQ("", empty.get());
  EXPECT_EQ(nullptr, DupString(nullptr));
}

TEST(CommonBuffers, StripCharRemovesTheByteAndReleasesTheArgument) {
  struct TRow {
    std::string Text;
    char Byte;
    std::string Expected;
  } const rows[] = {
      {"\"a b\"c\"", '"', "a bc"},
      {"no quotes", '"', "no quotes"},
      {"a\r\nb\r\n\r\n", '\r', "a\nb\n\n"},
      {"\"\"\"", '"', ""},
      {"", '"', ""},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE("\"" + Visible(row.Text) + "\"");
    std::unique_ptr<char[]> arg = DupString(row.Text.c_str());
    std::unique_ptr<char[]> result = StripChar(arg, row.Byte);
    ASSERT_NE(nullptr, result);
    EXPECT_EQ(row.Expected, std::string(result.get()));
    EXPECT_EQ(nullptr, arg);
  }
  std::unique_ptr<char[]> none;
  EXPECT_EQ(nullptr, StripChar(none, '"'));
}

TEST(CommonBuffers, ReplaceCharAndSeparatorConversion) {
  EXPECT_EQ("", ReplaceChar("", '/', 'x'));
  EXPECT_EQ("axbxc", ReplaceChar("a/b/c", '/', 'x'));
  EXPECT_EQ("abc", ReplaceChar("abc", '/', 'x'));
#ifdef _WIN32
  EXPECT_EQ("a\\b\\c", SlashesToBackslashes("a/b\\c"));
  EXPECT_EQ("a/b/c", BackslashesToSlashes("a\\b/c"));
#else
  // '/' is the separator already; a backslash is an ordinary byte of a
  // name and stays what it is both ways.
  EXPECT_EQ("a/b\\c", SlashesToBackslashes("a/b\\c"));
  EXPECT_EQ("a\\b/c", BackslashesToSlashes("a\\b/c"));
#endif
}

// ---------------------------------------------------------------------------
// Path splitter

TEST(CommonPathSplit, NameExtAndDriveDir) {
  const std::string longName(300, 'n');
  struct TRow {
    std::string Path;
    std::string NameExt;
    std::string DriveDir;
  } const rows[] = {
      {"dir/sub/name.tar.gz", "name.tar.gz", "dir/sub/"},
      {"name", "name", ""},
      {".hidden", ".hidden", ""},
      {"dir/", "", "dir/"},
      {"/", "", "/"},
      {"", "", ""},
      {"*.*", "*.*", ""},
      {"dir/*.*", "*.*", "dir/"},
      // "." and ".." belong to the directory part.
      {".", "", "."},
      {"..", "", ".."},
      {"dir/..", "", "dir/.."},
      {"dir/.", "", "dir/."},
      {"a..b", "a..b", ""},
      {"dir//x", "x", "dir//"},
      // Nothing is cut at a fixed length.
      {"/" + longName + "/" + longName + ".ext", longName + ".ext",
       "/" + longName + "/"},
#ifndef _WIN32
      // A backslash is an ordinary byte of a name here.
      {"a\\b", "a\\b", ""},
      {"d/a\\b.c", "a\\b.c", "d/"},
      {"d\\", "d\\", ""},
#else
      // A backslash separates too, and a leading drive belongs to the
      // directory part.
      {"a\\b", "b", "a\\"},
      {"d/a\\b.c", "b.c", "d/a\\"},
      {"d\\", "", "d\\"},
      {"C:\\dir\\name.ext", "name.ext", "C:\\dir\\"},
      {"C:\\", "", "C:\\"},
      {"C:name", "name", "C:"},
      {"C:", "", "C:"},
      {"C:..", "", "C:.."},
      {"\\\\server\\share\\f", "f", "\\\\server\\share\\"},
#endif
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE("\"" + row.Path.substr(0, 60) + "\"");
    EXPECT_EQ(row.NameExt, ExtractNameExt(row.Path));
    EXPECT_EQ(row.DriveDir, ExtractDriveDir(row.Path));
  }
}

#ifdef _WIN32
// Under the ANSI code page 932 (.ci/run runs these again in a Japanese
// locale), the path tools and the rules of block names read a name by its
// characters: the trail byte 5C of \u8868 (95 5C) and \u30BD (83 5C), or
// 7C of \uFF0D (81 7C), is no separator and no '|'.
TEST(CommonCodePage932, TrailBytesAreNoSeparators) {
  if (AnsiCodePageNumber() != 932)
    GTEST_SKIP() << "the ANSI code page is " << AnsiCodePageNumber();
  const std::string hyou = "\x95\x5C", so = "\x83\x5C", dash = "\x81\x7C";
  EXPECT_EQ("ui" + hyou, ExtractNameExt("C:\\x\\ui" + hyou));
  EXPECT_EQ("C:\\x\\", ExtractDriveDir("C:\\x\\ui" + hyou));
  EXPECT_EQ("C:\\" + so + "\\", IncludeTrailingPathDelimiter("C:\\" + so));
  EXPECT_EQ("C:\\" + so, ExcludeTrailingPathDelimiter("C:\\" + so));
  EXPECT_EQ("C:\\" + so, WithoutTrailingDelims("C:\\" + so + "\\\\"));
  EXPECT_EQ("C:\\" + so + "\\a", JoinPath("C:\\" + so, "a"));
  EXPECT_EQ("C:\\" + so + "\\a",
            AbsolutePath("C:\\" + so + "\\.\\a", [] { return std::string(); }));
  EXPECT_FALSE(PathContains("C:\\" + so, "C:\\\x83\\x"));
  // A trail byte that is a letter is no letter: 83 41 and 83 61 differ.
  EXPECT_FALSE(PathContains("C:\\\x83\x41", "C:\\\x83\x61\\x"));
  EXPECT_TRUE(PathContains("C:\\A" + so, "c:\\a" + so + "\\x"));
  EXPECT_EQ("ui/" + hyou, BackslashesToSlashes("ui\\" + hyou));
  EXPECT_FALSE(HasParentPart(hyou + "..\\x", 0));
  EXPECT_TRUE(HasParentPart(hyou + "\\..\\x", 0));
  EXPECT_EQ((std::vector<std::string>{"ui" + hyou, so}),
            TreePathParts("ui" + hyou + "\\" + so));
  EXPECT_EQ((std::vector<std::string>{"a", so, "b"}),
            TreePathParts("a/" + so + "\\b", /*bothSeparators=*/true));
  EXPECT_TRUE(NameFitsPlatform(dash));
  EXPECT_FALSE(NameFitsPlatform(dash + "|"));
  EXPECT_FALSE(NameFitsPlatform("a\x95")) << "a lead byte without its trail";
  // A trail byte '_' (83 5F) before '(' opens no id, nor is ']' (83 5D) the
  // end of the bracketed index.
  int32_t id = 0;
  bool fromSuffix = false;
  EXPECT_FALSE(CarriesId("\x83\x5F(5)", &id, &fromSuffix));
  EXPECT_EQ("\x83\x5Dx", BlockHead("\x83\x5Dx"));
  EXPECT_EQ("x", BlockHead("[001]x"));
  EXPECT_EQ("ui/" + hyou,
            BlockNameFrom("C:\\t\\00\\[001]ui", hyou + "_(5)", true));
  EXPECT_EQ(so + "/a/\x83\x5F(5)",
            BlockNameFrom("C:\\t\\00\\[001]" + so, "a\\\x83\x5F(5)_(5)", true));
}
#endif

// ---------------------------------------------------------------------------
// Whole files, on the fake

class CommonWholeFile : public ::testing::Test {
 protected:
  TFakeFileSystem fs_;
  TInstallFileSystem install_{&fs_};
};

TEST_F(CommonWholeFile, GetFileLength) {
  fs_.AddFile("/work/four", "1234");
  fs_.AddFile("/work/empty", "");
  fs_.AddFile("/work/locked", "xx");
  fs_.FailOpen.insert("/work/locked");
  fs_.AddDir("/work/dir");
  EXPECT_EQ(-2, GetFileLength(""));
  EXPECT_EQ(-1, GetFileLength("/work/missing"));
  EXPECT_EQ(-1, GetFileLength("/work/locked"));
  EXPECT_EQ(-1, GetFileLength("/work/dir"));
  EXPECT_EQ(4, GetFileLength("/work/four"));
  EXPECT_EQ(4, GetFileLength("four"));  // relative to the current directory
  EXPECT_EQ(0, GetFileLength("/work/empty"));
}

TEST_F(CommonWholeFile, ReadWholeFileKeepsTheBytesAndAddsNul) {
  const std::string bytes("a\0b\r\nc\r", 7);
  fs_.AddFile("/work/f", bytes);
  int64_t size = -1;
  std::unique_ptr<char[]> buffer = ReadWholeFile("/work/f", &size);
  ASSERT_NE(nullptr, buffer);
  EXPECT_EQ(7, size);
  EXPECT_EQ(bytes, std::string(buffer.get(), 7));
  EXPECT_EQ('\0', buffer[7]);
}

TEST_F(CommonWholeFile, ReadWholeFileOfAnEmptyFileIsOneNul) {
  fs_.AddFile("/work/empty", "");
  int64_t size = -1;
  std::unique_ptr<char[]> buffer = ReadWholeFile("/work/empty", &size);
  ASSERT_NE(nullptr, buffer);
  EXPECT_EQ(0, size);
  EXPECT_EQ('\0', buffer[0]);
}

TEST_F(CommonWholeFile, ReadWholeFileFailuresGiveNullAndSizeZero) {
  fs_.AddFile("/work/unopenable", "abc");
  fs_.FailOpen.insert("/work/unopenable");
  fs_.AddFile("/work/unreadable", "abc");
  fs_.FailRead.insert("/work/unreadable");
  fs_.AddDir("/work/dir");
  for (const char* name : {"", "/work/missing", "/work/unopenable",
                           "/work/unreadable", "/work/dir"}) {
    SCOPED_TRACE(name);
    int64_t size = 99;
    EXPECT_EQ(nullptr, ReadWholeFile(name, &size));
    EXPECT_EQ(0, size);
  }
}

// Each row breaks the arguments so that one more check passes than in the
// row before; the first failing check decides. Nothing is created and the
// existing file keeps its bytes.
TEST(CommonWriteWholeFile, FailuresInTheirOrder) {
  struct TRow {
    const char* What;
    std::string Name;
    const char* Bytes;
    int64_t Length;
    bool Overwrite;
    TDeclsResult Expected;
  } const rows[] = {
      {"empty name before null bytes", "", nullptr, -1, false, drEmptyName},
      {"null bytes before bad length", "/work/new", nullptr, -1, false,
       drNullArgument},
      {"bad length before exists", "/work/old", "x", -1, false, drBadLength},
      {"exists before create", "/work/locked", "x", 1, false, drFileExists},
      {"exists, overwrite not allowed", "/work/old", "x", 1, false,
       drFileExists},
      {"create refused", "/work/locked", "x", 1, true, drCreateFailed},
      {"parent missing", "/work/nodir/f", "x", 1, true, drCreateFailed},
      {"a directory is not an existing file", "/work/adir", "x", 1, false,
       drCreateFailed},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.What);
    TFakeFileSystem fs;
    TInstallFileSystem install(&fs);
    fs.AddFile("/work/old", "old");
    fs.AddFile("/work/locked", "locked");
    fs.FailCreate.insert("/work/locked");
    fs.AddDir("/work/adir");
    const std::vector<std::string> before = fs.AllPaths();
    EXPECT_RESULT(row.Expected, WriteWholeFile(row.Name, row.Bytes, row.Length,
                                               row.Overwrite));
    EXPECT_EQ(before, fs.AllPaths());
    EXPECT_EQ("old", fs.Contents("/work/old"));
    EXPECT_EQ("locked", fs.Contents("/work/locked"));
    if (row.Expected != drCreateFailed) {
      EXPECT_TRUE(fs.OpenedForWrite.empty());
    }
  }
}

TEST_F(CommonWholeFile, WriteWholeFileWritesExactlyTheBytes) {
  const std::string bytes("a\0b\r\n", 5);
  EXPECT_RESULT(drOk, WriteWholeFile("/work/new", bytes.data(), 5, false));
  EXPECT_EQ(bytes, fs_.Contents("/work/new"));

  // Overwriting a longer file leaves nothing of it behind.
  fs_.AddFile("/work/old", "a much longer old text");
  EXPECT_RESULT(drOk, WriteWholeFile("/work/old", "xy", 2, true));
  EXPECT_EQ("xy", fs_.Contents("/work/old"));
}

TEST_F(CommonWholeFile, WriteWholeFileOfLengthZeroWritesAnEmptyFile) {
  EXPECT_RESULT(drOk, WriteWholeFile("/work/empty", "ignored", 0, false));
  EXPECT_TRUE(fs_.HasFile("/work/empty"));
  EXPECT_EQ("", fs_.Contents("/work/empty"));

  fs_.AddFile("/work/old", "old");
  EXPECT_RESULT(drOk, WriteWholeFile("/work/old", "", 0, true));
  EXPECT_TRUE(fs_.HasFile("/work/old"));
  EXPECT_EQ("", fs_.Contents("/work/old"));
}

TEST_F(CommonWholeFile, WriteWholeFileReportsShortWriteAndFailingClose) {
  const std::string bytes = "0123456789";
  fs_.DiskSpace = 4;
  EXPECT_RESULT(drWriteFailed,
                WriteWholeFile("/work/short", bytes.data(), 10, true));
  EXPECT_EQ("0123", fs_.Contents("/work/short"));

  fs_.DiskSpace = 0;
  EXPECT_RESULT(drWriteFailed, WriteWholeFile("/work/full", "x", 1, true));

  fs_.DiskSpace = -1;
  fs_.FailClose = true;
  EXPECT_RESULT(drWriteFailed,
                WriteWholeFile("/work/late", bytes.data(), 10, true));
  EXPECT_RESULT(drWriteFailed, WriteWholeFile("/work/late0", "", 0, true));
}

// ---------------------------------------------------------------------------
// Floats

TEST(CommonFloatText, FormatFloatKnownValues) {
  const float inf = std::numeric_limits<float>::infinity();
  struct TRow {
    float Value;
    std::string Text;
  } const rows[] = {
      {1.0f, "1.000000"},
      {-0.5f, "-0.500000"},
      {123.456f, "123.456001"},  // "%f" reads back to the same bits
      {0.0f, "0.000000"},
      {-0.0f, "-0.000000"},
      {1e-7f, "0.0000001"},  // "%f" would give 0.000000
      {1.0f / 3, "0.33333334"},
      {FLT_MAX, "340282346638528859811704183484516925440.000000"},
      {std::numeric_limits<float>::denorm_min(),
       "0." + std::string(44, '0') + "1"},
      {inf, "inf"},
      {-inf, "-inf"},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Text);
    const std::string text = FormatFloat(row.Value);
    EXPECT_EQ(row.Text, text);
    float back = 0;
    ASSERT_TRUE(ScanFloat(text.c_str(), &back));
    EXPECT_EQ(BitsOf(row.Value), BitsOf(back));
  }
}

TEST(CommonFloatText, ScanFloatReadsAsPercentF) {
  float value = 0;
  EXPECT_TRUE(ScanFloat(" 1.5", &value));
  EXPECT_EQ(1.5f, value);
  EXPECT_TRUE(ScanFloat("-2.25xyz", &value));
  EXPECT_EQ(-2.25f, value);
  EXPECT_TRUE(ScanFloat("-inf", &value));
  EXPECT_EQ(-std::numeric_limits<float>::infinity(), value);
  EXPECT_TRUE(ScanFloat("nan", &value));
  EXPECT_TRUE(std::isnan(value));
  value = 7;
  EXPECT_FALSE(ScanFloat("", &value));
  EXPECT_FALSE(ScanFloat("abc", &value));
  EXPECT_FALSE(ScanFloat("\n", &value));
}

// Every float but NaN survives its text, and the text never has an exponent.
TEST(CommonFloatText, FormatThenScanKeepsAllBits) {
  std::vector<uint32_t> patterns = {
      0x00000001u, 0x007FFFFFu, 0x00800000u, 0x00800001u, 0x3F7FFFFFu,
      0x3F800001u, 0x7F7FFFFFu, 0x80000001u, 0x807FFFFFu, 0xFF7FFFFFu,
      0x7F800000u, 0xFF800000u, 0x4B000001u, 0x4B7FFFFFu, 0x33800000u,
  };
  std::mt19937 random(20240607u);
  for (int i = 0; i < 20000; ++i)
    patterns.push_back(static_cast<uint32_t>(random()));
  int failures = 0;
  for (uint32_t bits : patterns) {
    const float value = FloatOf(bits);
    if (std::isnan(value))
      continue;
    const std::string text = FormatFloat(value);
    float back = 0;
    const bool scanned = ScanFloat(text.c_str(), &back);
    if (!scanned || BitsOf(back) != bits ||
        text.find_first_of("eE") != std::string::npos) {
      char hex[16];
      snprintf(hex, sizeof hex, "0x%08X", bits);
      ADD_FAILURE() << hex << " -> \"" << text << "\" -> "
                    << (scanned ? std::to_string(BitsOf(back)) : "no number");
      if (++failures == 10)
        break;
    }
  }
}

// ---------------------------------------------------------------------------
// Directory listings, on the fake (which yields entries in descending name
// order, so every order seen here was made by the listing).

class CommonListing : public ::testing::Test {
 protected:
  CommonListing() {
    fs_.AddFile("/t/b.txt", "b");
    fs_.AddFile("/t/a.txt", "a");
    fs_.AddFile("/t/Sub1/y.txt", "y");
    fs_.AddFile("/t/Sub1/nested/q.txt", "q");
    fs_.AddFile("/t/sub2/z.dat", "z");
    fs_.AddFile("/outside/o.txt", "o");
    fs_.AddDir("/outside/odir");
    fs_.AddLink("/t/link", "/outside");
    fs_.AddLink("/t/Sub1/flink.txt", "/outside/o.txt");
    fs_.AddDir("/empty");
  }

  TFakeFileSystem fs_;
  TInstallFileSystem install_{&fs_};
};

TEST_F(CommonListing, NonRecursiveListsOnlyFilesInNameOrder) {
  TStringList list;
  EXPECT_RESULT(drOk, ListFiles("/t/*.*", false, &list));
  EXPECT_EQ((std::vector<std::string>{"F /t/a.txt", "F /t/b.txt"}),
            Entries(list));
}

// Files and directories of a directory, then the contents of each
// subdirectory in name order ("Sub1" before "sub2": case folded). The links
// are neither listed nor followed.
TEST_F(CommonListing, RecursiveListsEachDirectoryThenItsSubdirectories) {
  TStringList list;
  EXPECT_RESULT(drOk, ListFiles("/t/*.*", true, &list));
  EXPECT_EQ((std::vector<std::string>{
                "F /t/a.txt",
                "F /t/b.txt",
                "D /t/Sub1",
                "D /t/sub2",
                "D /t/Sub1/nested",
                "F /t/Sub1/y.txt",
                "F /t/Sub1/nested/q.txt",
                "F /t/sub2/z.dat",
            }),
            Entries(list));
}

TEST_F(CommonListing, RecursivePatternDescendsIntoDirectoriesItDoesNotMatch) {
  TStringList list;
  EXPECT_RESULT(drOk, ListFiles("/t/*.txt", true, &list));
  EXPECT_EQ((std::vector<std::string>{
                "F /t/a.txt",
                "F /t/b.txt",
                "F /t/Sub1/y.txt",
                "F /t/Sub1/nested/q.txt",
            }),
            Entries(list));
}

TEST_F(CommonListing, ListDirectoriesInNameOrder) {
  TStringList flat;
  EXPECT_RESULT(drOk, ListDirectories("/t", false, &flat));
  EXPECT_EQ((std::vector<std::string>{"D /t/Sub1", "D /t/sub2"}),
            Entries(flat));
  TStringList deep;
  EXPECT_RESULT(drOk, ListDirectories("/t", true, &deep));
  EXPECT_EQ(
      (std::vector<std::string>{"D /t/Sub1", "D /t/Sub1/nested", "D /t/sub2"}),
      Entries(deep));
}

TEST_F(CommonListing, MaskSpellingsThatListTheSame) {
  const std::vector<std::string> expected = {"F /t/a.txt", "F /t/b.txt"};
  for (const char* mask : {"\"/t/*.*\"", "/t/\"*.*\"", "\"/t/\"*.*"}) {
    SCOPED_TRACE(mask);
    TStringList list;
    EXPECT_RESULT(drOk, ListFiles(mask, false, &list));
    EXPECT_EQ(expected, Entries(list));
  }
}

// The paths begin with the current directory as the system spells it
// ("C:\\t" on Windows).
TEST_F(CommonListing, MaskWithoutDirectoryUsesTheCurrentDirectory) {
  fs_.Cwd = "/t";
  const std::string cwd = BackslashesToSlashes(NativePath("/t"));
  for (const char* mask : {"*.*", "\"*.*\""}) {
    SCOPED_TRACE(mask);
    TStringList list;
    EXPECT_RESULT(drOk, ListFiles(mask, false, &list));
    EXPECT_EQ((std::vector<std::string>{"F " + cwd + "/a.txt",
                                        "F " + cwd + "/b.txt"}),
              Entries(list));
  }
}

TEST_F(CommonListing, TrailingSeparatorOrNotListsTheSame) {
  TStringList with, without;
  EXPECT_RESULT(drOk, ListDirectories("/t/", true, &with));
  EXPECT_RESULT(drOk, ListDirectories("/t", true, &without));
  EXPECT_EQ(Entries(without), Entries(with));
  EXPECT_EQ(3, with.Count());

  TStringList filesWith, filesWithout;
  const int all = faReadOnly | faHidden | faDirectory | faArchive;
  EXPECT_RESULT(drOk, ListFilesIn("/t/", "*.*", true, &filesWith, all));
  EXPECT_RESULT(drOk, ListFilesIn("/t", "*.*", true, &filesWithout, all));
  EXPECT_EQ(Entries(filesWithout), Entries(filesWith));
  EXPECT_EQ(8, filesWith.Count());
}

TEST_F(CommonListing, EntriesAlreadyInTheListStayInFront) {
  TStringList list;
  list.Add("first", 7);
  list.Add("second", 8);
  EXPECT_RESULT(drOk, ListDirectories("/t", false, &list));
  EXPECT_RESULT(drOk, ListFiles("/t/*.*", false, &list));
  ASSERT_EQ(6, list.Count());
  EXPECT_EQ("first", list[0]);
  EXPECT_EQ(7, list.Tag(0));
  EXPECT_EQ("second", list[1]);
  EXPECT_EQ(8, list.Tag(1));
  EXPECT_EQ((std::vector<std::string>{"? first", "? second", "D /t/Sub1",
                                      "D /t/sub2", "F /t/a.txt", "F /t/b.txt"}),
            Entries(list));
}

TEST_F(CommonListing, EmptyDirectoryListsNothing) {
  TStringList list;
  EXPECT_RESULT(drOk, ListFiles("/empty/*.*", true, &list));
  EXPECT_RESULT(drOk, ListDirectories("/empty", true, &list));
  EXPECT_EQ(0, list.Count());
}

TEST_F(CommonListing, ListFilesRefusals) {
  struct TRow {
    const char* Mask;
    bool WithList;
    TDeclsResult Expected;
  } const rows[] = {
      {nullptr, true, drNullArgument},
      {"/t/*.*", false, drNullArgument},
      {"/t/", true, drEmptyMask},
      {"", true, drEmptyMask},
      {"\"\"", true, drEmptyMask},
      {"/t/..", true, drEmptyMask},
      {"/missing/*.*", true, drDirNotFound},
      {"/t/a.txt/*.*", true, drDirNotFound},  // a file is no directory
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Mask ? row.Mask : "null mask");
    for (bool recurse : {false, true}) {
      SCOPED_TRACE(recurse ? "recursive" : "flat");
      TStringList list;
      list.Add("keep");
      EXPECT_RESULT(row.Expected, ListFiles(row.Mask, recurse,
                                            row.WithList ? &list : nullptr));
      EXPECT_EQ((std::vector<std::string>{"? keep"}), Entries(list));
    }
  }
}

TEST_F(CommonListing, ListDirectoriesAndListFilesInRefusals) {
  const int all = faReadOnly | faHidden | faDirectory | faArchive;
  struct TRow {
    std::string Dir;
    bool WithList;
    TDeclsResult Expected;
  } const rows[] = {
      {"", true, drEmptyName},
      {"", false, drEmptyName},  // the name is checked before the list
      {"/missing", true, drDirNotFound},
      {"/missing", false, drDirNotFound},
      {"/t/a.txt", true, drDirNotFound},
      {"/t", false, drNullArgument},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE("\"" + row.Dir + "\"" + (row.WithList ? "" : ", no list"));
    TStringList list;
    list.Add("keep");
    TStringList* target = row.WithList ? &list : nullptr;
    EXPECT_RESULT(row.Expected, ListDirectories(row.Dir, true, target));
    EXPECT_RESULT(row.Expected, ListFilesIn(row.Dir, "*.*", true, target, all));
    EXPECT_EQ(1, list.Count());
  }
}

TEST_F(CommonListing, DirectoryThatCannotBeEnumeratedIsReadFailed) {
  fs_.FailList.insert("/t");
  TStringList list;
  EXPECT_RESULT(drReadFailed, ListFiles("/t/*.*", false, &list));
  EXPECT_RESULT(drReadFailed, ListDirectories("/t", false, &list));
  EXPECT_EQ(0, list.Count());
}

// A failure below ends the walk at every level; what was listed before it
// stays, nothing after it is added.
TEST_F(CommonListing, FailureInASubdirectoryEndsTheWholeWalk) {
  fs_.FailList.insert("/t/Sub1/nested");
  TStringList files;
  EXPECT_RESULT(drReadFailed, ListFiles("/t/*.*", true, &files));
  EXPECT_EQ((std::vector<std::string>{"F /t/a.txt", "F /t/b.txt", "D /t/Sub1",
                                      "D /t/sub2", "D /t/Sub1/nested",
                                      "F /t/Sub1/y.txt"}),
            Entries(files));

  fs_.FailList = {"/t/Sub1"};
  TStringList dirs;
  EXPECT_RESULT(drReadFailed, ListDirectories("/t", true, &dirs));
  EXPECT_EQ((std::vector<std::string>{"D /t/Sub1"}), Entries(dirs));
}

// The attribute rule with the fake's hidden flag: hidden files are listed;
// with recursion a hidden directory is listed among the matches but not
// descended into; ListDirectories lists and descends hidden directories. A
// name beginning with '.' is no hidden entry.
TEST(CommonListingHidden, HiddenEntriesFollowTheAttributeRule) {
  TFakeFileSystem fs;
  TInstallFileSystem install(&fs);
  fs.AddFile("/h/plain", "");
  fs.AddFile("/h/hfile", "", true);
  fs.AddDir("/h/hdir", true);
  fs.AddFile("/h/hdir/inner", "");
  fs.AddDir("/h/hdir/deep");
  fs.AddFile("/h/.dot/inner2", "");

  TStringList flat;
  EXPECT_RESULT(drOk, ListFiles("/h/*.*", false, &flat));
  EXPECT_EQ((std::vector<std::string>{"F /h/hfile", "F /h/plain"}),
            Entries(flat));

  TStringList deep;
  EXPECT_RESULT(drOk, ListFiles("/h/*.*", true, &deep));
  EXPECT_EQ((std::vector<std::string>{"D /h/.dot", "D /h/hdir", "F /h/hfile",
                                      "F /h/plain", "F /h/.dot/inner2"}),
            Entries(deep));

  TStringList dirs;
  EXPECT_RESULT(drOk, ListDirectories("/h", true, &dirs));
  EXPECT_EQ(
      (std::vector<std::string>{"D /h/.dot", "D /h/hdir", "D /h/hdir/deep"}),
      Entries(dirs));

  // The set of directories only keeps hidden entries out; the empty set
  // keeps directories out as well.
  TStringList dirSet;
  EXPECT_RESULT(drOk, ListFilesIn("/h", "*.*", false, &dirSet, faDirectory));
  EXPECT_EQ((std::vector<std::string>{"D /h/.dot", "F /h/plain"}),
            Entries(dirSet));
  TStringList noSet;
  EXPECT_RESULT(drOk, ListFilesIn("/h", "*.*", false, &noSet, 0));
  EXPECT_EQ((std::vector<std::string>{"F /h/plain"}), Entries(noSet));
}

TEST(CommonMatchesMask, Wildcards) {
  struct TRow {
    std::string Name;
    std::string Pattern;
    bool Matches;
  } const rows[] = {
      {"abc", "*.*", true},  // "*.*" needs no dot
      {"a.b", "*.*", true},     {".x", "*.*", true},
      {"abc", "*", true},       {"", "*", true},
      {"", "", true},           {"a", "", false},
      {"a.txt", "*.txt", true}, {"a.txt.bak", "*.txt", false},
      {".txt", "*.txt", true},  {"abc", "a?c", true},
      {"ac", "a?c", false},     {"abbc", "a?c", false},
      {"aab", "*ab", true},  // the star has to give a byte back
      {"xaybzb", "*a*b", true}, {"xaybz", "*a*b", false},
      {"ab", "a*b", true},      {"a", "a**", true},
      {"abc", "abc", true},     {"abc", "abd", false},
      {"abc", "ab", false},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE("\"" + row.Name + "\" against \"" + row.Pattern + "\"");
    EXPECT_EQ(row.Matches, MatchesMask(row.Name, row.Pattern));
  }
}
