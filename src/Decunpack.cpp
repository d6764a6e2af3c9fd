#include "Decunpack.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "FloatText.h"
#include "OrderedWork.h"
#include "platform/FileStream.h"
#include "platform/FileSystem.h"
#include "platform/FileTree.h"
#include "platform/InstalledFileSystem.h"
#include "platform/Paths.h"
#include "platform/Strings.h"
#include "platform/Workers.h"

namespace {

uint32_t LittleEndian32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

namespace {

// The block directory as the first slice of a large block opened it, kept
// for the slices after it.
struct TBlockDir {
  // Written by the first slice's Run, on its thread; read by the later
  // slices, which are handed over only once the workers have ended and
  // so after that write.
  std::unique_ptr<TDirHandle> Handle;
};

// One block, or one slice of a large one, as the walk hands it over to be
// made: its directories below the trunk directory, then its entry files in
// the order of the text. The walk reads the slice first; the job then runs
// at once, or on a worker thread while the walk goes on. A file is held as
// a few numbers, its name made when it is written, so that a slice costs
// little more than its text.
struct TBlockWriteJob : TOrderedJob {
  struct TFile {
    const char* Bytes;
    int32_t Count;  // content bytes; a length line is below 2^31
    int32_t Number;
    uint64_t Repeats;  // earlier entries of the block with that number
    std::string Name() const { return EntryFileName(Number, Repeats, Count); }
  };
  TDirHandle* Root = nullptr;           // the target, which outlives the job
  const std::string* Packed = nullptr;  // the packed file's name
  std::shared_ptr<TDirHandle> Trunk;
  std::string TrunkName;  // the trunk directory's name in the target
  std::string Path;       // the block directory, below the trunk directory
  std::string Shown;      // the same below the target, as failures name it
  // A slice after the first: the block directory is Dir's, made already.
  bool Continued = false;
  // Set when the block goes on in further slices: the first keeps the
  // block directory open in it for them.
  std::shared_ptr<TBlockDir> Dir;
  std::vector<TFile> Files;

  // Everything above is written by the walk before the job is handed over
  // and only read by Run and Undo. What follows, and the outcome, is
  // written by Run, on the thread that runs the job, and read by Undo on
  // the walk's thread only once the workers have ended.
  //
  // The steps are the making of the directories (0) and the writing of
  // each file (1 on); Done counts those that succeeded.
  size_t Done = 0;
  // The parts of Path (counted from 0) that this job made, in order.
  std::vector<size_t> Made;

