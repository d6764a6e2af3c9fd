#include "TreeRemoval.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "platform/FileSystem.h"
#include "platform/Workers.h"

namespace {

// How often the calling thread tells the count while it waits on the
// workers.
constexpr std::chrono::milliseconds kTellEvery{100};

// The entries removed so far, counted on any thread, and told on the
// calling thread alone.
class TRemovalCount {
 public:
  explicit TRemovalCount(const TRemovedCount& removed) : removed_(removed) {}

  // Safe on any thread.
  void Add() { count_.fetch_add(1, std::memory_order_relaxed); }

  // REQUIRES: called on the thread that removes the tree.
  void Tell() {
    const int64_t now = count_.load(std::memory_order_relaxed);
    if (now != told_ && removed_) {
      removed_(now - told_);
      told_ = now;
    }
  }

 private:
  const TRemovedCount& removed_;
  std::atomic<int64_t> count_{0};
  int64_t told_ = 0;  // GUARDED_BY: the calling thread
};

// The block directories handed to the workers and not yet ended. The
// calling thread waits here for room, or for the last of them, telling the
// count as it waits.
class TBlocksUnderway {
 public:
  TBlocksUnderway(size_t most, TRemovalCount& count)
      : most_(most), count_(count) {}

  // Waits until fewer than the most are underway, then counts one more.
  // REQUIRES: called on the calling thread.
  void Begin() {
    std::unique_lock<std::mutex> lock(mutex_);
    WaitWhile(lock, [this] { return underway_ >= most_; });
    ++underway_;
  }

  // One has ended. Safe on any thread.
  void End() {
    std::lock_guard<std::mutex> lock(mutex_);
    --underway_;
    ended_.notify_one();
  }

  // Waits until none is underway.
  // REQUIRES: called on the calling thread.
  void WaitForAll() {
    std::unique_lock<std::mutex> lock(mutex_);
    WaitWhile(lock, [this] { return underway_ > 0; });
  }

 private:
  template <class TBusy>
  void WaitWhile(std::unique_lock<std::mutex>& lock, TBusy busy) {
    while (busy()) {
      ended_.wait_for(lock, kTellEvery);
      // Told without the lock, so that no worker waits on the progress
      // line.
      lock.unlock();
      count_.Tell();
      lock.lock();
    }
  }

  const size_t most_;
  TRemovalCount& count_;
  std::mutex mutex_;
  std::condition_variable ended_;  // a block has ended
  size_t underway_ = 0;            // GUARDED_BY(mutex_)
};

// Opens the subdirectory name of dir when it is a directory and the very
// one that StatAt found there (no link, nothing swapped in between); null
// otherwise.
std::shared_ptr<TDirHandle> OpenListedDir(TDirHandle& dir,
                                          const std::string& name) {
  TFileSystem* fs = FileSystem();
  TFileIdentity listed;
  if (fs->StatAt(dir, name, &listed) != TEntryKind::kDirectory)
    return nullptr;
  std::shared_ptr<TDirHandle> opened = fs->OpenDirAt(dir, name);
  if (!opened || fs->Identity(*opened) != listed)
    return nullptr;
  return opened;
}

// Removes the block directories of the trunks of the tree name in parent
// on the workers. Nothing it passes over counts against the removal: what
// is left is the caller's to remove.
void RemoveBlocks(TDirHandle& parent, const std::string& name, int threads,
                  TRemovalCount& count) {
  TFileSystem* fs = FileSystem();
  std::shared_ptr<TDirHandle> top = OpenListedDir(parent, name);
  if (!top)
    return;
  std::vector<TDirEntry> trunks;
  if (!fs->ListDirAt(*top, &trunks))
    return;
  // Twice as many blocks as threads underway keep every worker busy, and
  // bound the trunk directories held open for them: each block holds its
  // own trunk's.
  TBlocksUnderway underway(2 * static_cast<size_t>(threads), count);
  // Declared last: it waits for every block before what they use goes.
  TWorkers workers(threads);
  try {
    for (const TDirEntry& trunk : trunks) {
      if (trunk.Kind != TEntryKind::kDirectory)
        continue;
      std::shared_ptr<TDirHandle> dir = OpenListedDir(*top, trunk.Name);
      if (!dir)
        continue;
      std::vector<TDirEntry> blocks;
      if (!fs->ListDirAt(*dir, &blocks))
        continue;
      for (const TDirEntry& block : blocks) {
        if (block.Kind != TEntryKind::kDirectory)
          continue;
        underway.Begin();
        try {
          workers.Run([&count, &underway, dir, block = block.Name] {
            try {
              RemoveTreeAt(*dir, block, [&count] { count.Add(); });
            } catch (const std::bad_alloc&) {
              // What is left of the block is removed again on the
              // calling thread.
            }
            underway.End();
          });
        } catch (...) {
          underway.End();
          throw;
        }
      }
    }
  } catch (const std::bad_alloc&) {
    // The rest is removed on the calling thread alone.
  }
  underway.WaitForAll();
  workers.Wait();
  count.Tell();
}

}  // namespace

bool RemoveTreeOnWorkers(const std::string& dir, const TRemovedCount& removed) {
  std::string name;
  std::unique_ptr<TDirHandle> parent = OpenParent(dir, &name);
  if (!parent)
    return false;
  TRemovalCount count(removed);
  const int threads = OpenFilesAllowWorkers() ? WorkerThreads() : 0;
  if (threads > 0)
    RemoveBlocks(*parent, name, threads, count);
  // The trunks, the other entries of the top and the top itself, and any
  // block that is still there: one walk with all of today's checks.
  const bool gone = RemoveTreeAt(*parent, name, [&count] {
    count.Add();
    count.Tell();
  });
  count.Tell();
  return gone;
}
