#include "platform/FileTree.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "platform/InstalledFileSystem.h"
#include "platform/Paths.h"
#include "platform/WideNames.h"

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

// The first name "~decls" N suffix beside path that made(name) accepts; N
// goes on past every name that is taken. Empty when made fails otherwise.
std::string FreeNameBeside(
    const std::string& path, const char* suffix,
    const std::function<TMakeDirResult(const std::string&)>& made) {
  std::string full = WithoutTrailingDelims(path);
  const size_t cut =
      std::max(RootLength(full), AfterLastDelim(full, PathChars(full)));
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

std::string ExpandFileName(const std::string& name) {
  std::string full = AbsolutePath(name, GetCurrentDir);
  // The absolute form of a user path is one too.
  UserPaths().NoteDerived(name, full);
  return full;
}
