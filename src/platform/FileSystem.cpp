#include "platform/FileSystem.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "platform/Strings.h"
#include "platform/WideNames.h"

namespace {

TFileSystem* g_installed = nullptr;

// Why the last call that failed on each thread did, as it noted it. A
// note is two words, so that noting never allocates and cannot fail.
struct TErrorNote {
  const char* Text = nullptr;
  TFileSystem::TErrorKind Kind = TFileSystem::TErrorKind::kOther;
};
thread_local TErrorNote t_error;

#ifdef _WIN32
char FoldCase(char c) {
  return (c >= 'A' && c <= 'Z') ? c + 32 : c;
}

bool SameText(const std::string& a, size_t from, size_t count,
              const std::string& b) {
  if (b.size() != count)
    return false;
  for (size_t i = 0; i < count; ++i) {
    char x = a[from + i], y = b[i];
    if (IsPathDelim(x) && IsPathDelim(y))
      continue;
    if (FoldCase(x) != FoldCase(y))
      return false;
  }
  return true;
}

bool HasDrive(const std::string& name) {
  return name.size() >= 2 && name[1] == ':' &&
         ((name[0] >= 'A' && name[0] <= 'Z') ||
          (name[0] >= 'a' && name[0] <= 'z'));
}
#endif

// The length of the root at the front of an absolute path: "/" on POSIX;
// "C:\", "\\server\share\" or "\" (the current drive's root) on Windows. 0
// for a relative path.
size_t RootLength(const std::string& path) {
#ifdef _WIN32
  if (HasDrive(path) && path.size() >= 3 && IsPathDelim(path[2]))
    return 3;
  if (path.size() >= 2 && IsPathDelim(path[0]) && IsPathDelim(path[1])) {
    size_t server = path.find_first_of("\\/", 2);
    if (server == std::string::npos)
      return path.size();
    size_t share = path.find_first_of("\\/", server + 1);
    return share == std::string::npos ? path.size() : share + 1;
  }
  return (!path.empty() && IsPathDelim(path[0])) ? 1 : 0;
#else
  return (!path.empty() && path[0] == '/') ? 1 : 0;
#endif
}

// Resolves "." and ".." and repeated separators of an absolute path by
// spelling. ".." at the root stays at the root.
std::string Normalize(const std::string& path) {
  size_t root = RootLength(path);
  std::string result = path.substr(0, root);
#ifdef _WIN32
  for (char& c : result)
    if (c == '/')
      c = '\\';
#endif
  std::vector<std::string> parts;
  size_t i = root;
  while (i < path.size()) {
    size_t end = i;
    while (end < path.size() && !IsPathDelim(path[end]))
      ++end;
    std::string part = path.substr(i, end - i);
    if (part == "..") {
      if (!parts.empty())
        parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    i = end + 1;
  }
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0)
      result += kPathDelim;
    result += parts[k];
  }
  // A name typed with a trailing separator keeps it.
  if (!parts.empty() && IsPathDelim(path.back()))
    result += kPathDelim;
  return result;
}

// The directory handle of the default operations: the directory's path.
class TPathDirHandle : public TDirHandle {
 public:
  explicit TPathDirHandle(std::string path) : Path(std::move(path)) {}
  std::string Path;
};

const std::string& HeldPath(TDirHandle& dir) {
  // A file system receives only the handles it made itself.
  return static_cast<TPathDirHandle&>(dir).Path;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (!dir.empty() && IsPathDelim(dir.back()))
    return dir + name;
  return dir + kPathDelim + name;
}

// path without trailing separators, but a root keeps its own.
std::string WithoutTrailingDelims(const std::string& path) {
  std::string result = path;
  while (result.size() > RootLength(result) && IsPathDelim(result.back()))
    result.pop_back();
  return result;
}

}  // namespace

// ---------------------------------------------------------------------------
// The operations relative to an open directory, by joined paths.

