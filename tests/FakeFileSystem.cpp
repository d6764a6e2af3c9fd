/*
 * Keeps a directory tree in memory and lets a test script its failures. The ordered map nodes_
 * holds the entries by key, an absolute path with '/' delimiters as Normalize makes it, while
 * keys_ leads from an inode to the key the entry has now. A typical operation takes the recursive
 * mutex_, works out its key, reports to Called, asks Fault whether this call is the one to fail,
 * and then checks the lists of failing paths before it touches the maps. Open directories and
 * files being written hold an inode and look their key up at each use, so they follow a move and
 * notice a removal. A file being read has its own copy of the contents instead.
 */
#include "FakeFileSystem.h"
#include "platform/Mutex.h"
#include "platform/Paths.h"

#include <algorithm>
#include <cstring>

// A reader over a copy of the contents taken when the file was opened, so later writes, moves or
// removals don't change what it returns. Once failRead_ is set, both Read and ReadAt fail from
// then on.
class TFakeReadFile : public TReadFile {
 public:
  // The hole is a count of zero bytes that follow the data and take no memory: 3 bytes of data
  // with a hole of 5 make a file of size 8. With failRead true the very first read fails, though
  // the open succeeded.
  TFakeReadFile(TFakeFileSystem* fs, std::string key, std::string data,
                int64_t hole, bool failRead)
      : fs_(fs),
        key_(std::move(key)),
        data_(std::move(data)),
        size_(static_cast<uint64_t>(data_.size()) +
              static_cast<uint64_t>(hole)),
        failRead_(failRead) {}
  int64_t Size() override {
    TUncountedAllocations own(fs_);
    if (fs_->Fault("Size", key_))
      return -1;
    return static_cast<int64_t>(size_);
  }
  int64_t Read(void* buffer, int64_t count) override {
    TUncountedAllocations own(fs_);
    if (failRead_)
      return fs_->Failed(-1, "Input/output error");
    // at_ never passes size_, so the subtraction can't wrap; at the end of the file n is 0.
    uint64_t n = std::min(static_cast<uint64_t>(count), size_ - at_);
    // The failing read still delivers half of what it could, and the error comes with the next
    // one: of 10 bytes 5 arrive, then -1. If half is nothing, -1 is returned at once, because 0
    // would look like the end of the file.
    if (fs_->Fault("Read", key_)) {
      failRead_ = true;
      n /= 2;
      if (n == 0)
        return -1;
    }
    Copy(static_cast<char*>(buffer), at_, n);
    at_ += n;
    return static_cast<int64_t>(n);
  }
  // Counted and failed as a Read is, so that a countdown of reads reaches
  // it; safe from several threads at once.
  int64_t ReadAt(void* buffer, int64_t count, int64_t offset) override {
    TUncountedAllocations own(fs_);
    if (failRead_)
      return fs_->Failed(-1, "Input/output error");
    // The position comes from the caller and at_ is left alone, so reads at an offset don't
    // disturb the sequential ones.
    const uint64_t from = static_cast<uint64_t>(offset);
    // An offset at or past the end gives 0 bytes; without the test size_ - from would wrap to a
    // huge number.
    uint64_t n =
        from < size_ ? std::min(static_cast<uint64_t>(count), size_ - from) : 0;
    if (fs_->Fault("Read", key_)) {
      failRead_ = true;
      n /= 2;
      if (n == 0)
        return -1;
    }
    Copy(static_cast<char*>(buffer), from, n);
    return static_cast<int64_t>(n);
  }

 private:
  // The n bytes from at on: those of the data, then the zeros of the hole.
  void Copy(char* to, uint64_t at, uint64_t n) {
    // The part of the range that lies in the data. With 3 bytes of data, at 2 and n 4, one byte
    // comes from the data and the other three are zeros; a range that starts in the hole takes
    // nothing from it.
    const uint64_t fromData =
        at < data_.size() ? std::min<uint64_t>(n, data_.size() - at) : 0;
    memcpy(to, data_.data() + at, static_cast<size_t>(fromData));
    memset(to + fromData, 0, static_cast<size_t>(n - fromData));
    fs_->BytesRead += static_cast<int64_t>(n);
  }

  TFakeFileSystem* fs_;
  std::string key_;
  std::string data_;
  uint64_t size_;
  // Atomic because ReadAt may set and read it from several threads without taking a lock.
  std::atomic<bool> failRead_;
  uint64_t at_ = 0;
};

// Turns a key into the path form the platform uses, the reverse of what Normalize does.
std::string NativePath(const std::string& path) {
  std::string native = path;
  for (char& c : native)
    if (c == '/')
      c = kPathDelim;
#ifdef _WIN32
  // On Windows "/a/b" gets the drive that Normalize strips again, so a path handed out here leads
  // back to the same key.
  if (!native.empty() && native[0] == kPathDelim)
    native = "C:" + native;
#endif
  return native;
}

