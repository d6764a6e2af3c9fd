/*
 * Builds small trees in temporary directories and checks that reading them by names alone agrees
 * with a full assembly by the packer. Two helpers bring both routes to the same form, a list of
 * text lines, so that a plain vector comparison covers content and order at once. The names are
 * read in two steps, first the trunks with their blocks, then the blocks themselves. A route that
 * fails gives a one-word list instead, which the tests tell apart from a real result.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Decpack.h"
#include "TestUtil.h"
#include "TreeDiff.h"
#include "TreeNames.h"
#include "main.h"
#include "platform/FileTree.h"
#include "platform/Paths.h"
#include "platform/Workers.h"

namespace {

// What pack would gather from a tree, contents aside: one line for each
// entry, its trunk place, block identity and directory, number, repeats
// and file.
std::vector<std::string> Gathered(const std::string& dir) {
  TDeclsPacker packer;
  packer.KeepsEntryFiles = true;
  TDiffSide side;
  TFailure failure;
  // Tree is asked only once Assemble has succeeded. The one-word list cannot be mistaken for an
  // entry, since every entry line holds spaces, nor for a tree without entries, which gives an
  // empty list.
  if (packer.Assemble(dir) != drOk || side.Tree(packer, &failure) != drOk)
    return {"refused"};
  std::vector<std::string> lines;
  for (const auto& trunk : side.Trunks())
    for (const TDiffBlock& block : trunk) {
      // Declared inside the loop, so each block starts with an empty list and no entry of the
      // block before it can show up again.
      std::vector<TDiffEntry> entries;
      side.Entries(block, &entries);
      for (const TDiffEntry& entry : entries)
        lines.push_back(
            std::to_string(block.Trunk) + " " + block.Key + " " +
            side.BlockPath(block) + " " + std::to_string(entry.Number) + " " +
            std::to_string(entry.Repeats) + " " + side.EntryPath(block, entry));
    }
  return lines;
}

// The same from the names alone.
std::vector<std::string> Named(const std::string& dir) {
  std::vector<TNamedTrunk> trunks;
  if (!ReadTreeNames(dir, &trunks))
    return {"refused"};
  std::vector<TNamedBlock*> blocks;
  // The pointers reach into the vectors of trunks, which must not grow or be moved from here on:
  // ReadBlockNames works through them, and the lines below are then read from trunks itself.
  for (TNamedTrunk& trunk : trunks)
    for (TNamedBlock& block : trunk.Blocks) {
      // Every block of a name begins with one of its heads.
      blocks.push_back(&block);
    }
  if (!ReadBlockNames(dir, blocks))
    return {"refused"};
  for (TNamedBlock* block : blocks) {
    bool headed = false;
    // The slash is part of the comparison, so a head "art" covers "art" and "art/sky" but not
    // "artful".
    for (const std::string& head : NameHeads(*block))
      headed = headed || block->Name == head ||
               block->Name.compare(0, head.size() + 1, head + "/") == 0;
    // An ASSERT would not compile here, because gtest's fatal assertions need a function returning
    // void.
    EXPECT_TRUE(headed) << block->Name;
  }
  std::vector<std::string> lines;
  int64_t place = 0;
  for (const TNamedTrunk& trunk : trunks) {
    // The packer's side prints its Key as one string, so name, newline and id are joined here in
    // just that form; a change to either side's layout makes every line differ.
    for (const TNamedBlock& block : trunk.Blocks)
      for (const TNamedEntry& entry : block.Entries)
        lines.push_back(std::to_string(place) + " " + block.Name + "\n" +
                        std::to_string(block.Id) + " " + block.Dir + " " +
                        std::to_string(entry.Number) + " " +
                        std::to_string(entry.Repeats) + " " + block.Dir +
                        kPathDelim + entry.File);
    // Only a trunk with blocks takes a place. With blocks in 02 and 07 alone, the places are 0 and
    // 1, whatever lies in 03.
    place += trunk.Blocks.empty() ? 0 : 1;
  }
  return lines;
}

struct TNamesCase {
  const char* What;
  std::vector<std::string> Files;  // '/' paths below the tree
  bool Known;                      // whether the names tell it all
};

// Trees unpack writes, and trees edited by hand the way pack still takes
// them: the names must give what the assembly gives, or say they cannot.
TEST(TreeNamesTest, TheNamesGiveWhatPackGathersOrSayTheyCannot) {
  // In the row of moved blocks, the indexes 2, 9, 10 and 1000 give the order second, first,
  // fourth, third, unlike both the listing and the alphabet.
  const std::vector<TNamesCase> cases = {
      {"unpack's names, repeats among them",
       {"00/[001]a_(5)/000003_00000002.txt",
        "00/[001]a_(5)/000003_!00000002.txt",
        "00/[001]a_(5)/000003_!!00000001.txt",
        "00/[001]a_(5)/000001_00000001.txt",
        "00/[002]b_(-7)/-00002_00000001.txt",
        "01/[001]a_(5)/000000_00000001.txt"},
       true},
      {"nested names, an id from a directory below, and ids in files",
       {"00/[001]art/sky_(5)/000001_00000001.txt",
        "00/[002]art/deep/sea_(6)/000002_00000001.txt",
        "00/[003]plain/000001_00000001.txt", "00/[003]plain/_(12)",
        "00/[004]x_(1)/sub/000004_00000001.txt"},
       true},
      {"a block moved: the indexes order the blocks, not their names",
       {"00/[009]first_(1)/000001_00000001.txt",
        "00/[002]second_(2)/000001_00000001.txt",
        "00/[1000]third_(3)/000001_00000001.txt",
        "00/[010]fourth_(4)/000001_00000001.txt"},
       true},
      {"trunks by number, a gap, an empty trunk and things pack passes over",
       {"07/[001]late_(1)/000001_00000001.txt",
        "02/[001]early_(2)/000001_00000001.txt", "03/notablock/x.txt",
        "trunk/[001]no_(1)/000001_00000001.txt", "04/~decls0.old/x",
        "02/[001]early_(2)/7_edited.txt", "_floats.txt"},
       true},
      {"a file without an entry number", {"00/[001]a_(1)/notes.txt"}, false},
      {"a block directory without entry files",
       {"00/[001]a_(1)/000001_00000001.txt", "00/[002]b_(2)/sub/_(3)"},
       false},
      {"a trunk below 0", {"-1/[001]a_(1)/000001_00000001.txt"}, false},
      {"a block number pack does not read",
       {"00/[1]a_(1)/000001_00000001.txt"},
       false},
      {"no block at all", {"_floats.txt", "00/readme"}, false},
  };
  for (const TNamesCase& c : cases) {
    SCOPED_TRACE(c.What);
    TTempDir temp;
    const std::string tree = temp / "tree";
    ASSERT_TRUE(ForceDirectories(tree));
    for (const std::string& file : c.Files) {
      const std::string path = tree + kPathDelim + Native(file);
      ASSERT_TRUE(ForceDirectories(ExtractDriveDir(path)));
      if (file.find("_floats") == std::string::npos)
        WriteBytes(path, "x\n");
      else
        WriteBytes(path, "1.5\r\n");
    }
    if (c.Known) {
      EXPECT_EQ(Gathered(tree), Named(tree));
      // Two refusals would also compare equal, so a known tree must be shown to have been read.
      EXPECT_NE(std::vector<std::string>{"refused"}, Named(tree));
    } else {
      // Gathered is not run for these rows: they settle only that the names refuse, not what the
      // packer makes of the tree.
      EXPECT_EQ(std::vector<std::string>{"refused"}, Named(tree));
    }
  }
}

// With workers and without, and over many blocks: the names of each
// block stay with it.
TEST(TreeNamesTest, ManyBlocksWalkedSideBySideKeepTheirOrder) {
  TTempDir temp;
  const std::string tree = temp / "tree";
  for (int b = 1; b <= 300; ++b) {
    // Block 7 becomes 00/[007]blk0_(2) and block 77 becomes 00/[077]blk0_(2): name and id recur
    // within a trunk every 70 blocks, and only the index keeps the directories apart.
    const std::string dir = tree + kPathDelim + (b % 2 ? "00" : "01") +
                            kPathDelim + "[" +
                            std::string(b < 10    ? "00"
                                        : b < 100 ? "0"
                                                  : "") +
                            std::to_string(b) + "]blk" + std::to_string(b % 7) +
                            "_(" + std::to_string(b % 5) + ")";
    ASSERT_TRUE(ForceDirectories(dir));
    // Entry numbers alternate between 0 and 1, so the growing run of '!' is what keeps file names
    // distinct; the fourth file is 000001_!!!00000001.txt.
    for (int e = 0; e < b % 4 + 1; ++e)
      WriteBytes(dir + kPathDelim + "00000" + std::to_string(e % 2) + "_" +
                     std::string(static_cast<size_t>(e), '!') + "00000001.txt",
                 "x");
  }
  const std::vector<std::string> gathered = Gathered(tree);
  // Each run of four blocks holds 1 + 2 + 3 + 4 = 10 files, and 75 such runs make 750. A refusal,
  // being one line long, stops the test here.
  ASSERT_EQ(750u, gathered.size());
  for (int threads : {0, 4}) {
    TWorkerThreads fixed(threads);
    EXPECT_EQ(gathered, Named(tree));
  }
}

}  // namespace
