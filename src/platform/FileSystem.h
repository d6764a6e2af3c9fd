// The one door to the operating system's files and directories.
//
// TFileSystem holds only primitives; everything compound (making a directory
// with its parents, removing a tree, resolving a name against the current
// directory) is written once below it, on top of the installed file system,
// so a fake installed by a test exercises those routines too.
//
// main installs the real file system with TInstallFileSystem; a test installs
// its fake the same way for its own scope.

#ifndef DECLS_PLATFORM_FILESYSTEM_H_
#define DECLS_PLATFORM_FILESYSTEM_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The separator this platform joins paths with, and block names are converted
// to: '/' on POSIX, '\\' on Windows.
#ifdef _WIN32
constexpr char kPathDelim = '\\';
#else
constexpr char kPathDelim = '/';
#endif

// True for the bytes that separate path components here: '/' and, on
// Windows only, '\\'. On POSIX a backslash is an ordinary byte of a name.
inline bool IsPathDelim(char c) {
#ifdef _WIN32
  return c == '/' || c == '\\';
#else
  return c == '/';
#endif
}

// What a name denotes. kOther is anything that is neither a regular file nor
// a directory: a symbolic link (when links are not followed), a device, a
// pipe, a socket. The listing and the tree removal never follow links.
enum class TEntryKind { kNone, kFile, kDirectory, kOther };

struct TDirEntry {
  std::string Name;  // the final component only
  TEntryKind Kind;   // as the entry itself is, links not followed
  bool Hidden;       // the hidden attribute; never set on POSIX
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
};

// A growable run of bytes whose room past the end is not filled in, so that
// a read can go straight to its final place.
class TByteBuffer {
 public:
  size_t Size() const { return size_; }
  char* Data() { return data_.get(); }
  const char* Data() const { return data_.get(); }
  // The room past the end: at least count bytes of it (the buffer grows
  // when it has less; std::bad_alloc when that fails).
  char* Room(size_t count);
  size_t RoomLeft() const { return capacity_ - size_; }
  // The first count bytes of the room now hold data.
  void Grow(size_t count) { size_ += count; }
  // Keeps the first size bytes (size is at most Size()).
  void Truncate(size_t size) { size_ = size; }

 private:
  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// A file open for writing.
class TWriteFile {
 public:
  virtual ~TWriteFile() = default;
  // Writes up to count bytes; returns the number written or -1 on an error.
  // A short count means the device took no more (a full disk).
  virtual int64_t Write(const void* buffer, int64_t count) = 0;
  // Forces the written bytes to the device; false when that fails.
  virtual bool Sync() = 0;
  // Closes the file; false when the close reports an error (a late write
  // failure). The destructor closes too, ignoring errors.
  virtual bool Close() = 0;
  // Gives the open file the permission bits mode (those of 0777), through
  // the file itself, whatever name it has by then. True when that is done,
  // and where the system has no such bits (Windows); false when it fails.
  virtual bool SetPermissions(int mode) = 0;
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

// Which file an entry is: device and inode number on POSIX. Two identities
// are equal only for the same file; where the system cannot tell (Windows
// here) every identity is zero.
struct TFileIdentity {
  uint64_t Device = 0;
  uint64_t Inode = 0;
  bool operator==(const TFileIdentity& other) const {
    return Device == other.Device && Inode == other.Inode;
  }
  bool operator!=(const TFileIdentity& other) const {
    return !(*this == other);
  }
};

class TFileSystem {
 public:
  virtual ~TFileSystem() = default;

  // ---- Relative to an open directory. None of these follows a symbolic
  // link in name, and name is one component (it never holds a separator).
  // The defaults hold the directory's path and join it with name, checking
  // the entry's own kind before each call; a system with handle-relative
  // calls (POSIX) overrides them all.

