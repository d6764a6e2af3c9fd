#include "TreeRemoval.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <set>
#include <utility>
#include <vector>

#include "platform/FileSystem.h"
#include "platform/FileTree.h"
#include "platform/InstalledFileSystem.h"
#include "platform/Mutex.h"
#include "platform/Paths.h"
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

  // One entry went on the thread that removes the tree: counted and told.
  void Gone() {
    Add();
    Tell();
  }

 private:
  const TRemovedCount& removed_;
  std::atomic<int64_t> count_{0};
  int64_t told_ = 0;  // the calling thread's alone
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
  void Begin() EXCLUDES(mutex_) {
    TMutexLock lock(&mutex_);
    while (underway_ >= most_)
      WaitForOne();
    ++underway_;
  }

  // One has ended. Safe on any thread.
  void End() EXCLUDES(mutex_) {
    TMutexLock lock(&mutex_);
    --underway_;
    ended_.Signal();
  }

  // Waits until none is underway.
  // REQUIRES: called on the calling thread.
  void WaitForAll() EXCLUDES(mutex_) {
    TMutexLock lock(&mutex_);
    while (underway_ > 0)
      WaitForOne();
  }

 private:
  // Waits for a block to end, or for the time to tell the count again.
  void WaitForOne() REQUIRES(mutex_) {
    ended_.WaitFor(&mutex_, kTellEvery);
    // Told without the lock, so that no worker waits on the progress line.
    mutex_.Unlock();
    count_.Tell();
    mutex_.Lock();
  }

  const size_t most_;
  TRemovalCount& count_;
  TMutex mutex_;
  TCondVar ended_;  // a block has ended
  size_t underway_ GUARDED_BY(mutex_) = 0;
};

// The blocks that a worker could not remove, by trunk and name: they are
// not entered again (one may be a directory moved into the tree's place,
// which a second look would take for its own). With them, the first
// directory passed over for another mount, by its path in the tree.
class TLeftBlocks {
 public:
  // Safe on any thread. mounted is the block's first directory on another
  // mount, from the block's own name down, or empty.
  void Add(const std::string& trunk, const std::string& block,
           const std::string& mounted) EXCLUDES(mutex_) {
    TMutexLock lock(&mutex_);
    left_.insert(trunk + '/' + block);
    if (!mounted.empty()) {
      // The least of them, so that a run tells the same one whatever the
      // order the workers took the blocks in.
      std::string path = trunk + kPathDelim + mounted;
      if (mounted_.empty() || path < mounted_)
        mounted_ = std::move(path);
    }
  }
  // These four are asked once no worker is running: the lock they take is
  // never waited for.
  std::string Mounted() const EXCLUDES(mutex_) {
    TMutexLock lock(&mutex_);
    return mounted_;
  }
  bool Empty() const EXCLUDES(mutex_) {
    TMutexLock lock(&mutex_);
    return left_.empty();
  }
  bool Holds(const std::string& trunk, const std::string& block) const
      EXCLUDES(mutex_) {
    TMutexLock lock(&mutex_);
    return left_.count(trunk + '/' + block) != 0;
  }
  bool HoldsIn(const std::string& trunk) const EXCLUDES(mutex_) {
    TMutexLock lock(&mutex_);
    auto at = left_.lower_bound(trunk + '/');
    return at != left_.end() &&
           at->compare(0, trunk.size() + 1, trunk + '/') == 0;
  }

 private:
  mutable TMutex mutex_;
  std::set<std::string> left_ GUARDED_BY(mutex_);
  std::string mounted_ GUARDED_BY(mutex_);
};

// The workers that the limit of open files leaves room for: each walk
// down a block holds kMostHeldLevels directories and one it is opening, each
// block underway holds its trunk's, and the process keeps some of its own.
int ThreadsForOpenFiles(int threads) {
  const int64_t limit = OpenFileLimit();
  if (limit < 0)
    return threads;
  constexpr int64_t kOwn = 24;
  constexpr int64_t kEach = static_cast<int64_t>(kMostHeldLevels) + 4;
  const int64_t room = limit > kOwn ? (limit - kOwn) / kEach : 0;
  return room < threads ? static_cast<int>(room) : threads;
}

// Opens the subdirectory name of dir when it is a directory and the very
// one that StatAt found there (no link, nothing swapped in between), on
// the mount of within when that is given; null otherwise.
std::shared_ptr<TDirHandle> OpenListedDir(
    TDirHandle& dir, const std::string& name,
    const TFileIdentity* within = nullptr) {
  TFileSystem* fs = FileSystem();
  TFileIdentity listed;
  if (fs->StatAt(dir, name, &listed) != TEntryKind::kDirectory ||
      (within && OnOtherMount(listed, *within)))
    return nullptr;
  std::shared_ptr<TDirHandle> opened = fs->OpenDirAt(dir, name);
  if (!opened || fs->Identity(*opened) != listed)
    return nullptr;
  return opened;
}

