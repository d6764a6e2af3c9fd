#include "Verbs.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Decpack.h"
#include "Decunpack.h"
#include "FloatText.h"
#include "TreeDiff.h"
#include "TreeReplace.h"
#include "platform/FileSystem.h"
#include "platform/FileTree.h"
#include "platform/InstalledFileSystem.h"
#include "platform/Paths.h"
#include "platform/Strings.h"
#include "platform/Workers.h"

namespace {

// One side, as it was opened.
struct TInput {
  std::unique_ptr<TDeclsUnpacker> Packed;
  std::unique_ptr<TDeclsPacker> Tree;
  TDiffSide Side;
};

// The side of a packed file read on a worker thread, where the run has
// one, while the run goes on; read at once by Finish otherwise.
class TEarlySide {
 public:
  TEarlySide() = default;
  // Waits for the reading.
  ~TEarlySide() { workers_.reset(); }
  TEarlySide(const TEarlySide&) = delete;
  TEarlySide& operator=(const TEarlySide&) = delete;

  // Starts reading unpacker into *side, which are left alone until Finish.
  // Where no thread can be had, nothing is started.
  void Start(const TDeclsUnpacker& unpacker, TDiffKeys keys, TDiffSide* side) {
    if (WorkerThreads() == 0)
      return;
    try {
      workers_.reset(new TWorkers(1));
    } catch (const std::bad_alloc&) {
      return;
    }
    unpacker_ = &unpacker;
    side_ = side;
    workers_->Run([this, keys] {
      try {
        read_ = side_->Packed(*unpacker_, &noted_, keys);
      } catch (const std::bad_alloc&) {
        outOfMemory_ = true;
      }
    });
  }
  bool Started() const { return workers_ != nullptr; }
  // Waits for the reading started; what TDiffSide::Packed gave, or threw.
  TDeclsResult Finish(TFailure* failure) {
    workers_.reset();
    if (outOfMemory_)
      throw std::bad_alloc();
    *failure = noted_;
    return read_;
  }

 private:
  // Written by Start; then, until the workers end, read by the reading
  // alone.
  const TDeclsUnpacker* unpacker_ = nullptr;
  TDiffSide* side_ = nullptr;
  // Written by the reading, on the worker, and read by Finish once the
  // worker has ended.
  TDeclsResult read_ = drOk;
  TFailure noted_;
  bool outOfMemory_ = false;
  std::unique_ptr<TWorkers> workers_;
};

// The name of MOD's directory of A's versions, and of its two lists.
constexpr char kBaseDir[] = "_base";
constexpr char kModList[] = "_mod.txt";
constexpr char kIdentityList[] = "_identity.txt";
constexpr char kFloatFile[] = "_floats.txt";

// The place of each block among the blocks of its trunk that share its name
// and id, trunk by trunk, as the comparison matched them.
std::vector<std::vector<int64_t>> Occurrences(const TDiffSide& side) {
  std::vector<std::vector<int64_t>> occurrences(side.Trunks().size());
  for (size_t t = 0; t < side.Trunks().size(); ++t) {
    const std::vector<TDiffBlock>& blocks = side.Trunks()[t];
    std::unordered_map<std::string_view, int64_t> seen;
    occurrences[t].reserve(blocks.size());
    for (const TDiffBlock& block : blocks)
      occurrences[t].push_back(seen[block.Key]++);
  }
  return occurrences;
}

// The mod folder of a comparison: its two lists and the versions of the
// entries that differ, gathered as the comparison tells them, then written
// as the new tree of ReplaceTreeWith. The versions are views into the
// sides, which stay as they are meanwhile.
class TModFolder : public TTreeWriter {
 public:
  TModFolder(TConsole& console, const TDiffSide& a, const TDiffSide& b)
      : console_(console),
        a_(a),
        b_(b),
        occurrencesA_(Occurrences(a)),
        occurrencesB_(Occurrences(b)) {}