  // Opens the directory path. A final symbolic link is followed only with
  // followLink set (otherwise the open fails); links on the way to it are
  // followed. Null when path is not a directory or cannot be opened.
  virtual std::unique_ptr<TDirHandle> OpenDir(const std::string& path,
                                              bool followLink);
  // Opens the subdirectory name of dir; null when name is not a directory
  // (a link to one included) or cannot be opened.
  virtual std::unique_ptr<TDirHandle> OpenDirAt(TDirHandle& dir,
                                                const std::string& name);
  // The identity of the open directory dir.
  virtual TFileIdentity Identity(TDirHandle& dir);
  // What name in dir itself is, and its identity when id is given; kNone
  // when nothing is there or it cannot be examined.
  virtual TEntryKind StatAt(TDirHandle& dir, const std::string& name,
                            TFileIdentity* id);
  // ListDir for the open directory dir.
  virtual bool ListDirAt(TDirHandle& dir, std::vector<TDirEntry>* entries);
  // MakeDir for name in dir.
  virtual TMakeDirResult MakeDirAt(TDirHandle& dir, const std::string& name);
  // Removes the file or link name of dir; false when it was not removed.
  virtual bool RemoveFileAt(TDirHandle& dir, const std::string& name);
  // Removes the empty directory name of dir; false when it was not removed.
  virtual bool RemoveDirAt(TDirHandle& dir, const std::string& name);
  // Opens the regular file name of dir for reading: never through a link,
  // and never waiting on a pipe or device put in its place. Null when name
  // is anything but a regular file or cannot be opened.
  virtual std::unique_ptr<TReadFile> OpenReadAt(TDirHandle& dir,
                                                const std::string& name);
  // Appends the whole of the regular file name of dir to data, opened as
  // OpenReadAt opens it, when it holds at most limit bytes. One that holds
  // more, when it is opened or as it grows while it is read, is kTooLarge
  // as soon as that shows, and no more of it is read. kFailed when name is
  // anything but a regular file or cannot be read whole. Unless kAppended,
  // data is as it was. The default reads through OpenReadAt, as many bytes
  // as the file had when it was opened.
  virtual TAppendResult AppendFileAt(TDirHandle& dir, const std::string& name,
                                     size_t limit, TByteBuffer* data);
  // OpenWrite for name in dir; a link there is never written through (the
  // open fails).
  virtual std::unique_ptr<TWriteFile> OpenWriteAt(TDirHandle& dir,
                                                  const std::string& name,
                                                  bool exclusive);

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
  // Swaps the entries a and b, both existing, in one step: each then names
  // what the other named. False where that cannot be done, also where the
  // system has no such call (then nothing changed).
  virtual bool Exchange(const std::string& a, const std::string& b) = 0;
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
  // From now on, until the next call, an interrupt of the process (SIGINT,
  // SIGTERM or SIGHUP on POSIX, where one that is ignored stays ignored)
  // removes the file path and then ends the process by that signal, as if
  // it had not been caught. An empty path, or one longer than the system
  // takes, removes nothing. Does nothing on Windows.
  virtual void RemoveOnInterrupt(const std::string& path) = 0;
  // With hold set, an interrupt of the calling thread waits (the signals of
  // RemoveOnInterrupt are blocked) until as many calls without it have
  // released it, and is taken then: steps between the two, such as making
  // a file and arming its removal, run whole before it. Does nothing on
  // Windows.
  virtual void HoldInterrupts(bool hold) = 0;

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

  // For the file systems, their open files and the routines below: notes
  // text as why the call failing now on the calling thread fails, for
  // ErrorText, OutOfDescriptors and NotFound. A call notes it as it fails,
  // before it returns, and before anything else it does can fail. text
  // stays valid until the thread's next note: the words of a literal, of
  // strerror, or of a buffer of the thread's own.
  enum class TErrorKind { kOther, kNotFound, kOutOfDescriptors, kNameTaken };
  static void NoteError(const char* text, TErrorKind kind = TErrorKind::kOther);
};

// The operating system's own file system, alive for the whole process.
TFileSystem* RealFileSystem();

// The full path of the running executable (argv0 is the fallback where the
// system cannot tell).
std::string ProgramPath(const char* argv0);

// Installs a file system for the guard's scope and puts the previous one
// back on destruction.
class TInstallFileSystem {
 public:
  explicit TInstallFileSystem(TFileSystem* fs);
  ~TInstallFileSystem();
  TInstallFileSystem(const TInstallFileSystem&) = delete;
  TInstallFileSystem& operator=(const TInstallFileSystem&) = delete;

 private:
  TFileSystem* previous_;
};

// The installed file system; the real one until something else is installed.
TFileSystem* FileSystem();

// The installed file system's ErrorText, or "failed" when it cannot tell.
// REQUIRES: called right after the call that failed, on its thread.
std::string SystemError();

// The routines below that fail note why, as the calls of TFileSystem do:
// the reason of the call inside that failed, or plain words.

// True only when name denotes an existing file that is not a directory
// (links followed).
bool FileExists(const std::string& name);
// True only when name denotes an existing directory (links followed).
bool DirectoryExists(const std::string& name);
// Deletes one file; false when it was not deleted.
bool DeleteFile(const std::string& name);
// Makes dir together with every missing parent; true when dir is a
// directory afterwards.
bool ForceDirectories(const std::string& dir);
// Makes the directories of relative below the open directory base, one
// component at a time, each relative to the one before it (empty components
// are passed over), and opens the last. A component that exists already is
// accepted only when it is a directory, never a link. Null when a component
// cannot be made or opened. A relative without components gives a new
// handle on base itself.
std::unique_ptr<TDirHandle> MakeDirectoriesAt(TDirHandle& base,
                                              const std::string& relative);
// The file that path names for a rename that is to replace it in place:
// when path is a symbolic link to a regular file, the real location of that
// file (every link on the way followed), and path itself otherwise, also
// for a link that leads nowhere. Empty when the location of a linked file
// cannot be resolved.
std::string LinkedFile(const std::string& path);
// Opens the directory that holds path's final component, following the
// links on the way (they are the user's own), and gives that component in
// *name. Null for a root, a final "." or "..", or a directory that cannot
// be opened.
std::unique_ptr<TDirHandle> OpenParent(const std::string& path,
                                       std::string* name);
// The most directories one walk down a tree holds open at once, so that
// the limit of open files bounds no depth a walk reaches.
constexpr size_t kHeldLevels = 32;

// The directories a walk has entered on its way down from an open
// directory, the top. Only the deepest kHeldLevels - 1 of them are held
// open, and one more on the way back up; the ones above are closed. On the
// way back up a closed level is opened again as the parent ("..") of the
// level below it, so that going up costs one step per level at any depth,
// and it is taken only when it is the very directory that was entered
// (the same device and inode) and still stands in the level above it under
// its own name, no link: a directory moved away or swapped for another
// while it was closed ends the walk instead of being walked.
class TWayDown {
 public:
  // top is the caller's and stays open for the life of the way.
  explicit TWayDown(std::shared_ptr<TDirHandle> top);
  explicit TWayDown(TDirHandle& top);
  TWayDown(const TWayDown&) = delete;
  TWayDown& operator=(const TWayDown&) = delete;

