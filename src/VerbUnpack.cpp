// u FILE [DIR]: unpacks the packed file FILE into the tree DIR (by default
// "_" and FILE's name, in the current directory), which replaces whatever
// tree was there.

#include <functional>
#include <memory>
#include <string>

#include "Decunpack.h"
#include "TreeReplace.h"
#include "Verbs.h"
#include "platform/FileSystem.h"
#include "platform/FileTree.h"
#include "platform/InstalledFileSystem.h"
#include "platform/Paths.h"
#include "platform/Strings.h"

namespace {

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

// A path the run made beside its directory, as the user would spell it:
// in the directory that holds the one they named.
std::string BesideShownDir(const std::vector<std::string>& args,
                           const std::string& path) {
  return ExtractDriveDir(ExcludeTrailingPathDelimiter(ShownDir(args))) +
         ExtractNameExt(path);
}

// The loaded file written as the new tree, the transcript told when.
class TUnpackWriter : public TTreeWriter {
 public:
  TUnpackWriter(TDeclsUnpacker& unpacker, TConsole& console)
      : unpacker_(unpacker), console_(console) {}
  void Writing() override {
    PrintLine(console_, "VISIBLE MESSAGE\n  Unpacking files...");
  }
  TDeclsResult Check() override { return unpacker_.Check(); }
  TDeclsResult WriteInto(TDirHandle& dir,
                         const std::function<bool()>& stopped) override {
    unpacker_.Stopped = stopped;
    const TDeclsResult result = unpacker_.Unpack(dir);
    unpacker_.Stopped = nullptr;
    return result;
  }
  TDeclsResult WriteAt(const std::string& dir) override {
    return unpacker_.Unpack(dir);
  }

 private:
  TDeclsUnpacker& unpacker_;
  TConsole& console_;
};

}  // namespace

TDeclsResult RunUnpack(const TVerbRun& run) {
  TConsole& console = run.Console;
  TFailure* failure = run.Failure;
  const std::string& file = run.Args[1];
  std::unique_ptr<TDeclsUnpacker> unpacker;
  TDeclsResult result = OpenPackedFile(run, file, &unpacker);
  if (result != drOk)
    return result;
  std::string dir = ResolveDir(run.Args, file);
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
  if (existed)
    PrintLine(console,
              "TRASH " + dir + "\nVISIBLE MESSAGE\n  Removing old files...");
  unpacker->Progress = run.Progress;
  TUnpackWriter writer(*unpacker, console);
  const TTreeReplaced replaced =
      ReplaceTreeWith(dir, existed, writer, run.Progress);
  if (replaced.OldLeft)
    PrintLine(console, "VISIBLE MESSAGE\n  Failed to remove the old files.");
  if (replaced.Status == drOk)
    return drOk;
  if (replaced.ByWriter)
    return failure->From(replaced.Status, unpacker->Failure);
  if (replaced.Beside.empty())
    return failure->InDir(replaced.Status, replaced.Below, replaced.Reason);
  std::string path = BesideShownDir(run.Args, replaced.Beside);
  if (!replaced.Below.empty())
    path += kPathDelim + replaced.Below;
  return failure->InFile(replaced.Status, path, replaced.Reason);
}
