// d A B MOD: the mod folder, file by file, as it replaces an old one, and
// what it refuses.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Common.h"
#include "Decunpack.h"
#include "FakeFileSystem.h"
#include "TestUtil.h"
#include "main.h"
#include "platform/FileTree.h"
#include "platform/InstalledFileSystem.h"
#include "platform/Paths.h"

namespace {

using TFiles = std::map<std::string, std::string>;

// Everything below dir on the real file system: each file's bytes by its
// path with '/', and each empty directory as its path and '/'.
TFiles FilesBelow(const std::string& dir) {
  TFiles files;
  namespace fs = std::filesystem;
  if (!fs::exists(dir))
    return files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    std::string path = entry.path().lexically_relative(dir).generic_string();
    if (entry.is_directory()) {
      if (fs::is_empty(entry.path()))
        files[path + "/"] = "";
    } else {
      files[path] = ReadBytes(entry.path().string());
    }
  }
  return files;
}

// The float file unpack writes of packed: the bytes MOD holds of its floats.
std::string UnpackedFloats(const std::string& packed, const std::string& dir) {
  TDeclsUnpacker unpacker;
  EXPECT_RESULT(drOk, unpacker.Load(packed));
  EXPECT_RESULT(drOk, unpacker.Unpack(dir));
  return ReadBytes(dir + kPathDelim + "_floats.txt");
}

struct TModRun {
  TDeclsResult Result;
  std::string Text;
  std::string Errors;
};

TModRun RunMod(const std::string& a, const std::string& b,
               const std::string& mod) {
  TStringConsole console;
  TModRun run;
  run.Result = RunDecls({"d", a, b, mod}, "decls", console);
  run.Text = console.Text;
  run.Errors = console.Errors;
  return run;
}