// Removes the block directories of the trunks of the open tree top, whose
// identity is mount, on the workers. What it passes over (a trunk on
// another mount among it) is the caller's to remove; the blocks that a
// worker could not remove, but for want of memory, go into *left.
void RemoveBlocks(TDirHandle& top, const TFileIdentity& mount, int threads,
                  TRemovalCount& count, TLeftBlocks* left) {
  TFileSystem* fs = FileSystem();
  std::vector<TDirEntry> trunks;
  if (!fs->ListDirAt(top, &trunks))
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
      std::shared_ptr<TDirHandle> dir = OpenListedDir(top, trunk.Name, &mount);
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
          workers.Run([&count, &underway, &mount, left, dir, trunk = trunk.Name,
                       block = block.Name] {
            try {
              std::string mounted;
              if (!RemoveTreeAt(
                      *dir, block, [&count] { count.Add(); }, &mount, &mounted))
                left->Add(trunk, block, mounted);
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

// Removes what is left in the open tree top, whose identity is mount, but
// the blocks in left, which are not entered again; top itself stays.
// *mounted, when empty, gets the first directory passed over for another
// mount, by its path in the tree.
void RemoveAllBut(TDirHandle& top, const TFileIdentity& mount,
                  const TLeftBlocks& left, const std::function<void()>& gone,
                  std::string* mounted) {
  TFileSystem* fs = FileSystem();
  std::vector<TDirEntry> entries;
  fs->ListDirAt(top, &entries);
  for (const TDirEntry& entry : entries) {
    if (!left.HoldsIn(entry.Name)) {
      RemoveTreeAt(top, entry.Name, gone, &mount, mounted);
      continue;
    }
    // A trunk that holds a block left was entered on this mount.
    std::shared_ptr<TDirHandle> trunk = OpenListedDir(top, entry.Name, &mount);
    std::vector<TDirEntry> blocks;
    if (trunk)
      fs->ListDirAt(*trunk, &blocks);
    for (const TDirEntry& block : blocks) {
      if (left.Holds(entry.Name, block.Name))
        continue;
      std::string below;
      RemoveTreeAt(*trunk, block.Name, gone, &mount, &below);
      if (!below.empty() && mounted->empty())
        *mounted = entry.Name + kPathDelim + below;
    }
    trunk.reset();
    if (fs->RemoveDirAt(top, entry.Name))
      gone();
  }
}

// The workers a removal runs on.
int RemovalThreads() {
  return OpenFilesAllowWorkers() ? ThreadsForOpenFiles(DeviceWorkerThreads())
                                 : 0;
}

// Removes everything in the open tree top: its blocks on threads workers
// (none for this thread alone), then the rest here. Nothing on another
// mount than top is entered or removed; *mounted gets the first of them by
// its path in the tree, or empty. True when top holds nothing afterwards.
bool EmptyOpenTree(TDirHandle& top, int threads, TRemovalCount& count,
                   std::string* mounted) {
  const std::function<void()> gone = [&count] { count.Gone(); };
  const TFileIdentity mount = FileSystem()->Identity(top);
  TLeftBlocks left;
  if (threads > 0)
    RemoveBlocks(top, mount, threads, count, &left);
  *mounted = left.Mounted();
  RemoveAllBut(top, mount, left, gone, mounted);
  count.Tell();
  std::vector<TDirEntry> rest;
  return FileSystem()->ListDirAt(top, &rest) && rest.empty();
}

}  // namespace

bool RemoveTreeOnWorkers(const std::string& dir, const TRemovedCount& removed,
                         std::string* mounted) {
  if (mounted)
    mounted->clear();
  std::string name;
  std::unique_ptr<TDirHandle> parent = OpenParent(dir, &name);
  if (!parent)
    return false;
  TFileIdentity id;
  if (FileSystem()->StatAt(*parent, name, &id) == TEntryKind::kNone)
    return FileSystem()->NotFound();
  return RemoveTreeOnWorkersAt(*parent, name, id, removed, mounted);
}

bool RemoveTreeOnWorkersAt(TDirHandle& parent, const std::string& name,
                           const TFileIdentity& id,
                           const TRemovedCount& removed, std::string* mounted) {
  std::string passed;
  if (mounted)
    mounted->clear();
  TFileSystem* fs = FileSystem();
  TFileIdentity there;
  const TEntryKind kind = fs->StatAt(parent, name, &there);
  if (kind == TEntryKind::kNone)
    return fs->NotFound();
  if (there != id)
    return false;
  TRemovalCount count(removed);
  if (kind != TEntryKind::kDirectory) {
    // A link (or a file) put aside itself: it goes, and nothing it leads to.
    if (fs->RemoveFileAt(parent, name))
      count.Gone();
    return fs->StatAt(parent, name, nullptr) == TEntryKind::kNone;
  }
  std::shared_ptr<TDirHandle> top = fs->OpenDirAt(parent, name);
  if (!top || fs->Identity(*top) != id)
    return false;
  EmptyOpenTree(*top, RemovalThreads(), count, &passed);
  if (mounted)
    *mounted = passed;
  top.reset();
  // Looked at once more, so that no directory moved in meanwhile goes in
  // its place (an empty one, as the removal takes no other).
  if (fs->StatAt(parent, name, &there) == TEntryKind::kDirectory &&
      there == id && fs->RemoveDirAt(parent, name))
    count.Gone();
  return fs->StatAt(parent, name, nullptr) == TEntryKind::kNone;
}

bool EmptyTreeOnWorkers(TDirHandle& top, const TRemovedCount& removed,
                        std::string* mounted) {
  TRemovalCount count(removed);
  std::string passed;
  const bool empty = EmptyOpenTree(top, RemovalThreads(), count, &passed);
  if (mounted)
    *mounted = passed;
  return empty;
}
