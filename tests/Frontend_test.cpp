// The front end run in-process over the fake file system: every test
// compares the whole transcript and the exact result, and looks at what was
// left on the fake disk.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Common.h"
#include "FakeFileSystem.h"
#include "TestUtil.h"
#include "main.h"
#include "platform/InstalledFileSystem.h"

namespace {

struct TRun {
  std::string Text;
  TDeclsResult Result;
  std::string Errors;  // the failure line
};

TRun RunIn(TFakeFileSystem& fs, const std::vector<std::string>& args,
           const std::string& exe = "decls") {
  TInstallFileSystem install(&fs);
  TStringConsole console;
  TDeclsResult result = RunDecls(args, exe, console);
  return TRun{console.Text, result, console.Errors};
}

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Everything below root on the fake disk: relative path -> contents, with
// directories as "path/" -> "". root "/" gives every path, absolute.
std::map<std::string, std::string> Snapshot(const TFakeFileSystem& fs,
                                            const std::string& root) {
  std::string prefix = root == "/" ? "/" : root + "/";
  std::map<std::string, std::string> tree;
  for (const std::string& path : fs.AllPaths()) {
    if (path.compare(0, prefix.size(), prefix) != 0)
      continue;
    std::string rel = root == "/" ? path : path.substr(prefix.size());
    if (fs.HasDir(path))
      tree[rel + "/"] = "";
    else
      tree[rel] = fs.Contents(path);
  }
  return tree;
}

bool HasTemporaryFile(const TFakeFileSystem& fs) {
  for (const std::string& path : fs.AllPaths())
    if (path.size() >= 4 && path.compare(path.size() - 4, 4, ".tmp") == 0)
      return true;
  return false;
}

// A small packed file: two floats and one trunk with a nested name and a
// one-part name, a negative and an empty entry, contents beginning with LF.
std::string SmallFile() {
  return PackedFile({1.0f, -0.5f}, TextSection({{
                                       {"w/p", "12", {{7, "abc"}, {-3, ""}}},
                                       {"solo", "4", {{2, "\nx"}}},
                                   }}));
}

// The files SmallFile unpacks to, relative to the target directory.
std::map<std::string, std::string> SmallTreeFiles() {
  return {
      {"_floats.txt", "1.000000\r\n-0.500000\r\n"},
      {"00/[001]w/p_(12)/000007_00000003.txt", "abc"},
      {"00/[001]w/p_(12)/-00003_00000000.txt", ""},
      {"00/[002]solo_(4)/000002_00000002.txt", "\nx"},
  };
}

// SmallTreeFiles with its directories, as Snapshot shows it.
std::map<std::string, std::string> SmallTree() {
  std::map<std::string, std::string> tree = SmallTreeFiles();
  for (const char* dir :
       {"00/", "00/[001]w/", "00/[001]w/p_(12)/", "00/[002]solo_(4)/"})
    tree[dir] = "";
  return tree;
}

void AddSmallTree(TFakeFileSystem& fs, const std::string& root) {
  for (const auto& file : SmallTreeFiles())
    fs.AddFile(root + "/" + file.first, file.second);
}

// ---------------------------------------------------------------------------
// Exit status.

// Each line is in the file as soon as it is printed, not only when the
// stream is closed: a run that is killed leaves the lines it got to, and a
// script reading a pipe sees each line at once.
TEST(StreamConsoleTest, EachLineReachesTheFileAtOnce) {
  TTempDir tmp;
  const std::string log = tmp / "log.txt";
  FILE* stream = fopen(log.c_str(), "wb");
  ASSERT_TRUE(stream);
  TStreamConsole console(stream);
  PrintLine(console, "HAI");
  EXPECT_EQ("HAI\n", ReadBytes(log));
  PrintLine(console, "VISIBLE MESSAGE\n  Unpacking files...");
  EXPECT_EQ("HAI\nVISIBLE MESSAGE\n  Unpacking files...\n", ReadBytes(log));
  EXPECT_FALSE(console.Failed());
  fclose(stream);
}

TEST(StreamConsoleTest, AFailedWriteIsRemembered) {
  TTempDir tmp;
  const std::string log = tmp / "log.txt";
  WriteBytes(log, "");
  FILE* stream = fopen(log.c_str(), "rb");  // open for reading only
  ASSERT_TRUE(stream);
  TStreamConsole console(stream);
  PrintLine(console, "");  // prints nothing, so nothing fails
  EXPECT_FALSE(console.Failed());
  EXPECT_EQ("", console.LostBecause());
  PrintLine(console, "HAI");
  EXPECT_TRUE(console.Failed());
  EXPECT_NE("", console.LostBecause());  // the system's words
  PrintLine(console, "KTHXBYE");
  EXPECT_TRUE(console.Failed());
  fclose(stream);
}

// The statuses each code arrives as are those of the README's table
// (Docs_test holds it to PosixExitStatus); here, that they stay apart.
TEST(ExitStatusTest, MapsEveryCodeToItsOwnStatus) {
  std::set<int> seen;
  for (const TResultInfo& row : kResultTable) {
    SCOPED_TRACE(ResultName(row.Code));
#ifdef _WIN32
    EXPECT_EQ(row.Code, ExitStatus(row.Code));
#else
    EXPECT_EQ(PosixExitStatus(row.Code), ExitStatus(row.Code));
#endif
    int status = PosixExitStatus(row.Code);
    EXPECT_GE(status, 1);
    EXPECT_LT(status, 255) << "the status of a value that is no code";
    if (row.Code != drOk) {
      EXPECT_NE(1, status) << "a failure would look like success";
    }
    EXPECT_TRUE(seen.insert(status).second)
        << "status " << status << " is taken by another code";
  }
  EXPECT_EQ(1, PosixExitStatus(drOk));
}

// A code added to Common.h without its row in the table would be missing
// from the documents, and a row must carry its enumerator's own name.
TEST(ExitStatusTest, TableHoldsEveryCodeOfCommonH) {
  std::ifstream in(DECLS_SOURCE_DIR "/src/Common.h");
  ASSERT_TRUE(in) << "cannot read src/Common.h";
  std::stringstream text;
  text << in.rdbuf();
  std::string source = text.str();
  std::map<TDeclsResult, std::string> declared;
  std::regex code(R"(\b(dr[A-Za-z]+) = (0x[0-9A-Fa-f]+),)");
  for (auto it = std::sregex_iterator(source.begin(), source.end(), code);
       it != std::sregex_iterator(); ++it)
    declared[static_cast<TDeclsResult>(
        std::stol((*it)[2].str(), nullptr, 16))] = (*it)[1].str();
  std::map<TDeclsResult, std::string> listed;
  TDeclsResult last = 0;
  for (const TResultInfo& row : kResultTable) {
    EXPECT_GT(row.Code, last) << row.Name << ": the table is not in order";
    last = row.Code;
    listed[row.Code] = row.Name;
  }
  EXPECT_EQ(declared, listed);
}

// ---------------------------------------------------------------------------
// The command line.

struct TCommandRow {
  const char* Label;
  std::vector<std::string> Args;
  std::string Exe;
  std::string Output;  // after the banner
  TDeclsResult Result;
};

TEST(FrontendTest, CommandLineRejections) {
  const std::string longCommand(5000, 'z');
  const TCommandRow rows[] = {
      {"no arguments", {}, "decls", UsageText("decls"), drUsageShown},
      {"only u", {"u"}, "decls.exe", UsageText("decls.exe"), drUsageShown},
      {"only p", {"p"}, "decls", UsageText("decls"), drUsageShown},
      {"only an unknown letter",
       {"x"},
       "tool",
       UsageText("tool"),
       drUsageShown},
      {"word",
       {"pack", "f.decls"},
       "decls",
       Lines({"VISIBLE MESSAGE", "  Expected <command> instead of: pack."}),
       drCommandNotLetter},
      {"two letters, extra arguments",
       {"uu", "f.decls", "dir", "more"},
       "decls",
       Lines({"VISIBLE MESSAGE", "  Expected <command> instead of: uu."}),
       drCommandNotLetter},
      {"5,000-byte command printed whole",
       {longCommand, "f.decls"},
       "decls",
       Lines({"VISIBLE MESSAGE",
              "  Expected <command> instead of: " + longCommand + "."}),
       drCommandNotLetter},
      {"unknown letter",
       {"x", "f.decls"},
       "decls",
       Lines({"VISIBLE MESSAGE", "  Unknown <command>: x."}),
       drUnknownCommand},
      {"unknown letter, dir given",
       {"q", "f.decls", "dir"},
       "decls",
       Lines({"VISIBLE MESSAGE", "  Unknown <command>: q."}),
       drUnknownCommand},
  };
  for (const TCommandRow& row : rows) {
    SCOPED_TRACE(row.Label);
    TFakeFileSystem fs;
    fs.AddFile("/work/f.decls", SmallFile());
    TRun run = RunIn(fs, row.Args, row.Exe);
    EXPECT_EQ(Banner() + row.Output + "KTHXBYE\n", run.Text);
    EXPECT_RESULT(row.Result, run.Result);
    // The file name is not examined, nothing is made or removed.
    EXPECT_EQ(0, fs.StatCalls);
    EXPECT_TRUE(fs.OpenedForRead.empty());
    EXPECT_TRUE(fs.MadeDirs.empty());
    EXPECT_TRUE(fs.RemovedFiles.empty());
  }
}

// Either message is fine for an empty command; it must not be taken for a
// command or read past the argument.
TEST(FrontendTest, EmptyCommandIsRejected) {
  TFakeFileSystem fs;
  fs.AddFile("/work/f.decls", SmallFile());
  TRun run = RunIn(fs, {"", "f.decls"});
  if (run.Result == drUnknownCommand) {
    EXPECT_EQ(Banner() + Lines({"VISIBLE MESSAGE", "  Unknown <command>: .",
                                "KTHXBYE"}),
              run.Text);
  } else {
    EXPECT_RESULT(drCommandNotLetter, run.Result);
    EXPECT_EQ(
        Banner() + Lines({"VISIBLE MESSAGE",
                          "  Expected <command> instead of: .", "KTHXBYE"}),
        run.Text);
  }
  EXPECT_EQ(0, fs.StatCalls);
}

// The paths the program prints are spelled as this platform spells them
// (NativePath: "C:\\work\\_f.decls" on Windows); the fake's records and
// snapshots keep the '/' form on every platform.

// ---------------------------------------------------------------------------
// Unpack.

TEST(FrontendTest, UnpackWritesTheTreeWithEitherLetter) {
  for (const char* letter : {"u", "U"}) {
    SCOPED_TRACE(letter);
    TFakeFileSystem fs;
    fs.AddFile("/work/f.decls", SmallFile());
    TRun run = RunIn(fs, {letter, "f.decls"});
    EXPECT_EQ(UnpackOk("f.decls", NativePath("/work/_f.decls")), run.Text);
    EXPECT_RESULT(drOk, run.Result);
    EXPECT_EQ(SmallTree(), Snapshot(fs, "/work/_f.decls"));
    EXPECT_TRUE(fs.RemovedFiles.empty());
    EXPECT_TRUE(fs.RemovedDirs.empty());
    EXPECT_EQ(SmallFile(), fs.Contents("/work/f.decls"));
  }
}

TEST(FrontendTest, PackWritesTheFileWithEitherLetter) {
  for (const char* letter : {"p", "P"}) {
    SCOPED_TRACE(letter);
    TFakeFileSystem fs;
    AddSmallTree(fs, "/work/_f.decls");
    TRun run = RunIn(fs, {letter, "f.decls"});
    EXPECT_EQ(PackOk("f.decls", NativePath("/work/_f.decls")), run.Text);
    EXPECT_RESULT(drOk, run.Result);
    EXPECT_EQ(SmallFile(), fs.Contents("/work/f.decls"));
    EXPECT_FALSE(HasTemporaryFile(fs));
    EXPECT_EQ(SmallTree(), Snapshot(fs, "/work/_f.decls"));
  }
}

// ---------------------------------------------------------------------------
// One argument alone: what a file manager passes for a dropped file or
// folder, or for a file opened with the program.

struct TDroppedRow {
  const char* Label;
  std::string Cwd;
  std::string Arg;   // given through NativePath
  char Command;      // 'u' or 'p' for the run it stands for, '?' for usage
  std::string File;  // of that run, as printed (through NativePath)
  std::string Dir;   // of that run: absolute, through NativePath
};

TEST(FrontendTest, ALoneFileUnpacksBesideItAndALoneUnderscoreFolderPacks) {
  const TDroppedRow rows[] = {
      {"file in the current directory", "/work", "f.decls", 'u', "f.decls",
       "/work/_f.decls"},
      // Beside the file, not in the current directory as "u F" would.
      {"file elsewhere, absolute", "/work", "/data/sub/g.decls", 'u',
       "/data/sub/g.decls", "/data/sub/_g.decls"},
      {"file below, relative", "/work", "sub/g.decls", 'u', "sub/g.decls",
       "/work/sub/_g.decls"},
      {"file with no extension", "/", "data/plain", 'u', "data/plain",
       "/data/_plain"},
      {"folder in the current directory", "/work", "_f.decls", 'p',
       "/work/f.decls", "/work/_f.decls"},
      // The folder as given, made absolute, as "p F D" shows D.
      {"folder elsewhere, ending in a separator", "/work", "/data/_g.decls/",
       'p', "/data/g.decls", "/data/_g.decls/"},
      {"folder relative, up a level", "/work/sub", "../_f.decls", 'p',
       "/work/f.decls", "/work/_f.decls"},
      // Anything else shows the usage, as a lone argument always did.
      {"folder without the underscore", "/work", "tree", '?', "", ""},
      {"folder named _ alone", "/work", "_", '?', "", ""},
      {"the root", "/work", "/", '?', "", ""},
      {"nothing there", "/work", "missing.decls", '?', "", ""},
      {"a word", "/work", "pack", '?', "", ""},
      {"one character, a file", "/work", "u", '?', "", ""},
  };
  for (const TDroppedRow& row : rows) {
    SCOPED_TRACE(row.Label);
    TFakeFileSystem fs;
    fs.Cwd = row.Cwd;
    // The unpacks make their trees, the packs their files, where none is.
    if (row.Command != 'p') {
      fs.AddFile("/work/f.decls", SmallFile());
      fs.AddFile("/data/sub/g.decls", SmallFile());
    }
    if (row.Command != 'u') {
      AddSmallTree(fs, "/work/_f.decls");
      AddSmallTree(fs, "/data/_g.decls");
    }
    fs.AddFile("/work/u", SmallFile());
    fs.AddFile("/work/sub/g.decls", SmallFile());
    fs.AddFile("/data/plain", SmallFile());
    AddSmallTree(fs, "/work/tree");
    fs.AddDir("/work/_");
    const std::map<std::string, std::string> before = Snapshot(fs, "/");
    TRun run = RunIn(fs, {NativePath(row.Arg)});
    const std::string file = NativePath(row.File);
    const std::string dir = NativePath(row.Dir);
    if (row.Command == 'u') {
      EXPECT_EQ(UnpackOk(NativePath(row.Arg), dir), run.Text);
      EXPECT_RESULT(drOk, run.Result);
      EXPECT_EQ(SmallTree(), Snapshot(fs, row.Dir));
    } else if (row.Command == 'p') {
      EXPECT_EQ(PackOk(file, dir), run.Text);
      EXPECT_RESULT(drOk, run.Result);
      EXPECT_EQ(SmallFile(), fs.Contents(row.File));
      EXPECT_FALSE(HasTemporaryFile(fs));
    } else {
      EXPECT_EQ(Banner() + UsageText("decls") + "KTHXBYE\n", run.Text);
      EXPECT_RESULT(drUsageShown, run.Result);
      EXPECT_EQ(before, Snapshot(fs, "/"));
    }
  }
}

// Two arguments are never read so: a directory named like a command's
// file is the file of that command.
TEST(FrontendTest, TwoArgumentsAreACommandAndAFileAsEver) {
  TFakeFileSystem fs;
  AddSmallTree(fs, "/work/_f.decls");
  TRun run = RunIn(fs, {"_f.decls", "x"});
  EXPECT_EQ(Banner() + Lines({"VISIBLE MESSAGE",
                              "  Expected <command> instead of: _f.decls.",
                              "KTHXBYE"}),
            run.Text);
  EXPECT_RESULT(drCommandNotLetter, run.Result);
}

// Where D lies and how F and D are printed. For an unpack the packed file
// is at F; for a pack the tree is at D.
struct TResolveRow {
  const char* Label;
  std::string Cwd;
  std::vector<std::string> Args;  // each given through NativePath
  std::string Dir;                // absolute, as printed (through NativePath)
};

TEST(FrontendTest, DirectoryIsResolvedAgainstTheCurrentDirectory) {
  const TResolveRow rows[] = {
      // The default lies in the current directory, not beside the file.
      {"default", "/work", {"?", "sub/global.decls"}, "/work/_global.decls"},
      {"default, absolute file",
       "/work",
       {"?", "/work/sub/global.decls"},
       "/work/_global.decls"},
      {"default, cwd is the root",
       "/",
       {"?", "work/sub/global.decls"},
       "/_global.decls"},
      {"relative dir", "/work", {"?", "sub/global.decls", "out"}, "/work/out"},
      {"relative dir with . and ..",
       "/work",
       {"?", "sub/global.decls", "./a/../out/tree"},
       "/work/out/tree"},
      {"absolute dir",
       "/work",
       {"?", "sub/global.decls", "/elsewhere/t"},
       "/elsewhere/t"},
      {"further arguments ignored",
       "/work",
       {"?", "sub/global.decls", "out", "extra", "-x"},
       "/work/out"},
  };
  for (const TResolveRow& row : rows) {
    for (const char* letter : {"u", "p"}) {
      SCOPED_TRACE(std::string(row.Label) + ", " + letter);
      std::vector<std::string> args;
      for (const std::string& arg : row.Args)
        args.push_back(NativePath(arg));
      args[0] = letter;
      const std::string& file = args[1];
      TFakeFileSystem fs;
      fs.Cwd = row.Cwd;
      fs.AddDir("/work/sub");
      if (*letter == 'u') {
        fs.AddFile(file, SmallFile());
        TRun run = RunIn(fs, args);
        EXPECT_EQ(UnpackOk(file, NativePath(row.Dir)), run.Text);
        EXPECT_RESULT(drOk, run.Result);
        EXPECT_EQ(SmallTree(), Snapshot(fs, row.Dir));
      } else {
        AddSmallTree(fs, row.Dir);
        TRun run = RunIn(fs, args);
        EXPECT_EQ(PackOk(file, NativePath(row.Dir)), run.Text);
        EXPECT_RESULT(drOk, run.Result);
        EXPECT_EQ(SmallFile(), fs.Contents("/work/sub/global.decls"));
        EXPECT_FALSE(HasTemporaryFile(fs));
      }
    }
  }
}

TEST(FrontendTest, EmptyDirectoryArgumentIsNotReplacedByTheDefault) {
  {
    SCOPED_TRACE("pack");
    TFakeFileSystem fs;
    AddSmallTree(fs, "/work/_f.decls");  // the default, which must not be used
    TRun run = RunIn(fs, {"p", "f.decls", ""});
    EXPECT_EQ(Banner() + Lines({"IZ FILE \"f.decls\"?", "PLZ OPEN DIR \"\"?",
                                "O NOES", "VISIBLE MESSAGE",
                                " The input directory \"\" does not exist.",
                                "KTHXBYE"}),
              run.Text);
    EXPECT_RESULT(drDirNotFound, run.Result);
    EXPECT_FALSE(fs.Exists("/work/f.decls"));
    EXPECT_TRUE(fs.OpenedForWrite.empty());
  }
  {
    SCOPED_TRACE("unpack");
    TFakeFileSystem fs;
    fs.AddFile("/work/f.decls", SmallFile());
    auto before = Snapshot(fs, "/");
    TRun run = RunIn(fs, {"u", "f.decls", ""});
    EXPECT_EQ(Banner() +
                  Lines({"PLZ OPEN FILE \"f.decls\"?", "AWSUM THX", "IZ DIR ?",
                         "VISIBLE MESSAGE", "  Unpacking files...", "KTHXBYE"}),
              run.Text);
    EXPECT_RESULT(drCreateDirFailed, run.Result);
    EXPECT_EQ(before, Snapshot(fs, "/"));
  }
}

TEST(FrontendTest, UnpackOfMissingInput) {
  for (const char* file : {"nope.decls", "adir", "sub/nope.decls"}) {
    SCOPED_TRACE(file);
    TFakeFileSystem fs;
    fs.AddDir("/work/adir");  // a directory is no input file
    fs.AddDir("/work/_nope.decls/keep");
    auto before = Snapshot(fs, "/");
    TRun run = RunIn(fs, {"u", file});
    EXPECT_EQ(Banner() +
                  Lines({"PLZ OPEN FILE \"" + std::string(file) + "\"?",
                         "O NOES", "VISIBLE MESSAGE",
                         "  Cannot find input file: " + std::string(file) + ".",
                         "KTHXBYE"}),
              run.Text);
    EXPECT_RESULT(drInputMissing, run.Result);
    EXPECT_EQ(before, Snapshot(fs, "/"));
  }
}

struct TLoadRow {
  const char* Label;
  std::string Bytes;
  bool FailOpen;
  TDeclsResult Result;
};

// A file that does not load leaves an existing tree alone and prints no
// "IZ DIR" line.
TEST(FrontendTest, UnpackOfFileThatDoesNotLoad) {
  const TLoadRow rows[] = {
      {"header word 1", PackedFileWithHeader(1, 0, "1\n"), false, drBadHeader},
      {"7-byte file", std::string(7, '\0'), false, drReadFailed},
      {"float table past the end", PackedFileWithHeader(0, 3, "abcd"), false,
       drReadFailed},
      {"cannot be opened", SmallFile(), true, drOpenFailed},
  };
  for (const TLoadRow& row : rows) {
    SCOPED_TRACE(row.Label);
    TFakeFileSystem fs;
    fs.AddFile("/work/f.decls", row.Bytes);
    fs.AddFile("/work/_f.decls/keep.txt", "kept");
    if (row.FailOpen)
      fs.FailOpen.insert("/work/f.decls");
    auto before = Snapshot(fs, "/");
    TRun run = RunIn(fs, {"u", "f.decls"});
    EXPECT_EQ(
        Banner() +
            Lines({"PLZ OPEN FILE \"f.decls\"?", "O NOES", "VISIBLE MESSAGE",
                   "  Error loading input file: f.decls.", "KTHXBYE"}),
        run.Text);
    EXPECT_RESULT(row.Result, run.Result);
    EXPECT_EQ(before, Snapshot(fs, "/"));
    EXPECT_TRUE(fs.RemovedFiles.empty());
  }
}

// The old tree of an earlier run, with files no unpack wrote and an old
// entry file of the same name as a new one.
void AddOldTree(TFakeFileSystem& fs) {
  fs.AddFile("/work/_f.decls/notes.txt", "mine");
  fs.AddFile("/work/_f.decls/00/[009]old_(1)/000001_00000003.txt", "old");
  fs.AddFile("/work/_f.decls/00/[001]w/p_(12)/000007_00000003.txt", "OLD");
  fs.AddDir("/work/_f.decls/empty/inner");
}

// Whatever the way the new tree gets in place, none of the old one stays
// and nothing is left beside it.
TEST(FrontendTest, UnpackReplacesTheOldTreeWhole) {
  struct TRow {
    const char* Label;
    std::function<void(TFakeFileSystem&)> Setup;
  } const rows[] = {
      {"swapped in one step", [](TFakeFileSystem&) {}},
      {"two renames, where the system cannot swap",
       [](TFakeFileSystem& fs) { fs.FailExchange = true; }},
      {"emptied first, where nothing can be made beside it",
       [](TFakeFileSystem& fs) { fs.FailMakeDir.insert("/work/~decls0.new"); }},
      // As in a directory that is not writable, or on a mount point: the
      // target is emptied and written into, never removed itself.
      {"emptied and kept, where the target itself cannot be removed",
       [](TFakeFileSystem& fs) {
         fs.FailMakeDir.insert("/work/~decls0.new");
         fs.FailRemove.insert("/work/_f.decls");
       }},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Label);
    TFakeFileSystem fs;
    fs.AddFile("/work/f.decls", SmallFile());
    AddOldTree(fs);
    // A private tree stays private.
    fs.SetMode("/work/_f.decls", 0700);
    row.Setup(fs);
    TRun run = RunIn(fs, {"u", "f.decls"});
    EXPECT_EQ(Banner() +
                  Lines({"PLZ OPEN FILE \"f.decls\"?", "AWSUM THX",
                         "IZ DIR " + NativePath("/work/_f.decls") + "?",
                         "TRASH " + NativePath("/work/_f.decls"),
                         "VISIBLE MESSAGE", "  Removing old files...",
                         "VISIBLE MESSAGE", "  Unpacking files...", "KTHXBYE"}),
              run.Text);
    EXPECT_RESULT(drOk, run.Result);
    EXPECT_EQ(SmallTree(), Snapshot(fs, "/work/_f.decls"));
    EXPECT_EQ(0700, fs.Mode("/work/_f.decls"));
    std::map<std::string, std::string> work = Snapshot(fs, "/work");
    for (const auto& item : work)
      EXPECT_NE(0u, item.first.find("~decls")) << "left: " << item.first;
  }
}

