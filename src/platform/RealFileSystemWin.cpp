// The file system of Windows. Names below the tree are bytes of the active
// code page; the user's paths are code page bytes or UTF-8 as WideNames.h
// tells, and SystemName makes the UTF-16 name of either. Every path is
// handed to the system through LongPath, in its "\\?\" form, so that trees
// deeper than MAX_PATH (260 characters) work.
//
// An open directory is a handle, and the calls relative to it open their
// name relative to that handle (NtCreateFile with a root directory), so a
// directory renamed or swapped for a link after it was opened does not move
// them elsewhere, and the depth of a tree does not matter. Such an open
// takes a name as the file system stores it: no '.', '..', trailing dots
// or spaces, or device names are resolved, and a reparse point (a symbolic
// link, a junction) is opened as itself, never followed.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601  // GetFinalPathNameByHandle, large fetches
#endif
#include <windows.h>
#include <winternl.h>
// Names of our own that <windows.h> turns into its A/W calls.
#undef CopyFile
#undef CreateDirectory
#undef DeleteFile
#undef MoveFile
#undef RemoveDirectory

#include "platform/RealFileSystem.h"

#include "platform/ByteBuffer.h"
#include "platform/FileSystem.h"
#include "platform/Paths.h"
#include "platform/WideNames.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cwchar>
#include <string>
#include <utility>

namespace {

// ReadFile and WriteFile take a 32-bit count; larger requests are served in
// part, which both callers of Read and Write accept.
constexpr int64_t kMaxTransfer = 1 << 30;

// The system's words for error, in a buffer of the thread's own that the
// thread's next call overwrites: one line, without the closing period and
// line break.
const char* ErrorWords(DWORD error) {
  thread_local char text[512];
  DWORD n =
      FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, error, 0, text, sizeof text, nullptr);
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' ||
                   text[n - 1] == ' ' || text[n - 1] == '.'))
    --n;
  if (n == 0)
    snprintf(text, sizeof text, "system error %lu",
             static_cast<unsigned long>(error));
  else
    text[n] = '\0';
  return text;
}

// Notes error (GetLastError() of the call that failed) as why the call
// failing now fails, and returns value.
template <class T>
T FailedWith(T value, DWORD error) {
  TFileSystem::NoteError(
      ErrorWords(error),
      error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
          ? TFileSystem::TErrorKind::kNotFound
      : error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS
          ? TFileSystem::TErrorKind::kNameTaken
      : error == ERROR_TOO_MANY_OPEN_FILES || error == ERROR_NO_SYSTEM_RESOURCES
          ? TFileSystem::TErrorKind::kOutOfDescriptors
          : TFileSystem::TErrorKind::kOther);
  return value;
}

template <class T>
T Failed(T value) {
  return FailedWith(value, GetLastError());
}

// Notes words as why the call failing now fails, where no system call
// failed, and returns value.
template <class T>
T Failed(T value, const char* words) {
  TFileSystem::NoteError(words);
  return value;
}

bool HasAttribute(DWORD attributes, DWORD bit) {
  return (attributes & bit) != 0;
}

// What an entry itself is, from its attributes: links (reparse points) and
// system entries are neither files nor directories to us.
TEntryKind KindOf(DWORD attributes) {
  if (HasAttribute(attributes,
                   FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_SYSTEM))
    return TEntryKind::kOther;
  if (HasAttribute(attributes, FILE_ATTRIBUTE_DIRECTORY))
    return TEntryKind::kDirectory;
  return TEntryKind::kFile;
}

// The text a call of the usual shape puts into a buffer: fill(buffer, size)
// returns the length without terminator when the text fits, 0 on failure,
// and otherwise the size it needs, or, for some calls, the size it was
// given. The buffer grows on every retry, so a call that reports the size
// without the terminator (some versions do) cannot keep it in a loop.
template <typename TChar = char, typename TFill>
std::basic_string<TChar> SizedText(TFill fill) {
  std::basic_string<TChar> buffer(MAX_PATH, TChar());
  for (;;) {
    DWORD n = fill(&buffer[0], static_cast<DWORD>(buffer.size()));
    if (n == 0)
      return std::basic_string<TChar>();
    if (n < buffer.size()) {
      buffer.resize(n);
      return buffer;
    }
    buffer.resize(std::max<size_t>(size_t{n} + 1, buffer.size() * 2));
  }
}

// The UTF-16 name of path: its user part (see WideNames.h) from UTF-8, the
// rest from the code page.
std::wstring SystemName(const std::string& path) {
  const std::u16string wide = UserPaths().ToWide(path, AnsiCodePage());
  return std::wstring(wide.begin(), wide.end());
}

// A name listed in a directory, as code page bytes.
std::string EntryName(const wchar_t* name) {
  std::string bytes;
  AnsiCodePage().Narrow(std::u16string(name, name + wcslen(name)), &bytes);
  return bytes;
}

// The usual spelling of a name the system returned in extended form.
std::wstring PlainPath(const std::wstring& path) {
  if (path.compare(0, 8, L"\\\\?\\UNC\\") == 0)
    return L"\\\\" + path.substr(8);
  if (path.compare(0, 4, L"\\\\?\\") == 0)
    return path.substr(4);
  return path;
}

// A whole path the system returned, in its usual spelling, as the program
// keeps a user path.
std::string PathFromSystem(const std::wstring& path) {
  const std::wstring plain = PlainPath(path);
  return UserPaths().FromWide(std::u16string(plain.begin(), plain.end()),
                              AnsiCodePage());
}

// The absolute form of path as the system resolves it; empty when the call
// fails.
std::wstring WideFullPathName(const std::string& path) {
  std::wstring wide = SystemName(path);
  return SizedText<wchar_t>([&](wchar_t* buffer, DWORD size) {
    return GetFullPathNameW(wide.c_str(), size, buffer, nullptr);
  });
}

std::string FullPathName(const std::string& path) {
  return PathFromSystem(WideFullPathName(path));
}

