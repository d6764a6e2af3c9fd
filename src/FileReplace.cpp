#include "FileReplace.h"

#include <memory>
#include <new>
#include <string>

#include "platform/FileStream.h"
#include "platform/FileSystem.h"
#include "platform/FileTree.h"
#include "platform/InstalledFileSystem.h"
#include "platform/Interrupt.h"

namespace {

// Whether the entry path is the file id itself (a link is not followed).
bool IsFileAt(const std::string& path, const TFileIdentity& id) {
  std::string name;
  std::unique_ptr<TDirHandle> dir = OpenParent(path, &name);
  TFileIdentity there;
  return dir && FileSystem()->StatAt(*dir, name, &there) == TEntryKind::kFile &&
         there == id;
}

// The temporary file a replacement has created, removed on every way out
// of it but the rename, an exception included: by its name, as long as
// that leads to the file it made (Id).
struct TOwnTemporary {
  std::string Name;
  TFileIdentity Id;
  ~TOwnTemporary() { Remove(); }
  // Removes the file and its removal on an interrupt as one step, so that
  // no interrupt between the two leaves it.
  void Remove() {
    if (Name.empty())
      return;
    try {
      THeldInterrupts held;
      RemoveOnInterrupt(std::string());
      // Its own failure is not the news.
      if (IsFileAt(Name, Id))
        FileSystem()->RemoveFile(Name);
    } catch (...) {
      // Memory ran out on the way out already: the code says so.
    }
    Name.clear();
  }
};

// The temporary file of a replacement: "~decls" N ".tmp" in file's directory,
// where a rename can put it in file's place. Its length does not grow with
// file's name, so it fits wherever that name does.
std::string TemporaryName(const std::string& file, uint64_t number) {
  return ExtractDriveDir(file) + "~decls" + std::to_string(number) + ".tmp";
}

// A failure on the temporary file, said of the output it stands for: the
// reason of the call that failed, then what was done to which temporary
// file ("No space left on device (writing ~decls0.tmp)").
std::string OnTemporary(const std::string& why, const char* doing,
                        const std::string& temporary) {
  return (why.empty() ? std::string("failed") : why) + " (" + doing + " " +
         ExtractNameExt(temporary) + ")";
}

}  // namespace

TDeclsResult ReplaceFileWith(const std::string& file, const TFileWriter& write,
                             TFailure* failure) {
  // A symbolic link as the output is followed: the file it leads to is
  // replaced, in its own directory, and the link stays as it was. One that
  // leads nowhere is refused rather than guessed at.
  TFileSystem* fs = FileSystem();
  const std::string target = LinkedFile(file);
  if (target.empty())
    return failure->InFile(
        drCreateFailed, file,
        "cannot locate the file the link leads to: " + SystemError());
  if (fs->LinkStat(target) == TEntryKind::kOther &&
      fs->Stat(target) == TEntryKind::kNone)
    return failure->InFile(drCreateFailed, file,
                           "a symbolic link that leads to no file");
  if (DirectoryExists(target))
    return failure->InFile(drCreateFailed, file, "a directory is in the way");
  if (FileExists(target) && !fs->CanReplace(target))
    return failure->InFile(drDeleteFailed, target,
                           "cannot be replaced: it is read-only or its "
                           "directory is not writable");
  int mode;
  if (!fs->PermissionsFor(target, &mode))
    return failure->InFile(
        drCreateFailed, target,
        "cannot read the old file's permissions: " + SystemError());

  // A temporary file of our own beside the output, made open to its owner
  // alone. A name that is taken (by another pack, or left by one that was
  // killed) is never touched: the next number is tried, however many are
  // taken, and without a second look, since another pack may rename its
  // file away in between.
  TOwnTemporary own;  // declared first: it outlives the stream
  std::unique_ptr<TFileStream> stream;
  std::string temporary;
  try {
    // Made and guarded in one step: until it is renamed or removed, an
    // interrupt removes it as well.
    THeldInterrupts held;
    for (uint64_t number = 0; !stream; ++number) {
      temporary = TemporaryName(target, number);
      std::unique_ptr<TWriteFile> made =
          fs->OpenWrite(temporary, /*exclusive=*/true);
      if (!made) {
        if (fs->NameTaken())
          continue;
        return failure->InFile(
            drCreateFailed, file,
            OnTemporary(SystemError(), "creating", temporary));
      }
      // Known by its identity from now on: the name alone may come to
      // lead to another file.
      own.Id = made->Identity();
      if (own.Id == TFileIdentity()) {
        const std::string why = SystemError();
        made.reset();
        fs->RemoveFile(temporary);
        return failure->InFile(drCreateFailed, file,
                               OnTemporary(why, "creating", temporary));
      }
      own.Name = temporary;
      stream = std::make_unique<TFileStream>(std::move(made));
    }
    RemoveOnInterrupt(temporary);
  } catch (const std::bad_alloc&) {
    return failure->InFile(drOutOfMemory, file, "not enough memory");
  }
  TDeclsResult status = drOk;
  try {
    status = write(stream.get());
    // Opened to others only once every byte is in it, and never more
    // than the file it replaces.
    if (status == drOk && !stream->SetPermissions(mode))
      status = failure->InFile(
          drCreateFailed, file,
          OnTemporary(
              "cannot take the old file's permissions: " + SystemError(),
              "giving them to", temporary));
    if (status == drOk)
      stream->Commit();
  } catch (const EWriteError& e) {
    status = failure->InFile(drWriteFailed, file,
                             OnTemporary(e.Why(), "writing", temporary));
  } catch (const std::bad_alloc&) {
    status = failure->InFile(drOutOfMemory, file, "not enough memory");
  }
  if (status != drOk)  // a failure write caught itself
    failure->InFile(status, file,
                    OnTemporary(stream->Why(), "writing", temporary));
  stream.reset();
  if (status != drOk)
    return status;  // the file goes with own
  // The guard is released before the name changes hands, or an interrupt
  // could remove a file another pack has made under it since; held, no
  // interrupt comes between the two steps.
  THeldInterrupts held;
  RemoveOnInterrupt(std::string());
  if (!IsFileAt(temporary, own.Id)) {
    // Another file under its name is not put in the output's place, nor
    // removed (own looks again, so that the run's own file still goes
    // where only the look failed).
    status = failure->InFile(
        drWriteFailed, file,
        OnTemporary("not, or not told to be, the file the pack wrote",
                    "renaming", temporary));
    own.Remove();
  } else if (!fs->Rename(temporary, target)) {
    std::string why = SystemError();
    status = failure->InFile(
        FileExists(target) ? drDeleteFailed : drCreateFailed, target, why);
    own.Remove();
  } else {
    own.Name.clear();  // it is the output now
  }
  return status;
}
