#include "platform/Terminal.h"

#include <signal.h>
#include <unistd.h>

bool StandardErrorIsTerminal() {
  return isatty(STDERR_FILENO) == 1;
}

void IgnoreBrokenPipe() {
  signal(SIGPIPE, SIG_IGN);
}
