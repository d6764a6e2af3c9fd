#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Common.h"
#include "Decpack.h"
#include "Decunpack.h"
#include "FakeFileSystem.h"
#include "TestUtil.h"
#include "TreeDiff.h"
#include "main.h"
#include "platform/FileSystem.h"
#include "platform/FileTree.h"
#include "platform/InstalledFileSystem.h"
#include "platform/Paths.h"

namespace {

// A run of "d a b" in-process: the lines after "  Comparing files...",
// the summary among them, and the status.
struct TDiffRun {
  TDeclsResult Result;
  std::string Text;    // the whole transcript
  std::string Lines;   // from the line after "  Comparing files..." on
  std::string Errors;  // standard error
};

TDiffRun RunDiff(const std::string& a, const std::string& b,
                 const std::string& letter = "d") {
  TStringConsole console;
  TDiffRun run;
  run.Result = RunDecls({letter, a, b}, "decls", console);
  run.Text = console.Text;
  run.Errors = console.Errors;
  const std::string mark = "  Comparing files...\n";
  const size_t at = console.Text.find(mark);
  if (at != std::string::npos) {
    run.Lines = console.Text.substr(at + mark.size());
    const std::string end = "KTHXBYE\n";
    if (run.Lines.size() >= end.size())
      run.Lines.resize(run.Lines.size() - end.size());
  }
  return run;
}

// Every path below root, each file's bytes after it.
std::string FolderBytes(const std::string& root) {
  std::string found;
  for (const std::string& path : TreeListing(root)) {
    found += path + "\n";
    if (path.back() != '/')
      found += ReadBytes(root + kPathDelim + path) + "\n";
  }
  return found;
}

// Unpacks packed into dir.
void Unpack(const std::string& packed, const std::string& dir) {
  TDeclsUnpacker unpacker;
  ASSERT_RESULT(drOk, unpacker.Load(packed));
  ASSERT_RESULT(drOk, unpacker.Unpack(dir));
}

TEST(TreeDiffTest, HandMadePairsOfPackedFiles) {
  struct TCase {
    const char* What;
    std::vector<float> Floats;
    std::vector<TTestTrunk> Trunks;
    std::string Expected;  // the lines, '/' for the separator
    TDeclsResult Result;
  };
  const std::vector<float> kFloats = {1.0f, 2.5f};
  auto edited = [](const std::function<void(std::vector<TTestTrunk>&)>& edit) {
    std::vector<TTestTrunk> trunks = DiffBaseTrunks();
    edit(trunks);
    return trunks;
  };
  const std::vector<TCase> cases = {
      {"the same", kFloats, DiffBaseTrunks(), DiffSummary(0, 0, 0, 0), drOk},
      {"a changed entry, with B's length in its name", kFloats,
       edited([](auto& t) { t[0][0].Entries[0].Contents = "3!"; }),
       "M\t00/[001]art/sky_(5)/000003_00000002.txt\n" + DiffSummary(1, 0, 0, 0),
       drDiffer},
      {"an added entry", kFloats, edited([](auto& t) {
         t[1][0].Entries.push_back({4, "new"});
       }),
       "A\t01/[001]ui_(2)/000004_00000003.txt\n" + DiffSummary(0, 1, 0, 0),
       drDiffer},
      {"a removed entry, with A's path", kFloats,
       edited([](auto& t) { t[0][0].Entries.erase(t[0][0].Entries.begin()); }),
       "D\t00/[001]art/sky_(5)/000003_00000005.txt\n" + DiffSummary(0, 0, 1, 0),
       drDiffer},
      {"the floats",
       {1.0f, 2.75f},
       DiffBaseTrunks(),
       "M\t_floats.txt\n" + DiffSummary(1, 0, 0, 0),
       drDiffer},
      {"fewer floats",
       {1.0f},
       DiffBaseTrunks(),
       "M\t_floats.txt\n" + DiffSummary(1, 0, 0, 0),
       drDiffer},
      {"a block moved: the one out of order, with its place in B", kFloats,
       edited([](auto& t) { std::swap(t[0][0], t[0][1]); }),
       "R\t00/[001]fx_(1)\n" + DiffSummary(0, 0, 0, 1), drDiffer},
      {"a block added before the others moves none", kFloats,
       edited([](auto& t) {
         t[0].insert(t[0].begin(), TTestBlock{"new", "3", {{1, "n"}, {0, ""}}});
       }),
       "A\t00/[001]new_(3)/000001_00000001.txt\n"
       "A\t00/[001]new_(3)/000000_00000000.txt\n" +
           DiffSummary(0, 2, 0, 0),
       drDiffer},
      {"a block removed", kFloats, edited([](auto& t) { t[1].clear(); }),
       "D\t01/[001]ui_(2)/000007_00000001.txt\n" + DiffSummary(0, 0, 1, 0),
       drDiffer},
      {"the second of a repeated number", kFloats,
       edited([](auto& t) { t[0][0].Entries[2].Contents = "2"; }),
       "M\t00/[001]art/sky_(5)/000002_!00000001.txt\n" +
           DiffSummary(1, 0, 0, 0),
       drDiffer},
      {"the second of two blocks of one name and id", kFloats,
       edited([](auto& t) { t[0][3].Entries[0].Contents = "changed"; }),
       "M\t00/[004]twin_(7)/000001_00000007.txt\n" + DiffSummary(1, 0, 0, 0),
       drDiffer},
      {"two blocks of one name and id swapped are two changes", kFloats,
       edited([](auto& t) { std::swap(t[0][2], t[0][3]); }),
       "M\t00/[003]twin_(7)/000001_00000011.txt\n"
       "M\t00/[004]twin_(7)/000001_00000010.txt\n" +
           DiffSummary(2, 0, 0, 0),
       drDiffer},
      {"a block to another trunk", kFloats, edited([](auto& t) {
         t[1].push_back(t[0][1]);
         t[0].erase(t[0].begin() + 1);
       }),
       "D\t00/[002]fx_(1)/000001_00000001.txt\n"
       "A\t01/[002]fx_(1)/000001_00000001.txt\n" +
           DiffSummary(0, 1, 1, 0),
       drDiffer},
      // What pack would write the same: the order of the entries, an id
      // spelled otherwise, CR bytes and what follows a NUL, an empty trunk.
      {"entries in ascending order", kFloats, edited([](auto& t) {
         std::swap(t[0][0].Entries[0], t[0][0].Entries[2]);
         std::swap(t[0][0].Entries[0], t[0][0].Entries[1]);
       }),
       DiffSummary(0, 0, 0, 0), drOk},
      {"an id of a leading zero", kFloats,
       edited([](auto& t) { t[1][0].Id = "02"; }), DiffSummary(0, 0, 0, 0),
       drOk},
      {"CR bytes and a NUL that pack drops", kFloats, edited([](auto& t) {
         t[1][0].Entries[0].Contents = std::string("q\r\0tail", 7);
       }),
       DiffSummary(0, 0, 0, 0), drOk},
      {"an empty trunk between", kFloats,
       edited([](auto& t) { t.insert(t.begin() + 1, TTestTrunk{}); }),
       DiffSummary(0, 0, 0, 0), drOk},
  };
  TTempDir temp;
  const std::string a = temp / "a.decls";
  WriteBytes(a, PackedFile(kFloats, TextSection(DiffBaseTrunks())));
  // B's tree, unpacked from its file, is named as unpack names it: the
  // lines are the same when it is compared as it is gathered, against A's
  // file or A's tree.
  const std::string treeA = temp / "treeA";
  Unpack(a, treeA);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    const std::string b = temp / "b.decls";
    WriteBytes(b, PackedFile(c.Floats, TextSection(c.Trunks)));
    const std::string treeB = temp / "treeB";
    RemoveTree(treeB);
    Unpack(b, treeB);
    // The mod folders hold the same, whatever the sides were.
    std::string folder;
    for (const std::string& from : {a, treeA})
      for (const std::string& to : {b, treeB}) {
        SCOPED_TRACE(from + " against " + to);
        const TDiffRun run = RunDiff(from, to);
        EXPECT_RESULT(c.Result, run.Result);
        EXPECT_EQ(Visible(Native(c.Expected)), Visible(run.Lines));
        const std::string mod = temp / "mod";
        TStringConsole console;
        EXPECT_RESULT(c.Result,
                      RunDecls({"d", from, to, mod}, "decls", console));
        if (folder.empty())
          folder = FolderBytes(mod);
        else
          EXPECT_EQ(Visible(folder), Visible(FolderBytes(mod)));
      }
  }
}