// A run that fails, at any point before the new tree is complete, leaves
// the old tree byte for byte, and nothing beside it.
TEST(FrontendTest, UnpackThatFailsKeepsTheOldTree) {
  const std::string packed = SmallFile();
  struct TRow {
    const char* Label;
    std::string Bytes;
    std::function<void(TFakeFileSystem&)> Setup;
    TDeclsResult Result;
  } const rows[] = {
      {"a truncated file", packed.substr(0, packed.size() - 6),
       [](TFakeFileSystem&) {}, drBadTextSection},
      {"an entry file that cannot be created", packed,
       [](TFakeFileSystem& fs) {
         fs.FailCreate.insert(
             "/work/~decls0.new/00/[002]solo_(4)/000002_00000002.txt");
       },
       drCreateFailed},
      {"a block directory that cannot be made", packed,
       [](TFakeFileSystem& fs) {
         fs.FailMakeDir.insert("/work/~decls0.new/00/[001]w");
       },
       drCreateDirFailed},
      {"a full disk", packed, [](TFakeFileSystem& fs) { fs.DiskSpace = 12; },
       drWriteFailed},
      {"a truncated file, where nothing can be made beside the tree",
       packed.substr(0, packed.size() - 6),
       [](TFakeFileSystem& fs) { fs.FailMakeDir.insert("/work/~decls0.new"); },
       drBadTextSection},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Label);
    TFakeFileSystem fs;
    fs.AddFile("/work/f.decls", row.Bytes);
    AddOldTree(fs);
    row.Setup(fs);
    const auto before = Snapshot(fs, "/");
    TRun run = RunIn(fs, {"u", "f.decls"});
    EXPECT_RESULT(row.Result, run.Result);
    EXPECT_EQ(before, Snapshot(fs, "/"));
    EXPECT_TRUE(EndsWith(run.Text, "  Unpacking files...\nKTHXBYE\n"))
        << run.Text;
  }
}

