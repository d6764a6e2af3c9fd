// Status codes, and the shared text, path and file utilities of the engines:
// the line scanner, buffer and path tools, whole-file reading and writing and
// the directory listings. Nothing here keeps state or prints.
//
// One header, implemented by idea: Failure.cpp (TFailure), Scanner.cpp,
// Paths.cpp, WholeFiles.cpp and Listings.cpp hold what the engines call;
// ContractOnly.cpp holds what this contract names and no engine calls.

#ifndef DECLS_COMMON_H_
#define DECLS_COMMON_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/FileSystem.h"

class TStringList;

// The outcome of every operation that can fail. drOk is 1, not 0; a test
// for success is always a comparison with drOk. The values are part of the
// interface: they become the exit status (mapped to 8 bits on POSIX).
// Each has its name and meaning in kResultTable (main.h), which the README
// and the man page follow.
using TDeclsResult = int32_t;

enum : TDeclsResult {
  drOk = 0x1,
  drUnknownCommand = 0x2,      // one-character command that is no command
  drInputMissing = 0x3,        // unpack: the input file does not exist
  drUnpackerNoMemory = 0x4,    // unpack: no storage for the unpacker
  drUsageShown = 0x6,          // fewer than two arguments: usage printed
  drCommandNotLetter = 0x7,    // command argument longer than one character
  drOutOfMemory = 0x103,       // a list, buffer, object or stream not obtained
  drNoData = 0x104,            // the object holds nothing to work on
  drNoFloatTable = 0x112,      // float count but no float table
  drOpenFailed = 0x1000,       // a file cannot be opened for reading
  drCreateFailed = 0x1001,     // a file cannot be created for writing
  drReadFailed = 0x1002,       // a file (or directory) cannot be read whole
  drWriteFailed = 0x1003,      // a write fails
  drFileNotFound = 0x1004,     // the named file does not exist
  drEmptyMask = 0x1005,        // a listing mask has no name part
  drBadHeader = 0x100A,        // first header word is not zero
  drBadTextSection = 0x100B,   // the text section is malformed
  drFileExists = 0x1010,       // target exists and overwriting not allowed
  drDeleteFailed = 0x1012,     // existing output cannot be removed or replaced
  drBadFileNumber = 0x1013,    // a block file carries no entry number
  drDirNotFound = 0x2000,      // a directory does not exist
  drBadDirNumber = 0x2001,     // trunk or block directory without its number
  drCreateDirFailed = 0x2004,  // a directory of the tree cannot be made
  drUnsafeTarget = 0x2005,     // unpack target holds the input or current dir
  drBadName = 0x2006,          // a tree name the packed format cannot carry
  drNullArgument = 0x4000,  // a required buffer, list, mask or stream missing
  drBadLength = 0x4001,     // a negative length where none is allowed
  drEmptyName = 0x4006,     // a file or directory name is empty
  // Comparisons: no failure, but an outcome a script tells apart from drOk.
  drDiffer = 0x8000,     // the two sides compared would not pack the same
  drConflicts = 0x8001,  // an apply left conflicts to resolve
};

// Where and why an operation failed, for the one line a failed run prints
// on standard error. The first failure noted is kept; later notes (of the
// cleanup after it, say) do not replace it.
struct TFailure {
  TDeclsResult Code = drOk;  // of the failure noted; drOk while none is
  std::string Path;          // see InTree; may be empty
  bool InTree = false;       // Path lies below the directory of the run ("" is
                             // that directory); otherwise Path is a file's name
                             // as it was given
  std::string Reason;        // plain words, or the system's text for its error

  bool Noted() const { return !Reason.empty(); }
  void Clear() { *this = TFailure(); }
  // Notes a path below the directory of the run, and returns code.
  TDeclsResult InDir(TDeclsResult code, const std::string& path,
                     const std::string& reason);
  // Notes a file named as given, and returns code.
  TDeclsResult InFile(TDeclsResult code, const std::string& path,
                      const std::string& reason);
  // Takes over what other noted, unless a failure is noted already;
  // returns code.
  TDeclsResult From(TDeclsResult code, const TFailure& other);

