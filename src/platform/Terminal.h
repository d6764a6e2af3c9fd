// Whether the program talks to a person: the one question about the
// console that the front end asks the system.

#ifndef DECLS_PLATFORM_TERMINAL_H_
#define DECLS_PLATFORM_TERMINAL_H_

// True when standard error is a terminal (a console window on Windows),
// not a file or a pipe.
bool StandardErrorIsTerminal();

#endif  // DECLS_PLATFORM_TERMINAL_H_