struct TUnpackFailRow {
  const char* Label;
  std::string Bytes;
  std::function<void(TFakeFileSystem&)> Setup;
  TDeclsResult Result;
};

TEST(FrontendTest, UnpackFailurePrintsNothingMore) {
  auto none = [](TFakeFileSystem&) {};
  const TUnpackFailRow rows[] = {
      {"block count not a number", PackedFile({}, "x\n"), none,
       drBadTextSection},
      {"length line 0", PackedFile({}, "1\na\n1\n1\n1\n0\n\n"), none,
       drBadLength},
      {"contents past the end", PackedFile({}, "1\na\n1\n1\n1\n50\nabc\n"),
       none, drBadTextSection},
      {"target cannot be made", SmallFile(),
       [](TFakeFileSystem& fs) {
         fs.FailMakeDir.insert("/work/~decls0.new");
         fs.FailMakeDir.insert("/work/_f.decls");
       },
       drCreateDirFailed},
      {"entry file cannot be created", SmallFile(),
       [](TFakeFileSystem& fs) {
         fs.FailCreate.insert(
             "/work/~decls0.new/00/[002]solo_(4)/000002_00000002.txt");
       },
       drCreateFailed},
  };
  for (const TUnpackFailRow& row : rows) {
    SCOPED_TRACE(row.Label);
    TFakeFileSystem fs;
    fs.AddFile("/work/f.decls", row.Bytes);
    row.Setup(fs);
    TRun run = RunIn(fs, {"u", "f.decls"});
    EXPECT_EQ(UnpackOk("f.decls", NativePath("/work/_f.decls")), run.Text);
    EXPECT_RESULT(row.Result, run.Result);
  }
}

