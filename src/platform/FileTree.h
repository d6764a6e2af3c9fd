// The compound operations on files and directories, written once above the
// seam: each is built from the primitives of the installed file system
// (FileSystem()), so a fake installed by a test runs them too, as it runs
// the engines.

#ifndef DECLS_PLATFORM_FILETREE_H_
#define DECLS_PLATFORM_FILETREE_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/FileSystem.h"

// The routines below that fail note why, as the calls of TFileSystem do:
// the reason of the call inside that failed, or plain words.

// True only when name denotes an existing file that is not a directory
// (links followed).
bool FileExists(const std::string& name);
// True only when name denotes an existing directory (links followed).
bool DirectoryExists(const std::string& name);
// Deletes one file; false when it was not deleted.
bool DeleteFile(const std::string& name);
// Makes dir together with every missing parent; true when dir is a
// directory afterwards.
bool ForceDirectories(const std::string& dir);
// Makes the directories of relative below the open directory base, one
// component at a time, each relative to the one before it (empty components
// are passed over), and opens the last. A component that exists already is
// accepted only when it is a directory, never a link. Null when a component
// cannot be made or opened. A relative without components gives a new
// handle on base itself.
std::unique_ptr<TDirHandle> MakeDirectoriesAt(TDirHandle& base,
                                              const std::string& relative);
// The file that path names for a rename that is to replace it in place:
// when path is a symbolic link to a regular file, the real location of that
// file (every link on the way followed), and path itself otherwise, also
// for a link that leads nowhere. Empty when the location of a linked file
// cannot be resolved.
std::string LinkedFile(const std::string& path);
// Opens the directory that holds path's final component, following the
// links on the way (they are the user's own), and gives that component in
// *name. Null for a root, a final "." or "..", or a directory that cannot
// be opened.
std::unique_ptr<TDirHandle> OpenParent(const std::string& path,
                                       std::string* name);
// The most directories one walk down a tree holds open at once, and the
// fewest: the one it is in and, on the way back up, the one above it.
constexpr size_t kMostHeldLevels = 32;
constexpr size_t kFewestHeldLevels = 2;

// The directories one walk down a tree may hold open at once, so that the
// limit of open files bounds no depth it reaches: kMostHeldLevels, or as
// many as the limit leaves beside the descriptors the process holds now
// and a few to spare, where that is fewer (kFewestHeldLevels at least).
// taken of those held now are the walk's own already: directories it
// takes over open.
size_t HeldLevels(size_t taken = 0);

// The directories a walk has entered on its way down from an open
// directory, the top. Only the deepest of them are held open, held at
// most at once with the one the caller opens beside them (the next to
// enter, or a file); the ones above are closed. On the way back up a
// closed level is opened again as the parent ("..") of the level below
// it, so that going up costs one step per level at any depth, and it is
// taken only when it is the very directory that was entered (the same
// device and inode) and still stands in the level above it under its own
// name, no link: a directory moved away or swapped for another while it
// was closed ends the walk instead of being walked.
class TWayDown {
 public:
  // top is the caller's and stays open for the life of the way; held is
  // kFewestHeldLevels at least.
  explicit TWayDown(std::shared_ptr<TDirHandle> top,
                    size_t held = HeldLevels());
  explicit TWayDown(TDirHandle& top, size_t held = HeldLevels());
  TWayDown(const TWayDown&) = delete;
  TWayDown& operator=(const TWayDown&) = delete;

  // The levels entered below the top.
  size_t Depth() const { return levels_.size(); }
  // The directory the walk is in, open: the deepest level, or the top.
  const std::shared_ptr<TDirHandle>& Here() const {
    return levels_.empty() ? top_ : levels_.back().Dir;
  }

  // Goes down into dir, the subdirectory name of Here(), which the caller
  // has opened. id is its identity when the caller knows it already;
  // otherwise it is asked for once the level is closed. The way keeps a
  // reference to dir: a level it closes is closed only when the caller
  // holds none.
  void Enter(std::shared_ptr<TDirHandle> dir, const std::string& name,
             const TFileIdentity* id = nullptr);
  // Goes back up one level; the deepest is closed. False when a level
  // above cannot be opened again or is not where and what it was, with the
  // reason in *why and that level's depth (1 for the first below the top)
  // in *lost when they are given: the way then holds the top alone.
  bool Leave(std::string* why = nullptr, size_t* lost = nullptr);