  // Each difference, with the line d printed for it (path is on it).
  void Floats() {
    Listed('M', kFloatFile);
    identity_ += "F\n";
    floats_ = true;
  }
  void Moved(const TDiffBlock& b, const std::string& path) {
    Listed('R', path);
    Identity('R', occurrencesB_, b, nullptr);
  }
  void Entry(TDiffKind kind, const TDiffBlock* a, const TDiffEntry* ea,
             const TDiffBlock* b, const TDiffEntry* eb,
             const std::string& path) {
    switch (kind) {
      case TDiffKind::kChanged:
        Listed('M', path);
        Identity('E', occurrencesB_, *b, eb);
        Version(false, path, eb);
        Version(true, path, ea);
        break;
      case TDiffKind::kAdded:
        Listed('A', path);
        Identity(eb ? 'E' : 'B', occurrencesB_, *b, eb);
        Version(false, path, eb);
        break;
      case TDiffKind::kRemoved:
        Listed('D', path);
        Identity(ea ? 'E' : 'B', occurrencesA_, *a, ea);
        Version(true, path, ea);
        break;
      case TDiffKind::kMoved:
        break;
    }
  }
  // The summary line closes _mod.txt; A's versions that would take one
  // path are found.
  void Finish(const std::string& summary) {
    list_ += summary;
    FindCollisions();
  }

  void Writing() override {
    PrintLine(console_, "VISIBLE MESSAGE\n  Writing mod folder...");
  }
  TDeclsResult Check() override { return planned_; }
  TDeclsResult WriteInto(TDirHandle& dir,
                         const std::function<bool()>& stopped) override;
  TDeclsResult WriteAt(const std::string& dir) override;

  // Where and why the write failed, below MOD.
  TFailure Failure;

 private:
  // A file (or, for a block that holds no entries, an empty directory) of
  // MOD, below _base for A's.
  struct TVersion {
    bool Base = false;
    bool Dir = false;
    bool Skipped = false;  // the same bytes at the same path as another's
    std::string Path;
    const char* Bytes = nullptr;
    int64_t Count = 0;
  };

  void Listed(char letter, const std::string& path) {
    list_ += letter;
    list_ += '\t';
    list_ += path;
    list_ += '\n';
  }
  // The identity line of block (and entry, where it is one).
  void Identity(char kind, const std::vector<std::vector<int64_t>>& occurrences,
                const TDiffBlock& block, const TDiffEntry* entry) {
    const size_t lf = block.Key.rfind('\n');
    const std::string_view key(block.Key);
    identity_ += kind;
    identity_ += '\t' + std::to_string(block.Trunk) + '\t' +
                 std::to_string(occurrences[static_cast<size_t>(block.Trunk)]
                                           [static_cast<size_t>(block.Place)]) +
                 '\t';
    if (entry)
      identity_ +=
          std::to_string(entry->Number) + '\t' + std::to_string(entry->Repeats);
    else
      identity_ += '\t';
    identity_ += '\t';
    identity_ += key.substr(lf + 1);
    identity_ += '\t';
    identity_ += key.substr(0, lf);
    identity_ += '\n';
  }
  void Version(bool base, const std::string& path, const TDiffEntry* entry) {
    TVersion version;
    version.Base = base;
    version.Path = path;
    version.Dir = entry == nullptr;
    if (entry) {
      version.Bytes = entry->Contents;
      version.Count = entry->Count;
    }
    versions_.push_back(std::move(version));
  }
  void FindCollisions();
  TDeclsResult WriteVersions(TDirHandle& root,
                             const std::function<bool()>& stopped);
  TDeclsResult WriteFloats(TDirHandle& dir, const TDiffSide& side,
                           const std::string& shown);

