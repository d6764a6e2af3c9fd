// The front end: reads the command line, prints the transcript, removes old
// output and drives the one engine object of the run.

#ifndef DECLS_MAIN_H_
#define DECLS_MAIN_H_

#include <cstdio>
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
};

// The program's console: a C stream, flushed after every write, so that a
// pipe or a log file holds each transcript line as soon as it is printed
// (and a run that is killed leaves the lines it got to). The bytes are the
// same as without the flushes.
class TStreamConsole : public TConsole {
 public:
  explicit TStreamConsole(FILE* stream) : stream_(stream) {}
  void Write(const std::string& text) override;
  // Goes to standard error, after what stream holds.
  void Error(const std::string& text) override;
  // Whether a write or a flush failed: the stream is full or closed, and
  // the transcript is not whole.
  bool Failed() const { return failed_; }

 private:
  FILE* stream_;
  bool failed_ = false;
};

// Prints text followed by a line feed; an empty text prints nothing.
void PrintLine(TConsole& console, const std::string& text);

// One run: args are the command-line arguments after the program itself,
// exeName the program's own file name (shown in the usage text). Prints the
// whole transcript, "HAI" to "KTHXBYE", and returns the status of the run.
TDeclsResult RunDecls(const std::vector<std::string>& args,
                      const std::string& exeName, TConsole& console);

// The process exit status for a result. Windows carries the whole code; on
// POSIX, where 8 bits arrive, the groups are moved so that no failure
// arrives as 0 or 1 and no two codes collide: 1 to 7 stay, 0x100 + k
// becomes 10 + k, 0x1000 + k 32 + k, 0x2000 + k 64 + k, 0x4000 + k 96 + k.
int ExitStatus(TDeclsResult result);

#endif  // DECLS_MAIN_H_
