/*
 * Provides failure notes, line scanning, string copies, path splitting, whole-file reads and
 * writes, and directory listings. File access goes through FileSystem(), and most calls report by
 * a result code or a null pointer. ListFiles splits a mask and passes it to ListFilesIn, which
 * opens the directory and has ListTreeBelow fill a TTreeListing; ListTreeAt joins the same walk
 * with a directory that is already open. The whole-file writers share one set of argument checks
 * and one write loop, as the readers share ReadAll.
 */
#include "Common.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "platform/FileSystem.h"
#include "platform/FileTree.h"
#include "platform/InstalledFileSystem.h"
#include "platform/Paths.h"
#include "platform/Strings.h"

// ---------------------------------------------------------------------------
// Failures

TDeclsResult TFailure::InDir(TDeclsResult code, const std::string& path,
                             const std::string& reason) {
  return Note(code, path, true, reason);
}

TDeclsResult TFailure::InFile(TDeclsResult code, const std::string& path,
                              const std::string& reason) {
  return Note(code, path, false, reason);
}

// The first failure noted stays; later ones change nothing. The code comes back even then, so a
// caller can note and return in one statement, but the returned code may differ from the one that
// was noted first.
TDeclsResult TFailure::Note(TDeclsResult code, const std::string& path,
                            bool inTree, const std::string& reason) {
  if (!Noted()) {
    Path = path;
    InTree = inTree;
    Reason = reason.empty() ? "failed" : reason;
  }
  return code;
}

// Takes over the other record whole, its path, tree flag and reason together, unless one is
// already noted here.
TDeclsResult TFailure::From(TDeclsResult code, const TFailure& other) {
  if (!Noted() && other.Noted())
    *this = other;
  return code;
}

// ---------------------------------------------------------------------------
// Line scanner

namespace {

// The bound is tested before the byte is read, so end itself is never dereferenced. A NUL ends the
// text even when it stands before end.
inline bool AtEnd(const char* p, const char* end) {
  return p >= end || *p == '\0';
}

inline bool IsBreakByte(char c) {
  return c == '\n' || c == '\r';
}

}  // namespace

// Null counts as a line end, so what NextLine returns after the last line can be passed straight
// in.
bool IsLineEnd(const char* p, const char* end) {
  return p == nullptr || AtEnd(p, end) || IsBreakByte(*p);
}

// Stricter than IsLineEnd: the end of the text or a NUL is no break here, though null still is.
bool IsLineBreak(const char* p, const char* end) {
  return p == nullptr || (p < end && IsBreakByte(*p));
}

size_t LineLength(const char* p, const char* end) {
  const char* q = p;
  if (q == nullptr)
    return 0;
  while (q < end && *q != '\0' && !IsBreakByte(*q))
    ++q;
  return static_cast<size_t>(q - p);
}

// Returns the length copied, -1 for unusable arguments with dst untouched, or -2 with dst made
// empty when the line does not fit. The NUL needs room too: a capacity of 4 takes "abc" but
// refuses "abcd".
int CopyLine(const char* src, const char* end, char* dst, int capacity) {
  if (src == nullptr || dst == nullptr || capacity < 1)
    return -1;
  size_t n = LineLength(src, end);
  if (n > static_cast<size_t>(capacity - 1)) {
    dst[0] = '\0';
    return -2;
  }
  memcpy(dst, src, n);
  dst[n] = '\0';
  return static_cast<int>(n);
}

// A whole run of LF and CR bytes is passed at once, so CR LF is one break and blank lines are
// skipped: from "a\n\nb" the next line is "b". Null means that no further text follows, also when
// the text ends in breaks.
const char* NextLine(const char* p, const char* end) {
  if (p == nullptr)
    return nullptr;
  p += LineLength(p, end);
  if (AtEnd(p, end))
    return nullptr;
  while (p < end && IsBreakByte(*p))
    ++p;
  if (AtEnd(p, end))
    return nullptr;
  return p;
}