struct TUnsafeRow {
  const char* Label;
  std::string Cwd;
  std::string Input;                 // where the packed file is
  std::string LinkPath, LinkTarget;  // a symbolic link, when set
  std::vector<std::string> Args;     // each given through NativePath
  std::string Dir;                   // as printed (through NativePath)
};

// Removing these would destroy the input or the directory the run stands
// in: nothing at all is removed or written.
TEST(FrontendTest, UnpackRefusesUnsafeTarget) {
  const TUnsafeRow rows[] = {
      {"D is the cwd",
       "/work",
       "/work/f.decls",
       "",
       "",
       {"u", "f.decls", "."},
       "/work"},
      {"D is the cwd, spelled with ..",
       "/work",
       "/work/f.decls",
       "",
       "",
       {"u", "f.decls", "sub/.."},
       "/work"},
      {"D is the cwd, absolute",
       "/work",
       "/elsewhere/f.decls",
       "",
       "",
       {"u", "/elsewhere/f.decls", "/work"},
       "/work"},
      {"D is the parent of the cwd",
       "/work/sub",
       "/work/sub/f.decls",
       "",
       "",
       {"u", "f.decls", ".."},
       "/work"},
      {"D is the root",
       "/work",
       "/work/f.decls",
       "",
       "",
       {"u", "f.decls", "/"},
       "/"},
      {"D holds the input file",
       "/work",
       "/work/data/in.decls",
       "",
       "",
       {"u", "data/in.decls", "data"},
       "/work/data"},
      {"D holds the input file deeper down",
       "/work",
       "/work/data/a/in.decls",
       "",
       "",
       {"u", "/work/data/a/in.decls", "/work/data"},
       "/work/data"},
      {"D is a link to the cwd",
       "/work",
       "/work/f.decls",
       "/work/here",
       "/work",
       {"u", "f.decls", "here"},
       "/work/here"},
      {"D is a link to the input's directory",
       "/work",
       "/work/data/in.decls",
       "/other/l",
       "/work/data",
       {"u", "data/in.decls", "/other/l"},
       "/other/l"},
      {"input reached through a link into D",
       "/work",
       "/work/out/f.decls",
       "/other/f.decls",
       "/work/out/f.decls",
       {"u", "/other/f.decls", "out"},
       "/work/out"},
  };
  for (const TUnsafeRow& row : rows) {
    SCOPED_TRACE(row.Label);
    TFakeFileSystem fs;
    fs.Cwd = row.Cwd;
    fs.AddDir(row.Cwd);
    fs.AddDir("/work/sub");
    fs.AddFile(row.Input, SmallFile());
    if (!row.LinkPath.empty())
      fs.AddLink(row.LinkPath, row.LinkTarget);
    auto before = Snapshot(fs, "/");
    std::vector<std::string> args;
    for (const std::string& arg : row.Args)
      args.push_back(NativePath(arg));
    const std::string dir = NativePath(row.Dir);
    TRun run = RunIn(fs, args);
    EXPECT_EQ(
        Banner() + Lines({"PLZ OPEN FILE \"" + args[1] + "\"?", "AWSUM THX",
                          "IZ DIR " + dir + "?", "O NOES", "VISIBLE MESSAGE",
                          "  Refusing to remove " + dir +
                              ": it holds the input file or the current "
                              "directory.",
                          "KTHXBYE"}),
        run.Text);
    EXPECT_RESULT(drUnsafeTarget, run.Result);
    EXPECT_TRUE(fs.RemovedFiles.empty());
    EXPECT_TRUE(fs.RemovedDirs.empty());
    EXPECT_TRUE(fs.MadeDirs.empty());
    EXPECT_TRUE(fs.OpenedForWrite.empty());
    EXPECT_EQ(before, Snapshot(fs, "/"));
  }
}

