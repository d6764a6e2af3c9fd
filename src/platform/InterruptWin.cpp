/*
 * Turns console control events into a pending signal number that the work polls with
 * PendingInterrupt, for as long as a TNoteInterrupts lives.
 */
#include "platform/Interrupt.h"

#include <windows.h>

#include <atomic>
#include <csignal>

namespace {

std::atomic<int> g_pending{0};

BOOL WINAPI Note(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      g_pending = SIGINT;
      return TRUE;
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      g_pending = SIGTERM;
      return TRUE;
    // FALSE hands the remaining events to the next handler registered in the process.
    default:
      return FALSE;
  }
}

}  // namespace

TNoteInterrupts::TNoteInterrupts() {
  g_pending = 0;
  SetConsoleCtrlHandler(Note, TRUE);
}

TNoteInterrupts::~TNoteInterrupts() {
  SetConsoleCtrlHandler(Note, FALSE);
}

int PendingInterrupt() {
  return g_pending;
}

void EndByInterrupt(int) {
  // STATUS_CONTROL_C_EXIT, as a console program ended by Ctrl-C reports.
  ExitProcess(0xC000013AU);
}
