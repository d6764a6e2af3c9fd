// The file system of Windows. Names below the tree are bytes of the active
// code page; the user's paths are code page bytes or UTF-8 as WideNames.h
// tells, and SystemName makes the UTF-16 name of either. Every path is
// handed to the system through LongPath, in its "\\?\" form, so that trees
// deeper than MAX_PATH (260 characters) work.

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
// Names of our own that <windows.h> turns into its A/W calls.
#undef CopyFile
#undef CreateDirectory
#undef DeleteFile
#undef MoveFile
#undef RemoveDirectory

#include "platform/RealFileSystem.h"

#include "platform/FileSystem.h"
#include "platform/PathFileSystem.h"
#include "platform/WideNames.h"

#include <algorithm>
#include <cstdio>
#include <cwchar>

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
size_t RootLength(const std::string& full) {
  if (full.size() >= 3 && full[1] == ':')
    return 3;
  if (full.compare(0, 2, "\\\\") != 0)
    return 0;
  size_t share = full.find('\\', 2);
  size_t end = share == std::string::npos ? share : full.find('\\', share + 1);
  return end == std::string::npos ? full.size() : end + 1;
}

// Whether a directory on the way to the absolute path full, or full itself,
// is a link or cannot be examined.
bool CrossesLink(const std::string& full) {
  size_t i = RootLength(full);
  if (i == 0)
    return true;
  while (i < full.size()) {
    size_t end = full.find('\\', i);
    if (end == std::string::npos)
      end = full.size();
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
  explicit TWinReadFile(HANDLE handle) : handle_(handle) {}
  ~TWinReadFile() override { CloseHandle(handle_); }

  int64_t Size() override {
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

 private:
  HANDLE handle_;
};

constexpr const char* kClosed = "the file is closed already";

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

 private:
  HANDLE handle_;
};

// The calls relative to an open directory are still those spelled with
// paths (TPathFileSystem); this system gives the by-path calls.
class TWinFileSystem : public TPathFileSystem {
 public:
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
          HasAttribute(data.dwFileAttributes, FILE_ATTRIBUTE_HIDDEN)});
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
    HANDLE handle = CreateFileW(name, GENERIC_WRITE, 0, nullptr, disposition,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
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
        handle = CreateFileW(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             attributes & keep, nullptr);
        if (handle == INVALID_HANDLE_VALUE)
          error = GetLastError();
      }
    }
    if (handle == INVALID_HANDLE_VALUE)
      return FailedWith(nullptr, error);
    return std::make_unique<TWinWriteFile>(handle);
  }

  bool Rename(const std::string& from, const std::string& to) override {
    // A directory moves only to a free name: the system refuses to replace
    // anything with one.
    DWORD attributes = AttributesOf(from);
    DWORD flags = MOVEFILE_WRITE_THROUGH;
    if (attributes == INVALID_FILE_ATTRIBUTES ||
        !(attributes & FILE_ATTRIBUTE_DIRECTORY))
      flags |= MOVEFILE_REPLACE_EXISTING;
    return MoveFileExW(LongPath(from).c_str(), LongPath(to).c_str(), flags) !=
               FALSE ||
           Failed(false);
  }

  // The system has no call that swaps two names in one step.
  bool Exchange(const std::string&, const std::string&) override {
    return FailedWith(false, ERROR_NOT_SUPPORTED);
  }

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
    while (full.size() > RootLength(full) && full.back() == '\\')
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

  // A console interrupt arrives on a thread of its own while the file is
  // open without sharing, so it could not remove the file anyway.
  void RemoveOnInterrupt(const std::string&) override {}
  void HoldInterrupts(bool) override {}
};

}  // namespace

TFileSystem* RealFileSystem() {
  static TWinFileSystem fs;
  return &fs;
}

std::string ProgramPath(const char* argv0) {
  std::wstring path = SizedText<wchar_t>([](wchar_t* buffer, DWORD size) {
    return GetModuleFileNameW(nullptr, buffer, size);
  });
  if (!path.empty())
    return PathFromSystem(path);
  return argv0 ? std::string(argv0) : std::string();
}
