// The console of a run: where the transcript, the failure line and the
// progress line go, and the progress line drawn from the engines' counts.

#ifndef DECLS_CONSOLE_H_
#define DECLS_CONSOLE_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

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

#endif  // DECLS_CONSOLE_H_
