#include "VerbDiff.h"

#include <cstdio>
#include <memory>
#include <new>

#include "Decpack.h"
#include "Decunpack.h"
#include "TreeDiff.h"
#include "main.h"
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

// A failure of an engine, whose paths below the tree are shown below name,
// the side as the user gave it.
TDeclsResult FailedOn(const std::string& name, TDeclsResult code,
                      const TFailure& noted, TFailure* failure) {
  if (!noted.InTree)
    return failure->From(code, noted);
  std::string path = name;
  if (!noted.Path.empty())
    path =
        EndsInDelim(name) ? name + noted.Path : name + kPathDelim + noted.Path;
  return failure->InFile(code, path, noted.Reason);
}

// Opens name as the tree pack would gather, with pack's lines.
TDeclsResult OpenTree(const std::string& name, TConsole& console,
                      TProgress* progress, TFailure* failure, TInput* input) {
  PrintLine(console, "PLZ OPEN DIR \"" + name + "\"?");
  input->Tree.reset(new (std::nothrow) TDeclsPacker);
  if (!input->Tree) {
    PrintLine(console, "VISIBLE MESSAGE");
    PrintLine(console, "  Memory allocation error.");
    return failure->InFile(drOutOfMemory, "", "not enough memory");
  }
  PrintLine(console, "AWSUM THX");
  PrintLine(console, "VISIBLE MESSAGE\n  Assembling chucks into memory...");
  TDeclsPacker& packer = *input->Tree;
  packer.Progress = progress;
  packer.KeepsEntryFiles = true;
  TDeclsResult result = packer.Assemble(name);
  packer.Progress = nullptr;
  if (result != drOk)
    return FailedOn(name, result, packer.Failure, failure);
  return drOk;
}

// Opens name as the packed file unpack would load, with unpack's lines.
TDeclsResult OpenPacked(const std::string& name, TConsole& console,
                        TFailure* failure, TInput* input) {
  PrintLine(console, "PLZ OPEN FILE \"" + name + "\"?");
  TFileSystem* fs = FileSystem();
  const TEntryKind kind = name.empty() ? TEntryKind::kNone : fs->Stat(name);
  if (kind != TEntryKind::kFile) {
    const std::string why = kind != TEntryKind::kNone
                                ? TFileSystem::kNotRegularFile
                            : name.empty() || fs->NotFound() ? "no such file"
                                                             : SystemError();
    PrintLine(console, "O NOES");
    PrintLine(console, "VISIBLE MESSAGE");
    PrintLine(console, "  Cannot find input file: " + name + ".");
    return failure->InFile(drInputMissing, name, why);
  }
  input->Packed.reset(new (std::nothrow) TDeclsUnpacker);
  if (!input->Packed) {
    PrintLine(console, "VISIBLE MESSAGE");
    PrintLine(console, "  Memory allocation error.");
    return failure->InFile(drUnpackerNoMemory, "", "not enough memory");
  }
  const TDeclsResult result = input->Packed->Load(name);
  if (result != drOk) {
    PrintLine(console, "O NOES");
    PrintLine(console, "VISIBLE MESSAGE");
    PrintLine(console, "  Error loading input file: " + name + ".");
    return failure->From(result, input->Packed->Failure);
  }
  PrintLine(console, "AWSUM THX");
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

TDeclsResult DiffPaths(const std::vector<std::string>& args, TConsole& console,
                       TProgress* progress, TFailure* failure) {
  TInput inputs[2];
  for (int k = 0; k < 2; ++k) {
    const std::string& name = args[1 + k];
    const TDeclsResult opened =
        !name.empty() && FileSystem()->Stat(name) == TEntryKind::kDirectory
            ? OpenTree(name, console, progress, failure, &inputs[k])
            : OpenPacked(name, console, failure, &inputs[k]);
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
      return FailedOn(args[1 + k], read, noted, failure);
  }
  TDiffPrinter printer(console, inputs[0].Side, inputs[1].Side);
  CompareSides(inputs[0].Side, inputs[1].Side, printer);
  printer.Finish();
  if (!printer.Differ())
    return drOk;
  return failure->InFile(drDiffer, "", args[1] + " and " + args[2] + " differ");
}
