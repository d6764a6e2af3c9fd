// The front end: reads the command line, prints the transcript, removes old
// output and drives the one engine object of the run.

#ifndef DECLS_MAIN_H_
#define DECLS_MAIN_H_

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "Common.h"

// Where the transcript goes: standard output in the program, a string in a
// test.
class TConsole {
 public:
  virtual ~TConsole() = default;
  virtual void Write(const std::string& text) = 0;
  // Standard error: the one line a failed run ends with.
  virtual void Error(const std::string& text) = 0;
  // Whether a progress line is shown at all: only to a person at a
  // terminal, never to a script, a pipe or a file.
  virtual bool ShowsProgress() { return false; }
  // Draws text as the progress line, over the one before; an empty text
  // erases it. The next Write or Error erases it first, so that the
  // transcript reads as it does without progress.
  virtual void Progress(const std::string&) {}
};

// The engines' counts as a progress line on the console: the stage, the
// entries done (of the total, where known), the bytes, and the seconds
// since the stage began. Drawn when a stage begins and then at most ten
// times a second.
class TProgressMeter : public TProgress {
 public:
  // now gives the seconds of a steady clock.
  TProgressMeter(TConsole& console, std::function<double()> now);
  void Begin(const char* stage, int64_t totalItems,
             int64_t totalBytes) override;
  void Advance(int64_t items, int64_t bytes) override;

 private:
  void Draw(double now);

  TConsole& console_;
  std::function<double()> now_;
  const char* stage_ = "";
  int64_t items_ = 0, totalItems_ = 0, bytes_ = 0, totalBytes_ = 0;
  double started_ = 0, drawn_ = 0;
};

// The text of a progress line.
std::string ProgressText(const char* stage, int64_t items, int64_t totalItems,
                         int64_t bytes, int64_t totalBytes, double seconds);

// The program's console: a C stream, flushed after every write, so that a
// pipe or a log file holds each transcript line as soon as it is printed
// (and a run that is killed leaves the lines it got to). The bytes are the
// same as without the flushes.
class TStreamConsole : public TConsole {
 public:
  // The transcript goes to stream, the failure line and the progress line
  // to errors. columns tells the width of the terminal errors shows on, 0
  // when not known; when it is not given, that is standard error's
  // terminal for standard error, and not known for any other stream.
  explicit TStreamConsole(FILE* stream, FILE* errors = stderr,
                          std::function<int()> columns = nullptr);
  void Write(const std::string& text) override;
  // Goes to standard error, after what stream holds.
  void Error(const std::string& text) override;
  // errors is standard error, and that is a terminal.
  bool ShowsProgress() override;
  void Progress(const std::string& text) override;
  // Whether a write or a flush failed: the stream is full or closed, or
  // nobody reads the pipe, and the transcript is not whole.
  bool Failed() const { return failed_; }
  // Why the first write that failed did, in the system's words; empty
  // while none failed.
  const std::string& LostBecause() const { return lostBecause_; }

 private:
  void EraseProgress();
  // The columns a progress line may take: one less than the terminal has,
  // so the cursor never wraps to a new line that a CR cannot take back.
  size_t ProgressRoom() const;

  FILE* stream_;
  FILE* errors_;
  std::function<int()> columns_;
  bool failed_ = false;
  std::string lostBecause_;
  size_t progressWidth_ = 0;  // of the progress line shown; 0 for none
};

// Prints text followed by a line feed; an empty text prints nothing.
void PrintLine(TConsole& console, const std::string& text);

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
     "The command is one character but none of p, P, u, U, d, D."},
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
