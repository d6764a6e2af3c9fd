#include "main.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>

#include "Decpack.h"
#include "Decunpack.h"
#include "TreeRemoval.h"
#include "VerbDiff.h"
#include "Version.h"
#include "platform/FileSystem.h"
#include "platform/FileTree.h"
#include "platform/InstalledFileSystem.h"
#include "platform/Interrupt.h"
#include "platform/Paths.h"
#include "platform/RealFileSystem.h"
#include "platform/Strings.h"
#include "platform/Terminal.h"
#include "platform/WideNames.h"

namespace {

void PrintBanner(TConsole& console) {
  PrintLine(console, "VISIBLE MESSAGE\n  decls " DECLS_VERSION
                     " - packed decls file packer and unpacker\n");
}

void PrintUsage(TConsole& console, const std::string& exeName) {
  PrintLine(console, "VISIBLE MESSAGE");
  PrintLine(console, "Usage:");
  PrintLine(console, "  " + exeName + " <command> <filename> [<dirname>]");
  PrintLine(console, "  <command>:");
  PrintLine(console, "    p - pack");
  PrintLine(console, "    u - unpack");
  PrintLine(console, "  <filename>:");
  PrintLine(console, "    The name of the file to be (un)packed.");
  PrintLine(console,
            "    If the file exists when packing, it will be overwritten.");
  PrintLine(console, "  <dirname>:");
  PrintLine(console, "    The name of the target/source directory.");
  PrintLine(console,
            "    If exists, all contents will be deleted before unpack.");
  PrintLine(console, "    If omitted, \"_<filename>\" will be used.");
  PrintLine(console, "\nExamples:");
  PrintLine(console, "  Pack all files:");
  PrintLine(console, "    " + exeName + " p global.decls");
  PrintLine(console, "  Unpack all files:");
  PrintLine(console, "    " + exeName + " u global.decls");
  PrintLine(console, "\n  " + exeName + " d <A> <B>");
  PrintLine(console, "    d - show the entries that differ between A and B,");
  PrintLine(console, "        each a packed file or an unpacked directory.");
}

// The directory of the run: the third argument made absolute, or the
// current directory joined with "_" and the file's name and extension.
// Empty when the current directory it needs cannot be told: a name below
// the root instead would be another directory than the user's.
std::string ResolveDir(const std::vector<std::string>& args,
                       const std::string& file) {
  if (args.size() >= 3)
    return ExpandFileName(args[2]);
  std::string cwd = GetCurrentDir();
  if (cwd.empty())
    return std::string();
  std::string dir =
      IncludeTrailingPathDelimiter(cwd) + "_" + ExtractNameExt(file);
  UserPaths().NoteDerived(file, dir);
  return dir;
}

// Whether removing dir would destroy the input file or the directory the
// run stands in (or everything, at a root). Real locations are compared, so
// no spelling through links or ".." slips through; a location that cannot
// be resolved counts as unsafe.
bool IsUnsafeTarget(const std::string& dir, const std::string& file) {
  TFileSystem* fs = FileSystem();
  std::string target = fs->RealPath(dir);
  if (target.empty() || IsRootPath(target))
    return true;
  std::string cwd = fs->RealPath(GetCurrentDir());
  if (cwd.empty() || PathContains(target, cwd))
    return true;
  std::string input = fs->RealPath(file);
  return input.empty() || PathContains(target, input);
}

// Looks once at name (links followed), which the run needs as an existing
// file or directory (wanted): true when it is one. Otherwise *why says what
// is there instead, or why the look failed, or missing when nothing is.
bool IsThere(const std::string& name, TEntryKind wanted, const char* missing,
             std::string* why) {
  TFileSystem* fs = FileSystem();
  TEntryKind kind = name.empty() ? TEntryKind::kNone : fs->Stat(name);
  if (kind == wanted)
    return true;
  if (kind == TEntryKind::kNone)
    *why = name.empty() || fs->NotFound() ? missing : SystemError();
  else if (kind == TEntryKind::kDirectory)
    *why = "is a directory";
  else
    *why = wanted == TEntryKind::kDirectory ? TFileSystem::kNotDirectory
                                            : TFileSystem::kNotRegularFile;
  return false;
}

// The directory of the run as the user gave it (or as it is made when
// none was given), for the messages that name it.
std::string ShownDir(const std::vector<std::string>& args) {
  return args.size() >= 3 ? args[2] : "_" + ExtractNameExt(args[1]);
}

// A path the run made beside its directory, as the user would spell it:
// in the directory that holds the one they named.
std::string BesideShownDir(const std::vector<std::string>& args,
                           const std::string& path) {
  return ExtractDriveDir(ExcludeTrailingPathDelimiter(ShownDir(args))) +
         ExtractNameExt(path);
}

// The line of standard error that tells of warning, its path below the
// directory of the run named as the failure line names it.
std::string WarningLine(const std::vector<std::string>& args,
                        const TPackWarning& warning);

// The most warnings of a pack told one by one; the rest are counted.
constexpr size_t kShownWarnings = 20;

// Tells on standard error what pack took or passed over that the user may
// not expect, a line each, and past kShownWarnings how many more there
// are. The transcript and the status stay as they are.
void TellWarnings(TConsole& console, const std::vector<std::string>& args,
                  const std::vector<TPackWarning>& warnings) {
  std::string text;
  for (size_t i = 0; i < warnings.size() && i < kShownWarnings; ++i)
    text += WarningLine(args, warnings[i]) + "\n";
  if (warnings.size() > kShownWarnings) {
    const size_t more = warnings.size() - kShownWarnings;
    text += "decls: and " + std::to_string(more) +
            (more == 1 ? " more such file\n" : " more such files\n");
  }
  if (!text.empty())
    console.Error(text);
}

TDeclsResult PackPath(const std::vector<std::string>& args, TConsole& console,
                      TProgress* progress, TFailure* failure) {
  const std::string& file = args[1];
  std::string dir = ResolveDir(args, file);
  PrintLine(console, "IZ FILE \"" + file + "\"?");
  if (FileExists(file)) {
    PrintLine(console,
              "VISIBLE MESSAGE\n  Removing old file...\nTRASH " + file);
    // The old file is replaced only by a complete new one (the packer
    // writes a temporary file and renames it), so it is not deleted here;
    // a file that could not be replaced is reported now, untouched. Behind
    // a link, that is the file the link leads to.
    const std::string replaced = LinkedFile(file);
    if (!replaced.empty() && !FileSystem()->CanReplace(replaced)) {
      PrintLine(console,
                "VISIBLE MESSAGE\n  Failed to remove the existing file.");
      return failure->InFile(drDeleteFailed, replaced,
                             "cannot be replaced: it is read-only or its "
                             "directory is not writable");
    }
  }
  PrintLine(console, "PLZ OPEN DIR \"" + dir + "\"?");
  std::string why;
  if (!IsThere(dir, TEntryKind::kDirectory, "no such directory", &why)) {
    PrintLine(console, "O NOES");
    PrintLine(console, "VISIBLE MESSAGE\n The input directory \"" + dir +
                           "\" does not exist.");
    return failure->InDir(drDirNotFound, "", why);
  }
  std::unique_ptr<TDeclsPacker> packer(new (std::nothrow) TDeclsPacker);
  if (!packer) {
    PrintLine(console, "VISIBLE MESSAGE");
    PrintLine(console, "  Memory allocation error.");
    return failure->InFile(drOutOfMemory, "", "not enough memory");
  }
  PrintLine(console, "AWSUM THX");
  PrintLine(console, "VISIBLE MESSAGE\n  Assembling chucks into memory...");
  packer->Progress = progress;
  TDeclsResult result = packer->Assemble(dir);
  if (result == drOk) {
    TellWarnings(console, args, packer->Warnings);
    PrintLine(console, "VISIBLE MESSAGE\n  Writing packed file...");
    result = packer->Write(file);
  }
  failure->From(result, packer->Failure);
  return result;
}

TDeclsResult UnpackPath(const std::vector<std::string>& args, TConsole& console,
                        TProgress* progress, TFailure* failure) {
  const std::string& file = args[1];
  PrintLine(console, "PLZ OPEN FILE \"" + file + "\"?");
  std::string why;
  if (!IsThere(file, TEntryKind::kFile, "no such file", &why)) {
    PrintLine(console, "O NOES");
    PrintLine(console, "VISIBLE MESSAGE");
    PrintLine(console, "  Cannot find input file: " + file + ".");
    return failure->InFile(drInputMissing, file, why);
  }
  std::unique_ptr<TDeclsUnpacker> unpacker(new (std::nothrow) TDeclsUnpacker);
  if (!unpacker) {
    PrintLine(console, "VISIBLE MESSAGE");
    PrintLine(console, "  Memory allocation error.");
    return failure->InFile(drUnpackerNoMemory, "", "not enough memory");
  }
  TDeclsResult result = unpacker->Load(file);
  if (result != drOk) {
    PrintLine(console, "O NOES");
    PrintLine(console, "VISIBLE MESSAGE");
    PrintLine(console, "  Error loading input file: " + file + ".");
    return failure->From(result, unpacker->Failure);
  }
  PrintLine(console, "AWSUM THX");
  std::string dir = ResolveDir(args, file);
  PrintLine(console, "IZ DIR " + dir + "?");
  const bool existed = DirectoryExists(dir);
  if (existed && IsUnsafeTarget(dir, file)) {
    PrintLine(console, "O NOES");
    PrintLine(console, "VISIBLE MESSAGE");
    PrintLine(console, "  Refusing to remove " + dir +
                           ": it holds the input file or the current "
                           "directory.");
    return failure->InDir(drUnsafeTarget, "",
                          "not removed: it holds the input file or the "
                          "current directory");
  }
  // Shows the removal of a tree and its count as it goes.
  const TRemovedCount shown = [progress](int64_t count) {
    if (progress)
      progress->Advance(count, 0);
  };
  auto begin = [progress] {
    if (progress)
      progress->Begin("Removing", 0, 0);
  };
  // A mount point that a removal leaves as it is, the first by its path in
  // the tree it removes.
  std::string mounted;
  // left: where what could not be removed is, when not the target itself.
  // A mount point left in it is named instead.
  auto removalFailed = [&](const std::string& left,
                           const char* why =
                               "the old files cannot all be "
                               "removed") {
    PrintLine(console, "VISIBLE MESSAGE\n  Failed to remove the old files.");
    if (!mounted.empty())
      why = "not removed: it is a mount point";
    if (left.empty())
      return failure->InDir(drDeleteFailed, mounted, why);
    std::string path = BesideShownDir(args, left);
    if (!mounted.empty())
      path += kPathDelim + mounted;
    return failure->InFile(drDeleteFailed, path, why);
  };
  if (existed)
    PrintLine(console,
              "TRASH " + dir + "\nVISIBLE MESSAGE\n  Removing old files...");

  TFileSystem* fs = FileSystem();
  // The new tree is written into a directory of its own beside the target
  // and swapped in only once it is complete, so that a run that fails, or
  // is interrupted, leaves the old tree as it was (or no tree, as before).
  // Only a directory, or nothing, is given up for it; where nothing can be
  // made beside it, or no rename can take its place (a mount point), the
  // target is emptied instead, and keeps its owner, mode and mount.
  // Everything is done in the target's parent as it is opened now, and to
  // the directories the run made or found by their identity: names that
  // come to stand for something else meanwhile are left alone.
  // Held from before the new tree's directory is made until it is swapped
  // in or removed: an interrupt in between is only noted, and what was made
  // goes before the run ends by it.
  std::optional<TNoteInterrupts> held;
  held.emplace();
  std::string name;
  std::unique_ptr<TDirHandle> parent;
  if (existed || fs->LinkStat(dir) == TEntryKind::kNone) {
    // Its parent is made first where it is missing, as the unpack would
    // make it.
    parent = OpenParent(dir, &name);
    if (!parent && ForceDirectories(ExtractDriveDir(dir)))
      parent = OpenParent(dir, &name);
  }
  // The old tree's owner and permission bits, which the new one takes.
  TDirAccess access;
  bool keepAccess = false;
  if (existed) {
    std::unique_ptr<TDirHandle> oldTree = fs->OpenDir(dir, /*followLink=*/true);
    keepAccess = oldTree && fs->AccessOf(*oldTree, &access);
  }
  // Removed on every way out but the swap, a failed allocation included,
  // while its name still leads to it.
  struct TStaged {
    TDirHandle* Parent = nullptr;
    std::string Name;
    TFileIdentity Id;
    std::function<void()> Begin;
    const TRemovedCount* Shown;
    void Remove() {
      if (Name.empty())
        return;
      Begin();
      RemoveTreeOnWorkersAt(*Parent, Name, Id, *Shown);
      Name.clear();
    }
    ~TStaged() {
      try {
        Remove();
      } catch (...) {
        // Memory ran out on the way out already: the code says so.
      }
    }
  } staged;
  staged.Begin = begin;
  staged.Shown = &shown;
  std::unique_ptr<TDirHandle> made;
  if (parent && !(existed && IsMountPoint(dir))) {
    staged.Parent = parent.get();
    made = MakeDirIn(*parent, &staged.Name, &staged.Id);
  }
  unpacker->Progress = progress;
  // Whether "Unpacking files..." stands in the transcript already.
  const bool announced = made != nullptr;
  if (made) {
    PrintLine(console, "VISIBLE MESSAGE\n  Unpacking files...");
    // Open to no one more than the old tree while it is written, and open
    // to its owner meanwhile, so that the run can write into it.
    auto takeAccess = [&](const TDirAccess& given) -> TDeclsResult {
      if (!keepAccess || fs->SetAccess(*made, given))
        return drOk;
      return failure->InFile(
          drCreateDirFailed, BesideShownDir(args, staged.Name),
          "cannot take the old tree's permissions: " + SystemError());
    };
    TDirAccess writable = access;
    writable.Mode |= 0700;
    result = takeAccess(writable);
    if (result == drOk) {
      unpacker->Stopped = [] { return PendingInterrupt() != 0; };
      result = unpacker->Unpack(*made);
      unpacker->Stopped = nullptr;
    }
    if (result == drOk && writable.Mode != access.Mode)
      result = takeAccess(access);
    made.reset();
    std::string old;
    TFileIdentity oldId;
    TSwapResult swap = TSwapResult::kFailed;
    if (result == drOk && PendingInterrupt() == 0)
      swap = SwapIn(*parent, staged.Name, staged.Id, name, &old, &oldId);
    if (swap == TSwapResult::kSwapped) {
      // The new tree is in place: an interrupt no longer undoes it, nor does
      // it stop the removal of the old one, which would leave that half
      // removed beside the new.
      staged.Name.clear();
      // A look that fails inside the removal passes an entry over as gone;
      // what is left of the old tree must not pass for removed.
      try {
        TFileIdentity there;
        if (old.empty()) {
          // nothing was there before
        } else if (fs->StatAt(*parent, old, &there) != TEntryKind::kNone &&
                   there != oldId) {
          result = removalFailed(
              old, "not removed: it is no longer the old tree of the run");
        } else {
          begin();
          if (!RemoveTreeOnWorkersAt(*parent, old, oldId, shown, &mounted) ||
              fs->StatAt(*parent, old, nullptr) != TEntryKind::kNone)
            result = removalFailed(old);
        }
      } catch (const std::bad_alloc&) {
        result = failure->InFile(drOutOfMemory, BesideShownDir(args, old),
                                 "not enough memory to remove the old files");
      }
      // The run has done its work by now, and its status says how it went.
      return result;
    }
    if (swap == TSwapResult::kMoved) {
      // Not put in place, nor removed unless its name leads to it again;
      // the old tree stays.
      const std::string moved = staged.Name;
      staged.Remove();
      held.reset();
      if (PendingInterrupt() != 0)
        EndByInterrupt(PendingInterrupt());
      return failure->InFile(drWriteFailed, BesideShownDir(args, moved),
                             "not put in place: it is not, or cannot be "
                             "told to be, the directory the run wrote into");
    }
    // What it made goes; the old tree was never touched.
    staged.Remove();
    held.reset();
    if (PendingInterrupt() != 0)
      EndByInterrupt(PendingInterrupt());
    if (result != drOk)
      return failure->From(result, unpacker->Failure);
    // A complete tree that no rename could put in place: the packed file is
    // sound, so the target is emptied and written as below.
  } else {
    // Nothing was made to take back: interrupts end the run as ever.
    held.reset();
    if (PendingInterrupt() != 0)
      EndByInterrupt(PendingInterrupt());
    // The target is emptied before the new tree is written, so the whole
    // packed file is walked first: a bad one costs nothing.
    result = unpacker->Check();
    if (result != drOk) {
      PrintLine(console, "VISIBLE MESSAGE\n  Unpacking files...");
      return failure->From(result, unpacker->Failure);
    }
  }
  // Old files left behind would be packed again with the new ones, so a
  // tree that is not emptied ends the run. The directory itself stays: the
  // run may not be able to make it again (its parent is not writable), nor
  // to remove it (a mount point), and it keeps its owner and mode. Where
  // the target is a link, the link goes, as in the swap.
  std::unique_ptr<TDirHandle> target;
  if (existed) {
    if (fs->LinkStat(dir) == TEntryKind::kDirectory) {
      target = parent ? fs->OpenDirAt(*parent, name)
                      : fs->OpenDir(dir, /*followLink=*/false);
      begin();
      if (!target || !EmptyTreeOnWorkers(*target, shown, &mounted))
        return removalFailed(std::string());
    } else {
      begin();
      if (!RemoveTreeOnWorkers(dir, shown, &mounted))
        return removalFailed(std::string());
    }
  }
  if (!announced)
    PrintLine(console, "VISIBLE MESSAGE\n  Unpacking files...");
  result = target ? unpacker->Unpack(*target) : unpacker->Unpack(dir);
  return failure->From(result, unpacker->Failure);
}

// The length of the UTF-8 character that begins at text[at]: a lead byte
// and as many continuation bytes as it announces. 0 where none begins.
size_t Utf8Length(const std::string& text, size_t at) {
  const unsigned char lead = static_cast<unsigned char>(text[at]);
  size_t length;
  if (lead >= 0xC2 && lead <= 0xDF)
    length = 2;
  else if (lead >= 0xE0 && lead <= 0xEF)
    length = 3;
  else if (lead >= 0xF0 && lead <= 0xF4)
    length = 4;
  else
    return 0;
  if (text.size() - at < length)
    return 0;
  for (size_t k = 1; k < length; ++k)
    if ((static_cast<unsigned char>(text[at + k]) & 0xC0) != 0x80)
      return 0;
  return length;
}

// A byte a terminal may take as a control: C0, DEL, and C1, which a
// terminal of 8-bit controls reads raw.
bool IsControlByte(unsigned char c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// Whether the UTF-8 character of length bytes at text[at] is a control: a
// C1 control (U+0080 to U+009F) or a bidirectional one (U+202A to U+202E,
// U+2066 to U+2069), which could make the line read otherwise than it is.
bool IsControlCharacter(const std::string& text, size_t at, size_t length) {
  const unsigned char b0 = static_cast<unsigned char>(text[at]);
  if (length == 2)
    return b0 == 0xC2 && static_cast<unsigned char>(text[at + 1]) <= 0x9F;
  if (length != 3 || b0 != 0xE2)
    return false;
  const unsigned char b1 = static_cast<unsigned char>(text[at + 1]);
  const unsigned char b2 = static_cast<unsigned char>(text[at + 2]);
  return (b1 == 0x80 && b2 >= 0xAA && b2 <= 0xAE) ||
         (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9);
}

// text with what a terminal could take as a control spelled \xHH, byte by
// byte, so that the line stays one line and a name can send the terminal
// nothing: a control byte that stands alone, and a UTF-8 character that is
// a control, whole. A letter stays as it is, also one whose UTF-8 holds a
// byte of the C1 range ("Ü" is C3 9C): a terminal that reads UTF-8 takes
// it as the letter.
std::string OneLine(const std::string& text) {
  std::string line;
  auto escape = [&line](char c) {
    char escaped[8];
    snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(c));
    line += escaped;
  };
  for (size_t i = 0; i < text.size();) {
    // A whole UTF-8 character, or one byte that begins none.
    const size_t utf8 = Utf8Length(text, i);
    const size_t length = std::max<size_t>(1, utf8);
    const bool control =
        utf8 > 0 ? IsControlCharacter(text, i, utf8)
                 : IsControlByte(static_cast<unsigned char>(text[i]));
    for (size_t k = 0; k < length; ++k) {
      if (control)
        escape(text[i + k]);
      else
        line += text[i + k];
    }
    i += length;
  }
  return line;
}

// path, below the directory shown as dir, as the user would spell it.
std::string BelowShownDir(const std::string& dir, const std::string& path) {
  if (dir.empty() || path.empty())
    return dir + path;
  return EndsInDelim(dir) ? dir + path : dir + kPathDelim + path;
}

std::string WarningLine(const std::vector<std::string>& args,
                        const TPackWarning& warning) {
  return "decls: " +
         OneLine(BelowShownDir(ShownDir(args), warning.Path) + ": ") +
         OneLine(warning.Reason);
}

// The line a failed run ends with on standard error.
std::string FailureLine(TDeclsResult result, const TFailure& failure,
                        const std::vector<std::string>& args) {
  if (!failure.Noted()) {
    char code[16];
    snprintf(code, sizeof code, "0x%X", static_cast<unsigned>(result));
    return std::string("decls: failed with code ") + code;
  }
  std::string path = failure.Path;
  // Paths below the directory of the run start from it as it was named.
  if (failure.InTree)
    path = BelowShownDir(ShownDir(args), path);
  return "decls: " + OneLine(path.empty() ? std::string() : path + ": ") +
         OneLine(failure.Reason);
}

}  // namespace