// A neighbour of the cwd or of the input, whose name only begins like
// theirs, is removed as usual.
TEST(FrontendTest, UnpackReplacesTargetThatOnlySharesAPrefix) {
  TFakeFileSystem fs;
  fs.Cwd = "/work/tree";
  fs.AddDir("/work/tree");
  fs.AddFile("/work/tree/f.decls", SmallFile());
  fs.AddFile("/work/tr/old.txt", "old");
  TRun run = RunIn(fs, {"u", "f.decls", "../tr"});
  EXPECT_EQ(
      Banner() + Lines({"PLZ OPEN FILE \"f.decls\"?", "AWSUM THX",
                        "IZ DIR " + NativePath("/work/tr") + "?",
                        "TRASH " + NativePath("/work/tr"), "VISIBLE MESSAGE",
                        "  Removing old files...", "VISIBLE MESSAGE",
                        "  Unpacking files...", "KTHXBYE"}),
      run.Text);
  EXPECT_RESULT(drOk, run.Result);
  EXPECT_EQ(SmallTree(), Snapshot(fs, "/work/tr"));
}

// A link in the target's place is replaced, as a tree is; the directory it
// leads to is not touched.
TEST(FrontendTest, UnpackReplacesALinkAndKeepsWhatItLeadsTo) {
  for (bool exchange : {true, false}) {
    SCOPED_TRACE(exchange ? "swapped in one step" : "two renames");
    TFakeFileSystem fs;
    fs.AddFile("/work/f.decls", SmallFile());
    fs.AddFile("/work/elsewhere/kept.txt", "kept");
    fs.AddLink("/work/_f.decls", "/work/elsewhere");
    fs.FailExchange = !exchange;
    TRun run = RunIn(fs, {"u", "f.decls"});
    EXPECT_RESULT(drOk, run.Result);
    EXPECT_TRUE(fs.HasDir("/work/_f.decls"));
    EXPECT_EQ(SmallTree(), Snapshot(fs, "/work/_f.decls"));
    EXPECT_EQ("kept", fs.Contents("/work/elsewhere/kept.txt"));
    for (const auto& item : Snapshot(fs, "/work"))
      EXPECT_NE(0u, item.first.find("~decls")) << "left: " << item.first;
  }
}

