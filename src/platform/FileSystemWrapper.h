// A file system that forwards every call to another, its target. One that
// changes a few calls of another (a test's, to count or to race them)
// derives from it and overrides only those; the rest reach the target as
// they are, so every call it does not change runs the target's own code.

#ifndef DECLS_PLATFORM_FILESYSTEMWRAPPER_H_
#define DECLS_PLATFORM_FILESYSTEMWRAPPER_H_

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/FileSystem.h"

// Each override makes the same call on target_ with the arguments it was given and returns the
// answer unchanged, so the wrapper keeps no state but that pointer. Directory handles and open
// files come back as the target made them, and the calls relative to a directory hand those
// handles straight back to it. Failure reasons need no forwarding: they sit in the one note per
// thread that ErrorText and its siblings read, whichever object they are called on. A call the
// target makes on itself does not come back through an override here.
class TFileSystemWrapper : public TFileSystem {
 public:
  // target is the caller's and outlives the wrapper.
  explicit TFileSystemWrapper(TFileSystem* target) : target_(target) {}

  TFileSystem* Target() const { return target_; }

  // The handle is the target's own, not wrapped. A derived class that returns a handle type of its
  // own must unwrap it in every call that takes a TDirHandle before passing it on.
  std::unique_ptr<TDirHandle> OpenDir(const std::string& path,
                                      bool followLink) override {
    return target_->OpenDir(path, followLink);
  }
  std::unique_ptr<TDirHandle> OpenDirAt(TDirHandle& dir,
                                        const std::string& name) override {
    return target_->OpenDirAt(dir, name);
  }
  TFileIdentity Identity(TDirHandle& dir) override {
    return target_->Identity(dir);
  }
  // id may be null, as when SwapIn looks for a free name, so an override that reads the identity
  // has to check it first.
  TEntryKind StatAt(TDirHandle& dir, const std::string& name,
                    TFileIdentity* id) override {
    return target_->StatAt(dir, name, id);
  }
  bool ListDirAt(TDirHandle& dir, std::vector<TDirEntry>* entries) override {
    return target_->ListDirAt(dir, entries);
  }
  // FreeName takes kExists as a cue to try the next number ("~decls0.new", then "~decls1.new"), so
  // an override that answers kExists without end keeps it looping.
  TMakeDirResult MakeDirAt(TDirHandle& dir, const std::string& name) override {
    return target_->MakeDirAt(dir, name);
  }
  bool RemoveFileAt(TDirHandle& dir, const std::string& name) override {
    return target_->RemoveFileAt(dir, name);
  }
  // RemoveTreeAt uses this result only to report progress; whether the directory is gone it asks
  // of StatAt afterwards.
  bool RemoveDirAt(TDirHandle& dir, const std::string& name) override {
    return target_->RemoveDirAt(dir, name);
  }
  std::unique_ptr<TReadFile> OpenReadAt(TDirHandle& dir,
                                        const std::string& name) override {
    return target_->OpenReadAt(dir, name);
  }
  // Overriding OpenReadAt alone does not catch files read this way, since the target opens them
  // itself.
  TAppendResult AppendFileAt(TDirHandle& dir, const std::string& name,
                             size_t limit, size_t expected,
                             TByteBuffer* data) override {
    return target_->AppendFileAt(dir, name, limit, expected, data);
  }
  std::unique_ptr<TWriteFile> OpenWriteAt(TDirHandle& dir,
                                          const std::string& name,
                                          bool exclusive) override {
    return target_->OpenWriteAt(dir, name, exclusive);
  }
  bool RenameAt(TDirHandle& fromDir, const std::string& from, TDirHandle& toDir,
                const std::string& to) override {
    return target_->RenameAt(fromDir, from, toDir, to);
  }
  // False sends SwapIn on to its two renames, so an override that returns false without swapping
  // exercises that path.
  bool ExchangeAt(TDirHandle& aDir, const std::string& a, TDirHandle& bDir,
                  const std::string& b) override {
    return target_->ExchangeAt(aDir, a, bDir, b);
  }
  bool AccessOf(TDirHandle& dir, TDirAccess* access) override {
    return target_->AccessOf(dir, access);
  }
  bool SetAccess(TDirHandle& dir, const TDirAccess& access) override {
    return target_->SetAccess(dir, access);
  }

  TEntryKind Stat(const std::string& path) override {
    return target_->Stat(path);
  }
  TEntryKind LinkStat(const std::string& path) override {
    return target_->LinkStat(path);
  }
  bool ListDir(const std::string& dir,
               std::vector<TDirEntry>* entries) override {
    return target_->ListDir(dir, entries);
  }
  TMakeDirResult MakeDir(const std::string& path) override {
    return target_->MakeDir(path);
  }
  bool RemoveFile(const std::string& path) override {
    return target_->RemoveFile(path);
  }
  bool RemoveDir(const std::string& path) override {
    return target_->RemoveDir(path);
  }
  std::unique_ptr<TReadFile> OpenRead(const std::string& path) override {
    return target_->OpenRead(path);
  }
  std::unique_ptr<TWriteFile> OpenWrite(const std::string& path,
                                        bool exclusive) override {
    return target_->OpenWrite(path, exclusive);
  }
  bool Rename(const std::string& from, const std::string& to) override {
    return target_->Rename(from, to);
  }
  bool CanReplace(const std::string& path) override {
    return target_->CanReplace(path);
  }
  std::string CurrentDir() override { return target_->CurrentDir(); }
  std::string RealPath(const std::string& path) override {
    return target_->RealPath(path);
  }
  bool PermissionsFor(const std::string& path, int* mode) override {
    return target_->PermissionsFor(path, mode);
  }
  void RemoveOnInterrupt(const std::string& path) override {
    target_->RemoveOnInterrupt(path);
  }
  void HoldInterrupts(bool hold) override { target_->HoldInterrupts(hold); }

 private:
  // Not owned, and fixed at construction; being const, it also rules out assigning one wrapper to
  // another.
  TFileSystem* const target_;
};

#endif  // DECLS_PLATFORM_FILESYSTEMWRAPPER_H_
