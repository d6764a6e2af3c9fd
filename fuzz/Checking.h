// Shared by the fuzz targets: a file system that forwards to the fake and
// stops the run at the first name that would lead out of the directory it
// is used in, and small helpers.

#ifndef DECLS_FUZZ_CHECKING_H_
#define DECLS_FUZZ_CHECKING_H_

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "FakeFileSystem.h"
#include "platform/FileSystem.h"

// Ends the process with a message: libFuzzer keeps the input as a finding.
[[noreturn]] inline void Finding(const std::string& what) {
  fprintf(stderr, "finding: %s\n", what.c_str());
  abort();
}

// Forwards every operation to the fake. A name given relative to an open
// directory must be one component that is not "." or ".."; a path must
// have no ".." component.
class TCheckingFileSystem : public TFileSystem {
 public:
  explicit TCheckingFileSystem(TFakeFileSystem* fs) : fs_(fs) {}

  std::unique_ptr<TDirHandle> OpenDir(const std::string& path,
                                      bool followLink) override {
    Path(path);
    return fs_->OpenDir(path, followLink);
  }
  std::unique_ptr<TDirHandle> OpenDirAt(TDirHandle& dir,
                                        const std::string& name) override {
    // "." is how a caller opens a directory it holds once more.
    if (name != ".")
      Name(name);
    return fs_->OpenDirAt(dir, name);
  }
  TFileIdentity Identity(TDirHandle& dir) override {
    return fs_->Identity(dir);
  }
  TEntryKind StatAt(TDirHandle& dir, const std::string& name,
                    TFileIdentity* id) override {
    Name(name);
    return fs_->StatAt(dir, name, id);
  }
  bool ListDirAt(TDirHandle& dir, std::vector<TDirEntry>* entries) override {
    return fs_->ListDirAt(dir, entries);
  }
  TMakeDirResult MakeDirAt(TDirHandle& dir, const std::string& name) override {
    if (name != ".")
      Name(name);
    return fs_->MakeDirAt(dir, name);
  }
  bool RemoveFileAt(TDirHandle& dir, const std::string& name) override {
    Name(name);
    return fs_->RemoveFileAt(dir, name);
  }
  bool RemoveDirAt(TDirHandle& dir, const std::string& name) override {
    Name(name);
    return fs_->RemoveDirAt(dir, name);
  }
  std::unique_ptr<TReadFile> OpenReadAt(TDirHandle& dir,
                                        const std::string& name) override {
    Name(name);
    return fs_->OpenReadAt(dir, name);
  }
  std::unique_ptr<TWriteFile> OpenWriteAt(TDirHandle& dir,
                                          const std::string& name,
                                          bool exclusive) override {
    Name(name);
    return fs_->OpenWriteAt(dir, name, exclusive);
  }
  TEntryKind Stat(const std::string& path) override {
    Path(path);
    return fs_->Stat(path);
  }
  TEntryKind LinkStat(const std::string& path) override {
    Path(path);
    return fs_->LinkStat(path);
  }
  bool ListDir(const std::string& dir,
               std::vector<TDirEntry>* entries) override {
    Path(dir);
    return fs_->ListDir(dir, entries);
  }
  TMakeDirResult MakeDir(const std::string& path) override {
    Path(path);
    return fs_->MakeDir(path);
  }
  bool RemoveFile(const std::string& path) override {
    Path(path);
    return fs_->RemoveFile(path);
  }
  bool RemoveDir(const std::string& path) override {
    Path(path);
    return fs_->RemoveDir(path);
  }
  std::unique_ptr<TReadFile> OpenRead(const std::string& path) override {
    Path(path);
    return fs_->OpenRead(path);
  }
  std::unique_ptr<TWriteFile> OpenWrite(const std::string& path,
                                        bool exclusive) override {
    Path(path);
    return fs_->OpenWrite(path, exclusive);
  }
  bool Rename(const std::string& from, const std::string& to) override {
    Path(from);
    Path(to);
    return fs_->Rename(from, to);
  }
  bool Exchange(const std::string& a, const std::string& b) override {
    Path(a);
    Path(b);
    return fs_->Exchange(a, b);
  }
  bool CanReplace(const std::string& path) override {
    return fs_->CanReplace(path);
  }
  std::string CurrentDir() override { return fs_->CurrentDir(); }
  std::string RealPath(const std::string& path) override {
    return fs_->RealPath(path);
  }
  bool PermissionsFor(const std::string& path, int* mode) override {
    Path(path);
    return fs_->PermissionsFor(path, mode);
  }
  void RemoveOnInterrupt(const std::string& path) override {
    fs_->RemoveOnInterrupt(path);
  }
  void HoldInterrupts(bool hold) override { fs_->HoldInterrupts(hold); }

 private:
  static void Name(const std::string& name) {
    if (name.empty() || name == "." || name == ".." ||
        name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
      Finding("a name that is not one component: '" + name + "'");
  }
  static void Path(const std::string& path) {
    size_t start = 0;
    for (size_t i = 0; i <= path.size(); ++i)
      if (i == path.size() || path[i] == '/') {
        if (path.compare(start, i - start, "..") == 0 && i - start == 2)
          Finding("a path with a '..' component: '" + path + "'");
        start = i + 1;
      }
  }

  TFakeFileSystem* fs_;
};

#endif  // DECLS_FUZZ_CHECKING_H_
