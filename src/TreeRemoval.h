// Removing a whole unpacked tree side by side on the worker threads.
//
// An unpacked tree is a top directory of trunk directories, each holding
// block directories (a block's name may nest them further) of entry files.
// Removing one on a single thread waits on the device for one directory
// after the other; here the block directories go on the workers, each by
// RemoveTreeAt from its open trunk directory, and what is left (the
// trunks, anything else in the top, the top itself) goes afterwards on the
// calling thread, by RemoveTreeAt as well. So every entry is removed the
// way RemoveTree removes it: links as themselves, never followed; a
// directory swapped for a link or another directory while this runs is not
// entered; each walk holds a bounded number of directories open.

#ifndef DECLS_TREEREMOVAL_H_
#define DECLS_TREEREMOVAL_H_

#include <cstdint>
#include <functional>
#include <string>

class TDirHandle;
struct TFileIdentity;

// Told how many entries went since it was told last; called on the thread
// that removes the tree only, never on a worker.
using TRemovedCount = std::function<void(int64_t count)>;

// Removes dir with everything below it, as RemoveTree does, its block
// directories on DeviceWorkerThreads() workers, as many as the limit of
// open files leaves room for (none when OpenFilesAllowWorkers says it
// leaves them none: then it is RemoveTree on this thread). A block a worker
// ran out of memory on is removed on this thread afterwards; one it could
// not remove otherwise is not entered again (a directory moved into its
// place would be taken for the tree's own), and the rest is removed around
// it. removed, when given, hears of the entries that went while the
// removal runs, a few times a second and at its end. A directory below dir
// on another mount than dir (a file system mounted there, or a directory
// mounted on it from elsewhere) stays as it is, as RemoveTree leaves it;
// mounted, when given, gets the first of them by its path below dir, or
// empty. True when dir is gone afterwards.
bool RemoveTreeOnWorkers(const std::string& dir,
                         const TRemovedCount& removed = nullptr,
                         std::string* mounted = nullptr);
// RemoveTreeOnWorkers for the entry name of the open directory parent, only
// while it is the entry id (a directory, or a link, which goes itself):
// anything else under that name, also once the removal has begun, is left
// as it is. mounted as for RemoveTreeOnWorkers. True when name is gone
// afterwards, also when nothing was there.
bool RemoveTreeOnWorkersAt(TDirHandle& parent, const std::string& name,
                           const TFileIdentity& id,
                           const TRemovedCount& removed = nullptr,
                           std::string* mounted = nullptr);
// Removes everything in the open directory top, as RemoveTreeOnWorkers
// removes a tree; top itself stays, with its owner, permissions and any
// file system mounted on it. mounted as for RemoveTreeOnWorkers, below top.
// True when top holds nothing afterwards.
bool EmptyTreeOnWorkers(TDirHandle& top, const TRemovedCount& removed = nullptr,
                        std::string* mounted = nullptr);

#endif  // DECLS_TREEREMOVAL_H_
