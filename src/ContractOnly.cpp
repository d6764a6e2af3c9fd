// Utilities the contract of Common.h names that no engine calls: kept, and
// tested, for the callers the contract promises them to. The engines read
// and write from open directories (WholeFiles.cpp, Listings.cpp); these
// work from paths.

#include <cstring>
#include <new>
#include <vector>

#include "Common.h"
#include "CommonParts.h"
#include "platform/FileSystem.h"
#include "platform/FileTree.h"
#include "platform/InstalledFileSystem.h"
#include "platform/Paths.h"
#include "platform/Strings.h"

// ---------------------------------------------------------------------------
// Line scanner

bool IsLineEnd(const char* p, const char* end) {
  return p == nullptr || LineLength(p, end) == 0;
}

bool IsLineBreak(const char* p, const char* end) {
  return p == nullptr || (p < end && (*p == '\n' || *p == '\r'));
}

// ---------------------------------------------------------------------------
// Buffers and strings

std::unique_ptr<char[]> DupString(const char* s) {
  if (s == nullptr)
    return nullptr;
  size_t n = strlen(s);
  std::unique_ptr<char[]> copy(new (std::nothrow) char[n + 1]);
  if (copy)
    memcpy(copy.get(), s, n + 1);
  return copy;
}

std::unique_ptr<char[]> StripChar(std::unique_ptr<char[]>& s, char c) {
  if (!s)
    return nullptr;
  size_t n = strlen(s.get());
  std::unique_ptr<char[]> result(new (std::nothrow) char[n + 1]);
  if (!result)
    return nullptr;
  size_t k = 0;
  for (size_t i = 0; i < n; ++i)
    if (s[i] != c)
      result[k++] = s[i];
  result[k] = '\0';
  s.reset();
  return result;
}

std::string SlashesToBackslashes(const std::string& s) {
  return ReplaceChar(s, '/', kPathDelim);
}

// ---------------------------------------------------------------------------
// Whole files by path

int64_t GetFileLength(const std::string& name) {
  if (name.empty())
    return -2;
  std::unique_ptr<TReadFile> file = FileSystem()->OpenRead(name);
  if (!file)
    return -1;
  return file->Size();
}

std::unique_ptr<char[]> ReadWholeFile(const std::string& name, int64_t* size) {
  *size = 0;
  if (name.empty())
    return nullptr;
  return ReadOpenFile(FileSystem()->OpenRead(name).get(), size);
}

TDeclsResult WriteWholeFile(const std::string& name, const char* bytes,
                            int64_t length, bool overwrite) {
  TDeclsResult refused = CheckWholeFile(name, bytes, length);
  if (refused != drOk)
    return refused;
  if (!overwrite && FileExists(name))
    return drFileExists;
  std::unique_ptr<TWriteFile> file = FileSystem()->OpenWrite(name, false);
  if (!file)
    return drCreateFailed;
  return WriteAndClose(*file, bytes, length);
}

// ---------------------------------------------------------------------------
// Listings by path