  TConsole& console_;
  const TDiffSide& a_;
  const TDiffSide& b_;
  const std::vector<std::vector<int64_t>> occurrencesA_, occurrencesB_;
  std::string list_;
  std::string identity_;
  std::vector<TVersion> versions_;
  bool floats_ = false;
  TDeclsResult planned_ = drOk;
};

// B's versions take B's paths, each its own; below _base A's versions of
// changed entries take B's paths and those of removed ones A's, and two of
// them can fall on one path where a block of a name and id that another
// shares changed its place. The same bytes there are one file; anything
// else MOD cannot hold.
void TModFolder::FindCollisions() {
  std::vector<TVersion*> base;
  for (TVersion& version : versions_)
    if (version.Base)
      base.push_back(&version);
  std::stable_sort(
      base.begin(), base.end(),
      [](const TVersion* x, const TVersion* y) { return x->Path < y->Path; });
  for (size_t i = 0; i < base.size(); ++i) {
    const TVersion& here = *base[i];
    std::string clash;
    if (i + 1 < base.size() && base[i + 1]->Path == here.Path) {
      const TVersion& next = *base[i + 1];
      if (!here.Dir && !next.Dir && here.Count == next.Count &&
          std::string_view(here.Bytes, static_cast<size_t>(here.Count)) ==
              std::string_view(next.Bytes, static_cast<size_t>(next.Count))) {
        base[i + 1]->Skipped = true;
        continue;
      }
      clash = here.Path;
    } else if (here.Dir) {
      // A block that holds no entries is an empty directory.
      const std::string below = IncludeTrailingPathDelimiter(here.Path);
      const auto after = std::lower_bound(
          base.begin() + static_cast<std::ptrdiff_t>(i) + 1, base.end(), below,
          [](const TVersion* x, const std::string& path) {
            return x->Path < path;
          });
      if (after != base.end() &&
          (*after)->Path.compare(0, below.size(), below) == 0)
        clash = here.Path;
    }
    if (!clash.empty()) {
      planned_ = Failure.InDir(
          drFileExists, std::string(kBaseDir) + kPathDelim + clash,
          "A's versions of two entries would take this path");
      return;
    }
  }
}

TDeclsResult TModFolder::WriteAt(const std::string& dir) {
  if (planned_ != drOk)
    return planned_;
  Failure.Clear();
  if (!ForceDirectories(dir))
    return Failure.InDir(drCreateDirFailed, "",
                         "cannot be made: " + SystemError());
  std::unique_ptr<TDirHandle> root =
      FileSystem()->OpenDir(dir, /*followLink=*/false);
  if (!root)
    return Failure.InDir(drCreateDirFailed, "",
                         "cannot be opened: " + SystemError());
  return WriteInto(*root, nullptr);
}

TDeclsResult TModFolder::WriteInto(TDirHandle& dir,
                                   const std::function<bool()>& stopped) {
  if (planned_ != drOk)
    return planned_;
  Failure.Clear();
  const struct {
    const char* Name;
    const std::string& Text;
  } lists[] = {{kModList, list_}, {kIdentityList, identity_}};
  for (const auto& file : lists) {
    std::string why;
    const TDeclsResult written =
        WriteWholeFileAt(dir, file.Name, file.Text.data(),
                         static_cast<int64_t>(file.Text.size()), &why);
    if (written != drOk)
      return Failure.InDir(written, file.Name, why);
  }
  TDeclsResult result = WriteVersions(dir, stopped);
  if (result != drOk || !floats_)
    return result;
  result = WriteFloats(dir, b_, kFloatFile);
  if (result != drOk)
    return result;
  std::unique_ptr<TDirHandle> base = MakeDirectoriesAt(dir, kBaseDir);
  if (!base)
    return Failure.InDir(drCreateDirFailed, kBaseDir, SystemError());
  return WriteFloats(*base, a_,
                     std::string(kBaseDir) + kPathDelim + kFloatFile);
}

TDeclsResult TModFolder::WriteVersions(TDirHandle& root,
                                       const std::function<bool()>& stopped) {
  // The directory of the last version, kept open for the next of its
  // block.
  std::string openName;
  std::unique_ptr<TDirHandle> open;
  for (const TVersion& version : versions_) {
    if (version.Skipped)
      continue;
    if (stopped && stopped())
      return Failure.InDir(drWriteFailed, "", "interrupted");
    const std::string shown =
        version.Base ? std::string(kBaseDir) + kPathDelim + version.Path
                     : version.Path;
    const std::string dirName = version.Dir ? shown : ExtractDriveDir(shown);
    if (!open || dirName != openName) {
      open.reset();
      open = MakeDirectoriesAt(root, dirName);
      if (!open)
        return Failure.InDir(drCreateDirFailed,
                             ExcludeTrailingPathDelimiter(dirName),
                             SystemError());
      openName = dirName;
    }
    if (version.Dir)
      continue;
    std::string why;
    const TDeclsResult written = WriteWholeFileAt(
        *open, ExtractNameExt(shown), version.Bytes, version.Count, &why);
    if (written != drOk)
      return Failure.InDir(written, shown, why);
  }
  return drOk;
}

// The floats of side as unpack writes its float file, into dir; a side of
// no floats gives an empty file, which pack reads as none.
TDeclsResult TModFolder::WriteFloats(TDirHandle& dir, const TDiffSide& side,
                                     const std::string& shown) {
  std::vector<float> values(static_cast<size_t>(side.FloatCount()));
  for (uint64_t i = 0; i < side.FloatCount(); ++i)
    values[static_cast<size_t>(i)] = side.Float(i);
  std::unique_ptr<TWriteFile> file =
      FileSystem()->OpenWriteAt(dir, kFloatFile, false);
  if (!file)
    return Failure.InDir(drCreateFailed, shown, SystemError());
  if (WriteFloatLines(*file, values.data(), values.size()) != drOk)
    return Failure.InDir(drWriteFailed, shown, SystemError());
  if (!file->Close())
    return Failure.InDir(drWriteFailed, shown, SystemError());
  return drOk;
}

// The differences as lines of the transcript, gathered into large writes:
// the console sends each write on at once.
class TDiffPrinter : public TDiffListener {
 public:
  // mod, when given, hears of each difference with its line.
  TDiffPrinter(TConsole& console, const TDiffSide& a, const TDiffSide& b,
               TModFolder* mod)
      : console_(console), a_(a), b_(b), mod_(mod) {}