// Writes land in the node as they are made, so a test sees a cut-short
// file exactly as a crash would leave it.
class TFakeWriteFile : public TWriteFile {
 public:
  TFakeWriteFile(TFakeFileSystem* fs, uint64_t inode)
      : fs_(fs), inode_(inode) {}
  int64_t Write(const void* buffer, int64_t count) override {
    const TWriteSlice slice = {buffer, static_cast<size_t>(count)};
    return WriteGather(&slice, 1);
  }
  // One call as Write is, failed by the same switches: the slices land
  // one after the other, cut where the room or the fault ends them.
  int64_t WriteGather(const TWriteSlice* slices, int count) override {
    std::lock_guard<std::recursive_mutex> lock(fs_->mutex_);
    TUncountedAllocations own(fs_);
    // The key is looked up at each write since the file may have been renamed since it was opened.
    // A removed file has no entry in keys_, and writing to it fails.
    auto key = fs_->keys_.find(inode_);
    if (key == fs_->keys_.end() || full_)
      return fs_->Failed(
          -1, full_ ? "No space left on device" : "Input/output error");
    // Put and Erase change keys_ and nodes_ together, so a key found through keys_ has its node
    // and the iterator needs no check.
    auto it = fs_->nodes_.find(key->second);
    int64_t n = 0;
    for (int i = 0; i < count; ++i)
      n += static_cast<int64_t>(slices[i].Size);
    // A negative DiskSpace means no limit. Otherwise the write is cut to the room left: 10 bytes
    // with room for 6 puts 6 in the node and returns 6, and the next write fails.
    if (fs_->DiskSpace >= 0)
      n = std::min(n, fs_->DiskSpace);
    // The fault cuts what the room allowed by half and makes the failure last. Running out of
    // DiskSpace doesn't set full_, so a test that raises DiskSpace can go on writing to the same
    // file.
    if (fs_->Fault("Write", key->second)) {
      full_ = true;
      n /= 2;
    }
    if (n == 0)
      return fs_->Failed(-1, "No space left on device");
    // Hands the n bytes out over the slices in order: with slices of 4 and 8 bytes and n 6, the
    // first is taken whole and 2 bytes come from the second.
    int64_t left = n;
    for (int i = 0; i < count && left > 0; ++i) {
      const size_t put = std::min(slices[i].Size, static_cast<size_t>(left));
      it->second.Data.append(static_cast<const char*>(slices[i].Data), put);
      left -= static_cast<int64_t>(put);
    }
    if (fs_->DiskSpace >= 0)
      fs_->DiskSpace -= n;
    return n;
  }
  bool Sync() override {
    std::lock_guard<std::recursive_mutex> lock(fs_->mutex_);
    TUncountedAllocations own(fs_);
    // Fault is asked before the switch so that the call is counted and recorded even when FailSync
    // would fail it anyway. Close does the same.
    return Io(!fs_->Fault("Sync", Key()) && !fs_->FailSync);
  }
  bool Close() override {
    std::lock_guard<std::recursive_mutex> lock(fs_->mutex_);
    TUncountedAllocations own(fs_);
    return Io(!fs_->Fault("Close", Key()) && !fs_->FailClose);
  }
  bool SetPermissions(int mode) override {
    std::lock_guard<std::recursive_mutex> lock(fs_->mutex_);
    TUncountedAllocations own(fs_);
    const std::string key = Key();
    if (fs_->Fault("SetPermissions", key) || fs_->FailPermissions)
      return fs_->Failed(false, TFakeFileSystem::kNotPermitted);
    // For a removed file Key gives an empty string, which no node has as its key; the mode is then
    // dropped and the call still succeeds.
    auto it = fs_->nodes_.find(key);
    if (it != fs_->nodes_.end())
      it->second.Mode = mode;
    return true;
  }
  TFileIdentity Identity() override {
    std::lock_guard<std::recursive_mutex> lock(fs_->mutex_);
    TUncountedAllocations own(fs_);
    TFileIdentity id;
    // Counted as "FileIdentity", apart from the "Identity" of an open directory, so a test can
    // fail either one by its own name.
    if (fs_->Fault("FileIdentity", Key()))
      return fs_->Failed(id, "Input/output error");
    id.Device = 1;
    // The inode is the one kept since the open, so it is answered even after the file was removed.
    id.Inode = inode_;
    return id;
  }

 private:
  bool Io(bool ok) { return ok || fs_->Failed(false, "Input/output error"); }
  std::string Key() const {
    auto key = fs_->keys_.find(inode_);
    return key == fs_->keys_.end() ? std::string() : key->second;
  }

  TFakeFileSystem* fs_;
  uint64_t inode_;     // the file written, wherever it is moved meanwhile
  bool full_ = false;  // a write failed: so does every later one
};

// The fake whose countdown takes in allocations; while it is null, AllocationFails answers false
// at once.
TFakeFileSystem* TFakeFileSystem::AllocationCounter = nullptr;

// Tells whether the allocation now being made should fail, by running it through the same
// countdown as the file calls.
bool TFakeFileSystem::AllocationFails() {
  TFakeFileSystem* fs = AllocationCounter;
  if (fs == nullptr || fs->ownWork_ > 0)
    return false;
  // Fault builds strings, which may allocate themselves. Marking this as the fake's own work first
  // keeps those from being counted in their turn.
  TUncountedAllocations own(fs);
  return fs->Fault("Allocate", std::string());
}

// Per thread, so that one thread at work inside the fake doesn't hide the allocations another
// thread makes meanwhile.
thread_local int TFakeFileSystem::ownWork_ = 0;

// Counts one call and tells whether it is the one to fail. An empty FailKind counts every kind of
// operation, any other value just that kind. With FailKind "Read", FailAfter 3 and the count at 0,
// two reads pass, the third fails and the fourth passes again, since the count has moved on.
// Asking has this side effect, so an operation should ask once.
bool TFakeFileSystem::Fault(const std::string& op, const std::string& key) {
  // One countdown for every thread: the n-th call is the n-th to get here.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const bool allocation = op == "Allocate";
  // Recorded before the filter on FailKind, so that a failing allocation can name the file call
  // that came before it, of whatever kind.
  if (!allocation)
    lastCall_ = op + " " + key;
  if (!FailKind.empty() && FailKind != op)
    return false;
  if (++FaultCalls != FailAfter)
    return false;
  // A file call is named as "OpenRead /a/b", an allocation as "Allocate after OpenRead /a/b", or
  // plain "Allocate" when no file call came first.
  FailedCall = !allocation         ? lastCall_
               : lastCall_.empty() ? op
                                   : op + " after " + lastCall_;
  // Only a file call leaves an error text; for an allocation the result alone tells of the
  // failure.
  if (!allocation)
    Note("Input/output error");
  return true;
}