// A name from a packed file reaches the terminal with its control bytes
// spelled \xHH, as the failure line spells them; the mod folder's list
// keeps the name as the files on disk are named.
TEST(TreeDiffTest, ControlBytesOfANameAreShownSpelled) {
  TTempDir temp;
  const std::string a = temp / "a.decls", b = temp / "b.decls";
  WriteBytes(a, PackedFile({}, TextSection({{{"e\x1b[2J", "1", {{1, "x"}}}}})));
  WriteBytes(b, PackedFile({}, TextSection({{{"e\x1b[2J", "1", {{1, "y"}}}}})));
  const TDiffRun run = RunDiff(a, b);
#ifdef _WIN32
  // Windows holds no name with a control byte: d refuses it as u does.
  EXPECT_RESULT(drCreateDirFailed, run.Result);
#else
  EXPECT_RESULT(drDiffer, run.Result);
  EXPECT_EQ("M\t00/[001]e\\x1B[2J_(1)/000001_00000001.txt\n" +
                DiffSummary(1, 0, 0, 0),
            run.Lines);
  EXPECT_EQ(std::string::npos, run.Text.find('\x1b'));
  TStringConsole console;
  EXPECT_RESULT(drDiffer,
                RunDecls({"d", a, b, temp / "mod"}, "decls", console));
  EXPECT_NE(std::string::npos,
            ReadBytes(temp / "mod/_mod.txt").find("e\x1b[2J"));
#endif
}

