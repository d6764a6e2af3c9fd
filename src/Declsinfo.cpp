#include "Declsinfo.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <vector>

#include "BlockGathering.h"
#include "BlockNames.h"
#include "OrderedWork.h"
#include "platform/FileStream.h"
#include "platform/FileSystem.h"
#include "platform/FileTree.h"
#include "platform/InstalledFileSystem.h"
#include "platform/Paths.h"

namespace {

// Load by path for a block or a trunk: dir's parent is opened, and dir is
// loaded relative to it.
template <class T>
TDeclsResult LoadByPath(T* object, const std::string& dir) {
  object->Clear();
  if (dir.empty())
    return object->Failure.InDir(drEmptyName, dir, "no directory name");
  std::string name;
  std::unique_ptr<TDirHandle> parent = OpenParent(dir, &name);
  if (!parent)
    return object->Failure.InDir(drDirNotFound, dir, SystemError());
  return object->Load(*parent, dir);
}

// Gathering one block as a piece of ordered work: the walk, its reads and
// the chunk, on the thread that runs it. The block's directory is entered
// where the trunk is walked; a job that runs again alone (its descriptors
// or its memory ran out beside the others) opens it anew from the tree.
class TGatherJob : public TOrderedJob {
 public:
  explicit TGatherJob(TDeclsTextFiles* block) : Block(block) {}
  void Run() override;

