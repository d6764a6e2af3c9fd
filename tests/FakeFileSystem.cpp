#include "FakeFileSystem.h"

#include <algorithm>
#include <cstring>

namespace {

class TFakeReadFile : public TReadFile {
 public:
  TFakeReadFile(std::string data, bool failRead)
      : data_(std::move(data)), failRead_(failRead) {}
  int64_t Size() override { return static_cast<int64_t>(data_.size()); }
  int64_t Read(void* buffer, int64_t count) override {
    if (failRead_)
      return -1;
    size_t n = std::min(static_cast<size_t>(count), data_.size() - at_);
    memcpy(buffer, data_.data() + at_, n);
    at_ += n;
    return static_cast<int64_t>(n);
  }

 private:
  std::string data_;
  bool failRead_;
  size_t at_ = 0;
};

}  // namespace

std::string NativePath(const std::string& path) {
  std::string native = path;
  for (char& c : native)
    if (c == '/')
      c = kPathDelim;
#ifdef _WIN32
  if (!native.empty() && native[0] == kPathDelim)
    native = "C:" + native;
#endif
  return native;
}

// Writes land in the node as they are made, so a test sees a cut-short
// file exactly as a crash would leave it.
class TFakeWriteFile : public TWriteFile {
 public:
  TFakeWriteFile(TFakeFileSystem* fs, std::string key)
      : fs_(fs), key_(std::move(key)) {}
  int64_t Write(const void* buffer, int64_t count) override {
    auto it = fs_->nodes_.find(key_);
    if (it == fs_->nodes_.end())
      return -1;
    int64_t n = count;
    if (fs_->DiskSpace >= 0)
      n = std::min(n, fs_->DiskSpace);
    if (n == 0)
      return -1;
    it->second.Data.append(static_cast<const char*>(buffer),
                           static_cast<size_t>(n));
    if (fs_->DiskSpace >= 0)
      fs_->DiskSpace -= n;
    return n;
  }
  bool Sync() override { return !fs_->FailSync; }
  bool Close() override { return !fs_->FailClose; }

 private:
  TFakeFileSystem* fs_;
  std::string key_;
};

TFakeFileSystem::TFakeFileSystem() {
  nodes_["/"] = TNode{TEntryKind::kDirectory, "", false};
  AddDir(Cwd);
}

std::string TFakeFileSystem::Normalize(const std::string& path) const {
  std::string full = path;
#ifdef _WIN32
  // The one drive: "C:\\x" is "/x", and "C:x" is relative like "x".
  if (full.size() >= 2 && full[1] == ':' && (full[0] == 'C' || full[0] == 'c'))
    full.erase(0, 2);
#endif
  for (char& c : full)
    if (IsPathDelim(c))
      c = '/';
  if (full.empty() || full[0] != '/')
    full = Cwd + "/" + full;
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= full.size()) {
    size_t end = full.find('/', i);
    if (end == std::string::npos)
      end = full.size();
    std::string part = full.substr(i, end - i);
    if (part == "..") {
      if (!parts.empty())
        parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = end + 1;
  }
  std::string key;
  for (const std::string& part : parts)
    key += "/" + part;
  return key.empty() ? "/" : key;
}

std::string TFakeFileSystem::Parent(const std::string& key) {
  size_t cut = key.rfind('/');
  return cut == 0 ? "/" : key.substr(0, cut);
}

bool TFakeFileSystem::Listed(const std::set<std::string>& set,
                             const std::string& key) const {
  for (const std::string& path : set)
    if (Normalize(path) == key)
      return true;
  return false;
}

const TFakeFileSystem::TNode* TFakeFileSystem::Find(
    const std::string& key) const {
  auto it = nodes_.find(key);
  return it == nodes_.end() ? nullptr : &it->second;
}

std::string TFakeFileSystem::Follow(const std::string& key) const {
  std::string at = key;
  for (int hops = 0; hops < 8; ++hops) {
    const TNode* node = Find(at);
    if (!node || node->Kind != TEntryKind::kOther)
      return at;
    at = Normalize(node->Data);
  }
  return at;
}

