// The parallel reader of a block directory being packed: it walks the
// block's tree on one thread, hands each directory's entry files to the
// workers to read, and picks the failure that counts once every part has
// ended. The names are sorted by the rules of BlockNames.h, the chunk is
// written by ChunkText.h.

#ifndef DECLS_BLOCKGATHERING_H_
#define DECLS_BLOCKGATHERING_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Common.h"
#include "Declsinfo.h"
#include "OrderedWork.h"
#include "platform/ByteBuffer.h"
#include "platform/FileSystem.h"

class TWorkers;

// What gathering one block directory finds: the block's entry files with
// their contents. The directories are listed one after the other by the
// thread that walks the tree; the entry files of each directory are read
// while it stays open, at once or on a worker thread, each directory's into
// a buffer of its own. The chunk is built when the walk and the last read
// have ended, by whichever thread ends last.
//
// Failures count in the order a walk that lists everything first and then
// reads the entries from the last to the first would meet them: a
// directory that cannot be listed or entered, then a block name that the
// packed file cannot carry, then the first file without an entry number,
// then, of the files that cannot be read, the one that comes last in the
// chunk order. What the walk finds is known when it ends; what the reads
// find, once they have ended too.
class TBlockGathering {
 public:
  // outcome takes the gathering's status and failure; beside tells that
  // other blocks are gathered on other threads meanwhile.
  TBlockGathering(TDeclsTextFiles* block, TWorkers* workers,
                  TOrderedJob* outcome, bool beside)
      : block_(block), workers_(workers), outcome_(outcome), beside_(beside) {
    dirs_.push_back(TDirName{0, std::string()});
  }

  // Lists the open directory dir, whose path below the block directory is
  // Prefix(prefix), takes in what it holds, then enters its
  // subdirectories in name order. drReadFailed when a directory cannot be
  // listed or entered; the walk ends there. parent, when given, is the open
  // directory that holds dir under name: the walk may then close dir while
  // it is deep below it, and open it again from below, as it does the
  // directories below it (so that a walk under a low limit of open files
  // holds one directory fewer).
  TDeclsResult Walk(std::shared_ptr<TDirHandle> dir, size_t prefix,
                    TDirHandle* parent = nullptr,
                    const std::string& name = std::string());

  // What the walk found, its failure noted in the outcome's Failure: the
  // walk's own result, drBadName or drBadFileNumber.
  TDeclsResult Verdict(TDeclsResult walked);

  // Ends the walk with its verdict; the gathering is then owned by the
  // reads still running, and the last one to end completes the block
  // (sets its Chunk, and the outcome's Status, Failure and Retry).
  static void EndWalk(std::shared_ptr<TBlockGathering> self,
                      TDeclsResult verdict);

 private:
  struct TFile {
    int32_t Number;
    size_t Prefix;  // index of the directory's path in prefixes_
    std::string Name;
    // The length its name holds, where it is a name unpack writes.
    size_t Expected = TFileSystem::kUnknownLength;
    size_t At = 0;      // where the contents begin in the group's buffer
    size_t Length = 0;  // bytes of contents
    bool Failed = false;
    bool OutOfMemory = false;
    std::string Why;  // why it could not be read
  };
  // The entry files of one directory, read together.
  struct TGroup {
    std::shared_ptr<TDirHandle> Dir;  // released once they are read
    std::vector<TFile> Files;
    TByteBuffer Contents;
  };
  struct TPlaced {
    const TFile* File;
    const char* Contents;
  };

