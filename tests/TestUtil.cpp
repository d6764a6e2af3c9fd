/*
 * Gives tests what they need to run the program and compare its results exactly: expected console
 * text, hand-built packed files, temporary directories, child processes and tree listings. The
 * expected texts build on each other, with PackOk extending PackHead, which starts from Banner.
 * RunProgram starts, drains and reaps a child by itself on either platform, while the POSIX-only
 * RunProgramWith layers two pipes over StartProgram and WaitProgram. In both, the parent must
 * close its own write ends before reading, or it would never see the end of the output. Snapshot
 * and TopNames both derive from TreeListing, whose sorted order makes two results comparable.
 */
#include "TestUtil.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "Version.h"
#include "platform/FileSystem.h"
#include "platform/FileTree.h"
#include "platform/InstalledFileSystem.h"
#include "platform/Paths.h"
#include "platform/RealFileSystem.h"

#ifdef _WIN32
#include <io.h>
#include <process.h>

#include <thread>

#include "WinApi.h"
#else
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <string.h>
#include <sys/mount.h>
#endif

// The number is printed even for a code without a row, so a failing test still identifies it: an
// unlisted 0x1A gives "unknown (0x1A)".
std::string ResultName(TDeclsResult result) {
  char hex[16];
  snprintf(hex, sizeof hex, "0x%X", static_cast<unsigned>(result));
  const TResultInfo* row = FindResult(result);
  return std::string(row ? row->Name : "unknown") + " (" + hex + ")";
}

// Each trunk is written as its block count, then its blocks; no count of trunks comes first, so an
// empty vector gives empty text. The size written for an entry is one more than its contents: {3,
// "three"} becomes "3", "6", "three" on three lines.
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

// Writes both words low byte first, so 0x01020304 becomes 04 03 02 01, whatever the machine's own
// order. floatCount is not compared with rest, which lets a test build a header that disagrees
// with what follows.
std::string PackedFileWithHeader(uint32_t reserved, uint32_t floatCount,
                                 const std::string& rest) {
  std::string bytes;
  for (uint32_t word : {reserved, floatCount})
    for (int i = 0; i < 4; ++i)
      bytes += static_cast<char>((word >> (8 * i)) & 0xFF);
  return bytes + rest;
}

// The text starts right after the 8-byte header and four bytes for each float: with two floats it
// begins at offset 16.
std::string PackedFile(const std::vector<float>& floats,
                       const std::string& text) {
  std::string table(floats.size() * 4, '\0');
  // data() of an empty vector may be null, which memcpy must not be given even for zero bytes.
  if (!floats.empty())
    memcpy(&table[0], floats.data(), table.size());
  return PackedFileWithHeader(0, static_cast<uint32_t>(floats.size()),
                              table + text);
}

std::string Banner() {
  return "HAI\nCAN HAS STDIO?\nVISIBLE MESSAGE\n  decls " DECLS_VERSION
         " - packed decls file packer and unpacker\n\n";
}

// The last line gets its line feed too, and an empty string stands for a blank line.
std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines)
    text += line + "\n";
  return text;
}

// The result has no banner; a caller that expects one puts Banner() in front. The wording and
// spacing are compared as they stand, so a change to the program's usage text has to be repeated
// here.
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
      // The rows of the verbs that came after the seed's.
      "",
      "More commands:",
      "  " + exe + " l <filename>",
      "    Lists the files unpack would write, with their sizes.",
      "  " + exe + " t <filename>",
      "  " + exe + " t <dirname>",
      "    Tests a packed file as unpack would, or a tree as pack would.",
      "    Nothing is written.",
      "  " + exe + " d <A> <B> [<modfolder>]",
      "    Shows the entries that differ between A and B,",
      "    each a packed file or an unpacked directory.",
      "    With <modfolder>, also writes the change into that folder:",
      "    B's version of each entry, and A's under _base.",
      "  " + exe + " a <mod> <target>",
      "    Applies a mod folder (made by d A B MOD) to an unpacked",
      "    directory or a packed file, merging where both changed an entry.",
  });
}

// The file name is printed in quotes and the directory is not, unlike the pack messages, which
// quote both.
std::string UnpackOk(const std::string& file, const std::string& dir) {
  return Banner() + Lines({"PLZ OPEN FILE \"" + file + "\"?", "AWSUM THX",
                           "IZ DIR " + dir + "?", "VISIBLE MESSAGE",
                           "  Unpacking files...", "KTHXBYE"});
}

