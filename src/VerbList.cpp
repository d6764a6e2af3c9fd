// "l FILE": the files unpack would write of a packed file, a line each,
// with nothing written.

#include "Verbs.h"

#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "Decunpack.h"
#include "FloatText.h"
#include "PackedText.h"
#include "platform/Paths.h"
#include "platform/Workers.h"

namespace {

// The lines are gathered into pieces of this size before they are
// written: the console flushes after every write.
constexpr size_t kListPiece = size_t{64} << 10;

// The directory unpack makes for shown, a path below the tree: it makes
// the parts one by one and passes over empty and "." parts, which add no
// directory. Each part is spelled as the failure line spells it, but for a
// TAB, which stays: what comes after a line's first TAB is the path.
std::string MadePath(const std::string& shown) {
  const TNameChars chars = NameChars();
  std::string made;
  size_t i = 0;
  while (i < shown.size()) {
    if (IsPathDelim(shown[i])) {
      ++i;
      continue;
    }
    const size_t end = NextDelim(shown, i, chars);
    const std::string part(shown, i, end - i);
    i = end;
    if (part == ".")
      continue;
    if (!made.empty())
      made += kPathDelim;
    made += ShownPath(part);
  }
  return made;
}

// Unpack's name checks, with a line for every entry file let through.
class TFileLister : public TBlockNameCheck {
 public:
  explicit TFileLister(TConsole& console) : console_(console) {}

  bool Block(const TBlockText& block) override {
    if (!TBlockNameCheck::Block(block))
      return false;
    dir_ = MadePath(Shown());
    dir_ += kPathDelim;
    return true;
  }

  bool Entry(const TEntryText& entry) override {
    // Made in place: a listing is mostly these lines.
    AppendDecimal(&held_, static_cast<uint64_t>(entry.Count));
    held_ += '\t';
    held_ += dir_;
    AppendEntryFileName(&held_, entry.Number, entry.Repeats, entry.Count);
    Ended();
    return true;
  }

  void Line(uint64_t size, const std::string& dir, const std::string& name) {
    AppendDecimal(&held_, size);
    held_ += '\t';
    held_ += dir;
    held_ += name;
    Ended();
  }

  // Ends the line held last.
  void Ended() {
    held_ += '\n';
    if (held_.size() >= kListPiece)
      Flush();
  }

  // Writes the lines held; called once the walk has ended, before the
  // failure line.
  void Flush() {
    if (held_.empty())
      return;
    console_.Write(held_);
    held_.clear();
  }

 private:
  TConsole& console_;
  std::string dir_;  // the block's directory, ending in a separator
  std::string held_;
};

// The size of the float file unpack writes for what unpacker holds.
uint64_t FloatFileSize(const TDeclsUnpacker& unpacker) {
  // Where threads or the memory for them are wanting, the sizes are
  // summed here.
  std::unique_ptr<TWorkers> workers;
  if (unpacker.FloatCount > kFloatPieceValues && WorkerThreads() > 0)
    workers.reset(new (std::nothrow) TWorkers(WorkerThreads()));
  return FloatLinesSize(unpacker.Floats.get(), unpacker.FloatCount,
                        workers.get());
}

}  // namespace

TDeclsResult RunList(const TVerbRun& run) {
  TConsole& console = run.Console;
  TFailure* failure = run.Failure;
  const std::string& file = run.Args[1];
  std::unique_ptr<TDeclsUnpacker> unpacker;
  TDeclsResult result = OpenPackedFile(run, file, &unpacker);
  if (result != drOk)
    return result;
  PrintLine(console, "VISIBLE MESSAGE\n  Listing files...");
  TFileLister lister(console);
  // Unpack writes the float file first, and only when there are floats.
  if (unpacker->Floats && unpacker->FloatCount > 0)
    lister.Line(FloatFileSize(*unpacker), std::string(), "_floats.txt");
  result = unpacker->Check(lister);
  lister.Flush();
  return failure->From(result, unpacker->Failure);
}
