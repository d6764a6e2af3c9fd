// The front end: reads the command line, prints the transcript and the
// failure line, and runs the verb the command names (Verbs.h), which
// drives the one engine object of the run.

#ifndef DECLS_MAIN_H_
#define DECLS_MAIN_H_

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "Common.h"
#include "Console.h"

// The arguments of the run a lone argument stands for (a file or folder
// dropped on the program, or opened with it): one argument longer than one
// character that names an existing file F unpacks it, as "u F D" with D the
// directory "_" + F's name in F's own directory; one that names an existing
// directory "_NAME" packs it, as "p F _NAME" with F the file NAME in the
// directory's own parent. D and F are full paths. Any other arguments are
// returned as they are (a lone one then shows the usage).
std::vector<std::string> DroppedArgs(const std::vector<std::string>& args);

// One run: args are the command-line arguments after the program itself,
// exeName the program's own file name (shown in the usage text). The paths
// among them are spelled as the system resolves them first (on Windows
// "tree." is "tree", see PlatformSpelling), and a lone argument is read by
// DroppedArgs then; a path with a device name in it (on Windows) is refused
// with drBadName before anything is done. Prints the whole transcript,
// "HAI" to "KTHXBYE", and returns the status of the run.
TDeclsResult RunDecls(const std::vector<std::string>& args,
                      const std::string& exeName, TConsole& console);

// What a status code is called and what it means to a user.
struct TResultInfo {
  TDeclsResult Code;
  const char* Name;     // the enumerator's own name
  const char* Meaning;  // one sentence or two; `...` marks a literal
};

// Every status code of Common.h, in ascending order: the one table the
// README's exit-status table and the man page's EXIT STATUS section give
// row by row (a test holds both to it, the README word for word, the man
// page without the `` marks). A new code gets a row here, in the README's
// table and in the man page.
inline constexpr TResultInfo kResultTable[] = {
    {drOk, "drOk", "Success."},
    {drUnknownCommand, "drUnknownCommand",
     "The command is one character but none of p, u, l, t, d, a in either "
     "case."},
    {drInputMissing, "drInputMissing",
     "Unpack: the input file does not exist."},
    {drUnpackerNoMemory, "drUnpackerNoMemory",
     "Unpack: no memory for the unpacker."},
    {drUsageShown, "drUsageShown",
     "Fewer than two arguments; the usage text was printed."},
    {drCommandNotLetter, "drCommandNotLetter",
     "The command is longer than one character."},
    {drOutOfMemory, "drOutOfMemory",
     "Memory for a list, buffer or object could not be had."},
    {drNoData, "drNoData",
     "Nothing to work on, e.g. a block directory without entry files, or a "
     "tree to pack without a float or a block."},
    {drNoFloatTable, "drNoFloatTable", "A float count without a float table."},
    {drOpenFailed, "drOpenFailed", "A file cannot be opened for reading."},
    {drCreateFailed, "drCreateFailed",
     "A file cannot be created (also: the output name is a directory or a "
     "symbolic link that leads to no file, or the new output cannot be given "
     "the old one's permission bits)."},
    {drReadFailed, "drReadFailed",
     "A file or directory cannot be read whole; a packed file shorter than "
     "its header or float table; pack: an entry file larger than an entry can "
     "be (2 GiB), a float file with more values than the header can count."},
    {drWriteFailed, "drWriteFailed",
     "A write fails (disk full, late write error); also a run that did its "
     "work but could not write its transcript to standard output."},
    {drFileNotFound, "drFileNotFound", "The named file does not exist."},
    {drEmptyMask, "drEmptyMask", "A listing mask has no name part."},
    {drBadHeader, "drBadHeader",
     "The first header word of the packed file is not zero."},
    {drBadTextSection, "drBadTextSection",
     "The text section is malformed or cut short."},
    {drFileExists, "drFileExists", "A file exists and may not be overwritten."},
    {drDeleteFailed, "drDeleteFailed",
     "An existing output cannot be removed or replaced."},
    {drBadFileNumber, "drBadFileNumber",
     "A file in a block directory has no entry number before its first `_`."},
    {drDirNotFound, "drDirNotFound", "A directory does not exist."},
    {drBadDirNumber, "drBadDirNumber",
     "A trunk or block directory lacks its number."},
    {drCreateDirFailed, "drCreateDirFailed",
     "A directory of the tree cannot be made, would lie outside it, or (on "
     "Windows) would not be named as spelled."},
    {drUnsafeTarget, "drUnsafeTarget",
     "Unpack refused to remove a directory holding the input or the current "
     "directory."},
    {drBadName, "drBadName",
     "Pack: a name in the tree that the packed format cannot carry (a line "
     "feed or carriage return in a block's directory names, or a `..` part "
     "between `/` or `\\` that unpack would refuse); on Windows, a given "
     "path with a device name in it (`NUL`, `COM1.dir`)."},
    {drNullArgument, "drNullArgument",
     "A required argument is missing (internal)."},
    {drBadLength, "drBadLength", "A length line of 0 or less."},
    {drEmptyName, "drEmptyName", "A file or directory name is empty."},
    {drDiffer, "drDiffer",
     "Compare: the two sides differ (they would not pack to the same "
     "bytes)."},
    {drConflicts, "drConflicts",
     "Apply: conflicts are left: a tree holds them marked, listed in "
     "`_conflicts.txt` (pack and test refuse such a tree), or a packed file "
     "was not written."},
};

// The row of code in kResultTable; null for a value that is no code.
const TResultInfo* FindResult(TDeclsResult code);

// The exit status of a result on POSIX, where 8 bits arrive: the groups
// are moved so that no failure arrives as 0 or 1 and no two codes collide:
// 1 to 7 stay, 0x8000 + k (the comparisons) becomes 8 + k, 0x100 + k
// 10 + k, 0x1000 + k 32 + k, 0x2000 + k 64 + k, 0x4000 + k 96 + k. 255 for
// a value that is no code.
int PosixExitStatus(TDeclsResult result);

// The process exit status for a result: the whole code on Windows,
// PosixExitStatus elsewhere.
int ExitStatus(TDeclsResult result);

#endif  // DECLS_MAIN_H_