namespace {

// The fakes alive, the last made last; the watch of RemoveOnInterrupt is
// set while there is one.
TMutex g_fakesMutex;
// Several fakes may be alive at once, and a path armed for removal goes to the last in the list.
std::vector<TFakeFileSystem*> g_fakes GUARDED_BY(g_fakesMutex);

}  // namespace

TFakeFileSystem::TFakeFileSystem() {
  Put("/", TNode{TEntryKind::kDirectory, "", false});
  AddDir(Cwd);
  // Taken after AddDir has released mutex_. The watch below locks g_fakesMutex first and mutex_
  // second, in Armed, so taking them the other way round could deadlock.
  TMutexLock lock(&g_fakesMutex);
  // One watch serves all the fakes, as it looks up the last one each time it is called; later
  // constructors only add themselves to the list.
  if (g_fakes.empty())
    WatchRemoveOnInterrupt([](const std::string& path) {
      TMutexLock lock(&g_fakesMutex);
      if (!g_fakes.empty())
        g_fakes.back()->Armed(path);
    });
  g_fakes.push_back(this);
}

TFakeFileSystem::~TFakeFileSystem() {
  TMutexLock lock(&g_fakesMutex);
  // Searched for rather than popped, because fakes needn't be destroyed in the reverse order of
  // their making. Under the lock, no watch call can still be using this fake when its members go.
  g_fakes.erase(std::find(g_fakes.begin(), g_fakes.end(), this));
  if (g_fakes.empty())
    WatchRemoveOnInterrupt(nullptr);
}

// Makes the one spelling under which an entry is stored. With Cwd "/work", "a/./b/../c" becomes
// "/work/a/c" and an empty path becomes "/work". It works on the text alone: links are not looked
// at, so ".." after a link's name leads to the directory that holds the link.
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
  // i may equal the size when the path ends in a delimiter; the part is then empty and skipped.
  // After the last part i is size + 1, which ends the loop.
  while (i <= full.size()) {
    size_t end = full.find('/', i);
    if (end == std::string::npos)
      end = full.size();
    std::string part = full.substr(i, end - i);
    if (part == "..") {
      // ".." at the root stays at the root.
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
  // The root is the one key that ends in '/', which is why code that appends "/" to a key treats
  // it apart.
  return key.empty() ? "/" : key;
}

// Expects a normalized key: "/a/b" gives "/a", and "/a" gives "/". The root is its own parent, so
// a walk upwards has to stop there by itself, as AddDir does.
std::string TFakeFileSystem::Parent(const std::string& key) {
  size_t cut = key.rfind('/');
  return cut == 0 ? "/" : key.substr(0, cut);
}

// The entries are normalized at each question, not when they are added. A test can thus write them
// relative or in native form and change the lists at any time.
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

// Resolves a link that is the entry itself; links among the directories leading to it are not
// resolved. The result may be a key with no node, when the target is missing.
std::string TFakeFileSystem::Follow(const std::string& key) const {
  std::string at = key;
  // The bound ends a circle of links. With "/a" and "/b" pointing at each other the result is
  // still a link, whose kind is neither file nor directory, and the callers refuse it.
  for (int hops = 0; hops < 8; ++hops) {
    const TNode* node = Find(at);
    if (!node || node->Kind != TEntryKind::kOther || !node->Link)
      return at;
    at = Normalize(node->Data);
  }
  return at;
}

bool TFakeFileSystem::HasChildren(const std::string& key) const {
  std::string prefix = key == "/" ? "/" : key + "/";
  // In key order whatever lies below comes right after the prefix, so the first key not less than
  // "/a/" settles it. The trailing slash keeps "/ab" from passing as a child of "/a".
  auto it = nodes_.lower_bound(prefix);
  return it != nodes_.end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

// Makes missing parents on the way. This and the other Add methods set the scene: they don't go
// through Called or Fault and so don't move the countdown. Adding a path that exists replaces its
// node under a new inode, and handles opened on the old one find nothing.
void TFakeFileSystem::AddDir(const std::string& path, bool hidden) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::string key = Normalize(path);
  if (key != "/" && !HasDir(Parent(key)))
    AddDir(Parent(key));
  Put(key, TNode{TEntryKind::kDirectory, "", hidden});
}

void TFakeFileSystem::AddFile(const std::string& path,
                              const std::string& contents, bool hidden) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::string key = Normalize(path);
  // HasDir doesn't follow links, so a file or a link that stands where the parent should be is
  // replaced by a directory.
  if (!HasDir(Parent(key)))
    AddDir(Parent(key));
  Put(key, TNode{TEntryKind::kFile, contents, hidden});
}

// The target is made absolute against Cwd, not against the directory of the link, and needn't
// exist. It is kept in the node's Data, where Follow reads it.
void TFakeFileSystem::AddLink(const std::string& path,
                              const std::string& target) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::string key = Normalize(path);
  if (!HasDir(Parent(key)))
    AddDir(Parent(key));
  TNode link{TEntryKind::kOther, Normalize(target), false};
  // Links and special entries share the kind kOther; this flag is what tells them apart.
  link.Link = true;
  Put(key, link);
}

// An entry that is neither file, directory nor link: Follow stops at it and opening it fails.
void TFakeFileSystem::AddSpecial(const std::string& path) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::string key = Normalize(path);
  if (!HasDir(Parent(key)))
    AddDir(Parent(key));
  Put(key, TNode{TEntryKind::kOther, "", false});
}

// A file of the given size that reads as zeros, so a test can have a huge one without the memory
// for it.
void TFakeFileSystem::AddSparseFile(const std::string& path, int64_t size) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  AddFile(path, "");
  nodes_[Normalize(path)].Hole = size;
}

// Stores a node and keeps nodes_ and keys_ in step; all insertions should go through here. An
// inode of 0 asks for a new one, any other is kept so that open handles stay attached. The key
// must not be a reference into nodes_, because the Erase would destroy it.
void TFakeFileSystem::Put(const std::string& key, TNode node, uint64_t inode) {
  // Has to come first: when the entry keeps its inode, erasing later would remove the keys_ entry
  // just written.
  Erase(key);
  node.Inode = inode ? inode : nextInode_++;
  keys_[node.Inode] = key;
  nodes_[key] = std::move(node);
}