namespace {

// The entries below the open directory top that match pattern and that
// attrs admits, appended to list as search and their path below top. The
// way down is kept on the heap, one level for each directory entered and
// not yet done, so the depth of a tree is bounded by the directories the
// system lets us hold open (drReadFailed beyond that), never by the stack.
// What was found before a failure stays in list.
TDeclsResult ListTreeBelow(TDirHandle& top, const std::string& search,
                           const std::string& pattern, bool recurse, int attrs,
                           TStringList* list) {
  struct TLevel {
    std::unique_ptr<TDirHandle> Owned;  // null for top, held by the caller
    TDirHandle* Dir;
    std::string Prefix;
    std::vector<TDirEntry> Entries;
    size_t Next;  // the entry to look at next for a subdirectory
  };
  std::vector<TLevel> path;
  // Lists dir and appends what it admits; the level is kept to be
  // descended from when the listing recurses.
  auto enter = [&](TDirHandle* dir, std::unique_ptr<TDirHandle> owned,
                   std::string prefix) {
    std::vector<TDirEntry> entries;
    if (!SortedEntries(*dir, &entries))
      return false;
    for (const TDirEntry& entry : entries)
      if (Admitted(entry, attrs) && MatchesMask(entry.Name, pattern))
        list->Add(search + prefix + entry.Name, static_cast<int>(entry.Kind));
    if (recurse)
      path.push_back(TLevel{std::move(owned), dir, std::move(prefix),
                            std::move(entries), 0});
    return true;
  };
  if (!enter(&top, nullptr, std::string()))
    return drReadFailed;
  while (!path.empty()) {
    TLevel& level = path.back();
    if (level.Next == level.Entries.size()) {
      path.pop_back();
      continue;
    }
    const TDirEntry& entry = level.Entries[level.Next++];
    if (entry.Kind != TEntryKind::kDirectory || !Admitted(entry, kDescend))
      continue;
    // Entered without following a link, as it was listed.
    std::unique_ptr<TDirHandle> sub =
        FileSystem()->OpenDirAt(*level.Dir, entry.Name);
    if (!sub)
      return drReadFailed;
    std::string prefix = level.Prefix + entry.Name + kPathDelim;
    TDirHandle* dir = sub.get();
    if (!enter(dir, std::move(sub), std::move(prefix)))
      return drReadFailed;
  }
  return drOk;
}

// The checks both listings make before they enumerate.
TDeclsResult CheckListing(const std::string& search, const std::string& dir,
                          TStringList* list) {
  if (dir.empty())
    return drEmptyName;
  if (!DirectoryExists(ExcludeTrailingPathDelimiter(search)))
    return drDirNotFound;
  if (list == nullptr)
    return drNullArgument;
  return drOk;
}

}  // namespace

bool MatchesMask(const std::string& name, const std::string& pattern) {
  if (pattern == "*.*" || pattern == "*")
    return true;
  // Iterative wildcard match with one point of backtracking.
  size_t n = 0, p = 0, star = std::string::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++n;
      ++p;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (star != std::string::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*')
    ++p;
  return p == pattern.size();
}

TDeclsResult ListFiles(const char* mask, bool recurse, TStringList* list) {
  if (mask == nullptr || list == nullptr)
    return drNullArgument;
  // The quotes a user may have typed around a name are dropped; what the
  // system returns is used byte for byte.
  std::unique_ptr<char[]> copy = DupString(mask);
  std::unique_ptr<char[]> stripped = StripChar(copy, '"');
  if (!stripped)
    return drOutOfMemory;
  std::string clean(stripped.get());
  std::string dir = ExtractDriveDir(clean);
  if (dir.empty()) {
    dir = GetCurrentDir();
    if (dir.empty())
      return drEmptyName;
  }
  std::string pattern = ExtractNameExt(clean);
  if (pattern.empty())
    return drEmptyMask;
  return ListFilesIn(dir, pattern, recurse, list,
                     recurse ? kListAll : kListFiles);
}

TDeclsResult ListFilesIn(const std::string& dir, const std::string& pattern,
                         bool recurse, TStringList* list, int attrs) {
  std::string search = IncludeTrailingPathDelimiter(dir);
  TDeclsResult r = CheckListing(search, dir, list);
  if (r != drOk)
    return r;
  std::unique_ptr<TDirHandle> handle =
      FileSystem()->OpenDir(search, /*followLink=*/true);
  if (!handle)
    return drReadFailed;
  return ListTreeBelow(*handle, search, pattern, recurse, attrs, list);
}

TDeclsResult ListDirectories(const std::string& dir, bool recurse,
                             TStringList* list) {
  std::string search = IncludeTrailingPathDelimiter(dir);
  TDeclsResult r = CheckListing(search, dir, list);
  if (r != drOk)
    return r;
  std::unique_ptr<TDirHandle> handle =
      FileSystem()->OpenDir(search, /*followLink=*/true);
  if (!handle)
    return drReadFailed;
  return ListDirectoriesAt(*handle, search, recurse, list);
}
