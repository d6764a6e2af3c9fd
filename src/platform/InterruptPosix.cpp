#include "platform/Interrupt.h"

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

namespace {

const int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int kCount = sizeof kInterrupts / sizeof kInterrupts[0];
struct sigaction g_previous[kCount];
bool g_held[kCount];
// Set by the handler on whichever thread the signal lands on, read by the
// work on another: an atomic that needs no lock is safe in a handler.
std::atomic<int> g_pending{0};
static_assert(std::atomic<int>::is_always_lock_free,
              "the handler may only touch a lock-free atomic");

void Note(int sig) {
  g_pending.store(sig);
}

}  // namespace

TNoteInterrupts::TNoteInterrupts() {
  g_pending.store(0);
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = Note;
  sigemptyset(&action.sa_mask);
  // The work's own calls go on where they were: an interrupt is noted, it
  // fails nothing.
  action.sa_flags = SA_RESTART;
  for (int i = 0; i < kCount; ++i) {
    g_held[i] = false;
    if (sigaction(kInterrupts[i], nullptr, &g_previous[i]) != 0)
      continue;
    // One ignored on purpose (nohup) stays ignored.
    if (g_previous[i].sa_handler == SIG_IGN)
      continue;
    g_held[i] = sigaction(kInterrupts[i], &action, nullptr) == 0;
  }
}

TNoteInterrupts::~TNoteInterrupts() {
  for (int i = 0; i < kCount; ++i)
    if (g_held[i])
      sigaction(kInterrupts[i], &g_previous[i], nullptr);
}

int PendingInterrupt() {
  return g_pending.load();
}

void EndByInterrupt(int sig) {
  signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(sig);
  _exit(128 + sig);  // not reached: the default action ends the process
}