TStreamConsole::TStreamConsole(FILE* stream, FILE* errors,
                               std::function<int()> columns)
    : stream_(stream), errors_(errors), columns_(std::move(columns)) {
  if (!columns_ && errors_ == stderr)
    columns_ = TerminalColumns;
}

void TStreamConsole::Write(const std::string& text) {
  EraseProgress();
  errno = 0;
  if (!WriteText(stream_, text) || fflush(stream_) != 0) {
    // The first failure says why; the writes after it fail for the same.
    if (!failed_)
      lostBecause_ = errno != 0 ? strerror(errno) : "the stream refused it";
    failed_ = true;
  }
}

void TStreamConsole::Error(const std::string& text) {
  EraseProgress();
  fflush(stream_);
  WriteText(errors_, text);
  fflush(errors_);
}

bool TStreamConsole::ShowsProgress() {
  return errors_ == stderr && StandardErrorIsTerminal();
}

size_t TStreamConsole::ProgressRoom() const {
  // Asked at every redraw (ten a second at most), so a terminal that was
  // made narrower is kept to from the next line on.
  const int columns = columns_ ? columns_() : 0;
  if (columns <= 0)
    return std::string::npos;  // not known: the whole line
  return static_cast<size_t>(columns - 1);
}

void TStreamConsole::Progress(const std::string& text) {
  // Spaces cover what is left of a longer line before; no control
  // sequence is needed, so every terminal shows it the same. Neither the
  // text nor the spaces reach the terminal's last column: a line that
  // wrapped would stay on the screen at every redraw.
  const size_t room = ProgressRoom();
  const std::string shown = text.substr(0, room);
  const size_t before = std::min(progressWidth_, room);
  std::string line = "\r" + shown;
  if (before > shown.size())
    line += std::string(before - shown.size(), ' ') + "\r" + shown;
  fwrite(line.data(), 1, line.size(), errors_);
  fflush(errors_);
  progressWidth_ = shown.size();
}

