#include "TestUtil.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/FileSystem.h"

#ifdef _WIN32
#include <io.h>
#include <process.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

std::string ResultName(TDeclsResult result) {
  static const struct {
    TDeclsResult Code;
    const char* Name;
  } kNames[] = {
      {drOk, "drOk"},
      {drUnknownCommand, "drUnknownCommand"},
      {drInputMissing, "drInputMissing"},
      {drUnpackerNoMemory, "drUnpackerNoMemory"},
      {drUsageShown, "drUsageShown"},
      {drCommandNotLetter, "drCommandNotLetter"},
      {drOutOfMemory, "drOutOfMemory"},
      {drNoData, "drNoData"},
      {drNoFloatTable, "drNoFloatTable"},
      {drOpenFailed, "drOpenFailed"},
      {drCreateFailed, "drCreateFailed"},
      {drReadFailed, "drReadFailed"},
      {drWriteFailed, "drWriteFailed"},
      {drFileNotFound, "drFileNotFound"},
      {drEmptyMask, "drEmptyMask"},
      {drBadHeader, "drBadHeader"},
      {drBadTextSection, "drBadTextSection"},
      {drFileExists, "drFileExists"},
      {drDeleteFailed, "drDeleteFailed"},
      {drBadFileNumber, "drBadFileNumber"},
      {drDirNotFound, "drDirNotFound"},
      {drBadDirNumber, "drBadDirNumber"},
      {drCreateDirFailed, "drCreateDirFailed"},
      {drUnsafeTarget, "drUnsafeTarget"},
      {drNullArgument, "drNullArgument"},
      {drBadLength, "drBadLength"},
      {drEmptyName, "drEmptyName"},
  };
  char hex[16];
  snprintf(hex, sizeof hex, "0x%X", static_cast<unsigned>(result));
  for (const auto& item : kNames)
    if (item.Code == result)
      return std::string(item.Name) + " (" + hex + ")";
  return std::string("unknown (") + hex + ")";
}

std::string TextSection(const std::vector<TTestTrunk>& trunks) {
  std::string text;
  for (const TTestTrunk& trunk : trunks) {
    text += std::to_string(trunk.size()) + "\n";
    for (const TTestBlock& block : trunk) {
      text += block.Name + "\n" + block.Id + "\n" +
              std::to_string(block.Entries.size()) + "\n";
      for (const TTestEntry& entry : block.Entries)
        text += std::to_string(entry.Number) + "\n" +
                std::to_string(entry.Contents.size() + 1) + "\n" +
                entry.Contents + "\n";
    }
  }
  return text;
}

std::string PackedFileWithHeader(uint32_t reserved, uint32_t floatCount,
                                 const std::string& rest) {
  std::string bytes;
  for (uint32_t word : {reserved, floatCount})
    for (int i = 0; i < 4; ++i)
      bytes += static_cast<char>((word >> (8 * i)) & 0xFF);
  return bytes + rest;
}

std::string PackedFile(const std::vector<float>& floats,
                       const std::string& text) {
  std::string table(floats.size() * 4, '\0');
  if (!floats.empty())
    memcpy(&table[0], floats.data(), table.size());
  return PackedFileWithHeader(0, static_cast<uint32_t>(floats.size()),
                              table + text);
}

std::string Banner() {
  return "HAI\nCAN HAS STDIO?\nVISIBLE MESSAGE\n  decls " DECLS_VERSION
         " - packed decls file packer and unpacker\n\n";
}

std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines)
    text += line + "\n";
  return text;
}

std::string UsageText(const std::string& exe) {
  return Lines({
      "VISIBLE MESSAGE",
      "Usage:",
      "  " + exe + " <command> <filename> [<dirname>]",
      "  <command>:",
      "    p - pack",
      "    u - unpack",
      "  <filename>:",
      "    The name of the file to be (un)packed.",
      "    If the file exists when packing, it will be overwritten.",
      "  <dirname>:",
      "    The name of the target/source directory.",
      "    If exists, all contents will be deleted before unpack.",
      "    If omitted, \"_<filename>\" will be used.",
      "",
      "Examples:",
      "  Pack all files:",
      "    " + exe + " p global.decls",
      "  Unpack all files:",
      "    " + exe + " u global.decls",
  });
}

