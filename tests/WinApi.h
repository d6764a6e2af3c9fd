// <windows.h> for the tests that call the system themselves, lean, without
// its min and max macros, and without the macros it makes of names of ours.

#ifndef DECLS_TESTS_WINAPI_H_
#define DECLS_TESTS_WINAPI_H_

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

// Names of ours that <windows.h> turns into its A/W calls.
#undef DeleteFile

#endif  // DECLS_TESTS_WINAPI_H_