// Packed against packed, each case written over the MOD of the case
// before it: MOD holds exactly the files of the case, so nothing of the
// old one stays, and a case that fails leaves the one before it whole.
TEST(ModFolderTest, PackedPairsFileByFile) {
  TTempDir temp;
  const std::vector<float> kFloats = {1.0f, 2.5f};
  const std::string a = temp / "a.decls";
  WriteBytes(a, PackedFile(kFloats, TextSection(DiffBaseTrunks())));
  const std::string mod = temp / "mod";
  auto edited = [](const std::function<void(std::vector<TTestTrunk>&)>& edit) {
    std::vector<TTestTrunk> trunks = DiffBaseTrunks();
    edit(trunks);
    return trunks;
  };
  struct TCase {
    const char* What;
    std::vector<float> Floats;
    std::vector<TTestTrunk> Trunks;
    TFiles Expected;  // '/' between parts; the float files filled in below
    TDeclsResult Result;
  };
  const std::string sky = "00/[001]art/sky_(5)/";
  const std::vector<TCase> cases = {
      {"the same: the lists alone",
       kFloats,
       DiffBaseTrunks(),
       {{"_mod.txt", DiffSummary(0, 0, 0, 0)}, {"_identity.txt", ""}},
       drOk},
      {"floats, a change, the repeats of a number, an addition",
       {1.0f, 2.75f},
       edited([](auto& t) {
         t[0][0].Entries[0].Contents = "3!";
         t[0][0].Entries.erase(t[0][0].Entries.begin() + 1);
         t[1][0].Entries.push_back({4, "new"});
       }),
       {{"_mod.txt",
         "M\t_floats.txt\n"
         "M\t" +
             sky +
             "000003_00000002.txt\n"
             "M\t" +
             sky +
             "000002_00000009.txt\n"
             "D\t" +
             sky +
             "000002_!00000009.txt\n"
             "A\t01/[001]ui_(2)/000004_00000003.txt\n" +
             DiffSummary(3, 1, 1, 0)},
        {"_identity.txt",
         "F\n"
         "E\t0\t0\t3\t0\t5\tart/sky\n"
         "E\t0\t0\t2\t0\t5\tart/sky\n"
         "E\t0\t0\t2\t1\t5\tart/sky\n"
         "E\t1\t0\t4\t0\t2\tui\n"},
        {"_floats.txt", "B"},
        {"_base/_floats.txt", "A"},
        {sky + "000003_00000002.txt", "3!"},
        {"_base/" + sky + "000003_00000002.txt", "three"},
        {sky + "000002_00000009.txt", "two again"},
        {"_base/" + sky + "000002_00000009.txt", "two"},
        {"_base/" + sky + "000002_!00000009.txt", "two again"},
        {"01/[001]ui_(2)/000004_00000003.txt", "new"}},
       drDiffer},
      {"a move, the second of two blocks of one name and id, a whole block "
       "added, raw bytes as u writes them",
       kFloats,
       edited([](auto& t) {
         std::swap(t[0][0], t[0][1]);
         t[0][3].Entries[0].Contents = std::string("tw\r\0in", 6);
         t[1].push_back({"new", "3", {{1, "n"}, {0, "z"}}});
       }),
       {{"_mod.txt",
         "R\t00/[001]fx_(1)\n"
         "M\t00/[004]twin_(7)/000001_00000006.txt\n"
         "A\t01/[002]new_(3)/000001_00000001.txt\n"
         "A\t01/[002]new_(3)/000000_00000001.txt\n" +
             DiffSummary(1, 2, 0, 1)},
        {"_identity.txt",
         "R\t0\t0\t\t\t1\tfx\n"
         "E\t0\t1\t1\t0\t7\ttwin\n"
         "E\t1\t0\t1\t0\t3\tnew\n"
         "E\t1\t0\t0\t0\t3\tnew\n"},
        {"00/[004]twin_(7)/000001_00000006.txt", std::string("tw\r\0in", 6)},
        {"_base/00/[004]twin_(7)/000001_00000006.txt", "second twin"},
        {"01/[002]new_(3)/000001_00000001.txt", "n"},
        {"01/[002]new_(3)/000000_00000001.txt", "z"}},
       drDiffer},
      {"a block of no entries added, and one removed",
       kFloats,
       edited([](auto& t) {
         t[1].push_back({"void", "4", {}});
         t[0].erase(t[0].begin() + 1);
       }),
       {{"_mod.txt",
         "D\t00/[002]fx_(1)/000001_00000001.txt\n"
         "A\t01/[002]void_(4)\n" +
             DiffSummary(0, 1, 1, 0)},
        {"_identity.txt",
         "E\t0\t0\t1\t0\t1\tfx\n"
         "B\t1\t0\t\t\t4\tvoid\n"},
        {"01/[002]void_(4)/", ""},
        {"_base/00/[002]fx_(1)/000001_00000001.txt", "x"}},
       drDiffer},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    const std::string b = temp / "b.decls";
    WriteBytes(b, PackedFile(c.Floats, TextSection(c.Trunks)));
    const TModRun run = RunMod(a, b, mod);
    EXPECT_RESULT(c.Result, run.Result);
    TFiles expected = c.Expected;
    expected["_mod.txt"] = Native(expected["_mod.txt"]);
    if (expected.count("_floats.txt")) {
      expected["_floats.txt"] = UnpackedFloats(b, temp / "ub");
      expected["_base/_floats.txt"] = UnpackedFloats(a, temp / "ua");
    }
    EXPECT_EQ(expected, FilesBelow(mod));
    EXPECT_NE(std::string::npos,
              run.Text.find("VISIBLE MESSAGE\n  Writing mod folder...\n"
                            "KTHXBYE\n"))
        << run.Text;
  }

  // A's versions of two entries on one path: a block of a name and id two
  // share took the place of another, and its change and the removed one's
  // entry fall on one file below _base. The same bytes are one file;
  // otherwise MOD cannot hold both, and the old one stays.
  const TFiles before = FilesBelow(mod);
  auto shifted = [&](const std::string& removed) {
    WriteBytes(a, PackedFile({}, TextSection({{
                                     {"x", "0", {{1, "x"}}},
                                     {"foo", "1", {{5, "P"}, {6, removed}}},
                                     {"foo", "1", {{6, "U"}}},
                                 }})));
    const std::string b = temp / "b.decls";
    WriteBytes(b, PackedFile({}, TextSection({{
                                     {"foo", "1", {{5, "P"}}},
                                     {"foo", "1", {{6, "T"}}},
                                 }})));
    return RunMod(a, b, mod);
  };
  TModRun run = shifted("S");
  EXPECT_RESULT(drFileExists, run.Result);
  EXPECT_EQ(before, FilesBelow(mod));
  EXPECT_EQ(
      "decls: " + Native(mod + "/_base/00/[002]foo_(1)/000006_00000001.txt") +
          ": A's versions of two entries would take this path\n",
      run.Errors);
  run = shifted("U");
  EXPECT_RESULT(drDiffer, run.Result);
  EXPECT_EQ("U", FilesBelow(mod)["_base/00/[002]foo_(1)/000006_00000001.txt"]);
}