std::string UnpackOk(const std::string& file, const std::string& dir) {
  return Banner() + Lines({"PLZ OPEN FILE \"" + file + "\"?", "AWSUM THX",
                           "IZ DIR " + dir + "?", "VISIBLE MESSAGE",
                           "  Unpacking files...", "KTHXBYE"});
}

std::string PackHead(const std::string& file, const std::string& dir) {
  return Banner() +
         Lines({"IZ FILE \"" + file + "\"?", "PLZ OPEN DIR \"" + dir + "\"?",
                "AWSUM THX", "VISIBLE MESSAGE",
                "  Assembling chucks into memory..."});
}

std::string PackOk(const std::string& file, const std::string& dir) {
  return PackHead(file, dir) +
         Lines({"VISIBLE MESSAGE", "  Writing packed file...", "KTHXBYE"});
}

std::string Visible(const std::string& bytes) {
  std::string out;
  for (char c : bytes) {
    if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else if (c == '\0')
      out += "\\0";
    else if (c == '\t')
      out += "\\t";
    else
      out += c;
  }
  return out;
}

TTempDir::TTempDir() {
#ifdef _WIN32
  char base[] = "decls-test-XXXXXX";
  if (!_mktemp(base))
    throw std::runtime_error("no temporary name");
  std::string dir = GetCurrentDir() + "\\" + base;
  if (!ForceDirectories(dir))
    throw std::runtime_error("cannot make " + dir);
  path_ = dir;
#else
  const char* tmp = getenv("TMPDIR");
  std::string templ =
      std::string(tmp && *tmp ? tmp : "/tmp") + "/decls-test-XXXXXX";
  std::vector<char> buffer(templ.begin(), templ.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data()))
    throw std::runtime_error("cannot make a temporary directory");
  // The real location, so that paths printed by the program compare equal.
  path_ = RealFileSystem()->RealPath(buffer.data());
#endif
}

TTempDir::~TTempDir() {
  TInstallFileSystem real(RealFileSystem());
  RemoveTree(path_);
}

std::string TTempDir::operator/(const std::string& name) const {
  std::string relative = name;
  for (char& c : relative)
    if (c == '/')
      c = kPathDelim;
  return path_ + kPathDelim + relative;
}

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out)
    throw std::runtime_error("cannot write " + path);
}

TRunResult RunProgram(const std::vector<std::string>& args,
                      const std::string& cwd) {
#ifdef _WIN32
  (void)args;
  (void)cwd;
  throw std::runtime_error("RunProgram is not available on Windows");
#else
  int pipeFds[2];
  if (pipe(pipeFds) != 0)
    throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0)
    throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(pipeFds[1], 1);
    close(pipeFds[0]);
    close(pipeFds[1]);
    if (chdir(cwd.c_str()) != 0)
      _exit(125);
    std::vector<char*> argv;
    std::string exe = DECLS_EXE;
    argv.push_back(&exe[0]);
    std::vector<std::string> copies(args);
    for (std::string& arg : copies)
      argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    _exit(126);
  }
  close(pipeFds[1]);
  TRunResult result;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
    if (n <= 0)
      break;
    result.Output.append(buffer, static_cast<size_t>(n));
  }
  close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
#endif
}

namespace {

void ListBelow(const std::string& dir, const std::string& relative,
               std::vector<std::string>* out) {
  std::vector<TDirEntry> entries;
  RealFileSystem()->ListDir(dir, &entries);
  for (const TDirEntry& entry : entries) {
    std::string rel = relative + entry.Name;
    if (entry.Kind == TEntryKind::kDirectory) {
      out->push_back(rel + "/");
      ListBelow(dir + kPathDelim + entry.Name, rel + "/", out);
    } else {
      out->push_back(rel);
    }
  }
}

}  // namespace

std::vector<std::string> TreeListing(const std::string& root) {
  std::vector<std::string> out;
  ListBelow(root, "", &out);
  std::sort(out.begin(), out.end());
  return out;
}