// Ends where assembling starts, so it also serves as the beginning of the output expected from a
// pack that stops later.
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

// Makes control characters readable in failure messages. A backslash already in the input is left
// alone, so the result is for reading and cannot be turned back into the bytes.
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

// Creates a fresh, uniquely named directory or throws. On POSIX, base is a wish: it is used when
// it is writable and searchable, otherwise TMPDIR or /tmp takes its place.
TTempDir::TTempDir(const std::string& base) {
#ifdef _WIN32
  (void)base;  // one place for temporary files here
  // On the disk, also while a test has its fake installed.
  TInstallFileSystem onDisk(RealFileSystem());
  char name[] = "decls-test-XXXXXX";
  // _mktemp fills in the X's in place and only finds an unused name; the directory itself is made
  // below.
  if (!_mktemp(name))
    throw std::runtime_error("no temporary name");
  std::string dir = GetCurrentDir() + "\\" + name;
  if (!ForceDirectories(dir))
    throw std::runtime_error("cannot make " + dir);
  // The real location (long names, links resolved), so that paths printed
  // by the program compare equal.
  std::string real = RealFileSystem()->RealPath(dir);
  path_ = real.empty() ? dir : real;
#else
  const char* tmp = getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the template would start at the root directory.
  std::string under = tmp && *tmp ? tmp : "/tmp";
  if (!base.empty() && access(base.c_str(), W_OK | X_OK) == 0)
    under = base;
  std::string templ = under + "/decls-test-XXXXXX";
  // mkdtemp overwrites the X's in its argument, so it needs a writable buffer with its own
  // terminator.
  std::vector<char> buffer(templ.begin(), templ.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data()))
    throw std::runtime_error("cannot make a temporary directory");
  // The real location, so that paths printed by the program compare equal.
  path_ = RealFileSystem()->RealPath(buffer.data());
#endif
}

TTempDir::~TTempDir() {
  // Installed for the length of the removal, so that RemoveTree reaches the disk even if a test's
  // fake is still in place.
  TInstallFileSystem real(RealFileSystem());
  RemoveTree(path_);
}

// Tests spell paths with '/' on every platform; "a/b" becomes a\b below the directory on Windows.
std::string TTempDir::operator/(const std::string& name) const {
  std::string relative = name;
  for (char& c : relative)
    if (c == '/')
      c = kPathDelim;
  return path_ + kPathDelim + relative;
}

#ifdef _WIN32
// This sets the whole attribute set, so others the file had, such as read-only, are cleared.
bool SetHiddenAttribute(const std::string& path) {
  return SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_HIDDEN) != FALSE;
}

