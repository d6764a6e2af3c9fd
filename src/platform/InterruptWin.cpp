#include "platform/Interrupt.h"

#include <windows.h>

#include <atomic>
#include <csignal>
#include <mutex>

#include "platform/Mutex.h"
#include "platform/RealFileSystem.h"

namespace {

// ---- The armed file.

// Held by the steps that HoldInterrupts holds together, and taken by the
// console handler before it looks at the armed file: an event waits for
// those steps to end. It guards no data but that stretch of steps, taken
// in one call and let go of in another, so it is a plain one.
std::mutex g_holdMutex;
thread_local int t_holds = 0;  // of the calling thread
// The file a console event removes (in the system's name), or empty.
TMutex g_armedMutex;
std::wstring g_armed GUARDED_BY(g_armedMutex);
std::once_flag g_removerInstalled;

// The console handler of RemoveOnInterrupt, on a thread of its own: every
// event that ends a console program (Ctrl-C, Ctrl-Break, the closing of the
// window, a logoff, a shutdown) removes the armed file and ends the process
// as Ctrl-C would; with none armed, the next handler (or the system's)
// takes the event. The file is open for writing, shared for removal alone:
// its name goes now, or where removal with POSIX semantics is missing, as
// the process's handles close with its end.
BOOL WINAPI RemoveArmedFile(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT &&
      event != CTRL_CLOSE_EVENT && event != CTRL_LOGOFF_EVENT &&
      event != CTRL_SHUTDOWN_EVENT)
    return FALSE;
  std::lock_guard<std::mutex> held(g_holdMutex);
  std::wstring name;
  {
    TMutexLock lock(&g_armedMutex);
    name = g_armed;
  }
  if (name.empty())
    return FALSE;
  DeleteFileW(name.c_str());
  // Not ExitProcess: the threads it stops could hold a lock of the C
  // runtime that its ending waits for.
  TerminateProcess(GetCurrentProcess(), 0xC000013AU);
  return TRUE;
}

// ---- The noted interrupt.

std::atomic<int> g_pending{0};
// Set whenever no guard lives (manual reset): what a guarded run made is
// taken back by then, or never was.
HANDLE g_released = CreateEventW(nullptr, TRUE, TRUE, nullptr);

BOOL WINAPI Note(DWORD event) {
  return HandleConsoleEvent(event, kClosingWait) ? TRUE : FALSE;
}

}  // namespace

void RemoveOnInterrupt(const std::string& path) {
  std::wstring name = path.empty() ? std::wstring() : SystemLongPath(path);
  {
    TMutexLock lock(&g_armedMutex);
    g_armed.swap(name);
  }
  // Installed once and kept: an event that comes while the steps around
  // the release are held waits for them in it, as it waits on POSIX.
  if (!path.empty())
    std::call_once(g_removerInstalled,
                   [] { SetConsoleCtrlHandler(RemoveArmedFile, TRUE); });
  TellInterruptWatch(path);
}

void HoldInterrupts(bool hold) {
  if (hold) {
    if (t_holds++ == 0)
      g_holdMutex.lock();
  } else if (t_holds > 0 && --t_holds == 0) {
    g_holdMutex.unlock();
  }
}

int InterruptHolds() {
  return t_holds;
}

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