  // Makes the block; throws nothing, as it may run on a worker thread.
  void Run() override;
  void Steps();
  // Takes back what Run made in the target Root: the files, then the
  // directories it made. Only through the trunk directory it made them in,
  // when that still stands in Root under its name, and never through a
  // link: anything put in their place is left alone. What cannot be taken
  // back for want of memory stays.
  void Undo() override;
  void UndoSteps();
};

// The next part of path, a name below the tree, from *at on: separators are
// passed over, and *at ends after the part. False when no part is left.
bool NextPart(const std::string& path, size_t* at, std::string* part) {
  size_t i = *at;
  while (i < path.size() && IsPathDelim(path[i]))
    ++i;
  if (i == path.size())
    return false;
  const size_t end = NextDelim(path, i, NameChars());
  part->assign(path, i, end - i);
  *at = end;
  return true;
}

void TBlockWriteJob::Run() {
  Done = 0;
  Made.clear();
  Status = drOk;
  Failure.Clear();
  Retry = TRetry::kNo;
  try {
    Steps();
  } catch (const std::bad_alloc&) {
    // Beside the other jobs; alone it may not.
    Failure.Clear();
    Status = Failure.InFile(drOutOfMemory, *Packed, "not enough memory");
    Retry = TRetry::kMemory;
  }
}

void TBlockWriteJob::Steps() {
  TFileSystem* fs = FileSystem();
  std::unique_ptr<TDirHandle> current;
  TDirHandle* block = nullptr;
  if (Continued) {
    block = Dir ? Dir->Handle.get() : nullptr;
  } else {
    // Each directory is made relative to the one above it, and entered
    // without following a link, so nothing lands outside the target.
    size_t i = 0;
    bool made = true;
    std::string name;
    for (size_t part = 0; NextPart(Path, &i, &name); ++part) {
      TDirHandle& parent = current ? *current : *Trunk;
      TMakeDirResult result = fs->MakeDirAt(parent, name);
      std::unique_ptr<TDirHandle> next;
      if (result != TMakeDirResult::kFailed)
        next = fs->OpenDirAt(parent, name);
      if (!next) {
        // The reason before anything is closed.
        Status = Failure.InDir(drCreateDirFailed, Shown, SystemError());
        made = false;
        break;
      }
      if (result == TMakeDirResult::kMade)
        Made.push_back(part);
      current = std::move(next);
    }
    if (made && !current) {
      current = fs->OpenDirAt(*Trunk, ".");
      if (!current)
        Status = Failure.InDir(drCreateDirFailed, Shown, SystemError());
    }
    if (!made)
      current.reset();
    block = current.get();
  }
  if (block == nullptr) {
    Status = Failure.InDir(drCreateDirFailed, Shown,
                           "the block directory was not made");
    return;
  }
  Done = 1;
  for (const TFile& file : Files) {
    // The name, bytes and count are never refused as such: the file could
    // not be created or written, and the call that failed says why.
    const std::string name = file.Name();
    std::string why;
    TDeclsResult written =
        WriteWholeFileAt(*block, name, file.Bytes, file.Count, &why);
    if (written != drOk) {
      Status = Failure.InDir(written, Shown + kPathDelim + name, why);
      break;
    }
    ++Done;
  }
  if (Dir && !Continued)
    Dir->Handle = std::move(current);
}

void TBlockWriteJob::Undo() {
  try {
    UndoSteps();
  } catch (const std::bad_alloc&) {
    // What could not be taken back stays; the failure is told.
  }
}

void TBlockWriteJob::UndoSteps() {
  if (Done == 0 && Made.empty())
    return;  // nothing was made
  TDirHandle& root = *Root;
  TFileSystem* fs = FileSystem();
  TFileIdentity there;
  if (fs->StatAt(root, TrunkName, &there) != TEntryKind::kDirectory ||
      there != fs->Identity(*Trunk))
    return;
  // Down the parts as they were made, each entered without following a
  // link; a "." part is the directory above it again.
  struct TPart {
    size_t Index;
    std::string Name;
  };
  std::vector<TPart> entered;
  TWayDown way(Trunk);
  bool whole = true;
  size_t i = 0;
  std::string name;
  for (size_t part = 0; NextPart(Path, &i, &name); ++part) {
    if (name == ".")
      continue;
    std::unique_ptr<TDirHandle> dir = fs->OpenDirAt(*way.Here(), name);
    if (!dir) {
      whole = false;
      break;
    }
    way.Enter(std::move(dir), name);
    entered.push_back(TPart{part, std::move(name)});
  }
  if (whole)
    for (size_t k = 0; k + 1 < Done; ++k)
      fs->RemoveFileAt(*way.Here(), Files[k].Name());
  // Then the directories it made, from the innermost out, each closed
  // before it is removed.
  size_t made = Made.size();
  while (!entered.empty()) {
    const TPart last = std::move(entered.back());
    entered.pop_back();
    if (!way.Leave())
      return;
    while (made > 0 && Made[made - 1] > last.Index)
      --made;
    if (made > 0 && Made[made - 1] == last.Index)
      fs->RemoveDirAt(*way.Here(), last.Name);
  }
}

}  // namespace

TDeclsUnpacker::TDeclsUnpacker() {
  Clear();
}

TDeclsUnpacker::~TDeclsUnpacker() {
  Clear();
}

void TDeclsUnpacker::Clear() {
  FileName.clear();
  Reserved = 0;
  FloatCount = 0;
  Floats.reset();
  Text.Release();
  TextLength = 0;
}

TDeclsResult TDeclsUnpacker::Load(const std::string& fileName) {
  Clear();
  Failure.Clear();
  if (fileName.empty())
    return Failure.InFile(drEmptyName, fileName, "no file name");
  if (!FileExists(fileName))
    return Failure.InFile(drFileNotFound, fileName, "no such file");
  FileName = fileName;

  TDeclsResult status = drOk;
  try {
    TFileStream stream(fileName, fmOpenRead | fmShareDenyWrite);
    unsigned char header[8];
    if (stream.Size() < 8)
      status = Failure.InFile(drReadFailed, fileName,
                              "shorter than its 8-byte header");
    else
      stream.ReadBuffer(header, sizeof header);
    if (status != drOk) {
    } else if ((Reserved = LittleEndian32(header)) != 0) {
      status = Failure.InFile(drBadHeader, fileName,
                              "the first header word is not 0");
    } else {
      FloatCount = LittleEndian32(header + 4);
      // Tested before allocating, so that no table larger than the file is
      // ever asked for.
      int64_t floatBytes = 4 * static_cast<int64_t>(FloatCount);
      if (floatBytes > stream.Size() - stream.Position())
        status = Failure.InFile(drReadFailed, fileName,
                                "the table of " + std::to_string(FloatCount) +
                                    " floats runs past the end of the file");
      if (status == drOk && FloatCount > 0) {
        Floats.reset(new (std::nothrow) float[FloatCount]);
        if (!Floats)
          status = Failure.InFile(drOutOfMemory, fileName,
                                  "not enough memory for the float table");
        else
          stream.ReadInPieces(Floats.get(), floatBytes);
      }
      int64_t rest = stream.Size() - stream.Position();
      if (status == drOk && rest > 0) {
        if (!Text.Allocate(static_cast<size_t>(rest))) {
          status = Failure.InFile(drOutOfMemory, fileName,
                                  "not enough memory for the text section");
        } else {
          TextLength = rest;
          stream.ReadInPieces(Text.Data(), rest);
        }
      }
    }
  } catch (const EFOpenError& e) {
    status = Failure.InFile(drOpenFailed, fileName, e.Why());
  } catch (const EReadError& e) {
    status = Failure.InFile(drReadFailed, fileName, e.Why());
  }
  if (status != drOk)
    Clear();
  return status;
}

TDeclsResult TDeclsUnpacker::Unpack(const std::string& dir) {
  Failure.Clear();
  if (FileName.empty() || (!Floats && !Text))
    return Failure.InFile(drNoData, FileName, "nothing loaded to unpack");
  if (!ForceDirectories(dir))
    return Failure.InDir(drCreateDirFailed, "",
                         "cannot be made: " + SystemError());
  // Everything below is made and written relative to the target as it was
  // opened now: a target swapped for a link later is not followed.
  std::unique_ptr<TDirHandle> root =
      FileSystem()->OpenDir(dir, /*followLink=*/false);
  if (!root)
    return Failure.InDir(drCreateDirFailed, "",
                         "cannot be opened: " + SystemError());
  return Unpack(*root);
}

TDeclsResult TDeclsUnpacker::Unpack(TDirHandle& root) {
  Failure.Clear();
  if (FileName.empty() || (!Floats && !Text))
    return Failure.InFile(drNoData, FileName, "nothing loaded to unpack");
  if (Progress)
    Progress->Begin("Unpacking", 0, TextLength);
  try {
    // Whether the target holds nothing yet, as it does after the front end
    // has removed the old one.
    std::vector<TDirEntry> held;
    const bool fresh = FileSystem()->ListDirAt(root, &held) && held.empty();
    std::string why;
    TDeclsResult status = WriteFloatFile(root, &why);
    if (status != drOk)
      return Failure.InDir(status, "_floats.txt", why);
    return WriteTree(root, fresh);
  } catch (const std::bad_alloc&) {
    return Failure.InFile(drOutOfMemory, FileName, "not enough memory");
  }
}

TDeclsResult TDeclsUnpacker::WriteFloatFile(TDirHandle& root,
                                            std::string* why) {
  if (!Floats || FloatCount == 0)
    return drOk;
  std::unique_ptr<TWriteFile> file =
      FileSystem()->OpenWriteAt(root, "_floats.txt", false);
  if (!file) {
    *why = SystemError();
    return drCreateFailed;
  }
  // The lines are made on threads of their own once there is more than a
  // piece of them. They open no files, so the limit of open files that
  // keeps the walk to one thread does not hold them back; where threads
  // or the memory for them are wanting, the lines are made here.
  std::unique_ptr<TWorkers> workers;
  if (FloatCount > kFloatPieceValues && WorkerThreads() > 0) {
    try {
      workers.reset(new TWorkers(WorkerThreads()));
    } catch (const std::bad_alloc&) {
      workers.reset();
    }
  }
  TDeclsResult status =
      WriteFloatLines(*file, Floats.get(), FloatCount, workers.get());
  if (status != drOk)
    *why = SystemError();  // at once, before the file is closed
  workers.reset();
  if (status != drOk)
    return status;
  if (!file->Close()) {
    *why = SystemError();
    return drWriteFailed;
  }
  return drOk;
}

namespace {

// Unpack's writer: makes in root every block the reader tells of, as a
// job of ordered work, once the name checks have let it through. The
// blocks are made on worker threads only in a target that held nothing
// before this run (fresh): all they make past a failure is then new, and
// is taken back, so that a failure leaves what the walk in order leaves.
// Without workers each block is made as soon as it is read.
class TBlockWriter : public TBlockNameCheck {
 public:
  TBlockWriter(const std::string& packed, const char* textEnd, TDirHandle& root,
               bool fresh, TProgress* progress,
               const std::function<bool()>& stopped)
      : packed_(packed),
        textEnd_(textEnd),
        root_(root),
        progress_(progress),
        stopped_(stopped),
        workers_(fresh && OpenFilesAllowWorkers() ? WorkerThreads() : 0),
        work_(&workers_, kBatch, kFilesHeld) {}