 private:
  struct TLevel {
    std::shared_ptr<TDirHandle> Dir;  // null while it is closed
    std::string Name;
    TFileIdentity Id;
    bool IdKnown;
    bool Placed;  // not reopened since it was entered, or found in place
  };
  void Close(TLevel& level);
  // Closes the uppermost open levels until no more than held_ - 1 are
  // open, so that the caller may open one beside them.
  void Trim();
  bool Reopen(size_t level, std::string* why);
  bool Lost(size_t index, size_t* lost);

  std::shared_ptr<TDirHandle> top_;
  const size_t held_;
  std::vector<TLevel> levels_;
  // The levels from this one down are open, those above it closed.
  size_t firstOpen_ = 0;
};

// Removes dir with everything below it. Links are removed, never followed,
// also when dir is a link spelled with a trailing separator. The removal
// works from the open directory it is in: a directory that is swapped for a
// link or for another directory while it runs is not entered (each one
// entered must be the one that was examined). It holds directories open as
// TWayDown does, so any depth goes, and a directory moved or swapped while
// it was closed ends it. It keeps to one file system: a directory below
// dir that lies on another mount than dir itself (another file system
// mounted there, or a directory mounted on it from elsewhere) is neither
// entered nor removed. Goes on past entries it cannot remove; true when dir
// is gone afterwards. removed, when given, is called after each entry that
// went.
bool RemoveTree(const std::string& dir,
                const std::function<void()>& removed = nullptr);
// RemoveTree for the entry name of the open directory parent. within, when
// given, is the directory whose mount the tree is to keep to (name itself
// included), in place of name's own. mounted, when given and empty, gets
// the first directory passed over for another mount: its path from parent
// down, beginning with name.
bool RemoveTreeAt(TDirHandle& parent, const std::string& name,
                  const std::function<void()>& removed = nullptr,
                  const TFileIdentity* within = nullptr,
                  std::string* mounted = nullptr);
// Makes a new, empty directory in the open directory parent, "~decls" N
// ".new" with N the first number whose name is free (a name that is taken
// is left alone), and opens it at once: what the run writes then goes into
// the directory it made, whatever comes to stand under that name. Its name
// in *name and its identity in *id; null when none can be made or opened
// (nothing made stays).
std::unique_ptr<TDirHandle> MakeDirIn(TDirHandle& parent, std::string* name,
                                      TFileIdentity* id);
// What SwapIn did.
enum class TSwapResult {
  kSwapped,  // from stands in the place of to
  kFailed,   // no rename could do it; nothing changed
  kMoved,    // from is not the directory it was; nothing changed
};
// Puts the directory from of the open directory parent, which is to be the
// directory fromId, in the place of its entry to: a directory (or a link)
// or nothing at all. A to that was there is moved to a name beside it,
// given in *old with its identity as it was in *oldId: from's own name,
// swapped in one step where the system can, or else a free "~decls" N
// ".old" (two renames; should the second fail, to is put back). from is
// looked at before the renames and to after them: where another entry
// stands under from's name, or comes to stand in to's place, the renames
// are undone as far as they can be, and the result is kMoved.
TSwapResult SwapIn(TDirHandle& parent, const std::string& from,
                   const TFileIdentity& fromId, const std::string& to,
                   std::string* old, TFileIdentity* oldId);
// Whether the directory dir lies on another mount than the directory that
// holds it (another device, or a directory mounted there from elsewhere):
// it is a mount point, so that no rename can put another in its place.
// False where that cannot be told.
bool IsMountPoint(const std::string& dir);
// The current directory, without a trailing separator except at a root.
std::string GetCurrentDir();
// The absolute form of name, relative to the current directory, with "."
// and ".." parts resolved by spelling alone; name need not exist. An empty
// name gives an empty result, and so does a relative name when the current
// directory cannot be told.
std::string ExpandFileName(const std::string& name);

#endif  // DECLS_PLATFORM_FILETREE_H_
