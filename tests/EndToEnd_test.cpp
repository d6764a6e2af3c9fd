// The built program run in a fresh temporary directory: exact standard
// output, exit status and the tree left on disk.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Common.h"
#include "TestUtil.h"
#include "platform/FileSystem.h"
#include "platform/FileTree.h"

#ifdef _WIN32
#include "WinApi.h"
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// The name the program calls itself in its usage text.
#ifdef _WIN32
const char kExeName[] = "decls.exe";
#else
const char kExeName[] = "decls";
#endif

// Writes files (relative path -> contents) and empty directories below
// root, making parents as needed.
void MakeTree(const TTempDir& root,
              const std::map<std::string, std::string>& files,
              const std::vector<std::string>& dirs = {}) {
  for (const std::string& dir : dirs)
    ASSERT_TRUE(ForceDirectories(root / dir)) << dir;
  for (const auto& file : files) {
    std::string path = root / file.first;
    ASSERT_TRUE(ForceDirectories(ExtractDriveDir(path))) << file.first;
    WriteBytes(path, file.second);
  }
}

// A packed file with floats, a nested and a one-part name, a negative and
// an empty entry, and contents that begin with LF.
std::string SmallFile() {
  return PackedFile({1.0f, -0.5f, 1e-7f},
                    TextSection({
                        {{"w/p", "12", {{7, "abc\ndef"}, {-3, ""}}}},
                        {{"solo", "4", {{2, "\nx"}}}},
                    }));
}

// What SmallFile unpacks to.
const std::map<std::string, std::string> kSmallTree = {
    {"_floats.txt", "1.000000\r\n-0.500000\r\n0.0000001\r\n"},
    {"00/[001]w/p_(12)/000007_00000007.txt", "abc\ndef"},
    {"00/[001]w/p_(12)/-00003_00000000.txt", ""},
    {"01/[001]solo_(4)/000002_00000002.txt", "\nx"},
};

const std::vector<std::string> kSmallListing = {
    "00/",
    "00/[001]w/",
    "00/[001]w/p_(12)/",
    "00/[001]w/p_(12)/-00003_00000000.txt",
    "00/[001]w/p_(12)/000007_00000007.txt",
    "01/",
    "01/[001]solo_(4)/",
    "01/[001]solo_(4)/000002_00000002.txt",
    "_floats.txt",
};

// The listing of root with prefix before every path of listing.
std::vector<std::string> Below(const std::string& prefix,
                               const std::vector<std::string>& listing) {
  std::vector<std::string> out;
  for (const std::string& path : listing)
    out.push_back(prefix + path);
  return out;
}

std::vector<std::string> Concat(std::vector<std::string> a,
                                const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  std::sort(a.begin(), a.end());
  return a;
}

TEST(EndToEndTest, UnpackWritesTheTree) {
  TTempDir tmp;
  WriteBytes(tmp / "small.decls", SmallFile());
  TRunResult run = RunProgram({"u", "small.decls"}, tmp.Path());
  EXPECT_EQ(UnpackOk("small.decls", tmp / "_small.decls"), run.Output);
  EXPECT_EQ(1, run.Status);
  EXPECT_EQ(Concat({"_small.decls/", "small.decls"},
                   Below("_small.decls/", kSmallListing)),
            TreeListing(tmp.Path()));
  for (const auto& file : kSmallTree)
    EXPECT_EQ(file.second, ReadBytes(tmp / ("_small.decls/" + file.first)))
        << file.first;
}

TEST(EndToEndTest, PackWritesTheFile) {
  TTempDir tmp;
  MakeTree(tmp, {{"tree/_floats.txt", kSmallTree.at("_floats.txt")}});
  for (const auto& file : kSmallTree)
    MakeTree(tmp, {{"tree/" + file.first, file.second}});
  TRunResult run = RunProgram({"p", "out.decls", "tree"}, tmp.Path());
  EXPECT_EQ(PackOk("out.decls", tmp / "tree"), run.Output);
  EXPECT_EQ(1, run.Status);
  EXPECT_EQ(SmallFile(), ReadBytes(tmp / "out.decls"));
  EXPECT_EQ(Concat({"out.decls", "tree/"}, Below("tree/", kSmallListing)),
            TreeListing(tmp.Path()));
}

struct TFailRow {
  const char* Label;
  std::map<std::string, std::string> Files;  // set up before the run
  std::vector<std::string> Dirs;             // empty directories
  std::vector<std::string> Args;
  // The expected output, given the temporary directory.
  std::function<std::string(const TTempDir&)> Output;
  int Status;           // the exit status on POSIX
  TDeclsResult Result;  // the code, which is the exit status on Windows
};