// The old tree is removed only while the name it was moved to still leads
// to it: a directory another process puts there meanwhile stays whole.
TEST(FrontendTest, UnpackRemovesOnlyTheOldTreeItSwappedOut) {
  struct TRow {
    const char* Label;
    bool Exchange;
    std::string Aside;  // where the old tree goes beside the new one
  } const rows[] = {
      {"swapped in one step", true, "/work/~decls0.new"},
      {"two renames", false, "/work/~decls0.old"},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Label);
    TFakeFileSystem fs;
    fs.AddFile("/work/f.decls", SmallFile());
    AddOldTree(fs);
    fs.FailExchange = !row.Exchange;
    // Once the new tree is in place, the old one is moved away from its
    // name and a user's directory put there.
    bool swapped = false;
    fs.BeforeCall = [&](const std::string& op, const std::string& key) {
      if (swapped || op != "StatAt" || key != row.Aside ||
          !fs.HasDir("/work/_f.decls/00/[002]solo_(4)"))
        return;
      swapped = true;
      fs.Move(row.Aside, "/work/moved");
      fs.AddFile(row.Aside + "/mine.txt", "mine");
    };
    TRun run = RunIn(fs, {"u", "f.decls"});
    EXPECT_TRUE(swapped);
    EXPECT_RESULT(drDeleteFailed, run.Result);
    EXPECT_NE(std::string::npos,
              run.Errors.find(row.Aside.substr(6) +
                              ": not removed: it is no longer the old tree"))
        << run.Errors;
    EXPECT_EQ(SmallTree(), Snapshot(fs, "/work/_f.decls"));
    EXPECT_EQ("mine", fs.Contents(row.Aside + "/mine.txt"));
    EXPECT_EQ("mine", fs.Contents("/work/moved/notes.txt"));
  }
}

