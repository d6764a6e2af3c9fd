#include "Verbs.h"

#include <cstdio>
#include <memory>
#include <new>

#include "Decpack.h"
#include "Decunpack.h"
#include "TreeDiff.h"
#include "platform/FileSystem.h"
#include "platform/InstalledFileSystem.h"
#include "platform/Paths.h"

namespace {

// One side, as it was opened.
struct TInput {
  std::unique_ptr<TDeclsUnpacker> Packed;
  std::unique_ptr<TDeclsPacker> Tree;
  TDiffSide Side;
};

// Opens name as the tree pack would gather, with pack's lines.
TDeclsResult OpenTreeSide(const TVerbRun& run, const std::string& name,
                          TInput* input) {
  TDeclsResult result = OpenTree(run, name, run.Failure, &input->Tree);
  if (result != drOk)
    return result;
  PrintLine(run.Console, "VISIBLE MESSAGE\n  Assembling chucks into memory...");
  TDeclsPacker& packer = *input->Tree;
  packer.Progress = run.Progress;
  packer.KeepsEntryFiles = true;
  result = packer.Assemble(name);
  packer.Progress = nullptr;
  if (result != drOk)
    return FailureBelow(name, result, packer.Failure, run.Failure);
  return drOk;
}

// The differences as lines of the transcript, gathered into large writes:
// the console sends each write on at once.
class TDiffPrinter : public TDiffListener {
 public:
  TDiffPrinter(TConsole& console, const TDiffSide& a, const TDiffSide& b)
      : console_(console), a_(a), b_(b) {}

  bool Floats() override {
    ++changed_;
    Line('M', "_floats.txt");
    return true;
  }
  bool Moved(const TDiffBlock&, const TDiffBlock& b) override {
    ++moved_;
    Line('R', b_.BlockPath(b));
    return true;
  }
  bool Entry(TDiffKind kind, const TDiffBlock* a, const TDiffEntry* ea,
             const TDiffBlock* b, const TDiffEntry* eb) override {
    switch (kind) {
      case TDiffKind::kChanged:
        ++changed_;
        Line('M', b_.EntryPath(*b, *eb));
        break;
      case TDiffKind::kAdded:
        ++added_;
        Line('A', eb ? b_.EntryPath(*b, *eb) : b_.BlockPath(*b));
        break;
      case TDiffKind::kRemoved:
        ++removed_;
        Line('D', ea ? a_.EntryPath(*a, *ea) : a_.BlockPath(*a));
        break;
      case TDiffKind::kMoved:
        break;
    }
    return true;
  }

  // Writes what is gathered, then the summary line.
  void Finish() {
    char summary[160];
    snprintf(summary, sizeof summary,
             "  %llu changed, %llu added, %llu removed, %llu moved.\n",
             static_cast<unsigned long long>(changed_),
             static_cast<unsigned long long>(added_),
             static_cast<unsigned long long>(removed_),
             static_cast<unsigned long long>(moved_));
    text_ += summary;
    Flush();
  }
  bool Differ() const { return changed_ + added_ + removed_ + moved_ > 0; }

 private:
  static constexpr size_t kBatch = size_t{1} << 16;

  void Line(char letter, const std::string& path) {
    text_ += letter;
    text_ += '\t';
    text_ += path;
    text_ += '\n';
    if (text_.size() >= kBatch)
      Flush();
  }
  void Flush() {
    if (!text_.empty())
      console_.Write(text_);
    text_.clear();
  }

  TConsole& console_;
  const TDiffSide& a_;
  const TDiffSide& b_;
  std::string text_;
  uint64_t changed_ = 0, added_ = 0, removed_ = 0, moved_ = 0;
};

}  // namespace

TDeclsResult RunDiff(const TVerbRun& run) {
  const std::vector<std::string>& args = run.Args;
  TConsole& console = run.Console;
  TFailure* failure = run.Failure;
  TInput inputs[2];
  for (int k = 0; k < 2; ++k) {
    const std::string& name = args[1 + k];
    const TDeclsResult opened =
        !name.empty() && FileSystem()->Stat(name) == TEntryKind::kDirectory
            ? OpenTreeSide(run, name, &inputs[k])
            : OpenPackedFile(run, name, &inputs[k].Packed);
    if (opened != drOk)
      return opened;
  }
  PrintLine(console, "VISIBLE MESSAGE\n  Comparing files...");
  for (int k = 0; k < 2; ++k) {
    TInput& input = inputs[k];
    TFailure noted;
    const TDeclsResult read = input.Tree
                                  ? input.Side.Tree(*input.Tree, &noted)
                                  : input.Side.Packed(*input.Packed, &noted);
    if (read != drOk)
      return FailureBelow(args[1 + k], read, noted, failure);
  }
  TDiffPrinter printer(console, inputs[0].Side, inputs[1].Side);
  CompareSides(inputs[0].Side, inputs[1].Side, printer);
  printer.Finish();
  if (!printer.Differ())
    return drOk;
  return failure->InFile(drDiffer, "", args[1] + " and " + args[2] + " differ");
}
