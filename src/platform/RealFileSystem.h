// The operating system's own file system: one for each system, each in a
// file of its own (RealFileSystemPosix.cpp, RealFileSystemWin.cpp), picked
// by the build.

#ifndef DECLS_PLATFORM_REALFILESYSTEM_H_
#define DECLS_PLATFORM_REALFILESYSTEM_H_

#include <string>

#include "platform/FileSystem.h"

// The operating system's own file system, alive for the whole process.
// Safe to call from several threads at once; its calls are too.
TFileSystem* RealFileSystem();

// The full path of the running executable (argv0 is the fallback where the
// system cannot tell).
std::string ProgramPath(const char* argv0);

#ifdef _WIN32
// path as the system's wide calls take it: whole, in the "\\?\" form that
// lifts the limit of MAX_PATH. Empty for an empty path.
std::wstring SystemLongPath(const std::string& path);
#endif

#endif  // DECLS_PLATFORM_REALFILESYSTEM_H_