bool MakeDirectoryLink(const std::string& link, const std::string& target) {
  // Without a privilege, developer mode allows it when asked for.
  const DWORD kUnprivileged = 0x2;
  // A system that does not know the unprivileged flag rejects the call, hence the second try with
  // the plain directory flag.
  for (DWORD flags : {SYMBOLIC_LINK_FLAG_DIRECTORY | kUnprivileged,
                      DWORD{SYMBOLIC_LINK_FLAG_DIRECTORY}})
    if (CreateSymbolicLinkA(link.c_str(), target.c_str(), flags))
      break;
  // Some systems say they made it and made nothing.
  const DWORD attributes = GetFileAttributesA(link.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Tells whether the file system accepts deleting a file with POSIX semantics while another handle
// has it open. It tries this on a file named "probe" in dir, which must exist and be writable.
bool RemovesAtOnce(const std::string& dir) {
  const std::string probe = dir + "\\probe";
  WriteBytes(probe, "p");
  // Both handles are open together, so each must share what the other asks for; without
  // FILE_SHARE_DELETE the open for DELETE would be refused.
  constexpr DWORD kShareAll =
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE held = CreateFileA(probe.c_str(), GENERIC_READ, kShareAll, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  HANDLE removal = CreateFileA(probe.c_str(), DELETE, kShareAll, nullptr,
                               OPEN_EXISTING, 0, nullptr);
  // FileDispositionInfoEx, with the flags to delete and POSIX semantics.
  struct {
    DWORD Flags;
  } posix{0x3};
  const bool atOnce = SetFileInformationByHandle(
                          removal, static_cast<FILE_INFO_BY_HANDLE_CLASS>(21),
                          &posix, sizeof posix) != FALSE;
  FILE_DISPOSITION_INFO plain{TRUE};
  // The ordinary deletion takes effect when the last handle closes, so the probe does not stay
  // behind where the first request was refused.
  if (!atOnce)
    SetFileInformationByHandle(removal, FileDispositionInfo, &plain,
                               sizeof plain);
  CloseHandle(removal);
  CloseHandle(held);
  return atOnce;
}
#endif

// A file that cannot be opened reads as an empty string, so a test that must tell a missing file
// from an empty one has to check separately.
std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Replaces the file's whole contents; binary mode keeps a line feed from becoming CR LF on
// Windows. The directory must already exist.
void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out)
    throw std::runtime_error("cannot write " + path);
}

#ifdef _WIN32
namespace {

// arg as one argument of a command line that the C runtime splits back
// into exactly arg: quoted when it is empty or holds white space or a
// quote, with the backslashes before a quote doubled.
std::string QuoteArgument(const std::string& arg) {
  // Backslashes alone need no quoting, since the C runtime takes them literally unless a quote
  // follows.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos)
    return arg;
  std::string quoted = "\"";
  // Backslashes are held back until the next character shows whether they must be doubled.
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Before a quote, the run is doubled and one more backslash escapes the quote itself: one
    // backslash and a quote become three backslashes and a quote. Before another character the run
    // is copied unchanged.
    quoted.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  // The closing quote comes next, so a trailing run is doubled, or its last backslash would escape
  // that quote.
  quoted.append(2 * backslashes, '\\');
  return quoted + "\"";
}

// The program beside the running test binary, where the build puts both;
// DECLS_EXE (spelled for the build machine) when it is not there.
std::string ProgramToRun() {
  std::string exe =
      ExtractDriveDir(ProgramPath(nullptr)) + ExtractNameExt(DECLS_EXE);
  if (RealFileSystem()->Stat(exe) == TEntryKind::kFile)
    return exe;
  return DECLS_EXE;
}

}  // namespace
#endif

// Runs the program in cwd to its end and returns both outputs with the exit status. args leaves
// out the program name, which is added here. There is no time limit: a child that hangs also hangs
// the test.
TRunResult RunProgram(const std::vector<std::string>& args,
                      const std::string& cwd, TStdout out) {
#ifdef _WIN32
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0))
    throw std::runtime_error("CreatePipe failed");
  // Only the write end is meant for the child, so the read end is taken out of what it inherits.
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  HANDLE errorRead = nullptr, errorWrite = nullptr;
  if (!CreatePipe(&errorRead, &errorWrite, &inherit, 0)) {
    CloseHandle(readEnd);
    CloseHandle(writeEnd);
    throw std::runtime_error("CreatePipe failed");
  }
  SetHandleInformation(errorRead, HANDLE_FLAG_INHERIT, 0);
  // With NUL as its input, a program that reads standard input gets the end at once instead of
  // waiting on a console.
  HANDLE input = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ, &inherit,
                             OPEN_EXISTING, 0, nullptr);
  if (out == TStdout::kReadOnly) {
    // The pipe stays for the reading below, which then finds it empty.
    CloseHandle(writeEnd);
    // The handle is valid but opened for reading only, so the child's writes to standard output
    // fail.
    writeEnd = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ, &inherit,
                           OPEN_EXISTING, 0, nullptr);
  }
  const std::string exe = ProgramToRun();
  std::string line = QuoteArgument(exe);
  for (const std::string& arg : args)
    line += " " + QuoteArgument(arg);
  std::vector<char> mutableLine(line.begin(), line.end());
  mutableLine.push_back('\0');
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = writeEnd;
  startup.hStdError = errorWrite;
  PROCESS_INFORMATION process = {};
  BOOL started =
      CreateProcessA(exe.c_str(), mutableLine.data(), nullptr, nullptr, TRUE, 0,
                     nullptr, cwd.c_str(), &startup, &process);
  // The child has its own copies by now. If these stayed open, the reads below would never see the
  // pipes end.
  CloseHandle(writeEnd);
  CloseHandle(errorWrite);
  if (input != INVALID_HANDLE_VALUE)
    CloseHandle(input);
  if (!started) {
    CloseHandle(readEnd);
    CloseHandle(errorRead);
    throw std::runtime_error("cannot start " + exe);
  }
  auto readAll = [](HANDLE from) {
    std::string text;
    char buffer[4096];
    DWORD got = 0;
    // ReadFile also fails once the last writer is gone, which is the normal way out of this loop.
    while (ReadFile(from, buffer, sizeof buffer, &got, nullptr) && got > 0)
      text.append(buffer, got);
    CloseHandle(from);
    return text;
  };
  // Both at once, so that neither pipe fills while the other is read.
  std::string errors;
  std::thread errorReader([&] { errors = readAll(errorRead); });
  const std::string output = readAll(readEnd);
  errorReader.join();
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  // The program writes text: each LF reaches the pipe as CR LF.
  auto lines = [](const std::string& text) {
    std::string out;
    // Drops a CR only when an LF follows, so a lone CR that the program printed still shows up in
    // the comparison.
    for (size_t i = 0; i < text.size(); ++i)
      if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
        out += text[i];
    return out;
  };
  TRunResult result;
  result.Output = lines(output);
  result.Errors = lines(errors);
  result.Status = static_cast<int>(code);
  return result;