// Each failure ends with its own exit status and leaves the tree exactly as
// it was set up: nothing written, nothing removed.
TEST(EndToEndTest, FailuresEndWithTheirExitStatus) {
  const std::string block = "tree/00/[001]a_(5)/";
  const std::map<std::string, std::string> goodTree = {
      {"tree/_floats.txt", "1.000000\r\n"},
      {block + "000001_00000003.txt", "abc"},
  };
  auto with = [&](std::map<std::string, std::string> extra) {
    extra.insert(goodTree.begin(), goodTree.end());
    return extra;
  };
  const TFailRow rows[] = {
      {"usage",
       {},
       {},
       {},
       [](const TTempDir&) {
         return Banner() + UsageText(kExeName) + "KTHXBYE\n";
       },
       6,
       drUsageShown},
      {"unknown command",
       {{"f.decls", SmallFile()}},
       {},
       {"x", "f.decls"},
       [](const TTempDir&) {
         return Banner() + Lines({"VISIBLE MESSAGE", "  Unknown <command>: x.",
                                  "KTHXBYE"});
       },
       2,
       drUnknownCommand},
      {"bad header",
       {{"f.decls", PackedFileWithHeader(1, 0, "1\na\n1\n0\n")},
        {"_f.decls/keep.txt", "kept"}},
       {},
       {"u", "f.decls"},
       [](const TTempDir&) {
         return Banner() +
                Lines({"PLZ OPEN FILE \"f.decls\"?", "O NOES",
                       "VISIBLE MESSAGE",
                       "  Error loading input file: f.decls.", "KTHXBYE"});
       },
       42,
       drBadHeader},
      {"stray readme.txt in a block directory",
       with({{block + "readme.txt", "notes"}}),
       {},
       {"p", "out.decls", "tree"},
       [](const TTempDir& t) {
         return PackHead("out.decls", t / "tree") + "KTHXBYE\n";
       },
       51,
       drBadFileNumber},
      {"trunk directory named -1",
       with({{"tree/-1/[001]b_(6)/000001_00000003.txt", "xyz"}}),
       {},
       {"p", "out.decls", "tree"},
       [](const TTempDir& t) {
         return PackHead("out.decls", t / "tree") + "KTHXBYE\n";
       },
       65,
       drBadDirNumber},
      {"block directory [01]x",
       with({{"tree/00/[01]x/000001_00000003.txt", "xyz"}}),
       {},
       {"p", "out.decls", "tree"},
       [](const TTempDir& t) {
         return PackHead("out.decls", t / "tree") + "KTHXBYE\n";
       },
       65,
       drBadDirNumber},
#ifndef _WIN32
      // Windows has no line break in a name.
      {"line feed in a block directory name",
       with({{"tree/00/[002]b\nc_(6)/000001_00000003.txt", "xyz"}}),
       {},
       {"p", "out.decls", "tree"},
       [](const TTempDir& t) {
         return PackHead("out.decls", t / "tree") + "KTHXBYE\n";
       },
       70,
       drBadName},
#endif
      {"block directory without entry files",
       goodTree,
       {"tree/00/[002]x"},
       {"p", "out.decls", "tree"},
       [](const TTempDir& t) { return PackOk("out.decls", t / "tree"); },
       14,
       drNoData},
      {"missing input directory, old output kept",
       {{"out.decls", "old bytes"}},
       {},
       {"p", "out.decls", "tree"},
       [](const TTempDir& t) {
         return Banner() + Lines({"IZ FILE \"out.decls\"?", "VISIBLE MESSAGE",
                                  "  Removing old file...", "TRASH out.decls",
                                  "PLZ OPEN DIR \"" + t / "tree" + "\"?",
                                  "O NOES", "VISIBLE MESSAGE",
                                  " The input directory \"" + t / "tree" +
                                      "\" does not exist.",
                                  "KTHXBYE"});
       },
       64,
       drDirNotFound},
      {"output under a missing directory",
       goodTree,
       {},
       {"p", "missing/dir/out.decls", "tree"},
       [](const TTempDir& t) {
         return Banner() +
                Lines({"IZ FILE \"missing/dir/out.decls\"?",
                       "PLZ OPEN DIR \"" + t / "tree" + "\"?", "AWSUM THX",
                       "VISIBLE MESSAGE", "  Assembling chucks into memory...",
                       "VISIBLE MESSAGE", "  Writing packed file...",
                       "KTHXBYE"});
       },
       33,
       drCreateFailed},
      {"unpack into the current directory",
       {{"f.decls", SmallFile()}, {"other.txt", "mine"}},
       {"sub"},
       {"u", "f.decls", "."},
       [](const TTempDir& t) {
         return Banner() +
                Lines({"PLZ OPEN FILE \"f.decls\"?", "AWSUM THX",
                       "IZ DIR " + t.Path() + "?", "O NOES", "VISIBLE MESSAGE",
                       "  Refusing to remove " + t.Path() +
                           ": it holds the input file or the current "
                           "directory.",
                       "KTHXBYE"});
       },
       69,
       drUnsafeTarget},
  };
  for (const TFailRow& row : rows) {
    SCOPED_TRACE(row.Label);
    TTempDir tmp;
    MakeTree(tmp, row.Files, row.Dirs);
    std::vector<std::string> before = TreeListing(tmp.Path());
    TRunResult run = RunProgram(row.Args, tmp.Path());
    EXPECT_EQ(row.Output(tmp), run.Output);
#ifdef _WIN32
    EXPECT_EQ(row.Result, run.Status);
#else
    EXPECT_EQ(row.Status, run.Status);
#endif
    EXPECT_EQ(before, TreeListing(tmp.Path()));
    for (const auto& file : row.Files)
      EXPECT_EQ(file.second, ReadBytes(tmp / file.first)) << file.first;
#ifndef _WIN32
    // One line on standard error says what failed.
    EXPECT_EQ(0u, run.Errors.find("decls: ")) << run.Errors;
    EXPECT_EQ(run.Errors.size() - 1, run.Errors.find('\n')) << run.Errors;
#endif
  }
}

