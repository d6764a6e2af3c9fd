#include "platform/Interrupt.h"

#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

namespace {

const int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int kCount = sizeof kInterrupts / sizeof kInterrupts[0];

sigset_t InterruptSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int signo : kInterrupts)
    sigaddset(&set, signo);
  return set;
}

// ---- The armed file.

// What the interrupts did before the file was first armed, and the file.
// The name is copied in while the flag is down, so the handler never sees
// half of it; the handler only calls what a signal handler may call.
struct sigaction g_previousAction[kCount];
bool g_handlerInstalled = false;
char g_interruptPath[PATH_MAX];
volatile sig_atomic_t g_interruptArmed = 0;

// The interrupts held by HoldInterrupts on this thread, how many calls
// hold them, and the signal mask to go back to.
thread_local int t_holds = 0;
thread_local sigset_t t_unheldMask;

void RemoveAndReraise(int signo) {
  // The other interrupts wait while this runs (they are in its mask), and
  // find the file no longer theirs: once removed, the name may be another
  // pack's.
  if (g_interruptArmed)
    unlink(g_interruptPath);
  g_interruptArmed = 0;
  // The default action, taken once this handler returns: the signal is
  // blocked until then.
  signal(signo, SIG_DFL);
  raise(signo);
}

// ---- The noted interrupt.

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

void RemoveOnInterrupt(const std::string& path) {
  g_interruptArmed = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (path.empty() || path.size() >= sizeof g_interruptPath) {
    if (g_handlerInstalled) {
      for (int i = 0; i < kCount; ++i)
        sigaction(kInterrupts[i], &g_previousAction[i], nullptr);
      g_handlerInstalled = false;
    }
  } else {
    memcpy(g_interruptPath, path.c_str(), path.size() + 1);
    if (!g_handlerInstalled) {
      struct sigaction action;
      memset(&action, 0, sizeof action);
      action.sa_handler = RemoveAndReraise;
      action.sa_mask = InterruptSet();
      for (int i = 0; i < kCount; ++i) {
        sigaction(kInterrupts[i], nullptr, &g_previousAction[i]);
        // An interrupt ignored on purpose (nohup) stays ignored.
        if (g_previousAction[i].sa_handler != SIG_IGN)
          sigaction(kInterrupts[i], &action, nullptr);
      }
      g_handlerInstalled = true;
    }
    std::atomic_signal_fence(std::memory_order_seq_cst);
    g_interruptArmed = 1;
  }
  TellInterruptWatch(path);
}

void HoldInterrupts(bool hold) {
  if (hold) {
    if (t_holds++ == 0) {
      sigset_t interrupts = InterruptSet();
      pthread_sigmask(SIG_BLOCK, &interrupts, &t_unheldMask);
    }
  } else if (t_holds > 0 && --t_holds == 0) {
    // One that came meanwhile is taken here, before this returns.
    pthread_sigmask(SIG_SETMASK, &t_unheldMask, nullptr);
  }
}

int InterruptHolds() {
  return t_holds;
}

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