void TStreamConsole::EraseProgress() {
  if (progressWidth_ == 0)
    return;
  const size_t width = std::min(progressWidth_, ProgressRoom());
  std::string blank = "\r" + std::string(width, ' ') + "\r";
  fwrite(blank.data(), 1, blank.size(), errors_);
  fflush(errors_);
  progressWidth_ = 0;
}

TProgressMeter::TProgressMeter(TConsole& console, std::function<double()> now)
    : console_(console), now_(std::move(now)) {}

void TProgressMeter::Begin(const char* stage, int64_t totalItems,
                           int64_t totalBytes) {
  stage_ = stage;
  items_ = bytes_ = 0;
  totalItems_ = totalItems;
  totalBytes_ = totalBytes;
  started_ = now_();
  Draw(started_);
}

void TProgressMeter::Advance(int64_t items, int64_t bytes) {
  items_ += items;
  bytes_ += bytes;
  double now = now_();
  if (now - drawn_ >= 0.1)
    Draw(now);
}

void TProgressMeter::Draw(double now) {
  drawn_ = now;
  console_.Progress(ProgressText(stage_, items_, totalItems_, bytes_,
                                 totalBytes_, now - started_));
}

std::string ProgressText(const char* stage, int64_t items, int64_t totalItems,
                         int64_t bytes, int64_t totalBytes, double seconds) {
  std::string text = std::string("  ") + stage + ":";
  char part[96];
  if (items > 0 || totalItems > 0) {
    snprintf(part, sizeof part, " %lld", static_cast<long long>(items));
    text += part;
    if (totalItems > 0) {
      snprintf(part, sizeof part, " of %lld",
               static_cast<long long>(totalItems));
      text += part;
    }
    text += items == 1 && totalItems <= 1 ? " entry," : " entries,";
  }
  if (bytes > 0 || totalBytes > 0) {
    snprintf(part, sizeof part, " %.1f", bytes / 1e6);
    text += part;
    if (totalBytes > 0) {
      snprintf(part, sizeof part, " of %.1f", totalBytes / 1e6);
      text += part;
    }
    text += " MB,";
  }
  snprintf(part, sizeof part, " %.1f s", seconds);
  return text + part;
}