// A path typed with dots or spaces at its end names on Windows what every
// other program reaches by it, so the tree unpacked into "tree." packs back
// by that spelling; a path with a device name in it is refused before
// anything is made. On POSIX each is the name it spells.
TEST(EndToEndTest, TypedPathsNameWhatTheSystemReaches) {
  TTempDir tmp;
  WriteBytes(tmp / "in.decls", SmallFile());
#ifdef _WIN32
  TRunResult unpack = RunProgram({"u", "in.decls", "tree."}, tmp.Path());
  EXPECT_EQ(UnpackOk("in.decls", tmp / "tree"), unpack.Output);
  EXPECT_EQ(1, unpack.Status);
  TRunResult pack = RunProgram({"p", "back.decls.", "tree."}, tmp.Path());
  EXPECT_EQ(PackOk("back.decls", tmp / "tree"), pack.Output);
  EXPECT_EQ(1, pack.Status);
  EXPECT_EQ(SmallFile(), ReadBytes(tmp / "back.decls"));
  EXPECT_EQ(1, RunProgram({"u", "in.decls", "t2 "}, tmp.Path()).Status);
  ASSERT_TRUE(ForceDirectories(tmp / "_con"));
  const std::vector<std::string> before = TreeListing(tmp.Path());
  EXPECT_EQ(Concat({"_con/", "back.decls", "in.decls", "t2/", "tree/"},
                   Concat(Below("t2/", kSmallListing),
                          Below("tree/", kSmallListing))),
            before);
  const struct {
    std::vector<std::string> Args;
    std::string Shown;   // the path the refusal names
    std::string Device;  // its component that is a device
  } rows[] = {
      {{"u", "in.decls", "nul"}, "nul", "nul"},
      {{"u", "in.decls", "NUL."}, "NUL", "NUL"},
      {{"u", "in.decls", "com1.dir"}, "com1.dir", "com1.dir"},
      {{"u", "in.decls", "sub\\Con .txt\\x"}, "sub\\Con .txt\\x", "Con .txt"},
      {{"p", "aux.decls", "t2"}, "aux.decls", "aux.decls"},
      {{"u", "lpt1", "t3"}, "lpt1", "lpt1"},
      // The drop form: "_con" packs into "con" beside it.
      {{"_con"}, tmp / "con", "con"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Args.back());
    TRunResult run = RunProgram(row.Args, tmp.Path());
    EXPECT_EQ(
        Banner() + Lines({"VISIBLE MESSAGE",
                          "  Cannot use " + row.Shown + ": \"" + row.Device +
                              "\" is a device name on Windows.",
                          "KTHXBYE"}),
        run.Output);
    EXPECT_EQ(drBadName, run.Status);
    EXPECT_EQ(before, TreeListing(tmp.Path()));
  }
#else
  EXPECT_EQ(1, RunProgram({"u", "in.decls", "tree."}, tmp.Path()).Status);
  EXPECT_EQ(1, RunProgram({"u", "in.decls", "nul"}, tmp.Path()).Status);
  EXPECT_EQ(1, RunProgram({"p", "back.decls", "tree."}, tmp.Path()).Status);
  EXPECT_EQ(SmallFile(), ReadBytes(tmp / "back.decls"));
  EXPECT_EQ(Concat({"back.decls", "in.decls", "nul/", "tree./"},
                   Concat(Below("nul/", kSmallListing),
                          Below("tree./", kSmallListing))),
            TreeListing(tmp.Path()));
#endif
}

