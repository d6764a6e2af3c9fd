#include "platform/FileTree.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "platform/InstalledFileSystem.h"
#include "platform/Paths.h"
#include "platform/WideNames.h"
#include "platform/Workers.h"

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
  std::string path = WithoutTrailingDelims(dir);
  if (path.empty()) {
    TFileSystem::NoteError("no directory name");
    return false;
  }
  if (DirectoryExists(path))
    return true;
  const size_t cut = AfterLastDelim(path, PathChars(path));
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
  const TNameChars chars = NameChars();
  size_t i = 0;
  for (;;) {
    while (i < relative.size() && IsPathDelim(relative[i]))
      ++i;
    if (i == relative.size())
      break;
    const size_t end = NextDelim(relative, i, chars);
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
  const size_t cut =
      std::max(RootLength(full), AfterLastDelim(full, PathChars(full)));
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

// The first name "~decls" N suffix that free(name) accepts; N goes on past
// every name that is taken. Empty when free fails otherwise.
std::string FreeName(
    const char* suffix,
    const std::function<TMakeDirResult(const std::string&)>& free) {
  for (uint64_t number = 0;; ++number) {
    std::string name = "~decls" + std::to_string(number) + suffix;
    switch (free(name)) {
      case TMakeDirResult::kMade:
        return name;
      case TMakeDirResult::kExists:
        continue;
      case TMakeDirResult::kFailed:
        return std::string();
    }
  }
}

// Whether the entry name of dir is the directory id.
bool IsDirectory(TDirHandle& dir, const std::string& name,
                 const TFileIdentity& id) {
  TFileIdentity there;
  return FileSystem()->StatAt(dir, name, &there) == TEntryKind::kDirectory &&
         there == id;
}

}  // namespace

std::unique_ptr<TDirHandle> MakeDirIn(TDirHandle& parent, std::string* name,
                                      TFileIdentity* id) {
  TFileSystem* fs = FileSystem();
  *name = FreeName(".new", [&](const std::string& free) {
    return fs->MakeDirAt(parent, free);
  });
  if (name->empty())
    return nullptr;
  std::unique_ptr<TDirHandle> made = fs->OpenDirAt(parent, *name);
  if (made)
    *id = fs->Identity(*made);
  if (!made || *id == TFileIdentity()) {
    // Empty as it was made, or another directory moved in under its name
    // (which then stays, full or not).
    made.reset();
    fs->RemoveDirAt(parent, *name);
    name->clear();
    return nullptr;
  }
  return made;
}

TSwapResult SwapIn(TDirHandle& parent, const std::string& from,
                   const TFileIdentity& fromId, const std::string& to,
                   std::string* old, TFileIdentity* oldId) {
  TFileSystem* fs = FileSystem();
  old->clear();
  if (!IsDirectory(parent, from, fromId))
    return TSwapResult::kMoved;
  TFileIdentity was;
  if (fs->StatAt(parent, to, &was) == TEntryKind::kNone) {
    if (!fs->RenameAt(parent, from, parent, to))
      return TSwapResult::kFailed;
    if (IsDirectory(parent, to, fromId))
      return TSwapResult::kSwapped;
    // Another entry took from's name between the look and the rename.
    fs->RenameAt(parent, to, parent, from);
    return TSwapResult::kMoved;
  }
  *oldId = was;
  if (fs->ExchangeAt(parent, from, parent, to)) {
    if (IsDirectory(parent, to, fromId)) {
      *old = from;
      return TSwapResult::kSwapped;
    }
    fs->ExchangeAt(parent, from, parent, to);
    return TSwapResult::kMoved;
  }
  // Two renames: the old one first goes to a free name beside it.
  const std::string aside = FreeName(".old", [&](const std::string& free) {
    if (fs->StatAt(parent, free, nullptr) != TEntryKind::kNone)
      return TMakeDirResult::kExists;
    return fs->NotFound() ? TMakeDirResult::kMade : TMakeDirResult::kFailed;
  });
  if (aside.empty() || !fs->RenameAt(parent, to, parent, aside))
    return TSwapResult::kFailed;
  if (!fs->RenameAt(parent, from, parent, to)) {
    fs->RenameAt(parent, aside, parent, to);
    return TSwapResult::kFailed;
  }
  if (!IsDirectory(parent, to, fromId)) {
    fs->RenameAt(parent, to, parent, from);
    fs->RenameAt(parent, aside, parent, to);
    return TSwapResult::kMoved;
  }
  *old = aside;
  return TSwapResult::kSwapped;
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
  return OnOtherMount(own, fs->Identity(*parent));
}