void PrintLine(TConsole& console, const std::string& text) {
  if (!text.empty())
    console.Write(text + "\n");
}

namespace {

// Refuses the run, before it does anything, where a path of it (the file,
// then the directory) has a component the system takes for a device (only
// on Windows: NUL, COM1.dir ...): such a name reaches no file or directory
// there. drOk where none has one.
TDeclsResult RefuseDevicePath(const std::vector<std::string>& args,
                              TConsole& console, TFailure* failure) {
  for (size_t i = 1; i < args.size() && i < 3; ++i) {
    const std::string device =
        PlatformDeviceComponent(args[i], UserPaths().Utf8());
    if (device.empty())
      continue;
    PrintLine(console, "VISIBLE MESSAGE");
    PrintLine(console, "  Cannot use " + args[i] + ": \"" + device +
                           "\" is a device name on Windows.");
    return failure->InFile(
        drBadName, args[i],
        "\"" + device + "\" names a device, not a file or directory");
  }
  return drOk;
}

// The arguments with each path the user typed (the file and the directory
// after the command, or a lone argument) spelled as the system resolves
// it, so that the run makes and reports the very names every other program
// reaches them by: on Windows "tree." and "tree " are "tree".
std::vector<std::string> TypedPaths(const std::vector<std::string>& args) {
  std::vector<std::string> typed = args;
  for (size_t i = args.size() == 1 ? 0 : 1; i < args.size() && i < 3; ++i) {
    typed[i] = PlatformSpelling(args[i]);
    UserPaths().NoteDerived(args[i], typed[i]);
  }
  return typed;
}

// The command of a run, between the banner and the closing line; failure
// gets what the failure line says.
TDeclsResult RunCommand(const std::vector<std::string>& args,
                        const std::string& exeName, TConsole& console,
                        TFailure* failure) {
  TDeclsResult result;
  std::unique_ptr<TProgressMeter> meter;
  if (console.ShowsProgress())
    meter = std::make_unique<TProgressMeter>(console, [] {
      return std::chrono::duration<double>(
                 std::chrono::steady_clock::now().time_since_epoch())
          .count();
    });
  if (args.size() < 2) {
    PrintUsage(console, exeName);
    result = failure->InFile(
        drUsageShown, "",
        "usage: " + exeName + " <command> <filename> [<dirname>]");
  } else if (args[0].size() > 1) {
    PrintLine(console, "VISIBLE MESSAGE");
    PrintLine(console, "  Expected <command> instead of: " + args[0] + ".");
    result = failure->InFile(drCommandNotLetter, args[0],
                             "the command is one letter: p or u");
  } else {
    const char command = args[0].empty() ? '\0' : args[0][0];
    const bool pack = command == 'p' || command == 'P';
    const bool diff = command == 'd' || command == 'D';
    if (diff && args.size() < 3) {
      PrintUsage(console, exeName);
      result =
          failure->InFile(drUsageShown, "", "usage: " + exeName + " d <A> <B>");
    } else if (!pack && !diff && command != 'u' && command != 'U') {
      PrintLine(console, "VISIBLE MESSAGE");
      PrintLine(console, "  Unknown <command>: " + args[0] + ".");
      result = failure->InFile(drUnknownCommand, args[0],
                               "unknown command: p packs, u unpacks");
    } else {
      result = RefuseDevicePath(args, console, failure);
      if (result == drOk)
        result = diff   ? DiffPaths(args, console, meter.get(), failure)
                 : pack ? PackPath(args, console, meter.get(), failure)
                        : UnpackPath(args, console, meter.get(), failure);
    }
  }
  return result;
}

class TStdoutConsole : public TConsole {
 public:
  void Write(const std::string& text) override {
    fwrite(text.data(), 1, text.size(), stdout);
  }
};

}  // namespace