  bool Floats() override {
    ++changed_;
    Line('M', kFloatFile);
    if (mod_)
      mod_->Floats();
    return true;
  }
  bool Moved(const TDiffBlock&, const TDiffBlock& b) override {
    ++moved_;
    const std::string path = b_.BlockPath(b);
    Line('R', path);
    if (mod_)
      mod_->Moved(b, path);
    return true;
  }
  bool Entry(TDiffKind kind, const TDiffBlock* a, const TDiffEntry* ea,
             const TDiffBlock* b, const TDiffEntry* eb) override {
    std::string path;
    switch (kind) {
      case TDiffKind::kChanged:
        ++changed_;
        path = b_.EntryPath(*b, *eb);
        Line('M', path);
        break;
      case TDiffKind::kAdded:
        ++added_;
        path = eb ? b_.EntryPath(*b, *eb) : b_.BlockPath(*b);
        Line('A', path);
        break;
      case TDiffKind::kRemoved:
        ++removed_;
        path = ea ? a_.EntryPath(*a, *ea) : a_.BlockPath(*a);
        Line('D', path);
        break;
      case TDiffKind::kMoved:
        return true;
    }
    if (mod_)
      mod_->Entry(kind, a, ea, b, eb, path);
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
    if (mod_)
      mod_->Finish(summary);
  }
  bool Differ() const { return changed_ + added_ + removed_ + moved_ > 0; }

 private:
  static constexpr size_t kBatch = size_t{1} << 16;