TEST(TreeDiffTest, TreesAreNamedByTheirRealFiles) {
  TTempDir temp;
  const std::string a = temp / "a.decls";
  WriteBytes(a, PackedFile({1.0f}, TextSection(DiffBaseTrunks())));
  const std::string tree = temp / "tree";
  Unpack(a, tree);

  // A packed file against its own tree, the whole transcript.
  TDiffRun run = RunDiff(a, tree);
  EXPECT_RESULT(drOk, run.Result);
  EXPECT_EQ(Banner() +
                Lines({"PLZ OPEN FILE \"" + a + "\"?", "AWSUM THX",
                       "PLZ OPEN DIR \"" + tree + "\"?", "AWSUM THX",
                       "VISIBLE MESSAGE", "  Assembling chucks into memory...",
                       "VISIBLE MESSAGE", "  Comparing files..."}) +
                DiffSummary(0, 0, 0, 0) + "KTHXBYE\n",
            run.Text);
  EXPECT_EQ("", run.Errors);

  // An edit keeps its old file name, whose length is now wrong; the trunk
  // numbers of a tree only order the trunks.
  const std::string edited =
      temp / "tree/00/[001]art/sky_(5)/000003_00000005.txt";
  WriteBytes(edited, "three, edited");
  ASSERT_TRUE(FileSystem()->Rename(temp / "tree/01", temp / "tree/05"));
  run = RunDiff(a, tree, "D");
  EXPECT_RESULT(drDiffer, run.Result);
  EXPECT_EQ(Native("M\t00/[001]art/sky_(5)/000003_00000005.txt\n") +
                DiffSummary(1, 0, 0, 0),
            run.Lines);
  EXPECT_EQ("decls: " + a + " and " + tree + " differ\n", run.Errors);

  // Tree against tree, each named by its own files: a file added by hand
  // under a name of its own, a block directory renumbered.
  const std::string other = temp / "other";
  Unpack(a, other);
  WriteBytes(temp / "other/00/[001]art/sky_(5)/000009_mine.txt", "nine");
  ASSERT_TRUE(FileSystem()->Rename(temp / "other/00/[002]fx_(1)",
                                   temp / "other/00/[003]fx_(1)"));
  run = RunDiff(tree, other);
  EXPECT_RESULT(drDiffer, run.Result);
  EXPECT_EQ(Native("A\t00/[001]art/sky_(5)/000009_mine.txt\n"
                   "M\t00/[001]art/sky_(5)/000003_00000005.txt\n") +
                DiffSummary(1, 1, 0, 0),
            run.Lines);
  // And the packed file against that tree: B's paths are its real ones.
  run = RunDiff(other, a);
  EXPECT_EQ(Native("D\t00/[001]art/sky_(5)/000009_mine.txt\n") +
                DiffSummary(0, 0, 1, 0),
            run.Lines);
}