void TFakeFileSystem::Erase(const std::string& key) {
  auto it = nodes_.find(key);
  if (it == nodes_.end())
    return;
  keys_.erase(it->second.Inode);
  nodes_.erase(it);
}

// Moves an entry and everything below it with their inodes, so open handles follow. It makes the
// missing parents of the new place and doesn't check what is there already; RenameKeys and
// ExchangeKeys do their checks before they call it.
void TFakeFileSystem::Move(const std::string& from, const std::string& to) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::string a = Normalize(from), b = Normalize(to);
  std::vector<std::pair<std::string, TNode>> moved;
  // Copies first and changes the map afterwards, as erasing or adding keys while walking it would
  // upset the walk. The "/" in the comparison keeps "/ab" out of a move of "/a".
  for (const auto& item : nodes_)
    if (item.first == a || item.first.compare(0, a.size() + 1, a + "/") == 0)
      moved.push_back(item);
  for (const auto& item : moved)
    Erase(item.first);
  if (!HasDir(Parent(b)))
    AddDir(Parent(b));
  // The tail behind the old name is put after the new one: moving "/a" to "/b", "/a/x" gives "/x"
  // and becomes "/b/x", and "/a" itself gives an empty tail.
  for (const auto& item : moved)
    Put(b + item.first.substr(a.size()), item.second, item.second.Inode);
}

// Puts a link where an entry was. With movedTo the old tree lives on there and open handles still
// reach it; without it the tree is erased and they find their entry gone.
void TFakeFileSystem::ReplaceWithLink(const std::string& path,
                                      const std::string& target,
                                      const std::string& movedTo) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::string key = Normalize(path);
  if (!movedTo.empty()) {
    Move(key, movedTo);
  } else {
    std::vector<std::string> gone;
    for (const auto& item : nodes_)
      if (item.first == key ||
          item.first.compare(0, key.size() + 1, key + "/") == 0)
        gone.push_back(item.first);
    for (const std::string& k : gone)
      Erase(k);
  }
  AddLink(key, target);
}

void TFakeFileSystem::SetMode(const std::string& path, int mode) {
  auto it = nodes_.find(Normalize(path));
  if (it != nodes_.end())
    it->second.Mode = mode;
}

// Gives -1 when there is no such entry. The mode is that of the entry itself, not of what a link
// points to.
int TFakeFileSystem::Mode(const std::string& path) const {
  const TNode* node = Find(Normalize(path));
  return node ? node->Mode : -1;
}

// Like HasDir, this looks at the entry itself: a link to a file doesn't count as a file.
bool TFakeFileSystem::HasFile(const std::string& path) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const TNode* node = Find(Normalize(path));
  return node && node->Kind == TEntryKind::kFile;
}

bool TFakeFileSystem::HasDir(const std::string& path) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const TNode* node = Find(Normalize(path));
  return node && node->Kind == TEntryKind::kDirectory;
}

bool TFakeFileSystem::Exists(const std::string& path) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return Find(Normalize(path)) != nullptr;
}

// An empty result stands for a missing entry as well as an empty file. For a link it is the
// target's key, and the hole of a sparse file isn't included.
std::string TFakeFileSystem::Contents(const std::string& path) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const TNode* node = Find(Normalize(path));
  return node ? node->Data : std::string();
}

std::vector<std::string> TFakeFileSystem::AllPaths() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::vector<std::string> paths;
  for (const auto& node : nodes_)
    if (node.first != "/")
      paths.push_back(node.first);
  return paths;
}

TEntryKind TFakeFileSystem::Stat(const std::string& path) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  TUncountedAllocations own(this);
  ++StatCalls;
  std::string key = Normalize(path);
  // Called may run a hook that changes the tree, so nodes are looked up after it. A node pointer
  // obtained earlier could dangle.
  Called("Stat", key);
  if (Fault("Stat", key))
    return TEntryKind::kNone;
  // The list is checked against the name asked for, before the link is followed, so listing the
  // target doesn't fail a Stat through the link.
  if (Listed(FailStat, key))
    return Failed(TEntryKind::kNone, kDenied);
  const TNode* node = Find(Follow(key));
  return node ? node->Kind : Failed(TEntryKind::kNone, kMissing);
}

// Reports a link as kOther where Stat reports its target. Both share StatCalls and FailStat, but
// the countdown knows them by separate names.
TEntryKind TFakeFileSystem::LinkStat(const std::string& path) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  TUncountedAllocations own(this);
  ++StatCalls;
  std::string key = Normalize(path);
  Called("LinkStat", key);
  if (Fault("LinkStat", key))
    return TEntryKind::kNone;
  if (Listed(FailStat, key))
    return Failed(TEntryKind::kNone, kDenied);
  const TNode* node = Find(key);
  return node ? node->Kind : Failed(TEntryKind::kNone, kMissing);
}

// Lists the directory at an already resolved key. Entries are appended to what the vector holds,
// and on failure it is left as it was.
bool TFakeFileSystem::ListKey(const std::string& key,
                              std::vector<TDirEntry>* entries) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (Listed(FailList, key))
    return Failed(false, kDenied);
  const TNode* node = Find(key);
  if (!node || node->Kind != TEntryKind::kDirectory)
    return Failed(false, node ? kNotDir : kMissing);
  std::vector<TDirEntry> found;
  std::string prefix = key == "/" ? "/" : key + "/";
  // Walks the whole subtree, which is contiguous in key order, and keeps the names without a
  // further slash: for "/a" it takes "/a/b" and passes over "/a/b/c".
  for (auto it = nodes_.lower_bound(prefix);
       it != nodes_.end() && it->first.compare(0, prefix.size(), prefix) == 0;
       ++it)
    if (it->first.find('/', prefix.size()) == std::string::npos)
      found.push_back(TDirEntry{it->first.substr(prefix.size()),
                                it->second.Kind, it->second.Hidden,
                                it->second.Link});
  // The names come out in descending order, so code that needs them sorted has to sort them
  // itself.
  std::reverse(found.begin(), found.end());
  entries->insert(entries->end(), found.begin(), found.end());
  return true;
}