// The name every call below hands to the system for path: absolute, in its
// "\\?\" form, for the wide calls (the ANSI calls stop at MAX_PATH whatever
// the prefix). The system resolves the name first exactly as the ANSI calls
// would (current directory, "." and "..", '/', trailing dots and spaces,
// device names), so only the limit on the length goes. An empty path stays
// empty, and fails as before.
std::wstring LongPath(const std::string& path) {
  if (path.empty())
    return std::wstring();
  std::wstring full = WideFullPathName(path);
  if (full.empty())
    return SystemName(path);
  // Already in extended form, or a device ("\\.\CON").
  if (full.compare(0, 4, L"\\\\?\\") == 0 ||
      full.compare(0, 4, L"\\\\.\\") == 0)
    return full;
  if (full.compare(0, 2, L"\\\\") == 0)
    return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

DWORD AttributesOf(const std::string& path) {
  return GetFileAttributesW(LongPath(path).c_str());
}

// The length of the root at the front of an absolute path as the system
// spells it: "C:\" or "\\server\share\".
size_t FullRootLength(const std::string& full) {
  if (full.size() >= 3 && full[1] == ':')
    return 3;
  if (full.compare(0, 2, "\\\\") != 0)
    return 0;
  const TNameChars chars = PathChars(full);
  size_t share = NextDelim(full, 2, chars);
  size_t end = share == full.size() ? share : NextDelim(full, share + 1, chars);
  return end == full.size() ? full.size() : end + 1;
}

// Whether a directory on the way to the absolute path full, or full itself,
// is a link or cannot be examined.
bool CrossesLink(const std::string& full) {
  size_t i = FullRootLength(full);
  if (i == 0)
    return true;
  const TNameChars chars = PathChars(full);
  while (i < full.size()) {
    const size_t end = NextDelim(full, i, chars);
    DWORD attributes = AttributesOf(full.substr(0, end));
    if (attributes == INVALID_FILE_ATTRIBUTES ||
        HasAttribute(attributes, FILE_ATTRIBUTE_REPARSE_POINT))
      return true;
    i = end + 1;
  }
  return false;
}

// A handle on path for asking about it, following links: it opens
// directories as well as files and keeps no one from anything.
HANDLE OpenForQuery(const std::string& path) {
  return CreateFileW(LongPath(path).c_str(), FILE_READ_ATTRIBUTES,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                     nullptr);
}

class TWinReadFile : public TReadFile {
 public:
  // size is the length already known from the open file, or -1.
  explicit TWinReadFile(HANDLE handle, int64_t size = -1)
      : handle_(handle), size_(size) {}
  ~TWinReadFile() override { CloseHandle(handle_); }

  int64_t Size() override {
    if (size_ >= 0)
      return size_;
    LARGE_INTEGER size;
    if (GetFileType(handle_) != FILE_TYPE_DISK)
      return Failed(-1, TFileSystem::kNotRegularFile);
    if (!GetFileSizeEx(handle_, &size))
      return Failed(-1);
    return static_cast<int64_t>(size.QuadPart);
  }

  int64_t Read(void* buffer, int64_t count) override {
    if (count > kMaxTransfer)
      count = kMaxTransfer;
    DWORD got = 0;
    if (!ReadFile(handle_, buffer, static_cast<DWORD>(count), &got, nullptr))
      return Failed(-1);
    return got;
  }

  int64_t ReadAt(void* buffer, int64_t count, int64_t offset) override {
    if (count > kMaxTransfer)
      count = kMaxTransfer;
    // The handle is not opened for overlapped reads: each read starts at
    // the offset given and ends before ReadFile returns, reads on one
    // handle one after the other.
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset));
    at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
    DWORD got = 0;
    if (!ReadFile(handle_, buffer, static_cast<DWORD>(count), &got, &at)) {
      const DWORD error = GetLastError();
      if (error == ERROR_HANDLE_EOF)
        return 0;
      return FailedWith(-1, error);
    }
    return got;
  }

 private:
  HANDLE handle_;
  int64_t size_;
};

constexpr const char* kClosed = "the file is closed already";

bool InfoOf(HANDLE handle, BY_HANDLE_FILE_INFORMATION* info);
TFileIdentity IdentityOf(const BY_HANDLE_FILE_INFORMATION& info);

class TWinWriteFile : public TWriteFile {
 public:
  explicit TWinWriteFile(HANDLE handle) : handle_(handle) {}
  ~TWinWriteFile() override {
    if (handle_ != INVALID_HANDLE_VALUE)
      CloseHandle(handle_);
  }

  int64_t Write(const void* buffer, int64_t count) override {
    if (count > kMaxTransfer)
      count = kMaxTransfer;
    DWORD put = 0;
    BOOL ok =
        WriteFile(handle_, buffer, static_cast<DWORD>(count), &put, nullptr);
    // A full disk may take part of the bytes and then fail: the part counts.
    if (!ok && put == 0)
      return Failed(-1);
    if (put == 0 && count > 0)
      return Failed(-1, TFileSystem::kNothingWritten);
    return put;
  }

  // The system has no gathered write for a file opened this way: the
  // slices go one after the other, and the bytes of those written before a
  // failure count.
  int64_t WriteGather(const TWriteSlice* slices, int count) override {
    int64_t done = 0;
    for (int i = 0; i < count; ++i) {
      const char* at = static_cast<const char*>(slices[i].Data);
      int64_t left = static_cast<int64_t>(slices[i].Size);
      while (left > 0) {
        int64_t put = Write(at, left);
        if (put < 0)
          return done > 0 ? done : -1;
        done += put;
        if (put < left)
          return done;  // the device took no more
        at += put;
        left -= put;
      }
    }
    return done;
  }

  bool Sync() override {
    if (handle_ == INVALID_HANDLE_VALUE)
      return Failed(false, kClosed);
    return FlushFileBuffers(handle_) || Failed(false);
  }

  bool Close() override {
    if (handle_ == INVALID_HANDLE_VALUE)
      return Failed(false, kClosed);
    BOOL ok = CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    return ok != FALSE || Failed(false);
  }