TEST(TreeDiffTest, StatusCodesAndFailures) {
  TTempDir temp;
  const std::string a = temp / "a.decls";
  WriteBytes(a, PackedFile({1.0f}, TextSection(DiffBaseTrunks())));
  EXPECT_EQ(8, PosixExitStatus(drDiffer));
  EXPECT_EQ(1, PosixExitStatus(drOk));

  // Too few arguments for d: the usage text.
  TStringConsole console;
  EXPECT_RESULT(drUsageShown, RunDecls({"d", a}, "decls", console));
  EXPECT_EQ(Banner() + UsageText("decls") + "KTHXBYE\n", console.Text);
  EXPECT_EQ("decls: usage: decls d <A> <B> [<modfolder>]\n", console.Errors);

  // A side that is missing ends as unpack would.
  TDiffRun run = RunDiff(a, temp / "missing.decls");
  EXPECT_RESULT(drInputMissing, run.Result);
  EXPECT_NE(std::string::npos,
            run.Text.find("  Cannot find input file: " +
                          (temp / "missing.decls") + ".\nKTHXBYE\n"));

  // A text section unpack refuses: its fault, and no difference line.
  const std::string bad = temp / "bad.decls";
  WriteBytes(bad, PackedFile({}, "1\nname\n1\n1\n5\n9\nab"));
  run = RunDiff(bad, a);
  EXPECT_RESULT(drBadTextSection, run.Result);
  EXPECT_EQ("", run.Lines);
  EXPECT_EQ(
      "decls: " + bad + ": the text section ends inside the entry at byte 23\n",
      run.Errors);

  // A block name unpack refuses ends d as it ends u.
  const std::string up = temp / "up.decls";
  WriteBytes(up, PackedFile({}, TextSection({{{"a/../x", "1", {{1, "a"}}}}})));
  run = RunDiff(a, up);
  EXPECT_RESULT(drCreateDirFailed, run.Result);
  EXPECT_EQ("", run.Lines);
  EXPECT_NE(std::string::npos, run.Errors.find("would leave the directory"))
      << run.Errors;

  // A tree pack refuses: a block directory without entry files, named
  // below the tree as the user named it.
  const std::string tree = temp / "tree";
  Unpack(a, tree);
  ASSERT_TRUE(ForceDirectories(temp / "tree/01/[002]empty_(3)"));
  run = RunDiff(tree, a);
  EXPECT_RESULT(drNoData, run.Result);
  EXPECT_EQ("decls: " + Native(tree + "/01/[002]empty_(3)") +
                ": no entry files in the block directory\n",
            run.Errors);

  // A's fault counts once B's tree is open, as against a file; a tree
  // pack refuses counts before it.
  run = RunDiff(bad, tree);
  EXPECT_RESULT(drBadTextSection, run.Result);
  EXPECT_NE(std::string::npos, run.Text.find("Assembling chucks"));
  EXPECT_EQ("", run.Lines);
  WriteBytes(temp / "tree/01/[002]empty_(3)/notes.txt", "no number");
  run = RunDiff(bad, tree);
  EXPECT_RESULT(drBadFileNumber, run.Result);
}

