// The file system of POSIX systems.

#include "platform/RealFileSystem.h"

#include "platform/FileSystem.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#endif

#include <atomic>
#include <cstddef>
#include <cstring>

namespace {

// The process's umask. Linux tells it without changing it; elsewhere it is
// set and put back, a moment in which a file made by another thread would
// miss it (a pack makes its output with no other thread at work).
mode_t CurrentUmask() {
#ifdef __linux__
  int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char text[4096];
    ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got > 0) {
      text[got] = '\0';
      if (const char* line = strstr(text, "\nUmask:"))
        return static_cast<mode_t>(strtol(line + 7, nullptr, 8)) & 0777;
    }
  }
#endif
  mode_t mask = umask(0);
  umask(mask);
  return mask;
}

// Notes errno as why the call failing now fails, and returns value.
template <class T>
T Failed(T value) {
  const int error = errno;
  TFileSystem::TErrorKind kind = TFileSystem::TErrorKind::kOther;
  if (error == ENOENT)
    kind = TFileSystem::TErrorKind::kNotFound;
  else if (error == EMFILE || error == ENFILE)
    kind = TFileSystem::TErrorKind::kOutOfDescriptors;
  else if (error == EEXIST)
    kind = TFileSystem::TErrorKind::kNameTaken;
  TFileSystem::NoteError(strerror(error), kind);
  return value;
}

// Notes words as why the call failing now fails, where no system call
// failed, and returns value.
template <class T>
T Failed(T value, const char* words) {
  TFileSystem::NoteError(words);
  return value;
}

constexpr const char* kClosed = "the file is closed already";

TEntryKind KindOf(mode_t mode) {
  if (S_ISREG(mode))
    return TEntryKind::kFile;
  if (S_ISDIR(mode))
    return TEntryKind::kDirectory;
  return TEntryKind::kOther;
}

TFileIdentity IdentityOf(const struct stat& st) {
  TFileIdentity id;
  id.Device = static_cast<uint64_t>(st.st_dev);
  id.Inode = static_cast<uint64_t>(st.st_ino);
  return id;
}

#if defined(__linux__) && defined(STATX_MNT_ID)
// Set once statx turns out to be missing (a kernel before it, or a filter
// of system calls that refuses it): the looks take fstatat from then on,
// and tell no mount.
std::atomic<bool> g_noStatx{false};

// Looks at name in dirFd (the open file itself with AT_EMPTY_PATH and an
// empty name) as fstatat does, links not followed, with the mount it was
// reached through: *kind and *id. False when the look fails, with errno
// set.
bool LookAt(int dirFd, const char* name, int flags, TEntryKind* kind,
            TFileIdentity* id) {
  if (!g_noStatx.load(std::memory_order_relaxed)) {
    struct statx stx;
    if (statx(dirFd, name, flags | AT_SYMLINK_NOFOLLOW,
              STATX_TYPE | STATX_INO | STATX_MNT_ID, &stx) == 0) {
      *kind = KindOf(stx.stx_mode);
      id->Device =
          static_cast<uint64_t>(makedev(stx.stx_dev_major, stx.stx_dev_minor));
      id->Inode = stx.stx_ino;
      id->Mount = 0;
      if (stx.stx_mask & STATX_MNT_ID) {
        // The kernel puts the mount ID in the word after the device
        // numbers, which the C library's struct may still call padding.
        constexpr size_t kAt =
            offsetof(struct statx, stx_dev_minor) + sizeof(stx.stx_dev_minor);
        static_assert(kAt + sizeof(uint64_t) <= sizeof(struct statx),
                      "the mount ID lies inside the struct");
        memcpy(&id->Mount, reinterpret_cast<const char*>(&stx) + kAt,
               sizeof id->Mount);
      }
      return true;
    }
    if (errno != ENOSYS && errno != EPERM)
      return false;
    g_noStatx.store(true, std::memory_order_relaxed);
  }
  struct stat st;
  if (fstatat(dirFd, name, &st, flags | AT_SYMLINK_NOFOLLOW) != 0)
    return false;
  *kind = KindOf(st.st_mode);
  *id = IdentityOf(st);
  return true;
}
#else
bool LookAt(int dirFd, const char* name, int flags, TEntryKind* kind,
            TFileIdentity* id) {
  struct stat st;
  if (fstatat(dirFd, name, &st, flags | AT_SYMLINK_NOFOLLOW) != 0)
    return false;
  *kind = KindOf(st.st_mode);
  *id = IdentityOf(st);
  return true;
}
#endif