  // A file here has no permission bits; the read-only attribute of an
  // output already keeps it from being replaced.
  bool SetPermissions(int) override { return true; }

  TFileIdentity Identity() override {
    if (handle_ == INVALID_HANDLE_VALUE)
      return Failed(TFileIdentity(), kClosed);
    BY_HANDLE_FILE_INFORMATION info;
    if (!InfoOf(handle_, &info))
      return Failed(TFileIdentity());
    return IdentityOf(info);
  }

 private:
  HANDLE handle_;
};

// ---- Handles.

// The native results told apart here.
constexpr NTSTATUS kNameInvalid = static_cast<NTSTATUS>(0xC0000033L);
constexpr NTSTATUS kNameNotFound = static_cast<NTSTATUS>(0xC0000034L);
constexpr NTSTATUS kNameCollision = static_cast<NTSTATUS>(0xC0000035L);
constexpr NTSTATUS kFileIsADirectory = static_cast<NTSTATUS>(0xC00000BAL);
// The name is marked removed, and a handle on it is still open.
constexpr NTSTATUS kDeletePending = static_cast<NTSTATUS>(0xC0000056L);

// Removal with POSIX semantics (Windows 10 1607 on): the name goes at once,
// while handles others hold stay usable, so a directory emptied that way
// can be removed and made again at once. The class and flags are not in
// the headers for the oldest system this program runs on.
constexpr FILE_INFO_BY_HANDLE_CLASS kDispositionInfoEx =
    static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr DWORD kDispositionDelete = 0x1;
constexpr DWORD kDispositionPosixSemantics = 0x2;
struct TDispositionInfoEx {
  DWORD Flags;
};

// Notes the native failure status as why the call failing now fails, in
// the words of the system error it stands for, and returns value.
template <class T>
T FailedStatus(T value, NTSTATUS status) {
  return FailedWith(value, RtlNtStatusToDosError(status));
}

// An open directory: its handle, closed with the object, and the path it
// was reached by as the program spells it. The path only tells which part
// of a name below is a user's (WideNames.h); it is never opened.
class TWinDir : public TDirHandle {
 public:
  TWinDir(HANDLE handle, std::string path)
      : Handle(handle), Path(std::move(path)) {}
  ~TWinDir() override { CloseHandle(Handle); }
  TWinDir(const TWinDir&) = delete;
  TWinDir& operator=(const TWinDir&) = delete;
  const HANDLE Handle;
  const std::string Path;
};

TWinDir& Held(TDirHandle& dir) {
  // A file system receives only the handles it made itself.
  return static_cast<TWinDir&>(dir);
}

// What a held directory is opened with: enough to list it, to open names
// relative to it, and to tell what it is. Removing it goes through a
// handle of its own, opened for that.
constexpr ACCESS_MASK kDirAccess =
    FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
constexpr ULONG kShareAll =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

constexpr const char* kNotDirectory = TFileSystem::kNotDirectory;
constexpr const char* kNotRegularFile = TFileSystem::kNotRegularFile;

// The UTF-16 name of name in dir: UTF-8 where it is part of a user's path,
// code page bytes otherwise.
std::wstring NameIn(const TWinDir& dir, const std::string& name) {
  std::u16string wide;
  if (UserPaths().Utf8()) {
    const std::string joined = JoinPath(dir.Path, name);
    if (UserPaths().UserPart(joined) == joined.size() &&
        Utf8ToUtf16(name, &wide))
      return std::wstring(wide.begin(), wide.end());
  }
  wide = AnsiCodePage().Widen(name);
  return std::wstring(wide.begin(), wide.end());
}

// Opens name (UTF-16, one component; empty for root itself) relative to
// the open directory root, with access (and SYNCHRONIZE, for transfers
// that wait), never following a reparse point: one is opened as itself.
// disposition and options are NtCreateFile's; what it did (FILE_CREATED,
// FILE_OPENED...) goes to *done where that is given.
NTSTATUS OpenRelative(HANDLE root, const std::wstring& name, ACCESS_MASK access,
                      ULONG share, ULONG disposition, ULONG options,
                      HANDLE* handle, ULONG_PTR* done = nullptr) {
  *handle = INVALID_HANDLE_VALUE;
  // The native length counts bytes in 16 bits.
  if (name.size() > 0x7FFF)
    return kNameInvalid;
  UNICODE_STRING text;
  text.Buffer = const_cast<wchar_t*>(name.c_str());
  text.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  text.MaximumLength = text.Length;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, root,
                             nullptr);
  IO_STATUS_BLOCK io;
  HANDLE opened = nullptr;
  NTSTATUS status = NtCreateFile(
      &opened, access | SYNCHRONIZE, &attributes, &io, nullptr,
      FILE_ATTRIBUTE_NORMAL, share, disposition,
      options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT, nullptr,
      0);
  if (NT_SUCCESS(status)) {
    *handle = opened;
    if (done)
      *done = io.Information;
  }
  return status;
}

// OpenRelative for name in dir, a name of the program: "." is dir itself.
// The empty name, which the system would take for dir too, names nothing.
NTSTATUS OpenIn(const TWinDir& dir, const std::string& name, ACCESS_MASK access,
                ULONG share, ULONG disposition, ULONG options, HANDLE* handle,
                ULONG_PTR* done = nullptr) {
  if (name.empty()) {
    *handle = INVALID_HANDLE_VALUE;
    return kNameNotFound;
  }
  return OpenRelative(dir.Handle,
                      name == "." ? std::wstring() : NameIn(dir, name), access,
                      share, disposition, options, handle, done);
}