bool TFakeFileSystem::HasChildren(const std::string& key) const {
  std::string prefix = key == "/" ? "/" : key + "/";
  auto it = nodes_.lower_bound(prefix);
  return it != nodes_.end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

void TFakeFileSystem::AddDir(const std::string& path, bool hidden) {
  std::string key = Normalize(path);
  if (key != "/" && !HasDir(Parent(key)))
    AddDir(Parent(key));
  nodes_[key] = TNode{TEntryKind::kDirectory, "", hidden};
}

void TFakeFileSystem::AddFile(const std::string& path,
                              const std::string& contents, bool hidden) {
  std::string key = Normalize(path);
  if (!HasDir(Parent(key)))
    AddDir(Parent(key));
  nodes_[key] = TNode{TEntryKind::kFile, contents, hidden};
}

void TFakeFileSystem::AddLink(const std::string& path,
                              const std::string& target) {
  std::string key = Normalize(path);
  if (!HasDir(Parent(key)))
    AddDir(Parent(key));
  nodes_[key] = TNode{TEntryKind::kOther, Normalize(target), false};
}

void TFakeFileSystem::SetMode(const std::string& path, int mode) {
  auto it = nodes_.find(Normalize(path));
  if (it != nodes_.end())
    it->second.Mode = mode;
}

int TFakeFileSystem::Mode(const std::string& path) const {
  const TNode* node = Find(Normalize(path));
  return node ? node->Mode : -1;
}

bool TFakeFileSystem::HasFile(const std::string& path) const {
  const TNode* node = Find(Normalize(path));
  return node && node->Kind == TEntryKind::kFile;
}

bool TFakeFileSystem::HasDir(const std::string& path) const {
  const TNode* node = Find(Normalize(path));
  return node && node->Kind == TEntryKind::kDirectory;
}

bool TFakeFileSystem::Exists(const std::string& path) const {
  return Find(Normalize(path)) != nullptr;
}

std::string TFakeFileSystem::Contents(const std::string& path) const {
  const TNode* node = Find(Normalize(path));
  return node ? node->Data : std::string();
}

std::vector<std::string> TFakeFileSystem::AllPaths() const {
  std::vector<std::string> paths;
  for (const auto& node : nodes_)
    if (node.first != "/")
      paths.push_back(node.first);
  return paths;
}

TEntryKind TFakeFileSystem::Stat(const std::string& path) {
  ++StatCalls;
  const TNode* node = Find(Follow(Normalize(path)));
  return node ? node->Kind : TEntryKind::kNone;
}

TEntryKind TFakeFileSystem::LinkStat(const std::string& path) {
  ++StatCalls;
  const TNode* node = Find(Normalize(path));
  return node ? node->Kind : TEntryKind::kNone;
}

bool TFakeFileSystem::ListDir(const std::string& dir,
                              std::vector<TDirEntry>* entries) {
  std::string key = Normalize(dir);
  if (Listed(FailList, key))
    return false;
  const TNode* node = Find(Follow(key));
  if (!node || node->Kind != TEntryKind::kDirectory)
    return false;
  key = Follow(key);
  std::vector<TDirEntry> found;
  for (const auto& item : nodes_)
    if (item.first != "/" && Parent(item.first) == key)
      found.push_back(TDirEntry{item.first.substr(item.first.rfind('/') + 1),
                                item.second.Kind, item.second.Hidden});
  std::reverse(found.begin(), found.end());
  entries->insert(entries->end(), found.begin(), found.end());
  return true;
}

TMakeDirResult TFakeFileSystem::MakeDir(const std::string& path) {
  std::string key = Normalize(path);
  if (Listed(FailMakeDir, key))
    return TMakeDirResult::kFailed;
  if (Find(key))
    return TMakeDirResult::kExists;
  const TNode* parent = Find(Follow(Parent(key)));
  if (!parent || parent->Kind != TEntryKind::kDirectory)
    return TMakeDirResult::kFailed;
  nodes_[key] = TNode{TEntryKind::kDirectory, "", false};
  MadeDirs.push_back(key);
  return TMakeDirResult::kMade;
}

bool TFakeFileSystem::RemoveFile(const std::string& path) {
  std::string key = Normalize(path);
  const TNode* node = Find(key);
  if (Listed(FailRemove, key) || !node || node->Kind == TEntryKind::kDirectory)
    return false;
  nodes_.erase(key);
  RemovedFiles.push_back(key);
  return true;
}

bool TFakeFileSystem::RemoveDir(const std::string& path) {
  std::string key = Normalize(path);
  const TNode* node = Find(key);
  if (Listed(FailRemove, key) || !node ||
      node->Kind != TEntryKind::kDirectory || HasChildren(key) || key == "/")
    return false;
  nodes_.erase(key);
  RemovedDirs.push_back(key);
  return true;
}

std::unique_ptr<TReadFile> TFakeFileSystem::OpenRead(const std::string& path) {
  std::string key = Follow(Normalize(path));
  const TNode* node = Find(key);
  if (Listed(FailOpen, key) || !node || node->Kind != TEntryKind::kFile)
    return nullptr;
  OpenedForRead.push_back(key);
  return std::make_unique<TFakeReadFile>(node->Data, Listed(FailRead, key));
}

std::unique_ptr<TWriteFile> TFakeFileSystem::OpenWrite(const std::string& path,
                                                       bool exclusive) {
  std::string key = Normalize(path);
  if (Listed(FailCreate, key))
    return nullptr;
  const TNode* node = Find(key);
  if (node && (exclusive || node->Kind != TEntryKind::kFile))
    return nullptr;
  const TNode* parent = Find(Follow(Parent(key)));
  if (!parent || parent->Kind != TEntryKind::kDirectory)
    return nullptr;
  // Emptying a file keeps its mode, as the real systems do.
  int mode = node ? node->Mode : 0644;
  nodes_[key] = TNode{TEntryKind::kFile, "", false, mode};
  OpenedForWrite.push_back(key);
  return std::make_unique<TFakeWriteFile>(this, key);
}

bool TFakeFileSystem::Rename(const std::string& from, const std::string& to) {
  std::string a = Normalize(from), b = Normalize(to);
  const TNode* source = Find(a);
  const TNode* target = Find(b);
  if (FailRename || !source || source->Kind == TEntryKind::kDirectory ||
      (target && target->Kind == TEntryKind::kDirectory))
    return false;
  TNode moved = *source;
  nodes_.erase(a);
  nodes_[b] = moved;
  return true;
}

bool TFakeFileSystem::CanReplace(const std::string& path) {
  return !Listed(Unreplaceable, Normalize(path));
}

std::string TFakeFileSystem::CurrentDir() {
  return NativePath(Cwd);
}

std::string TFakeFileSystem::RealPath(const std::string& path) {
  std::string key = Follow(Normalize(path));
  return Find(key) ? NativePath(key) : std::string();
}

bool TFakeFileSystem::CopyPermissions(const std::string& from,
                                      const std::string& to) {
  if (FailCopyPermissions)
    return false;
  const TNode* source = Find(Follow(Normalize(from)));
  if (!source)
    return true;
  auto target = nodes_.find(Follow(Normalize(to)));
  if (target == nodes_.end())
    return false;
  target->second.Mode = source->Mode;
  return true;
}

void TFakeFileSystem::RemoveOnInterrupt(const std::string& path) {
  InterruptPaths.push_back(path.empty() ? path : Normalize(path));
}
