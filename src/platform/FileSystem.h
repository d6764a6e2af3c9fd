// The one door to the operating system's files and directories.
//
// TFileSystem is the interface alone: every call is pure, so each file
// system says for itself what each call does. It holds only primitives;
// everything compound (making a directory with its parents, removing a
// tree, resolving a name against the current directory) is written once
// above it, in FileTree.h, on top of the installed file system, so a fake
// installed by a test exercises those routines too. A file system that
// changes a few calls of another derives from TFileSystemWrapper
// (FileSystemWrapper.h), which forwards the rest.
//
// The routines above the seam reach the installed file system
// (InstalledFileSystem.h); main installs the real one (RealFileSystem.h)
// with TInstallFileSystem, and a test installs its fake the same way for
// its own scope.

#ifndef DECLS_PLATFORM_FILESYSTEM_H_
#define DECLS_PLATFORM_FILESYSTEM_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TByteBuffer;

// What a name denotes. kOther is anything that is neither a regular file nor
// a directory: a symbolic link (when links are not followed), a device, a
// pipe, a socket. The listing and the tree removal never follow links.
enum class TEntryKind { kNone, kFile, kDirectory, kOther };

struct TDirEntry {
  std::string Name;  // the final component only
  TEntryKind Kind;   // as the entry itself is, links not followed
  bool Hidden;       // the hidden attribute; never set on POSIX
  // A symbolic link (on Windows any reparse point, a junction among them);
  // its Kind is kOther.
  bool Link = false;
};

// Outcome of making one directory.
enum class TMakeDirResult { kMade, kExists, kFailed };

// A file open for reading. Size is the length at the time of opening.
class TReadFile {
 public:
  virtual ~TReadFile() = default;
  // The file's length in bytes, or -1 when it cannot be told.
  virtual int64_t Size() = 0;
  // Reads up to count bytes; returns the number read (0 at the end of the
  // file) or -1 on an error.
  virtual int64_t Read(void* buffer, int64_t count) = 0;
  // Reads up to count bytes from offset on, wherever Read has got to;
  // returns the number read (0 at or past the end of the file) or -1 on an
  // error. Several threads may read one file so at once. Where Read goes
  // on after it is not told: a reader of the file uses one or the other.
  virtual int64_t ReadAt(void* buffer, int64_t count, int64_t offset) = 0;
};

// Which file an entry is: device and inode number on POSIX, volume serial
// number and file index on Windows. Two identities are equal only for the
// same file; where the system cannot tell, every identity is zero. Mount
// tells the mount the file was reached through, which the equality leaves
// out (one file reached through two mounts is the same file): on Linux the
// system's mount ID, so that a directory mounted on another of the same
// device tells apart; zero where the system cannot tell.
struct TFileIdentity {
  uint64_t Device = 0;
  uint64_t Inode = 0;
  uint64_t Mount = 0;
  bool operator==(const TFileIdentity& other) const {
    return Device == other.Device && Inode == other.Inode;
  }
  bool operator!=(const TFileIdentity& other) const {
    return !(*this == other);
  }
};

// Whether a and b were reached through different mounts: they lie on
// different devices, or both mounts are known and differ.
inline bool OnOtherMount(const TFileIdentity& a, const TFileIdentity& b) {
  return a.Device != b.Device ||
         (a.Mount != 0 && b.Mount != 0 && a.Mount != b.Mount);
}

// Who owns a directory, and its permission bits (those of 07777). Owner
// and Group are -1, and Mode is 0, where the system has none (Windows).
struct TDirAccess {
  int Mode = 0;
  int64_t Owner = -1;
  int64_t Group = -1;
};

// One run of bytes of a gathered write.
struct TWriteSlice {
  const void* Data;
  size_t Size;
};

// The most slices one WriteGather takes (the least IOV_MAX of the systems
// this builds for).
constexpr int kMostSlices = 1024;

// A file open for writing.
class TWriteFile {
 public:
  virtual ~TWriteFile() = default;
  // Writes up to count bytes; returns the number written or -1 on an error.
  // A short count means the device took no more (a full disk).
  virtual int64_t Write(const void* buffer, int64_t count) = 0;
  // Writes the slices one after the other as Write writes one run of
  // bytes, in as few calls to the system as it allows: returns the number
  // of bytes written, which may end inside any slice, or -1 on an error.
  // count is at least 1 and at most kMostSlices.
  virtual int64_t WriteGather(const TWriteSlice* slices, int count) = 0;
  // Forces the written bytes to the device; false when that fails.
  virtual bool Sync() = 0;
  // Closes the file; false when the close reports an error (a late write
  // failure). The destructor closes too, ignoring errors.
  virtual bool Close() = 0;
  // Gives the open file the permission bits mode (those of 0777), through
  // the file itself, whatever name it has by then. True when that is done,
  // and where the system has no such bits (Windows); false when it fails.
  virtual bool SetPermissions(int mode) = 0;
  // The identity of the open file, whatever name it has by then; zero
  // when it cannot be told.
  virtual TFileIdentity Identity() = 0;
};