 private:
  TDeclsResult Note(TDeclsResult code, const std::string& path, bool inTree,
                    const std::string& reason);
};

// How far long work has got, told by the engines as they go; the front end
// shows it to a person at a terminal. The engines only count.
class TProgress {
 public:
  virtual ~TProgress() = default;
  // A stage of work begins: what it is ("Unpacking"), and the items and
  // bytes it will take in all, each 0 when not known.
  virtual void Begin(const char* stage, int64_t totalItems,
                     int64_t totalBytes) = 0;
  // items and bytes more are done.
  virtual void Advance(int64_t items, int64_t bytes) = 0;
};

// ---------------------------------------------------------------------------
// Line scanner. A text is the bytes from a position up to end (exclusive);
// it also ends at its first NUL. No byte at or beyond end is ever read, so a
// text held without terminator is walked safely. A null position means "no
// position": the text has ended.

// True when p is null, at the end of the text (end or NUL), or on LF or CR.
bool IsLineEnd(const char* p, const char* end);
// True when p is null or on LF or CR; false at the end of the text.
bool IsLineBreak(const char* p, const char* end);
// The bytes from p up to the next line end.
size_t LineLength(const char* p, const char* end);
// Copies the line at src into dst (room for capacity bytes) and ends it with
// NUL; returns the number of bytes copied. Returns -1 when src or dst is
// null, and -2 when the line does not fit (capacity - 1 bytes at most);
// then dst holds the empty string.
int CopyLine(const char* src, const char* end, char* dst, int capacity);
// The first byte of the next non-empty line: passes the rest of the current
// line and every LF and CR after it. Null when the text ends first.
const char* NextLine(const char* p, const char* end);
// Reads a decimal integer at the front of the line at p as C's "%d" does:
// leading white space skipped, an optional sign, at least one digit,
// anything after the digits ignored. False when the line holds no such
// number or its value does not fit 32 bits.
bool ScanInt(const char* p, const char* end, int32_t* value);

// ---------------------------------------------------------------------------
// Buffers and strings. The buffers returned are NUL-terminated and owned by
// the receiver.

// A copy of s; null when s is null or memory is short.
std::unique_ptr<char[]> DupString(const char* s);
// A copy of s without any byte c. On success s is released (left null); on
// failure (s null, memory short) null is returned and s is untouched.
std::unique_ptr<char[]> StripChar(std::unique_ptr<char[]>& s, char c);
// A copy of s with every byte find replaced by put.
std::string ReplaceChar(const std::string& s, char find, char put);
// A block name's '/' turned into this platform's path separator (a no-op
// where that is '/').
std::string SlashesToBackslashes(const std::string& s);
// This platform's path separator turned into the block name's '/'; a trail
// byte of the name's code page (NameChars) stays.
std::string BackslashesToSlashes(const std::string& s);

// ---------------------------------------------------------------------------
// Paths. The splitter sees '/' as the separator, and on Windows '\\' and a
// leading drive "X:" as well, where a byte begins a character of the ANSI
// code page (a trail byte is never a separator). Nothing is cut to a fixed
// length.

// The final component of path: name and extension. Empty when path ends in
// a separator or its final component is "." or "..".
std::string ExtractNameExt(const std::string& path);
// Everything before the final component, trailing separator included.
std::string ExtractDriveDir(const std::string& path);
// Whether path, from offset from on, has a component that is exactly "..".
// Both '/' and '\\' separate here, on every platform, so that a tree made
// on one system is safe to use on the other; a name is read by NameChars().
bool HasParentPart(const std::string& path, size_t from);
// The parts of path, a path below the tree, between its separators (the
// platform's, or with bothSeparators '/' and '\\' on every platform, as a
// list written on another system holds them), read by NameChars(); empty
// parts are passed over.
std::vector<std::string> TreePathParts(const std::string& path,
                                       bool bothSeparators = false);

// ---------------------------------------------------------------------------
// Whole files.

