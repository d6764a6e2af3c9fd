/*
 * Answers the terminal questions with isatty and ioctl on standard error's descriptor, and writes
 * text unconverted through stdio.
 */
#include "platform/Terminal.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

bool StandardErrorIsTerminal() {
  return isatty(STDERR_FILENO) == 1;
}

int TerminalColumns() {
  struct winsize size;
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0)
    return 0;
  return size.ws_col;  // 0 where the terminal never said
}

void IgnoreWriteSignals() {
  signal(SIGPIPE, SIG_IGN);
  // A program started by exec inherits both ignored signals.
  signal(SIGXFSZ, SIG_IGN);
}

bool WriteText(FILE* stream, const std::string& text) {
  return fwrite(text.data(), 1, text.size(), stream) == text.size();
}

void HoldWindowOpen() {}
