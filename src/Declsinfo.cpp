#include "Declsinfo.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <vector>

#include "BlockGathering.h"
#include "BlockNames.h"
#include "platform/ByteBuffer.h"
#include "platform/FileStream.h"
#include "platform/FileSystem.h"
#include "platform/FileTree.h"
#include "platform/InstalledFileSystem.h"
#include "platform/Paths.h"
#include "platform/Workers.h"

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
  Gathered = drOk;
  Starved = false;
}

TDeclsResult TDeclsTextFiles::Load(const std::string& dir) {
  return LoadByPath(this, dir);
}

TDeclsResult TDeclsTextFiles::Load(TDirHandle& parent, const std::string& dir) {
  TDeclsResult status = Start(parent, dir, nullptr);
  return status != drOk ? status : Gathered;
}

TDeclsResult TDeclsTextFiles::Start(TDirHandle& parent, const std::string& dir,
                                    TWorkers* workers) {
  Clear();
  if (dir.empty())
    return Failure.InDir(drEmptyName, dir, "no directory name");
  std::string own = OwnName(dir);
  std::unique_ptr<TDirHandle> handle = FileSystem()->OpenDirAt(parent, own);
  if (!handle)
    return Failure.InDir(drDirNotFound, dir, SystemError());
  int32_t index;
  if (!TryStrToInt(own.size() > 1 ? own.substr(1, 3) : std::string(), &index) ||
      index < 0)
    return Failure.InDir(drBadDirNumber, dir,
                         "no block number of up to three digits after '['");
  Path = IncludeTrailingPathDelimiter(dir);
  return Gather(std::move(handle), workers);
}

void TDeclsTextFiles::TakeIdentity(const std::string& relative,
                                   bool fromSuffix) {
  // The relative path, cut before the "_(" its id came from; a plain
  // number directory contributes nothing of it.
  std::string kept;
  if (fromSuffix)
    kept = relative.substr(0, relative.rfind("_("));
  Name = BackslashesToSlashes(BlockHead(OwnName(Path)) + kPathDelim + kept);
}

TDeclsResult TDeclsTextFiles::Collect(TDirHandle& dir) {
  // Held, not owned: everything is read before this returns.
  TDeclsResult status =
      Gather(std::shared_ptr<TDirHandle>(std::shared_ptr<TDirHandle>(), &dir),
             nullptr);
  return status != drOk ? status : Gathered;
}

TDeclsResult TDeclsTextFiles::Gather(std::shared_ptr<TDirHandle> dir,
                                     TWorkers* workers) {
  if (Path.empty())
    return Failure.InDir(drNoData, Path, "no block directory loaded");
  Gathered = drOk;
  std::shared_ptr<TBlockGathering> gathering;
  try {
    // A block whose name has no '/' is one directory, [BBB]name_(id), with
    // the entry files directly inside: its own name carries the identity
    // unless a path below it does.
    std::string own = OwnName(Path);
    size_t at, closing;
    std::string candidate = IdCandidate(own, &at, &closing);
    int32_t value;
    if (at != std::string::npos && closing + 1 == own.size() &&
        TryStrToInt(candidate, &value)) {
      Id = value;
      Name = BackslashesToSlashes(BlockHead(own.substr(0, at)));
    }
    // With worker threads the blocks are gathered side by side, each
    // whole on one worker (its reads too); the walk of the trunks goes on
    // meanwhile, and what each block found is taken in block order once
    // the workers have ended.
    const bool onWorker = workers != nullptr && workers->Threads() > 0;
    gathering =
        std::make_shared<TBlockGathering>(this, onWorker ? nullptr : workers);
    if (onWorker) {
      TBlockGathering::GatherOnWorker(std::move(gathering), std::move(dir),
                                      workers);
      return drOk;
    }
  } catch (const std::bad_alloc&) {
    return Failure.InDir(drOutOfMemory, ExcludeTrailingPathDelimiter(Path),
                         "not enough memory");
  }
  TDeclsResult verdict;
  try {
    verdict = gathering->Verdict(gathering->Walk(dir, 0));
  } catch (const std::bad_alloc&) {
    verdict = gathering->Verdict(drOutOfMemory);
  }
  dir.reset();
  TBlockGathering::EndWalk(std::move(gathering), verdict);
  return verdict;
}