bool RemoveTree(const std::string& dir, const std::function<void()>& removed) {
  std::string name;
  std::unique_ptr<TDirHandle> parent = OpenParent(dir, &name);
  return parent && RemoveTreeAt(*parent, name, removed);
}

bool RemoveTreeAt(TDirHandle& parent, const std::string& name,
                  const std::function<void()>& removed,
                  const TFileIdentity* within, std::string* mounted) {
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
  // The mount the tree keeps to: within's, or that of name itself once it
  // is entered.
  TFileIdentity mount;
  if (within)
    mount = *within;
  bool mountKnown = within != nullptr;
  // A directory on another mount stays as it is, and so does the tree
  // above it; the first is told.
  auto passOver = [&](const std::string& entry) {
    if (!mounted || !mounted->empty())
      return;
    for (const TLevel& level : path)
      *mounted += level.Name + kPathDelim;
    *mounted += entry;
  };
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
    if (mountKnown && OnOtherMount(listed, mount)) {
      passOver(entry);
      *ok = false;
      return false;
    }
    std::unique_ptr<TDirHandle> dir = fs->OpenDirAt(in, entry);
    if (dir && fs->Identity(*dir) == listed) {
      if (!mountKnown) {
        mount = listed;
        mountKnown = true;
      }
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

size_t HeldLevels(size_t taken) {
  const int64_t limit = OpenFileLimit();
  // Under a limit that leaves the workers room, every walk has its share.
  if (limit < 0 || limit >= kFewestOpenFilesForWorkers)
    return kMostHeldLevels;
  const int64_t inUse = OpenFilesInUse(limit);
  if (inUse < 0)
    return kMostHeldLevels;
  // A few are left for the system's libraries and a sanitizer's runtime,
  // which open descriptors of their own, where the limit leaves them.
  constexpr int64_t kSpare = 4;
  const int64_t room = limit - inUse - kSpare + static_cast<int64_t>(taken);
  if (room <= static_cast<int64_t>(kFewestHeldLevels))
    return kFewestHeldLevels;
  return room < static_cast<int64_t>(kMostHeldLevels)
             ? static_cast<size_t>(room)
             : kMostHeldLevels;
}

// ---------------------------------------------------------------------------
// TWayDown

namespace {

const char kNotWhereEntered[] = "moved or replaced while the walk was below it";

}  // namespace

TWayDown::TWayDown(std::shared_ptr<TDirHandle> top, size_t held)
    : top_(std::move(top)),
      held_(held > kFewestHeldLevels ? held : kFewestHeldLevels) {}

TWayDown::TWayDown(TDirHandle& top, size_t held)
    : TWayDown(std::shared_ptr<TDirHandle>(std::shared_ptr<TDirHandle>(), &top),
               held) {}

void TWayDown::Enter(std::shared_ptr<TDirHandle> dir, const std::string& name,
                     const TFileIdentity* id) {
  levels_.push_back(TLevel{std::move(dir), name, id ? *id : TFileIdentity(),
                           id != nullptr, true});
  Trim();
}

void TWayDown::Trim() {
  while (levels_.size() - firstOpen_ > held_ - 1)
    Close(levels_[firstOpen_++]);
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
  firstOpen_ = index;
  return true;
}

bool TWayDown::Leave(std::string* why, size_t* lost) {
  const size_t depth = levels_.size() - 1;  // once the deepest is left
  if (depth == 0) {
    levels_.clear();
    firstOpen_ = 0;
    return true;
  }
  // The level it goes up to is opened from the deepest, before that one
  // is closed.
  const size_t index = depth - 1;
  if (!levels_[index].Dir && !Reopen(index, why))
    return Lost(index, lost);
  levels_.pop_back();
  TLevel& level = levels_[index];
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
  Trim();
  return true;
}

bool TWayDown::Lost(size_t index, size_t* lost) {
  if (lost)
    *lost = index + 1;
  levels_.clear();
  firstOpen_ = 0;
  return false;
}

std::string GetCurrentDir() {
  return FileSystem()->CurrentDir();
}

std::string ExpandFileName(const std::string& name) {
  std::string full = AbsolutePath(name, GetCurrentDir);
  // The absolute form of a user path is one too.
  UserPaths().NoteDerived(name, full);
  return full;
}