// What AppendFileAt did.
enum class TAppendResult {
  kAppended,  // the whole file is in the buffer
  kFailed,    // not a regular file, or it cannot be read whole
  kTooLarge,  // it holds more bytes than it may
};

// An open directory. The operations that take one work relative to it, so
// once it is open, renaming or replacing the path it was opened by (with a
// link, say) does not move them elsewhere. Closed when the object goes; a
// caller keeps open only the directories on its way down.
class TDirHandle {
 public:
  virtual ~TDirHandle() = default;
};

class TFileSystem {
 public:
  virtual ~TFileSystem() = default;

  // ---- Relative to an open directory. None of these follows a symbolic
  // link in name, and name is one component (it never holds a separator).

  // Opens the directory path. A final symbolic link is followed only with
  // followLink set (otherwise the open fails); links on the way to it are
  // followed. Null when path is not a directory or cannot be opened.
  virtual std::unique_ptr<TDirHandle> OpenDir(const std::string& path,
                                              bool followLink) = 0;
  // Opens the subdirectory name of dir; null when name is not a directory
  // (a link to one included) or cannot be opened.
  virtual std::unique_ptr<TDirHandle> OpenDirAt(TDirHandle& dir,
                                                const std::string& name) = 0;
  // The identity of the open directory dir.
  virtual TFileIdentity Identity(TDirHandle& dir) = 0;
  // What name in dir itself is, and its identity when id is given; kNone
  // when nothing is there or it cannot be examined.
  virtual TEntryKind StatAt(TDirHandle& dir, const std::string& name,
                            TFileIdentity* id) = 0;
  // ListDir for the open directory dir.
  virtual bool ListDirAt(TDirHandle& dir, std::vector<TDirEntry>* entries) = 0;
  // MakeDir for name in dir.
  virtual TMakeDirResult MakeDirAt(TDirHandle& dir,
                                   const std::string& name) = 0;
  // Removes the file or link name of dir; false when it was not removed,
  // also where the name stays until a handle another holds on it closes
  // (Windows without POSIX semantics).
  virtual bool RemoveFileAt(TDirHandle& dir, const std::string& name) = 0;
  // Removes the empty directory name of dir; false when it was not removed,
  // as RemoveFileAt tells it.
  virtual bool RemoveDirAt(TDirHandle& dir, const std::string& name) = 0;
  // Opens the regular file name of dir for reading: never through a link,
  // and never waiting on a pipe or device put in its place. Null when name
  // is anything but a regular file or cannot be opened.
  virtual std::unique_ptr<TReadFile> OpenReadAt(TDirHandle& dir,
                                                const std::string& name) = 0;
  // Appends the whole of the regular file name of dir to data, opened as
  // OpenReadAt opens it, when it holds at most limit bytes; one that holds
  // more is kTooLarge, and none of it is kept. expected is the length the
  // caller takes the file to have, or kUnknownLength: with a length, the
  // file is read in one read of expected + 1 bytes, and one that gives
  // exactly expected bytes (not none) is taken whole as that read gave
  // them: where the open tells no kind or size, none is asked. Only one
  // that fills the read, one that reads short of expected (or empty) and
  // one without a length are asked their size. A file is read as long as
  // it was when that was asked: one that ends before that (it shrank while
  // it was read) is kFailed with the reason kEndedEarly, and the bytes that
  // one that grows has gained since are not read. A file cut before its
  // size is asked (before the first read, with a length) is read as it is
  // then, as an entry edited shorter is. kFailed also when name is
  // anything but a regular file or cannot be read whole. Unless kAppended,
  // data is as it was. AppendOpenFile does the reading.
  static constexpr size_t kUnknownLength = SIZE_MAX;
  virtual TAppendResult AppendFileAt(TDirHandle& dir, const std::string& name,
                                     size_t limit, size_t expected,
                                     TByteBuffer* data) = 0;
  // OpenWrite for name in dir; a link there is never written through (the
  // open fails).
  virtual std::unique_ptr<TWriteFile> OpenWriteAt(TDirHandle& dir,
                                                  const std::string& name,
                                                  bool exclusive) = 0;
  // Rename for the entry from of fromDir and the name to in toDir.
  virtual bool RenameAt(TDirHandle& fromDir, const std::string& from,
                        TDirHandle& toDir, const std::string& to) = 0;
  // Swaps the entry a of aDir and the entry b of bDir, both existing, in
  // one step: each then names what the other named. False where that
  // cannot be done, also where the system has no such call (then nothing
  // changed).
  virtual bool ExchangeAt(TDirHandle& aDir, const std::string& a,
                          TDirHandle& bDir, const std::string& b) = 0;
  // Puts into *access who owns the open directory dir and its permission
  // bits. Where the system has no such bits (Windows), true and none.
  virtual bool AccessOf(TDirHandle& dir, TDirAccess* access) = 0;
  // Gives the open directory dir the owner and group of access where the
  // system lets this process give them (one it does not let it give is
  // passed over, and the directory keeps its own), then the permission
  // bits of access. False when the bits cannot be given. Where the system
  // has no such bits (Windows), true, and nothing changes.
  virtual bool SetAccess(TDirHandle& dir, const TDirAccess& access) = 0;

  // ---- By path.