// Unpacks packed into dir.
void Unpack(const std::string& packed, const std::string& dir) {
  TDeclsUnpacker unpacker;
  ASSERT_RESULT(drOk, unpacker.Load(packed));
  ASSERT_RESULT(drOk, unpacker.Unpack(dir));
}

// A tree side: its real paths, a file named by hand, and the bytes pack
// reads of a file (CR bytes dropped, cut at a NUL).
TEST(ModFolderTest, TreeSidesFileByFile) {
  TTempDir temp;
  const std::string a = temp / "a.decls";
  WriteBytes(a, PackedFile({1.0f}, TextSection(DiffBaseTrunks())));
  const std::string tree = temp / "tree";
  Unpack(a, tree);
  const std::string sky = "00/[001]art/sky_(5)/";
  WriteBytes(temp / ("tree/" + sky + "000003_00000005.txt"),
             std::string("th\r\nree\0gone", 12));
  WriteBytes(temp / ("tree/" + sky + "000009_mine.txt"), "nine");
  const std::string mod = temp / "mod";

  // Packed against the tree.
  TModRun run = RunMod(a, tree, mod);
  EXPECT_RESULT(drDiffer, run.Result);
  const TFiles packedTree = {
      {"_mod.txt", "A\t" + Native(sky) +
                       "000009_mine.txt\n"
                       "M\t" +
                       Native(sky) + "000003_00000005.txt\n" +
                       DiffSummary(1, 1, 0, 0)},
      {"_identity.txt",
       "E\t0\t0\t9\t0\t5\tart/sky\n"
       "E\t0\t0\t3\t0\t5\tart/sky\n"},
      {sky + "000009_mine.txt", "nine"},
      {sky + "000003_00000005.txt", "th\nree"},
      {"_base/" + sky + "000003_00000005.txt", "three"},
  };
  EXPECT_EQ(packedTree, FilesBelow(mod));

  // Tree against tree: the first of the twins gone, so the second is
  // matched with A's first, and A's second is removed with its entry on
  // the very path of the change's base: MOD cannot hold both.
  const std::string other = temp / "other";
  Unpack(a, other);
  WriteBytes(temp / "other/01/[001]ui_(2)/000007_00000001.txt", "q2");
  ASSERT_TRUE(RemoveTree(temp / "other/00/[002]fx_(1)"));
  run = RunMod(tree, other, mod);
  EXPECT_RESULT(drDiffer, run.Result);
  const TFiles written = FilesBelow(mod);
  EXPECT_EQ("nine", written.at("_base/" + sky + "000009_mine.txt"));
  EXPECT_EQ("three", written.at(sky + "000003_00000005.txt"));
  EXPECT_EQ("th\nree", written.at("_base/" + sky + "000003_00000005.txt"));
  EXPECT_EQ("x", written.at("_base/00/[002]fx_(1)/000001_00000001.txt"));
  EXPECT_EQ("q2", written.at("01/[001]ui_(2)/000007_00000001.txt"));
  EXPECT_EQ("q", written.at("_base/01/[001]ui_(2)/000007_00000001.txt"));

  ASSERT_TRUE(RemoveTree(temp / "other/00/[003]twin_(7)"));
  run = RunMod(tree, other, mod);
  EXPECT_RESULT(drFileExists, run.Result);
  EXPECT_EQ(written, FilesBelow(mod));
}