// What the one line on standard error says, from the program itself; the
// in-process tests have a row for every code.
TEST(EndToEndTest, FailureLineNamesTheFileAndSuccessSaysNothing) {
  TTempDir tmp;
  MakeTree(tmp, {{"tree/00/[001]a_(5)/000001_00000003.txt", "abc"},
                 {"tree/00/[001]a_(5)/notes.txt", "n"}});
  TRunResult pack = RunProgram({"p", "out.decls", "tree"}, tmp.Path());
#ifdef _WIN32
  EXPECT_EQ(drBadFileNumber, pack.Status);
#else
  EXPECT_EQ(51, pack.Status);
  EXPECT_EQ(
      "decls: tree/00/[001]a_(5)/notes.txt: no entry number before the first "
      "'_'\n",
      pack.Errors);
  WriteBytes(tmp / "cut.decls", PackedFile({}, "1\nn\n1\n1\n5\n9\nab"));
  TRunResult unpack = RunProgram({"u", "cut.decls"}, tmp.Path());
  EXPECT_EQ(
      "decls: cut.decls: the text section ends inside the entry at "
      "byte 20\n",
      unpack.Errors);
  ASSERT_TRUE(RemoveTree(tmp / "tree/00/[001]a_(5)/notes.txt"));
  TRunResult good = RunProgram({"p", "out.decls", "tree"}, tmp.Path());
  EXPECT_EQ(1, good.Status);
  EXPECT_EQ("", good.Errors);
  // No call fails here: the reason is plain words, never what an earlier
  // call left in the thread's error state (the look at standard error).
  TRunResult nameless = RunProgram({"u", "out.decls", ""}, tmp.Path());
  EXPECT_EQ("decls: cannot be made: no directory name\n", nameless.Errors);
  TRunResult back = RunProgram({"u", "out.decls", "again"}, tmp.Path());
  EXPECT_EQ(1, back.Status);
  EXPECT_EQ("", back.Errors);
#endif
}

#ifndef _WIN32
// On the real file system: an editor's backup beside an edited entry, a
// link in the place of an entry file and a pipe each get their line on
// standard error, in name order; the edited entry under its old name gets
// none. The status, the transcript and the packed bytes are what they were
// before there were such lines: the backup is a second entry 7.
TEST(EndToEndTest, PackTellsOfABackupALinkAndAPipe) {
  TTempDir tmp;
  const std::string block = "tree/00/[001]x_(5)/";
  MakeTree(tmp, {{"tree/_floats.txt", "1.000000\r\n"},
                 {block + "000007_00000026.txt", "edited: longer than before"},
                 {block + "000007_00000026.txt~", "the old text"},
                 {"outside.txt", "outside"}});
  ASSERT_EQ(0, symlink((tmp / "outside.txt").c_str(),
                       (tmp / (block + "000008_00000007.txt")).c_str()));
  ASSERT_EQ(0, mkfifo((tmp / (block + "000009_00000000.txt")).c_str(), 0600));
  TRunResult run = RunProgram({"p", "out.decls", "tree"}, tmp.Path());
  EXPECT_EQ(1, run.Status);
  EXPECT_EQ(PackOk("out.decls", tmp / "tree"), run.Output);
  EXPECT_EQ("decls: " + block +
                "000007_00000026.txt~: packed as entry 7; its name is not "
                "one that unpack writes\n"
                "decls: " +
                block +
                "000008_00000007.txt: skipped: a symbolic link\n"
                "decls: " +
                block + "000009_00000000.txt: skipped: not a regular file\n",
            run.Errors);
  EXPECT_EQ(
      Visible(PackedFile(
          {1.0f}, TextSection({{{"x",
                                 "5",
                                 {{7, "the old text"},
                                  {7, "edited: longer than before"}}}}}))),
      Visible(ReadBytes(tmp / "out.decls")));
}
#endif

// On the real file system: entry files under the names unpack gave them,
// read at the length the name holds, pack whole and exact whether they
// still have it, were edited shorter, emptied, or grew far past it; as
// does one whose name holds no length.
TEST(EndToEndTest, EntriesEditedSinceTheirNamesPackWhole) {
  TTempDir tmp;
  const std::string block = "tree/00/[001]x_(5)/";
  const std::string grown(5000, 'g');
  MakeTree(tmp, {{"tree/_floats.txt", "1.000000\r\n"},
                 {block + "000001_00000004.txt", "same"},
                 {block + "000002_00000026.txt", "shorter"},
                 {block + "000003_00000005.txt", ""},
                 {block + "000004_00000003.txt", grown},
                 {block + "000005_x.txt", "no length"}});
  TRunResult run = RunProgram({"p", "out.decls", "tree"}, tmp.Path());
  EXPECT_EQ(1, run.Status);
  EXPECT_EQ(PackOk("out.decls", tmp / "tree"), run.Output);
  // The path as the system spells it; '/' stands for its separator here.
  std::string errors = run.Errors;
  std::replace(errors.begin(), errors.end(), '\\', '/');
  EXPECT_EQ("decls: " + block +
                "000005_x.txt: packed as entry 5; its name is not one that "
                "unpack writes\n",
            errors);
  EXPECT_EQ(Visible(PackedFile({1.0f}, TextSection({{{"x",
                                                      "5",
                                                      {{5, "no length"},
                                                       {4, grown},
                                                       {3, ""},
                                                       {2, "shorter"},
                                                       {1, "same"}}}}}))),
            Visible(ReadBytes(tmp / "out.decls")));
}

