/*
 * Carries out calls on an open directory by joining the path its handle holds with an entry's name
 * and passing the result to the by-path calls of the deriving class. Opening a directory checks
 * its kind and stores the path alone, so no system handle is kept. Failures come back as null,
 * false or a result value, with the reason noted by the step that failed.
 */
#include "platform/PathFileSystem.h"

#include <utility>

#include "platform/Paths.h"

namespace {

// An open directory: its path.
class TPathDirHandle : public TDirHandle {
 public:
  explicit TPathDirHandle(std::string path) : Path(std::move(path)) {}
  std::string Path;
};

// The reference points into the handle and is good only as long as that lives.
const std::string& HeldPath(TDirHandle& dir) {
  // A file system receives only the handles it made itself.
  return static_cast<TPathDirHandle&>(dir).Path;
}

}  // namespace

std::unique_ptr<TDirHandle> TPathFileSystem::OpenDir(const std::string& path,
                                                     bool followLink) {
  // OpenDirAt counts on this: were "a/b/" held, its search for the last part would stop at once
  // and ".." would give "a/b" again.
  std::string held = WithoutTrailingDelims(path);
  if (held.empty()) {
    NoteError("no directory name");
    return nullptr;
  }
  TEntryKind kind = followLink ? Stat(held) : LinkStat(held);
  if (kind != TEntryKind::kDirectory) {
    if (kind != TEntryKind::kNone)  // the look noted why it failed
      NoteError(kNotDirectory);
    return nullptr;
  }
  return std::make_unique<TPathDirHandle>(held);
}

std::unique_ptr<TDirHandle> TPathFileSystem::OpenDirAt(
    TDirHandle& dir, const std::string& name) {
  const std::string& held = HeldPath(dir);
  std::string path = JoinPath(held, name);
  // The parent of a held path is that path without its last part, as the
  // system would spell it, so that a long way back up does not pile up
  // ".." parts.
  size_t cut = held.size();
  // For "/a/b/c", cut goes from 6 to 5, last is "c" and ".." opens "/a/b".
  while (cut > RootLength(held) && !IsPathDelim(held[cut - 1]))
    --cut;
  const std::string last = held.substr(cut);
  // Dropping a last "." or ".." would not lead to the parent, so the joined path stays. It also
  // stays where cut reaches the root or the start: "/a" gives "/a/..".
  if (name == ".." && cut > RootLength(held) && last != "." && last != "..")
    path = WithoutTrailingDelims(held.substr(0, cut));
  TEntryKind kind = LinkStat(path);
  if (kind != TEntryKind::kDirectory) {
    if (kind != TEntryKind::kNone)
      NoteError(kNotDirectory);
    return nullptr;
  }
  return std::make_unique<TPathDirHandle>(path);
}

TFileIdentity TPathFileSystem::Identity(TDirHandle&) {
  return TFileIdentity();
}

TEntryKind TPathFileSystem::StatAt(TDirHandle& dir, const std::string& name,
                                   TFileIdentity* id) {
  // Cleared before the look, so a failed one leaves no old identity behind.
  if (id)
    *id = TFileIdentity();
  return LinkStat(JoinPath(HeldPath(dir), name));
}

bool TPathFileSystem::ListDirAt(TDirHandle& dir,
                                std::vector<TDirEntry>* entries) {
  return ListDir(HeldPath(dir), entries);
}

TMakeDirResult TPathFileSystem::MakeDirAt(TDirHandle& dir,
                                          const std::string& name) {
  return MakeDir(JoinPath(HeldPath(dir), name));
}

bool TPathFileSystem::RemoveFileAt(TDirHandle& dir, const std::string& name) {
  return RemoveFile(JoinPath(HeldPath(dir), name));
}

bool TPathFileSystem::RemoveDirAt(TDirHandle& dir, const std::string& name) {
  return RemoveDir(JoinPath(HeldPath(dir), name));
}

std::unique_ptr<TReadFile> TPathFileSystem::OpenReadAt(
    TDirHandle& dir, const std::string& name) {
  std::string path = JoinPath(HeldPath(dir), name);
  TEntryKind kind = LinkStat(path);
  if (kind != TEntryKind::kFile) {
    if (kind != TEntryKind::kNone)
      NoteError(kNotRegularFile);
    return nullptr;
  }
  return OpenRead(path);
}

TAppendResult TPathFileSystem::AppendFileAt(TDirHandle& dir,
                                            const std::string& name,
                                            size_t limit, TByteBuffer* data) {
  // Going through OpenReadAt applies its kind check here too, and its noted reason stands.
  std::unique_ptr<TReadFile> file = OpenReadAt(dir, name);
  if (!file)
    return TAppendResult::kFailed;
  return AppendOpenFile(*file, limit, data);
}

std::unique_ptr<TWriteFile> TPathFileSystem::OpenWriteAt(
    TDirHandle& dir, const std::string& name, bool exclusive) {
  std::string path = JoinPath(HeldPath(dir), name);
  TEntryKind kind = LinkStat(path);
  // kNone passes, since OpenWrite may have to make the file. An existing file passes even when
  // exclusive is set, which is left to OpenWrite.
  if (kind != TEntryKind::kNone && kind != TEntryKind::kFile) {
    NoteError(kNotRegularFile);
    return nullptr;
  }
  return OpenWrite(path, exclusive);
}