class TPosixReadFile : public TReadFile {
 public:
  // size is the length already known from the open file, or -1.
  explicit TPosixReadFile(int fd, int64_t size = -1) : fd_(fd), size_(size) {}
  ~TPosixReadFile() override { close(fd_); }

  int64_t Size() override {
    if (size_ >= 0)
      return size_;
    struct stat st;
    if (fstat(fd_, &st) != 0)
      return Failed(-1);
    if (!S_ISREG(st.st_mode))
      return Failed(-1, TFileSystem::kNotRegularFile);
    return static_cast<int64_t>(st.st_size);
  }

  int64_t Read(void* buffer, int64_t count) override {
    for (;;) {
      ssize_t got = read(fd_, buffer, static_cast<size_t>(count));
      if (got >= 0)
        return got;
      if (errno != EINTR)
        return Failed(-1);
    }
  }

  int64_t ReadAt(void* buffer, int64_t count, int64_t offset) override {
    for (;;) {
      ssize_t got = pread(fd_, buffer, static_cast<size_t>(count),
                          static_cast<off_t>(offset));
      if (got >= 0)
        return got;
      if (errno != EINTR)
        return Failed(-1);
    }
  }

 private:
  int fd_;
  int64_t size_;
};

class TPosixWriteFile : public TWriteFile {
 public:
  explicit TPosixWriteFile(int fd) : fd_(fd) {}
  ~TPosixWriteFile() override {
    if (fd_ >= 0)
      close(fd_);
  }

  int64_t Write(const void* buffer, int64_t count) override {
    for (;;) {
      ssize_t put = write(fd_, buffer, static_cast<size_t>(count));
      if (put == 0 && count > 0)
        return Failed(-1, TFileSystem::kNothingWritten);
      if (put >= 0)
        return Written(put);
      if (errno != EINTR)
        return Failed(-1);
    }
  }

  int64_t WriteGather(const TWriteSlice* slices, int count) override {
    struct iovec pieces[kMostSlices];
    size_t total = 0;
    for (int i = 0; i < count; ++i) {
      pieces[i].iov_base = const_cast<void*>(slices[i].Data);
      pieces[i].iov_len = slices[i].Size;
      total += slices[i].Size;
    }
    for (;;) {
      ssize_t put = writev(fd_, pieces, count);
      if (put == 0 && total > 0)
        return Failed(-1, TFileSystem::kNothingWritten);
      if (put >= 0)
        return Written(put);
      if (errno != EINTR)
        return Failed(-1);
    }
  }

  bool Sync() override {
    if (fd_ < 0)
      return Failed(false, kClosed);
    return fsync(fd_) == 0 || Failed(false);
  }

  bool Close() override {
    if (fd_ < 0)
      return Failed(false, kClosed);
    int result = close(fd_);
    fd_ = -1;
    return result == 0 || Failed(false);
  }

  bool SetPermissions(int mode) override {
    return fd_ >= 0 && fchmod(fd_, static_cast<mode_t>(mode) & 0777) == 0;
  }

  TFileIdentity Identity() override {
    if (fd_ < 0)
      return Failed(TFileIdentity(), kClosed);
    struct stat st;
    if (fstat(fd_, &st) != 0)
      return Failed(TFileIdentity());
    return IdentityOf(st);
  }

 private:
  // Counts put bytes as written. Every few MiB the device is asked to
  // start writing them out, without waiting for it, so that the sync at
  // the end finds little left to do. Its failure changes nothing: the sync
  // reports what went wrong.
  int64_t Written(ssize_t put) {
    written_ += put;
#ifdef __linux__
    if (written_ - started_ >= kWritebackStep) {
      sync_file_range(fd_, started_, written_ - started_,
                      SYNC_FILE_RANGE_WRITE);
      started_ = written_;
    }
#endif
    return put;
  }

  static constexpr off_t kWritebackStep = off_t{8} << 20;

  int fd_;
  off_t written_ = 0;  // bytes written so far, from the start
  off_t started_ = 0;  // bytes whose writeback has been started
};

// An open directory: its descriptor, closed with the object. Listed tells
// that its entries were read once, so that a second listing starts over.
class TPosixDir : public TDirHandle {
 public:
  explicit TPosixDir(int fd) : Fd(fd) {}
  ~TPosixDir() override { close(Fd); }
  TPosixDir(const TPosixDir&) = delete;
  TPosixDir& operator=(const TPosixDir&) = delete;
  const int Fd;
  bool Listed = false;
};