  // The levels entered below the top.
  size_t Depth() const { return levels_.size(); }
  // The directory the walk is in, open: the deepest level, or the top.
  const std::shared_ptr<TDirHandle>& Here() const {
    return levels_.empty() ? top_ : levels_.back().Dir;
  }

  // Goes down into dir, the subdirectory name of Here(), which the caller
  // has opened. id is its identity when the caller knows it already;
  // otherwise it is asked for once the level is closed.
  void Enter(std::shared_ptr<TDirHandle> dir, const std::string& name,
             const TFileIdentity* id = nullptr);
  // Goes back up one level; the deepest is closed. False when a level
  // above cannot be opened again or is not where and what it was, with the
  // reason in *why and that level's depth (1 for the first below the top)
  // in *lost when they are given: the way then holds the top alone.
  bool Leave(std::string* why = nullptr, size_t* lost = nullptr);

 private:
  struct TLevel {
    std::shared_ptr<TDirHandle> Dir;  // null while it is closed
    std::string Name;
    TFileIdentity Id;
    bool IdKnown;
    bool Placed;  // not reopened since it was entered, or found in place
  };
  void Close(TLevel& level);
  bool Reopen(size_t level, std::string* why);
  bool Lost(size_t index, size_t* lost);

  std::shared_ptr<TDirHandle> top_;
  std::vector<TLevel> levels_;
};

// Removes dir with everything below it. Links are removed, never followed,
// also when dir is a link spelled with a trailing separator. The removal
// works from the open directory it is in: a directory that is swapped for a
// link or for another directory while it runs is not entered (each one
// entered must be the one that was examined). It holds kHeldLevels
// directories open at most, as TWayDown does, so any depth goes, and a
// directory moved or swapped while it was closed ends it. Goes on past
// entries it cannot remove; true when dir is gone afterwards.
// removed, when given, is called after each entry that went.
bool RemoveTree(const std::string& dir,
                const std::function<void()>& removed = nullptr);
// RemoveTree for the entry name of the open directory parent.
bool RemoveTreeAt(TDirHandle& parent, const std::string& name,
                  const std::function<void()>& removed = nullptr);
// Makes a new, empty directory beside path, in the directory that holds it:
// "~decls" N ".new" with N the first number whose name is free (a name that
// is taken is left alone). Its full path, or empty when none can be made.
std::string MakeDirBeside(const std::string& path);
// Puts the directory from in the place of to, where to is a directory (or a
// link) or nothing at all. A to that was there is moved to a name beside it,
// given in *old: from's own name, swapped in one step where the system can,
// or else a free "~decls" N ".old" (two renames; should the second fail,
// to is put back). False when nothing was changed.
bool SwapIn(const std::string& from, const std::string& to, std::string* old);
// Whether the directory dir lies on another device than the directory that
// holds it (it is a mount point), so that no rename can put another in its
// place. False where that cannot be told.
bool IsMountPoint(const std::string& dir);
// The current directory, without a trailing separator except at a root.
std::string GetCurrentDir();
// The absolute form of name, relative to the current directory, with "."
// and ".." parts resolved by spelling alone; name need not exist. An empty
// name gives an empty result, and so does a relative name when the current
// directory cannot be told.
std::string ExpandFileName(const std::string& name);
// Whether dir is a root of the file system ("/", or a drive's root).
bool IsRootPath(const std::string& dir);
// Whether inner is outer or lies below it, by spelling (both absolute and
// resolved); case-insensitive on Windows.
bool PathContains(const std::string& outer, const std::string& inner);

// Whether part, one component of a path, names here exactly what it spells.
// On Windows it does not when it ends in a dot or a space (the system drops
// them, so "a." would name "a"), is a device name (CON, PRN, AUX, NUL,
// COM0 to COM9, LPT0 to LPT9, and COM and LPT with the superscript digits
// 1, 2 and 3 as code page 1252 spells them; in any case, also with an
// extension or spaces before one: "con", "NUL.txt", "Com1 .log"), or holds
// one of <>:"|?* or a byte below 0x20. On POSIX every part does.
bool NameFitsPlatform(const std::string& part);
// The Windows rule of NameFitsPlatform, on every platform.
bool NameFitsWindows(const std::string& part);

#endif  // DECLS_PLATFORM_FILESYSTEM_H_
