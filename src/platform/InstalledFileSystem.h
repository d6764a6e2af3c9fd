// The one file system the engines and the routines above the seam use:
// the real one, or the one a test installs in its place for a scope.

#ifndef DECLS_PLATFORM_INSTALLEDFILESYSTEM_H_
#define DECLS_PLATFORM_INSTALLEDFILESYSTEM_H_

#include "platform/FileSystem.h"

// Installs a file system for the guard's scope and puts the previous one
// back on destruction.
// REQUIRES: made and ended on the thread that runs the engines, while no
// other thread uses a file system (no engine's workers run).
class TInstallFileSystem {
 public:
  explicit TInstallFileSystem(TFileSystem* fs);
  ~TInstallFileSystem();
  TInstallFileSystem(const TInstallFileSystem&) = delete;
  TInstallFileSystem& operator=(const TInstallFileSystem&) = delete;

 private:
  TFileSystem* previous_;
};

// The installed file system; the real one until something else is installed.
// Any thread may call it while the installation stands.
TFileSystem* FileSystem();

#endif  // DECLS_PLATFORM_INSTALLEDFILESYSTEM_H_
