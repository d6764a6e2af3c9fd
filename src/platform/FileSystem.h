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
};

class TFileSystem {
 public:
  virtual ~TFileSystem() = default;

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
  // Creates a file for writing, emptying an existing one; with exclusive set
  // it fails when anything of that name exists. Null on failure.
  virtual std::unique_ptr<TWriteFile> OpenWrite(const std::string& path,
                                                bool exclusive) = 0;
  // Renames from to to, replacing an existing file to in one step.
  virtual bool Rename(const std::string& from, const std::string& to) = 0;
  // Whether the existing file path may be replaced: on POSIX its directory
  // is writable, on Windows the file is not read-only.
  virtual bool CanReplace(const std::string& path) = 0;
  // The current directory, without a trailing separator except at a root.
  virtual std::string CurrentDir() = 0;
  // The real location of an existing path: absolute, with links and "."
  // and ".." resolved. Empty when it cannot be resolved.
  virtual std::string RealPath(const std::string& path) = 0;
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
// Makes the directories of path below base, one component at a time, with
// base known to exist: a component that is made is never examined again,
// and one that exists already is accepted only if it is a directory. path
// must begin with base; false when a component cannot be made.
bool MakeDirectoriesBelow(const std::string& base, const std::string& path);
// Removes dir with everything below it. Links are removed, never followed,
// also when dir is a link spelled with a trailing separator.
// Goes on past entries it cannot remove; true when path is gone afterwards.
bool RemoveTree(const std::string& dir);
// The current directory, without a trailing separator except at a root.
std::string GetCurrentDir();
// The absolute form of name, relative to the current directory, with "."
// and ".." parts resolved by spelling alone; name need not exist. An empty
// name gives an empty result.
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