  // Set before the job is handed over; read by the thread that runs it.
  TDeclsTextFiles* const Block;     // its Chunk and Progress the job's alone
  std::shared_ptr<TDirHandle> Dir;  // the open block directory; Run takes it
  TDirHandle* Root = nullptr;  // the trunk's parent, open until the work ends
  std::string Trunk;           // the trunk directory's own name in Root
};

void TGatherJob::Run() {
  Status = drOk;
  Failure.Clear();
  Retry = TRetry::kNo;
  if (Dir) {
    // Beside the others, in the directory the walk of the trunk entered.
    Block->Gather(std::move(Dir), this, /*beside=*/true);
    return;
  }
  // Again alone: the trunk and the block directory are entered anew, as
  // the walk entered them.
  try {
    const std::string dir = ExcludeTrailingPathDelimiter(Block->Path);
    std::unique_ptr<TDirHandle> trunk =
        Root ? FileSystem()->OpenDirAt(*Root, Trunk) : nullptr;
    if (!trunk) {
      Status = Failure.InDir(drDirNotFound,
                             ExcludeTrailingPathDelimiter(ExtractDriveDir(dir)),
                             Root ? SystemError() : "no trunk directory");
      return;
    }
    std::unique_ptr<TDirHandle> handle;
    Status = Block->Enter(*trunk, dir, &handle);
    if (Status != drOk) {
      Failure = std::move(Block->Failure);
      return;
    }
    // The trunk stays open meanwhile, as it does for a walk on one thread,
    // so that the block meets the same limit of open files.
    Block->Gather(std::move(handle), this, /*beside=*/false, trunk.get());
  } catch (const std::bad_alloc&) {
    Failure.Clear();
    Status = drOutOfMemory;
    try {
      Failure.InDir(Status, ExcludeTrailingPathDelimiter(Block->Path),
                    "not enough memory");
    } catch (const std::bad_alloc&) {
      // No memory to note the path in: the status says it all.
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// TDeclsTextFiles

TDeclsTextFiles::TDeclsTextFiles() {
  Clear();
}

TDeclsTextFiles::~TDeclsTextFiles() {
  Clear();
}

void TDeclsTextFiles::Clear() {
  Failure.Clear();
  Path.clear();
  Name.clear();
  Id = -1;
  Chunk.clear();
  Chunk.shrink_to_fit();
  EntryFiles.clear();
  Warnings.clear();
}

TDeclsResult TDeclsTextFiles::Load(const std::string& dir) {
  return LoadByPath(this, dir);
}

TDeclsResult TDeclsTextFiles::Load(TDirHandle& parent, const std::string& dir) {
  std::unique_ptr<TDirHandle> handle;
  TDeclsResult status = Enter(parent, dir, &handle);
  if (status != drOk)
    return status;
  TGatherJob outcome(this);
  status = Gather(std::move(handle), &outcome, /*beside=*/false, &parent);
  Failure = std::move(outcome.Failure);
  return status;
}

TDeclsResult TDeclsTextFiles::Enter(TDirHandle& parent, const std::string& dir,
                                    std::unique_ptr<TDirHandle>* handle) {
  Clear();
  if (dir.empty())
    return Failure.InDir(drEmptyName, dir, "no directory name");
  std::string own = OwnName(dir);
  *handle = FileSystem()->OpenDirAt(parent, own);
  if (!*handle)
    return Failure.InDir(drDirNotFound, dir, SystemError());
  int32_t index;
  if (!TryStrToInt(own.size() > 1 ? own.substr(1, 3) : std::string(), &index) ||
      index < 0) {
    handle->reset();
    return Failure.InDir(drBadDirNumber, dir,
                         "no block number of up to three digits after '['");
  }
  Path = IncludeTrailingPathDelimiter(dir);
  return drOk;
}

TDeclsResult TDeclsTextFiles::Collect(TDirHandle& dir) {
  // Held, not owned: everything is read before this returns.
  TGatherJob outcome(this);
  TDeclsResult status =
      Gather(std::shared_ptr<TDirHandle>(std::shared_ptr<TDirHandle>(), &dir),
             &outcome, /*beside=*/false);
  Failure = std::move(outcome.Failure);
  return status;
}

TDeclsResult TDeclsTextFiles::Gather(std::shared_ptr<TDirHandle> dir,
                                     TOrderedJob* outcome, bool beside,
                                     TDirHandle* parent) {
  TFailure& failure = outcome->Failure;
  if (Path.empty())
    return outcome->Status =
               failure.InDir(drNoData, Path, "no block directory loaded");
  // A block gathered again alone warns afresh.
  Warnings.clear();
  TGathered found;
  found.KeepEntryFiles = KeepsEntryFiles;
  const TDeclsResult status =
      TBlockGathering(Path, Progress, &found).Gather(std::move(dir), parent);
  Name = std::move(found.Name);
  Id = found.Id;
  Chunk = std::move(found.Chunk);
  EntryFiles = std::move(found.EntryFiles);
  Warnings = std::move(found.Warnings);
  outcome->Failure = std::move(found.Failure);
  outcome->Status = status;
  if (status == drOk && Sink)
    Sink->Gathered(*this);
  // Memory that ran out beside the other workers may be there for a
  // gathering alone, as descriptors may.
  if (status == drOk)
    outcome->Retry = TOrderedJob::TRetry::kNo;
  else if (found.Starved)
    outcome->Retry = TOrderedJob::TRetry::kDescriptors;
  else if (status == drOutOfMemory && beside)
    outcome->Retry = TOrderedJob::TRetry::kMemory;
  return status;
}

TDeclsResult TDeclsTextFiles::Write(TFileStream* stream) const {
  if (stream == nullptr)
    return drNullArgument;
  if (!Writable())
    return drNoData;
  try {
    // The chunk reaches the file from where it is, not through a copy.
    stream->WriteHeld(Chunk.data(), static_cast<int64_t>(Chunk.size()));
    stream->WriteBuffer("\n", 1);
  } catch (const EWriteError&) {
    return drWriteFailed;
  }
  return drOk;
}

// ---------------------------------------------------------------------------
// TDeclsTrunk

TDeclsTrunk::TDeclsTrunk() {
  Clear();
}

TDeclsTrunk::~TDeclsTrunk() {
  Clear();
}

void TDeclsTrunk::Clear() {
  Failure.Clear();
  Path.clear();
  Number = -1;
  Blocks.reset();
  Warnings.clear();
}

TDeclsResult TDeclsTrunk::Load(const std::string& dir) {
  return LoadByPath(this, dir);
}

TDeclsResult TDeclsTrunk::Load(TDirHandle& parent, const std::string& dir) {
  return Load(parent, dir, nullptr);
}

TDeclsResult TDeclsTrunk::Load(TDirHandle& parent, const std::string& dir,
                               TOrderedWork* work) {
  Clear();
  if (dir.empty())
    return Failure.InDir(drEmptyName, dir, "no directory name");
  std::string own = OwnName(dir);
  std::unique_ptr<TDirHandle> handle = FileSystem()->OpenDirAt(parent, own);
  if (!handle)
    return Failure.InDir(drDirNotFound, dir, SystemError());
  int32_t number;
  if (!TryStrToInt(own, &number) || number < 0)
    return Failure.InDir(drBadDirNumber, ExcludeTrailingPathDelimiter(dir),
                         "the trunk number is not a number of 0 or more");
  Blocks = std::make_unique<TList<TDeclsTextFiles>>();
  Path = IncludeTrailingPathDelimiter(dir);
  Number = number;
  return Collect(*handle, work, &parent);
}

TDeclsResult TDeclsTrunk::Collect(TDirHandle& dir) {
  return Collect(dir, nullptr, nullptr);
}

TDeclsResult TDeclsTrunk::Collect(TDirHandle& dir, TOrderedWork* work,
                                  TDirHandle* parent) {
  if (Path.empty())
    return Failure.InDir(drNoData, Path, "no trunk directory loaded");
  TStringList listing;
  std::vector<TDirEntry> passed;
  TDeclsResult status = ListDirectoriesAt(dir, Path, false, &listing, &passed);
  if (status != drOk)
    return Failure.InDir(status, ExcludeTrailingPathDelimiter(Path),
                         SystemError());
  for (const TDirEntry& entry : passed)
    Warnings.push_back(TPackWarning{Path + entry.Name, SkippedBecause(entry)});

  // Only the directories with a bracketed number are blocks; they are taken
  // in the order of that number, so [1000] comes after [999].
  struct TBlockDir {
    int32_t Index;
    std::string Name;
    std::string Path;
  };
  std::vector<TBlockDir> dirs;
  for (const TStringList::TItem& item : listing.Items()) {
    std::string name = ExtractNameExt(item.Text);
    size_t bracket = name.find(']');
    std::string text = (bracket != std::string::npos && bracket > 1)
                           ? name.substr(1, bracket - 1)
                           : std::string();
    int32_t index;
    if (TryStrToInt(text, &index))
      dirs.push_back(TBlockDir{index, name, item.Text});
  }
  std::stable_sort(dirs.begin(), dirs.end(),
                   [](const TBlockDir& a, const TBlockDir& b) {
                     if (a.Index != b.Index)
                       return a.Index < b.Index;
                     return CompareNames(a.Name, b.Name) < 0;
                   });
  for (const TBlockDir& block : dirs) {
    // Listed before it loads, so that nothing the workers still fill goes
    // away with an unwinding.
    Blocks->Add(std::make_unique<TDeclsTextFiles>());
    TDeclsTextFiles* blockFiles = (*Blocks)[Blocks->Count() - 1];
    blockFiles->Progress = Progress;
    blockFiles->KeepsEntryFiles = KeepsEntryFiles;
    blockFiles->Sink = Sink;
    // Alone the block is complete now; beside the workers it is entered
    // here, in walk order, and gathered on a worker.
    const bool alone = work == nullptr || work->Alone();
    if (alone) {
      status = blockFiles->Load(dir, block.Path);
    } else {
      std::unique_ptr<TDirHandle> handle;
      status = blockFiles->Enter(dir, block.Path, &handle);
      if (status == drOk) {
        auto job = std::make_unique<TGatherJob>(blockFiles);
        job->Dir = std::move(handle);
        job->Root = parent;
        job->Trunk = OwnName(Path);
        work->Submit(std::move(job), 1);
        // Settled here only when the batch is full; a failure beside is
        // settled once the trunk is closed, so that a block gathered again
        // alone meets the limit of open files a walk on one thread meets.
        // The first failure in order is then a block's before this one.
        if (work->Full() && !work->Settle())
          status = Failure.From(work->Status(), work->Failure());
      }
    }
    if (status != drOk) {
      Failure.From(status, blockFiles->Failure);
      // A refused block goes; beside the workers it stays until the work
      // is settled, and its owner keeps no trunk that failed.
      if (alone)
        Blocks->Delete(Blocks->Count() - 1);
      return status;
    }
  }
  return drOk;
}

namespace {

// Notes in noted why block, which Write refuses, cannot be written.
TDeclsResult Unwritable(const TDeclsTextFiles& block, TFailure& noted) {
  return noted.InDir(drNoData, ExcludeTrailingPathDelimiter(block.Path),
                     block.Chunk.empty()
                         ? std::string("no entry files in the block directory")
                         : "the block's text is " +
                               std::to_string(block.Chunk.size()) +
                               " bytes, shorter than the 12 a block needs");
}

}  // namespace

TDeclsResult TDeclsTrunk::Write(TFileStream* stream, TFailure* failure) const {
  TFailure ignored;
  TFailure& noted = failure ? *failure : ignored;
  if (stream == nullptr)
    return noted.InDir(drNullArgument, ExcludeTrailingPathDelimiter(Path),
                       "no stream to write to");
  if (!Blocks)
    return noted.InDir(drNoData, ExcludeTrailingPathDelimiter(Path),
                       "no blocks loaded");
  if (Blocks->Count() == 0)
    return drOk;
  try {
    char line[16];
    int n = snprintf(line, sizeof line, "%d\n", Blocks->Count());
    stream->WriteBuffer(line, n);
  } catch (const EWriteError&) {
    return drWriteFailed;  // the stream's failure: its file says why
  }
  for (int i = 0; i < Blocks->Count(); ++i) {
    const TDeclsTextFiles& block = *(*Blocks)[i];
    TDeclsResult status = block.Write(stream);
    if (status == drNoData)
      return Unwritable(block, noted);
    if (status != drOk)
      return status;
  }
  return drOk;
}

TDeclsResult TDeclsTrunk::Check(TFailure* failure) const {
  if (!Blocks)
    return failure->InDir(drNoData, ExcludeTrailingPathDelimiter(Path),
                          "no blocks loaded");
  for (int i = 0; i < Blocks->Count(); ++i)
    if (!(*Blocks)[i]->Writable())
      return Unwritable(*(*Blocks)[i], *failure);
  return drOk;
}