// The old tree goes only once the new one is in place; what cannot be
// removed of it stays beside the new one, and the run says where.
TEST(FrontendTest, UnpackLeavesWhatStaysOfTheOldTreeBesideTheNewOne) {
  TFakeFileSystem fs;
  fs.AddFile("/work/f.decls", SmallFile());
  fs.AddFile("/work/_f.decls/a.txt", "a");
  fs.AddFile("/work/_f.decls/keep/stuck.txt", "stuck");
  fs.FailRemove.insert("/work/~decls0.new/keep/stuck.txt");
  TRun run = RunIn(fs, {"u", "f.decls"});
  EXPECT_EQ(Banner() + Lines({"PLZ OPEN FILE \"f.decls\"?", "AWSUM THX",
                              "IZ DIR " + NativePath("/work/_f.decls") + "?",
                              "TRASH " + NativePath("/work/_f.decls"),
                              "VISIBLE MESSAGE", "  Removing old files...",
                              "VISIBLE MESSAGE", "  Unpacking files...",
                              "VISIBLE MESSAGE",
                              "  Failed to remove the old files.", "KTHXBYE"}),
            run.Text);
  EXPECT_RESULT(drDeleteFailed, run.Result);
  EXPECT_EQ(SmallTree(), Snapshot(fs, "/work/_f.decls"));
  EXPECT_EQ("stuck", fs.Contents("/work/~decls0.new/keep/stuck.txt"));
  EXPECT_NE(std::string::npos, run.Errors.find("~decls0.new")) << run.Errors;
}

// ---------------------------------------------------------------------------
// Pack with an existing output file: the removal lines are printed, but the
// old file is replaced only by a complete new one.

