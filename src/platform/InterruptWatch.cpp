// The tests' watch over the files armed for removal at an interrupt: the
// same on every system, so both forms of the interrupt unit tell it.

#include <utility>

#include "platform/Interrupt.h"
#include "platform/Mutex.h"

namespace {

TMutex g_watchMutex;
TInterruptWatch g_watch GUARDED_BY(g_watchMutex);

}  // namespace

TInterruptWatch WatchRemoveOnInterrupt(TInterruptWatch watch) {
  TMutexLock lock(&g_watchMutex);
  std::swap(g_watch, watch);
  return watch;
}

void TellInterruptWatch(const std::string& path) {
  // Copied out, so that the watch runs without the lock and may set
  // another.
  TInterruptWatch watch;
  {
    TMutexLock lock(&g_watchMutex);
    watch = g_watch;
  }
  if (watch)
    watch(path);
}