bool TFakeFileSystem::ListDir(const std::string& dir,
                              std::vector<TDirEntry>* entries) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  TUncountedAllocations own(this);
  std::string key = Normalize(dir);
  Called("ListDir", key);
  if (Fault("ListDir", key))
    return false;
  // Checks the name as given; ListKey checks again with the key the link led to, so listing either
  // one makes the call fail.
  if (Listed(FailList, key))
    return Failed(false, kDenied);
  return ListKey(Follow(key), entries);
}

// Makes one directory. Unlike AddDir it wants the parent to exist, and anything already at the
// key, even a file, gives kExists. MadeDirs records successes only.
TMakeDirResult TFakeFileSystem::MakeKey(const std::string& key) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (Listed(FailMakeDir, key))
    return Failed(TMakeDirResult::kFailed, kDenied);
  if (Find(key))
    return Failed(TMakeDirResult::kExists, kExists);
  const TNode* parent = Find(Follow(Parent(key)));
  if (!parent || parent->Kind != TEntryKind::kDirectory)
    return Failed(TMakeDirResult::kFailed, parent ? kNotDir : kMissing);
  Put(key, TNode{TEntryKind::kDirectory, "", false});
  MadeDirs.push_back(key);
  return TMakeDirResult::kMade;
}

TMakeDirResult TFakeFileSystem::MakeDir(const std::string& path) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  TUncountedAllocations own(this);
  std::string key = Normalize(path);
  Called("MakeDir", key);
  if (Fault("MakeDir", key))
    return TMakeDirResult::kFailed;
  return MakeKey(key);
}

bool TFakeFileSystem::RemoveFileKey(const std::string& key) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const TNode* node = Find(key);
  // The key isn't followed, so removing a link removes the link and leaves its target.
  if (Listed(FailRemove, key) || !node || node->Kind == TEntryKind::kDirectory)
    return Failed(false, !node ? kMissing
                         : node->Kind == TEntryKind::kDirectory
                             ? kIsDir
                             : kNotPermitted);
  Erase(key);
  RemovedFiles.push_back(key);
  return true;
}

bool TFakeFileSystem::RemoveFile(const std::string& path) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  TUncountedAllocations own(this);
  std::string key = Normalize(path);
  Called("RemoveFile", key);
  if (Fault("RemoveFile", key))
    return false;
  return RemoveFileKey(key);
}

// Numbers the mount a key lies on: 1 outside all of Mounts, else 2 and up by position, the longest
// matching point winning. With "/a" and "/a/b" in Mounts, "/a/x" gives 2, "/a/b/c" gives 3 and
// "/c" gives 1. Since the set is ordered, adding a point can shift the numbers of those after it.
uint64_t TFakeFileSystem::MountOf(const std::string& key) const {
  uint64_t mount = 1;
  size_t longest = 0;
  uint64_t number = 2;
  for (const std::string& point : Mounts) {
    const std::string at = Normalize(point);
    if (at.size() > longest &&
        (key == at || key.compare(0, at.size() + 1, at + "/") == 0)) {
      mount = number;
      longest = at.size();
    }
    ++number;
  }
  return mount;
}

bool TFakeFileSystem::RemoveDirKey(const std::string& key) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const TNode* node = Find(key);
  // A mount point is refused as busy before anything else is looked at, even if it is empty.
  if (Listed(Mounts, key))
    return Failed(false, "Device or resource busy");
  if (Listed(FailRemove, key) || !node ||
      node->Kind != TEntryKind::kDirectory || HasChildren(key) || key == "/")
    return Failed(false, !node                                  ? kMissing
                         : node->Kind != TEntryKind::kDirectory ? kNotDir
                         : HasChildren(key)                     ? kNotEmpty
                                            : kNotPermitted);
  Erase(key);
  RemovedDirs.push_back(key);
  return true;
}

bool TFakeFileSystem::RemoveDir(const std::string& path) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  TUncountedAllocations own(this);
  std::string key = Normalize(path);
  Called("RemoveDir", key);
  if (Fault("RemoveDir", key))
    return false;
  return RemoveDirKey(key);
}

std::unique_ptr<TReadFile> TFakeFileSystem::OpenReadKey(
    const std::string& key) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const TNode* node = Find(key);
  // A path in FailOpen fails here, at the open, whereas one in FailRead opens normally and fails
  // at its first read.
  if (Listed(FailOpen, key) || !node || node->Kind != TEntryKind::kFile)
    return Failed(nullptr, Listed(FailOpen, key)                  ? kDenied
                           : !node                                ? kMissing
                           : node->Kind == TEntryKind::kDirectory ? kIsDir
                                                                  : kLoop);
  OpenedForRead.push_back(key);
  return std::make_unique<TFakeReadFile>(this, key, node->Data, node->Hole,
                                         Listed(FailRead, key));
}

std::unique_ptr<TReadFile> TFakeFileSystem::OpenRead(const std::string& path) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  TUncountedAllocations own(this);
  std::string key = Normalize(path);
  Called("OpenRead", key);
  if (Fault("OpenRead", key))
    return nullptr;
  return OpenReadKey(Follow(key));
}

