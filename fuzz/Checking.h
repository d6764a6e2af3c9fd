// Shared by the fuzz targets: a file system that forwards to the fake and
// stops the run at the first name that would lead out of the directory it
// is used in, and small helpers.

#ifndef DECLS_FUZZ_CHECKING_H_
#define DECLS_FUZZ_CHECKING_H_

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "FakeFileSystem.h"
#include "platform/ByteBuffer.h"
#include "platform/FileSystem.h"
#include "platform/FileSystemWrapper.h"

// Ends the process with a message: libFuzzer keeps the input as a finding.
[[noreturn]] inline void Finding(const std::string& what) {
  fprintf(stderr, "finding: %s\n", what.c_str());
  abort();
}

// Forwards every operation to the fake. A name given relative to an open
// directory must be one component that is not "." or ".."; a path must
// have no ".." component.
class TCheckingFileSystem : public TFileSystemWrapper {
 public:
  explicit TCheckingFileSystem(TFakeFileSystem* fs) : TFileSystemWrapper(fs) {}

  std::unique_ptr<TDirHandle> OpenDir(const std::string& path,
                                      bool followLink) override {
    Path(path);
    return Target()->OpenDir(path, followLink);
  }
  std::unique_ptr<TDirHandle> OpenDirAt(TDirHandle& dir,
                                        const std::string& name) override {
    // "." is how a caller opens a directory it holds once more.
    if (name != ".")
      Name(name);
    return Target()->OpenDirAt(dir, name);
  }
  TEntryKind StatAt(TDirHandle& dir, const std::string& name,
                    TFileIdentity* id) override {
    Name(name);
    return Target()->StatAt(dir, name, id);
  }
  TMakeDirResult MakeDirAt(TDirHandle& dir, const std::string& name) override {
    if (name != ".")
      Name(name);
    return Target()->MakeDirAt(dir, name);
  }
  bool RemoveFileAt(TDirHandle& dir, const std::string& name) override {
    Name(name);
    return Target()->RemoveFileAt(dir, name);
  }
  bool RemoveDirAt(TDirHandle& dir, const std::string& name) override {
    Name(name);
    return Target()->RemoveDirAt(dir, name);
  }
  std::unique_ptr<TReadFile> OpenReadAt(TDirHandle& dir,
                                        const std::string& name) override {
    Name(name);
    return Target()->OpenReadAt(dir, name);
  }
  TAppendResult AppendFileAt(TDirHandle& dir, const std::string& name,
                             size_t limit, size_t expected,
                             TByteBuffer* data) override {
    Name(name);
    return Target()->AppendFileAt(dir, name, limit, expected, data);
  }
  std::unique_ptr<TWriteFile> OpenWriteAt(TDirHandle& dir,
                                          const std::string& name,
                                          bool exclusive) override {
    Name(name);
    return Target()->OpenWriteAt(dir, name, exclusive);
  }
  TEntryKind Stat(const std::string& path) override {
    Path(path);
    return Target()->Stat(path);
  }
  TEntryKind LinkStat(const std::string& path) override {
    Path(path);
    return Target()->LinkStat(path);
  }
  bool ListDir(const std::string& dir,
               std::vector<TDirEntry>* entries) override {
    Path(dir);
    return Target()->ListDir(dir, entries);
  }
  TMakeDirResult MakeDir(const std::string& path) override {
    Path(path);
    return Target()->MakeDir(path);
  }
  bool RemoveFile(const std::string& path) override {
    Path(path);
    return Target()->RemoveFile(path);
  }
  bool RemoveDir(const std::string& path) override {
    Path(path);
    return Target()->RemoveDir(path);
  }
  std::unique_ptr<TReadFile> OpenRead(const std::string& path) override {
    Path(path);
    return Target()->OpenRead(path);
  }
  std::unique_ptr<TWriteFile> OpenWrite(const std::string& path,
                                        bool exclusive) override {
    Path(path);
    return Target()->OpenWrite(path, exclusive);
  }
  bool Rename(const std::string& from, const std::string& to) override {
    Path(from);
    Path(to);
    return Target()->Rename(from, to);
  }
  bool PermissionsFor(const std::string& path, int* mode) override {
    Path(path);
    return Target()->PermissionsFor(path, mode);
  }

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
};

#endif  // DECLS_FUZZ_CHECKING_H_