// What the open entry handle is: attributes, size, volume serial number
// and file index. Where the volume cannot be told through the handle (wine,
// once a directory above it has been renamed) the rest is asked for in
// parts and the serial number is 0, so the identity is told by the file
// index alone and differs from one that has its volume.
bool InfoOf(HANDLE handle, BY_HANDLE_FILE_INFORMATION* info) {
  if (GetFileInformationByHandle(handle, info))
    return true;
  const DWORD error = GetLastError();
  FILE_BASIC_INFO basic;
  FILE_STANDARD_INFO standard;
  LARGE_INTEGER index;
  IO_STATUS_BLOCK io;
  constexpr FILE_INFORMATION_CLASS kInternalInformation =
      static_cast<FILE_INFORMATION_CLASS>(6);
  if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &basic,
                                    sizeof basic) ||
      !GetFileInformationByHandleEx(handle, FileStandardInfo, &standard,
                                    sizeof standard) ||
      !NT_SUCCESS(NtQueryInformationFile(handle, &io, &index, sizeof index,
                                         kInternalInformation))) {
    SetLastError(error);
    return false;
  }
  *info = BY_HANDLE_FILE_INFORMATION();
  info->dwFileAttributes = basic.FileAttributes;
  info->nFileSizeHigh = static_cast<DWORD>(standard.EndOfFile.QuadPart >> 32);
  info->nFileSizeLow = static_cast<DWORD>(standard.EndOfFile.QuadPart);
  info->nFileIndexHigh = static_cast<DWORD>(index.QuadPart >> 32);
  info->nFileIndexLow = static_cast<DWORD>(index.QuadPart);
  info->nNumberOfLinks = standard.NumberOfLinks;
  return true;
}

TFileIdentity IdentityOf(const BY_HANDLE_FILE_INFORMATION& info) {
  TFileIdentity id;
  id.Device = info.dwVolumeSerialNumber;
  id.Inode = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  return id;
}

// The attributes and the length of the open entry handle, in one query.
// GetFileInformationByHandle also asks the volume for its serial number,
// a second request for every entry (under wine one to another process);
// what only tells an entry's kind and length does without it. On failure
// GetLastError() tells why, as after GetFileInformationByHandle.
bool AttributesOf(HANDLE handle, DWORD* attributes, int64_t* size) {
  FILE_NETWORK_OPEN_INFORMATION info;
  IO_STATUS_BLOCK io;
  NTSTATUS status = NtQueryInformationFile(handle, &io, &info, sizeof info,
                                           FileNetworkOpenInformation);
  if (!NT_SUCCESS(status)) {
    SetLastError(RtlNtStatusToDosError(status));
    return false;
  }
  *attributes = info.FileAttributes;
  if (size)
    *size = static_cast<int64_t>(info.EndOfFile.QuadPart);
  return true;
}

// Closes handle and returns value, with the note as it was.
template <class T>
T Closing(HANDLE handle, T value) {
  CloseHandle(handle);
  return value;
}

// A held directory from a handle just opened on path (which may be anything
// else, or a reparse point): null, noted, unless it is a directory itself.
std::unique_ptr<TDirHandle> DirFrom(HANDLE handle, std::string path) {
  DWORD attributes;
  if (!AttributesOf(handle, &attributes, nullptr)) {
    DWORD error = GetLastError();
    return Closing(handle, FailedWith(nullptr, error));
  }
  if (!HasAttribute(attributes, FILE_ATTRIBUTE_DIRECTORY) ||
      HasAttribute(attributes, FILE_ATTRIBUTE_REPARSE_POINT))
    return Closing(handle, Failed(nullptr, kNotDirectory));
  return std::make_unique<TWinDir>(handle, std::move(path));
}

// What marking an entry removed did.
enum class TDisposed {
  kRefused,      // the system refused it: the entry stays, noted
  kGone,         // the name is free at once
  kAtLastClose,  // the name goes as the last handle on the entry closes
};

// Marks the open entry handle (opened with DELETE) removed: its name is
// free at once where the system and the file system remove with POSIX
// semantics, and otherwise once the last handle on it closes (wine, FAT
// and exFAT, network shares, older Windows 10 builds). Keeps the read-only
// attribute's protection: such a file is not ours to unprotect.
TDisposed Dispose(HANDLE handle) {
  TDispositionInfoEx posix{kDispositionDelete | kDispositionPosixSemantics};
  if (SetFileInformationByHandle(handle, kDispositionInfoEx, &posix,
                                 sizeof posix))
    return TDisposed::kGone;
  DWORD error = GetLastError();
  // A system or file system without it says it does not know the class or
  // the flags; then as before it.
  if (error != ERROR_INVALID_PARAMETER && error != ERROR_NOT_SUPPORTED &&
      error != ERROR_INVALID_FUNCTION && error != ERROR_CALL_NOT_IMPLEMENTED)
    return FailedWith(TDisposed::kRefused, error);
  // Its one member's name is one that <windows.h> makes a macro of.
  FILE_DISPOSITION_INFO plain{TRUE};
  if (!SetFileInformationByHandle(handle, FileDispositionInfo, &plain,
                                  sizeof plain))
    return Failed(TDisposed::kRefused);
  return TDisposed::kAtLastClose;
}

// Whether name of dir is gone once it has been marked removed and this
// program's handle on it is closed: a handle that anyone else still holds
// on it keeps the name, and the removal has not happened (a directory that
// holds it cannot be removed either). Noted when it stays.
bool GoneAfterClose(const TWinDir& dir, const std::string& name) {
  HANDLE handle;
  NTSTATUS status =
      OpenIn(dir, name, FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN, 0, &handle);
  if (status == kNameNotFound)
    return true;
  if (NT_SUCCESS(status))
    CloseHandle(handle);
  else if (status != kDeletePending)
    return FailedStatus(false, status);
  return Failed(false,
                "still open elsewhere: it goes once every handle on it is "
                "closed");
}

constexpr const char* kIsDirectory = "is a directory";

