// An in-memory file system for tests, with switches that make single
// operations fail and a record of what was done. Safe to call from several
// threads at once.
//
// Paths are kept with '/' between components (any platform separator given
// is read as one); the root is "/". A relative path is taken against Cwd.
// On Windows the fake is drive C: (and has no other drive): "C:\\work" and
// "\\work" name the same directory as "/work", and CurrentDir and RealPath
// answer in the drive's spelling ("C:\\work"), as the real system does. The
// records, Cwd and AllPaths keep the '/' form everywhere. ListDir yields
// entries in descending name order, so that anything that relies on an order
// has to sort for itself.

#ifndef DECLS_TESTS_FAKEFILESYSTEM_H_
#define DECLS_TESTS_FAKEFILESYSTEM_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/FileSystem.h"
#include "platform/Interrupt.h"

// A path of the fake written with '/' ("/work/a", "sub/f") as this platform
// spells it: unchanged on POSIX; on Windows with '\\' between components and
// the drive in front of an absolute path ("C:\\work\\a").
std::string NativePath(const std::string& path);

class TFakeFileSystem : public TFileSystem {
 public:
  // The fake made last of those alive is told of RemoveOnInterrupt
  // (Interrupt.h), and records the paths armed in InterruptPaths.
  TFakeFileSystem();
  ~TFakeFileSystem() override;

  // Building the tree. Parents are made as needed.
  void AddDir(const std::string& path, bool hidden = false);
  void AddFile(const std::string& path, const std::string& contents,
               bool hidden = false);
  // A symbolic link to target: Stat follows it, LinkStat and ListDir see an
  // entry that is neither file nor directory.
  void AddLink(const std::string& path, const std::string& target);
  // What another process racing the run would do: moves whatever is at path
  // (with everything below it) to movedTo, or removes it when movedTo is
  // empty, and puts a link to target in its place. Open handles on what was
  // moved keep working at its new place, as on a real system.
  void ReplaceWithLink(const std::string& path, const std::string& target,
                       const std::string& movedTo = std::string());
  // Moves what is at from (with everything below it) to to, replacing
  // what was there; handles follow it.
  void Move(const std::string& from, const std::string& to);
  // A named pipe, a device or the like: an entry that is neither file, nor
  // directory, nor link.
  void AddSpecial(const std::string& path);
  // A sparse file: size bytes that read as zeros and take no memory.
  void AddSparseFile(const std::string& path, int64_t size);

  // The permission bits of a file or directory; new ones get 0644, as
  // under the usual umask, but a file made by an exclusive OpenWrite gets
  // 0600. Mode is -1 for a path that is not there.
  void SetMode(const std::string& path, int mode);
  int Mode(const std::string& path) const;

  // Looking at it.
  bool HasFile(const std::string& path) const;
  bool HasDir(const std::string& path) const;
  bool Exists(const std::string& path) const;
  std::string Contents(const std::string& path) const;
  // Every path held, sorted, the root left out.
  std::vector<std::string> AllPaths() const;
  // The paths of AllPaths that are prefix or lie below it.
  std::vector<std::string> PathsUnder(const std::string& prefix) const;

  // Faults. A path set names the path that fails, in any spelling that
  // normalizes to it.
  std::set<std::string> FailOpen;       // OpenRead returns null
  std::set<std::string> FailStat;       // a look at it is refused
  std::set<std::string> FailRead;       // reads return an error
  std::set<std::string> FailCreate;     // OpenWrite returns null
  std::set<std::string> FailList;       // ListDir fails
  std::set<std::string> FailMakeDir;    // MakeDir fails
  std::set<std::string> FailRemove;     // RemoveFile and RemoveDir refuse
  std::set<std::string> Unreplaceable;  // CanReplace is false
  // Directories something is mounted on, as a bind mount of another
  // directory of the same device: each, with what is below it, is reached
  // through a mount of its own (another Mount in its identity), and it
  // cannot be removed while it is one.
  std::set<std::string> Mounts;
  // Bytes that writes may still put on the "disk"; -1 for no limit. A write
  // beyond it is cut short, then fails.
  int64_t DiskSpace = -1;
  bool FailSync = false;
  bool FailClose = false;
  bool FailRename = false;
  bool FailExchange = false;     // as on a system without the call
  bool FailPermissions = false;  // PermissionsFor and SetPermissions fail
  std::string Cwd = "/work";

