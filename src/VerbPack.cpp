// p FILE [DIR]: packs the tree DIR (by default "_" and FILE's name, in the
// current directory) into the packed file FILE.

#include <memory>
#include <new>
#include <string>

#include "Decpack.h"
#include "Verbs.h"
#include "platform/FileSystem.h"
#include "platform/FileTree.h"
#include "platform/InstalledFileSystem.h"

TDeclsResult RunPack(const TVerbRun& run) {
  TConsole& console = run.Console;
  TFailure* failure = run.Failure;
  const std::string& file = run.Args[1];
  std::string dir = ResolveDir(run.Args, file);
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
  std::unique_ptr<TDeclsPacker> packer;
  TDeclsResult result = OpenTree(run, dir, failure, &packer);
  if (result == drOk)
    result = RefuseConflicts(run, dir, failure);
  if (result != drOk)
    return result;
  PrintLine(console, "VISIBLE MESSAGE\n  Assembling chucks into memory...");
  packer->Progress = run.Progress;
  result = packer->Assemble(dir);
  if (result == drOk) {
    TellWarnings(console, ShownDir(run.Args), packer->Warnings);
    PrintLine(console, "VISIBLE MESSAGE\n  Writing packed file...");
    result = packer->Write(file);
  }
  failure->From(result, packer->Failure);
  return result;
}