  // Lists the open directory dir and takes in what it holds, as Walk says;
  // subdirs gets the names of the subdirectories to enter, in name order.
  TDeclsResult Visit(const std::shared_ptr<TDirHandle>& dir, size_t prefix,
                     std::vector<std::string>* subdirs);
  // Notes on the block, in its Warnings, that name in the directory
  // dirs_[prefix] was taken against unpack's names or passed over, for
  // reason.
  void Warn(size_t prefix, const std::string& name, const std::string& reason);
  // Reads the files of group into its buffer. Throws nothing: it may run
  // on a worker thread.
  void Read(TGroup* group);
  void AdvanceProgress(int64_t items, int64_t bytes);
  // Counts one part (the walk, or one group's reads) as ended; the last
  // completes the block.
  void PartEnded();
  void Complete();
  // Every file, ascending by number, then by the path below the block.
  std::vector<TPlaced> Order() const;
  std::string Chunk(const std::vector<TPlaced>& order) const;
  // The path below the block directory of dirs_[index], ending in a
  // separator; empty for the block directory itself.
  std::string Prefix(size_t index) const;
  std::string Relative(const TFile& file) const {
    return Prefix(file.Prefix) + file.Name;
  }

  // Who may touch what. The walk is one thread at a time: the caller's, or
  // the one worker the whole block was handed to (the hand-over through
  // the pool's lock orders it after the caller's last write). A group's
  // reads run on the walk's thread or on a worker of their own. The part
  // that ends last (parts_ reaching 0) completes the block; the atomic
  // count orders every other part's writes before that.
  TDeclsTextFiles* const block_;  // its Chunk written by Complete alone
  TWorkers* const workers_;       // none: every read at once
  // Written by Verdict on the walk's thread, then by Complete; its owner
  // reads it once the last part has ended (for a job: once the workers
  // have ended, as OrderedWork.h says).
  TOrderedJob* const outcome_;
  const bool beside_;
  // Every directory entered: the one it is in and its own name, so that
  // the paths of a deep block take room in proportion to its depth, not to
  // its square. Walk only; Complete uses a file's Prefix once it runs.
  struct TDirName {
    size_t Parent;
    std::string Name;
  };
  std::vector<TDirName> dirs_;
  // The last entry of the walk whose name carries the block's id: the
  // block's name comes from its path once the walk ends.
  struct TIdentity {
    size_t Dir;
    std::string Name;
    bool FromSuffix;
  };
  std::unique_ptr<TIdentity> identity_;
  // The walk appends; a group's Files and Contents belong to its reads
  // from the hand-over until they end, then to Complete.
  std::vector<std::unique_ptr<TGroup>> groups_;
  // The gathering owns itself from the end of the walk until the last part
  // ends; only the thread that ends the walk moves it in.
  std::shared_ptr<TBlockGathering> self_;
  std::atomic<int> parts_{1};  // the walk and each group
  // Set once the walk has failed: no read can change the result. Any
  // thread; read by the reads.
  std::atomic<bool> abandoned_{false};
  // Set by any part when a listing, an entering or a read failed for want
  // of descriptors; read by Complete.
  std::atomic<bool> starved_{false};
  // Walk only, then read by Verdict and Complete on the walk's thread or
  // after the count has ordered them.
  bool badNumber_ = false;
  std::string badFile_;   // the first file without an entry number
  std::string failedAt_;  // the directory that could not be listed or entered
  std::string failedWhy_;
  TDeclsResult verdict_ = drOk;
};

// Gathering one block as a piece of ordered work: the walk, its reads and
// the chunk, on the thread that runs it. The block's directory is entered
// where the trunk is walked; a job that runs again alone (its descriptors
// or its memory ran out beside the others) opens it anew from the tree.
class TBlockJob : public TOrderedJob {
 public:
  explicit TBlockJob(TDeclsTextFiles* block) : Block(block) {}
  void Run() override;

  // Set before the job is handed over; read by the thread that runs it.
  TDeclsTextFiles* const Block;     // its Chunk and Progress the job's alone
  std::shared_ptr<TDirHandle> Dir;  // the open block directory; Run takes it
  TDirHandle* Root = nullptr;  // the trunk's parent, open until the work ends
  std::string Trunk;           // the trunk directory's own name in Root
};

#endif  // DECLS_BLOCKGATHERING_H_