#else
  int pipeFds[2], errorFds[2];
  if (pipe(pipeFds) != 0 || pipe(errorFds) != 0)
    throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0)
    throw std::runtime_error("fork failed");
  // The child leaves through _exit, which neither runs the test's exit handlers nor flushes its
  // copied stdio buffers. The codes tell the failed step: 124 for the standard output device, 125
  // for the working directory, 126 for exec.
  if (pid == 0) {
    auto openAsStdout = [](const char* device, int flags) {
      int fd = open(device, flags);
      if (fd < 0 || dup2(fd, 1) < 0)
        _exit(124);
      close(fd);
    };
    switch (out) {
      case TStdout::kPipe:
        dup2(pipeFds[1], 1);
        break;
      case TStdout::kReadOnly:
        openAsStdout("/dev/null", O_RDONLY);
        break;
      case TStdout::kClosed:
        close(1);
        break;
#ifdef __linux__
      case TStdout::kFull:
        openAsStdout("/dev/full", O_WRONLY);
        break;
#endif
    }
    // Descriptors 1 and 2 are set up before the originals are closed; the duplicates remain usable
    // afterwards.
    dup2(errorFds[1], 2);
    close(pipeFds[0]);
    close(pipeFds[1]);
    close(errorFds[0]);
    close(errorFds[1]);
    if (chdir(cwd.c_str()) != 0)
      _exit(125);
    std::vector<char*> argv;
    std::string exe = DECLS_EXE;
    argv.push_back(&exe[0]);
    // execv takes pointers to writable strings, so the copies own the storage and must live until
    // the call.
    std::vector<std::string> copies(args);
    for (std::string& arg : copies)
      argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    _exit(126);
  }
  close(pipeFds[1]);
  close(errorFds[1]);
  TRunResult result;
  char buffer[4096];
  // Standard error carries one line at most, which the pipe holds while
  // standard output is read to its end.
  for (;;) {
    ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
    if (n <= 0)
      break;
    result.Output.append(buffer, static_cast<size_t>(n));
  }
  close(pipeFds[0]);
  for (;;) {
    ssize_t n = read(errorFds[0], buffer, sizeof buffer);
    if (n <= 0)
      break;
    result.Errors.append(buffer, static_cast<size_t>(n));
  }
  close(errorFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // Death by a signal is reported as -1, without saying which; WaitProgram keeps the signal
  // number.
  result.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
#endif
}

#ifndef _WIN32
// Forks a child that calls step(0), step(1) and so on until the time or the limit runs out. step
// works on the child's copy of memory, so only outside effects, such as changes to files, reach
// the test.
TSwapper::TSwapper(std::function<void(int)> step, double seconds, int limit) {
  pid_ = fork();
  if (pid_ == 0) {
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (int i = 0; i < limit; ++i) {
      step(i);
      clock_gettime(CLOCK_MONOTONIC, &now);
      // The nanosecond difference may be negative and still adds up: from 1.9 s to 3.1 s is 2 -
      // 0.8 = 1.2. The check follows the step, so a positive limit gives at least one call.
      if (now.tv_sec - start.tv_sec + (now.tv_nsec - start.tv_nsec) / 1e9 >
          seconds)
        break;
    }
    _exit(0);
  }
}