// A fault of the file system while MOD is written: the old MOD stays, and
// the code is unpack's for that failure. And a MOD that would take what
// the run reads is refused.
TEST(ModFolderTest, FailuresKeepTheOldFolder) {
  const std::string text = TextSection(DiffBaseTrunks());
  std::vector<TTestTrunk> changed = DiffBaseTrunks();
  changed[0][0].Entries[0].Contents = "3!";
  changed[1][0].Entries.push_back({4, "new"});
  struct TFault {
    const char* Kind;
    TDeclsResult Expected;
  };
  for (const TFault& fault : {TFault{"OpenWriteAt", drCreateFailed},
                              TFault{"Write", drWriteFailed}}) {
    for (int64_t n = 1;; ++n) {
      SCOPED_TRACE(std::string(fault.Kind) + " " + std::to_string(n));
      TFakeFileSystem fs;
      fs.AddFile("/work/a.decls", PackedFile({1.0f}, text));
      fs.AddFile("/work/b.decls", PackedFile({2.0f}, TextSection(changed)));
      fs.AddFile("/work/mod/_mod.txt", "old");
      fs.AddFile("/work/mod/00/old.txt", "old");
      const std::vector<std::string> before = fs.AllPaths();
      TStringConsole console;
      TDeclsResult result;
      {
        TInstallFileSystem install(&fs);
        fs.FailKind = fault.Kind;
        fs.FailAfter = n;
        result = RunDecls({"d", "a.decls", "b.decls", "mod"}, "decls", console);
      }
      if (fs.FailedCall.empty()) {
        // Past the last call: the new MOD in place.
        EXPECT_RESULT(drDiffer, result);
        EXPECT_FALSE(fs.Exists("/work/mod/00/old.txt"));
        EXPECT_EQ(
            "3!",
            fs.Contents("/work/mod/00/[001]art/sky_(5)/000003_00000002.txt"));
        EXPECT_GT(n, 4);
        break;
      }
      EXPECT_RESULT(fault.Expected, result);
      EXPECT_EQ(before, fs.AllPaths());
      EXPECT_EQ("old", fs.Contents("/work/mod/_mod.txt"));
      EXPECT_EQ(0u, console.Errors.rfind("decls: " + Native("mod/"), 0))
          << console.Errors;
    }
  }

  // MOD inside a tree it compares, or holding an input: refused, nothing
  // written.
  TTempDir temp;
  const std::string a = temp / "a.decls";
  WriteBytes(a, PackedFile({1.0f}, text));
  const std::string tree = temp / "tree";
  Unpack(a, tree);
  WriteBytes(temp / "tree/01/[001]ui_(2)/000007_00000001.txt", "q2");
  TModRun run = RunMod(a, tree, temp / "tree/mod");
  EXPECT_RESULT(drUnsafeTarget, run.Result);
  EXPECT_FALSE(FileSystem()->Stat(temp / "tree/mod") != TEntryKind::kNone);
  EXPECT_NE(std::string::npos,
            run.Text.find("O NOES\nVISIBLE MESSAGE\n  Refusing to write "))
      << run.Text;
  run = RunMod(a, tree, temp.Path());
  EXPECT_RESULT(drUnsafeTarget, run.Result);
  EXPECT_EQ("decls: " + temp.Path() +
                ": not removed: it holds A, B or the current directory\n",
            run.Errors);
  EXPECT_EQ("q2", ReadBytes(temp / "tree/01/[001]ui_(2)/000007_00000001.txt"));
}

}  // namespace