#ifndef _WIN32
// The temporary file does not grow with the output's name: a name as long
// as the system takes packs. (Windows: beyond MAX_PATH in a temporary
// directory.)
TEST(EndToEndTest, OutputNamesUpToTheSystemsLimitPack) {
  TTempDir tmp;
  MakeTree(tmp, kSmallTree);
  for (size_t length : {248, 251, 255}) {
    SCOPED_TRACE(length);
    const std::string name(length, 'o');
    TRunResult run = RunProgram({"p", name, "."}, tmp.Path());
    EXPECT_EQ(PackOk(name, tmp.Path()), run.Output);
    EXPECT_EQ(1, run.Status);
    EXPECT_EQ(SmallFile(), ReadBytes(tmp / name));
    ASSERT_EQ(0, unlink((tmp / name).c_str()));
  }
}

// Replacing an output keeps its permission bits: a private file stays
// private.
TEST(EndToEndTest, PackKeepsTheModeOfTheOutputItReplaces) {
  TTempDir tmp;
  MakeTree(tmp, {{"out.decls", "old"}});
  MakeTree(tmp, kSmallTree);
  for (mode_t mode : {0600, 0640, 0444}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(0, chmod((tmp / "out.decls").c_str(), mode));
    TRunResult run = RunProgram({"p", "out.decls", "."}, tmp.Path());
    EXPECT_EQ(1, run.Status) << run.Output;
    EXPECT_EQ(SmallFile(), ReadBytes(tmp / "out.decls"));
    struct stat st;
    ASSERT_EQ(0, stat((tmp / "out.decls").c_str(), &st));
    EXPECT_EQ(mode, st.st_mode & 07777);
  }
}