  bool Trunk(const TTrunkText& trunk) override {
    trunkDir_.reset();  // made with its first block
    return TBlockNameCheck::Trunk(trunk);
  }

  bool Block(const TBlockText& block) override {
    if (!TBlockNameCheck::Block(block))
      return false;
    if (!trunkDir_) {
      // Each trunk of the batch stays open until the batch has ended; a
      // few at a time keep what the workers hold near what one thread
      // holds.
      if (!work_.Alone() && madeTrunks_.size() >= kTrunksHeld && !Settle())
        return false;
      trunkDir_ = MakeDirectoriesAt(root_, TrunkName());
      if (!trunkDir_) {
        Found.InDir(drCreateDirFailed, TrunkName(), SystemError());
        return false;
      }
      if (!work_.Alone())
        madeTrunks_.push_back(
            TMadeTrunk{work_.Submitted(), TrunkName(), trunkDir_});
    }
    job_ = NewJob();
    return true;
  }

  bool Entry(const TEntryText& entry) override {
    if (job_->Files.size() == kSliceFiles) {
      // The block goes on past a slice: the slice is made now, and keeps
      // the block directory open for the next.
      if (!job_->Dir)
        job_->Dir = std::make_shared<TBlockDir>();
      std::unique_ptr<TBlockWriteJob> next = NewJob();
      next->Continued = true;
      next->Dir = job_->Dir;
      if (!Post(std::move(job_)))
        return false;
      job_ = std::move(next);
    }
    job_->Files.push_back(
        TBlockWriteJob::TFile{entry.Contents, static_cast<int32_t>(entry.Count),
                              entry.Number, entry.Repeats});
    if (progress_)
      progress_->Advance(1, (entry.Next ? entry.Next : textEnd_) - entry.At);
    return true;
  }

