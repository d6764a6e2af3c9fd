/*
 * Runs the "a" command in the test process through RunDecls and checks what it does to an unpacked
 * tree and to a packed file. A case writes a mod folder from a list of line specs, packs a game
 * built from Game() and unpacks it with "u". It then applies the mod, and a tree is judged mainly
 * by packing it again with "p" and comparing bytes with a file packed from the expected game. The
 * tests towards the end swap in a fake file system: a clean run counts its calls, then the run is
 * repeated with the fault at a different call each round, and the state left behind is checked.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Common.h"
#include "FakeFileSystem.h"
#include "FloatText.h"
#include "TestUtil.h"
#include "main.h"
#include "platform/FileTree.h"
#include "platform/InstalledFileSystem.h"
#include "platform/Paths.h"

namespace {

// A line of a hand-made mod folder, as d A B MOD writes it: the path with
// '/', the identity line, and the versions its letter calls for.
struct TModLineSpec {
  // M, A, D or R. It picks the summary count the line adds to and the version files MakeMod writes
  // for it.
  char Letter;
  std::string Path;
  std::string Identity;
  std::string Mod;   // B's version, for M and A
  std::string Base;  // A's version, for M and D
};

// The identity of entry number of the block "blockname" id 5, the first
// of its name in trunk 0.
std::string EntryId(int number, const std::string& block = "blockname",
                    int id = 5, int trunk = 0) {
  // EntryId(3) gives E, 0, 0, 3, 0, 5, blockname with tabs between. The 0 after the number tells
  // entries of the same number apart: the repeated-entry cases below write 1 there by hand for the
  // second one.
  return "E\t" + std::to_string(trunk) + "\t0\t" + std::to_string(number) +
         "\t0\t" + std::to_string(id) + "\t" + block;
}

// Writes the mod folder of lines at dir (through write, a file at a time,
// '/' in the paths), exactly as the format has it.
void MakeMod(
    const std::vector<TModLineSpec>& lines,
    const std::function<void(const std::string&, const std::string&)>& write) {
  // Both texts grow by one line per spec in the same pass, so line n of _identity.txt belongs to
  // line n of _mod.txt. The case "a line short" below breaks exactly this pairing.
  std::string mod, identity;
  int changed = 0, added = 0, removed = 0, moved = 0;
  for (const TModLineSpec& line : lines) {
    mod += std::string(1, line.Letter) + "\t" + Native(line.Path) + "\n";
    identity += line.Identity + "\n";
    changed += line.Letter == 'M';
    added += line.Letter == 'A';
    removed += line.Letter == 'D';
    moved += line.Letter == 'R';
    // M passes both tests and gets two files, A gets the mod's version alone, D the one under
    // _base alone, and R gets none. The path given to write keeps its '/', while the one in
    // _mod.txt has the platform's separator.
    if (line.Letter == 'M' || line.Letter == 'A')
      write(line.Path, line.Mod);
    if (line.Letter == 'M' || line.Letter == 'D')
      write("_base/" + line.Path, line.Base);
  }
  // The summary closes _mod.txt and is part of the format: a folder without it is refused with
  // drBadTextSection. For one M and two A it reads "  1 changed, 2 added, 0 removed, 0 moved."
  mod += "  " + std::to_string(changed) + " changed, " + std::to_string(added) +
         " added, " + std::to_string(removed) + " removed, " +
         std::to_string(moved) + " moved.\n";
  write("_mod.txt", mod);
  write("_identity.txt", identity);
}

// Puts the mod on the real disk, making the parent directory of a file before writing it. A failed
// ASSERT_TRUE leaves just the lambda: the test is marked as failed, but MakeMod goes on with the
// next file.
void MakeModOnDisk(const std::string& dir,
                   const std::vector<TModLineSpec>& lines) {
  MakeMod(lines, [&](const std::string& path, const std::string& bytes) {
    const std::string full = dir + kPathDelim + Native(path);
    ASSERT_TRUE(ForceDirectories(ExtractDriveDir(full)));
    WriteBytes(full, bytes);
  });
}

// Ends in '/', so that an entry's file name can be appended as it is.
const char kBlock[] = "00/[001]blockname_(5)/";

// The game every case starts from: one block of three entries, another
// block after it.
std::vector<TTestTrunk> Game() {
  // The entries stand from the highest number down, and expected games must keep that order. Entry
  // 1 has no newline at its end, so a round trip that added one would show. Unpacked names carry
  // number and length: entry 3 has ten bytes and becomes 000003_00000010.txt.
  return {{
      {"blockname", "5", {{3, "a\nb\nc\nd\ne\n"}, {2, "two\n"}, {1, "one"}}},
      {"otherblock", "8", {{4, "four\n"}}},
  }};
}

struct TApplyRun {
  TDeclsResult Result;
  std::string Text;
  std::string Errors;
};

// Each call has a console of its own, so Text and Errors hold the output of that one run even
// where a test runs several in a row.
TApplyRun Decls(const std::vector<std::string>& args) {
  TStringConsole console;
  TApplyRun run;
  run.Result = RunDecls(args, "decls", console);
  run.Text = console.Text;
  run.Errors = console.Errors;
  return run;
}

// The lines between "  Applying mod..." and "KTHXBYE".
std::string Told(const std::string& text) {
  // Without the mark the result is empty, so a run that never reached the apply stage fails the
  // comparison. Without the closing line, end is npos and substr gives the whole rest.
  const std::string mark = "  Applying mod...\n";
  const size_t at = text.find(mark);
  if (at == std::string::npos)
    return std::string();
  std::string told = text.substr(at + mark.size());
  const size_t end = told.find("KTHXBYE\n");
  return told.substr(0, end);
}

struct TTableCase {
  const char* What;
  std::vector<TModLineSpec> Mod;
  // The game's edit before the apply, and the game as it is after it.
  std::function<void(std::vector<TTestTrunk>&)> Before;
  // Applied to a fresh Game(), not to what Before made. A row whose Before edits the game must
  // therefore repeat in After whatever part of that edit survives.
  std::function<void(std::vector<TTestTrunk>&)> After;
  std::string Summary;
  // Empty where the run names no entry: entries applied or already there are just counted, while
  // merged and not carried ones get a line.
  std::string Lines;  // the entry lines before the summary, '/' paths
};

const std::string kEntry3 = std::string(kBlock) + "000003_00000010.txt";

std::vector<TTableCase> TableCases() {
  auto none = [](std::vector<TTestTrunk>&) {};
  const std::string base3 = "a\nb\nc\nd\ne\n";
  return {
      {"M, the game as the base: the mod's version",
       {{'M', kEntry3, EntryId(3), "a\nb\nC\nd\ne\n", base3}},
       none,
       [](auto& t) { t[0][0].Entries[0].Contents = "a\nb\nC\nd\ne\n"; },
       "  1 applied, 0 already there, 0 merged, 0 conflicts.",
       ""},
      {"M, the game as the mod: nothing to do",
       {{'M', kEntry3, EntryId(3), "a\nb\nC\nd\ne\n", base3}},
       [](auto& t) { t[0][0].Entries[0].Contents = "a\nb\nC\nd\ne\n"; },
       [](auto& t) { t[0][0].Entries[0].Contents = "a\nb\nC\nd\ne\n"; },
       "  0 applied, 1 already there, 0 merged, 0 conflicts.",
       ""},
      {"M, both changed lines far apart: merged",
       {{'M', kEntry3, EntryId(3), "A\nb\nc\nd\ne\n", base3}},
       [](auto& t) { t[0][0].Entries[0].Contents = "a\nb\nc\nd\nE"; },
       [](auto& t) { t[0][0].Entries[0].Contents = "A\nb\nc\nd\nE"; },
       "  0 applied, 0 already there, 1 merged, 0 conflicts.",
       // The game's own file, whose name has its length.
       "  merged: " + std::string(kBlock) + "000003_00000009.txt\n"},
      {"M, both changed lines side by side: merged",
       {{'M', kEntry3, EntryId(3), "a\nB\nc\nd\ne\n", base3}},
       [](auto& t) { t[0][0].Entries[0].Contents = "a\nb\nc\nD\ne\n"; },
       [](auto& t) { t[0][0].Entries[0].Contents = "a\nB\nc\nD\ne\n"; },
       "  0 applied, 0 already there, 1 merged, 0 conflicts.",
       "  merged: " + std::string(kBlock) + "000003_00000010.txt\n"},
      {"A, absent from the game: added to its block, and a new block at the "
       "end of its trunk",
       {{'A', std::string(kBlock) + "000007_00000004.txt", EntryId(7), "new\n",
         ""},
        {'A', "00/[003]newblock_(9)/000001_00000002.txt",
         EntryId(1, "newblock", 9), "n\n", ""}},
       none,
       [](auto& t) {
         // Goes in at the front because 7 is higher than 3, the highest number in the block. The
         // new block has nothing to be sorted by and goes to the end of the trunk.
         t[0][0].Entries.insert(t[0][0].Entries.begin(), {7, "new\n"});
         t[0].push_back({"newblock", "9", {{1, "n\n"}}});
       },
       "  2 applied, 0 already there, 0 merged, 0 conflicts.",
       ""},
      {"A, into a trunk the game lacks: a new trunk",
       {{'A', "01/[001]trunkblock_(3)/000001_00000002.txt",
         EntryId(1, "trunkblock", 3, 1), "t\n", ""}},
       none,
       [](auto& t) {
         t.push_back({{"trunkblock", "3", {{1, "t\n"}}}});
       },
       "  1 applied, 0 already there, 0 merged, 0 conflicts.",
       ""},
      {"A, the game holds it as the mod's: nothing to do",
       {{'A', std::string(kBlock) + "000002_00000004.txt", EntryId(2), "two\n",
         ""}},
       none,
       none,
       "  0 applied, 1 already there, 0 merged, 0 conflicts.",
       ""},
      {"D, the game as the base: removed",
       {{'D', std::string(kBlock) + "000002_00000004.txt", EntryId(2), "",
         "two\n"}},
       none,
       [](auto& t) { t[0][0].Entries.erase(t[0][0].Entries.begin() + 1); },
       "  1 applied, 0 already there, 0 merged, 0 conflicts.",
       ""},
      {"D of every entry of a block: the block goes",
       {{'D', "00/[002]otherblock_(8)/000004_00000005.txt",
         EntryId(4, "otherblock", 8), "", "four\n"}},
       none,
       [](auto& t) { t[0].pop_back(); },
       "  1 applied, 0 already there, 0 merged, 0 conflicts.",
       ""},
      {"D, absent from the game: nothing to do",
       {{'D', std::string(kBlock) + "000009_00000004.txt", EntryId(9), "",
         "gone\n"}},
       none,
       none,
       "  0 applied, 1 already there, 0 merged, 0 conflicts.",
       ""},
      {"R: a move is not carried",
       {{'R', "00/[001]otherblock_(8)", "R\t0\t0\t\t\t8\totherblock", "", ""}},
       none,
       none,
       "  0 applied, 0 already there, 0 merged, 0 conflicts.",
       "  not carried: 00/[001]otherblock_(8)\n"},
  };
}

// Takes each row through four steps: apply to the tree, pack it and compare, apply to the tree
// again, then apply to the packed file. The file has merely been read by "u" until the last step,
// so it still holds the game as Before left it.
TEST(ApplyTest, TheTableRowByRowIntoATreeAndIntoAPackedFile) {
  for (const TTableCase& c : TableCases()) {
    SCOPED_TRACE(c.What);
    TTempDir temp;
    const std::string mod = temp / "mod";
    MakeModOnDisk(mod, c.Mod);
    std::vector<TTestTrunk> before = Game();
    c.Before(before);
    std::vector<TTestTrunk> after = Game();
    c.After(after);
    // The mods of the table have no line for _floats.txt, so the value 1.5 must come through both
    // kinds of target unchanged.
    const std::string expected = PackedFile({1.5f}, TextSection(after));
    const std::string file = temp / "game.decls";
    const std::string tree = temp / "tree";
    WriteBytes(file, PackedFile({1.5f}, TextSection(before)));
    ASSERT_RESULT(drOk, Decls({"u", file, tree}).Result);
    const std::string told = Native(c.Lines) + c.Summary + "\n";

    TApplyRun intoTree = Decls({"a", mod, tree});
    EXPECT_RESULT(drOk, intoTree.Result) << intoTree.Errors;
    // The run's text has stage headings that the table leaves out. The lambda takes out the
    // writing stage with its heading, then the last heading left, which stands before the summary.
    // Both searches allow for a text without them.
    EXPECT_EQ(told, [&] {
      std::string t = Told(intoTree.Text);
      // The writing stage stands between the lines and the
      // summary.
      const std::string stage = "VISIBLE MESSAGE\n  Writing files...\n";
      const size_t at = t.find(stage);
      if (at != std::string::npos)
        t.erase(at, stage.size());
      const std::string head = "VISIBLE MESSAGE\n";
      const size_t last = t.rfind(head);
      if (last != std::string::npos)
        t.erase(last, head.size());
      return t;
    }());
    const std::string packedTree = temp / "fromtree.decls";
    ASSERT_RESULT(drOk, Decls({"p", packedTree, tree}).Result);
    // Comparing the packed bytes covers contents, the order of entries and blocks, and the floats
    // in one go.
    EXPECT_EQ(expected, ReadBytes(packedTree));
    // Once more: everything is there already.
    TApplyRun again = Decls({"a", mod, tree});
    EXPECT_RESULT(drOk, again.Result);
    // Holds for the merged rows too: the tree now has the mod's change, so merging again gives the
    // text already there and counts as nothing to do. The number already there is not checked, as
    // it differs by row and is 0 for the move.
    EXPECT_NE(std::string::npos, again.Text.find(" 0 applied, ")) << again.Text;
    EXPECT_NE(std::string::npos, again.Text.find(" 0 merged, 0 conflicts."));

    TApplyRun intoFile = Decls({"a", mod, file});
    EXPECT_RESULT(drOk, intoFile.Result) << intoFile.Errors;
    EXPECT_EQ(expected, ReadBytes(file));
  }
}

// The conflicts of M, A and D, with the markers diff3 -m -E gives.
TEST(ApplyTest, ConflictsAreMarkedListedAndRefusedByPackAndTest) {
  TTempDir temp;
  const std::string mod = temp / "mod";
  const std::string e3 = std::string(kBlock) + "000003_00000010.txt";
  const std::string e2 = std::string(kBlock) + "000002_00000004.txt";
  const std::string e8 = std::string(kBlock) + "000008_00000002.txt";
  MakeModOnDisk(mod,
                {{'M', e3, EntryId(3), "a\nb\nX\nd\ne\n", "a\nb\nc\nd\ne\n"},
                 {'A', e8, EntryId(8), "m\n", ""},
                 {'D', e2, EntryId(2), "", "two\n"}});
  std::vector<TTestTrunk> game = Game();
  // Makes one conflict for each letter. Entry 3 has its third line changed on both sides, entry 2
  // is changed here but removed by the mod, and entry 8 exists here with other contents than the
  // mod adds.
  game[0][0].Entries[0].Contents = "a\nb\nY\nd\ne\n";
  game[0][0].Entries[1].Contents = "TWO\n";
  game[0][0].Entries.insert(game[0][0].Entries.begin(), {8, "g"});
  const std::string file = temp / "game.decls";
  const std::string tree = temp / "tree";
  const std::string packed = PackedFile({}, TextSection(game));
  WriteBytes(file, packed);
  ASSERT_RESULT(drOk, Decls({"u", file, tree}).Result);
  const std::string kept3 = tree + kPathDelim + Native(e3);
  const std::string kept2 = tree + kPathDelim + Native(e2);
  // The game's "g" is one byte long and the mod's "m\n" two, so the two names of entry 8 differ.
  // The tree and the list of conflicts use the game's.
  const std::string kept8 =
      tree + kPathDelim + Native(std::string(kBlock) + "000008_00000001.txt");

  TApplyRun run = Decls({"a", mod, tree});
  EXPECT_RESULT(drConflicts, run.Result);
  EXPECT_EQ(9, PosixExitStatus(run.Result));
  // In the order of the mod's lines.
  const std::string listed = Native(e3 + "\n" + std::string(kBlock) +
                                    "000008_00000001.txt\n" + e2 + "\n");
  EXPECT_EQ(listed, ReadBytes(tree + kPathDelim + "_conflicts.txt"));
  // The markers enclose just the line that differs, and the common lines stay outside. The file
  // grows but keeps its name, although the name still gives the old length.
  EXPECT_EQ("a\nb\n<<<<<<< mod\nX\n=======\nY\n>>>>>>> game\nd\ne\n",
            ReadBytes(kept3));
  // With no base to compare against, both versions stand whole between the markers. The game's
  // text has no newline at its end, so the closing marker follows "g" on the same line.
  EXPECT_EQ("<<<<<<< mod\nm\n=======\ng>>>>>>> game\n", ReadBytes(kept8));
  // The mod's side is empty because it removes the entry. The file stays in place for the user to
  // decide.
  EXPECT_EQ("<<<<<<< mod\n=======\nTWO\n>>>>>>> game\n", ReadBytes(kept2));
  EXPECT_NE(std::string::npos,
            run.Text.find("  conflict: " + Native(e3) + "\n"));
  EXPECT_NE(std::string::npos,
            run.Text.find("  0 applied, 0 already there, 0 merged, "
                          "3 conflicts.\n"));
  EXPECT_EQ("decls: " + tree + kPathDelim +
                "_conflicts.txt: 3 conflicts left: resolve the markers, then "
                "remove this file\n",
            run.Errors);

  // Run again: the marked entries count as merged already, no markers in
  // markers.
  TApplyRun again = Decls({"a", mod, tree});
  EXPECT_RESULT(drConflicts, again.Result);
  EXPECT_EQ("a\nb\n<<<<<<< mod\nX\n=======\nY\n>>>>>>> game\nd\ne\n",
            ReadBytes(kept3));
  // The list comes out the same as after the first run, neither longer nor in another order.
  EXPECT_EQ(listed, ReadBytes(tree + kPathDelim + "_conflicts.txt"));

  // Pack and test refuse the tree, writing nothing.
  const std::string out = temp / "out.decls";
  TApplyRun pack = Decls({"p", out, tree});
  EXPECT_RESULT(drConflicts, pack.Result);
  EXPECT_FALSE(FileExists(out));
  EXPECT_NE(std::string::npos,
            pack.Text.find("AWSUM THX\nVISIBLE MESSAGE\n  Conflicts are left: "
                           "resolve them, then remove _conflicts.txt.\n"
                           "KTHXBYE\n"))
      << pack.Text;
  EXPECT_EQ("decls: " + tree + kPathDelim +
                "_conflicts.txt: conflicts are left: resolve the markers, "
                "then remove this file\n",
            pack.Errors);
  EXPECT_RESULT(drConflicts, Decls({"t", tree}).Result);
  // Resolved and removed, it packs.
  WriteBytes(kept3, "a\nb\nX\nd\ne\n");
  // Just entry 3 was resolved; entries 2 and 8 still have their markers. Pack succeeds all the
  // same once the list is gone, so what stops it is _conflicts.txt and not the text of the
  // entries.
  ASSERT_TRUE(DeleteFile(tree + kPathDelim + "_conflicts.txt"));
  EXPECT_RESULT(drOk, Decls({"p", out, tree}).Result);

  // Into the packed file: not written at all.
  TApplyRun intoFile = Decls({"a", mod, file});
  EXPECT_RESULT(drConflicts, intoFile.Result);
  // A tree takes the conflicts as markers, but a packed file is left as it was, byte for byte, and
  // the writing stage does not even begin.
  EXPECT_EQ(packed, ReadBytes(file));
  EXPECT_EQ(
      "decls: " + file + ": 3 conflicts left: the packed file is not written\n",
      intoFile.Errors);
  EXPECT_EQ(std::string::npos, intoFile.Text.find("Writing packed file"));
}

// A target tree is read by its names; the entries the mod touches are
// found by them however the tree stands, and only those are opened.
struct TNamedCase {
  const char* What;
  std::vector<TModLineSpec> Mod;
  std::vector<TTestTrunk> Game;
  // Done to the unpacked tree before the apply, with the platform's
  // separator between the parts of its paths.
  std::function<void(const std::string& tree)> Edit;
  // Compared after _conflicts.txt has been deleted, so a conflict row gives here the tree as Edit
  // left it.
  std::vector<TTestTrunk> After;  // what the tree packs to after the apply
  TDeclsResult Result;
  std::string Lines;  // '/' paths
};

TEST(ApplyTest, ATreeReadByItsNamesGetsTheEntriesItsNamesHold) {
  const std::string b = kBlock;
  auto rename = [](const std::string& from, const std::string& to) {
    // Captures by value: the closure is kept in the table and runs long after the arguments of
    // rename are gone.
    return [from, to](const std::string& tree) {
      ASSERT_TRUE(FileSystem()->Rename(tree + kPathDelim + Native(from),
                                       tree + kPathDelim + Native(to)));
    };
  };
  // Two entries with the number 3 in one block. The second unpacks to a name with '!' before the
  // length, 000003_!00000002.txt, and its identity has 1 where the first has 0.
  const std::vector<TTestTrunk> twice = {
      {{"blockname", "5", {{3, "a\n"}, {3, "b\n"}, {1, "one"}}}}};
  // The rows part the two things a file name could be used for. Moving [001] to [007] changes the
  // order of the blocks, yet name and id still find the block, and the result keeps the new order.
  // Deleting the first file of number 3 makes the '!' file the first of its number, whatever its
  // name says.
  const std::vector<TNamedCase> cases = {
      {"the target lacks the entry the mod changed: a conflict, nothing "
       "written; the one it removed: already there",
       {{'M', b + "000002_00000004.txt", EntryId(2), "TWO\n", "two\n"},
        {'D', b + "000001_00000003.txt", EntryId(1), "", "one"}},
       Game(),
       [](const std::string& tree) {
         // Both touched entries go. A missing entry is a conflict for M, which has nothing to
         // change, but counts as done for D.
         ASSERT_TRUE(DeleteFile(tree + kPathDelim + Native(kBlock) +
                                "000002_00000004.txt"));
         ASSERT_TRUE(DeleteFile(tree + kPathDelim + Native(kBlock) +
                                "000001_00000003.txt"));
       },
       {{{"blockname", "5", {{3, "a\nb\nc\nd\ne\n"}}},
         {"otherblock", "8", {{4, "four\n"}}}}},
       drConflicts,
       "  conflict: " + b + "000002_00000004.txt\n"},
      {"a repeated entry: the second of its number is the one changed",
       {{'M', b + "000003_!00000002.txt", "E\t0\t0\t3\t1\t5\tblockname", "B\n",
         "b\n"}},
       twice,
       [](const std::string&) {},
       {{{"blockname", "5", {{3, "a\n"}, {3, "B\n"}, {1, "one"}}}}},
       drOk,
       ""},
      {"a repeated entry whose first file is gone: the one left is the "
       "first, and the second the mod adds would take its file name",
       {{'A', b + "000003_!00000002.txt", "E\t0\t0\t3\t1\t5\tblockname", "c\n",
         ""}},
       twice,
       [](const std::string& tree) {
         ASSERT_TRUE(DeleteFile(tree + kPathDelim + Native(kBlock) +
                                "000003_00000002.txt"));
       },
       {{{"blockname", "5", {{3, "b\n"}, {1, "one"}}}}},
       drConflicts,
       "  conflict: " + b + "000003_!00000002.txt\n"},
      {"a block moved behind the other: found by its name and id",
       {{'M', b + "000002_00000004.txt", EntryId(2), "TWO\n", "two\n"},
        {'A', b + "000009_00000002.txt", EntryId(9), "9\n", ""}},
       Game(),
       rename("00/[001]blockname_(5)", "00/[007]blockname_(5)"),
       {{{"otherblock", "8", {{4, "four\n"}}},
         {"blockname",
          "5",
          {{9, "9\n"}, {3, "a\nb\nc\nd\ne\n"}, {2, "TWO\n"}, {1, "one"}}}}},
       drOk,
       ""},
  };
  for (const TNamedCase& c : cases) {
    SCOPED_TRACE(c.What);
    TTempDir temp;
    const std::string mod = temp / "mod";
    MakeModOnDisk(mod, c.Mod);
    const std::string file = temp / "game.decls";
    const std::string tree = temp / "tree";
    WriteBytes(file, PackedFile({}, TextSection(c.Game)));
    ASSERT_RESULT(drOk, Decls({"u", file, tree}).Result);
    c.Edit(tree);
    // Taken after Edit, so that it is the state a conflict has to leave untouched.
    const std::vector<std::string> before = Snapshot(tree);
    TApplyRun run = Decls({"a", mod, tree});
    EXPECT_RESULT(c.Result, run.Result) << run.Errors;
    // An empty string is found in every text, so a row without Lines rests on the result code and
    // the packed bytes.
    EXPECT_NE(std::string::npos, Told(run.Text).find(Native(c.Lines)))
        << run.Text;
    if (c.Result == drConflicts) {
      // A conflict without markers writes nothing but the list.
      std::vector<std::string> after = Snapshot(tree);
      // No row that ends in a conflict has an entry to write, so the tree may gain one path, the
      // list, and nothing else.
      EXPECT_EQ(before.size() + 1, after.size());
      // Needed twice: for the comparison with the earlier snapshot, and because pack below refuses
      // a tree that still has the list.
      ASSERT_TRUE(DeleteFile(tree + kPathDelim + "_conflicts.txt"));
      EXPECT_EQ(before, Snapshot(tree));
    }
    const std::string out = temp / "out.decls";
    ASSERT_RESULT(drOk, Decls({"p", out, tree}).Result);
    EXPECT_EQ(PackedFile({}, TextSection(c.After)), ReadBytes(out));
  }
}

// The mod's blocks of trunks the target lacks go into one new trunk after
// its last, where a second run finds them: into a tree and into a packed
// file alike.
TEST(ApplyTest, BlocksOfTrunksTheTargetLacksAreThereOnASecondRun) {
  TTempDir temp;
  const std::string mod = temp / "mod";
  MakeModOnDisk(mod, {{'A', "03/[001]far_(4)/000001_00000002.txt",
                       EntryId(1, "far", 4, 3), "f\n", ""},
                      {'A', "05/[002]far_(4)/000001_00000002.txt",
                       EntryId(1, "far", 4, 5), "g\n", ""},
                      {'A', "05/[003]farther_(6)/000002_00000002.txt",
                       EntryId(2, "farther", 6, 5), "h\n", ""}});
  std::vector<TTestTrunk> after = Game();
  // Blocks of trunks 3 and 5 end up together in trunk 1, in the order of the mod's lines. Two of
  // them share the name "far" and the id 4 and differ in the mod by their trunk alone, so the
  // second run must tell them apart without the trunks it was given.
  after.push_back({{"far", "4", {{1, "f\n"}}},
                   {"far", "4", {{1, "g\n"}}},
                   {"farther", "6", {{2, "h\n"}}}});
  const std::string expected = PackedFile({}, TextSection(after));
  const std::string file = temp / "game.decls";
  const std::string tree = temp / "tree";
  WriteBytes(file, PackedFile({}, TextSection(Game())));
  ASSERT_RESULT(drOk, Decls({"u", file, tree}).Result);
  // The two targets do not affect each other: the tree was unpacked before the loop, and the file
  // is changed in the second round alone.
  for (const std::string& target : {tree, file}) {
    SCOPED_TRACE(target);
    TApplyRun first = Decls({"a", mod, target});
    EXPECT_RESULT(drOk, first.Result) << first.Errors;
    EXPECT_NE(std::string::npos,
              first.Text.find("  3 applied, 0 already there, 0 merged, "
                              "0 conflicts.\n"));
    const std::string out = temp / "out.decls";
    if (target == tree) {
      ASSERT_RESULT(drOk, Decls({"p", out, tree}).Result);
    }
    const std::string made = ReadBytes(target == tree ? out : file);
    EXPECT_EQ(expected, made);
    // The identities still say trunks 3 and 5, which the target does not have. The count of 3
    // already there shows that the blocks are looked up where the first run put them, instead of
    // being added again.
    TApplyRun second = Decls({"a", mod, target});
    EXPECT_RESULT(drOk, second.Result) << second.Errors;
    EXPECT_NE(std::string::npos,
              second.Text.find("  0 applied, 3 already there, 0 merged, "
                               "0 conflicts.\n"))
        << second.Text;
    if (target == tree) {
      // Without packing again, out would still hold the bytes of the first run, and the comparison
      // below would compare them with themselves.
      ASSERT_RESULT(drOk, Decls({"p", out, tree}).Result);
    }
    EXPECT_EQ(made, ReadBytes(target == tree ? out : file));
  }
}

TEST(ApplyTest, TheFloatsMergeByLinesThenByValues) {
  TTempDir temp;
  const std::string mod = temp / "mod";
  // Unpack's float file: one value a line, CR LF.
  auto text = [](const std::vector<float>& values) {
    std::string lines;
    for (float value : values)
      lines += FormatFloat(value) + "\r\n";
    return lines;
  };
  // The mod changes the first value from 1 to 9 and the game has 8 for the last one instead of 4,
  // so the merge must give 9, 2, 3, 8. The identity of the float file is a bare F.
  MakeModOnDisk(
      mod, {{'M', "_floats.txt", "F", text({9, 2, 3, 4}), text({1, 2, 3, 4})}});
  const std::string file = temp / "game.decls";
  const std::string tree = temp / "tree";
  WriteBytes(file, PackedFile({1, 2, 3, 8}, TextSection(Game())));
  // Has to come before the apply to the file, which rewrites it: the tree needs the game's own
  // floats for its own merge.
  ASSERT_RESULT(drOk, Decls({"u", file, tree}).Result);
  const std::string expected = PackedFile({9, 2, 3, 8}, TextSection(Game()));
  TApplyRun run = Decls({"a", mod, file});
  EXPECT_RESULT(drOk, run.Result) << run.Errors;
  EXPECT_EQ(expected, ReadBytes(file));
  EXPECT_NE(std::string::npos, run.Text.find("  merged: _floats.txt\n"));
  EXPECT_RESULT(drOk, Decls({"a", mod, tree}).Result);
  // Compares the file's text and not just its values, so the CR LF and the way numbers are written
  // must stay as unpack makes them.
  EXPECT_EQ(text({9, 2, 3, 8}), ReadBytes(tree + kPathDelim + "_floats.txt"));
}

TEST(ApplyTest, AModFolderThatIsNoneEndsWithAClearCode) {
  TTempDir temp;
  const std::string file = temp / "game.decls";
  WriteBytes(file, PackedFile({}, TextSection(Game())));
  const std::string packed = ReadBytes(file);
  TApplyRun missing = Decls({"a", temp / "nomod", file});
  EXPECT_RESULT(drDirNotFound, missing.Result);
  EXPECT_NE(std::string::npos,
            missing.Text.find("PLZ OPEN MOD \"" + (temp / "nomod") +
                              "\"?\nO NOES\nVISIBLE MESSAGE\n The mod folder"));
  struct TCase {
    const char* What;
    // Spoils one thing in a mod folder that is otherwise in order.
    std::function<void(const std::string&)> Break;
    TDeclsResult Result;
    // The path below the mod folder that the error message must start with. For a missing version
    // it is just the directory _base.
    const char* File;
  };
  const std::vector<TCase> cases = {
      {"no _identity.txt",
       [](const std::string& m) {
         DeleteFile(m + kPathDelim + "_identity.txt");
       },
       drReadFailed, "_identity.txt"},
      {"a line short",
       [](const std::string& m) {
         WriteBytes(m + kPathDelim + "_identity.txt", "");
       },
       drBadTextSection, "_identity.txt"},
      {"a letter its identity does not have",
       [](const std::string& m) {
         // F is the identity of the float file, as in the float test above, but here it stands
         // beside the path of an entry.
         WriteBytes(m + kPathDelim + "_identity.txt", "F\n");
       },
       drBadTextSection, "_identity.txt"},
      {"no summary line",
       [](const std::string& m) {
         WriteBytes(m + kPathDelim + "_mod.txt",
                    "M\t" + Native(kEntry3) + "\n");
       },
       drBadTextSection, "_mod.txt"},
      {"a version missing",
       [](const std::string& m) {
         DeleteFile(m + kPathDelim + "_base" + kPathDelim + Native(kEntry3));
       },
       drReadFailed, "_base"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    TTempDir dir;
    const std::string mod = dir / "mod";
    // The base is the game's own entry 3, so unspoiled this mod would apply without a conflict. A
    // failure below therefore comes from Break.
    MakeModOnDisk(mod, {{'M', kEntry3, EntryId(3), "x\n", "a\nb\nc\nd\ne\n"}});
    c.Break(mod);
    TApplyRun run = Decls({"a", mod, file});
    EXPECT_RESULT(c.Result, run.Result);
    // Position 0 means that the message begins with this path. An empty Errors gives npos and
    // fails as well.
    EXPECT_EQ(0u, run.Errors.find("decls: " + mod + kPathDelim + c.File))
        << run.Errors;
    EXPECT_EQ(packed, ReadBytes(file));
  }
}

TEST(ApplyTest, NothingIsWrittenOutsideTheTarget) {
  TTempDir temp;
  const std::string file = temp / "game.decls";
  const std::string tree = temp / "tree";
  WriteBytes(file, PackedFile({}, TextSection(Game())));
  ASSERT_RESULT(drOk, Decls({"u", file, tree}).Result);
  // Covers the whole temporary directory, not just the tree, because "../outside.txt" below the
  // tree would land beside it. The mod folders are made in a directory of their own so that they
  // do not show up here.
  const std::vector<std::string> before = Snapshot(temp.Path());
  // A path of the mod that leaves it, and a new block whose name would
  // leave the tree.
  const std::vector<std::vector<TModLineSpec>> mods = {
      {{'A', "../outside.txt", EntryId(1), "x\n", ""}},
      {{'A', "00/[003]../../up_(1)/000001_00000002.txt",
        EntryId(1, "../../up", 1), "x\n", ""}},
  };
  for (const auto& lines : mods) {
    TTempDir dir;
    const std::string mod = dir / "mod";
    MakeMod(lines, [&](const std::string& path, const std::string& bytes) {
      // The version files stay inside the folder, whatever the path says.
      std::string safe = path;
      // Turns "00/[003]../../up_(1)/" into "00/[003]up/up/up_(1)/". This changes just where the
      // test stores the version files: _mod.txt and _identity.txt are built from the lines
      // themselves and keep the paths that lead outside.
      for (size_t at; (at = safe.find("../")) != std::string::npos;)
        safe.replace(at, 3, "up/");
      const std::string full = mod + kPathDelim + Native(safe);
      ASSERT_TRUE(ForceDirectories(ExtractDriveDir(full)));
      WriteBytes(full, bytes);
    });
    TApplyRun run = Decls({"a", mod, tree});
    // Which error it is does not matter here. What counts is that the mod is refused and that the
    // snapshot, the packed file included, stays the same.
    EXPECT_NE(drOk, run.Result);
    EXPECT_EQ(before, Snapshot(temp.Path())) << run.Errors;
    run = Decls({"a", mod, file});
    EXPECT_NE(drOk, run.Result);
    EXPECT_EQ(before, Snapshot(temp.Path())) << run.Errors;
  }
}

// The fake file system's tree and mod of the fault tests.
const std::vector<TModLineSpec>& FaultMod() {
  // Combines the kinds of work a run can be interrupted in: changing an entry, adding one to a
  // block, adding a whole block, removing an entry, and removing the last entry of a block, which
  // takes the directory with it.
  static const std::vector<TModLineSpec> lines = {
      {'M', kEntry3, EntryId(3), "a\nB\nc\nd\ne\n", "a\nb\nc\nd\ne\n"},
      {'A', std::string(kBlock) + "000007_00000004.txt", EntryId(7), "new\n",
       ""},
      {'A', "00/[003]newblock_(9)/000001_00000002.txt",
       EntryId(1, "newblock", 9), "n\n", ""},
      {'D', std::string(kBlock) + "000002_00000004.txt", EntryId(2), "",
       "two\n"},
      {'D', "00/[002]otherblock_(8)/000004_00000005.txt",
       EntryId(4, "otherblock", 8), "", "four\n"},
  };
  return lines;
}

void BuildFake(TFakeFileSystem& fs) {
  MakeMod(FaultMod(), [&](const std::string& path, const std::string& bytes) {
    fs.AddFile("/work/mod/" + path, bytes);
  });
  fs.AddFile("/work/tree/00/[001]blockname_(5)/000003_00000010.txt",
             "a\nb\nc\nd\nE\n");
  fs.AddFile("/work/tree/00/[001]blockname_(5)/000002_00000004.txt", "two\n");
  fs.AddFile("/work/tree/00/[001]blockname_(5)/000001_00000003.txt", "one");
  fs.AddFile("/work/tree/00/[002]otherblock_(8)/000004_00000005.txt", "four\n");
}

// Every file below the tree holds one of the versions it may hold, and no
// temporary file is left; a block directory set aside or made beside its
// trunk's ("~decls" N ".old" or ".new", which pack passes over) may stay.
void ExpectWhole(const TFakeFileSystem& fs) {
  const std::string b = "/work/tree/00/[001]blockname_(5)/";
  // Looks at the files that exist and does not ask for those that are missing, as an interrupted
  // run may have removed or not yet added some. A path that is not on the list fails, which is how
  // a temporary file left behind is found. The prefixes are compared over their full lengths, 20
  // and 17.
  for (const std::string& path : fs.PathsUnder("/work/tree")) {
    // What an interrupted run may leave beside the entries, which pack
    // passes over.
    if (!fs.HasFile(path) || path.compare(0, 20, "/work/tree/00/~decls") == 0 ||
        path.compare(0, 17, "/work/tree/~decls") == 0)
      continue;
    const std::string bytes = fs.Contents(path);
    // The one entry with two allowed texts, before and after the merge. A mixture or a shortened
    // text fails.
    if (path == b + "000003_00000010.txt")
      EXPECT_TRUE(bytes == "a\nb\nc\nd\nE\n" || bytes == "a\nB\nc\nd\nE\n")
          << bytes;
    else if (path == b + "000007_00000004.txt")
      EXPECT_EQ("new\n", bytes);
    else if (path == "/work/tree/00/[003]newblock_(9)/000001_00000002.txt")
      EXPECT_EQ("n\n", bytes);
    else if (path == b + "000002_00000004.txt")
      EXPECT_EQ("two\n", bytes);
    else if (path == b + "000001_00000003.txt")
      EXPECT_EQ("one", bytes);
    else if (path == "/work/tree/00/[002]otherblock_(8)/000004_00000005.txt")
      EXPECT_EQ("four\n", bytes);
    else
      ADD_FAILURE() << "unexpected " << path;
  }
}

TEST(ApplyTest, AFaultMidApplyLeavesEveryEntryWholeAndASecondRunCompletes) {
  int64_t calls = 0;
  {
    TFakeFileSystem fs;
    BuildFake(fs);
    // Declared after fs, so it is destroyed first and does not outlive the file system it points
    // to. The same order is kept in the loops below.
    TInstallFileSystem install(&fs);
    fs.FaultCalls = 0;
    ASSERT_RESULT(drOk, Decls({"a", "/work/mod", "/work/tree"}).Result);
    calls = fs.FaultCalls;
  }
  // Guards the loop: if the calls were not counted, it would run no rounds and the test would pass
  // without checking anything.
  ASSERT_GT(calls, 10);
  for (int64_t n = 1; n <= calls; ++n) {
    SCOPED_TRACE("call " + std::to_string(n));
    TFakeFileSystem fs;
    BuildFake(fs);
    TInstallFileSystem install(&fs);
    fs.FaultCalls = 0;
    // Moves the fault through the run, from its first counted call to the last one the clean run
    // made.
    fs.FailAfter = n;
    // The result is left unread, because the checks are about the state of the tree, whether or
    // not the run reports the fault.
    Decls({"a", "/work/mod", "/work/tree"});
    // Ends the faults before the second run, which must be able to finish from whatever the first
    // one left.
    fs.FailAfter = 0;
    ExpectWhole(fs);
    TApplyRun second = Decls({"a", "/work/mod", "/work/tree"});
    EXPECT_RESULT(drOk, second.Result) << second.Errors;
    ExpectWhole(fs);
    const std::string b = "/work/tree/00/[001]blockname_(5)/";
    EXPECT_EQ("a\nB\nc\nd\nE\n", fs.Contents(b + "000003_00000010.txt"));
    EXPECT_TRUE(fs.HasFile(b + "000007_00000004.txt"));
    EXPECT_TRUE(
        fs.HasFile("/work/tree/00/[003]newblock_(9)/000001_00000002.txt"));
    EXPECT_FALSE(fs.Exists(b + "000002_00000004.txt"));
    // Exists is also true of a directory, so an empty block directory left behind would fail here.
    EXPECT_FALSE(fs.Exists("/work/tree/00/[002]otherblock_(8)"));
    EXPECT_RESULT(drOk, Decls({"p", "/work/out.decls", "/work/tree"}).Result);
  }
}

TEST(ApplyTest, AFailedApplyIntoAPackedFileKeepsItByteForByte) {
  const std::string packed = PackedFile({1.5f}, TextSection(Game()));
  auto build = [&](TFakeFileSystem& fs) {
    MakeMod(FaultMod(), [&](const std::string& path, const std::string& bytes) {
      fs.AddFile("/work/mod/" + path, bytes);
    });
    fs.AddFile("/work/game.decls", packed);
  };
  int64_t calls = 0;
  {
    TFakeFileSystem fs;
    build(fs);
    TInstallFileSystem install(&fs);
    fs.FaultCalls = 0;
    ASSERT_RESULT(drOk, Decls({"a", "/work/mod", "/work/game.decls"}).Result);
    calls = fs.FaultCalls;
  }
  for (int64_t n = 1; n <= calls; ++n) {
    SCOPED_TRACE("call " + std::to_string(n));
    TFakeFileSystem fs;
    build(fs);
    TInstallFileSystem install(&fs);
    fs.FaultCalls = 0;
    fs.FailAfter = n;
    const TApplyRun run = Decls({"a", "/work/mod", "/work/game.decls"});
    // A run may still end with drOk despite the fault, and then the file rightly holds the new
    // game. The old bytes are asked for when the run reports a failure.
    if (run.Result != drOk) {
      EXPECT_EQ(packed, fs.Contents("/work/game.decls"));
      // Lists the direct children of /work to show that no temporary file stays beside the target.
      // Position 6 is just past "/work/", so "/work/mod/_mod.txt" has another '/' after it and is
      // left out. The comparison depends on the order too, with game.decls before mod.
      EXPECT_EQ((std::vector<std::string>{"/work/game.decls", "/work/mod"}),
                [&] {
                  std::vector<std::string> top;
                  for (const std::string& p : fs.PathsUnder("/work"))
                    if (p != "/work" && p.find('/', 6) == std::string::npos)
                      top.push_back(p);
                  return top;
                }());
    }
  }
}

}  // namespace