// A tree compared as it is gathered lets go of the blocks read before a
// read fails: d ends as pack of that tree ends, with no difference told.
TEST(TreeDiffTest, AReadThatFailsMidwayEndsTheComparisonAsItEndsPack) {
  TFakeFileSystem fs;
  TInstallFileSystem install(&fs);
  fs.AddDir("/work");
  std::vector<TTestTrunk> trunks(3);
  for (int t = 0; t < 3; ++t)
    for (int k = 0; k < 300; ++k)
      trunks[t].push_back(
          {"b" + std::to_string(k % 7),
           std::to_string(k % 5),
           {{2, "two of " + std::to_string(k)}, {1, "one"}, {1, "one"}}});
  fs.AddFile("/work/a.decls", PackedFile({0.5f}, TextSection(trunks)));
  TDeclsUnpacker unpacker;
  ASSERT_RESULT(drOk, unpacker.Load("/work/a.decls"));
  ASSERT_RESULT(drOk, unpacker.Unpack("/work/tree"));
  // The second of two entries of number 1, in trunk 02's last block.
  const std::string entry = "02/[300]b5_(4)/000001_!00000003.txt";
  ASSERT_EQ("one", fs.Contents("/work/tree/" + entry));
  fs.FailRead.insert("/work/tree/" + entry);
  TStringConsole packed, compared;
  const TDeclsResult packing =
      RunDecls({"p", "/work/out.decls", "/work/tree"}, "decls", packed);
  EXPECT_RESULT(drReadFailed, packing);
  EXPECT_NE(std::string::npos, packed.Errors.find(Native(entry)))
      << packed.Errors;
  EXPECT_RESULT(packing, RunDecls({"d", "/work/a.decls", "/work/tree"}, "decls",
                                  compared));
  EXPECT_EQ(packed.Errors, compared.Errors);
  EXPECT_EQ(std::string::npos, compared.Text.find("Comparing files"));
  // Read again, the tree is its file's.
  fs.FailRead.clear();
  TStringConsole again;
  EXPECT_RESULT(drOk,
                RunDecls({"d", "/work/a.decls", "/work/tree"}, "decls", again));
  EXPECT_NE(std::string::npos, again.Text.find(DiffSummary(0, 0, 0, 0)));
}

// ---------------------------------------------------------------------------
// The invariant: no difference exactly when the two pack to the same bytes.

int Pick(std::mt19937& rng, int lo, int hi) {
  return std::uniform_int_distribution<int>(lo, hi)(rng);
}

std::string RandomContents(std::mt19937& rng) {
  static const char kBytes[] = "ab \n{}=\r";
  std::string text;
  for (int n = Pick(rng, 0, 6); n > 0; --n)
    text += kBytes[Pick(rng, 0, sizeof kBytes - 2)];
  if (Pick(rng, 0, 20) == 0)
    text += std::string("\0x", 2);
  return text;
}

TTestBlock RandomBlock(std::mt19937& rng) {
  // Long enough for the 12 bytes pack wants of a block.
  static const char* const kNames[] = {"alpha", "beta", "c/delta", "e/f/gamma"};
  TTestBlock block{
      kNames[Pick(rng, 0, 3)], std::to_string(Pick(rng, 0, 2)), {}};
  for (int n = Pick(rng, 1, 4); n > 0; --n)
    block.Entries.push_back({Pick(rng, 0, 3), RandomContents(rng)});
  return block;
}

