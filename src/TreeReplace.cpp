#include "TreeReplace.h"

#include <memory>
#include <new>
#include <optional>
#include <string>

#include "TreeRemoval.h"
#include "platform/FileSystem.h"
#include "platform/FileTree.h"
#include "platform/InstalledFileSystem.h"
#include "platform/Interrupt.h"

namespace {

// The new tree's own directory beside the target, removed on every way
// out but the swap, a failed allocation included, while its name still
// leads to it.
struct TStaged {
  TDirHandle* Parent = nullptr;
  std::string Name;
  TFileIdentity Id;
  std::function<void()> Begin;
  const TRemovedCount* Shown = nullptr;
  void Remove() {
    if (Name.empty())
      return;
    Begin();
    RemoveTreeOnWorkersAt(*Parent, Name, Id, *Shown);
    Name.clear();
  }
  ~TStaged() {
    try {
      Remove();
    } catch (...) {
      // Memory ran out on the way out already: the code says so.
    }
  }
};

}  // namespace

TTreeReplaced ReplaceTreeWith(const std::string& dir, bool existed,
                              TTreeWriter& writer, TProgress* progress) {
  TTreeReplaced replaced;
  // Shows the removal of a tree and its count as it goes.
  const TRemovedCount shown = [progress](int64_t count) {
    if (progress)
      progress->Advance(count, 0);
  };
  auto begin = [progress] {
    if (progress)
      progress->Begin("Removing", 0, 0);
  };
  // A mount point that a removal leaves as it is, the first by its path in
  // the tree it removes.
  std::string mounted;
  // left: where what could not be removed is, when not the target itself.
  // A mount point left in it is named instead.
  auto removalFailed = [&](const std::string& left,
                           const char* why =
                               "the old files cannot all be "
                               "removed") {
    replaced.OldLeft = true;
    if (!mounted.empty())
      why = "not removed: it is a mount point";
    replaced.Status = drDeleteFailed;
    replaced.Beside = left;
    replaced.Below = mounted;
    replaced.Reason = why;
  };

  TFileSystem* fs = FileSystem();
  // Held from before the new tree's directory is made until it is swapped
  // in or removed: an interrupt in between is only noted, and what was made
  // goes before the run ends by it.
  std::optional<TNoteInterrupts> held;
  held.emplace();
  std::string name;
  std::unique_ptr<TDirHandle> parent;
  if (existed || fs->LinkStat(dir) == TEntryKind::kNone) {
    // Its parent is made first where it is missing, as the write would
    // make it.
    parent = OpenParent(dir, &name);
    if (!parent && ForceDirectories(ExtractDriveDir(dir)))
      parent = OpenParent(dir, &name);
  }
  // The old tree's owner and permission bits, which the new one takes.
  TDirAccess access;
  bool keepAccess = false;
  if (existed) {
    std::unique_ptr<TDirHandle> oldTree = fs->OpenDir(dir, /*followLink=*/true);
    keepAccess = oldTree && fs->AccessOf(*oldTree, &access);
  }
  TStaged staged;
  staged.Begin = begin;
  staged.Shown = &shown;
  std::unique_ptr<TDirHandle> made;
  if (parent && !(existed && IsMountPoint(dir))) {
    staged.Parent = parent.get();
    made = MakeDirIn(*parent, &staged.Name, &staged.Id);
  }
  // Whether the writer was told of the write already.
  const bool announced = made != nullptr;
  TDeclsResult result = drOk;
  if (made) {
    writer.Writing();
    // Open to no one more than the old tree while it is written, and open
    // to its owner meanwhile, so that the run can write into it.
    auto takeAccess = [&](const TDirAccess& given) -> TDeclsResult {
      if (!keepAccess || fs->SetAccess(*made, given))
        return drOk;
      replaced.Beside = staged.Name;
      replaced.Reason =
          "cannot take the old tree's permissions: " + SystemError();
      return drCreateDirFailed;
    };
    TDirAccess writable = access;
    writable.Mode |= 0700;
    result = takeAccess(writable);
    if (result == drOk) {
      const std::function<bool()> stopped = [] {
        return PendingInterrupt() != 0;
      };
      result = writer.WriteInto(*made, stopped);
      replaced.ByWriter = result != drOk;
    }
    if (result == drOk && writable.Mode != access.Mode)
      result = takeAccess(access);
    made.reset();
    std::string old;
    TFileIdentity oldId;
    TSwapResult swap = TSwapResult::kFailed;
    if (result == drOk && PendingInterrupt() == 0)
      swap = SwapIn(*parent, staged.Name, staged.Id, name, &old, &oldId);
    if (swap == TSwapResult::kSwapped) {
      // The new tree is in place: an interrupt no longer undoes it, nor does
      // it stop the removal of the old one, which would leave that half
      // removed beside the new.
      staged.Name.clear();
      // A look that fails inside the removal passes an entry over as gone;
      // what is left of the old tree must not pass for removed.
      try {
        TFileIdentity there;
        if (old.empty()) {
          // nothing was there before
        } else if (fs->StatAt(*parent, old, &there) != TEntryKind::kNone &&
                   there != oldId) {
          removalFailed(old,
                        "not removed: it is no longer the old tree of the run");
        } else {
          begin();
          if (!RemoveTreeOnWorkersAt(*parent, old, oldId, shown, &mounted) ||
              fs->StatAt(*parent, old, nullptr) != TEntryKind::kNone)
            removalFailed(old);
        }
      } catch (const std::bad_alloc&) {
        replaced.Status = drOutOfMemory;
        replaced.Beside = old;
        replaced.Below.clear();
        replaced.Reason = "not enough memory to remove the old files";
      }
      // The new tree is in place by now, and the status says how the rest
      // went.
      return replaced;
    }
    if (swap == TSwapResult::kMoved) {
      // Not put in place, nor removed unless its name leads to it again;
      // the old tree stays.
      const std::string moved = staged.Name;
      staged.Remove();
      held.reset();
      if (PendingInterrupt() != 0)
        EndByInterrupt(PendingInterrupt());
      replaced.Status = drWriteFailed;
      replaced.Beside = moved;
      replaced.Reason =
          "not put in place: it is not, or cannot be told to be, the "
          "directory the run wrote into";
      return replaced;
    }
    // What it made goes; the old tree was never touched.
    staged.Remove();
    held.reset();
    if (PendingInterrupt() != 0)
      EndByInterrupt(PendingInterrupt());
    if (result != drOk) {
      replaced.Status = result;
      return replaced;
    }
    // A complete tree that no rename could put in place: the input is
    // sound, so the target is emptied and written as below.
  } else {
    // Nothing was made to take back: interrupts end the run as ever.
    held.reset();
    if (PendingInterrupt() != 0)
      EndByInterrupt(PendingInterrupt());
    // The target is emptied before the new tree is written, so the whole
    // input is walked first: a bad one costs nothing.
    result = writer.Check();
    if (result != drOk) {
      writer.Writing();
      replaced.Status = result;
      replaced.ByWriter = true;
      return replaced;
    }
  }
  // Old files left behind would be packed again with the new ones, so a
  // tree that is not emptied ends the run. The directory itself stays: the
  // run may not be able to make it again (its parent is not writable), nor
  // to remove it (a mount point), and it keeps its owner and mode. Where
  // the target is a link, the link goes, as in the swap.
  std::unique_ptr<TDirHandle> target;
  if (existed) {
    if (fs->LinkStat(dir) == TEntryKind::kDirectory) {
      target = parent ? fs->OpenDirAt(*parent, name)
                      : fs->OpenDir(dir, /*followLink=*/false);
      begin();
      if (!target || !EmptyTreeOnWorkers(*target, shown, &mounted)) {
        removalFailed(std::string());
        return replaced;
      }
    } else {
      begin();
      if (!RemoveTreeOnWorkers(dir, shown, &mounted)) {
        removalFailed(std::string());
        return replaced;
      }
    }
  }
  if (!announced)
    writer.Writing();
  result = target ? writer.WriteInto(*target, nullptr) : writer.WriteAt(dir);
  replaced.Status = result;
  replaced.ByWriter = result != drOk;
  return replaced;
}