// Creates the file or empties an existing one. With exclusive, anything at the key is refused;
// without it, a link is refused too instead of being followed.
std::unique_ptr<TWriteFile> TFakeFileSystem::OpenWriteKey(
    const std::string& key, bool exclusive) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (Listed(FailCreate, key))
    return Failed(nullptr, kDenied);
  const TNode* node = Find(key);
  if (node && (exclusive || node->Kind != TEntryKind::kFile))
    return Failed(nullptr, exclusive                              ? kExists
                           : node->Kind == TEntryKind::kDirectory ? kIsDir
                                                                  : kLoop);
  const TNode* parent = Find(Follow(Parent(key)));
  if (!parent || parent->Kind != TEntryKind::kDirectory)
    return Failed(nullptr, parent ? kNotDir : kMissing);
  // Emptying a file keeps it the same file, with its mode, as the real
  // systems do.
  uint64_t inode = node ? node->Inode : 0;
  TNode file{TEntryKind::kFile, "", false};
  // The old mode is copied before Put, which erases the node that this pointer leads to.
  if (node)
    file.Mode = node->Mode;
  else if (exclusive)
    file.Mode = 0600;
  Put(key, file, inode);
  OpenedForWrite.push_back(key);
  // Put chooses the inode of a new file, so it is read back from the stored node.
  return std::make_unique<TFakeWriteFile>(this, Find(key)->Inode);
}

std::unique_ptr<TWriteFile> TFakeFileSystem::OpenWrite(const std::string& path,
                                                       bool exclusive) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  TUncountedAllocations own(this);
  std::string key = Normalize(path);
  Called("OpenWrite", key);
  if (Fault("OpenWrite", key))
    return nullptr;
  return OpenWriteKey(key, exclusive);
}

// ---------------------------------------------------------------------------
// Relative to open directories

class TFakeDir : public TDirHandle {
 public:
  // Counts itself as open and keeps the highest number reached at once, which lets a test check
  // how many directories the code holds open.
  TFakeDir(TFakeFileSystem* fs, uint64_t inode) : Fs(fs), Inode(inode) {
    std::lock_guard<std::recursive_mutex> lock(Fs->mutex_);
    Fs->MostOpenDirs = std::max(Fs->MostOpenDirs, ++Fs->OpenDirs);
  }
  // Uses the fake, which therefore has to outlive its handles.
  ~TFakeDir() override {
    std::lock_guard<std::recursive_mutex> lock(Fs->mutex_);
    --Fs->OpenDirs;
  }
  TFakeFileSystem* const Fs;
  const uint64_t Inode;
};

// The key the directory has now, or an empty string once it is removed. The cast is unchecked, so
// the handle must be one this fake made.
std::string TFakeFileSystem::KeyOf(TDirHandle& dir) const {
  auto it = keys_.find(static_cast<TFakeDir&>(dir).Inode);
  return it == keys_.end() ? std::string() : it->second;
}

// Callers have to check for the empty result before they use the key. The name goes through
// Normalize, so ".." leads to the directory's present parent.
std::string TFakeFileSystem::Child(TDirHandle& dir,
                                   const std::string& name) const {
  std::string key = KeyOf(dir);
  if (key.empty())
    return std::string();  // the directory is gone
  return Normalize(key == "/" ? "/" + name : key + "/" + name);
}

// Announces a call before it takes effect. The hook runs with mutex_ held, which being recursive
// lets it change the tree from the same thread, while other threads that want the lock wait. While
// interrupts are held the call is also noted in HeldCalls.
void TFakeFileSystem::Called(const std::string& op, const std::string& key) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (InterruptHolds() > 0)
    HeldCalls.push_back(op + " " + key);
  if (BeforeCall)
    BeforeCall(op, key);
}

std::unique_ptr<TDirHandle> TFakeFileSystem::OpenDir(const std::string& path,
                                                     bool followLink) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  TUncountedAllocations own(this);
  std::string key = Normalize(path);
  Called("OpenDir", key);
  if (Fault("OpenDir", key))
    return nullptr;
  if (followLink)
    key = Follow(key);
  const TNode* node = Find(key);
  // Without followLink the key may be that of a link, which isn't a directory and is refused with
  // kLoop by DirError.
  if (Listed(FailOpen, key) || !node || node->Kind != TEntryKind::kDirectory)
    return Failed(nullptr, DirError(key, node));
  // A DirLimit of 0 or less means no limit. With a limit of 2, a third open is refused while two
  // handles live, and works again once one is destroyed.
  if (DirLimit > 0 && OpenDirs >= DirLimit) {
    ++DirLimitHits;
    return Failed(nullptr, kTooMany);
  }
  return std::make_unique<TFakeDir>(this, node->Inode);
}

std::unique_ptr<TDirHandle> TFakeFileSystem::OpenDirAt(
    TDirHandle& dir, const std::string& name) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  TUncountedAllocations own(this);
  std::string key = Child(dir, name);
  Called("OpenDirAt", key);
  key = Child(dir, name);  // as it is after what the call let happen
  if (Fault("OpenDirAt", key))
    return nullptr;
  const TNode* node = Find(key);
  if (key.empty() || Listed(FailOpen, key) || !node ||
      node->Kind != TEntryKind::kDirectory)
    return Failed(nullptr, DirError(key, node));
  if (DirLimit > 0 && OpenDirs >= DirLimit) {
    ++DirLimitHits;
    return Failed(nullptr, kTooMany);
  }
  return std::make_unique<TFakeDir>(this, node->Inode);
}

TFileIdentity TFakeFileSystem::Identity(TDirHandle& dir) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  TUncountedAllocations own(this);
  TFileIdentity id;
  Called("Identity", KeyOf(dir));
  if (Fault("Identity", KeyOf(dir)))
    return id;
  // The device is the same for every entry; mounts show in the Mount number alone. When the fault
  // strikes, the identity is returned as it was constructed.
  id.Device = 1;
  id.Inode = static_cast<TFakeDir&>(dir).Inode;
  id.Mount = MountOf(KeyOf(dir));
  return id;
}