// The file's length in bytes; -2 when name is empty, -1 when the file cannot
// be opened.
int64_t GetFileLength(const std::string& name);
// The whole file in a new buffer of *size + 1 bytes, the last one NUL. Null
// (and *size 0) when name is empty, the file cannot be opened, memory is
// short or the file cannot be read whole.
std::unique_ptr<char[]> ReadWholeFile(const std::string& name, int64_t* size);
// ReadWholeFile for the regular file name in the open directory dir, never
// through a link. On failure *why, when given, gets the reason: the file
// system's words for the call that failed, or plain words.
std::unique_ptr<char[]> ReadWholeFileAt(TDirHandle& dir,
                                        const std::string& name, int64_t* size,
                                        std::string* why = nullptr);
// Creates name (replacing an existing file when overwrite is set) and
// writes the length bytes at bytes. A length of 0 writes an empty file.
// Fails, in this order of tests, with drEmptyName, drNullArgument,
// drBadLength (length negative), drFileExists, drCreateFailed, and
// drWriteFailed when the bytes or the close do not go through.
TDeclsResult WriteWholeFile(const std::string& name, const char* bytes,
                            int64_t length, bool overwrite);
// WriteWholeFile, overwriting, for the file name in the open directory dir;
// a link of that name is never written through (drCreateFailed). On
// failure *why, when given, gets the reason, taken at the call that failed.
TDeclsResult WriteWholeFileAt(TDirHandle& dir, const std::string& name,
                              const char* bytes, int64_t length,
                              std::string* why = nullptr);
// Writes the length bytes at bytes to file, then closes it: drWriteFailed
// when the bytes or the close do not go through, with the reason in *why
// when it is given.
TDeclsResult WriteAndClose(TWriteFile& file, const char* bytes, int64_t length,
                           std::string* why = nullptr);

// ---------------------------------------------------------------------------
// Directory listings. They append full paths to list and never sort across
// directories: within one directory entries are appended in ascending name
// order (CompareNames), so the order is the same on every platform. Each
// path's tag holds its TEntryKind. Symbolic links and other entries that are
// neither files nor directories are never listed nor followed; hidden
// entries (Windows only) follow the attribute rule below.

// Attribute bits of a directory entry, and the sets the listings use.
enum : int {
  faReadOnly = 1,
  faHidden = 2,
  faSysFile = 4,
  faVolumeId = 8,
  faDirectory = 16,
  faArchive = 32,
};

// Lists what matches mask (a directory part and a name pattern such as
// "*.*"; double quotes in it are dropped), through all subdirectories when
// recurse is set: then the matching directories are listed too. An empty
// directory part lists the current directory. drNullArgument for a null
// mask or list, drEmptyMask for a mask without pattern, and the results of
// ListFilesIn.
TDeclsResult ListFiles(const char* mask, bool recurse, TStringList* list);
// The worker of ListFiles: the entries of dir that match pattern and that
// attrs admits, then, when recurse is set, everything below each
// subdirectory that is not hidden. drEmptyName for an empty dir,
// drDirNotFound when it is not a directory, drNullArgument for a null list,
// drReadFailed when a directory cannot be enumerated.
TDeclsResult ListFilesIn(const std::string& dir, const std::string& pattern,
                         bool recurse, TStringList* list, int attrs);
// The subdirectories of dir (no trailing separator), each followed by its
// own subdirectories when recurse is set. Errors as ListFilesIn.
TDeclsResult ListDirectories(const std::string& dir, bool recurse,
                             TStringList* list);

// ListDirectories for the open directory dir, each path being prefix and
// the names below dir. passed, when given, gets the links and special
// files of dir itself (not below it), in name order.
TDeclsResult ListDirectoriesAt(TDirHandle& dir, const std::string& prefix,
                               bool recurse, TStringList* list,
                               std::vector<TDirEntry>* passed = nullptr);

// Whether name matches pattern, with '*' for any run of bytes and '?' for
// any one byte; "*.*" matches every name, with or without a dot.
bool MatchesMask(const std::string& name, const std::string& pattern);

#endif  // DECLS_COMMON_H_
