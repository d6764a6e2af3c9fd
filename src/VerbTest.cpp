// "t FILE" and "t DIR": the checks unpack or pack makes before it writes,
// with nothing written, and a line that says what the file or tree holds.

#include "Verbs.h"

#include <cstdint>
#include <memory>
#include <string>

#include "Decpack.h"
#include "Decunpack.h"
#include "PackedText.h"
#include "platform/FileSystem.h"
#include "platform/FileTree.h"
#include "platform/InstalledFileSystem.h"
#include "platform/Paths.h"

namespace {

// Unpack's name checks, counting what they let through.
class TTextCounter : public TBlockNameCheck {
 public:
  // Clears the mark without counting yet: Block adds the trunk once its first block passes, so a
  // trunk with no block stays out of the total.
  bool Trunk(const TTrunkText& trunk) override {
    counted_ = false;
    return TBlockNameCheck::Trunk(trunk);
  }
  bool Block(const TBlockText& block) override {
    if (!TBlockNameCheck::Block(block))
      return false;
    // Only the first block let through since Trunk counts the trunk: three such blocks add 1 to
    // Trunks and 3 to Blocks.
    if (!counted_)
      ++Trunks;
    counted_ = true;
    ++Blocks;
    return true;
  }
  bool Entry(const TEntryText&) override {
    ++Files;
    return true;
  }

  uint64_t Files = 0, Trunks = 0, Blocks = 0;

 private:
  bool counted_ = false;  // the trunk is among Trunks
};

// The entries of a chunk pack gathered.
class TEntryCounter : public TTextVisitor {
 public:
  bool Entry(const TEntryText&) override {
    ++Files;
    return true;
  }
  uint64_t Files = 0;
};

// Only a count of 1 takes the singular, so 0 gives "0 files".
std::string Counted(uint64_t count, const char* one, const char* more) {
  return std::to_string(count) + " " + (count == 1 ? one : more);
}

// Check walks the loaded text and drives the counter, so one pass both tests and counts. The
// totals are printed only when the whole walk succeeds.
TDeclsResult TestFile(const TVerbRun& run, const std::string& file) {
  TConsole& console = run.Console;
  TFailure* failure = run.Failure;
  std::unique_ptr<TDeclsUnpacker> unpacker;
  TDeclsResult result = OpenPackedFile(run, file, &unpacker);
  if (result != drOk)
    return result;
  PrintLine(console, "VISIBLE MESSAGE\n  Testing files...");
  TTextCounter counter;
  result = unpacker->Check(counter);
  if (result != drOk)
    return failure->From(result, unpacker->Failure);
  PrintLine(console, "VISIBLE MESSAGE\n" +
                         SummaryLine(counter.Files, counter.Trunks,
                                     counter.Blocks, unpacker->FloatCount));
  return drOk;
}

TDeclsResult TestTree(const TVerbRun& run, const std::string& tree) {
  TConsole& console = run.Console;
  TFailure* failure = run.Failure;
  // The absolute path is for disk access; tree stays as the user gave it, for warnings and
  // failures.
  const std::string dir = ExpandFileName(tree);
  std::unique_ptr<TDeclsPacker> packer;
  // Collects the failure of the two opening steps, whose paths are relative to the tree.
  // FailureBelow then puts tree in front: "data" and "_conflicts.txt" are joined by a separator
  // into one path.
  TFailure noted;
  TDeclsResult result = OpenTree(run, dir, &noted, &packer);
  if (result == drOk)
    result = RefuseConflicts(run, dir, &noted);
  if (result != drOk)
    return FailureBelow(tree, result, noted, failure);
  PrintLine(console, "VISIBLE MESSAGE\n  Testing files...");
  packer->Progress = run.Progress;
  result = packer->Assemble(dir);
  if (result == drOk) {
    // Told before Check, so the warnings appear even when the check then fails.
    TellWarnings(console, tree, packer->Warnings);
    result = packer->Check();
  }
  if (result != drOk)
    return FailureBelow(tree, result, packer->Failure, failure);
  uint64_t files = 0, trunks = 0, blocks = 0;
  // With no trunk list the loop is skipped and the three totals stay 0.
  for (int i = 0; packer->Trunks && i < packer->Trunks->Count(); ++i) {
    const TDeclsTrunk& trunk = *(*packer->Trunks)[i];
    const int count = trunk.Blocks->Count();
    // Counts trunks as TTextCounter does, so an empty one adds nothing.
    trunks += count > 0 ? 1 : 0;
    blocks += static_cast<uint64_t>(count);
    for (int k = 0; k < count; ++k) {
      const std::string& chunk = (*trunk.Blocks)[k]->Chunk;
      TTextReader reader(chunk.data(), static_cast<int64_t>(chunk.size()));
      // Entries are counted by reading the gathered text again, with a new counter for each block.
      TEntryCounter entries;
      reader.ReadBlock(0, 1, entries);
      files += entries.Files;
    }
  }
  PrintLine(console, "VISIBLE MESSAGE\n" + SummaryLine(files, trunks, blocks,
                                                       packer->FloatCount));
  return drOk;
}

}  // namespace

// For example, 1, 1, 2 and 0 give "  1 file in 1 trunk and 2 blocks, 0 floats."
std::string SummaryLine(uint64_t files, uint64_t trunks, uint64_t blocks,
                        uint64_t floats) {
  return "  " + Counted(files, "file", "files") + " in " +
         Counted(trunks, "trunk", "trunks") + " and " +
         Counted(blocks, "block", "blocks") + ", " +
         Counted(floats, "float", "floats") + ".";
}

TDeclsResult RunTest(const TVerbRun& run) {
  // A tree is told by what it is on disk, or by the separator it is named
  // with when nothing is there.
  const std::string& given = run.Args[1];
  // An empty name goes to TestFile, which reports it as a missing input file. A trailing separator
  // decides without Stat, so a missing "data/" is reported as a missing directory.
  if (!given.empty() && (EndsInDelim(given) ||
                         FileSystem()->Stat(given) == TEntryKind::kDirectory))
    return TestTree(run, given);
  return TestFile(run, given);
}