// Reads a leading number and ignores what follows it on the line: " -12abc" gives -12. On failure
// *value keeps what it held.
bool ScanInt(const char* p, const char* end, int32_t* value) {
  if (p == nullptr)
    return false;
  const char* stop = p + LineLength(p, end);
  // The white space "%d" passes; line breaks cannot occur inside a line.
  while (p < stop && (*p == ' ' || *p == '\t' || *p == '\v' || *p == '\f'))
    ++p;
  bool negative = false;
  if (p < stop && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  if (p == stop || *p < '0' || *p > '9')
    return false;
  // The negative side reaches one further, so -2147483648 is accepted and 2147483648 is not.
  const int64_t limit = negative ? 2147483648LL : 2147483647LL;
  int64_t v = 0;
  for (; p < stop && *p >= '0' && *p <= '9'; ++p) {
    // v is at most limit before this step, so it cannot exceed 21474836489 after it, well within
    // 64 bits. Testing after each digit is what keeps a long run of digits from overflowing.
    v = v * 10 + (*p - '0');
    if (v > limit)
      return false;
  }
  *value = static_cast<int32_t>(negative ? -v : v);
  return true;
}

// ---------------------------------------------------------------------------
// Buffers and strings

std::unique_ptr<char[]> DupString(const char* s) {
  if (s == nullptr)
    return nullptr;
  size_t n = strlen(s);
  // A failed allocation gives null instead of throwing, so null means either no input or no
  // memory; a caller that must tell them apart checks s first.
  std::unique_ptr<char[]> copy(new (std::nothrow) char[n + 1]);
  if (copy)
    memcpy(copy.get(), s, n + 1);
  return copy;
}

// The source is released only once the copy is complete. If memory runs out, null is returned and
// s still owns its string.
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

std::string ReplaceChar(const std::string& s, char find, char put) {
  std::string result = s;
  for (char& c : result)
    if (c == find)
      c = put;
  return result;
}

std::string SlashesToBackslashes(const std::string& s) {
  return ReplaceChar(s, '/', kPathDelim);
}

std::string BackslashesToSlashes(const std::string& s) {
  return ReplaceChar(s, kPathDelim, '/');
}

// ---------------------------------------------------------------------------
// Paths

namespace {

// The position where the final component of path begins.
size_t FinalComponentStart(const std::string& path) {
  // A path that ends in a separator gives its full size, which makes the final component empty. On
  // Windows a drive prefix is passed first, so in "C:name" the component starts at 2.
  size_t start = 0;
#ifdef _WIN32
  if (path.size() >= 2 && path[1] == ':')
    start = 2;
#endif
  for (size_t i = start; i < path.size(); ++i)
    if (IsPathDelim(path[i]))
      start = i + 1;
  return start;
}

}  // namespace

std::string ExtractNameExt(const std::string& path) {
  std::string name = path.substr(FinalComponentStart(path));
  // The two dot names stand for directories, not for a file or mask, so they give no name.
  // ExtractDriveDir keeps them in the directory part, and the two results still join up to the
  // whole path.
  if (name == "." || name == "..")
    return std::string();
  return name;
}

bool HasParentPart(const std::string& path, size_t from) {
  size_t start = from;
  // The loop goes one past the last byte so that the final part is tested too. In "a/../b" the
  // part from 2 to 4 matches, while "a..b" is a single part of four bytes and does not. Both
  // separators count on every platform.
  for (size_t i = from; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (i - start == 2 && path[start] == '.' && path[start + 1] == '.')
        return true;
      start = i + 1;
    }
  }
  return false;
}

std::string ExtractDriveDir(const std::string& path) {
  size_t start = FinalComponentStart(path);
  std::string name = path.substr(start);
  if (name == "." || name == "..")
    return path;
  return path.substr(0, start);
}

// ---------------------------------------------------------------------------
// Whole files

int64_t GetFileLength(const std::string& name) {
  // -2 tells an empty name from -1, a file that cannot be opened.
  if (name.empty())
    return -2;
  std::unique_ptr<TReadFile> file = FileSystem()->OpenRead(name);
  if (!file)
    return -1;
  return file->Size();
}

