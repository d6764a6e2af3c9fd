#include <gtest/gtest.h>

#include "Common.h"
#include "FakeFileSystem.h"
#include "TestUtil.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "BlockNames.h"
#include "Declsinfo.h"
#include "Decpack.h"
#include "Decunpack.h"
#include "FloatText.h"
#include "platform/FileStream.h"
#include "platform/FileSystem.h"
#include "platform/FileSystemWrapper.h"
#include "platform/FileTree.h"
#include "platform/InstalledFileSystem.h"
#include "platform/Interrupt.h"
#include "platform/RealFileSystem.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

// A fake file system installed for the object's lifetime.
struct TFakeTree {
  TFakeFileSystem Fs;
  TInstallFileSystem Install{&Fs};
};

class PackTest : public ::testing::Test {
 protected:
  TFakeFileSystem fs_;
  TInstallFileSystem install_{&fs_};
};

// One item of a tree below some base: a path ending in '/' is a directory,
// anything else a file with Contents.
struct TItem {
  std::string Path;
  std::string Contents;
};

void Build(TFakeFileSystem& fs, const std::string& base,
           const std::vector<TItem>& items) {
  fs.AddDir(base);
  for (const TItem& item : items) {
    std::string path = base + "/" + item.Path;
    if (path.back() == '/')
      fs.AddDir(path.substr(0, path.size() - 1));
    else
      fs.AddFile(path, item.Contents);
  }
}

// What write leaves in a fresh stream on the installed file system; the
// result of write goes to *result.
std::string WrittenBy(TFakeFileSystem& fs,
                      const std::function<TDeclsResult(TFileStream*)>& write,
                      TDeclsResult* result) {
  fs.AddDir("/stream");
  {
    TFileStream stream("/stream/out.bin", fmCreate);
    *result = write(&stream);
    stream.Commit();
  }
  std::string bytes = fs.Contents("/stream/out.bin");
  fs.RemoveFile("/stream/out.bin");
  return bytes;
}

// The paths of the fake that look like a temporary output file.
std::vector<std::string> TemporaryFiles(const TFakeFileSystem& fs) {
  std::vector<std::string> found;
  for (const std::string& path : fs.AllPaths())
    if (path.find(".tmp") != std::string::npos)
      found.push_back(path);
  return found;
}

// The 4 bytes of each value, as the packed file holds them.
std::string FloatBytes(const std::vector<float>& values) {
  std::string bytes(values.size() * 4, '\0');
  if (!values.empty())
    memcpy(&bytes[0], values.data(), bytes.size());
  return bytes;
}

// A block directory holding one entry; its chunk is TextSection's block
// {label, id, {1, "entry-text"}}.
void AddBlock(TFakeFileSystem& fs, const std::string& trunkDir,
              const std::string& index, const std::string& label, int id) {
  fs.AddFile(trunkDir + "/[" + index + "]" + label + "_(" + std::to_string(id) +
                 ")/000001_00000010.txt",
             "entry-text");
}

TTestBlock BlockText(const std::string& label, int id) {
  return TTestBlock{label, std::to_string(id), {{1, "entry-text"}}};
}

// ---------------------------------------------------------------------------
// TDeclsTextFiles

TEST_F(PackTest, TextFilesChunkHoldsEntriesInDescendingNumberOrder) {
  const std::string head = "w\n12\n";
  struct {
    const char* What;
    std::vector<TItem> Files;
    std::string Chunk;
  } rows[] = {
      {"three bytes", {{"000007_00000003.txt", "abc"}}, head + "1\n7\n4\nabc"},
      {"CR LF content loses its CRs, the length counts without them",
       {{"000001_00000008.txt", "ab\r\ncd\r\n"}},
       head + "1\n1\n7\nab\ncd\n"},
      {"a NUL ends the content; CRs before it are dropped",
       {{"000001_00000007.txt", std::string("a\rb\0c\rd", 7)}},
       head + "1\n1\n3\nab"},
      {"an empty file gives the length line 1",
       {{"000001_00000000.txt", ""}},
       head + "1\n1\n1\n"},
      {"content beginning with LF keeps it",
       {{"000001_00000002.txt", "\nx"}},
       head + "1\n1\n3\n\nx"},
      {"entries 0, 1, 2 come out 2, 1, 0",
       {{"000000_00000001.txt", "a"},
        {"000001_00000001.txt", "b"},
        {"000002_00000001.txt", "c"}},
       head + "3\n2\n2\nc\n1\n2\nb\n0\n2\na"},
      {"ordered by number, not by text",
       {{"999_a.txt", "n"},
        {"1000_a.txt", "k"},
        {"-3_a.txt", "m"},
        {"5_a.txt", "f"},
        {"1234567_a.txt", "s"}},
       head + "5\n1234567\n2\ns\n1000\n2\nk\n999\n2\nn\n5\n2\nf\n-3\n2\nm"},
      {"equal numbers by descending name",
       {{"5_a.txt", "a"}, {"5_b.txt", "b"}},
       head + "2\n5\n2\nb\n5\n2\na"},
      {"12_notes.txt is entry 12",
       {{"12_notes.txt", "n"}},
       head + "1\n12\n2\nn"},
      {"entry files in a subdirectory count too",
       {{"000004_00000001.txt", "d"}, {"sub/000003_00000001.txt", "c"}},
       head + "2\n4\n2\nd\n3\n2\nc"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.What);
    TFakeTree tree;
    Build(tree.Fs, "/t/00/[001]w_(12)", row.Files);
    TDeclsTextFiles block;
    ASSERT_RESULT(drOk, block.Load("/t/00/[001]w_(12)"));
    EXPECT_EQ(Visible(row.Chunk), Visible(block.Chunk));
    EXPECT_EQ(static_cast<int64_t>(row.Chunk.size()), block.ChunkSize());
  }
}

TEST_F(PackTest, TextFilesFindNameAndIdInTheDirectories) {
  const std::string entry = "000001_00000001.txt";
  struct {
    const char* Dir;  // the block directory, below /t/00
    std::vector<TItem> Files;
    std::string Name;
    int32_t Id;
  } rows[] = {
      {"[001]a", {{"b/c_(5)/" + entry, "e"}}, "a/b/c", 5},
      // The last "_(" holds the id, so "_(" may stand in the name.
      {"[001]ui", {{"menu_(old)_(5)/" + entry, "e"}}, "ui/menu_(old)", 5},
      // One-part names: the block directory's own name carries them.
      {"[001]menu_(5)", {{entry, "e"}}, "menu", 5},
      {"[001]a)b_(5)", {{entry, "e"}}, "a)b", 5},
      {"[001]7_(5)", {{entry, "e"}}, "7", 5},
      {"[001]w_($1F)", {{entry, "e"}}, "w", 31},
      {"[001]w_(-3)", {{entry, "e"}}, "w", -3},
      // A path below the block directory wins over its own name.
      {"[001]x_(3)", {{"c_(5)/" + entry, "e"}}, "x_(3)/c", 5},
      // No hidden names on POSIX: a part beginning with '.' is a part.
      {"[001]a", {{".b_(5)/" + entry, "e"}}, "a/.b", 5},
      {"[001].a_(4)", {{entry, "e"}}, ".a", 4},
      // A file may carry the id too; it is then no entry.
      {"[001]x", {{"a_(7).txt", "id"}, {entry, "e"}}, "x/a", 7},
      // A plain number directory gives the id, nothing of the path...
      {"[001]x", {{"7/" + entry, "e"}}, "x/", 7},
      // ...unless a later path converts too.
      {"[001]x", {{"7/c_(5)/" + entry, "e"}}, "x/7/c", 5},
      {"[001]a", {{"7/b_(5)/" + entry, "e"}}, "a/7/b", 5},
      // Nothing converts: empty name, id -1.
      {"[001]plain", {{entry, "e"}}, "", -1},
      {"[001]x_(5)y", {{entry, "e"}}, "", -1},
      {"[001]x_()", {{entry, "e"}}, "", -1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.Dir) + " holding " + row.Files[0].Path);
    TFakeTree tree;
    Build(tree.Fs, std::string("/t/00/") + row.Dir, row.Files);
    TDeclsTextFiles block;
    ASSERT_RESULT(drOk, block.Load(std::string("/t/00/") + row.Dir));
    EXPECT_EQ(row.Name, block.Name);
    EXPECT_EQ(row.Id, block.Id);
    EXPECT_EQ(
        Visible(row.Name + "\n" + std::to_string(row.Id) + "\n1\n1\n2\ne"),
        Visible(block.Chunk));
  }
}