struct TPackedCase {
  std::vector<float> Floats;
  std::vector<TTestTrunk> Trunks;
};

TPackedCase RandomCase(std::mt19937& rng) {
  TPackedCase made;
  for (int n = Pick(rng, 0, 2); n > 0; --n) {
    float value = static_cast<float>(Pick(rng, 0, 3)) / 2;
    if (Pick(rng, 0, 9) == 0) {
      // A NaN with a payload, which the float file does not keep.
      const uint32_t bits =
          0x7FC00000u | static_cast<uint32_t>(Pick(rng, 0, 3));
      memcpy(&value, &bits, sizeof value);
    }
    made.Floats.push_back(value);
  }
  for (int t = Pick(rng, 1, 3); t > 0; --t) {
    TTestTrunk trunk;
    for (int n = Pick(rng, 1, 4); n > 0; --n)
      trunk.push_back(RandomBlock(rng));
    made.Trunks.push_back(trunk);
  }
  return made;
}

// One random edit; many of them leave the packed bytes as they were.
void Edit(std::mt19937& rng, TPackedCase* made) {
  std::vector<TTestTrunk>& trunks = made->Trunks;
  TTestTrunk& trunk = trunks[Pick(rng, 0, static_cast<int>(trunks.size()) - 1)];
  const int pick = Pick(rng, 0, 13);
  if (pick >= 10) {
    if (pick == 10)
      trunk.push_back(RandomBlock(rng));
    else if (pick == 11)
      trunks.insert(trunks.begin() + Pick(rng, 0, trunks.size()), TTestTrunk{});
    else if (made->Floats.empty())
      made->Floats.push_back(0.5f);
    else if (pick == 12)
      made->Floats[0] = Pick(rng, 0, 1) ? 0.5f : 1.0f;
    else if (std::isnan(made->Floats[0]))
      made->Floats[0] = std::numeric_limits<float>::quiet_NaN();
    return;  // else no edit at all
  }
  if (trunk.empty())
    return;
  TTestBlock& block = trunk[Pick(rng, 0, static_cast<int>(trunk.size()) - 1)];
  TTestEntry& entry =
      block.Entries[Pick(rng, 0, static_cast<int>(block.Entries.size()) - 1)];
  switch (pick) {
    case 0:
      entry.Contents = RandomContents(rng);
      break;
    case 1:
      entry.Contents.insert(0, "\r");  // pack drops it
      break;
    case 2:
      entry.Number = Pick(rng, 0, 3);
      break;
    case 3:
      block.Entries.push_back({Pick(rng, 0, 3), RandomContents(rng)});
      break;
    case 4:
      if (block.Entries.size() > 1)
        block.Entries.erase(block.Entries.begin());
      break;
    case 5:
      std::reverse(block.Entries.begin(), block.Entries.end());
      break;
    case 6:
      block.Id = "0" + block.Id;  // pack writes the same id
      break;
    case 7:
      block.Id = std::to_string(Pick(rng, 0, 2));
      break;
    case 8:
      std::swap(block, trunk[Pick(rng, 0, static_cast<int>(trunk.size()) - 1)]);
      break;
    case 9:
      if (trunk.size() > 1)  // a tree without blocks packs no file at all
        trunk.erase(trunk.begin());
      break;
  }
}

// The bytes the packer writes of the tree dir; empty when it refuses it.
std::string PackedBytes(const std::string& dir, const std::string& file) {
  TDeclsPacker packer;
  if (packer.Assemble(dir) != drOk || packer.Write(file) != drOk)
    return std::string();
  int64_t size = 0;
  std::unique_ptr<char[]> bytes = ReadWholeFile(file, &size);
  return std::string(bytes.get(), static_cast<size_t>(size));
}