// Removes name of dir: a directory (empty) or, with directory false,
// anything else, a reparse point to a directory included, which goes as
// itself and leaves what it leads to alone.
bool RemoveIn(TWinDir& dir, const std::string& name, bool directory) {
  HANDLE handle;
  NTSTATUS status =
      OpenIn(dir, name, DELETE | FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN,
             directory ? FILE_DIRECTORY_FILE : 0, &handle);
  if (!NT_SUCCESS(status))
    return FailedStatus(false, status);
  BY_HANDLE_FILE_INFORMATION info;
  if (!InfoOf(handle, &info)) {
    DWORD error = GetLastError();
    return Closing(handle, FailedWith(false, error));
  }
  const bool link =
      HasAttribute(info.dwFileAttributes, FILE_ATTRIBUTE_REPARSE_POINT);
  const bool isDir =
      HasAttribute(info.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY) && !link;
  if (directory && !isDir)
    return Closing(handle, Failed(false, kNotDirectory));
  if (!directory && isDir)
    return Closing(handle, Failed(false, kIsDirectory));
  const TDisposed disposed = Dispose(handle);
  // Closed before the removal is judged: where the name goes at the last
  // close, this handle would keep it.
  CloseHandle(handle);
  return disposed == TDisposed::kGone ||
         (disposed == TDisposed::kAtLastClose && GoneAfterClose(dir, name));
}

// Opens the regular file name of dir for reading, others denied writing,
// and tells its size at the open; INVALID_HANDLE_VALUE, noted, for anything
// but a regular file.
HANDLE OpenRegularIn(TWinDir& dir, const std::string& name, int64_t* size) {
  HANDLE handle;
  NTSTATUS status =
      OpenIn(dir, name, FILE_GENERIC_READ, FILE_SHARE_READ, FILE_OPEN,
             FILE_NON_DIRECTORY_FILE | FILE_SEQUENTIAL_ONLY, &handle);
  if (status == kFileIsADirectory)
    return Failed(INVALID_HANDLE_VALUE, kNotRegularFile);
  if (!NT_SUCCESS(status))
    return FailedStatus(INVALID_HANDLE_VALUE, status);
  DWORD attributes;
  if (!AttributesOf(handle, &attributes, size)) {
    DWORD error = GetLastError();
    return Closing(handle, FailedWith(INVALID_HANDLE_VALUE, error));
  }
  if (KindOf(attributes) != TEntryKind::kFile ||
      GetFileType(handle) != FILE_TYPE_DISK)
    return Closing(handle, Failed(INVALID_HANDLE_VALUE, kNotRegularFile));
  return handle;
}

