// The process entry of decls: the command line and the real file system
// and console, handed to the front end (main.h), which does the run. The
// tests link the front end without this file and run it in-process.

#include <string>
#include <vector>

#include "Common.h"
#include "main.h"
#include "platform/InstalledFileSystem.h"
#include "platform/RealFileSystem.h"
#include "platform/Terminal.h"
#include "platform/WideNames.h"

namespace {

int Main(const std::vector<std::string>& args, const char* argv0) {
  // A reader that stops early (decls u F D | head -1) fails the writes of
  // the transcript; the work is done all the same, and the run ends below.
  // A write past the limit of a file's size fails as a full disk does: the
  // run takes back what it wrote and ends with its code and its line.
  IgnoreWriteSignals();
  TInstallFileSystem fs(RealFileSystem());
  TStreamConsole console(stdout);
  TDeclsResult result =
      RunDecls(args, ExtractNameExt(ProgramPath(argv0)), console);
  // A script must not take a run whose transcript was lost (standard output
  // full, closed, or a pipe nobody reads) for a success. The work itself is
  // done by then; a run that failed keeps its own code and its own line.
  if (result == drOk && console.Failed()) {
    result = drWriteFailed;
    console.Error("decls: standard output: the transcript cannot be written: " +
                  console.LostBecause() + "\n");
  }
  HoldWindowOpen();
  return ExitStatus(result);
}

}  // namespace

#ifdef _WIN32
// The command line as UTF-16, so that a path the code page cannot hold
// arrives whole.
int wmain(int argc, wchar_t** argv) {
  return Main(UserArguments(argc, argv), nullptr);
}
#else
int main(int argc, char** argv) {
  return Main(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc),
              argc > 0 ? argv[0] : nullptr);
}
#endif
