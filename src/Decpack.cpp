#include "Decpack.h"

#include <cstring>
#include <iterator>
#include <new>
#include <vector>

#include "FileReplace.h"
#include "FloatText.h"
#include "OrderedWork.h"
#include "platform/FileStream.h"
#include "platform/FileSystem.h"
#include "platform/FileTree.h"
#include "platform/InstalledFileSystem.h"
#include "platform/Mutex.h"
#include "platform/Workers.h"

namespace {

// Hands the calls of several threads on to progress one at a time.
class TSharedProgress : public TProgress {
 public:
  explicit TSharedProgress(TProgress* progress) : progress_(progress) {}
  void Begin(const char* stage, int64_t totalItems,
             int64_t totalBytes) override {
    TMutexLock lock(&mutex_);
    progress_->Begin(stage, totalItems, totalBytes);
  }
  void Advance(int64_t items, int64_t bytes) override {
    TMutexLock lock(&mutex_);
    progress_->Advance(items, bytes);
  }

 private:
  TMutex mutex_;
  TProgress* const progress_ PT_GUARDED_BY(mutex_);
};

void PutLittleEndian32(uint32_t value, unsigned char* p) {
  p[0] = static_cast<unsigned char>(value);
  p[1] = static_cast<unsigned char>(value >> 8);
  p[2] = static_cast<unsigned char>(value >> 16);
  p[3] = static_cast<unsigned char>(value >> 24);
}

// The bytes the blocks of trunk take in the packed file.
int64_t BlockBytes(const TDeclsTrunk& trunk) {
  int64_t bytes = 0;
  if (trunk.Blocks)
    for (int b = 0; b < trunk.Blocks->Count(); ++b)
      bytes += (*trunk.Blocks)[b]->ChunkSize() + 1;
  return bytes;
}

// Whether one of trunks holds a block: a trunk directory without blocks
// adds nothing to the packed file.
bool HoldsABlock(const TList<TDeclsTrunk>* trunks) {
  for (int i = 0; trunks && i < trunks->Count(); ++i) {
    const TDeclsTrunk* trunk = (*trunks)[i];
    if (trunk->Blocks && trunk->Blocks->Count() > 0)
      return true;
  }
  return false;
}

// Appends what from holds to to, leaving from empty.
void MoveWarnings(std::vector<TPackWarning>* from,
                  std::vector<TPackWarning>* to) {
  to->insert(to->end(), std::make_move_iterator(from->begin()),
             std::make_move_iterator(from->end()));
  from->clear();
}

}  // namespace

int CompareTrunks(const TDeclsTrunk* item1, const TDeclsTrunk* item2) {
  if (item1 == nullptr)
    return 1;
  if (item2 == nullptr)
    return -1;
  if (item1->Number != item2->Number)
    return item1->Number < item2->Number ? -1 : 1;
  return CompareNames(item1->Path, item2->Path);
}

TDeclsPacker::TDeclsPacker() {
  Clear();
}

TDeclsPacker::~TDeclsPacker() {
  Clear();
}

void TDeclsPacker::Clear() {
  Path.clear();
  Reserved = 0;
  FloatCount = 0;
  Floats.reset();
  Trunks.reset();
  Warnings.clear();
}

