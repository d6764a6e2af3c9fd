// Interrupts of the process held back while work is done that must be
// taken back when it stops half way: an interrupt that arrives then is only
// noted, and the work asks for it at points where it can stop cleanly.

#ifndef DECLS_PLATFORM_INTERRUPT_H_
#define DECLS_PLATFORM_INTERRUPT_H_

// While a guard lives, SIGINT, SIGTERM, SIGHUP and SIGQUIT (on Windows
// Ctrl-C, Ctrl-Break and the closing of the console) are noted instead of
// ending the process. One that was ignored when the guard began stays
// ignored. The previous handling comes back with the guard's end; guards
// do not nest. (Pack's temporary file has the other form: its signals are
// blocked for a few steps, and its handler removes the file; see
// TFileSystem::HoldInterrupts. A tree cannot be taken back in a handler, so
// unpack notes them and stops its walk.)
class TNoteInterrupts {
 public:
  TNoteInterrupts();
  ~TNoteInterrupts();
  TNoteInterrupts(const TNoteInterrupts&) = delete;
  TNoteInterrupts& operator=(const TNoteInterrupts&) = delete;
};

// The interrupt noted while one was held back (its signal number), or 0.
// Safe to ask from any thread.
int PendingInterrupt();

// Ends the process by the interrupt sig, as if it had never been caught: a
// shell then reports 128 + sig. On Windows the process ends with the status
// an unhandled Ctrl-C gives.
[[noreturn]] void EndByInterrupt(int sig);

#endif  // DECLS_PLATFORM_INTERRUPT_H_