TEntryKind TFakeFileSystem::StatAt(TDirHandle& dir, const std::string& name,
                                   TFileIdentity* id) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  TUncountedAllocations own(this);
  ++StatCalls;
  std::string key = Child(dir, name);
  Called("StatAt", key);
  key = Child(dir, name);  // as it is after what the call let happen
  if (Fault("StatAt", key))
    return TEntryKind::kNone;
  if (Listed(FailStat, key))
    return Failed(TEntryKind::kNone, kDenied);
  const TNode* node = key.empty() ? nullptr : Find(key);
  if (!node)
    return Failed(TEntryKind::kNone, kMissing);
  // The identity is optional and is written on success only. It describes the entry itself, as no
  // link is followed here.
  if (id) {
    id->Device = 1;
    id->Inode = node->Inode;
    id->Mount = MountOf(key);
  }
  return node->Kind;
}

bool TFakeFileSystem::ListDirAt(TDirHandle& dir,
                                std::vector<TDirEntry>* entries) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  TUncountedAllocations own(this);
  std::string key = KeyOf(dir);
  Called("ListDirAt", key);
  // Read again because the hook in Called may have moved or removed the directory.
  key = KeyOf(dir);
  if (Fault("ListDirAt", key))
    return false;
  return key.empty() ? Failed(false, kMissing) : ListKey(key, entries);
}

TMakeDirResult TFakeFileSystem::MakeDirAt(TDirHandle& dir,
                                          const std::string& name) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  TUncountedAllocations own(this);
  std::string key = Child(dir, name);
  Called("MakeDirAt", key);
  key = Child(dir, name);  // as it is after what the call let happen
  if (Fault("MakeDirAt", key))
    return TMakeDirResult::kFailed;
  return key.empty() ? Failed(TMakeDirResult::kFailed, kMissing) : MakeKey(key);
}

bool TFakeFileSystem::RemoveFileAt(TDirHandle& dir, const std::string& name) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  TUncountedAllocations own(this);
  std::string key = Child(dir, name);
  Called("RemoveFileAt", key);
  key = Child(dir, name);  // as it is after what the call let happen
  if (Fault("RemoveFileAt", key))
    return false;
  return key.empty() ? Failed(false, kMissing) : RemoveFileKey(key);
}

bool TFakeFileSystem::RemoveDirAt(TDirHandle& dir, const std::string& name) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  TUncountedAllocations own(this);
  std::string key = Child(dir, name);
  Called("RemoveDirAt", key);
  key = Child(dir, name);  // as it is after what the call let happen
  if (Fault("RemoveDirAt", key))
    return false;
  return key.empty() ? Failed(false, kMissing) : RemoveDirKey(key);
}

std::unique_ptr<TReadFile> TFakeFileSystem::OpenReadAt(
    TDirHandle& dir, const std::string& name) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  TUncountedAllocations own(this);
  std::string key = Child(dir, name);
  Called("OpenReadAt", key);
  key = Child(dir, name);  // as it is after what the call let happen
  if (Fault("OpenReadAt", key))
    return nullptr;
  return key.empty() ? Failed(nullptr, kMissing) : OpenReadKey(key);
}

// Read through the fake's own open file, as the real systems read theirs:
// the open, the size and each read are the calls a test sees and fails,
// and the room taken is the run's own allocation.
TAppendResult TFakeFileSystem::AppendFileAt(TDirHandle& dir,
                                            const std::string& name,
                                            size_t limit, size_t expected,
                                            TByteBuffer* data) {
  // The qualified name calls this class's own OpenReadAt even if a derived class overrides it. No
  // lock is held across the whole operation: the open and the reads each guard themselves.
  std::unique_ptr<TReadFile> file = TFakeFileSystem::OpenReadAt(dir, name);
  if (!file)
    return TAppendResult::kFailed;
  return AppendOpenFile(*file, limit, expected, data);
}

std::unique_ptr<TWriteFile> TFakeFileSystem::OpenWriteAt(
    TDirHandle& dir, const std::string& name, bool exclusive) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  TUncountedAllocations own(this);
  std::string key = Child(dir, name);
  Called("OpenWriteAt", key);
  key = Child(dir, name);  // as it is after what the call let happen
  if (Fault("OpenWriteAt", key))
    return nullptr;
  return key.empty() ? Failed(nullptr, kMissing) : OpenWriteKey(key, exclusive);
}

bool TFakeFileSystem::RenameAt(TDirHandle& fromDir, const std::string& from,
                               TDirHandle& toDir, const std::string& to) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  TUncountedAllocations own(this);
  // The hook is told the source name as it stands before it runs; both keys are worked out
  // afterwards, so a directory it moved is found in its new place.
  Called("RenameAt", Child(fromDir, from));
  const std::string a = Child(fromDir, from), b = Child(toDir, to);
  if (Fault("RenameAt", a))
    return false;
  if (a.empty() || b.empty())
    return Failed(false, kMissing);
  return RenameKeys(a, b);
}

bool TFakeFileSystem::ExchangeAt(TDirHandle& aDir, const std::string& a,
                                 TDirHandle& bDir, const std::string& b) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  TUncountedAllocations own(this);
  Called("ExchangeAt", Child(aDir, a));
  const std::string first = Child(aDir, a), second = Child(bDir, b);
  if (Fault("ExchangeAt", first))
    return false;
  if (first.empty() || second.empty())
    return Failed(false, kMissing);
  return ExchangeKeys(first, second);
}

bool TFakeFileSystem::AccessOf(TDirHandle& dir, TDirAccess* access) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  TUncountedAllocations own(this);
  const std::string key = KeyOf(dir);
  Called("AccessOf", key);
  // Fault comes first so that the call is counted even while FailPermissions is set.
  if (Fault("AccessOf", key) || FailPermissions)
    return Failed(false, kDenied);
  const TNode* node = key.empty() ? nullptr : Find(key);
  if (!node)
    return Failed(false, kMissing);
  *access = TDirAccess();
  access->Mode = node->Mode;
  return true;
}

