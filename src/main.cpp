#include "main.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <new>

#include "Verbs.h"
#include "Version.h"
#include "platform/FileSystem.h"
#include "platform/FileTree.h"
#include "platform/InstalledFileSystem.h"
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

// The verbs, in the order the usage text and the failure line's hints give
// them (see Verbs.h).
const TVerb kVerbs[] = {
    {'p', "packs", 2, 3, nullptr, RunPack},
    {'u', "unpacks", 2, 3, nullptr, RunUnpack},
    {'l', "lists", 2, 3,
     "  {exe} l <filename>\n"
     "    Lists the files unpack would write, with their sizes.",
     RunList},
    {'t', "tests", 2, 3,
     "  {exe} t <filename>\n"
     "  {exe} t <dirname>\n"
     "    Tests a packed file as unpack would, or a tree as pack would.\n"
     "    Nothing is written.",
     RunTest},
    {'d', "compares", 3, 4,
     "  {exe} d <A> <B> [<modfolder>]\n"
     "    Shows the entries that differ between A and B,\n"
     "    each a packed file or an unpacked directory.\n"
     "    With <modfolder>, also writes the change into that folder:\n"
     "    B's version of each entry, and A's under _base.",
     RunDiff},
    {'a', "applies", 3, 3,
     "  {exe} a <mod> <target>\n"
     "    Applies a mod folder (made by d A B MOD) to an unpacked\n"
     "    directory or a packed file, merging where both changed an entry.",
     RunApply},
};

// The row of the verb that command names, by its letter in either case;
// null for none.
const TVerb* FindVerb(const std::string& command) {
  if (command.size() != 1)
    return nullptr;
  char letter = command[0];
  if (letter >= 'A' && letter <= 'Z')
    letter = static_cast<char>(letter - 'A' + 'a');
  for (const TVerb& verb : kVerbs)
    if (verb.Letter == letter)
      return &verb;
  return nullptr;
}

// The letters of the verbs: "p or u".
std::string VerbLetters() {
  std::string letters;
  const size_t count = std::size(kVerbs);
  for (size_t i = 0; i < count; ++i) {
    if (i > 0)
      letters += i + 1 == count ? " or " : ", ";
    letters += kVerbs[i].Letter;
  }
  return letters;
}

// Each verb's letter and what it does: "p packs, u unpacks".
std::string VerbsDo() {
  std::string text;
  for (const TVerb& verb : kVerbs) {
    if (!text.empty())
      text += ", ";
    text += std::string(1, verb.Letter) + " " + verb.Does;
  }
  return text;
}

// text with every "{exe}" in it replaced by exeName.
std::string WithExeName(std::string text, const std::string& exeName) {
  static const char kExe[] = "{exe}";
  for (size_t at = text.find(kExe); at != std::string::npos;
       at = text.find(kExe, at + exeName.size()))
    text.replace(at, sizeof kExe - 1, exeName);
  return text;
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
  bool more = false;  // "More commands:" stands above the first verb's rows
  for (const TVerb& verb : kVerbs) {
    if (!verb.Usage)
      continue;
    if (!more)
      PrintLine(console, "\nMore commands:");
    more = true;
    PrintLine(console, WithExeName(verb.Usage, exeName));
  }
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

namespace {

// Refuses the run, before it does anything, where a path of it (the file,
// then the directory) has a component the system takes for a device (only
// on Windows: NUL, COM1.dir ...): such a name reaches no file or directory
// there. drOk where none has one.
TDeclsResult RefuseDevicePath(const std::vector<std::string>& args,
                              size_t paths, TConsole& console,
                              TFailure* failure) {
  for (size_t i = 1; i < args.size() && i < paths; ++i) {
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
  const TVerb* verb = args.empty() ? nullptr : FindVerb(args[0]);
  const size_t paths = verb ? verb->Paths : 3;
  for (size_t i = args.size() == 1 ? 0 : 1; i < args.size() && i < paths; ++i) {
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
  std::unique_ptr<TProgressMeter> meter;
  if (console.ShowsProgress())
    meter = std::make_unique<TProgressMeter>(console, [] {
      return std::chrono::duration<double>(
                 std::chrono::steady_clock::now().time_since_epoch())
          .count();
    });
  const TVerb* verb = args.empty() ? nullptr : FindVerb(args[0]);
  if (args.size() < 2 || (verb && args.size() < verb->Arguments)) {
    PrintUsage(console, exeName);
    // A verb of more arguments names its own: the first row of its usage.
    std::string usage = exeName + " <command> <filename> [<dirname>]";
    if (args.size() >= 2 && verb->Usage) {
      usage = WithExeName(verb->Usage, exeName);
      usage = usage.substr(0, usage.find('\n'));
      usage.erase(0, usage.find_first_not_of(' '));
    }
    return failure->InFile(drUsageShown, "", "usage: " + usage);
  }
  if (args[0].size() > 1) {
    PrintLine(console, "VISIBLE MESSAGE");
    PrintLine(console, "  Expected <command> instead of: " + args[0] + ".");
    return failure->InFile(drCommandNotLetter, args[0],
                           "the command is one letter: " + VerbLetters());
  }
  if (!verb) {
    PrintLine(console, "VISIBLE MESSAGE");
    PrintLine(console, "  Unknown <command>: " + args[0] + ".");
    return failure->InFile(drUnknownCommand, args[0],
                           "unknown command: " + VerbsDo());
  }
  TDeclsResult result = RefuseDevicePath(args, verb->Paths, console, failure);
  if (result == drOk)
    result = verb->Run(TVerbRun{args, exeName, console, meter.get(), failure});
  return result;
}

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