std::unique_ptr<TDirHandle> TFileSystem::OpenDir(const std::string& path,
                                                 bool followLink) {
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

std::unique_ptr<TDirHandle> TFileSystem::OpenDirAt(TDirHandle& dir,
                                                   const std::string& name) {
  const std::string& held = HeldPath(dir);
  std::string path = JoinPath(held, name);
  // The parent of a held path is that path without its last part, as the
  // system would spell it, so that a long way back up does not pile up
  // ".." parts.
  size_t cut = held.size();
  while (cut > RootLength(held) && !IsPathDelim(held[cut - 1]))
    --cut;
  const std::string last = held.substr(cut);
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

TFileIdentity TFileSystem::Identity(TDirHandle&) {
  return TFileIdentity();
}

TEntryKind TFileSystem::StatAt(TDirHandle& dir, const std::string& name,
                               TFileIdentity* id) {
  if (id)
    *id = TFileIdentity();
  return LinkStat(JoinPath(HeldPath(dir), name));
}

bool TFileSystem::ListDirAt(TDirHandle& dir, std::vector<TDirEntry>* entries) {
  return ListDir(HeldPath(dir), entries);
}

TMakeDirResult TFileSystem::MakeDirAt(TDirHandle& dir,
                                      const std::string& name) {
  return MakeDir(JoinPath(HeldPath(dir), name));
}

bool TFileSystem::RemoveFileAt(TDirHandle& dir, const std::string& name) {
  return RemoveFile(JoinPath(HeldPath(dir), name));
}

bool TFileSystem::RemoveDirAt(TDirHandle& dir, const std::string& name) {
  return RemoveDir(JoinPath(HeldPath(dir), name));
}

std::unique_ptr<TReadFile> TFileSystem::OpenReadAt(TDirHandle& dir,
                                                   const std::string& name) {
  std::string path = JoinPath(HeldPath(dir), name);
  TEntryKind kind = LinkStat(path);
  if (kind != TEntryKind::kFile) {
    if (kind != TEntryKind::kNone)
      NoteError(kNotRegularFile);
    return nullptr;
  }
  return OpenRead(path);
}

TAppendResult TFileSystem::AppendFileAt(TDirHandle& dir,
                                        const std::string& name, size_t limit,
                                        TByteBuffer* data) {
  std::unique_ptr<TReadFile> file = OpenReadAt(dir, name);
  if (!file)
    return TAppendResult::kFailed;
  int64_t size = file->Size();
  if (size < 0)
    return TAppendResult::kFailed;
  // Told before any room is taken; only the bytes counted at the open are
  // read, so a file that grows since cannot pass the limit either.
  if (static_cast<uint64_t>(size) > limit)
    return TAppendResult::kTooLarge;
  if (static_cast<uint64_t>(size) >= SIZE_MAX / 2) {
    NoteError(kTooLarge);
    return TAppendResult::kFailed;
  }
  char* room = data->Room(static_cast<size_t>(size));
  int64_t done = 0;
  while (done < size) {
    int64_t got = file->Read(room + done, size - done);
    if (got == 0)
      NoteError(kEndedEarly);
    if (got <= 0)
      return TAppendResult::kFailed;
    done += got;
  }
  data->Grow(static_cast<size_t>(size));
  return TAppendResult::kAppended;
}

std::unique_ptr<TWriteFile> TFileSystem::OpenWriteAt(TDirHandle& dir,
                                                     const std::string& name,
                                                     bool exclusive) {
  std::string path = JoinPath(HeldPath(dir), name);
  TEntryKind kind = LinkStat(path);
  if (kind != TEntryKind::kNone && kind != TEntryKind::kFile) {
    NoteError(kNotRegularFile);
    return nullptr;
  }
  return OpenWrite(path, exclusive);
}

// ---------------------------------------------------------------------------

char* TByteBuffer::Room(size_t count) {
  if (capacity_ - size_ < count) {
    if (count > SIZE_MAX / 4 - size_)
      throw std::bad_alloc();
    size_t capacity = capacity_ < 4096 ? 4096 : capacity_;
    while (capacity - size_ < count)
      capacity *= 2;
    std::unique_ptr<char[]> grown(new char[capacity]);
    if (size_ > 0)
      memcpy(grown.get(), data_.get(), size_);
    data_ = std::move(grown);
    capacity_ = capacity;
  }
  return data_.get() + size_;
}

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

void TFileSystem::NoteError(const char* text, TErrorKind kind) {
  t_error.Text = text;
  t_error.Kind = kind;
}

std::string TFileSystem::ErrorText() const {
  return t_error.Text ? t_error.Text : std::string();
}

bool TFileSystem::OutOfDescriptors() const {
  return t_error.Kind == TErrorKind::kOutOfDescriptors;
}

bool TFileSystem::NotFound() const {
  return t_error.Kind == TErrorKind::kNotFound;
}

bool TFileSystem::NameTaken() const {
  return t_error.Kind == TErrorKind::kNameTaken;
}

std::string SystemError() {
  std::string text = FileSystem()->ErrorText();
  return text.empty() ? "failed" : text;
}

bool FileExists(const std::string& name) {
  return !name.empty() && FileSystem()->Stat(name) == TEntryKind::kFile;
}

bool DirectoryExists(const std::string& name) {
  return !name.empty() && FileSystem()->Stat(name) == TEntryKind::kDirectory;
}

bool DeleteFile(const std::string& name) {
  return !name.empty() && FileSystem()->RemoveFile(name);
}

bool ForceDirectories(const std::string& dir) {
  std::string path = dir;
  while (path.size() > RootLength(path) && IsPathDelim(path.back()))
    path.pop_back();
  if (path.empty()) {
    TFileSystem::NoteError("no directory name");
    return false;
  }
  if (DirectoryExists(path))
    return true;
  size_t cut = path.size();
  while (cut > 0 && !IsPathDelim(path[cut - 1]))
    --cut;
  if (cut > 0 && !ForceDirectories(path.substr(0, cut)))
    return false;
  switch (FileSystem()->MakeDir(path)) {
    case TMakeDirResult::kMade:
      return true;
    case TMakeDirResult::kExists:
      switch (FileSystem()->Stat(path)) {
        case TEntryKind::kDirectory:
          return true;
        case TEntryKind::kNone:
          return false;  // the look noted why
        default:
          TFileSystem::NoteError(TFileSystem::kNotDirectory);
          return false;
      }
    case TMakeDirResult::kFailed:
      break;
  }
  return false;
}

std::unique_ptr<TDirHandle> MakeDirectoriesAt(TDirHandle& base,
                                              const std::string& relative) {
  TFileSystem* fs = FileSystem();
  std::unique_ptr<TDirHandle> current;
  size_t i = 0;
  for (;;) {
    while (i < relative.size() && IsPathDelim(relative[i]))
      ++i;
    if (i == relative.size())
      break;
    size_t end = i;
    while (end < relative.size() && !IsPathDelim(relative[end]))
      ++end;
    std::string name = relative.substr(i, end - i);
    i = end;
    TDirHandle& parent = current ? *current : base;
    if (fs->MakeDirAt(parent, name) == TMakeDirResult::kFailed)
      return nullptr;
    // Opening without following links is what tells that a component
    // that was there already is a directory.
    std::unique_ptr<TDirHandle> next = fs->OpenDirAt(parent, name);
    if (!next)
      return nullptr;
    current = std::move(next);
  }
  if (!current)
    return fs->OpenDirAt(base, ".");
  return current;
}

std::string LinkedFile(const std::string& path) {
  TFileSystem* fs = FileSystem();
  if (path.empty() || fs->LinkStat(path) != TEntryKind::kOther ||
      fs->Stat(path) != TEntryKind::kFile)
    return path;
  // The system follows the links itself, with its own bound on how many,
  // each relative to the directory the link is in.
  return fs->RealPath(path);
}

std::unique_ptr<TDirHandle> OpenParent(const std::string& path,
                                       std::string* name) {
  // A trailing separator would make the system look through a final link.
  std::string full = WithoutTrailingDelims(path);
  size_t cut = full.size();
  while (cut > RootLength(full) && !IsPathDelim(full[cut - 1]))
    --cut;
  *name = full.substr(cut);
#ifdef _WIN32
  if (cut == 0 && full.size() >= 2 && full[1] == ':') {
    // "C:name": not a form we are given
    TFileSystem::NoteError("a name relative to a drive");
    return nullptr;
  }
#endif
  if (name->empty() || *name == "." || *name == "..") {
    TFileSystem::NoteError("names no entry of a directory");
    return nullptr;
  }
  std::string parent = full.substr(0, cut);
  return FileSystem()->OpenDir(parent.empty() ? "." : parent,
                               /*followLink=*/true);
}

namespace {

// The first name "~decls" N suffix beside path that made(name) accepts; N
// goes on past every name that is taken. Empty when made fails otherwise.
std::string FreeNameBeside(
    const std::string& path, const char* suffix,
    const std::function<TMakeDirResult(const std::string&)>& made) {
  std::string full = WithoutTrailingDelims(path);
  size_t cut = full.size();
  while (cut > RootLength(full) && !IsPathDelim(full[cut - 1]))
    --cut;
  const std::string dir = full.substr(0, cut);
  for (uint64_t number = 0;; ++number) {
    std::string name = dir + "~decls" + std::to_string(number) + suffix;
    switch (made(name)) {
      case TMakeDirResult::kMade:
        return name;
      case TMakeDirResult::kExists:
        continue;
      case TMakeDirResult::kFailed:
        return std::string();
    }
  }
}

}  // namespace

std::string MakeDirBeside(const std::string& path) {
  return FreeNameBeside(path, ".new", [](const std::string& name) {
    return FileSystem()->MakeDir(name);
  });
}

bool SwapIn(const std::string& from, const std::string& to, std::string* old) {
  TFileSystem* fs = FileSystem();
  const std::string target = WithoutTrailingDelims(to);
  old->clear();
  if (fs->LinkStat(target) == TEntryKind::kNone)
    return fs->Rename(from, target);
  *old = from;  // before the swap: nothing after it may fail
  if (fs->Exchange(from, target))
    return true;
  old->clear();
  // Two renames: the old one first goes to a free name beside it.
  std::string aside =
      FreeNameBeside(target, ".old", [fs](const std::string& name) {
        return fs->LinkStat(name) == TEntryKind::kNone
                   ? TMakeDirResult::kMade
                   : TMakeDirResult::kExists;
      });
  if (aside.empty() || !fs->Rename(target, aside))
    return false;
  if (!fs->Rename(from, target)) {
    fs->Rename(aside, target);
    return false;
  }
  *old = aside;
  return true;
}

bool IsMountPoint(const std::string& dir) {
  TFileSystem* fs = FileSystem();
  std::string name;
  std::unique_ptr<TDirHandle> parent = OpenParent(dir, &name);
  if (!parent)
    return false;
  TFileIdentity own;
  if (fs->StatAt(*parent, name, &own) != TEntryKind::kDirectory)
    return false;
  return own.Device != fs->Identity(*parent).Device;
}

bool RemoveTree(const std::string& dir, const std::function<void()>& removed) {
  std::string name;
  std::unique_ptr<TDirHandle> parent = OpenParent(dir, &name);
  return parent && RemoveTreeAt(*parent, name, removed);
}

bool RemoveTreeAt(TDirHandle& parent, const std::string& name,
                  const std::function<void()>& removed) {
  TFileSystem* fs = FileSystem();
  auto gone = [&](bool ok) {
    if (ok && removed)
      removed();
    return ok;
  };
  // The entries still to go of each directory on the way down; kept on the
  // heap, so no depth of a tree runs out of stack, while the way holds a
  // few of the directories open.
  struct TLevel {
    std::string Name;
    std::vector<TDirEntry> Entries;
    size_t Next;
  };
  std::vector<TLevel> path;
  TWayDown way(parent);
  // Removes a file at once and enters a directory; true when it was
  // entered. *ok tells whether an entry not entered is gone.
  auto begin = [&](const std::string& entry, bool* ok) {
    TDirHandle& in = *way.Here();
    TFileIdentity listed;
    TEntryKind kind = fs->StatAt(in, entry, &listed);
    if (kind == TEntryKind::kNone) {
      *ok = true;
      return false;
    }
    if (kind != TEntryKind::kDirectory) {
      *ok = gone(fs->RemoveFileAt(in, entry));
      return false;
    }
    std::unique_ptr<TDirHandle> dir = fs->OpenDirAt(in, entry);
    if (dir && fs->Identity(*dir) == listed) {
      path.push_back(TLevel{entry, {}, 0});
      fs->ListDirAt(*dir, &path.back().Entries);
      way.Enter(std::move(dir), entry, &listed);
      return true;
    }
    if (!dir) {
      // Swapped for a link or a file since it was examined: that entry is
      // removed, whatever it leads to stays.
      gone(fs->RemoveFileAt(in, entry));
    }
    // Entered only when it is the directory that was examined; another
    // one moved into its place is left alone, and the removal fails.
    dir.reset();
    gone(fs->RemoveDirAt(in, entry));
    *ok = fs->StatAt(in, entry, nullptr) == TEntryKind::kNone;
    return false;
  };
  bool ok = true;
  if (!begin(name, &ok))
    return ok;
  for (;;) {
    TLevel& level = path.back();
    if (level.Next < level.Entries.size()) {
      const TDirEntry entry = level.Entries[level.Next++];
      bool passedOver;  // the removal of the whole tells
      if (entry.Kind == TEntryKind::kDirectory)
        begin(entry.Name, &passedOver);
      else
        gone(fs->RemoveFileAt(*way.Here(), entry.Name));
      continue;
    }
    const std::string own = std::move(level.Name);
    path.pop_back();
    // Closed before it is removed. Should the way back up be lost, what
    // is left stays.
    if (!way.Leave())
      return false;
    TDirHandle& above = *way.Here();
    gone(fs->RemoveDirAt(above, own));
    ok = fs->StatAt(above, own, nullptr) == TEntryKind::kNone;
    if (path.empty())
      return ok;
  }
}

// ---------------------------------------------------------------------------
// TWayDown

namespace {

// The levels below the deepest that stay open on the way down.
constexpr size_t kOpenBelow = kHeldLevels - 1;
static_assert(kOpenBelow >= 2, "a level is reopened from the one below it");

const char kNotWhereEntered[] = "moved or replaced while the walk was below it";

}  // namespace

TWayDown::TWayDown(std::shared_ptr<TDirHandle> top) : top_(std::move(top)) {}

TWayDown::TWayDown(TDirHandle& top)
    : top_(std::shared_ptr<TDirHandle>(), &top) {}

void TWayDown::Enter(std::shared_ptr<TDirHandle> dir, const std::string& name,
                     const TFileIdentity* id) {
  levels_.push_back(TLevel{std::move(dir), name, id ? *id : TFileIdentity(),
                           id != nullptr, true});
  // The level that falls out of the open ones, and the one above it that
  // the way back up may have opened.
  const size_t depth = levels_.size();
  for (size_t above : {kOpenBelow + 1, kOpenBelow + 2})
    if (depth >= above)
      Close(levels_[depth - above]);
}

void TWayDown::Close(TLevel& level) {
  if (!level.Dir)
    return;
  if (!level.IdKnown) {
    // Asked for through the open directory, which is the one entered.
    level.Id = FileSystem()->Identity(*level.Dir);
    level.IdKnown = true;
  }
  level.Dir.reset();
}

bool TWayDown::Reopen(size_t index, std::string* why) {
  TFileSystem* fs = FileSystem();
  TLevel& level = levels_[index];
  std::shared_ptr<TDirHandle> dir =
      fs->OpenDirAt(*levels_[index + 1].Dir, "..");
  if (!dir) {
    if (why)
      *why = SystemError();
    return false;
  }
  if (fs->Identity(*dir) != level.Id) {
    if (why)
      *why = kNotWhereEntered;
    return false;
  }
  level.Dir = std::move(dir);
  level.Placed = false;
  return true;
}

bool TWayDown::Leave(std::string* why, size_t* lost) {
  levels_.pop_back();
  const size_t depth = levels_.size();
  if (depth == 0)
    return true;
  // The uppermost level that is to be open now.
  const size_t index = depth > kOpenBelow ? depth - kOpenBelow : 0;
  TLevel& level = levels_[index];
  if (!level.Dir && !Reopen(index, why))
    return Lost(index, lost);
  if (!level.Placed) {
    // It must still stand where it was entered: looked up by name in the
    // level above, itself opened again the same way when it is closed.
    TDirHandle* above = top_.get();
    if (index > 0) {
      if (!levels_[index - 1].Dir && !Reopen(index - 1, why))
        return Lost(index, lost);
      above = levels_[index - 1].Dir.get();
    }
    TFileIdentity id;
    if (FileSystem()->StatAt(*above, level.Name, &id) !=
            TEntryKind::kDirectory ||
        id != level.Id) {
      if (why)
        *why = kNotWhereEntered;
      return Lost(index, lost);
    }
    level.Placed = true;
  }
  return true;
}

bool TWayDown::Lost(size_t index, size_t* lost) {
  if (lost)
    *lost = index + 1;
  levels_.clear();
  return false;
}

std::string GetCurrentDir() {
  return FileSystem()->CurrentDir();
}

namespace {

std::string ExpandedName(const std::string& name) {
  if (name.empty())
    return std::string();
#ifdef _WIN32
  if (RootLength(name) == 1) {
    // "\name": below the root of the current directory's drive.
    std::string cwd = GetCurrentDir();
    if (cwd.empty())
      return std::string();
    return Normalize(cwd.substr(0, RootLength(cwd)) + name.substr(1));
  }
  if (HasDrive(name) && RootLength(name) == 0) {
    // "C:name": relative to the current directory when it is on that drive,
    // otherwise to the drive's root.
    std::string cwd = GetCurrentDir();
    std::string rest = name.substr(2);
    if (HasDrive(cwd) && FoldCase(cwd[0]) == FoldCase(name[0]))
      return Normalize(cwd + kPathDelim + rest);
    return Normalize(name.substr(0, 2) + kPathDelim + rest);
  }
#endif
  if (RootLength(name) > 0)
    return Normalize(name);
  // A relative name hangs on the current directory; when the system cannot
  // tell it, the name has no absolute form (it is not below the root).
  std::string cwd = GetCurrentDir();
  if (cwd.empty())
    return std::string();
  return Normalize(cwd + kPathDelim + name);
}

}  // namespace

std::string ExpandFileName(const std::string& name) {
  std::string full = ExpandedName(name);
  // The absolute form of a user path is one too.
  UserPaths().NoteDerived(name, full);
  return full;
}

bool IsRootPath(const std::string& dir) {
  size_t root = RootLength(dir);
  if (root == 0)
    return false;
  for (size_t i = root; i < dir.size(); ++i)
    if (!IsPathDelim(dir[i]))
      return false;
  return true;
}

bool PathContains(const std::string& outer, const std::string& inner) {
  std::string base = outer;
  while (base.size() > RootLength(base) && IsPathDelim(base.back()))
    base.pop_back();
  if (inner.size() < base.size())
    return false;
#ifdef _WIN32
  if (!SameText(inner, 0, base.size(), base))
    return false;
#else
  if (inner.compare(0, base.size(), base) != 0)
    return false;
#endif
  if (inner.size() == base.size() || IsPathDelim(base.back()))
    return true;
  return IsPathDelim(inner[base.size()]);
}

bool NameFitsWindows(const std::string& part) {
  if (!part.empty() && (part.back() == '.' || part.back() == ' '))
    return false;
  for (char c : part)
    if (static_cast<unsigned char>(c) < 0x20 ||
        std::strchr("<>:\"|?*", c) != nullptr)
      return false;
  // A device name is recognised in the part before its first dot, spaces
  // at its end left out, in any case.
  std::string stem = part.substr(0, part.find('.'));
  while (!stem.empty() && stem.back() == ' ')
    stem.pop_back();
  for (char& c : stem)
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL")
    return false;
  if (stem.size() == 4 &&
      (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0)) {
    char digit = stem[3];
    // '\xB9', '\xB2' and '\xB3': the superscript 1, 2 and 3 of code page
    // 1252.
    if ((digit >= '0' && digit <= '9') || digit == '\xB9' || digit == '\xB2' ||
        digit == '\xB3')
      return false;
  }
  return true;
}

bool NameFitsPlatform(const std::string& part) {
#ifdef _WIN32
  return NameFitsWindows(part);
#else
  (void)part;
  return true;
#endif
}