bool TFakeFileSystem::SetAccess(TDirHandle& dir, const TDirAccess& access) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  TUncountedAllocations own(this);
  const std::string key = KeyOf(dir);
  Called("SetAccess", key);
  if (Fault("SetAccess", key) || FailPermissions)
    return Failed(false, kNotPermitted);
  auto it = key.empty() ? nodes_.end() : nodes_.find(key);
  if (it == nodes_.end())
    return Failed(false, kMissing);
  it->second.Mode = access.Mode;
  return true;
}

// ---------------------------------------------------------------------------

bool TFakeFileSystem::Rename(const std::string& from, const std::string& to) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  TUncountedAllocations own(this);
  std::string a = Normalize(from), b = Normalize(to);
  Called("Rename", a);
  if (Fault("Rename", a))
    return false;
  return RenameKeys(a, b);
}

// Shared by Rename and RenameAt, which hold mutex_ when they call it.
bool TFakeFileSystem::RenameKeys(const std::string& a, const std::string& b) {
  const TNode* source = Find(a);
  const TNode* target = Find(b);
  if (FailRename || !source)
    return Failed(false, FailRename ? kDenied : kMissing);
  if (source->Kind == TEntryKind::kDirectory) {
    // A directory goes, with everything below it, to a free name only.
    if (target)
      return Failed(false, kExists);
    // Moving "/a" to "/a/b" would put the directory inside itself.
    if (b.compare(0, a.size() + 1, a + "/") == 0)
      return Failed(false, kNotPermitted);
    Move(a, b);
    return true;
  }
  if (target && target->Kind == TEntryKind::kDirectory)
    return Failed(false, kIsDir);
  // Copied before Erase, which destroys the node that source points to. Passing the old inode on
  // keeps a writer attached to the file under its new name.
  TNode moved = *source;
  Erase(a);
  Put(b, moved, moved.Inode);
  return true;
}

bool TFakeFileSystem::ExchangeKeys(const std::string& first,
                                   const std::string& second) {
  if (FailExchange)
    return Failed(false, "Function not implemented");
  if (!Find(first) || !Find(second))
    return Failed(false, kMissing);
  // Two entries of which one contains the other, or a single one named twice, can't trade places.
  if (first == second ||
      first.compare(0, second.size() + 1, second + "/") == 0 ||
      second.compare(0, first.size() + 1, first + "/") == 0)
    return Failed(false, kNotPermitted);
  // Through a third name no one uses: handles follow what they opened.
  const std::string parent = Parent(first);
  const std::string aside = (parent == "/" ? "" : parent) + "/\x01swap";
  // The order matters: Move doesn't clear its destination, so each name has to be vacated before
  // the other tree goes there, or the two would mix.
  Move(first, aside);
  Move(second, first);
  Move(aside, second);
  return true;
}

bool TFakeFileSystem::CanReplace(const std::string& path) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  TUncountedAllocations own(this);
  std::string key = Normalize(path);
  Called("CanReplace", key);
  if (Fault("CanReplace", key))
    return false;
  // This answers the question only; the renaming itself doesn't consult Unreplaceable.
  return !Listed(Unreplaceable, key) || Failed(false, kDenied);
}

// Compares pointers, not text: the kind is recognized only when the caller passes the constant
// itself. A message with another address is noted as kOther.
void TFakeFileSystem::Note(const char* text) {
  NoteError(text, text == kMissing   ? TErrorKind::kNotFound
                  : text == kTooMany ? TErrorKind::kOutOfDescriptors
                  : text == kExists  ? TErrorKind::kNameTaken
                                     : TErrorKind::kOther);
}

// Picks the message after an open of a directory was refused. Missing is tested first, so the
// later lines can rely on node; a link gives kLoop, and a file or special entry kNotDir.
const char* TFakeFileSystem::DirError(const std::string& key,
                                      const TNode* node) const {
  if (key.empty() || !node)
    return kMissing;
  if (Listed(FailOpen, key))
    return kDenied;
  return node->Kind == TEntryKind::kOther && node->Link ? kLoop : kNotDir;
}

std::string TFakeFileSystem::CurrentDir() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  TUncountedAllocations own(this);
  Called("CurrentDir", Cwd);
  if (Fault("CurrentDir", Cwd))
    return std::string();
  return NativePath(Cwd);
}

std::string TFakeFileSystem::RealPath(const std::string& path) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  TUncountedAllocations own(this);
  Called("RealPath", Normalize(path));
  if (Fault("RealPath", Normalize(path)))
    return std::string();
  // Returns the end of the chain of links in native form, and fails if nothing is there.
  std::string key = Follow(Normalize(path));
  return Find(key) ? NativePath(key) : Failed(std::string(), kMissing);
}

bool TFakeFileSystem::PermissionsFor(const std::string& path, int* mode) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  TUncountedAllocations own(this);
  std::string key = Normalize(path);
  Called("PermissionsFor", key);
  if (Fault("PermissionsFor", key) || FailPermissions)
    return Failed(false, kDenied);
  // A missing entry isn't a failure here: the call succeeds with mode 0644.
  const TNode* node = Find(Follow(key));
  *mode = node ? node->Mode : 0644;
  return true;
}

void TFakeFileSystem::Armed(const std::string& path) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  TUncountedAllocations own(this);
  // An empty path is kept as it is, because Normalize would turn it into Cwd.
  InterruptPaths.push_back(path.empty() ? path : Normalize(path));
  if (InterruptHolds() > 0)
    HeldCalls.push_back("RemoveOnInterrupt " + InterruptPaths.back());
}

// The prefix is compared as given, so it has to be a key such as "/a", without a slash at the end.
// The entry itself is included along with what lies below it.
std::vector<std::string> TFakeFileSystem::PathsUnder(
    const std::string& prefix) const {
  std::vector<std::string> found;
  for (const std::string& path : AllPaths())
    if (path == prefix || path.compare(0, prefix.size() + 1, prefix + "/") == 0)
      found.push_back(path);
  return found;
}