// Waits for the child to finish by itself rather than interrupting it. True means it exited with
// 0; a failed fork or a second call gives false.
bool TSwapper::Stop() {
  if (pid_ <= 0)
    return false;
  int status = 0;
  waitpid(pid_, &status, 0);
  // Marks the child as reaped, so that the destructor cannot signal an unrelated process that got
  // the same id.
  pid_ = -1;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TSwapper::~TSwapper() {
  if (pid_ > 0) {
    // A child that is still running is killed first, so that the wait in Stop ends promptly and
    // leaves no zombie.
    kill(pid_, SIGKILL);
    Stop();
  }
}

// Puts a symbolic link to target in place of path for about micros microseconds, then restores the
// original. aside must be on the same file system as path, because the renames cannot cross from
// one to another.
void SwapForAMoment(const std::string& path, const std::string& target,
                    const std::string& aside, int micros) {
  const std::string link = aside + ".link";
  // symlink fails if the name exists, so a link left from an earlier round is removed first.
  unlink(link.c_str());
  if (symlink(target.c_str(), link.c_str()) != 0)
    return;
#ifdef RENAME_EXCHANGE
  // The exchange is atomic, so path exists at every moment. Meanwhile the original sits under the
  // link's name, and the second exchange must bring it back before that name is unlinked.
  if (renameat2(AT_FDCWD, link.c_str(), AT_FDCWD, path.c_str(),
                RENAME_EXCHANGE) == 0) {
    usleep(micros);
    renameat2(AT_FDCWD, link.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE);
    unlink(link.c_str());
    return;
  }
#endif
  // Without the exchange, path is briefly missing between the two renames, and again while it is
  // restored.
  if (rename(path.c_str(), aside.c_str()) == 0) {
    rename(link.c_str(), path.c_str());
    usleep(micros);
    unlink(path.c_str());
    rename(aside.c_str(), path.c_str());
  }
  // Needed when the first rename failed and the link was never moved; after a completed swap the
  // name is already gone.
  unlink(link.c_str());
}

#endif

#ifndef _WIN32
// Returns the child's id without waiting; the caller passes it to WaitProgram. A negative outFd
// sends standard output to /dev/null. Standard error is inherited unless inChild redirects it.
int StartProgram(const std::vector<std::string>& args, const std::string& cwd,
                 const std::function<void()>& inChild, int seconds, int outFd) {
  // Everything the child needs is made before the fork.
  std::string exe = DECLS_EXE;
  std::vector<std::string> copies(args);
  std::vector<char*> argv;
  argv.push_back(&exe[0]);
  for (std::string& arg : copies)
    argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0)
    throw std::runtime_error("fork failed");
  if (pid == 0) {
    int out = outFd >= 0 ? outFd : open("/dev/null", O_WRONLY);
    dup2(out, 1);
    if (chdir(cwd.c_str()) != 0)
      _exit(125);
    // The hook sees standard output and the working directory already set, and its changes to
    // descriptors or limits carry over into the program.
    if (inChild)
      inChild();
    // A program that overruns is ended by SIGALRM, which WaitProgram reports as a negative number.
    // Time spent in the hook is not counted, and 0 sets no limit.
    alarm(static_cast<unsigned>(seconds));  // kept across exec
    execv(exe.c_str(), argv.data());
    _exit(126);
  }
  return pid;
}

// An exit code comes back as it is and a signal as its negative, so a child killed by SIGKILL
// gives -9 and cannot be confused with an ordinary exit.
int WaitProgram(int pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status))
    return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? -WTERMSIG(status) : -1;
}

