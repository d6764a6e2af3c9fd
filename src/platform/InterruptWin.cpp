#include "platform/Interrupt.h"

#include <windows.h>

#include <atomic>
#include <csignal>

namespace {

std::atomic<int> g_pending{0};
// Set whenever no guard lives (manual reset): what a guarded run made is
// taken back by then, or never was.
HANDLE g_released = CreateEventW(nullptr, TRUE, TRUE, nullptr);

BOOL WINAPI Note(DWORD event) {
  return HandleConsoleEvent(event, kClosingWait) ? TRUE : FALSE;
}

}  // namespace

bool HandleConsoleEvent(unsigned long event, unsigned long waitMs) {
  switch (event) {
    case CTRL_C_EVENT:
      g_pending = SIGINT;
      return true;
    case CTRL_BREAK_EVENT:
      g_pending = SIGTERM;
      return true;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The system ends the process as soon as this returns, and a few
      // seconds after the event at the latest: the run is given that time
      // to take back what it made, as on Ctrl-C, and ends itself then.
      g_pending = SIGTERM;
      if (g_released)
        WaitForSingleObject(g_released, waitMs);
      return true;
    default:
      return false;
  }
}

TNoteInterrupts::TNoteInterrupts() {
  g_pending = 0;
  if (g_released)
    ResetEvent(g_released);
  SetConsoleCtrlHandler(Note, TRUE);
}

TNoteInterrupts::~TNoteInterrupts() {
  SetConsoleCtrlHandler(Note, FALSE);
  if (g_released)
    SetEvent(g_released);
}

int PendingInterrupt() {
  return g_pending;
}

void EndByInterrupt(int) {
  // STATUS_CONTROL_C_EXIT, as a console program ended by Ctrl-C reports.
  ExitProcess(0xC000013AU);
}
