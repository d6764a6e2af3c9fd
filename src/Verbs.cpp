#include "Verbs.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "Decpack.h"
#include "Decunpack.h"
#include "platform/FileTree.h"
#include "platform/InstalledFileSystem.h"
#include "platform/Paths.h"
#include "platform/WideNames.h"

namespace {

// The most warnings of a pack told one by one; the rest are counted.
constexpr size_t kShownWarnings = 20;

// The line of standard error that tells of warning, its path below the
// directory of the run named as the failure line names it.
std::string WarningLine(const std::string& shownDir,
                        const TPackWarning& warning) {
  return "decls: " + OneLine(BelowShownDir(shownDir, warning.Path) + ": ") +
         OneLine(warning.Reason);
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

}  // namespace

// Byte by byte: a control byte that stands alone, and a UTF-8 character
// that is a control, whole. A letter stays as it is, also one whose UTF-8
// holds a byte of the C1 range ("Ü" is C3 9C): a terminal that reads UTF-8
// takes it as the letter.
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

std::string BelowShownDir(const std::string& dir, const std::string& path) {
  if (dir.empty() || path.empty())
    return dir + path;
  return EndsInDelim(dir) ? dir + path : dir + kPathDelim + path;
}

std::string ShownDir(const std::vector<std::string>& args) {
  return args.size() >= 3 ? args[2] : "_" + ExtractNameExt(args[1]);
}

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

void TellWarnings(TConsole& console, const std::string& shownDir,
                  const std::vector<TPackWarning>& warnings) {
  std::string text;
  for (size_t i = 0; i < warnings.size() && i < kShownWarnings; ++i)
    text += WarningLine(shownDir, warnings[i]) + "\n";
  if (warnings.size() > kShownWarnings) {
    const size_t more = warnings.size() - kShownWarnings;
    text += "decls: and " + std::to_string(more) +
            (more == 1 ? " more such file\n" : " more such files\n");
  }
  if (!text.empty())
    console.Error(text);
}

TDeclsResult OpenPackedFile(const TVerbRun& run, const std::string& file,
                            std::unique_ptr<TDeclsUnpacker>* loaded) {
  TConsole& console = run.Console;
  PrintLine(console, "PLZ OPEN FILE \"" + file + "\"?");
  std::string why;
  if (!IsThere(file, TEntryKind::kFile, "no such file", &why)) {
    PrintLine(console, "O NOES");
    PrintLine(console, "VISIBLE MESSAGE");
    PrintLine(console, "  Cannot find input file: " + file + ".");
    return run.Failure->InFile(drInputMissing, file, why);
  }
  std::unique_ptr<TDeclsUnpacker> unpacker(new (std::nothrow) TDeclsUnpacker);
  if (!unpacker) {
    PrintLine(console, "VISIBLE MESSAGE");
    PrintLine(console, "  Memory allocation error.");
    return run.Failure->InFile(drUnpackerNoMemory, "", "not enough memory");
  }
  TDeclsResult result = unpacker->Load(file);
  if (result != drOk) {
    PrintLine(console, "O NOES");
    PrintLine(console, "VISIBLE MESSAGE");
    PrintLine(console, "  Error loading input file: " + file + ".");
    return run.Failure->From(result, unpacker->Failure);
  }
  PrintLine(console, "AWSUM THX");
  *loaded = std::move(unpacker);
  return drOk;
}

TDeclsResult OpenTree(const TVerbRun& run, const std::string& dir,
                      TFailure* failure,
                      std::unique_ptr<TDeclsPacker>* packer) {
  TConsole& console = run.Console;
  PrintLine(console, "PLZ OPEN DIR \"" + dir + "\"?");
  std::string why;
  if (!IsThere(dir, TEntryKind::kDirectory, "no such directory", &why)) {
    PrintLine(console, "O NOES");
    PrintLine(console, "VISIBLE MESSAGE\n The input directory \"" + dir +
                           "\" does not exist.");
    return failure->InDir(drDirNotFound, "", why);
  }
  packer->reset(new (std::nothrow) TDeclsPacker);
  if (!*packer) {
    PrintLine(console, "VISIBLE MESSAGE");
    PrintLine(console, "  Memory allocation error.");
    return failure->InFile(drOutOfMemory, "", "not enough memory");
  }
  PrintLine(console, "AWSUM THX");
  return drOk;
}

TDeclsResult RefuseConflicts(const TVerbRun& run, const std::string& dir,
                             TFailure* failure) {
  static const char kConflicts[] = "_conflicts.txt";
  TFileSystem* fs = FileSystem();
  std::unique_ptr<TDirHandle> root = fs->OpenDir(dir, true);
  if (!root)
    return drOk;  // the assembly that follows tells why
  // A look that fails finds nothing, as the other looks of pack's stage.
  if (fs->StatAt(*root, kConflicts, nullptr) == TEntryKind::kNone)
    return drOk;
  PrintLine(run.Console,
            "VISIBLE MESSAGE\n  Conflicts are left: resolve them, then remove "
            "_conflicts.txt.");
  return failure->InDir(drConflicts, kConflicts,
                        "conflicts are left: resolve the markers, then "
                        "remove this file");
}

TDeclsResult FailureBelow(const std::string& tree, TDeclsResult code,
                          const TFailure& noted, TFailure* failure) {
  if (!noted.InTree)
    return failure->From(code, noted);
  std::string path = tree;
  if (!noted.Path.empty())
    path =
        EndsInDelim(tree) ? tree + noted.Path : tree + kPathDelim + noted.Path;
  return failure->InFile(code, path, noted.Reason);
}

std::string ShownPath(const std::string& path) {
  std::string shown;
  for (size_t from = 0;;) {
    const size_t tab = path.find('\t', from);
    shown += OneLine(path.substr(from, tab - from));
    if (tab == std::string::npos)
      return shown;
    shown += '\t';
    from = tab + 1;
  }
}

TDeclsResult OpenComparedTree(const TVerbRun& run, const std::string& name,
                              std::unique_ptr<TDeclsPacker>* tree,
                              TBlockSink* sink) {
  TDeclsResult result = OpenTree(run, name, run.Failure, tree);
  if (result != drOk)
    return result;
  PrintLine(run.Console, "VISIBLE MESSAGE\n  Assembling chucks into memory...");
  TDeclsPacker& packer = **tree;
  packer.Progress = run.Progress;
  packer.KeepsEntryFiles = true;
  packer.Sink = sink;
  result = packer.Assemble(name);
  packer.Progress = nullptr;
  packer.Sink = nullptr;
  if (result != drOk)
    return FailureBelow(name, result, packer.Failure, run.Failure);
  return drOk;
}
