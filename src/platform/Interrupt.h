// Interrupts of the process held back while work is done that must be
// taken back when it stops half way: an interrupt that arrives then is only
// noted, and the work asks for it at points where it can stop cleanly.

#ifndef DECLS_PLATFORM_INTERRUPT_H_
#define DECLS_PLATFORM_INTERRUPT_H_

// While a guard lives, SIGINT, SIGTERM, SIGHUP and SIGQUIT (on Windows Ctrl-C,
// Ctrl-Break, the closing of the console window, a logoff and a shutdown)
// are noted instead of ending the process. One that was ignored when the
// guard began stays ignored. On Windows the system ends the process once
// the handler of the last three returns, and a few seconds after the event
// whatever the handler does, so that handler holds the process until the
// guard has ended (the run has taken back what it made, and ends itself)
// or kClosingWait is up.
// The previous handling comes back with the guard's end; guards do not
// nest. (Pack's temporary file has the other form: its signals are blocked
// for a few steps, and its handler removes the file; see
// TFileSystem::HoldInterrupts. A tree cannot be taken back in a handler, so
// unpack notes them and stops its walk.)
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

// The interrupt noted while one was held back (its signal number), or 0.
// Safe to ask from any thread.
int PendingInterrupt();

// Ends the process by the interrupt sig, as if it had never been caught: a
// shell then reports 128 + sig. On Windows the process ends with the status
// an unhandled Ctrl-C gives.
[[noreturn]] void EndByInterrupt(int sig);

#endif  // DECLS_PLATFORM_INTERRUPT_H_