TPosixDir& Held(TDirHandle& dir) {
  // A file system receives only the handles it made itself.
  return static_cast<TPosixDir&>(dir);
}

int FdOf(TDirHandle& dir) {
  return Held(dir).Fd;
}

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The mode a file is made with: one made exclusive is to replace another,
// and is open to its owner alone until it is given that one's bits.
mode_t CreationMode(bool exclusive) {
  return exclusive ? 0600 : 0666;
}

std::unique_ptr<TDirHandle> DirFrom(int fd) {
  if (fd < 0)
    return Failed(nullptr);
  return std::make_unique<TPosixDir>(fd);
}

// What an entry the listing yields is, from its type in the listing, and
// whether it is a link; only where the file system does not say does it
// cost a call.
TEntryKind ListedKind(int dirFd, const struct dirent64* entry, bool* link) {
  *link = entry->d_type == DT_LNK;
  switch (entry->d_type) {
    case DT_REG:
      return TEntryKind::kFile;
    case DT_DIR:
      return TEntryKind::kDirectory;
    case DT_UNKNOWN: {
      struct stat st;
      if (fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return TEntryKind::kNone;
      *link = S_ISLNK(st.st_mode);
      return KindOf(st.st_mode);
    }
    default:
      return TEntryKind::kOther;
  }
}

bool IsDotOrDotDot(const char* name) {
  return name[0] == '.' &&
         (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Appends the entry of the directory dirFd that the listing gave; false
// when it is gone since.
void TakeEntry(int dirFd, const struct dirent64* entry,
               std::vector<TDirEntry>* entries) {
  if (IsDotOrDotDot(entry->d_name))
    return;
  bool link;
  TEntryKind kind = ListedKind(dirFd, entry, &link);
  if (kind == TEntryKind::kNone)
    return;  // gone since it was listed
  entries->push_back(TDirEntry{entry->d_name, kind, false, link});
}

// Appends the entries of the directory stream handle, from its start.
bool ReadEntries(DIR* handle, std::vector<TDirEntry>* entries) {
  for (;;) {
    errno = 0;
    struct dirent64* entry = readdir64(handle);
    if (!entry)
      return errno == 0 || Failed(false);
    TakeEntry(dirfd(handle), entry, entries);
  }
}

// Appends the entries of the open directory fd, read straight from the
// system in large pieces: the listing types each entry, so nothing else is
// asked of the system unless a file system leaves the type out.
bool ReadEntriesAt(int fd, std::vector<TDirEntry>* entries) {
  alignas(struct dirent64) char listing[32768];
  for (;;) {
    ssize_t got = getdents64(fd, listing, sizeof listing);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return Failed(false);
    if (got == 0)
      return true;
    for (ssize_t at = 0; at < got;) {
      const struct dirent64* entry =
          reinterpret_cast<const struct dirent64*>(listing + at);
      at += entry->d_reclen;
      TakeEntry(fd, entry, entries);
    }
  }
}

// Swaps the entry a of the directory aFd and the entry b of bFd in one
// step, where the system has the call.
bool ExchangeNames(int aFd, const std::string& a, int bFd,
                   const std::string& b) {
#if defined(__linux__) && defined(SYS_renameat2)
  constexpr unsigned kRenameExchange = 1u << 1;  // RENAME_EXCHANGE
  return syscall(SYS_renameat2, aFd, a.c_str(), bFd, b.c_str(),
                 kRenameExchange) == 0 ||
         Failed(false);
#else
  (void)aFd;
  (void)a;
  (void)bFd;
  (void)b;
  errno = ENOSYS;
  return Failed(false);
#endif
}

class TPosixFileSystem : public TFileSystem {
 public:
  // ---- Relative to an open directory.

  std::unique_ptr<TDirHandle> OpenDir(const std::string& path,
                                      bool followLink) override {
    // A trailing separator would make the system look through a final
    // link.
    std::string held = path;
    while (held.size() > 1 && held.back() == '/')
      held.pop_back();
    if (held.empty())
      return Failed(nullptr, "no directory name");
    int flags = kDirFlags;
    if (followLink)
      flags &= ~O_NOFOLLOW;
    return DirFrom(open(held.c_str(), flags));
  }

  std::unique_ptr<TDirHandle> OpenDirAt(TDirHandle& dir,
                                        const std::string& name) override {
    return DirFrom(openat(FdOf(dir), name.c_str(), kDirFlags));
  }

  TFileIdentity Identity(TDirHandle& dir) override {
    TEntryKind kind;
    TFileIdentity id;
    if (!LookAt(FdOf(dir), "", AT_EMPTY_PATH, &kind, &id))
      return Failed(TFileIdentity());
    return id;
  }

  TEntryKind StatAt(TDirHandle& dir, const std::string& name,
                    TFileIdentity* id) override {
    TEntryKind kind;
    TFileIdentity seen;
    if (!LookAt(FdOf(dir), name.c_str(), 0, &kind, &seen))
      return Failed(TEntryKind::kNone);
    if (id)
      *id = seen;
    return kind;
  }

  bool ListDirAt(TDirHandle& dir, std::vector<TDirEntry>* entries) override {
    TPosixDir& held = Held(dir);
    if (held.Listed && lseek(held.Fd, 0, SEEK_SET) != 0)
      return Failed(false);
    held.Listed = true;
    return ReadEntriesAt(held.Fd, entries);
  }

  TMakeDirResult MakeDirAt(TDirHandle& dir, const std::string& name) override {
    if (mkdirat(FdOf(dir), name.c_str(), 0777) == 0)
      return TMakeDirResult::kMade;
    return Failed(errno == EEXIST ? TMakeDirResult::kExists
                                  : TMakeDirResult::kFailed);
  }

  bool RemoveFileAt(TDirHandle& dir, const std::string& name) override {
    return unlinkat(FdOf(dir), name.c_str(), 0) == 0 || Failed(false);
  }

  bool RemoveDirAt(TDirHandle& dir, const std::string& name) override {
    return unlinkat(FdOf(dir), name.c_str(), AT_REMOVEDIR) == 0 ||
           Failed(false);
  }

  std::unique_ptr<TReadFile> OpenReadAt(TDirHandle& dir,
                                        const std::string& name) override {
    // Not blocking: a pipe put where a file was opens at once and is then
    // refused as not a regular file.
    int fd = openat(FdOf(dir), name.c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
      return Failed(nullptr);
    struct stat st;
    if (fstat(fd, &st) != 0) {
      Failed(nullptr);
      close(fd);
      return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
      close(fd);
      return Failed(nullptr, kNotRegularFile);
    }
    // Reads of a regular file do not heed O_NONBLOCK; it is cleared all
    // the same, so that no reader of ours ever sees EAGAIN.
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
      fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return std::make_unique<TPosixReadFile>(fd,
                                            static_cast<int64_t>(st.st_size));
  }

  TAppendResult AppendFileAt(TDirHandle& dir, const std::string& name,
                             size_t limit, size_t expected,
                             TByteBuffer* data) override {
    // Opened as OpenReadAt opens it, but its kind and size are asked only
    // as AppendOpenFile needs them (Size refuses anything but a regular
    // file): a file read whole in one read at the length expected takes
    // its open, that read and its close. O_NONBLOCK stays set, as no
    // reader but this one sees the file and reads of a regular file do
    // not heed it; a pipe put in its place reads at once, short, and is
    // then asked its kind.
    int fd = openat(FdOf(dir), name.c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
      return Failed(TAppendResult::kFailed);
    TPosixReadFile file(fd);
    return AppendOpenFile(file, limit, expected, data);
  }

  std::unique_ptr<TWriteFile> OpenWriteAt(TDirHandle& dir,
                                          const std::string& name,
                                          bool exclusive) override {
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
    flags |= exclusive ? O_EXCL : O_TRUNC;
    int fd = openat(FdOf(dir), name.c_str(), flags, CreationMode(exclusive));
    if (fd < 0)
      return Failed(nullptr);
    return std::make_unique<TPosixWriteFile>(fd);
  }

  bool RenameAt(TDirHandle& fromDir, const std::string& from, TDirHandle& toDir,
                const std::string& to) override {
    return renameat(FdOf(fromDir), from.c_str(), FdOf(toDir), to.c_str()) ==
               0 ||
           Failed(false);
  }

  bool ExchangeAt(TDirHandle& aDir, const std::string& a, TDirHandle& bDir,
                  const std::string& b) override {
    return ExchangeNames(FdOf(aDir), a, FdOf(bDir), b);
  }

  bool AccessOf(TDirHandle& dir, TDirAccess* access) override {
    struct stat st;
    if (fstat(FdOf(dir), &st) != 0)
      return Failed(false);
    access->Mode = static_cast<int>(st.st_mode & 07777);
    access->Owner = static_cast<int64_t>(st.st_uid);
    access->Group = static_cast<int64_t>(st.st_gid);
    return true;
  }

  bool SetAccess(TDirHandle& dir, const TDirAccess& access) override {
    const int fd = FdOf(dir);
    // The owner only where this process may give it (as root); the group
    // where it may give that (one of its own groups). Each is tried
    // apart, so the group is kept where only the owner is refused.
    const uid_t owner = access.Owner < 0 ? static_cast<uid_t>(-1)
                                         : static_cast<uid_t>(access.Owner);
    const gid_t group = access.Group < 0 ? static_cast<gid_t>(-1)
                                         : static_cast<gid_t>(access.Group);
    if (fchown(fd, owner, group) != 0 && errno == EPERM &&
        group != static_cast<gid_t>(-1))
      fchown(fd, static_cast<uid_t>(-1), group);
    // After the owner: a change of owner may clear the set-id bits.
    return fchmod(fd, static_cast<mode_t>(access.Mode) & 07777) == 0 ||
           Failed(false);
  }

  // ---- By path.

  TEntryKind Stat(const std::string& path) override {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
      return Failed(TEntryKind::kNone);
    return KindOf(st.st_mode);
  }

  TEntryKind LinkStat(const std::string& path) override {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
      return Failed(TEntryKind::kNone);
    return KindOf(st.st_mode);
  }

  bool ListDir(const std::string& dir,
               std::vector<TDirEntry>* entries) override {
    DIR* handle = opendir(dir.c_str());
    if (!handle)
      return Failed(false);
    bool ok = ReadEntries(handle, entries);
    closedir(handle);
    return ok;
  }

  TMakeDirResult MakeDir(const std::string& path) override {
    if (mkdir(path.c_str(), 0777) == 0)
      return TMakeDirResult::kMade;
    return Failed(errno == EEXIST ? TMakeDirResult::kExists
                                  : TMakeDirResult::kFailed);
  }

  bool RemoveFile(const std::string& path) override {
    return unlink(path.c_str()) == 0 || Failed(false);
  }

  bool RemoveDir(const std::string& path) override {
    return rmdir(path.c_str()) == 0 || Failed(false);
  }

  std::unique_ptr<TReadFile> OpenRead(const std::string& path) override {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      return Failed(nullptr);
    return std::make_unique<TPosixReadFile>(fd);
  }

  std::unique_ptr<TWriteFile> OpenWrite(const std::string& path,
                                        bool exclusive) override {
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    flags |= exclusive ? O_EXCL : O_TRUNC;
    int fd = open(path.c_str(), flags, CreationMode(exclusive));
    if (fd < 0)
      return Failed(nullptr);
    return std::make_unique<TPosixWriteFile>(fd);
  }

  bool Rename(const std::string& from, const std::string& to) override {
    return rename(from.c_str(), to.c_str()) == 0 || Failed(false);
  }

  bool CanReplace(const std::string& path) override {
    size_t cut = path.find_last_of('/');
    std::string dir;
    if (cut == std::string::npos)
      dir = ".";
    else if (cut == 0)
      dir = "/";
    else
      dir = path.substr(0, cut);
    return access(dir.c_str(), W_OK | X_OK) == 0 || Failed(false);
  }

  std::string CurrentDir() override {
    std::string buffer(256, '\0');
    for (;;) {
      if (getcwd(&buffer[0], buffer.size()))
        return std::string(buffer.c_str());
      if (errno != ERANGE)
        return Failed(std::string());
      buffer.resize(buffer.size() * 2);
    }
  }

  std::string RealPath(const std::string& path) override {
    char* resolved = realpath(path.c_str(), nullptr);
    if (!resolved)
      return Failed(std::string());
    std::string result(resolved);
    free(resolved);
    return result;
  }

  bool PermissionsFor(const std::string& path, int* mode) override {
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
      *mode = static_cast<int>(st.st_mode & 0777);
    else if (errno == ENOENT)
      *mode = static_cast<int>(0666 & ~CurrentUmask());
    else
      return Failed(false);
    return true;
  }
};

}  // namespace

TFileSystem* RealFileSystem() {
  static TPosixFileSystem fs;
  return &fs;
}

std::string ProgramPath(const char* argv0) {
#ifdef __linux__
  std::string buffer(256, '\0');
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", &buffer[0], buffer.size());
    if (n < 0)
      break;
    if (static_cast<size_t>(n) < buffer.size())
      return buffer.substr(0, static_cast<size_t>(n));
    buffer.resize(buffer.size() * 2);
  }
#endif
  return argv0 ? std::string(argv0) : std::string();
}
