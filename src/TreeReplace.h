// Replacing an unpacked tree by a new one: the new tree is written into a
// directory of its own beside the target and swapped in only once it is
// complete, so that a run that fails, or is interrupted, leaves the old
// tree as it was (or no tree, as before); the old tree is removed after the
// swap (TreeRemoval.h). Where nothing can be made beside the target, or no
// rename can take its place (a mount point), the target is emptied in place
// instead, once the whole input was found sound, and keeps its owner, mode
// and mount. FileReplace.h replaces a packed file the same way.
//
// The unit does the file-system work and prints nothing: it tells its
// writer when the new tree is about to be written, and reports what
// happened, so that the caller tells the user.

#ifndef DECLS_TREEREPLACE_H_
#define DECLS_TREEREPLACE_H_

#include <functional>
#include <string>

#include "Common.h"

class TDirHandle;

// What writes the new tree, for ReplaceTreeWith, and hears when it is
// about to.
class TTreeWriter {
 public:
  virtual ~TTreeWriter() = default;
  // Told once, right before the new tree is written; also when Check
  // failed, where it would have been. Never before the old tree was
  // emptied in place, nor after that failed.
  virtual void Writing() = 0;
  // Walks what would be written, making nothing: the status Write would
  // give but for the file system's own failures. Called before the target
  // is emptied in place, so that a bad input costs nothing.
  virtual TDeclsResult Check() = 0;
  // Writes the whole new tree into the open directory dir. stopped, when
  // set, is true once the write should stop (an interrupt was noted); the
  // write then ends with a failure. drOk, or the writer's own failure.
  virtual TDeclsResult WriteInto(TDirHandle& dir,
                                 const std::function<bool()>& stopped) = 0;
  // Writes the whole new tree into the directory dir, made when missing.
  virtual TDeclsResult WriteAt(const std::string& dir) = 0;
};

// What ReplaceTreeWith did.
struct TTreeReplaced {
  TDeclsResult Status = drOk;
  // The failure is the writer's own (its Check or a Write): its record
  // says where and why, and Beside, Below and Reason are empty.
  bool ByWriter = false;
  // Old files the replacement had to remove stayed (the tree it swapped
  // out, or the target it had to empty); told even where the status is
  // then another failure.
  bool OldLeft = false;
  // Otherwise where the failure is: Beside, an entry in the target's
  // parent (the new tree's own directory, or the old tree swapped out of
  // the target's place), or empty for the target itself; Below, a path
  // below that (a mount point that stayed in it), or empty.
  std::string Beside;
  std::string Below;
  std::string Reason;  // why, in the words of the failure line
};

// Replaces the tree dir (a full path) by the one writer writes. existed
// tells whether dir was a directory (links followed) when the caller
// looked: only a directory, or nothing, is given up for the new tree; a
// link to a directory goes itself, never what it leads to.
//
// Interrupts are held from before the new tree's directory is made until
// it is swapped in or removed: one that came meanwhile is only noted (the
// write is asked to stop), and once what was made is gone the process ends
// by it. After the swap an interrupt undoes nothing, nor stops the removal
// of the old tree; it is held until ReplaceTreeWith returns. Everything is done
// in the target's parent as it is opened at the start (made first, with its
// parents, where it is missing), and to the directories the run made or found
// by their identity: names that come to stand for something else meanwhile are
// left alone. The new tree takes the old one's owner and permission bits, and
// is open to its owner while it is written.
//
// The failures of its own, each with Reason: drCreateDirFailed (the new
// tree cannot take the old one's permissions; Beside names it),
// drWriteFailed (the new tree is not, or cannot be told to be, the
// directory written into, and is not put in place; Beside names it), and
// with OldLeft drDeleteFailed: the old tree swapped out (Beside) holds what
// cannot be removed, or its name stands for something else by then, or the
// target emptied in place (Beside empty) holds what cannot be removed; a
// mount point that stayed is named by Below. drOutOfMemory: the old tree
// swapped out (Beside) could not be removed for want of memory.
// std::bad_alloc elsewhere passes out of it, what it made removed on the
// way. progress, when given, is told of the removal of old files as it
// goes, as the stage "Removing".
TTreeReplaced ReplaceTreeWith(const std::string& dir, bool existed,
                              TTreeWriter& writer, TProgress* progress);

#endif  // DECLS_TREEREPLACE_H_