namespace {

// The whole of the open file, as ReadWholeFile gives it; why, when given,
// gets the reason of a failure.
std::unique_ptr<char[]> ReadAll(TReadFile* file, int64_t* size,
                                std::string* why = nullptr) {
  std::string ignored;
  std::string& reason = why ? *why : ignored;
  *size = 0;
  if (!file) {
    // Null means the open has just failed; its error is fetched before another system call can
    // replace it.
    reason = SystemError();
    return nullptr;
  }
  int64_t length = file->Size();
  if (length < 0) {
    reason = SystemError();
    return nullptr;
  }
  // One byte more than length is allocated for the NUL. Without this test that sum could wrap to
  // 0, or the cast could cut the length where size_t is narrower than 64 bits.
  if (static_cast<uint64_t>(length) >= SIZE_MAX) {
    reason = TFileSystem::kTooLarge;
    return nullptr;
  }
  std::unique_ptr<char[]> buffer(
      new (std::nothrow) char[static_cast<size_t>(length) + 1]);
  if (!buffer) {
    reason = "not enough memory";
    return nullptr;
  }
  int64_t done = 0;
  // A read may give less than was asked for, so it is repeated until the length measured at the
  // start is reached. Getting 0 before that means the file became shorter meanwhile, which is a
  // failure and not a shorter result.
  while (done < length) {
    int64_t got = file->Read(buffer.get() + done, length - done);
    if (got <= 0) {
      reason = got == 0 ? TFileSystem::kEndedEarly : SystemError();
      return nullptr;
    }
    done += got;
  }
  // The NUL is not counted in *size: a 5-byte file fills a 6-byte buffer. An empty file gives a
  // buffer that is not null with size 0, which tells it from a failure.
  buffer[static_cast<size_t>(length)] = '\0';
  *size = length;
  return buffer;
}

}  // namespace

std::unique_ptr<char[]> ReadWholeFile(const std::string& name, int64_t* size) {
  *size = 0;
  if (name.empty())
    return nullptr;
  // The opened file is a temporary that lives until ReadAll has returned, so handing over its bare
  // pointer is enough.
  return ReadAll(FileSystem()->OpenRead(name).get(), size);
}

std::unique_ptr<char[]> ReadWholeFileAt(TDirHandle& dir,
                                        const std::string& name, int64_t* size,
                                        std::string* why) {
  *size = 0;
  if (name.empty()) {
    if (why)
      *why = "no file name";
    return nullptr;
  }
  return ReadAll(FileSystem()->OpenReadAt(dir, name).get(), size, why);
}

namespace {

// The refusals both whole-file writes make before they touch anything.
TDeclsResult CheckWholeFile(const std::string& name, const char* bytes,
                            int64_t length) {
  if (name.empty())
    return drEmptyName;
  // Null is refused even for length 0; an empty file is written by passing a pointer that is not
  // null.
  if (bytes == nullptr)
    return drNullArgument;
  if (length < 0)
    return drBadLength;
  return drOk;
}

}  // namespace

TDeclsResult WriteWholeFile(const std::string& name, const char* bytes,
                            int64_t length, bool overwrite) {
  TDeclsResult refused = CheckWholeFile(name, bytes, length);
  if (refused != drOk)
    return refused;
  // Tested before the file is opened for writing, so that a refused write leaves the existing file
  // alone.
  if (!overwrite && FileExists(name))
    return drFileExists;
  std::unique_ptr<TWriteFile> file = FileSystem()->OpenWrite(name, false);
  if (!file)
    return drCreateFailed;
  return WriteAndClose(*file, bytes, length);
}

TDeclsResult WriteWholeFileAt(TDirHandle& dir, const std::string& name,
                              const char* bytes, int64_t length) {
  TDeclsResult refused = CheckWholeFile(name, bytes, length);
  if (refused != drOk)
    return refused;
  std::unique_ptr<TWriteFile> file =
      FileSystem()->OpenWriteAt(dir, name, false);
  if (!file)
    return drCreateFailed;
  return WriteAndClose(*file, bytes, length);
}

TDeclsResult WriteAndClose(TWriteFile& file, const char* bytes,
                           int64_t length) {
  // Write may take fewer bytes than offered, so the rest is offered again from done onwards. A
  // result of 0 counts as failure, since otherwise the loop might never end.
  int64_t done = 0;
  while (done < length) {
    int64_t put = file.Write(bytes + done, length - done);
    if (put <= 0)
      return drWriteFailed;
    done += put;
  }
  // Closing can report an error for bytes that Write had already accepted, so success is known
  // only after it. With length 0 this call alone decides.
  if (!file.Close())
    return drWriteFailed;
  return drOk;
}

