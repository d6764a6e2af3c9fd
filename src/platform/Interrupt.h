// What an interrupt of the process (SIGINT, SIGTERM, SIGHUP or SIGQUIT; on
// Windows Ctrl-C, Ctrl-Break, the closing of the console window, a logoff
// or a shutdown) does to a run that has made something it must not leave
// half made. One that was ignored when the run began to guard its work
// (nohup) stays ignored. There are two forms, for what can be taken back
// in a handler and what cannot:
// - A file is armed: the interrupt removes it and ends the process at
//   once (pack's temporary file, apply's). Steps that make or rename the
//   file and arm or disarm it are held together, so that the interrupt
//   comes before or after them, never between.
// - A tree cannot be taken back in a handler: the interrupt is noted, the
//   work asks for it where it can stop, takes back what it made, and ends
//   the process by it (unpack's replacement of a tree).

#ifndef DECLS_PLATFORM_INTERRUPT_H_
#define DECLS_PLATFORM_INTERRUPT_H_

#include <functional>
#include <string>

// ---- A file removed by an interrupt.

// From now on, until the next call, an interrupt removes the file path and
// then ends the process by that signal, as if it had not been caught (on
// Windows as Ctrl-C would). An empty path, or one longer than the system
// takes, removes nothing. On Windows path is a file OpenWrite made: it is
// shared for removal, and goes although it is still open.
void RemoveOnInterrupt(const std::string& path);

// With hold set, an interrupt of the calling thread waits (its signals are
// blocked; on Windows the console event waits for it) until as many calls
// without it have released it, and is taken then: steps between the two,
// such as making a file and arming its removal, run whole before it.
void HoldInterrupts(bool hold);

// How many holds of HoldInterrupts the calling thread has open now.
int InterruptHolds();

// Holds interrupts while it lives.
class THeldInterrupts {
 public:
  THeldInterrupts() { HoldInterrupts(true); }
  ~THeldInterrupts() { HoldInterrupts(false); }
  THeldInterrupts(const THeldInterrupts&) = delete;
  THeldInterrupts& operator=(const THeldInterrupts&) = delete;
};

// For tests: while set, watch is told of every path RemoveOnInterrupt is
// given, on the thread that gives it, once the removal is armed. An empty
// function ends the watch. Returns the watch it replaces, for a scope to
// put back.
using TInterruptWatch = std::function<void(const std::string& path)>;
TInterruptWatch WatchRemoveOnInterrupt(TInterruptWatch watch);
// Tells the watch, if one is set, of path: RemoveOnInterrupt's last step
// on every system.
void TellInterruptWatch(const std::string& path);

// ---- An interrupt noted, for the work to take back what it made.

// While a guard lives, an interrupt is noted instead of ending the process.
// On Windows the system ends the process once the handler of the closing
// of the console, a logoff or a shutdown returns, and a few seconds after
// the event whatever the handler does, so that handler holds the process
// until the guard has ended (the run has taken back what it made, and ends
// itself) or kClosingWait is up. The previous handling comes back with the
// guard's end; guards do not nest.
class TNoteInterrupts {
 public:
  TNoteInterrupts();
  ~TNoteInterrupts();
  TNoteInterrupts(const TNoteInterrupts&) = delete;
  TNoteInterrupts& operator=(const TNoteInterrupts&) = delete;
};

#ifdef _WIN32
// How long the handler of the closing of the console, a logoff or a
// shutdown holds the process for a guard to end: the time Windows gives a
// console program for the closing of its window (about 5 s).
constexpr unsigned long kClosingWait = 5000;

// What the handler does with event (a CTRL_..._EVENT), on the thread the
// system calls it on: notes Ctrl-C and Ctrl-Break, and returns at once;
// notes the closing of the console, a logoff or a shutdown, and returns
// only once no guard lives or after waitMs. True for the events it takes.
bool HandleConsoleEvent(unsigned long event, unsigned long waitMs);
#endif

// The interrupt noted while a guard lives (its signal number), or 0. Safe
// to ask from any thread.
int PendingInterrupt();

// Ends the process by the interrupt sig, as if it had never been caught: a
// shell then reports 128 + sig. On Windows the process ends with the status
// an unhandled Ctrl-C gives.
[[noreturn]] void EndByInterrupt(int sig);

#endif  // DECLS_PLATFORM_INTERRUPT_H_
