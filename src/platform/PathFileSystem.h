// Handle calls spelled with paths: the calls relative to an open directory
// for a system that has none of its own (Windows, until it is given real
// handles). An open directory is its path, and each call joins it with the
// name and makes the by-path call, checking the entry's own kind first.
// Unlike handles, a path does not stay with the directory it was opened by:
// one renamed or swapped for a link after it was opened is not followed.

#ifndef DECLS_PLATFORM_PATHFILESYSTEM_H_
#define DECLS_PLATFORM_PATHFILESYSTEM_H_

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/FileSystem.h"

// The by-path calls stay for the deriving file system to give.
class TPathFileSystem : public TFileSystem {
 public:
  std::unique_ptr<TDirHandle> OpenDir(const std::string& path,
                                      bool followLink) override;
  std::unique_ptr<TDirHandle> OpenDirAt(TDirHandle& dir,
                                        const std::string& name) override;
  // Zero: a path tells no identity.
  TFileIdentity Identity(TDirHandle& dir) override;
  TEntryKind StatAt(TDirHandle& dir, const std::string& name,
                    TFileIdentity* id) override;
  bool ListDirAt(TDirHandle& dir, std::vector<TDirEntry>* entries) override;
  TMakeDirResult MakeDirAt(TDirHandle& dir, const std::string& name) override;
  bool RemoveFileAt(TDirHandle& dir, const std::string& name) override;
  bool RemoveDirAt(TDirHandle& dir, const std::string& name) override;
  std::unique_ptr<TReadFile> OpenReadAt(TDirHandle& dir,
                                        const std::string& name) override;
  TAppendResult AppendFileAt(TDirHandle& dir, const std::string& name,
                             size_t limit, TByteBuffer* data) override;
  std::unique_ptr<TWriteFile> OpenWriteAt(TDirHandle& dir,
                                          const std::string& name,
                                          bool exclusive) override;
};

#endif  // DECLS_PLATFORM_PATHFILESYSTEM_H_