  // What path denotes, following symbolic links; kNone when nothing is there
  // or it cannot be examined.
  virtual TEntryKind Stat(const std::string& path) = 0;
  // What path itself is, not following a final symbolic link.
  virtual TEntryKind LinkStat(const std::string& path) = 0;
  // Appends every entry of directory dir (but "." and "..") to entries, in
  // the order the system yields them. False when dir cannot be enumerated.
  virtual bool ListDir(const std::string& dir,
                       std::vector<TDirEntry>* entries) = 0;
  // Makes one directory; kExists when something of that name is there
  // already (which need not be a directory), kFailed otherwise.
  virtual TMakeDirResult MakeDir(const std::string& path) = 0;
  // Removes one file (or link); false when it was not removed.
  virtual bool RemoveFile(const std::string& path) = 0;
  // Removes one empty directory; false when it was not removed.
  virtual bool RemoveDir(const std::string& path) = 0;
  // Opens a file for reading, others denied writing where the system can
  // deny it; null when it cannot be opened.
  virtual std::unique_ptr<TReadFile> OpenRead(const std::string& path) = 0;
  // Creates a file for writing, emptying an existing one. With exclusive
  // set it makes a new file, failing when anything of that name exists (a
  // dangling link too), and the file is open to its owner alone (0600 on
  // POSIX) until SetPermissions opens it further: the form for a file that
  // is to replace another. Null on failure.
  virtual std::unique_ptr<TWriteFile> OpenWrite(const std::string& path,
                                                bool exclusive) = 0;
  // Renames from to to, replacing an existing file to in one step. A
  // directory is renamed only to a name that is free.
  virtual bool Rename(const std::string& from, const std::string& to) = 0;
  // Whether the existing file path may be replaced: on POSIX its directory
  // is writable, on Windows the file is not read-only.
  virtual bool CanReplace(const std::string& path) = 0;
  // The current directory, without a trailing separator except at a root.
  virtual std::string CurrentDir() = 0;
  // The real location of an existing path: absolute, with links and "."
  // and ".." resolved. Empty when it cannot be resolved.
  virtual std::string RealPath(const std::string& path) = 0;
  // Puts into *mode the permission bits a file that replaces path is to
  // have, so that it is open to no one more than path was: those of path
  // (links followed), or when nothing is there, those a new file gets (0666
  // less the umask on POSIX). False when path cannot be examined. Where the
  // system has no such bits (Windows), true and 0.
  virtual bool PermissionsFor(const std::string& path, int* mode) = 0;

  // ---- Why a call failed. Every call of this interface that fails (an
  // open file's Size, Read, Write, Sync and Close included) notes why on
  // its own thread as it fails, in one note that every file system
  // shares; these tell of the last note of the calling thread. That is the
  // reason of the call that failed only until another call fails, so a
  // caller takes it at once; where no call failed, it says nothing of the
  // caller's own failure.

  // The system's own words for it ("No space left on device"), or plain
  // words where the call failed without a system call failing ("not a
  // regular file"); empty when nothing has failed on this thread.
  std::string ErrorText() const;
  // Whether it failed for want of descriptors (the process's or the
  // system's limit of open files): a failure that more work at once can
  // cause and less can avoid.
  bool OutOfDescriptors() const;
  // Whether it failed because nothing of that name is there.
  bool NotFound() const;
  // Whether it failed because something of that name exists already (an
  // exclusive OpenWrite).
  bool NameTaken() const;
  // The plain words of failures that no system call reports.
  static constexpr const char* kNotDirectory = "not a directory";
  static constexpr const char* kNotRegularFile = "not a regular file";
  static constexpr const char* kTooLarge = "too large to be read whole";
  static constexpr const char* kEndedEarly = "shrank while it was read";
  static constexpr const char* kNothingWritten = "the device took no bytes";

  // For the file systems, their open files and the routines above the
  // seam (FileTree.h): notes text as why the call failing now on the
  // calling thread fails, for ErrorText, OutOfDescriptors and NotFound. A
  // call notes it as it fails, before it returns, and before anything else
  // it does can fail. text stays valid until the thread's next note: the
  // words of a literal, of strerror, or of a buffer of the thread's own.
  enum class TErrorKind { kOther, kNotFound, kOutOfDescriptors, kNameTaken };
  static void NoteError(const char* text, TErrorKind kind = TErrorKind::kOther);
};

// For the file systems' AppendFileAt: appends the whole of file, opened as
// AppendFileAt opens it, to data, as AppendFileAt tells it for limit and
// expected. A file whose size is asked first is not read when its Size()
// is more than limit (kTooLarge); from then on it reads that many bytes and
// no more, and a read that ends before them fails with the reason
// kEndedEarly. Unless kAppended, data holds as many bytes as it did (its
// room past them may hold some of the file).
TAppendResult AppendOpenFile(TReadFile& file, size_t limit, size_t expected,
                             TByteBuffer* data);

// The calling thread's ErrorText, or "failed" when it cannot tell.
// REQUIRES: called right after the call that failed, on its thread.
std::string SystemError();

#endif  // DECLS_PLATFORM_FILESYSTEM_H_