TDeclsResult TDeclsTextFiles::Write(TFileStream* stream) const {
  if (stream == nullptr)
    return drNullArgument;
  if (Chunk.size() < 12)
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
}

TDeclsResult TDeclsTrunk::Gathered(TFailure* failure) const {
  if (Blocks)
    for (int i = 0; i < Blocks->Count(); ++i) {
      const TDeclsTextFiles& block = *(*Blocks)[i];
      if (block.Gathered != drOk) {
        *failure = block.Failure;
        return block.Gathered;
      }
    }
  return drOk;
}

void TDeclsTrunk::Regather(TDirHandle& root) {
  if (!Blocks)
    return;
  std::unique_ptr<TDirHandle> trunkDir;
  for (int i = 0; i < Blocks->Count(); ++i) {
    TDeclsTextFiles& block = *(*Blocks)[i];
    if (block.Gathered == drOk)
      continue;
    if (!block.Starved)
      return;  // a failure of its own: it stands
    if (!trunkDir) {
      trunkDir = FileSystem()->OpenDirAt(root, OwnName(Path));
      if (!trunkDir)
        return;  // the block keeps the failure it had
    }
    TProgress* progress = block.Progress;
    TDeclsResult status = block.Start(
        *trunkDir, ExcludeTrailingPathDelimiter(block.Path), nullptr);
    block.Progress = progress;
    if (status != drOk) {
      block.Gathered = status;
      return;
    }
    if (block.Gathered != drOk)
      return;
  }
}

TDeclsResult TDeclsTrunk::Load(const std::string& dir) {
  return LoadByPath(this, dir);
}

TDeclsResult TDeclsTrunk::Load(TDirHandle& parent, const std::string& dir) {
  return Load(parent, dir, nullptr);
}

TDeclsResult TDeclsTrunk::Load(TDirHandle& parent, const std::string& dir,
                               TWorkers* workers) {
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
  return Collect(*handle, workers);
}

TDeclsResult TDeclsTrunk::Collect(TDirHandle& dir) {
  return Collect(dir, nullptr);
}

TDeclsResult TDeclsTrunk::Collect(TDirHandle& dir, TWorkers* workers) {
  if (Path.empty())
    return Failure.InDir(drNoData, Path, "no trunk directory loaded");
  TStringList listing;
  TDeclsResult status = ListDirectoriesAt(dir, Path, false, &listing);
  if (status != drOk)
    return Failure.InDir(status, ExcludeTrailingPathDelimiter(Path),
                         SystemError());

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
    status = blockFiles->Start(dir, block.Path, workers);
    // Without workers the block is complete now.
    if (status == drOk && workers == nullptr)
      status = blockFiles->Gathered;
    if (status != drOk) {
      Failure.From(status, blockFiles->Failure);
      // A refused block goes; with workers it stays until their reads have
      // ended, and its owner keeps no trunk that failed.
      if (workers == nullptr)
        Blocks->Delete(Blocks->Count() - 1);
      return status;
    }
  }
  return drOk;
}

TDeclsResult TDeclsTrunk::Write(TFileStream* stream, TFailure* failure) const {
  TFailure ignored;
  TFailure& noted = failure ? *failure : ignored;
  if (stream == nullptr)
    return noted.InDir(drNullArgument, Path, "no stream to write to");
  if (!Blocks)
    return noted.InDir(drNoData, Path, "no blocks loaded");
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
      return noted.InDir(
          status, block.Path,
          block.Chunk.empty()
              ? std::string("no entry files in the block directory")
              : "the block's text is " + std::to_string(block.Chunk.size()) +
                    " bytes, shorter than the 12 a block needs");
    if (status != drOk)
      return status;
  }
  return drOk;
}