  bool EndBlock() override { return Post(std::move(job_)); }

  // Once the walk has ended: the jobs still held are settled, and the
  // failure that counts goes into failure. A job's failure comes before
  // what the walk found after it; a fault of the text, before an interrupt
  // noted as its block was handed over.
  TDeclsResult Finish(TTextEnd ended, const TTextFault& fault,
                      uint32_t floatCount, TFailure* failure) {
    if (ended == TTextEnd::kFault)
      Found.InFile(fault.Code, packed_, TextFaultReason(fault, floatCount));
    if (interrupted_)
      Found.InFile(drWriteFailed, packed_, "interrupted");
    try {
      if (!work_.Alone())
        Settle();
    } catch (const std::bad_alloc&) {
      // The first failure is told all the same.
    }
    if (work_.Status() != drOk)
      return failure->From(work_.Status(), work_.Failure());
    if (Found.Noted())
      return failure->From(Found.Code, Found);
    return drOk;
  }

 private:
  // The jobs are settled in batches, so that what is held (and allocated)
  // does not hang on how fast the workers are.
  static constexpr size_t kBatch = 256;
  // The most entry files the jobs of a batch hold, and the most one job
  // holds: a larger block is made in slices of that many.
  static constexpr size_t kFilesHeld = size_t{1} << 16;
  static constexpr size_t kSliceFiles = size_t{1} << 12;
  // Sixteen trunks, and per worker two directories and a file, fit in the
  // fewest open files the workers are given.
  static constexpr size_t kTrunksHeld = 16;