// A symbolic link as the output is followed, as cp and editors do: the file
// it leads to gets the new bytes in its own directory and keeps its bits,
// and the link stays as it was. A relative link counts from the link's own
// directory. One that leads to no file (nothing there, a directory, a loop)
// is refused, and nothing is made. No temporary file is left anywhere.
TEST(EndToEndTest, PackThroughALinkReplacesTheFileItLeadsTo) {
  struct {
    const char* What;
    std::vector<std::pair<std::string, std::string>> Links;  // name, target
    int Status;
    bool Written;  // other/real.decls holds the new bytes
  } const rows[] = {
      {"an absolute link to a file in another directory",
       {{"links/out.decls", "@/other/real.decls"}},
       1,
       true},
      {"a relative link, from the link's directory",
       {{"links/out.decls", "../other/real.decls"}},
       1,
       true},
      {"a link to a link to the file",
       {{"links/out.decls", "next"}, {"links/next", "../other/real.decls"}},
       1,
       true},
      {"a link that leads nowhere",
       {{"links/out.decls", "../other/missing.decls"}},
       33,
       false},
      {"a link to a directory", {{"links/out.decls", "../other"}}, 33, false},
      {"a link to itself", {{"links/out.decls", "out.decls"}}, 33, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.What);
    TTempDir tmp;
    MakeTree(tmp, {{"other/real.decls", "old"}}, {"links"});
    for (const auto& file : kSmallTree)
      MakeTree(tmp, {{"tree/" + file.first, file.second}});
    ASSERT_EQ(0, chmod((tmp / "other/real.decls").c_str(), 0640));
    for (const auto& link : row.Links) {
      const std::string target = link.second[0] == '@'
                                     ? tmp.Path() + link.second.substr(1)
                                     : link.second;
      ASSERT_EQ(0, symlink(target.c_str(), (tmp / link.first).c_str()));
    }
    const std::vector<std::string> before = TreeListing(tmp.Path());
    TRunResult run = RunProgram({"p", "links/out.decls", "tree"}, tmp.Path());
    EXPECT_EQ(row.Status, run.Status) << run.Output;
    EXPECT_EQ(before, TreeListing(tmp.Path()))
        << "the link is not replaced, nothing is left beside it";
    struct stat st;
    ASSERT_EQ(0, lstat((tmp / "links/out.decls").c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(row.Written ? SmallFile() : "old",
              ReadBytes(tmp / "other/real.decls"));
    ASSERT_EQ(0, stat((tmp / "other/real.decls").c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
  }
}
#endif

// A pack of a directory that holds nothing to pack (here one level too
// deep: the trunk directory instead of the tree) ends with drNoData at the
// assembly, names that directory as it was given and keeps the old file.
// A file of the header alone, which older versions wrote for such a tree,
// is refused by unpack, which makes no directory for it.
TEST(EndToEndTest, NothingToPackKeepsTheOldFile) {
  TTempDir tmp;
  MakeTree(tmp, {{"game.decls", "the old game file"}}, {"tree/00/plain"});
  const std::vector<std::string> before = TreeListing(tmp.Path());
  TRunResult pack = RunProgram({"p", "game.decls", "tree/00"}, tmp.Path());
  const std::string dir = tmp / "tree/00";
  EXPECT_EQ(Banner() + Lines({"IZ FILE \"game.decls\"?", "VISIBLE MESSAGE",
                              "  Removing old file...", "TRASH game.decls",
                              "PLZ OPEN DIR \"" + dir + "\"?", "AWSUM THX",
                              "VISIBLE MESSAGE",
                              "  Assembling chucks into memory...", "KTHXBYE"}),
            pack.Output);
#ifdef _WIN32
  EXPECT_EQ(drNoData, pack.Status);
#else
  EXPECT_EQ(14, pack.Status);
  EXPECT_EQ(
      "decls: tree/00: no trunk directory holds a block, and there are no "
      "floats\n",
      pack.Errors);
#endif
  EXPECT_EQ("the old game file", ReadBytes(tmp / "game.decls"));
  EXPECT_EQ(before, TreeListing(tmp.Path()));

  WriteBytes(tmp / "empty.decls", std::string(8, '\0'));
  TRunResult unpack = RunProgram({"u", "empty.decls"}, tmp.Path());
  EXPECT_EQ(UnpackOk("empty.decls", tmp / "_empty.decls"), unpack.Output);
#ifdef _WIN32
  EXPECT_EQ(drNoData, unpack.Status);
#else
  EXPECT_EQ(14, unpack.Status);
#endif
  EXPECT_FALSE(DirectoryExists(tmp / "_empty.decls"));
}

// A transcript that cannot be written (standard output refuses writes, is
// full or is closed) fails a run that would otherwise succeed with
// drWriteFailed. The work is done all the same, and a run that fails for a
// reason of its own keeps its own code.
TEST(EndToEndTest, LostTranscriptIsNoSuccess) {
#ifdef _WIN32
  const int kWriteFailed = drWriteFailed, kUsageShown = drUsageShown;
#else
  const int kWriteFailed = 35, kUsageShown = 6;
#endif
  const struct {
    const char* Label;
    TStdout Out;
  } rows[] = {
      {"read-only standard output", TStdout::kReadOnly},
#ifndef _WIN32
      {"closed standard output", TStdout::kClosed},
#endif
#ifdef __linux__
      {"full device", TStdout::kFull},
#endif
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Label);
    TTempDir tmp;
    WriteBytes(tmp / "small.decls", SmallFile());
    TRunResult unpack = RunProgram({"u", "small.decls"}, tmp.Path(), row.Out);
    EXPECT_EQ(kWriteFailed, unpack.Status);
    for (const auto& file : kSmallTree)
      EXPECT_EQ(file.second, ReadBytes(tmp / ("_small.decls/" + file.first)))
          << file.first;

    TRunResult pack =
        RunProgram({"p", "again.decls", "_small.decls"}, tmp.Path(), row.Out);
    EXPECT_EQ(kWriteFailed, pack.Status);
    EXPECT_EQ(SmallFile(), ReadBytes(tmp / "again.decls"));
#ifndef _WIN32
    // Its one line on standard error says so.
    for (const TRunResult* run : {&unpack, &pack})
      EXPECT_EQ(0u, run->Errors.find("decls: standard output: the transcript "
                                     "cannot be written: "))
          << run->Errors;
    EXPECT_EQ(unpack.Errors.size() - 1, unpack.Errors.find('\n'));
#endif

    EXPECT_EQ(kUsageShown, RunProgram({}, tmp.Path(), row.Out).Status);
  }
}

#ifndef _WIN32
// decls u F D | head -1: the reader closes the pipe after the first line.
// The writes after it fail instead of ending the process by SIGPIPE, so the
// whole tree is written and the run ends with drWriteFailed and its line.
TEST(EndToEndTest, ReaderThatStopsAfterTheFirstLine) {
  TTempDir tmp;
  // Enough entries that the unpack is still at work when the pipe closes:
  // the transcript's last line comes after it.
  std::vector<TTestTrunk> trunks(4);
  for (int b = 0; b < 200; ++b)
    trunks[b % 4].push_back(TTestBlock{
        "b" + std::to_string(b), std::to_string(b), {{2, "yz"}, {1, "x"}}});
  const std::string packed = PackedFile({0.5f}, TextSection(trunks));
  WriteBytes(tmp / "in.decls", packed);
  int outFds[2], errorFds[2];
  ASSERT_EQ(0, pipe(outFds));
  ASSERT_EQ(0, pipe(errorFds));
  int pid = StartProgram(
      {"u", "in.decls", "tree"}, tmp.Path(),
      [&] {
        dup2(errorFds[1], 2);
        close(outFds[0]);
        close(errorFds[0]);
        close(errorFds[1]);
      },
      120, outFds[1]);
  close(outFds[1]);
  close(errorFds[1]);
  std::string first;
  char c;
  while (first.find('\n') == std::string::npos && read(outFds[0], &c, 1) == 1)
    first += c;
  close(outFds[0]);
  std::string errors;
  char buffer[256];
  ssize_t n;
  while ((n = read(errorFds[0], buffer, sizeof buffer)) > 0)
    errors.append(buffer, static_cast<size_t>(n));
  close(errorFds[0]);
  const int status = WaitProgram(pid);
  EXPECT_EQ("HAI\n", first);
  EXPECT_EQ(35, status) << "minus a signal: " << -status;
  EXPECT_EQ(
      "decls: standard output: the transcript cannot be written: Broken "
      "pipe\n",
      errors);
  // The tree is whole: it packs back to the same bytes.
  TRunResult pack = RunProgram({"p", "again.decls", "tree"}, tmp.Path());
  EXPECT_EQ(1, pack.Status);
  EXPECT_EQ(packed, ReadBytes(tmp / "again.decls"));
}
#endif

// A tree deeper than the 260 characters where Windows paths used to stop:
// the entry file lies more than 400 characters below the temporary
// directory, and the tree packs back to the same bytes.
TEST(EndToEndTest, TreeDeeperThan400CharactersRoundTrips) {
  const std::string part(200, 'p');
  const std::string packed = PackedFile(
      {0.5f}, TextSection({{{part + "/" + part + "/x", "7", {{1, "deep"}}}}}));
  TTempDir tmp;
  WriteBytes(tmp / "deep.decls", packed);
  TRunResult unpack = RunProgram({"u", "deep.decls"}, tmp.Path());
  EXPECT_EQ(UnpackOk("deep.decls", tmp / "_deep.decls"), unpack.Output);
  EXPECT_EQ(1, unpack.Status);
  const std::string entry = tmp / ("_deep.decls/00/[001]" + part + "/" + part +
                                   "/x_(7)/000001_00000004.txt");
  EXPECT_GT(entry.size() - tmp.Path().size(), 400u);
  int64_t size = 0;
  std::unique_ptr<char[]> contents = ReadWholeFile(entry, &size);
  ASSERT_NE(nullptr, contents) << "no entry file";
  EXPECT_EQ("deep", std::string(contents.get(), static_cast<size_t>(size)));

  TRunResult pack = RunProgram({"p", "again.decls", "_deep.decls"}, tmp.Path());
  EXPECT_EQ(PackOk("again.decls", tmp / "_deep.decls"), pack.Output);
  EXPECT_EQ(1, pack.Status);
  EXPECT_EQ(packed, ReadBytes(tmp / "again.decls"));
}

// What an unpack over an old tree prints before the unpack itself.
std::vector<std::string> ReplaceHead(const std::string& file,
                                     const std::string& dir) {
  return {"PLZ OPEN FILE \"" + file + "\"?",
          "AWSUM THX",
          "IZ DIR " + dir + "?",
          "TRASH " + dir,
          "VISIBLE MESSAGE",
          "  Removing old files...",
          "VISIBLE MESSAGE",
          "  Unpacking files..."};
}

// An unpack over the tree of an earlier one (typed, or the file alone, as
// one dropped on the program is given) puts the new tree in its place and
// succeeds: nothing of the old tree is left, in it or beside it.
TEST(EndToEndTest, UnpackOverTheTreeOfAnEarlierOneReplacesIt) {
  const struct {
    const char* Label;
    bool Dropped;  // the file alone, by its full path
  } rows[] = {{"u small.decls out", false}, {"the file dropped", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Label);
    TTempDir tmp;
    WriteBytes(tmp / "small.decls", SmallFile());
    const std::string file = row.Dropped ? tmp / "small.decls" : "small.decls";
    const std::string tree = row.Dropped ? "_small.decls" : "out";
    const std::string dir = tmp / tree;
    const std::vector<std::string> args =
        row.Dropped ? std::vector<std::string>{file}
                    : std::vector<std::string>{"u", file, "out"};
    TRunResult first = RunProgram(args, tmp.Path());
    EXPECT_EQ(UnpackOk(file, dir), first.Output);
    ASSERT_EQ(1, first.Status);
    // The old tree differs from the new one: an entry edited, one more.
    WriteBytes(tmp / (tree + "/_floats.txt"), "9.000000\r\n");
    MakeTree(tmp, {{tree + "/00/[001]w/p_(12)/000009_x.txt", "old"}});
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE("over the tree of run " + std::to_string(run + 1));
      TRunResult again = RunProgram(args, tmp.Path());
      std::vector<std::string> lines = ReplaceHead(file, dir);
      lines.push_back("KTHXBYE");
      EXPECT_EQ(Banner() + Lines(lines), again.Output);
      EXPECT_EQ(1, again.Status);
      EXPECT_EQ("", again.Errors);
      EXPECT_EQ(
          Concat({tree + "/", "small.decls"}, Below(tree + "/", kSmallListing)),
          TreeListing(tmp.Path()));
      for (const auto& entry : kSmallTree)
        EXPECT_EQ(entry.second, ReadBytes(tmp / (tree + "/" + entry.first)))
            << entry.first;
    }
  }
}

#ifdef _WIN32
// An entry of the old tree that another process holds open (this one, to
// the program it runs) keeps its name where the holder does not share
// removal (the system refuses it), and where it does but the volume
// removes without POSIX semantics (the removal waits for the holder's
// close). Either way the run ends with drDeleteFailed, the new tree in
// place, and its line names the old tree left beside it, which nothing
// removes later: only the held entry goes once it is closed, where its
// removal waited.
TEST(EndToEndTest, UnpackOverATreeWithAFileHeldOpenElsewhere) {
  const std::string held = "00/[001]w/p_(12)/000007_00000007.txt";
  const struct {
    const char* Label;
    DWORD Share;
  } rows[] = {
      {"held, removal not shared", FILE_SHARE_READ | FILE_SHARE_WRITE},
      {"held, removal shared",
       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Label);
    TTempDir tmp;
    const bool atOnce = RemovesAtOnce(tmp.Path());
    WriteBytes(tmp / "small.decls", SmallFile());
    ASSERT_EQ(1, RunProgram({"u", "small.decls", "out"}, tmp.Path()).Status);
    const bool shared = (row.Share & FILE_SHARE_DELETE) != 0;
    HANDLE holder = CreateFileA((tmp / ("out/" + held)).c_str(), GENERIC_READ,
                                row.Share, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, holder);
    TRunResult run = RunProgram({"u", "small.decls", "out"}, tmp.Path());
    CloseHandle(holder);
    std::vector<std::string> lines = ReplaceHead("small.decls", tmp / "out");
    if (shared && atOnce) {
      // With POSIX semantics the name went at once: nothing is left.
      lines.push_back("KTHXBYE");
      EXPECT_EQ(Banner() + Lines(lines), run.Output);
      EXPECT_EQ(1, run.Status);
      EXPECT_FALSE(DirectoryExists(tmp / "~decls0.old"));
      continue;
    }
    lines.insert(lines.end(), {"VISIBLE MESSAGE",
                               "  Failed to remove the old files.", "KTHXBYE"});
    EXPECT_EQ(Banner() + Lines(lines), run.Output);
    EXPECT_EQ(drDeleteFailed, run.Status);
    EXPECT_EQ("decls: ~decls0.old: the old files cannot all be removed\n",
              run.Errors);
    // The new tree is whole in its place.
    EXPECT_EQ(kSmallListing, TreeListing(tmp / "out"));
    // Of the old one, the held entry's directories are left, and the entry
    // itself unless its removal waited for the close.
    std::vector<std::string> left = {"00/", "00/[001]w/", "00/[001]w/p_(12)/"};
    if (!shared)
      left.push_back("00/[001]w/p_(12)/000007_00000007.txt");
    EXPECT_EQ(left, TreeListing(tmp / "~decls0.old"));
  }
}
#endif

// The shipped sample unpacks and packs back to the same bytes.
TEST(EndToEndTest, SampleRoundTrips) {
  std::string sample = ReadBytes(DECLS_SOURCE_DIR "/examples/sample.decls");
  ASSERT_GT(sample.size(), 8u) << "examples/sample.decls is missing";
  TTempDir tmp;
  WriteBytes(tmp / "sample.decls", sample);

  TRunResult unpack = RunProgram({"u", "sample.decls"}, tmp.Path());
  EXPECT_EQ(UnpackOk("sample.decls", tmp / "_sample.decls"), unpack.Output);
  EXPECT_EQ(1, unpack.Status);

  TRunResult pack =
      RunProgram({"p", "again.decls", "_sample.decls"}, tmp.Path());
  EXPECT_EQ(PackOk("again.decls", tmp / "_sample.decls"), pack.Output);
  EXPECT_EQ(1, pack.Status);
  EXPECT_EQ(sample, ReadBytes(tmp / "again.decls"));
}

}  // namespace