TEST_F(PackTest, TextFilesLoadFailures) {
  const std::string entry = "000001_00000001.txt";
  struct {
    const char* What;
    std::string Dir;
    std::vector<TItem> Files;
    std::function<void(TFakeFileSystem&)> Fault;
    TDeclsResult Result;
  } rows[] = {
      {"stray readme.txt",
       "[001]w_(1)",
       {{entry, "e"}, {"readme.txt", "r"}},
       nullptr,
       drBadFileNumber},
      {"stray readme.txt deep below",
       "[001]w",
       {{"b/c_(1)/" + entry, "e"}, {"b/readme.txt", "r"}},
       nullptr,
       drBadFileNumber},
      {"file without \"_\"",
       "[001]w_(1)",
       {{"7.txt", "e"}},
       nullptr,
       drBadFileNumber},
      {"[01]x: characters two to four are 01]",
       "[01]x",
       {{entry, "e"}},
       nullptr,
       drBadDirNumber},
      {"[-01]x: negative", "[-01]x", {{entry, "e"}}, nullptr, drBadDirNumber},
      {"[abc]x", "[abc]x", {{entry, "e"}}, nullptr, drBadDirNumber},
      {"[ 01]x passes", "[ 01]x", {{entry, "e"}}, nullptr, drOk},
      {"[$1F]x passes", "[$1F]x", {{entry, "e"}}, nullptr, drOk},
      {"block directory cannot be listed",
       "[001]w_(1)",
       {{entry, "e"}},
       [](TFakeFileSystem& fs) { fs.FailList.insert("/t/00/[001]w_(1)"); },
       drReadFailed},
      {"subdirectory cannot be listed",
       "[001]w",
       {{"b/c_(1)/" + entry, "e"}},
       [](TFakeFileSystem& fs) { fs.FailList.insert("/t/00/[001]w/b"); },
       drReadFailed},
      {"entry file cannot be opened",
       "[001]w_(1)",
       {{entry, "e"}},
       [&](TFakeFileSystem& fs) {
         fs.FailOpen.insert("/t/00/[001]w_(1)/" + entry);
       },
       drReadFailed},
      {"entry file cannot be read",
       "[001]w_(1)",
       {{entry, "e"}},
       [&](TFakeFileSystem& fs) {
         fs.FailRead.insert("/t/00/[001]w_(1)/" + entry);
       },
       drReadFailed},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.What);
    TFakeTree tree;
    Build(tree.Fs, "/t/00/" + row.Dir, row.Files);
    if (row.Fault)
      row.Fault(tree.Fs);
    TDeclsTextFiles block;
    EXPECT_RESULT(row.Result, block.Load("/t/00/" + row.Dir));
  }

  TDeclsTextFiles block;
  EXPECT_RESULT(drEmptyName, block.Load(""));
  EXPECT_RESULT(drDirNotFound, block.Load("/t/00/[001]missing"));
  fs_.AddFile("/t/00/[001]file", "");
  EXPECT_RESULT(drDirNotFound, block.Load("/t/00/[001]file"));
}

// A name line ends at LF or CR, and unpack refuses a ".." part between '/'
// or '\\': a block whose directories spell such a name is refused, wherever
// the byte stands, so that no packed file unpacks to other names. Its
// neighbours that unpack takes as they are still pack.
TEST_F(PackTest, TextFilesRefuseNamesThePackedFormatCannotCarry) {
  const std::string entry = "000001_00000001.txt";
  struct {
    const char* What;
    std::string Dir;  // the block directory, below /t/00
    std::string File;
    TDeclsResult Result;
  } rows[] = {
      {"LF in the first part", "[001]a\nb", "c_(5)/" + entry, drBadName},
      {"CR in a middle part", "[001]a", "m\rn/c_(5)/" + entry, drBadName},
      {"LF in the part with the id", "[001]a", "b\nc_(5)/" + entry, drBadName},
      {"CR LF in a one-part name", "[001]a\r\nb_(5)", entry, drBadName},
      {"LF in a suffix that does not convert", "[001]a",
       "p_(1\n2)/q_(3)/" + entry, drBadName},
      {"LF after the id is not part of the name", "[001]a", "b_(5)\nx/" + entry,
       drOk},
#ifndef _WIN32
      // Only POSIX lets '\\' stand in a directory name.
      {"..\\ inside the part with the id", "[001]a", "..\\b_(5)/" + entry,
       drBadName},
      {"\\..\\ in a one-part name", "[001]a\\..\\b_(5)", entry, drBadName},
      {"\\.. ending a middle part", "[001]a", "m\\../c_(5)/" + entry,
       drBadName},
      {"..\\ right after the bracket", "[001]..\\a_(5)", entry, drOk},
      {"\\.. right before the id", "[001]a\\.._(5)", entry, drOk},
      {"x..\\y", "[001]a", "x..\\y_(5)/" + entry, drOk},
#endif
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.What);
    TFakeTree tree;
    Build(tree.Fs, "/t/00/" + row.Dir, {{row.File, "e"}});
    TDeclsTextFiles block;
    EXPECT_RESULT(row.Result, block.Load("/t/00/" + row.Dir));
    TDeclsPacker packer;
    EXPECT_RESULT(row.Result, packer.Assemble("/t"));
  }
}

// Entries of one number are written from the last name to the first: the
// marks unpack gives repeats, and the ones older versions gave (one more
// '!' for every repeat, however many), both come back in the order of the
// repeats.
TEST_F(PackTest, TextFilesWriteRepeatsInTheOrderOfTheirMarks) {
  auto older = [](int repeats, int64_t length) {
    char digits[16];
    snprintf(digits, sizeof digits, "%08lld", static_cast<long long>(length));
    return "000004_" + std::string(static_cast<size_t>(repeats), '!') + digits +
           ".txt";
  };
  auto current = [](int repeats, int64_t length) {
    return EntryFileName(4, static_cast<uint64_t>(repeats), length);
  };
  const std::function<std::string(int, int64_t)> schemes[] = {older, current};
  for (const auto& name : schemes) {
    TFakeTree tree;
    std::string expected = "w\n1\n24";
    for (int r = 0; r < 24; ++r) {
      // Lengths that differ, so no order can come from them.
      std::string contents =
          std::string(static_cast<size_t>(24 - r), 'c') + std::to_string(r);
      tree.Fs.AddFile("/t/00/[001]w_(1)/" + name(r, contents.size()), contents);
      expected +=
          "\n4\n" + std::to_string(contents.size() + 1) + "\n" + contents;
    }
    TDeclsTextFiles block;
    ASSERT_RESULT(drOk, block.Load("/t/00/[001]w_(1)"));
    EXPECT_EQ(Visible(expected), Visible(block.Chunk));
  }
}

TEST_F(PackTest, TextFilesWithoutEntryFilesLoadButDoNotWrite) {
  Build(fs_, "/t/00/[001]a", {{"b/", ""}, {"b/c_(5)/", ""}});
  TDeclsTextFiles block;
  ASSERT_RESULT(drOk, block.Load("/t/00/[001]a"));
  EXPECT_EQ(0, block.ChunkSize());
  TDeclsResult result;
  std::string written = WrittenBy(
      fs_, [&](TFileStream* s) { return block.Write(s); }, &result);
  EXPECT_RESULT(drNoData, result);
  EXPECT_EQ("", written);
}