// ---------------------------------------------------------------------------
// Directory listings

namespace {

// None of these sets holds faSysFile, which keeps entries of kind kOther out. kDescend lacks
// faHidden, so a hidden directory can be listed with kListAll and still not be entered by
// ListTreeBelow.
constexpr int kListAll = faReadOnly | faHidden | faDirectory | faArchive;
constexpr int kListFiles = faReadOnly | faHidden | faArchive;
constexpr int kDescend = faDirectory;

// An entry is admitted unless it carries a special attribute (hidden,
// system, directory) that attrs does not hold. Entries that are neither
// files nor directories count as system entries: never listed.
bool Admitted(const TDirEntry& entry, int attrs) {
  if (entry.Kind == TEntryKind::kOther)
    return (attrs & faSysFile) != 0;
  if (entry.Hidden && !(attrs & faHidden))
    return false;
  if (entry.Kind == TEntryKind::kDirectory && !(attrs & faDirectory))
    return false;
  return true;
}

// Enumerates the open directory dir, in name order.
bool SortedEntries(TDirHandle& dir, std::vector<TDirEntry>* entries) {
  // The system's order is not relied on; sorting here makes listings of the same tree come out in
  // the same order.
  if (!FileSystem()->ListDirAt(dir, entries))
    return false;
  std::sort(entries->begin(), entries->end(),
            [](const TDirEntry& a, const TDirEntry& b) {
              return CompareNames(a.Name, b.Name) < 0;
            });
  return true;
}

// ListTreeAt below the open directory top. The way down is kept on the
// heap, one level for each directory entered and not yet done, so the depth
// of a tree is bounded by the directories the system lets us hold open
// (drReadFailed beyond that), never by the stack.
TDeclsResult ListTreeBelow(TDirHandle& top, const std::string& pattern,
                           bool recurse, int attrs, TTreeListing* listing) {
  struct TLevel {
    // Owned closes the directory when its level goes. Dir is what the walk uses, since for top
    // there is nothing owned.
    std::unique_ptr<TDirHandle> Owned;  // null for top, held by the caller
    TDirHandle* Dir;
    int Index;  // in listing->Dirs; -1 for top
    std::string Prefix;
    std::vector<TDirEntry> Entries;
    size_t Next;  // the entry to look at next for a subdirectory
  };
  std::vector<TLevel> path;
  // Lists dir and appends what it admits; the level is kept to be
  // descended from when the listing recurses.
  auto enter = [&](TDirHandle* dir, std::unique_ptr<TDirHandle> owned,
                   int index, std::string prefix) {
    std::vector<TDirEntry> entries;
    if (!SortedEntries(*dir, &entries)) {
      listing->FailedAt = prefix;
      return false;
    }
    // The matches of a directory are all appended before any of its subdirectories is entered. The
    // pattern filters what is listed, not where the walk goes: with "*.txt" a directory "src" is
    // still searched.
    for (const TDirEntry& entry : entries)
      if (Admitted(entry, attrs) && MatchesMask(entry.Name, pattern))
        listing->Entries.push_back(TTreeListing::TEntry{
            // The prefix length marks where the own name starts in the relative path: for "a/x" it
            // is 2.
            prefix + entry.Name, prefix.size(), entry.Kind, index});
    // Without recursion path stays empty, so the loop below ends at once.
    if (recurse)
      path.push_back(TLevel{std::move(owned), dir, index, std::move(prefix),
                            std::move(entries), 0});
    return true;
  };
  if (!enter(&top, nullptr, -1, std::string()))
    return drReadFailed;
  while (!path.empty()) {
    TLevel& level = path.back();
    // Popping a finished level closes its directory before the next sibling is opened, so the
    // handles held are those on the current way down.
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
    std::string prefix = level.Prefix + entry.Name + kPathDelim;
    if (!sub) {
      listing->FailedAt = prefix;
      return drReadFailed;
    }
    // Added before the directory is listed, so that its entries can refer to it. For "a" and "a/b"
    // Dirs holds {-1, "a"} and {0, "b"}, and a file in "b" gets index 1.
    listing->Dirs.push_back(TTreeListing::TDir{level.Index, entry.Name});
    // Taken before sub is moved from; the handle keeps its address while path grows and moves its
    // levels.
    TDirHandle* dir = sub.get();
    // This call pushes onto path, which may move the levels, so level and entry must not be used
    // after it.
    if (!enter(dir, std::move(sub), static_cast<int>(listing->Dirs.size()) - 1,
               std::move(prefix)))
      return drReadFailed;
  }
  return drOk;
}

// The checks both listings make before they enumerate.
TDeclsResult CheckListing(const std::string& search, const std::string& dir,
                          TStringList* list) {
  if (dir.empty())
    return drEmptyName;
  // The order of the tests decides which code is returned: a missing directory is reported before
  // a null list.
  if (!DirectoryExists(ExcludeTrailingPathDelimiter(search)))
    return drDirNotFound;
  if (list == nullptr)
    return drNullArgument;
  return drOk;
}

}  // namespace