// Counts the differences.
class TCounter : public TDiffListener {
 public:
  bool Floats() override { return ++Count, true; }
  bool Moved(const TDiffBlock&, const TDiffBlock&) override {
    return ++Count, true;
  }
  bool Entry(TDiffKind, const TDiffBlock*, const TDiffEntry*, const TDiffBlock*,
             const TDiffEntry*) override {
    return ++Count, true;
  }
  int Count = 0;
};

// Writes down each difference with the paths and the bytes it names.
class TRecorder : public TDiffListener {
 public:
  TRecorder(const TDiffSide& a, const TDiffSide& b) : a_(a), b_(b) {}
  bool Floats() override { return Log += "F\n", true; }
  bool Moved(const TDiffBlock& a, const TDiffBlock& b) override {
    Log += "R " + a_.BlockPath(a) + " " + b_.BlockPath(b) + "\n";
    return true;
  }
  bool Entry(TDiffKind kind, const TDiffBlock* a, const TDiffEntry* ea,
             const TDiffBlock* b, const TDiffEntry* eb) override {
    Log += std::to_string(static_cast<int>(kind));
    Side(a_, a, ea);
    Side(b_, b, eb);
    Log += "\n";
    return true;
  }
  std::string Log;

 private:
  void Side(const TDiffSide& side, const TDiffBlock* block,
            const TDiffEntry* entry) {
    if (!block)
      return;
    Log += " ";
    if (!entry) {
      Log += side.BlockPath(*block);
      return;
    }
    Log += side.EntryPath(*block, *entry) + "=" +
           Visible(
               std::string(entry->Contents, static_cast<size_t>(entry->Count)));
  }
  const TDiffSide& a_;
  const TDiffSide& b_;
};