std::vector<std::string> DroppedArgs(const std::vector<std::string>& args) {
  if (args.size() != 1 || args[0].size() <= 1)
    return args;
  const std::string& name = args[0];
  TFileSystem* fs = FileSystem();
  const TEntryKind kind = fs->Stat(name);
  if (kind == TEntryKind::kFile) {
    // The tree "_NAME" beside the file, as a given directory is shown.
    const std::string full = ExpandFileName(name);
    if (full.empty())
      return args;
    const std::string dir = ExtractDriveDir(full) + "_" + ExtractNameExt(full);
    UserPaths().NoteDerived(full, dir);
    return {"u", name, dir};
  }
  if (kind == TEntryKind::kDirectory) {
    // "_NAME" packs into "NAME" beside it; the root and "_" itself name none.
    const std::string full = ExcludeTrailingPathDelimiter(ExpandFileName(name));
    const std::string dir = ExtractNameExt(full);
    if (IsRootPath(full) || dir.size() <= 1 || dir[0] != '_')
      return args;
    const std::string file = ExtractDriveDir(full) + dir.substr(1);
    UserPaths().NoteDerived(full, file);
    return {"p", file, name};
  }
  return args;
}

TDeclsResult RunDecls(const std::vector<std::string>& given,
                      const std::string& exeName, TConsole& console) {
  PrintLine(console, "HAI");
  PrintLine(console, "CAN HAS STDIO?");
  TDeclsResult result;
  TFailure failure;
  // The arguments of the run: those given, with the paths spelled as the
  // system resolves them, or those of the run a lone file or "_NAME"
  // directory stands for.
  const std::vector<std::string>* args = &given;
  std::vector<std::string> typed;
  // Memory can run out anywhere a name or a line is put together, in the
  // engines as here; the run then ends with its code and its last line
  // instead of an exception nobody catches.
  try {
    PrintBanner(console);
    typed = TypedPaths(given);
    if (typed.size() == 1)
      typed = DroppedArgs(typed);
    if (typed != given)
      args = &typed;
    result = RunCommand(*args, exeName, console, &failure);
  } catch (const std::bad_alloc&) {
    result = failure.InFile(drOutOfMemory, "", "not enough memory");
  }
  PrintLine(console, "KTHXBYE");
  if (result != drOk)
    console.Error(FailureLine(result, failure, *args) + "\n");
  return result;
}

const TResultInfo* FindResult(TDeclsResult code) {
  for (const TResultInfo& row : kResultTable)
    if (row.Code == code)
      return &row;
  return nullptr;
}

int PosixExitStatus(TDeclsResult result) {
  struct TGroup {
    TDeclsResult First;
    int Size;
    int Status;
  };
  static const TGroup kGroups[] = {{0x100, 22, 10},
                                   {0x1000, 32, 32},
                                   {0x2000, 32, 64},
                                   {0x4000, 32, 96},
                                   {0x8000, 2, 8}};
  if (result >= 1 && result <= 7)
    return result;
  for (const TGroup& group : kGroups)
    if (result >= group.First && result < group.First + group.Size)
      return group.Status + (result - group.First);
  return 255;  // never produced
}

int ExitStatus(TDeclsResult result) {
#ifdef _WIN32
  return result;
#else
  return PosixExitStatus(result);
#endif
}