  // The countdown: with FailAfter = n above 0, the n-th call of kind
  // FailKind (of any kind when FailKind is empty) fails the way the real
  // system fails there. The kinds are the operation names BeforeCall
  // receives ("Stat", "OpenDirAt", ...), the calls on open files ("Size",
  // "Read" for ReadAt too, "Write", "Sync", "Close", "SetPermissions", and
  // "FileIdentity" for a written file's Identity) and "Allocate": an allocation
  // made by the code under test while this fake is AllocationCounter. A failed
  // stat finds nothing, a failed open gives null and creates nothing, a failed
  // list, make, remove, rename or replace check reports failure and changes
  // nothing, a failed identity is zero, a failed size is -1; a failed read
  // or write moves half the bytes asked for (none of one byte) and every
  // later call on that file fails, as a device error or a full disk does; a
  // failed allocation throws std::bad_alloc (null from the nothrow form).
  // Calls are counted also while FailAfter is 0, so a first run tells how
  // many there are.
  int64_t FailAfter = 0;
  std::string FailKind;
  int64_t FaultCalls = 0;  // calls of FailKind (or of any kind) so far
  // "op key" of the call that was failed, if any; for an allocation
  // "Allocate after " and the last call before it.
  std::string FailedCall;
  // The fake whose countdown counts allocations; null for none. The fake's
  // own work (and whatever runs inside a TUncountedAllocations scope) is
  // not counted.
  static TFakeFileSystem* AllocationCounter;
  // Asked by an operator new that the test binary replaces: whether this
  // allocation is the one to fail.
  static bool AllocationFails();
  // Called at the start of every operation with its name ("OpenDirAt",
  // "ListDir", ...) and the key of the path it concerns, so that a test can
  // change the tree between two calls of the run.
  std::function<void(const std::string& op, const std::string& key)> BeforeCall;

  // Records.
  std::vector<std::string> MadeDirs;
  std::vector<std::string> RemovedFiles;
  std::vector<std::string> RemovedDirs;
  std::vector<std::string> OpenedForWrite;
  std::vector<std::string> OpenedForRead;
  // Every path given to RemoveOnInterrupt, in order ("" when cleared).
  std::vector<std::string> InterruptPaths;
  // "op key" of every call made while the calling thread held interrupts
  // (HoldInterrupts), RemoveOnInterrupt among them.
  std::vector<std::string> HeldCalls;
  // Bytes handed out by the reads of all files so far.
  std::atomic<int64_t> BytesRead{0};
  int StatCalls = 0;

  // TFileSystem, relative to open directories (handles keep the inode they
  // opened, not the path)
  std::unique_ptr<TDirHandle> OpenDir(const std::string& path,
                                      bool followLink) override;
  std::unique_ptr<TDirHandle> OpenDirAt(TDirHandle& dir,
                                        const std::string& name) override;
  TFileIdentity Identity(TDirHandle& dir) override;
  TEntryKind StatAt(TDirHandle& dir, const std::string& name,
                    TFileIdentity* id) override;
  bool ListDirAt(TDirHandle& dir, std::vector<TDirEntry>* entries) override;
  TMakeDirResult MakeDirAt(TDirHandle& dir, const std::string& name) override;
  bool RemoveFileAt(TDirHandle& dir, const std::string& name) override;
  bool RemoveDirAt(TDirHandle& dir, const std::string& name) override;
  std::unique_ptr<TReadFile> OpenReadAt(TDirHandle& dir,
                                        const std::string& name) override;
  TAppendResult AppendFileAt(TDirHandle& dir, const std::string& name,
                             size_t limit, size_t expected,
                             TByteBuffer* data) override;
  std::unique_ptr<TWriteFile> OpenWriteAt(TDirHandle& dir,
                                          const std::string& name,
                                          bool exclusive) override;
  // Both honour FailRename and FailExchange (ExchangeAt) as Rename does.
  bool RenameAt(TDirHandle& fromDir, const std::string& from, TDirHandle& toDir,
                const std::string& to) override;
  bool ExchangeAt(TDirHandle& aDir, const std::string& a, TDirHandle& bDir,
                  const std::string& b) override;
  // The mode of SetMode; no owner. Both fail with FailPermissions.
  bool AccessOf(TDirHandle& dir, TDirAccess* access) override;
  bool SetAccess(TDirHandle& dir, const TDirAccess& access) override;
  // Directory handles open now, and the most open at once.
  int OpenDirs = 0;
  int MostOpenDirs = 0;
  // Above 0: opening a directory fails, as at the limit of open files,
  // while this many are open.
  int DirLimit = 0;
  int DirLimitHits = 0;  // directories refused so

  // TFileSystem, by path
  TEntryKind Stat(const std::string& path) override;
  TEntryKind LinkStat(const std::string& path) override;
  bool ListDir(const std::string& dir,
               std::vector<TDirEntry>* entries) override;
  TMakeDirResult MakeDir(const std::string& path) override;
  bool RemoveFile(const std::string& path) override;
  bool RemoveDir(const std::string& path) override;
  std::unique_ptr<TReadFile> OpenRead(const std::string& path) override;
  std::unique_ptr<TWriteFile> OpenWrite(const std::string& path,
                                        bool exclusive) override;
  bool Rename(const std::string& from, const std::string& to) override;
  bool CanReplace(const std::string& path) override;
  std::string CurrentDir() override;
  std::string RealPath(const std::string& path) override;
  bool PermissionsFor(const std::string& path, int* mode) override;