  struct TMadeTrunk {
    int64_t Seq;  // the first job made in it
    std::string Name;
    std::shared_ptr<TDirHandle> Dir;
  };

  // A job for the block last let through, in the trunk made for it.
  std::unique_ptr<TBlockWriteJob> NewJob() {
    auto job = std::make_unique<TBlockWriteJob>();
    job->Root = &root_;
    job->Packed = &packed_;
    job->Trunk = trunkDir_;
    job->TrunkName = TrunkName();
    job->Path = BlockPath();
    job->Shown = Shown();
    return job;
  }

  // Once the workers have ended: the first job in walk order that failed
  // counts, and what was made past it is taken back, the jobs and then the
  // trunk directories made with them. False when a job's failure ends the
  // run.
  bool Settle() {
    const bool ok = work_.Settle();
    if (!ok) {
      try {
        for (size_t k = madeTrunks_.size(); k-- > 0;) {
          const TMadeTrunk& made = madeTrunks_[k];
          TFileIdentity there;
          // Only the trunk directory it made, where it made it.
          if (made.Seq > work_.FailedSeq() &&
              FileSystem()->StatAt(root_, made.Name, &there) ==
                  TEntryKind::kDirectory &&
              there == FileSystem()->Identity(*made.Dir))
            FileSystem()->RemoveDirAt(root_, made.Name);
        }
      } catch (const std::bad_alloc&) {
        // What could not be taken back stays; the failure is told.
      }
    }
    // A batch that ended well can no longer be taken back, nor can the
    // trunk directories made with it.
    madeTrunks_.clear();
    return ok;
  }

  // Runs job, or hands it to the workers; false when the walk is to end
  // here because a job has failed or the run is interrupted.
  bool Post(std::unique_ptr<TBlockWriteJob> job) {
    if (stopped_ && stopped_()) {
      interrupted_ = true;
      return false;
    }
    // The first slice of its block must have made the directory.
    if (!work_.Alone() && job->Continued && !Settle())
      return false;
    const size_t files = job->Files.size();
    if (!work_.Submit(std::move(job), files))
      return false;  // alone, and it failed
    return !work_.Due() || Settle();
  }

  const std::string& packed_;
  const char* const textEnd_;
  TDirHandle& root_;
  TProgress* const progress_;
  const std::function<bool()>& stopped_;
  bool interrupted_ = false;
  // Made with the trunk's first block; held while its blocks are made.
  std::shared_ptr<TDirHandle> trunkDir_;
  std::unique_ptr<TBlockWriteJob> job_;
  std::vector<TMadeTrunk> madeTrunks_;  // the walk's thread alone
  // Under a low limit of open files the workers could run out of
  // descriptors where one thread would not: then there are none.
  TWorkers workers_;
  // Declared after the workers, so that it waits for them before the jobs
  // it holds go.
  TOrderedWork work_;
};

}  // namespace

TDeclsResult TDeclsUnpacker::Check() {
  TBlockNameCheck check;
  return Check(check);
}

TDeclsResult TDeclsUnpacker::Check(TBlockNameCheck& check) {
  Failure.Clear();
  if (FileName.empty() || (!Floats && !Text))
    return Failure.InFile(drNoData, FileName, "nothing loaded to unpack");
  TTextReader reader(Text.Data(), TextLength);
  TTextEnd ended;
  try {
    ended = reader.Read(check);
  } catch (const std::bad_alloc&) {
    return Failure.InFile(drOutOfMemory, FileName, "not enough memory");
  }
  if (check.Found.Noted())
    return Failure.From(check.Found.Code, check.Found);
  if (ended == TTextEnd::kFault)
    return Failure.InFile(reader.Fault().Code, FileName,
                          TextFaultReason(reader.Fault(), FloatCount));
  return drOk;
}

TDeclsResult TDeclsUnpacker::WriteTree(TDirHandle& root, bool fresh) {
  TTextReader reader(Text.Data(), TextLength);
  TBlockWriter writer(FileName, Text.Data() + TextLength, root, fresh, Progress,
                      Stopped);
  TTextEnd ended = TTextEnd::kStopped;
  try {
    ended = reader.Read(writer);
  } catch (const std::bad_alloc&) {
    writer.Found.InFile(drOutOfMemory, FileName, "not enough memory");
  }
  return writer.Finish(ended, reader.Fault(), FloatCount, &Failure);
}