const char kOldFile[] = "the old packed file";

std::string PackRemovalLines() {
  return Lines({"IZ FILE \"f.decls\"?", "VISIBLE MESSAGE",
                "  Removing old file...", "TRASH f.decls"});
}

TEST(FrontendTest, PackReplacesExistingFile) {
  TFakeFileSystem fs;
  fs.AddFile("/work/f.decls", kOldFile);
  AddSmallTree(fs, "/work/_f.decls");
  TRun run = RunIn(fs, {"p", "f.decls"});
  EXPECT_EQ(Banner() + PackRemovalLines() +
                Lines({"PLZ OPEN DIR \"" + NativePath("/work/_f.decls") + "\"?",
                       "AWSUM THX", "VISIBLE MESSAGE",
                       "  Assembling chucks into memory...", "VISIBLE MESSAGE",
                       "  Writing packed file...", "KTHXBYE"}),
            run.Text);
  EXPECT_RESULT(drOk, run.Result);
  EXPECT_EQ(SmallFile(), fs.Contents("/work/f.decls"));
  EXPECT_FALSE(HasTemporaryFile(fs));
}

struct TPackFailRow {
  const char* Label;
  bool OldFile;  // whether f.decls exists before the run
  std::function<void(TFakeFileSystem&)> Setup;
  std::string Tail;  // the lines after "IZ FILE" (and the removal lines)
  TDeclsResult Result;
};

TEST(FrontendTest, FailedPackLeavesTheOldFile) {
  const std::string missingDir =
      Lines({"PLZ OPEN DIR \"" + NativePath("/work/_f.decls") + "\"?", "O NOES",
             "VISIBLE MESSAGE",
             " The input directory \"" + NativePath("/work/_f.decls") +
                 "\" does not exist.",
             "KTHXBYE"});
  const std::string assembleFails = Lines(
      {"PLZ OPEN DIR \"" + NativePath("/work/_f.decls") + "\"?", "AWSUM THX",
       "VISIBLE MESSAGE", "  Assembling chucks into memory...", "KTHXBYE"});
  const std::string writeFails = Lines(
      {"PLZ OPEN DIR \"" + NativePath("/work/_f.decls") + "\"?", "AWSUM THX",
       "VISIBLE MESSAGE", "  Assembling chucks into memory...",
       "VISIBLE MESSAGE", "  Writing packed file...", "KTHXBYE"});
  auto tree = [](TFakeFileSystem& fs) { AddSmallTree(fs, "/work/_f.decls"); };
  auto strayFile = [](TFakeFileSystem& fs) {
    AddSmallTree(fs, "/work/_f.decls");
    fs.AddFile("/work/_f.decls/00/[002]solo_(4)/readme.txt", "notes");
  };
  const TPackFailRow rows[] = {
      {"missing input directory", true, [](TFakeFileSystem&) {}, missingDir,
       drDirNotFound},
      {"missing input directory, no old file", false, [](TFakeFileSystem&) {},
       missingDir, drDirNotFound},
      {"old file cannot be replaced", true,
       [&](TFakeFileSystem& fs) {
         tree(fs);
         fs.Unreplaceable.insert("/work/f.decls");
       },
       Lines({"VISIBLE MESSAGE", "  Failed to remove the existing file.",
              "KTHXBYE"}),
       drDeleteFailed},
      {"stray readme.txt in a block directory", true, strayFile, assembleFails,
       drBadFileNumber},
      {"stray readme.txt, no old file", false, strayFile, assembleFails,
       drBadFileNumber},
      // Nothing to pack: a header alone would replace the old file.
      {"nothing to pack", true,
       [](TFakeFileSystem& fs) {
         fs.AddDir("/work/_f.decls/00");
         fs.AddFile("/work/_f.decls/_floats.txt", "none\r\n");
       },
       assembleFails, drNoData},
      {"nothing to pack, no old file", false,
       [](TFakeFileSystem& fs) { fs.AddDir("/work/_f.decls"); }, assembleFails,
       drNoData},
      {"disk full", true,
       [&](TFakeFileSystem& fs) {
         tree(fs);
         fs.DiskSpace = 20;
       },
       writeFails, drWriteFailed},
      {"sync fails", true,
       [&](TFakeFileSystem& fs) {
         tree(fs);
         fs.FailSync = true;
       },
       writeFails, drWriteFailed},
      {"output cannot be created", false,
       [&](TFakeFileSystem& fs) {
         tree(fs);
         fs.FailCreate.insert("/work/~decls0.tmp");
       },
       writeFails, drCreateFailed},
  };
  for (const TPackFailRow& row : rows) {
    SCOPED_TRACE(row.Label);
    TFakeFileSystem fs;
    if (row.OldFile)
      fs.AddFile("/work/f.decls", kOldFile);
    row.Setup(fs);
    TRun run = RunIn(fs, {"p", "f.decls"});
    std::string head =
        row.OldFile ? PackRemovalLines() : Lines({"IZ FILE \"f.decls\"?"});
    EXPECT_EQ(Banner() + head + row.Tail, run.Text);
    EXPECT_RESULT(row.Result, run.Result);
    if (row.OldFile) {
      EXPECT_EQ(kOldFile, fs.Contents("/work/f.decls"));
    } else {
      EXPECT_FALSE(fs.Exists("/work/f.decls"));
    }
    EXPECT_FALSE(HasTemporaryFile(fs));
    EXPECT_TRUE(std::find(fs.RemovedFiles.begin(), fs.RemovedFiles.end(),
                          "/work/f.decls") == fs.RemovedFiles.end());
  }
}

}  // namespace