  void Line(char letter, const std::string& path) {
    text_ += letter;
    text_ += '\t';
    text_ += ShownPath(path);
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
  TModFolder* const mod_;
  std::string text_;
  uint64_t changed_ = 0, added_ = 0, removed_ = 0, moved_ = 0;
};

// The nearest directory that path lies in or is (path itself, when it is
// one); empty when none can be found.
std::string ExistingDirOf(std::string path) {
  TFileSystem* fs = FileSystem();
  for (;;) {
    if (fs->Stat(path) == TEntryKind::kDirectory)
      return path;
    if (path.empty() || IsRootPath(path))
      return std::string();
    std::string up = ExtractDriveDir(ExcludeTrailingPathDelimiter(path));
    if (!IsRootPath(up))
      up = ExcludeTrailingPathDelimiter(up);
    if (up.empty() || up == path)
      return std::string();
    path = up;
  }
}

// Why writing the mod folder dir (a full path) would destroy or change
// what the run reads, or the directory it stands in: the lines it is
// refused with and the failure noted, drUnsafeTarget; drOk where it is
// safe. Real locations are compared, as unpack compares its target's; one
// that cannot be resolved counts as unsafe.
TDeclsResult RefuseModFolder(const TVerbRun& run, const std::string& dir,
                             bool existed, const TInput* inputs) {
  TFileSystem* fs = FileSystem();
  const std::string& mod = run.Args[3];
  auto refuse = [&](const std::string& line, const std::string& reason) {
    PrintLine(run.Console, "O NOES");
    PrintLine(run.Console, "VISIBLE MESSAGE");
    PrintLine(run.Console, line);
    return run.Failure->InFile(drUnsafeTarget, mod, reason);
  };
  if (existed) {
    const std::string target = fs->RealPath(dir);
    bool unsafe = target.empty() || IsRootPath(target);
    const std::string cwd = fs->RealPath(GetCurrentDir());
    unsafe = unsafe || cwd.empty() || PathContains(target, cwd);
    for (int k = 0; k < 2 && !unsafe; ++k) {
      const std::string input = fs->RealPath(run.Args[1 + k]);
      unsafe = input.empty() || PathContains(target, input);
    }
    if (unsafe)
      return refuse("  Refusing to remove " + dir +
                        ": it holds A, B or the current directory.",
                    "not removed: it holds A, B or the current directory");
  }
  // Written into a tree it compares, MOD would become part of that tree.
  const std::string there = ExistingDirOf(dir);
  const std::string real = there.empty() ? there : fs->RealPath(there);
  for (int k = 0; k < 2; ++k) {
    if (!inputs[k].Tree)
      continue;
    const std::string tree = fs->RealPath(run.Args[1 + k]);
    if (real.empty() || tree.empty() || PathContains(tree, real))
      return refuse("  Refusing to write " + dir + " inside " +
                        run.Args[1 + k] + ", which it compares.",
                    "not written: it lies inside " + run.Args[1 + k]);
  }
  return drOk;
}

// Writes the mod folder of the comparison at run.Args[3] as unpack writes
// a tree (TreeReplace.h), with unpack's lines: complete, or the old one
// kept.
TDeclsResult WriteModFolder(const TVerbRun& run, const TInput* inputs,
                            TModFolder& folder) {
  TConsole& console = run.Console;
  TFailure* failure = run.Failure;
  const std::string& mod = run.Args[3];
  const std::string dir = ExpandFileName(mod);
  PrintLine(console, "IZ DIR " + dir + "?");
  const bool existed = DirectoryExists(dir);
  const TDeclsResult refused = RefuseModFolder(run, dir, existed, inputs);
  if (refused != drOk)
    return refused;
  if (existed)
    PrintLine(console,
              "TRASH " + dir + "\nVISIBLE MESSAGE\n  Removing old files...");
  const TTreeReplaced replaced =
      ReplaceTreeWith(dir, existed, folder, run.Progress);
  if (replaced.OldLeft)
    PrintLine(console, "VISIBLE MESSAGE\n  Failed to remove the old files.");
  if (replaced.Status == drOk)
    return drOk;
  if (replaced.ByWriter)
    return FailureBelow(mod, replaced.Status, folder.Failure, failure);
  std::string path = mod;
  if (!replaced.Beside.empty())
    path = ExtractDriveDir(ExcludeTrailingPathDelimiter(mod)) +
           ExtractNameExt(replaced.Beside);
  if (!replaced.Below.empty())
    path += kPathDelim + replaced.Below;
  return failure->InFile(replaced.Status, path, replaced.Reason);
}

}  // namespace

TDeclsResult RunDiff(const TVerbRun& run) {
  const std::vector<std::string>& args = run.Args;
  TConsole& console = run.Console;
  TFailure* failure = run.Failure;
  TInput inputs[2];
  bool isTree[2];
  for (int k = 0; k < 2; ++k) {
    const std::string& name = args[1 + k];
    isTree[k] =
        !name.empty() && FileSystem()->Stat(name) == TEntryKind::kDirectory;
  }
  // Two packed files are matched by the keys of their blocks only where
  // their names and ids differ; the lists of a mod folder name every
  // block by its key.
  const bool packedPair = !isTree[0] && !isTree[1];
  const TDiffKeys keys =
      packedPair && args.size() < 4 ? TDiffKeys::kWhereNeeded : TDiffKeys::kAll;
  // Of two packed files, A is read on a thread of its own while B is
  // opened and read; nothing of it is told before both are open. It goes
  // before the inputs do.
  TEarlySide early;
  // A is read as a side as soon as it is open when B is a tree: B's
  // blocks are then compared with A's as they are gathered, and only
  // those that differ are kept (TTreeAgainst). A's failure still counts
  // after B's opening, as it would if A were read once both are open.
  TDeclsResult readA = drOk;
  TFailure notedA;
  std::unique_ptr<TTreeAgainst> against;
  for (int k = 0; k < 2; ++k) {
    const std::string& name = args[1 + k];
    if (k == 1 && isTree[1]) {
      TInput& a = inputs[0];
      readA = a.Tree ? a.Side.Tree(*a.Tree, &notedA)
                     : a.Side.Packed(*a.Packed, &notedA);
      try {
        if (readA == drOk)
          against = std::make_unique<TTreeAgainst>(a.Side);
      } catch (const std::bad_alloc&) {
        // B is then gathered whole, as the comparison reads it anyway.
        against.reset();
      }
    }
    const TDeclsResult opened =
        isTree[k] ? OpenComparedTree(run, name, &inputs[k].Tree, against.get())
                  : OpenPackedFile(run, name, &inputs[k].Packed);
    if (opened != drOk)
      return opened;
    if (k == 0 && packedPair)
      early.Start(*inputs[0].Packed, keys, &inputs[0].Side);
  }
  PrintLine(console, "VISIBLE MESSAGE\n  Comparing files...");
  for (int k = 0; k < 2; ++k) {
    TInput& input = inputs[k];
    const bool readBefore = k == 0 && inputs[1].Tree;
    TFailure noted;
    const TDeclsResult read =
        readBefore                  ? readA
        : k == 0 && early.Started() ? early.Finish(&noted)
        : input.Tree ? input.Side.Tree(*input.Tree, &noted, against.get())
                     : input.Side.Packed(*input.Packed, &noted, keys);
    if (read != drOk)
      return FailureBelow(args[1 + k], read, readBefore ? notedA : noted,
                          failure);
  }
  std::unique_ptr<TModFolder> folder;
  if (args.size() >= 4)
    folder =
        std::make_unique<TModFolder>(console, inputs[0].Side, inputs[1].Side);
  TDiffPrinter printer(console, inputs[0].Side, inputs[1].Side, folder.get());
  CompareSides(inputs[0].Side, inputs[1].Side, printer);
  printer.Finish();
  if (folder) {
    const TDeclsResult written = WriteModFolder(run, inputs, *folder);
    if (written != drOk)
      return written;
  }
  if (!printer.Differ())
    return drOk;
  return failure->InFile(drDiffer, "", args[1] + " and " + args[2] + " differ");
}
