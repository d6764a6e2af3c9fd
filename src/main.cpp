#include "main.h"

#include <cstdio>
#include <memory>
#include <new>

#include "Decpack.h"
#include "Decunpack.h"
#include "platform/FileSystem.h"
#include "platform/Strings.h"

#ifndef DECLS_VERSION
#define DECLS_VERSION "0.0.0"
#endif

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
  return IncludeTrailingPathDelimiter(cwd) + "_" + ExtractNameExt(file);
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

TDeclsResult PackPath(const std::vector<std::string>& args, TConsole& console) {
  const std::string& file = args[1];
  std::string dir = ResolveDir(args, file);
  PrintLine(console, "IZ FILE \"" + file + "\"?");
  if (FileExists(file)) {
    PrintLine(console,
              "VISIBLE MESSAGE\n  Removing old file...\nTRASH " + file);
    // The old file is replaced only by a complete new one (the packer
    // writes a temporary file and renames it), so it is not deleted here;
    // a file that could not be replaced is reported now, untouched.
    if (!FileSystem()->CanReplace(file)) {
      PrintLine(console,
                "VISIBLE MESSAGE\n  Failed to remove the existing file.");
      return drDeleteFailed;
    }
  }
  PrintLine(console, "PLZ OPEN DIR \"" + dir + "\"?");
  if (!DirectoryExists(dir)) {
    PrintLine(console, "O NOES");
    PrintLine(console, "VISIBLE MESSAGE\n The input directory \"" + dir +
                           "\" does not exist.");
    return drDirNotFound;
  }
  std::unique_ptr<TDeclsPacker> packer(new (std::nothrow) TDeclsPacker);
  if (!packer) {
    PrintLine(console, "VISIBLE MESSAGE");
    PrintLine(console, "  Memory allocation error.");
    return drOutOfMemory;
  }
  PrintLine(console, "AWSUM THX");
  PrintLine(console, "VISIBLE MESSAGE\n  Assembling chucks into memory...");
  TDeclsResult result = packer->Assemble(dir);
  if (result != drOk)
    return result;
  PrintLine(console, "VISIBLE MESSAGE\n  Writing packed file...");
  return packer->Write(file);
}

TDeclsResult UnpackPath(const std::vector<std::string>& args,
                        TConsole& console) {
  const std::string& file = args[1];
  PrintLine(console, "PLZ OPEN FILE \"" + file + "\"?");
  if (!FileExists(file)) {
    PrintLine(console, "O NOES");
    PrintLine(console, "VISIBLE MESSAGE");
    PrintLine(console, "  Cannot find input file: " + file + ".");
    return drInputMissing;
  }
  std::unique_ptr<TDeclsUnpacker> unpacker(new (std::nothrow) TDeclsUnpacker);
  if (!unpacker) {
    PrintLine(console, "VISIBLE MESSAGE");
    PrintLine(console, "  Memory allocation error.");
    return drUnpackerNoMemory;
  }
  TDeclsResult result = unpacker->Load(file);
  if (result != drOk) {
    PrintLine(console, "O NOES");
    PrintLine(console, "VISIBLE MESSAGE");
    PrintLine(console, "  Error loading input file: " + file + ".");
    return result;
  }
  PrintLine(console, "AWSUM THX");
  std::string dir = ResolveDir(args, file);
  PrintLine(console, "IZ DIR " + dir + "?");
  if (DirectoryExists(dir)) {
    if (IsUnsafeTarget(dir, file)) {
      PrintLine(console, "O NOES");
      PrintLine(console, "VISIBLE MESSAGE");
      PrintLine(console, "  Refusing to remove " + dir +
                             ": it holds the input file or the current "
                             "directory.");
      return drUnsafeTarget;
    }
    PrintLine(console,
              "TRASH " + dir + "\nVISIBLE MESSAGE\n  Removing old files...");
    // Old files left behind would be packed again with the new ones, so a
    // tree that does not go away ends the run.
    if (!RemoveTree(dir)) {
      PrintLine(console, "VISIBLE MESSAGE\n  Failed to remove the old files.");
      return drDeleteFailed;
    }
  }
  PrintLine(console, "VISIBLE MESSAGE\n  Unpacking files...");
  return unpacker->Unpack(dir);
}

// The command of a run, between the banner and the closing line.
TDeclsResult RunCommand(const std::vector<std::string>& args,
                        const std::string& exeName, TConsole& console) {
  TDeclsResult result;
  if (args.size() < 2) {
    PrintUsage(console, exeName);
    result = drUsageShown;
  } else if (args[0].size() > 1) {
    PrintLine(console, "VISIBLE MESSAGE");
    PrintLine(console, "  Expected <command> instead of: " + args[0] + ".");
    result = drCommandNotLetter;
  } else {
    switch (args[0].empty() ? '\0' : args[0][0]) {
      case 'p':
      case 'P':
        result = PackPath(args, console);
        break;
      case 'u':
      case 'U':
        result = UnpackPath(args, console);
        break;
      default:
        PrintLine(console, "VISIBLE MESSAGE");
        PrintLine(console, "  Unknown <command>: " + args[0] + ".");
        result = drUnknownCommand;
        break;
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

void PrintLine(TConsole& console, const std::string& text) {
  if (!text.empty())
    console.Write(text + "\n");
}

TDeclsResult RunDecls(const std::vector<std::string>& args,
                      const std::string& exeName, TConsole& console) {
  PrintLine(console, "HAI");
  PrintLine(console, "CAN HAS STDIO?");
  TDeclsResult result;
  // Memory can run out anywhere a name or a line is put together, in the
  // engines as here; the run then ends with its code and its last line
  // instead of an exception nobody catches.
  try {
    PrintBanner(console);
    result = RunCommand(args, exeName, console);
  } catch (const std::bad_alloc&) {
    result = drOutOfMemory;
  }
  PrintLine(console, "KTHXBYE");
  return result;
}

int ExitStatus(TDeclsResult result) {
#ifdef _WIN32
  return result;
#else
  struct TGroup {
    TDeclsResult First;
    int Size;
    int Status;
  };
  static const TGroup kGroups[] = {
      {0x100, 22, 10}, {0x1000, 32, 32}, {0x2000, 32, 64}, {0x4000, 32, 96}};
  if (result >= 1 && result <= 7)
    return result;
  for (const TGroup& group : kGroups)
    if (result >= group.First && result < group.First + group.Size)
      return group.Status + (result - group.First);
  return 255;  // never produced
#endif
}

#ifndef DECLS_NO_MAIN
int main(int argc, char** argv) {
  TInstallFileSystem fs(RealFileSystem());
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  TStdoutConsole console;
  TDeclsResult result = RunDecls(
      args, ExtractNameExt(ProgramPath(argc > 0 ? argv[0] : nullptr)), console);
  fflush(stdout);
  return ExitStatus(result);
}
#endif
