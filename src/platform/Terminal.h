// What the front end asks the system about the console: whether it talks
// to a person, and how wide the person's terminal is; and how a write ends
// that the system would end the process for.

#ifndef DECLS_PLATFORM_TERMINAL_H_
#define DECLS_PLATFORM_TERMINAL_H_

#include <cstdio>
#include <string>

// True when standard error is a terminal (a console window on Windows),
// not a file or a pipe.
bool StandardErrorIsTerminal();

// The width in columns of the terminal (the console window on Windows)
// standard error shows on, as it is now: a person may resize it at any
// time. 0 when standard error is no terminal or its width is not known.
int TerminalColumns();

// From now on a write to a pipe whose reader has gone (as "decls u F | head
// -1"), and one past the limit of a file's size (ulimit -f), fails with an
// error (EPIPE, EFBIG), as a write to a closed or full file does, instead
// of ending the process by SIGPIPE or SIGXFSZ. Nothing on Windows, where
// such a write fails already.
void IgnoreWriteSignals();

// Writes text to stream (standard output or standard error); false when not
// all of it went. As it is on POSIX. On Windows, a console window gets
// every text as UTF-16, which it shows whole (see ConsoleText in
// WideNames.h); a file or a pipe gets the code page's bytes, as it always
// did, and UTF-8 for a text that names a user path the code page cannot
// hold (see ShownText).
bool WriteText(FILE* stream, const std::string& text);

// After the last line of a run. On Windows, when the console window is the
// program's alone (it was started from Explorer, by a double click or a
// dropped file) and standard input is that window, asks for a key there,
// outside the transcript, and waits for it, so the window stays until the
// user has read it. Nothing on POSIX.
void HoldWindowOpen();

#endif  // DECLS_PLATFORM_TERMINAL_H_
