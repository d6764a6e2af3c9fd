#include "platform/InstalledFileSystem.h"

#include "platform/RealFileSystem.h"

namespace {

// The installed file system; null for the real one. Written only by
// TInstallFileSystem, on the thread that runs the engines (main's, or a
// test's), and only while no other thread uses a file system: before the
// engines start their workers and after they have waited for them.
// REQUIRES: every other thread reads it (through FileSystem()) only while
// the installation that set it stands.
TFileSystem* g_installed = nullptr;

}  // namespace

TInstallFileSystem::TInstallFileSystem(TFileSystem* fs)
    : previous_(g_installed) {
  g_installed = fs;
}

TInstallFileSystem::~TInstallFileSystem() {
  g_installed = previous_;
}

TFileSystem* FileSystem() {
  return g_installed ? g_installed : RealFileSystem();
}