// Like RunProgram, but with a hook in the child, a time limit, and a Status that names the signal
// that ended the program.
TRunResult RunProgramWith(const std::vector<std::string>& args,
                          const std::string& cwd,
                          const std::function<void()>& inChild, int seconds) {
  int pipeFds[2], errorFds[2];
  if (pipe(pipeFds) != 0)
    throw std::runtime_error("pipe failed");
  if (pipe(errorFds) != 0) {
    close(pipeFds[0]);
    close(pipeFds[1]);
    throw std::runtime_error("pipe failed");
  }
  // StartProgram has already put the output pipe on descriptor 1 when this hook runs. Standard
  // error is connected before the caller's hook, so that hook can still replace either stream.
  int pid = StartProgram(
      args, cwd,
      [&] {
        close(pipeFds[0]);
        close(errorFds[0]);
        dup2(errorFds[1], 2);
        close(errorFds[1]);
        if (inChild)
          inChild();
      },
      seconds, pipeFds[1]);
  close(pipeFds[1]);
  close(errorFds[1]);
  TRunResult result;
  // Both are read as they come, so that neither pipe fills while the
  // other is waited on.
  struct pollfd fds[2] = {{pipeFds[0], POLLIN, 0}, {errorFds[0], POLLIN, 0}};
  std::string* into[2] = {&result.Output, &result.Errors};
  int open = 2;
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // poll skips a negative descriptor and reports no events for it, which is how a finished
      // pipe stays in the array.
      if (fds[i].fd < 0 || fds[i].revents == 0)
        continue;
      char buffer[4096];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      // A hang-up can arrive with data still in the pipe, so a pipe counts as finished only when
      // read returns 0 or a real error.
      if (n > 0) {
        into[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // Closes what is left after poll itself failed; normally both descriptors are -1 by now.
  for (const struct pollfd& fd : fds)
    if (fd.fd >= 0)
      close(fd.fd);
  // Waiting comes after the reading, since a child blocked on a full pipe would never exit.
  result.Status = WaitProgram(pid);
  return result;
}
#endif

namespace {

// Adds directories with a trailing "/" and then what they contain. The names in relative use '/'
// on every platform, so expected listings need no variants, while dir takes the native delimiter
// to reach the disk.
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
  // The order in which a directory lists its entries is not dependable, so sorting makes the
  // result repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

// Files become "path=contents" and directories keep their "/", so empty directories count as well.
// Two equal snapshots mean the same names and bytes; times and attributes are not covered.
std::vector<std::string> Snapshot(const std::string& root) {
  std::vector<std::string> found;
  for (const std::string& path : TreeListing(root))
    found.push_back(
        path.back() == '/' ? path : path + "=" + ReadBytes(root + "/" + path));
  return found;
}

std::vector<std::string> TopNames(const std::string& root) {
  std::vector<std::string> names;
  for (const std::string& path : TreeListing(root)) {
    const size_t slash = path.find('/');
    // Keeps names without a slash and directories, whose only slash is last: "a/" has it at 1 and
    // size 2, so it stays, while "a/b" has size 3 and is dropped.
    if (slash == std::string::npos || slash + 1 == path.size())
      names.push_back(path);
  }
  return names;
}

#ifdef __linux__
// Mounts a tmpfs limited to size, or binds the directory bound when one is given. size must not be
// null even then, because the option text is built first. A failure is recorded instead of thrown,
// so the test can decide what to do without the privilege to mount.
TScopedMount::TScopedMount(const std::string& at, const char* size,
                           const std::string& bound)
    : At(at) {
  const std::string options = std::string("size=") + size;
  const int made =
      bound.empty()
          ? mount("decls-test", at.c_str(), "tmpfs", 0, options.c_str())
          : mount(bound.c_str(), at.c_str(), nullptr, MS_BIND, nullptr);
  if (made != 0)
    refused_ = strerror(errno);
}

TScopedMount::~TScopedMount() {
  // Undoes only a mount that succeeded here, never one that was at the place before. Detaching
  // works even while something below is still in use.
  if (refused_.empty())
    umount2(At.c_str(), MNT_DETACH);
}
#endif

std::string Native(const std::string& path) {
  std::string native = path;
  for (char& c : native)
    if (c == '/')
      c = kPathDelim;
  return native;
}

// The words do not change with the counts: (1, 0, 0, 0) gives "  1 changed, 0 added, 0 removed, 0
// moved."
std::string DiffSummary(int changed, int added, int removed, int moved) {
  return "  " + std::to_string(changed) + " changed, " + std::to_string(added) +
         " added, " + std::to_string(removed) + " removed, " +
         std::to_string(moved) + " moved.\n";
}

// Holds the awkward cases on purpose: entry numbers out of order, number 2 twice in one block, and
// two blocks with equal name and id that differ only in contents. Each call builds a new value, so
// a test can edit its copy to make the other side.
std::vector<TTestTrunk> DiffBaseTrunks() {
  return {
      {
          {"art/sky", "5", {{3, "three"}, {2, "two"}, {2, "two again"}}},
          {"fx", "1", {{1, "x"}}},
          {"twin", "7", {{1, "first twin"}}},
          {"twin", "7", {{1, "second twin"}}},
      },
      {{"ui", "2", {{7, "q"}}}},
  };
}
