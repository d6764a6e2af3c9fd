#include "platform/Terminal.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <io.h>
#include <stdio.h>

bool StandardErrorIsTerminal() {
  return _isatty(_fileno(stderr)) != 0;
}

int TerminalColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info))
    return 0;
  // The window, not the buffer: a line wider than the window scrolls out
  // of sight even where the buffer is wider and does not wrap it.
  return info.srWindow.Right - info.srWindow.Left + 1;
}

void IgnoreBrokenPipe() {}