TEST_F(PackTest, TextFilesWriteChunksOfTwelveBytesOrMore) {
  // "a\n5\n1\n0\n2\nx" is 11 bytes; one more content byte makes 12.
  struct {
    std::string Contents;
    TDeclsResult Result;
    std::string Written;
  } rows[] = {
      {"x", drNoData, ""},
      {"xy", drOk, "a\n5\n1\n0\n3\nxy\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Contents);
    TFakeTree tree;
    tree.Fs.AddFile("/t/00/[001]a_(5)/000000_00000001.txt", row.Contents);
    TDeclsTextFiles block;
    ASSERT_RESULT(drOk, block.Load("/t/00/[001]a_(5)"));
    TDeclsResult result;
    std::string written = WrittenBy(
        tree.Fs, [&](TFileStream* s) { return block.Write(s); }, &result);
    EXPECT_RESULT(row.Result, result);
    EXPECT_EQ(Visible(row.Written), Visible(written));
  }

  TDeclsTextFiles block;
  EXPECT_RESULT(drNullArgument, block.Write(nullptr));
}

TEST_F(PackTest, TextFilesNeitherListNorFollowSymbolicLinks) {
  fs_.AddFile("/elsewhere/readme.txt", "outside");
  fs_.AddFile("/elsewhere/dir/b_(9)/000002_00000001.txt", "o");
  fs_.AddFile("/t/00/[001]a_(5)/000001_00000001.txt", "e");
  // Listed, the first would be a stray file and the second would carry id 9
  // and a second entry.
  fs_.AddLink("/t/00/[001]a_(5)/readme.txt", "/elsewhere/readme.txt");
  fs_.AddLink("/t/00/[001]a_(5)/sub", "/elsewhere/dir");
  TDeclsTextFiles block;
  ASSERT_RESULT(drOk, block.Load("/t/00/[001]a_(5)"));
  EXPECT_EQ("a", block.Name);
  EXPECT_EQ(5, block.Id);
  EXPECT_EQ(Visible("a\n5\n1\n1\n2\ne"), Visible(block.Chunk));
  for (const std::string& opened : fs_.OpenedForRead)
    EXPECT_EQ(std::string::npos, opened.find("/elsewhere")) << opened;
}

// The names unpack writes are exactly those EntryFileName makes and those
// older versions made (a '!' for every repeat), whatever length they carry;
// anything else pack takes by its number is not one.
TEST(BlockNamesTest, UnpackWritesEntryNameIsEntryFileNamesFormAlone) {
  const struct {
    const char* Name;
    bool Written;
  } rows[] = {
      {"000007_00000026.txt", true},
      {"000007_99999999.txt", true},  // a length the file no longer has
      {"-00003_00000000.txt", true},
      {"-2147483648_00000001.txt", true},
      {"000007_123456789.txt", true},
      {"000007_2147483646.txt", true},
      {"000007_!00000003.txt", true},
      {"000007_!!!!!!!!!00000003.txt", true},
      {"000007_!!!!!!!!!!9999999999_00000003.txt", true},
      {"000007_!!!!!!!!!!0000000000_00000003.txt", true},
      {"000007_!!!!!!!!!!!9999999999999999994_00000003.txt", true},
      {"000007_!!!!!!!!!!00000003.txt", true},  // older: a '!' a repeat
      {"000007_!!!!!!!!!!!!!!!!!!!!00000003.txt", true},
      {"000007_00000026.txt~", false},  // an editor's backup
      {"000007_00000026.txt.bak", false},
      {"000007_00000026.TXT", false},
      {"#000007_00000026.txt#", false},
      {"7_00000026.txt", false},        // fewer than six digits
      {"0000007_00000026.txt", false},  // more than it takes
      {"+00007_00000026.txt", false},
      {"-000003_00000026.txt", false},  // a negative one spells five digits
      {"-0003_00000026.txt", false},
      {"-00000_00000026.txt", false},  // no number spells a zero so
      {"0999999_00000026.txt", false},
      {"1000000_00000026.txt", true},
      {"-2147483649_00000026.txt", false},  // past what a number holds
      {"000007_0000026.txt", false},        // fewer than eight digits
      {"000007_012345678.txt", false},      // more than it takes
      {"000007_2147483647.txt", false},     // longer than an entry can be
      {"000007_.txt", false},
      {"000007_notes.txt", false},
      {"000007_00000026", false},
      {"000007_!.txt", false},
      {"000007_!!!!!!!!!!9999999999_.txt", false},
      {"000007_!!!!!!!!!!999999999_00000003.txt", false},
      {"000007_!!!!!!!!!!!!9999999999999999999_00000003.txt", false},
      {"000007_!!!!!!!!!!9999999999-00000003.txt", false},
      {"000007_ 00000026.txt", false},
      {"x_(5)", false},
  };
  for (const auto& row : rows)
    EXPECT_EQ(row.Written, UnpackWritesEntryName(row.Name)) << row.Name;
  // Every name EntryFileName makes, across its forms, and the length it
  // gives back, which pack reads the file at.
  for (uint64_t repeats : {0ull, 1ull, 9ull, 10ull, 11ull, 10000000009ull,
                           10000000010ull, 10000000011ull, 1ull << 62})
    for (int32_t number : {0, 7, -1, 999999, 1000000, INT32_MAX, INT32_MIN})
      for (int64_t length : {0, 26, 99999999, 100000000, INT32_MAX - 1}) {
        const std::string name = EntryFileName(number, repeats, length);
        EXPECT_TRUE(UnpackWritesEntryName(name)) << name;
        int32_t told = -1;
        EXPECT_TRUE(EntryNameLength(name, &told)) << name;
        EXPECT_EQ(length, told) << name;
      }
  // An older name's marks and code are no part of the length.
  int32_t told = -1;
  EXPECT_TRUE(
      EntryNameLength("000007_!!!!!!!!!!9999999999_00000003.txt", &told));
  EXPECT_EQ(3, told);
}

// ---------------------------------------------------------------------------
// TDeclsTrunk

TEST_F(PackTest, TrunkNumberComesFromTheWholeDirectoryName) {
  struct {
    const char* Dir;
    TDeclsResult Result;
    int32_t Number;
  } rows[] = {
      {"00", drOk, 0},           {"7", drOk, 7},
      {"0x10", drOk, 16},        {" 12", drOk, 12},
      {"-1", drBadDirNumber, 0}, {"5a", drBadDirNumber, 0},
      {"", drEmptyName, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string("\"") + row.Dir + "\"");
    TFakeTree tree;
    std::string dir = std::string("/t/") + row.Dir;
    if (row.Dir[0] != '\0')
      AddBlock(tree.Fs, dir, "001", "a", 1);
    TDeclsTrunk trunk;
    ASSERT_RESULT(row.Result, trunk.Load(row.Dir[0] ? dir : ""));
    if (row.Result != drOk)
      continue;
    EXPECT_EQ(row.Number, trunk.Number);
    ASSERT_TRUE(trunk.Blocks);
    EXPECT_EQ(1, trunk.Blocks->Count());
  }

  TDeclsTrunk trunk;
  EXPECT_RESULT(drDirNotFound, trunk.Load("/t/missing"));
}

TEST_F(PackTest, TrunkWithTrailingSeparatorLoadsTheSame) {
  AddBlock(fs_, "/t/7", "001", "a", 1);
  AddBlock(fs_, "/t/7", "002", "b", 2);
  std::string written[2];
  int i = 0;
  for (const std::string dir : {"/t/7", "/t/7/"}) {
    SCOPED_TRACE(dir);
    TDeclsTrunk trunk;
    ASSERT_RESULT(drOk, trunk.Load(dir));
    EXPECT_EQ(7, trunk.Number);
    TDeclsResult result;
    written[i++] = WrittenBy(
        fs_, [&](TFileStream* s) { return trunk.Write(s); }, &result);
    EXPECT_RESULT(drOk, result);
  }
  EXPECT_EQ(TextSection({{BlockText("a", 1), BlockText("b", 2)}}), written[0]);
  EXPECT_EQ(written[0], written[1]);
}

TEST_F(PackTest, TrunkPassesOverWhatIsNoBlockDirectory) {
  AddBlock(fs_, "/t/0", "001", "a", 1);
  // Each of these would fail the pack with drBadFileNumber if it were taken.
  for (const char* name : {"notes", "x]", "[]x", "[abc]x", "[1a]x"})
    fs_.AddFile(std::string("/t/0/") + name + "/readme.txt", "r");
  fs_.AddFile("/t/0/[002]f_(2)", "a file, not a block");
  TDeclsTrunk trunk;
  ASSERT_RESULT(drOk, trunk.Load("/t/0"));
  ASSERT_EQ(1, trunk.Blocks->Count());
  EXPECT_EQ("a", (*trunk.Blocks)[0]->Name);
}

TEST_F(PackTest, TrunkLetsTheBlockDecideAboutShortBracketNumbers) {
  // [7]x passes the trunk's test (7 is a number); the block's own test reads
  // "7]x" and refuses it.
  fs_.AddFile("/t/0/[7]x/000001_00000001.txt", "e");
  TDeclsTrunk trunk;
  EXPECT_RESULT(drBadDirNumber, trunk.Load("/t/0"));
}

TEST_F(PackTest, EmptyTrunkLoadsAndWritesNothing) {
  fs_.AddDir("/t/3");
  TDeclsTrunk trunk;
  ASSERT_RESULT(drOk, trunk.Load("/t/3"));
  ASSERT_TRUE(trunk.Blocks);
  EXPECT_EQ(0, trunk.Blocks->Count());
  TDeclsResult result;
  std::string written = WrittenBy(
      fs_, [&](TFileStream* s) { return trunk.Write(s); }, &result);
  EXPECT_RESULT(drOk, result);
  EXPECT_EQ("", written);
}

TEST_F(PackTest, TrunkStopsAtTheFirstBlockThatFails) {
  AddBlock(fs_, "/t/0", "001", "a", 1);
  fs_.AddFile("/t/0/[002]b_(2)/readme.txt", "r");
  AddBlock(fs_, "/t/0", "003", "c", 3);
  TDeclsTrunk trunk;
  EXPECT_RESULT(drBadFileNumber, trunk.Load("/t/0"));
  for (const std::string& opened : fs_.OpenedForRead)
    EXPECT_EQ(std::string::npos, opened.find("[003]")) << opened;
}

TEST_F(PackTest, TrunkWritesItsBlockCountThenTheBlocks) {
  TTestTrunk expected;
  for (int i = 1; i <= 12; ++i) {
    char index[8];
    snprintf(index, sizeof index, "%03d", i);
    AddBlock(fs_, "/t/0", index, "b" + std::to_string(i), i);
    expected.push_back(BlockText("b" + std::to_string(i), i));
  }
  TDeclsTrunk trunk;
  ASSERT_RESULT(drOk, trunk.Load("/t/0"));
  TDeclsResult result;
  std::string written = WrittenBy(
      fs_, [&](TFileStream* s) { return trunk.Write(s); }, &result);
  EXPECT_RESULT(drOk, result);
  EXPECT_EQ("12\n", written.substr(0, 3));
  EXPECT_EQ(TextSection({expected}), written);
}

TEST_F(PackTest, TrunkOrdersBlocksByBracketedNumberThenName) {
  // By name, [$0A] would come first and [1000] before [999].
  AddBlock(fs_, "/t/0", "$0A", "j", 10);
  AddBlock(fs_, "/t/0", "1000", "z", 1000);
  AddBlock(fs_, "/t/0", "999", "y", 999);
  AddBlock(fs_, "/t/0", "005", "f", 5);
  AddBlock(fs_, "/t/0", "005", "e", 5);
  AddBlock(fs_, "/t/0", "002", "b", 2);
  TDeclsTrunk trunk;
  ASSERT_RESULT(drOk, trunk.Load("/t/0"));
  TDeclsResult result;
  std::string written = WrittenBy(
      fs_, [&](TFileStream* s) { return trunk.Write(s); }, &result);
  EXPECT_RESULT(drOk, result);
  EXPECT_EQ(TextSection({{BlockText("b", 2), BlockText("e", 5),
                          BlockText("f", 5), BlockText("j", 10),
                          BlockText("y", 999), BlockText("z", 1000)}}),
            written);
}

TEST_F(PackTest, TrunkWriteNeedsAStreamAndALoad) {
  AddBlock(fs_, "/t/0", "001", "a", 1);
  TDeclsTrunk never;
  TDeclsResult result;
  std::string written = WrittenBy(
      fs_, [&](TFileStream* s) { return never.Write(s); }, &result);
  EXPECT_RESULT(drNoData, result);
  EXPECT_EQ("", written);

  TDeclsTrunk trunk;
  ASSERT_RESULT(drOk, trunk.Load("/t/0"));
  EXPECT_RESULT(drNullArgument, trunk.Write(nullptr));
}

TEST_F(PackTest, TrunkListingFailureEndsTheLoad) {
  AddBlock(fs_, "/t/0", "001", "a", 1);
  fs_.FailList.insert("/t/0");
  TDeclsTrunk trunk;
  EXPECT_RESULT(drReadFailed, trunk.Load("/t/0"));
}

// ---------------------------------------------------------------------------
// TDeclsPacker

TEST_F(PackTest, PackerReadsTheFloatFile) {
  const float inf = std::numeric_limits<float>::infinity();
  struct {
    const char* What;
    bool HasFile;
    std::string Text;
    std::string Table;  // the float table bytes expected
  } rows[] = {
      {"numbers, text and an empty line, CR LF", true,
       "0.5\r\nabc\r\n\r\n-2.25\r\n",
       std::string("\x00\x00\x00\x3F\x00\x00\x10\xC0", 8)},
      {"3 bytes are disregarded", true, "1\r\n", ""},
      {"a last line of one character without break is dropped", true, "1\r\n2",
       FloatBytes({1.0f})},
      {"2.0 without break is read", true, "1\r\n2.0", FloatBytes({1, 2})},
      {"infinities", true, "inf\r\n-inf\r\n", FloatBytes({inf, -inf})},
      {"values that %f cannot carry", true, "0.0000001\r\n0.33333334\r\n",
       FloatBytes({1e-7f, 1 / 3.f})},
      {"leading white space", true, "  7.5\n", FloatBytes({7.5f})},
      {"no float file", false, "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.What);
    TFakeTree tree;
    tree.Fs.AddDir("/r");
    tree.Fs.AddDir("/o");
    if (row.HasFile)
      tree.Fs.AddFile("/r/_floats.txt", row.Text);
    TDeclsPacker packer;
    if (row.Table.empty()) {
      // No float and no trunk: nothing to pack.
      EXPECT_RESULT(drNoData, packer.Assemble("/r"));
      EXPECT_EQ(0u, packer.FloatCount);
      continue;
    }
    // Floats alone pack: the header and the table, no text.
    ASSERT_RESULT(drOk, packer.Assemble("/r"));
    EXPECT_EQ(row.Table.size() / 4, packer.FloatCount);
    ASSERT_RESULT(drOk, packer.Write("/o/out.decls"));
    std::string count(4, '\0');
    count[0] = static_cast<char>(row.Table.size() / 4);
    EXPECT_EQ(Visible(std::string(4, '\0') + count + row.Table),
              Visible(tree.Fs.Contents("/o/out.decls")));
  }
}

// The float file is read in pieces: values whose lines straddle the edge
// of a piece, and pieces of every kind of size, give the same table as the
// text unpack writes.
TEST_F(PackTest, PackerReadsTheFloatFileInPiecesOfAnySize) {
  std::mt19937 random(1616u);
  std::vector<float> values = {0.5f, -0.0f, 1e-7f,
                               std::numeric_limits<float>::infinity()};
  for (int i = 0; i < 3000; ++i) {
    uint32_t bits = static_cast<uint32_t>(random());
    if (i % 3 == 0)
      bits &= 0x807FFFFFu;  // a subnormal, the longest lines
    if (((bits >> 23) & 0xFF) == 0xFF)
      bits ^= 0x40000000u;  // finite
    float value;
    memcpy(&value, &bits, sizeof value);
    values.push_back(value);
  }
  std::string text;
  for (float value : values)
    text += FormatFloat(value) + "\r\n";
  for (size_t piece : {size_t{1}, size_t{2}, size_t{9}, size_t{31},
                       size_t{4096}, size_t{65537}, size_t{1} << 18}) {
    SCOPED_TRACE(piece);
    TFakeTree tree;
    tree.Fs.AddFile("/r/_floats.txt", text);
    TDeclsPacker packer;
    packer.FloatPiece = piece;
    ASSERT_RESULT(drOk, packer.Assemble("/r"));
    ASSERT_EQ(values.size(), packer.FloatCount);
    ASSERT_TRUE(packer.Floats);
    ASSERT_EQ(1u, packer.Floats->Runs());
    EXPECT_EQ(0, memcmp(values.data(), packer.Floats->Run(0),
                        values.size() * sizeof(float)));
  }
}

// A table of more values than a run holds is written run after run, the
// last one in part, as the one block of bytes it stands for.
TEST_F(PackTest, PackerWritesAFloatTableOfSeveralRuns) {
  std::vector<float> values;
  std::string text;
  for (size_t i = 0; i < 2 * kFloatRunValues + 5; ++i) {
    values.push_back(static_cast<float>(i % 1000) + 0.5f);
    text += FormatFloat(values.back()) + "\r\n";
  }
  TFakeTree tree;
  tree.Fs.AddFile("/r/_floats.txt", text);
  tree.Fs.AddDir("/o");
  TDeclsPacker packer;
  ASSERT_RESULT(drOk, packer.Assemble("/r"));
  ASSERT_TRUE(packer.Floats);
  EXPECT_EQ(3u, packer.Floats->Runs());
  ASSERT_RESULT(drOk, packer.Write("/o/out.decls"));
  std::string header(8, '\0');
  for (int i = 0; i < 4; ++i)
    header[4 + i] = static_cast<char>(values.size() >> (8 * i));
  EXPECT_EQ(header + FloatBytes(values), tree.Fs.Contents("/o/out.decls"));
}

TEST_F(PackTest, PackerFloatFileThatCannotBeRead) {
  struct {
    const char* What;
    std::function<void(TFakeFileSystem&)> Fault;
    TDeclsResult Result;
  } rows[] = {
      // A float file that is there but cannot be opened would otherwise
      // drop the whole float table without a word.
      {"cannot be opened",
       [](TFakeFileSystem& fs) { fs.FailOpen.insert("/r/_floats.txt"); },
       drReadFailed},
      {"cannot be read",
       [](TFakeFileSystem& fs) { fs.FailRead.insert("/r/_floats.txt"); },
       drReadFailed},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.What);
    TFakeTree tree;
    tree.Fs.AddFile("/r/_floats.txt", "1.5\r\n");
    row.Fault(tree.Fs);
    TDeclsPacker packer;
    EXPECT_RESULT(row.Result, packer.Assemble("/r"));
    EXPECT_EQ(0u, packer.FloatCount);
  }
}

TEST_F(PackTest, PackerWritesTrunksInAscendingNumber) {
  struct {
    const char* What;
    std::vector<std::string> Dirs;
    std::vector<int32_t> Numbers;    // after Write, in order
    std::vector<std::string> Order;  // the directories in written order
  } rows[] = {
      {"00, 01, 10 and backup",
       {"00", "01", "10", "backup"},
       {0, 1, 10},
       {"00", "01", "10"}},
      {"2 and 10, 0x1A is 26",
       {"10", "2", "0x1A"},
       {2, 10, 26},
       {"2", "10", "0x1A"}},
      {"equal numbers by name", {"1", "01", "0"}, {0, 1, 1}, {"0", "01", "1"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.What);
    TFakeTree tree;
    tree.Fs.AddDir("/o");
    for (const std::string& dir : row.Dirs)
      AddBlock(tree.Fs, "/r/" + dir, "001", "t" + dir, 1);
    // Neither a file with a number for a name nor anything below a plain
    // directory is a trunk.
    tree.Fs.AddFile("/r/5", "");
    tree.Fs.AddFile("/r/backup/[001]x_(1)/readme.txt", "r");
    TDeclsPacker packer;
    ASSERT_RESULT(drOk, packer.Assemble("/r"));
    ASSERT_RESULT(drOk, packer.Write("/o/out.decls"));
    std::vector<int32_t> numbers;
    for (int i = 0; i < packer.Trunks->Count(); ++i)
      numbers.push_back((*packer.Trunks)[i]->Number);
    EXPECT_EQ(row.Numbers, numbers);
    std::vector<TTestTrunk> trunks;
    for (const std::string& dir : row.Order)
      trunks.push_back({BlockText("t" + dir, 1)});
    EXPECT_EQ(Visible(PackedFile({}, TextSection(trunks))),
              Visible(tree.Fs.Contents("/o/out.decls")));
  }
}

TEST_F(PackTest, PackerFailedAssembleLeavesItEmpty) {
  fs_.AddFile("/r/_floats.txt", "1.5\r\n2.5\r\n");
  AddBlock(fs_, "/r/00", "001", "a", 1);
  AddBlock(fs_, "/r/-1", "001", "b", 2);
  fs_.AddDir("/o");
  TDeclsPacker packer;
  EXPECT_RESULT(drBadDirNumber, packer.Assemble("/r"));
  EXPECT_EQ("", packer.Path);
  EXPECT_EQ(0u, packer.FloatCount);
  EXPECT_FALSE(packer.Floats);
  EXPECT_FALSE(packer.Trunks);

  std::vector<std::string> before = fs_.AllPaths();
  EXPECT_RESULT(drNoData, packer.Write("/o/out.decls"));
  EXPECT_EQ(before, fs_.AllPaths());
}

TEST_F(PackTest, PackerAssembleFailures) {
  struct {
    const char* What;
    std::string Dir;
    std::function<void(TFakeFileSystem&)> Tree;
    TDeclsResult Result;
  } rows[] = {
      {"empty name", "", nullptr, drEmptyName},
      {"missing directory", "/missing", nullptr, drDirNotFound},
      {"a file, not a directory", "/r",
       [](TFakeFileSystem& fs) { fs.AddFile("/r", ""); }, drDirNotFound},
      {"an entry file deep in the tree without number", "/r",
       [](TFakeFileSystem& fs) {
         fs.AddFile("/r/00/[001]a/b/c_(1)/000001_00000001.txt", "e");
         fs.AddFile("/r/00/[001]a/b/readme.txt", "r");
       },
       drBadFileNumber},
      {"the root cannot be listed", "/r",
       [](TFakeFileSystem& fs) {
         AddBlock(fs, "/r/00", "001", "a", 1);
         fs.FailList.insert("/r");
       },
       drReadFailed},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.What);
    TFakeTree tree;
    if (row.Tree)
      row.Tree(tree.Fs);
    TDeclsPacker packer;
    EXPECT_RESULT(row.Result, packer.Assemble(row.Dir));
    EXPECT_FALSE(packer.Trunks);
  }
}

// A tree that holds neither a float nor a block (most often a directory one
// level too deep or too high) is refused as it is assembled: a header alone
// would replace the old file with one that unpack refuses.
TEST_F(PackTest, PackerWithNothingToPackRefusesAndWritesNothing) {
  struct {
    const char* What;
    std::function<void(TFakeFileSystem&)> Tree;  // below /r
  } rows[] = {
      {"an empty directory", [](TFakeFileSystem&) {}},
      {"no numbered directory",
       [](TFakeFileSystem& fs) {
         fs.AddDir("/r/backup");
         fs.AddFile("/r/backup/00/[001]a_(1)/000001_x.txt", "not a trunk");
       }},
      {"trunk directories without blocks",
       [](TFakeFileSystem& fs) {
         fs.AddDir("/r/00");
         fs.AddDir("/r/01/plain");  // no bracketed number: no block
         fs.AddFile("/r/01/000001_x.txt", "a file is never a block");
       }},
      {"a float file without a number",
       [](TFakeFileSystem& fs) {
         fs.AddFile("/r/_floats.txt", "abc\r\n\r\n");
         fs.AddDir("/r/00");
       }},
      {"one level too deep: the blocks of a trunk",
       [](TFakeFileSystem& fs) { AddBlock(fs, "/r", "001", "a", 1); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.What);
    TFakeTree tree;
    tree.Fs.AddDir("/r");
    row.Tree(tree.Fs);
    tree.Fs.AddFile("/o/out.decls", "OLD");
    const std::vector<std::string> before = tree.Fs.AllPaths();
    TDeclsPacker packer;
    EXPECT_RESULT(drNoData, packer.Assemble("/r"));
    EXPECT_FALSE(packer.Trunks);
    EXPECT_TRUE(packer.Failure.InTree);
    EXPECT_EQ("", packer.Failure.Path);  // the tree's own directory
    EXPECT_EQ("no trunk directory holds a block, and there are no floats",
              packer.Failure.Reason);
    EXPECT_RESULT(drNoData, packer.Write("/o/out.decls"));
    EXPECT_EQ("OLD", tree.Fs.Contents("/o/out.decls"));
    EXPECT_EQ(before, tree.Fs.AllPaths());
  }
}

// One block anywhere is enough, and a trunk without blocks beside it adds
// nothing to the file.
TEST_F(PackTest, PackerWithOneBlockBesideEmptyTrunksPacks) {
  fs_.AddDir("/r/00");
  AddBlock(fs_, "/r/01", "001", "a", 1);
  fs_.AddDir("/r/02");
  fs_.AddDir("/o");
  TDeclsPacker packer;
  ASSERT_RESULT(drOk, packer.Assemble("/r"));
  EXPECT_RESULT(drEmptyName, packer.Write(""));
  ASSERT_RESULT(drOk, packer.Write("/o/out.decls"));
  EXPECT_EQ(PackedFile({}, TextSection({{BlockText("a", 1)}})),
            fs_.Contents("/o/out.decls"));
}

TEST(CompareTrunksTest, OrdersByNumberThenPathMissingLast) {
  TDeclsTrunk one, otherOne, two;
  one.Number = 1;
  one.Path = "/r/01/";
  otherOne.Number = 1;
  otherOne.Path = "/r/1/";
  two.Number = 2;
  two.Path = "/r/0/";  // the number decides before the path
  EXPECT_GT(CompareTrunks(nullptr, &one), 0);
  EXPECT_LT(CompareTrunks(&one, nullptr), 0);
  EXPECT_GT(CompareTrunks(nullptr, nullptr), 0);
  EXPECT_LT(CompareTrunks(&one, &two), 0);
  EXPECT_GT(CompareTrunks(&two, &one), 0);
  EXPECT_LT(CompareTrunks(&one, &otherOne), 0);
  EXPECT_GT(CompareTrunks(&otherOne, &one), 0);
  EXPECT_EQ(0, CompareTrunks(&one, &one));
  TDeclsTrunk negative;
  negative.Number = -5;
  EXPECT_LT(CompareTrunks(&negative, &one), 0);
}

// The write failures: each leaves an existing output file byte for byte and
// no temporary file behind.
TEST_F(PackTest, PackerWriteFailureKeepsTheOldFile) {
  struct {
    const char* What;
    std::string Output;
    bool OldExists;  // /o/out.decls holds "OLD" before
    std::function<void(TFakeFileSystem&)> Setup;  // before Assemble
    TDeclsResult Result;
  } rows[] = {
      {"output is a directory", "/o/dir.decls", true,
       [](TFakeFileSystem& fs) { fs.AddDir("/o/dir.decls"); }, drCreateFailed},
      {"temporary file cannot be created", "/o/out.decls", true,
       [](TFakeFileSystem& fs) { fs.FailCreate.insert("/o/~decls0.tmp"); },
       drCreateFailed},
      {"permission bits cannot be kept", "/o/out.decls", true,
       [](TFakeFileSystem& fs) { fs.FailPermissions = true; }, drCreateFailed},
      {"output directory missing", "/nowhere/out.decls", true, nullptr,
       drCreateFailed},
      {"disk full", "/o/out.decls", true,
       [](TFakeFileSystem& fs) { fs.DiskSpace = 20; }, drWriteFailed},
      {"disk full at the first byte", "/o/out.decls", true,
       [](TFakeFileSystem& fs) { fs.DiskSpace = 0; }, drWriteFailed},
      {"sync fails", "/o/out.decls", true,
       [](TFakeFileSystem& fs) { fs.FailSync = true; }, drWriteFailed},
      {"close fails", "/o/out.decls", true,
       [](TFakeFileSystem& fs) { fs.FailClose = true; }, drWriteFailed},
      {"rename fails over an existing output", "/o/out.decls", true,
       [](TFakeFileSystem& fs) { fs.FailRename = true; }, drDeleteFailed},
      {"rename fails, no output before", "/o/new.decls", false,
       [](TFakeFileSystem& fs) { fs.FailRename = true; }, drCreateFailed},
      {"existing output cannot be replaced", "/o/out.decls", true,
       [](TFakeFileSystem& fs) { fs.Unreplaceable.insert("/o/out.decls"); },
       drDeleteFailed},
      {"a block without entry files", "/o/out.decls", true,
       [](TFakeFileSystem& fs) { fs.AddDir("/r/00/[002]b/c_(2)"); }, drNoData},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.What);
    TFakeTree tree;
    tree.Fs.AddFile("/r/_floats.txt", "1.5\r\n");
    AddBlock(tree.Fs, "/r/00", "001", "a", 1);
    AddBlock(tree.Fs, "/r/01", "001", "b", 2);
    if (row.OldExists)
      tree.Fs.AddFile("/o/out.decls", "OLD");
    else
      tree.Fs.AddDir("/o");
    if (row.Setup)
      row.Setup(tree.Fs);
    TDeclsPacker packer;
    ASSERT_RESULT(drOk, packer.Assemble("/r"));
    EXPECT_RESULT(row.Result, packer.Write(row.Output));
    if (row.OldExists) {
      EXPECT_EQ("OLD", tree.Fs.Contents("/o/out.decls"));
    }
    if (row.Output == "/o/dir.decls") {
      EXPECT_TRUE(tree.Fs.HasDir(row.Output));
    } else if (row.Output != "/o/out.decls") {
      EXPECT_FALSE(tree.Fs.Exists(row.Output));
    }
    EXPECT_EQ(std::vector<std::string>(), TemporaryFiles(tree.Fs));
    // An interrupt guard, once set, is released again.
    if (!tree.Fs.InterruptPaths.empty()) {
      EXPECT_EQ("", tree.Fs.InterruptPaths.back());
    }
  }
}

TEST_F(PackTest, PackerWriteReplacesTheOldFile) {
  AddBlock(fs_, "/r/00", "001", "a", 1);
  fs_.AddFile("/o/out.decls", "OLD");
  TDeclsPacker packer;
  ASSERT_RESULT(drOk, packer.Assemble("/r"));
  ASSERT_RESULT(drOk, packer.Write("/o/out.decls"));
  EXPECT_EQ(PackedFile({}, TextSection({{BlockText("a", 1)}})),
            fs_.Contents("/o/out.decls"));
  // The temporary file stood beside the output, removed by an interrupt
  // until the rename.
  EXPECT_EQ(std::vector<std::string>{"/o/~decls0.tmp"}, fs_.OpenedForWrite);
  EXPECT_EQ(std::vector<std::string>({"/o/~decls0.tmp", ""}),
            fs_.InterruptPaths);
  EXPECT_EQ(std::vector<std::string>(), TemporaryFiles(fs_));
  // Write changes nothing but the order of the trunks: a second one gives
  // the same bytes.
  ASSERT_RESULT(drOk, packer.Write("/o/again.decls"));
  EXPECT_EQ(fs_.Contents("/o/out.decls"), fs_.Contents("/o/again.decls"));
}

TEST_F(PackTest, PackerWritesAgainAfterAFailedWrite) {
  AddBlock(fs_, "/r/00", "001", "a", 1);
  fs_.AddFile("/r/_floats.txt", "1.5\r\n");
  fs_.AddFile("/o/out.decls", "OLD");
  TDeclsPacker packer;
  ASSERT_RESULT(drOk, packer.Assemble("/r"));
  fs_.DiskSpace = 12;
  EXPECT_RESULT(drWriteFailed, packer.Write("/o/out.decls"));
  fs_.DiskSpace = -1;
  ASSERT_RESULT(drOk, packer.Write("/o/out.decls"));
  EXPECT_EQ(PackedFile({1.5f}, TextSection({{BlockText("a", 1)}})),
            fs_.Contents("/o/out.decls"));
}

// Names that are taken, by another pack or left by killed ones (also in the
// form older versions used), are passed over however many there are, and
// none of them is touched.
TEST_F(PackTest, PackerLeavesAnotherTemporaryFileAlone) {
  AddBlock(fs_, "/r/00", "001", "a", 1);
  fs_.AddFile("/o/~decls0.tmp", "MINE");
  for (int n = 1; n <= 100; ++n) {
    fs_.AddFile("/o/~decls" + std::to_string(n) + ".tmp", "left");
    fs_.AddFile("/o/out.decls.~" + std::to_string(n - 1) + ".tmp", "old");
  }
  const std::vector<std::string> before = fs_.AllPaths();
  TDeclsPacker packer;
  ASSERT_RESULT(drOk, packer.Assemble("/r"));
  ASSERT_RESULT(drOk, packer.Write("/o/out.decls"));
  EXPECT_EQ("MINE", fs_.Contents("/o/~decls0.tmp"));
  EXPECT_EQ(PackedFile({}, TextSection({{BlockText("a", 1)}})),
            fs_.Contents("/o/out.decls"));
  EXPECT_EQ(std::vector<std::string>{"/o/~decls101.tmp"}, fs_.OpenedForWrite);
  std::vector<std::string> after = fs_.AllPaths();
  after.erase(std::find(after.begin(), after.end(), "/o/out.decls"));
  EXPECT_EQ(before, after);
}

// The replacement is given the old file's permission bits, and a new output
// those of a new file.
TEST_F(PackTest, PackerKeepsThePermissionBitsOfTheFileItReplaces) {
  const int kNone = -1;
  for (int mode : {0600, 0640, 0755, 0444 | 0200, kNone}) {
    SCOPED_TRACE(mode);
    TFakeTree tree;
    AddBlock(tree.Fs, "/r/00", "001", "a", 1);
    tree.Fs.AddDir("/o");
    if (mode != kNone) {
      tree.Fs.AddFile("/o/out.decls", "OLD");
      tree.Fs.SetMode("/o/out.decls", mode);
    }
    TDeclsPacker packer;
    ASSERT_RESULT(drOk, packer.Assemble("/r"));
    ASSERT_RESULT(drOk, packer.Write("/o/out.decls"));
    EXPECT_EQ(mode == kNone ? 0644 : mode, tree.Fs.Mode("/o/out.decls"));
  }
}

// Forwards to another file system and counts the writes made to files
// opened for writing by path (as the pack opens its output).
class TCountingFileSystem : public TFileSystemWrapper {
 public:
  explicit TCountingFileSystem(TFileSystem* inner)
      : TFileSystemWrapper(inner) {}
  int Writes = 0;
  // Told of each file opened for writing ("made") and, before each call on
  // it, of the call ("Write", "SetPermissions", "Sync", "Close"), with the
  // path it was opened by; when set.
  std::function<void(const std::string& call, const std::string& path)> OnFile;

  std::unique_ptr<TWriteFile> OpenWrite(const std::string& p,
                                        bool exclusive) override {
    std::unique_ptr<TWriteFile> file = Target()->OpenWrite(p, exclusive);
    if (!file)
      return nullptr;
    if (OnFile)
      OnFile("made", p);
    return std::make_unique<TCounted>(std::move(file), this, p);
  }

 private:
  class TCounted : public TWriteFile {
   public:
    TCounted(std::unique_ptr<TWriteFile> file, TCountingFileSystem* fs,
             std::string path)
        : file_(std::move(file)), fs_(fs), path_(std::move(path)) {}
    int64_t Write(const void* buffer, int64_t count) override {
      Told("Write");
      ++fs_->Writes;
      return file_->Write(buffer, count);
    }
    int64_t WriteGather(const TWriteSlice* slices, int count) override {
      Told("Write");
      ++fs_->Writes;
      return file_->WriteGather(slices, count);
    }
    bool Sync() override {
      Told("Sync");
      return file_->Sync();
    }
    bool Close() override {
      Told("Close");
      return file_->Close();
    }
    bool SetPermissions(int mode) override {
      Told("SetPermissions");
      return file_->SetPermissions(mode);
    }
    TFileIdentity Identity() override { return file_->Identity(); }

   private:
    void Told(const char* call) {
      if (fs_->OnFile)
        fs_->OnFile(call, path_);
    }
    std::unique_ptr<TWriteFile> file_;
    TCountingFileSystem* fs_;
    std::string path_;
  };
};

TEST(PackerIoTest, ReadsEachEntryOnceAndWritesInFewLargeWrites) {
  TFakeFileSystem fake;
  TCountingFileSystem counting(&fake);
  TInstallFileSystem install(&counting);
  fake.AddDir("/o");
  std::vector<TTestTrunk> trunks(3);
  int entries = 0;
  for (int t = 0; t < 3; ++t) {
    for (int b = 1; b <= 100; ++b) {
      char index[8];
      snprintf(index, sizeof index, "%03d", b);
      std::string dir = "/r/0" + std::to_string(t) + "/[" + index + "]n_(" +
                        std::to_string(b) + ")/";
      fake.AddFile(dir + "000001_00000005.txt", "first");
      fake.AddFile(dir + "000002_00000006.txt", "second");
      entries += 2;
      trunks[t].push_back(
          TTestBlock{"n", std::to_string(b), {{2, "second"}, {1, "first"}}});
    }
  }
  TDeclsPacker packer;
  ASSERT_RESULT(drOk, packer.Assemble("/r"));
  EXPECT_EQ(static_cast<size_t>(entries), fake.OpenedForRead.size());
  ASSERT_RESULT(drOk, packer.Write("/o/out.decls"));
  std::string expected = PackedFile({}, TextSection(trunks));
  EXPECT_EQ(expected, fake.Contents("/o/out.decls"));
  // Some 1,500 pieces of text, well under a megabyte: a couple of writes.
  EXPECT_LE(counting.Writes, 2) << expected.size() << " bytes";
}

// The temporary file is open to its owner alone from the moment it is made
// until every byte is in it; only then does it take the bits of the file it
// replaces, or of a new file. Another user who opens it early gets nothing,
// whatever the old file allowed.
TEST(PackerPermissionsTest, TheTemporaryFileIsOpenToItsOwnerAloneWhileWritten) {
  const int kNone = -1;
#ifdef _WIN32
  const bool systems[] = {false};
#else
  const bool systems[] = {false, true};  // the fake, the real one
  const mode_t mask = umask(0);
  umask(mask);
#endif
  for (bool real : systems) {
    for (int mode : {0600, 0640, 0644, 0755, kNone}) {
      SCOPED_TRACE(std::string(real ? "real" : "fake") + " " +
                   std::to_string(mode));
      TFakeFileSystem fake;
      TTempDir tmp;
      std::string root = "/r", out = "/o/out.decls";
      std::function<int(const std::string&)> modeOf =
          [&](const std::string& p) { return fake.Mode(p); };
      int expected = mode == kNone ? 0644 : mode;
      if (real) {
#ifndef _WIN32
        root = tmp / "r";
        out = tmp / "out.decls";
        ASSERT_TRUE(ForceDirectories(root + "/00/[001]a_(1)"));
        WriteBytes(root + "/00/[001]a_(1)/000001_x.txt", "entry-text");
        if (mode != kNone) {
          WriteBytes(out, "OLD");
          ASSERT_EQ(0, chmod(out.c_str(), static_cast<mode_t>(mode)));
        }
        modeOf = [](const std::string& p) {
          struct stat st;
          return stat(p.c_str(), &st) == 0
                     ? static_cast<int>(st.st_mode & 07777)
                     : -1;
        };
        if (mode == kNone)
          expected = static_cast<int>(0666 & ~mask);
#endif
      } else {
        AddBlock(fake, "/r/00", "001", "a", 1);
        fake.AddDir("/o");
        if (mode != kNone) {
          fake.AddFile(out, "OLD");
          fake.SetMode(out, mode);
        }
      }
      TCountingFileSystem watching(real ? RealFileSystem() : &fake);
      std::vector<std::string> seen;  // "call mode" while it was written
      watching.OnFile = [&](const std::string& call, const std::string& p) {
        if (call != "Sync" && call != "Close")
          seen.push_back(call + " " + std::to_string(modeOf(p)));
      };
      TInstallFileSystem install(&watching);
      TDeclsPacker packer;
      ASSERT_RESULT(drOk, packer.Assemble(root));
      ASSERT_RESULT(drOk, packer.Write(out));
      const std::string owner = std::to_string(0600);
      EXPECT_EQ((std::vector<std::string>{"made " + owner, "Write " + owner,
                                          "SetPermissions " + owner}),
                seen);
      EXPECT_EQ(expected, modeOf(out));
    }
  }
}

// Making the temporary file and arming its removal on an interrupt is one
// step for an interrupt, and so are disarming it and the rename (or the
// removal after a failure): the interrupt waits until they are done, so it
// never finds the file made but unguarded.
TEST_F(PackTest, PackerMakesGuardsAndRenamesItsFileWithInterruptsHeld) {
  const std::string made0 = "OpenWrite /o/~decls0.tmp";
  const std::string armed0 = "RemoveOnInterrupt /o/~decls0.tmp";
  const std::string disarmed = "RemoveOnInterrupt ";
  // The look that tells the file under its name is still the pack's own.
  const std::string parent = "OpenDir /o";
  const std::string look0 = "StatAt /o/~decls0.tmp";
  struct {
    const char* What;
    std::function<void(TFakeFileSystem&)> Setup;  // after Assemble
    TDeclsResult Result;
    std::vector<std::string> Held;  // the calls made while held
  } rows[] = {
      {"a pack that succeeds",
       nullptr,
       drOk,
       {made0, armed0, disarmed, parent, look0, "Rename /o/~decls0.tmp"}},
      {"the first name taken",
       [](TFakeFileSystem& fs) { fs.AddFile("/o/~decls0.tmp", "other"); },
       drOk,
       {made0, "OpenWrite /o/~decls1.tmp", "RemoveOnInterrupt /o/~decls1.tmp",
        disarmed, parent, "StatAt /o/~decls1.tmp", "Rename /o/~decls1.tmp"}},
      {"a write that fails",
       [](TFakeFileSystem& fs) { fs.DiskSpace = 0; },
       drWriteFailed,
       {made0, armed0, disarmed, parent, look0, "RemoveFile /o/~decls0.tmp"}},
      {"a rename that fails",
       [](TFakeFileSystem& fs) { fs.FailRename = true; },
       drDeleteFailed,
       {made0, armed0, disarmed, parent, look0, "Rename /o/~decls0.tmp",
        "Stat /o/out.decls", disarmed, parent, look0,
        "RemoveFile /o/~decls0.tmp"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.What);
    TFakeTree tree;
    AddBlock(tree.Fs, "/r/00", "001", "a", 1);
    tree.Fs.AddFile("/o/out.decls", "OLD");
    TDeclsPacker packer;
    ASSERT_RESULT(drOk, packer.Assemble("/r"));
    if (row.Setup)
      row.Setup(tree.Fs);
    EXPECT_RESULT(row.Result, packer.Write("/o/out.decls"));
    EXPECT_EQ(row.Held, tree.Fs.HeldCalls);
    EXPECT_EQ(0, InterruptHolds());
  }
}

// Another pack beside this one makes ~decls0.tmp first and renames it away
// right after this one found the name taken. A second look would find the
// name free and take the failure for the directory's: the next number is
// taken instead, and the pack succeeds.
TEST_F(PackTest, PackerTakesTheNextNumberWhenTheNameIsTaken) {
  AddBlock(fs_, "/r/00", "001", "a", 1);
  fs_.AddFile("/o/out.decls", "OLD");
  fs_.AddFile("/o/~decls0.tmp", "the other pack's");
  TDeclsPacker packer;
  ASSERT_RESULT(drOk, packer.Assemble("/r"));
  bool refused = false;
  fs_.BeforeCall = [&](const std::string& op, const std::string& key) {
    if (refused) {
      refused = false;
      fs_.Move("/o/~decls0.tmp", "/o/out.decls");  // the other one is done
    }
    refused = op == "OpenWrite" && key == "/o/~decls0.tmp";
  };
  ASSERT_RESULT(drOk, packer.Write("/o/out.decls"));
  fs_.BeforeCall = nullptr;
  EXPECT_EQ(PackedFile({}, TextSection({{BlockText("a", 1)}})),
            fs_.Contents("/o/out.decls"));
  EXPECT_EQ((std::vector<std::string>{"/o/~decls1.tmp"}), fs_.OpenedForWrite);
  EXPECT_EQ(std::vector<std::string>(), TemporaryFiles(fs_));
}

// A symbolic link as the output is followed: the file it leads to gets the
// new bytes in its own directory and keeps its bits, and the link stays a
// link. One that leads to no file is refused, and nothing is made.
TEST_F(PackTest, PackerReplacesTheFileALinkLeadsTo) {
  const std::string packed = PackedFile({}, TextSection({{BlockText("a", 1)}}));
  struct {
    const char* What;
    std::function<void(TFakeFileSystem&)> Setup;  // /o/out.decls and more
    TDeclsResult Result;
    std::string Written;  // the file that holds the new bytes, if any
  } rows[] = {
      {"a link to a file in another directory",
       [](TFakeFileSystem& fs) { fs.AddLink("/o/out.decls", "/t/real.decls"); },
       drOk, "/t/real.decls"},
      {"a link to a link to that file",
       [](TFakeFileSystem& fs) {
         fs.AddLink("/o/out.decls", "/o/next");
         fs.AddLink("/o/next", "/t/real.decls");
       },
       drOk, "/t/real.decls"},
      {"a link that leads nowhere",
       [](TFakeFileSystem& fs) { fs.AddLink("/o/out.decls", "/t/missing"); },
       drCreateFailed, ""},
      {"a link to a directory",
       [](TFakeFileSystem& fs) { fs.AddLink("/o/out.decls", "/t"); },
       drCreateFailed, ""},
      {"a link to a file that cannot be replaced",
       [](TFakeFileSystem& fs) {
         fs.AddLink("/o/out.decls", "/t/real.decls");
         fs.Unreplaceable.insert("/t/real.decls");
       },
       drDeleteFailed, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.What);
    TFakeTree tree;
    AddBlock(tree.Fs, "/r/00", "001", "a", 1);
    tree.Fs.AddFile("/t/real.decls", "OLD");
    tree.Fs.SetMode("/t/real.decls", 0640);
    row.Setup(tree.Fs);
    TDeclsPacker packer;
    ASSERT_RESULT(drOk, packer.Assemble("/r"));
    const std::vector<std::string> before = tree.Fs.AllPaths();
    EXPECT_RESULT(row.Result, packer.Write("/o/out.decls"));
    EXPECT_EQ(before, tree.Fs.AllPaths()) << "the link is not replaced";
    EXPECT_EQ(static_cast<int>(TEntryKind::kOther),
              static_cast<int>(tree.Fs.LinkStat("/o/out.decls")));
    EXPECT_EQ(row.Written.empty() ? "OLD" : packed,
              tree.Fs.Contents("/t/real.decls"));
    EXPECT_EQ(0640, tree.Fs.Mode("/t/real.decls"));
    if (!row.Written.empty()) {
      EXPECT_EQ((std::vector<std::string>{"/t/~decls0.tmp"}),
                tree.Fs.OpenedForWrite);
    } else {
      EXPECT_EQ(std::vector<std::string>(), tree.Fs.OpenedForWrite);
      EXPECT_NE("", packer.Failure.Reason);
    }
  }
}

// The header counts the floats in 32 bits. A float file with more values
// than that is refused as it is read, before the count could wrap; the
// limit is lowered here, since the text that passes the real one would be
// larger than 8 GB.
TEST_F(PackTest, PackerRefusesMoreFloatsThanTheHeaderCanCount) {
  EXPECT_EQ(UINT32_MAX, TDeclsPacker().MaxFloats);
  struct {
    const char* What;
    std::string Text;
    TDeclsResult Result;
    uint32_t Count;
  } rows[] = {
      {"fewer values than the limit", "1\r\n2\r\n", drOk, 2},
      {"as many as the limit, and lines that hold none",
       "1\r\nx\r\n2\r\n\r\n3\r\n", drOk, 3},
      {"one more than the limit", "1\r\n2\r\n3\r\n4\r\n", drReadFailed, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.What);
    TFakeTree tree;
    tree.Fs.AddFile("/r/_floats.txt", row.Text);
    TDeclsPacker packer;
    packer.MaxFloats = 3;
    EXPECT_RESULT(row.Result, packer.Assemble("/r"));
    EXPECT_EQ(row.Count, packer.FloatCount);
    if (row.Result != drOk) {
      EXPECT_EQ("_floats.txt", packer.Failure.Path);
      EXPECT_EQ("more values than a packed file can count (3)",
                packer.Failure.Reason);
      EXPECT_FALSE(packer.Floats);
    }
  }
}

}  // namespace