bool MatchesMask(const std::string& name, const std::string& pattern) {
  // "*.*" takes names without a dot as well, which the matching below would refuse.
  if (pattern == "*.*" || pattern == "*")
    return true;
  // Iterative wildcard match with one point of backtracking.
  size_t n = 0, p = 0, star = std::string::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++n;
      ++p;
    } else if (p < pattern.size() && pattern[p] == '*') {
      // The star first stands for nothing; resume remembers where the name has to be taken up
      // again if that fails.
      star = p++;
      resume = n;
    } else if (star != std::string::npos) {
      // On a mismatch the latest star swallows one more byte. With "*ab" and "aab" the first try
      // fails at the second 'a'; p goes back to 1 and n to 1, and the rest matches. Earlier stars
      // need no second try, as the latest one can take up any bytes between.
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  // Stars left over may stand for nothing; any other pattern byte left means the name was too
  // short.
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
  // A mask without a directory part, such as "*.txt", searches the current directory, and the
  // listed paths then start with it.
  if (dir.empty()) {
    dir = GetCurrentDir();
    if (dir.empty())
      return drEmptyName;
  }
  std::string pattern = ExtractNameExt(clean);
  if (pattern.empty())
    return drEmptyMask;
  // A recursive listing also returns matching directories, a flat one leaves them out.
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
  TTreeListing listing;
  r = ListTreeBelow(*handle, pattern, recurse, attrs, &listing);
  // Added even when the walk failed: the list then holds what was found before the failure, and r
  // tells that it is incomplete.
  for (const TTreeListing::TEntry& entry : listing.Entries)
    list->Add(search + entry.Relative, static_cast<int>(entry.Kind));
  return r;
}

TDeclsResult ListTreeAt(TDirHandle& dir, const std::string& pattern,
                        bool recurse, TTreeListing* listing) {
  return ListTreeBelow(dir, pattern, recurse, recurse ? kListAll : kListFiles,
                       listing);
}

TDeclsResult ListDirectoriesAt(TDirHandle& dir, const std::string& prefix,
                               bool recurse, TStringList* list) {
  std::vector<TDirEntry> entries;
  if (!SortedEntries(dir, &entries))
    return drReadFailed;
  for (const TDirEntry& entry : entries) {
    // Hidden directories pass this test and are also entered below, unlike in ListTreeBelow.
    if (entry.Kind != TEntryKind::kDirectory || !Admitted(entry, kListAll))
      continue;
    std::string path = prefix + entry.Name;
    list->Add(path, static_cast<int>(entry.Kind));
    if (recurse) {
      std::unique_ptr<TDirHandle> sub =
          FileSystem()->OpenDirAt(dir, entry.Name);
      if (!sub)
        return drReadFailed;
      // Each depth keeps a call and an open directory until its subtree is done. A directory comes
      // before its contents, and those before its next sibling; on failure the paths already added
      // stay in the list.
      TDeclsResult r = ListDirectoriesAt(*sub, path + kPathDelim, true, list);
      if (r != drOk)
        return r;
    }
  }
  return drOk;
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
  // Passing search as the prefix makes the listed paths start with the directory as it was given.
  return ListDirectoriesAt(*handle, search, recurse, list);
}
