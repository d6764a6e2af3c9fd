// What the front end asks the system about the console: whether it talks
// to a person, and how wide the person's terminal is; and how a write to a
// reader that has gone ends.

#ifndef DECLS_PLATFORM_TERMINAL_H_
#define DECLS_PLATFORM_TERMINAL_H_

// True when standard error is a terminal (a console window on Windows),
// not a file or a pipe.
bool StandardErrorIsTerminal();

// The width in columns of the terminal (the console window on Windows)
// standard error shows on, as it is now: a person may resize it at any
// time. 0 when standard error is no terminal or its width is not known.
int TerminalColumns();

// From now on a write to a pipe whose reader has gone (as "decls u F | head
// -1") fails with an error, as a write to a closed or full file does,
// instead of ending the process by SIGPIPE. Nothing on Windows, where such
// a write fails already.
void IgnoreBrokenPipe();

#endif  // DECLS_PLATFORM_TERMINAL_H_