  // The key a path is held under: absolute, '/' separated, no trailing
  // separator, "." and ".." resolved.
  std::string Normalize(const std::string& path) const;

 private:
  // What the watch of RemoveOnInterrupt is told.
  void Armed(const std::string& path);
  struct TNode {
    TEntryKind Kind;
    std::string Data;  // file contents, or a link's target
    bool Hidden;
    bool Link = false;   // kOther: a link to Data, or else something special
    uint64_t Inode = 0;  // given when the node is put
    int Mode = 0644;
    int64_t Hole = 0;  // zero bytes after Data that take no memory
  };
  friend class TFakeWriteFile;
  friend class TFakeDir;

  // Puts node at key under a new inode (or the given one), or removes the
  // node at key; both keep the inode index.
  void Put(const std::string& key, TNode node, uint64_t inode = 0);
  void Erase(const std::string& key);
  // The key of the open directory dir; empty when it is gone.
  std::string KeyOf(TDirHandle& dir) const;
  // The mount key is reached through: 1 for the root's, and one of its own
  // for each of Mounts.
  uint64_t MountOf(const std::string& key) const;
  std::string Child(TDirHandle& dir, const std::string& name) const;
  void Called(const std::string& op, const std::string& key);
  // Notes text as the reason of a failure, as the real systems give it
  // (ErrorText), and returns value.
  static void Note(const char* text);
  template <class T>
  T Failed(T value, const char* text) {
    Note(text);
    return value;
  }
  const char* DirError(const std::string& key, const TNode* node) const;
  static constexpr const char* kDenied = "Permission denied";
  static constexpr const char* kMissing = "No such file or directory";
  static constexpr const char* kNotDir = "Not a directory";
  static constexpr const char* kIsDir = "Is a directory";
  static constexpr const char* kExists = "File exists";
  static constexpr const char* kNotEmpty = "Directory not empty";
  static constexpr const char* kNotPermitted = "Operation not permitted";
  static constexpr const char* kLoop = "Too many levels of symbolic links";
  static constexpr const char* kTooMany = "Too many open files";
  // Counts a call of op for the countdown; true when it is to fail.
  bool Fault(const std::string& op, const std::string& key);
  friend class TFakeReadFile;
  friend class TUncountedAllocations;
  // Above 0 while the fake itself runs on the calling thread.
  static thread_local int ownWork_;
  std::string lastCall_;  // "op key" of the last call but an allocation
  // The operations on a resolved key, shared by the path and the handle
  // forms.
  bool ListKey(const std::string& key, std::vector<TDirEntry>* entries);
  TMakeDirResult MakeKey(const std::string& key);
  bool RemoveFileKey(const std::string& key);
  bool RemoveDirKey(const std::string& key);
  std::unique_ptr<TReadFile> OpenReadKey(const std::string& key);
  std::unique_ptr<TWriteFile> OpenWriteKey(const std::string& key,
                                           bool exclusive);
  bool RenameKeys(const std::string& a, const std::string& b);
  bool ExchangeKeys(const std::string& first, const std::string& second);

  static std::string Parent(const std::string& key);
  // Whether one of the paths of set normalizes to key.
  bool Listed(const std::set<std::string>& set, const std::string& key) const;
  const TNode* Find(const std::string& key) const;
  // The key a link at key leads to (links followed); key itself otherwise.
  std::string Follow(const std::string& key) const;
  bool HasChildren(const std::string& key) const;

  // Every operation holds it, so the engines' worker threads may call the
  // fake at once; BeforeCall runs under it too and may change the tree.
  mutable std::recursive_mutex mutex_;
  std::map<std::string, TNode> nodes_;
  std::map<uint64_t, std::string> keys_;  // inode to key
  uint64_t nextInode_ = 1;
};

// Allocations made in its scope are not counted by the countdown: the work
// of the fake itself, or of a test's own console.
class TUncountedAllocations {
 public:
  explicit TUncountedAllocations(TFakeFileSystem* fs) : fs_(fs) {
    ++fs_->ownWork_;
  }
  ~TUncountedAllocations() { --fs_->ownWork_; }
  TUncountedAllocations(const TUncountedAllocations&) = delete;
  TUncountedAllocations& operator=(const TUncountedAllocations&) = delete;

 private:
  TFakeFileSystem* fs_;
};

#endif  // DECLS_TESTS_FAKEFILESYSTEM_H_