TDeclsResult TDeclsPacker::Assemble(const std::string& dir) {
  Clear();
  Failure.Clear();
  if (dir.empty())
    return Failure.InDir(drEmptyName, "", "no directory name");
  // The tree is read from this one open directory down; it must itself be
  // a directory, not a link to one.
  std::unique_ptr<TDirHandle> root =
      FileSystem()->OpenDir(dir, /*followLink=*/false);
  if (!root) {
    const std::string why = SystemError();
    return Failure.InDir(drDirNotFound, "",
                         FileSystem()->LinkStat(ExcludeTrailingPathDelimiter(
                             dir)) == TEntryKind::kOther
                             ? "a link, not a directory"
                             : why);
  }
  Path = IncludeTrailingPathDelimiter(dir);

  if (Progress)
    Progress->Begin("Assembling", 0, 0);
  // The tree is walked here, in order; the entry files are read on the
  // workers meanwhile, and they tell the progress through one lock. Under a
  // low limit of open files there are none: the walks side by side would
  // take the process's last descriptors.
  TSharedProgress progress(Progress);
  TWorkers workers(OpenFilesAllowWorkers() ? WorkerThreads() : 0);
  // Declared after the workers, so that it waits for them before the jobs
  // it holds go. A batch of blocks is settled before more are entered:
  // each job holds its block directory open until it runs.
  constexpr size_t kBatchBlocks = 256;
  TOrderedWork work(&workers, kBatchBlocks, kBatchBlocks);
  // Set once memory ran out on this thread beside the workers: the rest is
  // walked alone. The caller's thread alone.
  bool alone = false;
  TDeclsResult status;
  try {
    status = ReadFloatFile(*root);
    if (status == drOk) {
      Trunks = std::make_unique<TList<TDeclsTrunk>>();
      // The trunks are named from the tree's directory down, and so are
      // the paths of their failures.
      TStringList dirs;
      std::vector<TDirEntry> passed;
      status = ListDirectoriesAt(*root, std::string(), false, &dirs, &passed);
      if (status != drOk)
        Failure.InDir(status, "", SystemError());
      for (const TDirEntry& entry : passed)
        Warnings.push_back(TPackWarning{entry.Name, SkippedBecause(entry)});
      dirs.Sort();
      for (int i = 0; status == drOk && i < dirs.Count(); ++i) {
        int32_t number;
        if (!TryStrToInt(dirs[i], &number))
          continue;  // not a trunk directory
        // Listed before it loads: a trunk that fails goes with Clear, once
        // the work no longer reads for it.
        Trunks->Add(std::make_unique<TDeclsTrunk>());
        TDeclsTrunk* trunk = (*Trunks)[Trunks->Count() - 1];
        trunk->Progress = Progress ? &progress : nullptr;
        trunk->KeepsEntryFiles = KeepsEntryFiles;
        trunk->Sink = Sink;
        const bool beside = !alone && !work.Alone();
        try {
          status = trunk->Load(*root, dirs[i], beside ? &work : nullptr);
        } catch (const std::bad_alloc&) {
          if (!beside)
            throw;
          status = drOutOfMemory;
        }
        if (status != drOk && beside && work.Status() == drOk &&
            (status == drOutOfMemory || FileSystem()->OutOfDescriptors())) {
          // The descriptors or the memory the workers held ran out on this
          // thread: once the blocks handed over are settled, the trunk is
          // walked again alone, as on one thread; after memory ran out, so
          // is the rest.
          if (!work.Settle()) {
            status = work.Status();
            trunk->Failure.Clear();
            trunk->Failure.From(status, work.Failure());
          } else {
            alone = status == drOutOfMemory;
            status = trunk->Load(*root, dirs[i], nullptr);
          }
        }
        // A block that failed beside the others is settled now, with
        // the trunk closed: the walk goes no further than it would alone.
        if (status == drOk && work.Due() && !work.Settle()) {
          status = work.Status();
          trunk->Failure.From(status, work.Failure());
        }
        if (status != drOk)
          Failure.From(status, trunk->Failure);
      }
    }
  } catch (const std::bad_alloc&) {
    status = Failure.InDir(drOutOfMemory, "", "not enough memory");
  }
  // A read that failed comes before whatever the walk found after it.
  try {
    if (!work.Settle()) {
      status = work.Status();
      Failure.Clear();
      Failure.From(status, work.Failure());
    }
  } catch (const std::bad_alloc&) {
    workers.Wait();
    status = drOutOfMemory;
    Failure.Clear();
    Failure.InDir(status, "", "not enough memory");
  }
  // The warnings of every part, gathered on whichever thread, in the order
  // of the walk: each trunk's own before those of its blocks.
  if (status == drOk && Trunks) {
    try {
      for (int i = 0; i < Trunks->Count(); ++i) {
        TDeclsTrunk& trunk = *(*Trunks)[i];
        MoveWarnings(&trunk.Warnings, &Warnings);
        for (int b = 0; trunk.Blocks && b < trunk.Blocks->Count(); ++b)
          MoveWarnings(&(*trunk.Blocks)[b]->Warnings, &Warnings);
      }
    } catch (const std::bad_alloc&) {
      status = Failure.InDir(drOutOfMemory, "", "not enough memory");
    }
  }
  // A tree with nothing in it is most often the wrong directory (one level
  // too deep or too high); a packed file of the header alone would replace
  // the old one with a file unpack refuses.
  if (status == drOk && FloatCount == 0 && !HoldsABlock(Trunks.get()))
    status = Failure.InDir(drNoData, "",
                           "no trunk directory holds a block, and there are "
                           "no floats");
  if (status != drOk)
    Clear();
  return status;
}