TEST(TreeDiffTest, NoDifferenceExactlyWhenBothPackTheSame) {
  std::mt19937 rng(2207);
  // In memory: the round trips of every round are many small trees.
  TFakeFileSystem fs;
  TInstallFileSystem install(&fs);
  fs.AddDir("/work");
  auto temp = [](const std::string& name) { return "/work/" + name; };
  int same = 0, differ = 0, letGo = 0, kept = 0;
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TPackedCase made[2];
    made[0] = RandomCase(rng);
    made[1] = made[0];
    for (int n = Pick(rng, 0, 2); n > 0; --n)
      Edit(rng, &made[1]);
    // Each side as a packed file, as its tree, and the bytes a round trip
    // through both gives.
    TDeclsUnpacker unpacked[2];
    TDeclsPacker trees[2];
    std::string bytes[2];
    bool sound = true;
    for (int k = 0; k < 2; ++k) {
      const std::string name = std::to_string(k);
      fs.AddFile(temp(name + ".decls"),
                 PackedFile(made[k].Floats, TextSection(made[k].Trunks)));
      const std::string tree = temp("tree" + name);
      RemoveTree(tree);
      sound = sound && unpacked[k].Load(temp(name + ".decls")) == drOk &&
              unpacked[k].Unpack(tree) == drOk;
      bytes[k] = sound ? PackedBytes(tree, temp(name + ".out")) : "";
      trees[k].KeepsEntryFiles = true;
      sound = sound && !bytes[k].empty() && trees[k].Assemble(tree) == drOk;
    }
    ASSERT_TRUE(sound) << Visible(TextSection(made[0].Trunks)) << "\nand\n"
                       << Visible(TextSection(made[1].Trunks));
    const bool packSame = bytes[0] == bytes[1];
    ++(packSame ? same : differ);
    TDiffSide packedSide[2], treeSide[2], keyless[2];
    for (int k = 0; k < 2; ++k) {
      TFailure failure;
      ASSERT_RESULT(drOk, packedSide[k].Packed(unpacked[k], &failure));
      ASSERT_RESULT(drOk, treeSide[k].Tree(trees[k], &failure));
      ASSERT_RESULT(drOk, keyless[k].Packed(unpacked[k], &failure,
                                            TDiffKeys::kWhereNeeded));
    }
    // Packed sides that make their keys only where the comparison needs
    // them tell the same differences in the same order, beside each other,
    // a side with every key or a tree.
    TRecorder keyed(packedSide[0], packedSide[1]);
    EXPECT_TRUE(CompareSides(packedSide[0], packedSide[1], keyed));
    const TDiffSide* keylessPairs[][2] = {{&keyless[0], &keyless[1]},
                                          {&keyless[0], &packedSide[1]},
                                          {&packedSide[0], &keyless[1]}};
    for (const auto& pair : keylessPairs) {
      TRecorder recorder(*pair[0], *pair[1]);
      EXPECT_TRUE(CompareSides(*pair[0], *pair[1], recorder));
      EXPECT_EQ(keyed.Log, recorder.Log);
    }
    for (int k = 0; k < 2; ++k) {
      const TDiffSide& keyedA = k == 0 ? packedSide[0] : treeSide[0];
      const TDiffSide& keyedB = k == 0 ? treeSide[1] : packedSide[1];
      const TDiffSide& keylessA = k == 0 ? keyless[0] : treeSide[0];
      const TDiffSide& keylessB = k == 0 ? treeSide[1] : keyless[1];
      TRecorder withTree(keyedA, keyedB), keylessWithTree(keylessA, keylessB);
      EXPECT_TRUE(CompareSides(keyedA, keyedB, withTree));
      EXPECT_TRUE(CompareSides(keylessA, keylessB, keylessWithTree));
      EXPECT_EQ(withTree.Log, keylessWithTree.Log);
    }
    const TDiffSide* pairs[][2] = {{&packedSide[0], &packedSide[1]},
                                   {&packedSide[0], &treeSide[1]},
                                   {&treeSide[0], &packedSide[1]},
                                   {&treeSide[0], &treeSide[1]}};
    for (const auto& pair : pairs) {
      TCounter counter;
      EXPECT_TRUE(CompareSides(*pair[0], *pair[1], counter));
      EXPECT_EQ(packSame, counter.Count == 0)
          << Visible(TextSection(made[0].Trunks)) << "\nagainst\n"
          << Visible(TextSection(made[1].Trunks));
    }
    // B's tree gathered against each side of A, letting go of the blocks
    // A holds as they are (of one name and id, also elsewhere): the
    // comparison tells every difference as of B's tree held whole.
    for (const TDiffSide* held : {&packedSide[0], &treeSide[0]}) {
      TTreeAgainst against(*held);
      TDeclsPacker gathered;
      gathered.KeepsEntryFiles = true;
      gathered.Sink = &against;
      ASSERT_RESULT(drOk, gathered.Assemble(temp("tree1")));
      TDiffSide streamed;
      TFailure failure;
      ASSERT_RESULT(drOk, streamed.Tree(gathered, &failure, &against));
      TRecorder whole(*held, treeSide[1]), part(*held, streamed);
      CompareSides(*held, treeSide[1], whole);
      CompareSides(*held, streamed, part);
      EXPECT_EQ(whole.Log, part.Log)
          << Visible(TextSection(made[0].Trunks)) << "\nagainst\n"
          << Visible(TextSection(made[1].Trunks));
      for (int t = 0; t < gathered.Trunks->Count(); ++t) {
        const TDeclsTrunk& trunk = *(*gathered.Trunks)[t];
        for (int k = 0; k < trunk.Blocks->Count(); ++k)
          ++((*trunk.Blocks)[k]->Chunk.empty() ? letGo : kept);
      }
    }
  }
  // Both outcomes were met often, and so were blocks let go of and kept.
  EXPECT_GT(same, 60);
  EXPECT_GT(differ, 60);
  EXPECT_GT(letGo, 300);
  EXPECT_GT(kept, 100);
}

}  // namespace