// The parent of the held directory dir, found from where dir really is (the
// system opens no ".." relative to a handle); the root is its own parent.
std::unique_ptr<TDirHandle> OpenParentOf(TWinDir& dir) {
  std::wstring real = SizedText<wchar_t>([&](wchar_t* buffer, DWORD size) {
    return GetFinalPathNameByHandleW(dir.Handle, buffer, size,
                                     FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  });
  if (real.empty())
    return Failed(nullptr);
  // The root's length in the extended form: "\\?\C:\" or
  // "\\?\UNC\server\share\".
  size_t root = real.find(L'\\', 4);
  if (real.compare(0, 8, L"\\\\?\\UNC\\") == 0 && root != std::wstring::npos)
    root = real.find(L'\\', real.find(L'\\', 8) + 1);
  root = root == std::wstring::npos ? real.size() : root + 1;
  size_t cut = real.find_last_of(L'\\');
  std::wstring parent = real;
  if (cut != std::wstring::npos && cut + 1 > root)
    parent = real.substr(0, cut);
  else if (cut != std::wstring::npos && cut + 1 == root)
    parent = real.substr(0, root);
  // The parent's spelling is the held path without its last part, so that
  // a long way back up does not pile up ".." parts.
  const std::string& held = dir.Path;
  const size_t end =
      std::max(RootLength(held), AfterLastDelim(held, PathChars(held)));
  const std::string last = held.substr(end);
  std::string path = JoinPath(held, "..");
  if (end > RootLength(held) && last != "." && last != "..")
    path = WithoutTrailingDelims(held.substr(0, end));
  HANDLE handle = CreateFileW(
      parent.c_str(), kDirAccess, kShareAll, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    return Failed(nullptr);
  return DirFrom(handle, path);
}

// The directory entries in a listing buffer are at offsets of 8 bytes.
constexpr size_t kListing = 65536;

// A file for writing from a handle just opened on an entry that was there:
// null, noted, unless it is a regular file, which is then emptied.
std::unique_ptr<TWriteFile> WriteFileFrom(HANDLE handle) {
  DWORD attributes;
  if (!AttributesOf(handle, &attributes, nullptr)) {
    DWORD error = GetLastError();
    return Closing(handle, FailedWith(nullptr, error));
  }
  if (KindOf(attributes) != TEntryKind::kFile ||
      GetFileType(handle) != FILE_TYPE_DISK)
    return Closing(handle, Failed(nullptr, kNotRegularFile));
  if (!SetEndOfFile(handle)) {
    DWORD error = GetLastError();
    return Closing(handle, FailedWith(nullptr, error));
  }
  return std::make_unique<TWinWriteFile>(handle);
}

// Moves the open entry source (opened with DELETE access) to name in the
// open directory there, and closes it. A directory moves only to a free
// name: the system refuses to replace anything with one.
bool MoveTo(HANDLE source, TWinDir& there, const std::string& name) {
  DWORD attributes;
  if (!AttributesOf(source, &attributes, nullptr)) {
    DWORD error = GetLastError();
    return Closing(source, FailedWith(false, error));
  }
  const std::wstring wide = NameIn(there, name);
  const size_t bytes = wide.size() * sizeof(wchar_t);
  const size_t size =
      offsetof(FILE_RENAME_INFO, FileName) + bytes + sizeof(wchar_t);
  std::unique_ptr<uint64_t[]> room(new uint64_t[size / 8 + 1]());
  FILE_RENAME_INFO* rename = reinterpret_cast<FILE_RENAME_INFO*>(room.get());
  rename->ReplaceIfExists = !HasAttribute(attributes, FILE_ATTRIBUTE_DIRECTORY);
  rename->RootDirectory = there.Handle;
  rename->FileNameLength = static_cast<DWORD>(bytes);
  std::copy(wide.begin(), wide.end(), rename->FileName);
  // The native call, as SetFileInformationByHandle does not hand a name
  // relative to the root directory through everywhere (wine makes it a
  // path relative to the current directory).
  IO_STATUS_BLOCK io;
  NTSTATUS status = NtSetInformationFile(
      source, &io, rename, static_cast<ULONG>(size), FileRenameInformation);
  if (NT_SUCCESS(status))
    return Closing(source, true);
  return Closing(source, FailedStatus(false, status));
}

class TWinFileSystem : public TFileSystem {
 public:
  // ---- Relative to an open directory.

  std::unique_ptr<TDirHandle> OpenDir(const std::string& path,
                                      bool followLink) override {
    std::string held = WithoutTrailingDelims(path);
    if (held.empty())
      return Failed(nullptr, "no directory name");
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
    if (!followLink)
      flags |= FILE_FLAG_OPEN_REPARSE_POINT;
    HANDLE handle = CreateFileW(LongPath(held).c_str(), kDirAccess, kShareAll,
                                nullptr, OPEN_EXISTING, flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
      return Failed(nullptr);
    return DirFrom(handle, held);
  }

  std::unique_ptr<TDirHandle> OpenDirAt(TDirHandle& dir,
                                        const std::string& name) override {
    TWinDir& held = Held(dir);
    if (name == "..")
      return OpenParentOf(held);
    HANDLE handle;
    NTSTATUS status = OpenIn(held, name, kDirAccess, kShareAll, FILE_OPEN,
                             FILE_DIRECTORY_FILE, &handle);
    if (!NT_SUCCESS(status))
      return FailedStatus(nullptr, status);
    return DirFrom(handle, name == "." ? held.Path : JoinPath(held.Path, name));
  }

  TFileIdentity Identity(TDirHandle& dir) override {
    BY_HANDLE_FILE_INFORMATION info;
    if (!InfoOf(Held(dir).Handle, &info))
      return Failed(TFileIdentity());
    return IdentityOf(info);
  }

  TEntryKind StatAt(TDirHandle& dir, const std::string& name,
                    TFileIdentity* id) override {
    HANDLE handle;
    NTSTATUS status = OpenIn(Held(dir), name, FILE_READ_ATTRIBUTES, kShareAll,
                             FILE_OPEN, 0, &handle);
    // A name marked removed that a handle still keeps is there all the same
    // (nothing else can take it), though it can no longer be opened.
    if (status == kDeletePending)
      return TEntryKind::kOther;
    if (!NT_SUCCESS(status))
      return FailedStatus(TEntryKind::kNone, status);
    BY_HANDLE_FILE_INFORMATION info;
    if (!InfoOf(handle, &info)) {
      DWORD error = GetLastError();
      return Closing(handle, FailedWith(TEntryKind::kNone, error));
    }
    CloseHandle(handle);
    if (id)
      *id = IdentityOf(info);
    return KindOf(info.dwFileAttributes);
  }

  bool ListDirAt(TDirHandle& dir, std::vector<TDirEntry>* entries) override {
    const HANDLE handle = Held(dir).Handle;
    std::unique_ptr<uint64_t[]> room(new uint64_t[kListing / 8]);
    char* listing = reinterpret_cast<char*>(room.get());
    // Each listing starts over from the first entry.
    FILE_INFO_BY_HANDLE_CLASS next = FileIdBothDirectoryRestartInfo;
    for (bool first = true;; first = false) {
      if (!GetFileInformationByHandleEx(handle, next, listing, kListing)) {
        DWORD error = GetLastError();
        // The end; an empty root has not even "." and "..".
        if (error == ERROR_NO_MORE_FILES ||
            (first && error == ERROR_FILE_NOT_FOUND))
          return true;
        return FailedWith(false, error);
      }
      next = FileIdBothDirectoryInfo;
      for (size_t at = 0;;) {
        const FILE_ID_BOTH_DIR_INFO* entry =
            reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(listing + at);
        const size_t length = entry->FileNameLength / sizeof(wchar_t);
        const std::u16string name(entry->FileName, entry->FileName + length);
        if (name != u"." && name != u"..") {
          std::string bytes;
          AnsiCodePage().Narrow(name, &bytes);
          const DWORD attributes = entry->FileAttributes;
          entries->push_back(TDirEntry{
              std::move(bytes), KindOf(attributes),
              HasAttribute(attributes, FILE_ATTRIBUTE_HIDDEN),
              HasAttribute(attributes, FILE_ATTRIBUTE_REPARSE_POINT)});
        }
        if (entry->NextEntryOffset == 0)
          break;
        at += entry->NextEntryOffset;
      }
    }
  }

  TMakeDirResult MakeDirAt(TDirHandle& dir, const std::string& name) override {
    if (name == "." || name == "..")
      return FailedWith(TMakeDirResult::kExists, ERROR_ALREADY_EXISTS);
    HANDLE handle;
    NTSTATUS status = OpenIn(Held(dir), name, FILE_LIST_DIRECTORY, kShareAll,
                             FILE_CREATE, FILE_DIRECTORY_FILE, &handle);
    if (NT_SUCCESS(status))
      return Closing(handle, TMakeDirResult::kMade);
    return FailedStatus(status == kNameCollision ? TMakeDirResult::kExists
                                                 : TMakeDirResult::kFailed,
                        status);
  }

  bool RemoveFileAt(TDirHandle& dir, const std::string& name) override {
    return RemoveIn(Held(dir), name, /*directory=*/false);
  }

  bool RemoveDirAt(TDirHandle& dir, const std::string& name) override {
    return RemoveIn(Held(dir), name, /*directory=*/true);
  }

  std::unique_ptr<TReadFile> OpenReadAt(TDirHandle& dir,
                                        const std::string& name) override {
    int64_t size = -1;
    HANDLE handle = OpenRegularIn(Held(dir), name, &size);
    if (handle == INVALID_HANDLE_VALUE)
      return nullptr;
    return std::make_unique<TWinReadFile>(handle);
  }

  TAppendResult AppendFileAt(TDirHandle& dir, const std::string& name,
                             size_t limit, size_t /*expected*/,
                             TByteBuffer* data) override {
    // The size comes from the open, which asks the file's kind and size
    // in one call, so the length expected would save nothing here: a file
    // that ends before it has shrunk while it was read, and the bytes one
    // gains since are not read.
    int64_t size = -1;
    HANDLE handle = OpenRegularIn(Held(dir), name, &size);
    if (handle == INVALID_HANDLE_VALUE)
      return TAppendResult::kFailed;
    TWinReadFile file(handle, size);
    return AppendOpenFile(file, limit, kUnknownLength, data);
  }

  std::unique_ptr<TWriteFile> OpenWriteAt(TDirHandle& dir,
                                          const std::string& name,
                                          bool exclusive) override {
    TWinDir& held = Held(dir);
    constexpr ULONG kOptions = FILE_NON_DIRECTORY_FILE | FILE_SEQUENTIAL_ONLY;
    HANDLE handle;
    // Without exclusive, one open makes the file where there is none, and
    // opens one that is there as itself, to be emptied (so a reparse point
    // is refused before anything of it changes, and a hidden file keeps its
    // attributes): the file a fresh tree needs costs one open, not a
    // failed one and another.
    ULONG_PTR done = 0;
    NTSTATUS status = OpenIn(held, name, FILE_GENERIC_WRITE, 0,
                             exclusive ? FILE_CREATE : FILE_OPEN_IF, kOptions,
                             &handle, &done);
    if (NT_SUCCESS(status))
      return done == FILE_CREATED ? std::make_unique<TWinWriteFile>(handle)
                                  : WriteFileFrom(handle);
    if (status == kFileIsADirectory)
      return Failed(nullptr, kNotRegularFile);
    return FailedStatus(nullptr, status);
  }

  // ---- By path.

  TEntryKind Stat(const std::string& path) override {
    DWORD attributes = AttributesOf(path);
    if (attributes == INVALID_FILE_ATTRIBUTES)
      return Failed(TEntryKind::kNone);
    // Roots and some ordinary folders carry the system attribute; here it
    // does not make them something else.
    if (!HasAttribute(attributes, FILE_ATTRIBUTE_REPARSE_POINT))
      return HasAttribute(attributes, FILE_ATTRIBUTE_DIRECTORY)
                 ? TEntryKind::kDirectory
                 : TEntryKind::kFile;
    // A link: what it leads to, if anything.
    HANDLE handle = OpenForQuery(path);
    if (handle == INVALID_HANDLE_VALUE)
      return Failed(TEntryKind::kNone);
    TEntryKind kind = TEntryKind::kOther;
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(handle) == FILE_TYPE_DISK &&
        GetFileInformationByHandle(handle, &info))
      kind = HasAttribute(info.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY)
                 ? TEntryKind::kDirectory
                 : TEntryKind::kFile;
    CloseHandle(handle);
    return kind;
  }

  TEntryKind LinkStat(const std::string& path) override {
    // The attributes are the entry's own: a reparse point is not followed.
    DWORD attributes = AttributesOf(path);
    if (attributes == INVALID_FILE_ATTRIBUTES)
      return Failed(TEntryKind::kNone);
    return KindOf(attributes);
  }

  bool ListDir(const std::string& dir,
               std::vector<TDirEntry>* entries) override {
    std::wstring pattern = LongPath(dir);
    if (pattern.empty() || pattern.back() != L'\\')
      pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW data;
    HANDLE handle = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data,
                                     FindExSearchNameMatch, nullptr,
                                     FIND_FIRST_EX_LARGE_FETCH);
    if (handle == INVALID_HANDLE_VALUE) {
      // An empty root has not even "." and "..".
      DWORD error = GetLastError();
      if (error != ERROR_FILE_NOT_FOUND && error != ERROR_NO_MORE_FILES)
        return FailedWith(false, error);
      TEntryKind kind = Stat(dir);
      if (kind == TEntryKind::kDirectory)
        return true;
      return kind == TEntryKind::kNone ? false : Failed(false, kNotDirectory);
    }
    bool ok = true;
    do {
      const wchar_t* name = data.cFileName;
      if (wcscmp(name, L".") == 0 || wcscmp(name, L"..") == 0)
        continue;
      entries->push_back(TDirEntry{
          EntryName(name), KindOf(data.dwFileAttributes),
          HasAttribute(data.dwFileAttributes, FILE_ATTRIBUTE_HIDDEN),
          HasAttribute(data.dwFileAttributes, FILE_ATTRIBUTE_REPARSE_POINT)});
    } while (FindNextFileW(handle, &data));
    DWORD error = GetLastError();
    if (error != ERROR_NO_MORE_FILES)
      ok = FailedWith(false, error);
    FindClose(handle);
    return ok;
  }

  TMakeDirResult MakeDir(const std::string& path) override {
    if (CreateDirectoryW(LongPath(path).c_str(), nullptr))
      return TMakeDirResult::kMade;
    DWORD error = GetLastError();
    return FailedWith(
        (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS)
            ? TMakeDirResult::kExists
            : TMakeDirResult::kFailed,
        error);
  }

  bool RemoveFile(const std::string& path) override {
    const std::wstring name = LongPath(path);
    if (DeleteFileW(name.c_str()))
      return true;
    DWORD error = GetLastError();
    // A link to a directory (a symbolic link or a junction) is removed as a
    // directory; that removes the link and leaves its target alone. A
    // read-only file stays: it is not ours to unprotect.
    DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES ||
        !HasAttribute(attributes, FILE_ATTRIBUTE_DIRECTORY) ||
        !HasAttribute(attributes, FILE_ATTRIBUTE_REPARSE_POINT))
      return FailedWith(false, error);
    return RemoveDirectoryW(name.c_str()) || Failed(false);
  }

  bool RemoveDir(const std::string& path) override {
    return RemoveDirectoryW(LongPath(path).c_str()) != FALSE || Failed(false);
  }

  std::unique_ptr<TReadFile> OpenRead(const std::string& path) override {
    HANDLE handle =
        CreateFileW(LongPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ,
                    nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
      return Failed(nullptr);
    return std::make_unique<TWinReadFile>(handle);
  }

  std::unique_ptr<TWriteFile> OpenWrite(const std::string& path,
                                        bool exclusive) override {
    const std::wstring wide = LongPath(path);
    const wchar_t* name = wide.c_str();
    DWORD disposition = exclusive ? CREATE_NEW : CREATE_ALWAYS;
    // Shared for removal alone, so that a console event can take back a
    // file that is still being written (see RemoveOnInterrupt in Interrupt.h).
    HANDLE handle = CreateFileW(name, GENERIC_WRITE, FILE_SHARE_DELETE, nullptr,
                                disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD error = handle == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    if (handle == INVALID_HANDLE_VALUE && !exclusive &&
        error == ERROR_ACCESS_DENIED) {
      // Replacing a hidden or system file succeeds only when the new file
      // is asked to keep those attributes.
      DWORD attributes = GetFileAttributesW(name);
      DWORD keep = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
      if (attributes != INVALID_FILE_ATTRIBUTES &&
          HasAttribute(attributes, keep) &&
          !HasAttribute(attributes,
                        FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) {
        handle = CreateFileW(name, GENERIC_WRITE, FILE_SHARE_DELETE, nullptr,
                             CREATE_ALWAYS, attributes & keep, nullptr);
        if (handle == INVALID_HANDLE_VALUE)
          error = GetLastError();
      }
    }
    if (handle == INVALID_HANDLE_VALUE)
      return FailedWith(nullptr, error);
    return std::make_unique<TWinWriteFile>(handle);
  }

  bool Rename(const std::string& from, const std::string& to) override {
    // Through a handle on from itself (a reparse point is moved as itself),
    // to the name to in its directory, held open meanwhile.
    const std::string full = WithoutTrailingDelims(to);
    const size_t cut =
        std::max(RootLength(full), AfterLastDelim(full, PathChars(full)));
    const std::string name = full.substr(cut);
    if (name.empty() || name == "." || name == ".." ||
        (cut == 0 && full.size() >= 2 && full[1] == ':'))
      return Failed(false, "names no entry of a directory");
    const std::string parent = full.substr(0, cut);
    std::unique_ptr<TDirHandle> there =
        OpenDir(parent.empty() ? "." : parent, /*followLink=*/true);
    if (!there)
      return false;
    HANDLE source = CreateFileW(
        LongPath(from).c_str(), DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
        kShareAll, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (source == INVALID_HANDLE_VALUE)
      return Failed(false);
    return MoveTo(source, Held(*there), name);
  }

  bool RenameAt(TDirHandle& fromDir, const std::string& from, TDirHandle& toDir,
                const std::string& to) override {
    HANDLE source;
    NTSTATUS status = OpenIn(Held(fromDir), from, DELETE | FILE_READ_ATTRIBUTES,
                             kShareAll, FILE_OPEN, 0, &source);
    if (!NT_SUCCESS(status))
      return FailedStatus(false, status);
    return MoveTo(source, Held(toDir), to);
  }

  // The system has no call that swaps two names in one step.
  bool ExchangeAt(TDirHandle&, const std::string&, TDirHandle&,
                  const std::string&) override {
    return FailedWith(false, ERROR_NOT_SUPPORTED);
  }

  // A directory here has no owner and bits of the kind a tree keeps.
  bool AccessOf(TDirHandle&, TDirAccess* access) override {
    *access = TDirAccess();
    return true;
  }
  bool SetAccess(TDirHandle&, const TDirAccess&) override { return true; }

  bool CanReplace(const std::string& path) override {
    DWORD attributes = AttributesOf(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      DWORD error = GetLastError();
      // nothing in the way
      return error == ERROR_FILE_NOT_FOUND || FailedWith(false, error);
    }
    return !HasAttribute(attributes, FILE_ATTRIBUTE_READONLY) ||
           Failed(false, "read-only");
  }

  std::string CurrentDir() override {
    std::wstring dir = SizedText<wchar_t>([](wchar_t* buffer, DWORD size) {
      return GetCurrentDirectoryW(size, buffer);
    });
    return dir.empty() ? Failed(std::string()) : PathFromSystem(dir);
  }

  std::string RealPath(const std::string& path) override {
    // The final name of what the handle reached: every link on the way
    // followed, "." and ".." gone, the names spelled as stored.
    HANDLE handle = OpenForQuery(path);
    if (handle == INVALID_HANDLE_VALUE)
      return Failed(std::string());
    std::wstring real = SizedText<wchar_t>([&](wchar_t* buffer, DWORD size) {
      return GetFinalPathNameByHandleW(handle, buffer, size,
                                       FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    });
    CloseHandle(handle);
    if (!real.empty())
      return PathFromSystem(real);
    // Some file systems cannot name an open file (older network
    // redirectors, some RAM disks). The spelling resolved by the system
    // serves then, but only where no link on the way could lead elsewhere.
    std::string full = FullPathName(path);
    while (full.size() > FullRootLength(full) && EndsInDelim(full))
      full.pop_back();
    if (full.empty() || CrossesLink(full))
      return Failed(std::string(), "its real location cannot be told");
    return full;
  }

  // A file here has no permission bits to carry over.
  bool PermissionsFor(const std::string&, int* mode) override {
    *mode = 0;
    return true;
  }
};

}  // namespace

TFileSystem* RealFileSystem() {
  static TWinFileSystem fs;
  return &fs;
}

std::wstring SystemLongPath(const std::string& path) {
  return LongPath(path);
}

std::string ProgramPath(const char* argv0) {
  std::wstring path = SizedText<wchar_t>([](wchar_t* buffer, DWORD size) {
    return GetModuleFileNameW(nullptr, buffer, size);
  });
  if (!path.empty())
    return PathFromSystem(path);
  return argv0 ? std::string(argv0) : std::string();
}