TDeclsResult TDeclsPacker::ReadFloatFile(TDirHandle& root) {
  static const char kName[] = "_floats.txt";
  // The file is read first and examined only when that fails, so that a
  // look that fails cannot pass a float file over. One that is there but
  // cannot be read is a failure, not a missing table, and so is one that is
  // a link, a pipe or a device: it is never followed or waited on. A
  // directory of that name is passed over. It is read in pieces, as many
  // bytes as it had when it was opened, and only the values are kept.
  std::string why;
  std::unique_ptr<TFloatScanner> scanner;
  if (!ReadFloatPieces(root, kName, &scanner, &why)) {
    switch (FileSystem()->StatAt(root, kName, nullptr)) {
      case TEntryKind::kNone:
      case TEntryKind::kDirectory:
        return drOk;
      case TEntryKind::kOther:
        return Failure.InDir(drReadFailed, kName,
                             "a link or a special file, not a regular file");
      case TEntryKind::kFile:
        break;
    }
    return Failure.InDir(drReadFailed, kName, why);
  }
  switch (scanner->State()) {
    case TFloatScanner::kGoing:
      break;
    case TFloatScanner::kTooMany:
      return Failure.InDir(drReadFailed, kName,
                           "more values than a packed file can count (" +
                               std::to_string(MaxFloats) + ")");
    case TFloatScanner::kNoMemory:
      return Failure.InDir(drOutOfMemory, kName, "not enough memory");
  }
  if (scanner->Count() == 0)
    return drOk;
  FloatCount = static_cast<uint32_t>(scanner->Count());
  Floats = scanner->TakeValues();
  return drOk;
}

bool TDeclsPacker::ReadFloatPieces(TDirHandle& root, const char* name,
                                   std::unique_ptr<TFloatScanner>* scanner,
                                   std::string* why) {
  std::unique_ptr<TReadFile> file = FileSystem()->OpenReadAt(root, name);
  if (!file) {
    *why = SystemError();
    return false;
  }
  const int64_t size = file->Size();
  if (size < 0) {
    *why = SystemError();
    return false;
  }
  if (static_cast<uint64_t>(size) >= SIZE_MAX) {
    *why = TFileSystem::kTooLarge;
    return false;
  }
  const size_t piece = FloatPiece > 0 ? FloatPiece : 1;
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[piece]);
  scanner->reset(new (std::nothrow)
                     TFloatScanner(static_cast<uint64_t>(size), MaxFloats));
  if (!buffer || !*scanner) {
    *why = "not enough memory";
    return false;
  }
  // Every byte is read even once the values are done with, so that a file
  // that cannot be read whole fails as it always has.
  int64_t done = 0;
  while (done < size) {
    const int64_t want = size - done < static_cast<int64_t>(piece)
                             ? size - done
                             : static_cast<int64_t>(piece);
    const int64_t got = file->Read(buffer.get(), want);
    if (got <= 0) {
      *why = got == 0 ? TFileSystem::kEndedEarly : SystemError();
      return false;
    }
    (*scanner)->Take(buffer.get(), static_cast<size_t>(got));
    done += got;
  }
  (*scanner)->Finish();
  return true;
}

TDeclsResult TDeclsPacker::Check() {
  Failure.Clear();
  if (FloatCount != 0 && !Floats)
    return Failure.InDir(drNoFloatTable, "_floats.txt",
                         "a float count without a float table");
  if (!Trunks)
    return drOk;
  SortTrunks();
  for (int i = 0; i < Trunks->Count(); ++i) {
    TFailure failure;
    TDeclsResult status = (*Trunks)[i]->Check(&failure);
    if (status != drOk)
      return Failure.From(status, failure);
  }
  return drOk;
}

void TDeclsPacker::SortTrunks() {
  if (Trunks)
    Trunks->Sort(CompareTrunks);
}

TDeclsResult TDeclsPacker::Write(const std::string& file) {
  Failure.Clear();
  if (file.empty())
    return Failure.InFile(drEmptyName, file, "no file name");
  if (!Floats && !Trunks)
    return Failure.InFile(drNoData, file, "nothing assembled to write");
  return ReplaceFileWith(
      file, [this](TFileStream* stream) { return WriteTo(stream); }, &Failure);
}

TDeclsResult TDeclsPacker::WriteTo(TFileStream* stream) {
  unsigned char header[8];
  PutLittleEndian32(Reserved, header);
  PutLittleEndian32(FloatCount, header + 4);
  stream->WriteBuffer(header, sizeof header);
  if (FloatCount != 0) {
    if (!Floats)
      return Failure.InDir(drNoFloatTable, "_floats.txt",
                           "a float count without a float table");
    // Held and written bit for bit: the values are little-endian in memory
    // on every system this builds for. The runs are written from where
    // they are, so that the table is never copied for the write.
    for (size_t run = 0; run < Floats->Runs(); ++run)
      stream->WriteHeld(Floats->Run(run),
                        4 * static_cast<int64_t>(Floats->RunCount(run)));
  }
  if (Trunks) {
    SortTrunks();
    if (Progress) {
      int64_t total = 0;
      for (int i = 0; i < Trunks->Count(); ++i)
        total += BlockBytes(*(*Trunks)[i]);
      Progress->Begin("Writing", 0, total);
    }
    for (int i = 0; i < Trunks->Count(); ++i) {
      TFailure failure;
      TDeclsResult status = (*Trunks)[i]->Write(stream, &failure);
      if (status != drOk)
        return Failure.From(status, failure);
      if (Progress)
        Progress->Advance(0, BlockBytes(*(*Trunks)[i]));
    }
  }
  return drOk;
}
