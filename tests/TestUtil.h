// Fixtures shared by the tests: builders of packed decls files, a temporary
// directory on the real file system, a console that keeps the transcript,
// and a runner for the built program.

#ifndef DECLS_TESTS_TESTUTIL_H_
#define DECLS_TESTS_TESTUTIL_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Common.h"
#include "main.h"

// Prints a result as its name and hex value, so a failed EXPECT_EQ on two
// codes says which codes they were.
std::string ResultName(TDeclsResult result);
#define EXPECT_RESULT(expected, actual) \
  EXPECT_EQ(ResultName(expected), ResultName(actual))
#define ASSERT_RESULT(expected, actual) \
  ASSERT_EQ(ResultName(expected), ResultName(actual))

struct TTestEntry {
  int32_t Number;
  std::string Contents;
};

struct TTestBlock {
  std::string Name;
  std::string Id;  // the id line as text
  std::vector<TTestEntry> Entries;
};

using TTestTrunk = std::vector<TTestBlock>;

// The text section the writer makes of trunks: block count, then per block
// name, id, entry count, and per entry number, length + 1, contents, LF.
std::string TextSection(const std::vector<TTestTrunk>& trunks);
// A whole packed decls file: header (0, floats.size()), the raw floats,
// then text.
std::string PackedFile(const std::vector<float>& floats,
                       const std::string& text);
// The same with a header of one's own choosing.
std::string PackedFileWithHeader(uint32_t reserved, uint32_t floatCount,
                                 const std::string& rest);

// A console that keeps everything printed.
class TStringConsole : public TConsole {
 public:
  void Write(const std::string& text) override { Text += text; }
  void Error(const std::string& text) override { Errors += text; }
  std::string Text;
  std::string Errors;  // what went to standard error
};

// The five lines every run begins with.
std::string Banner();
// Each text followed by LF, as PrintLine prints it.
std::string Lines(const std::vector<std::string>& lines);
// The usage text, with exe as the program's name.
std::string UsageText(const std::string& exe);
// The whole transcript of a successful unpack of file into dir, which did
// not exist.
std::string UnpackOk(const std::string& file, const std::string& dir);
// A pack of dir into file (which did not exist) up to the assembly line.
std::string PackHead(const std::string& file, const std::string& dir);
// The whole transcript of such a pack that succeeds.
std::string PackOk(const std::string& file, const std::string& dir);

// bytes with LF, CR, NUL and tab spelled out, for comparisons and traces.
// A path below a tree as the platform writes it, from one with '/'.
std::string Native(const std::string& path);

// The summary line of d: "  1 changed, 0 added, 0 removed, 0 moved.\n".
std::string DiffSummary(int changed, int added, int removed, int moved);

// The packed file the hand-made comparisons start from: two trunks, a
// nested block name, and a name and id that two blocks of a trunk share.
std::vector<TTestTrunk> DiffBaseTrunks();

std::string Visible(const std::string& bytes);

// A fresh directory on the real file system, removed with everything in it
// when the object goes.
class TTempDir {
 public:
  // Below base when given and it is a writable directory (POSIX only),
  // otherwise below the system's place for temporary files.
  explicit TTempDir(const std::string& base = std::string());
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  const std::string& Path() const { return path_; }
  // Path joined with a relative name ('/' in name becomes the separator).
  std::string operator/(const std::string& name) const;

 private:
  std::string path_;
};

#ifdef _WIN32
// Gives the real file or directory path the hidden attribute; false when
// the system refuses.
bool SetHiddenAttribute(const std::string& path);
// Makes link a symbolic link to the directory target; false where that
// cannot be done (it takes a privilege or developer mode).
bool MakeDirectoryLink(const std::string& link, const std::string& target);
// Whether the volume of the real directory dir removes with POSIX
// semantics: a name marked removed goes at once, while another handle on
// it is still open. Elsewhere (wine, FAT and exFAT, network shares, older
// Windows 10) it goes only as the last handle on it closes.
bool RemovesAtOnce(const std::string& dir);
#endif

// Whole files on the real file system.
std::string ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::string& bytes);

// The result of running the built program.
struct TRunResult {
  // Standard output and standard error; on Windows, where the program
  // writes text, with each CR LF read back as the LF it was printed as.
  std::string Output;
  int Status;  // exit status
  std::string Errors;
};

// Where the program's standard output goes.
enum class TStdout {
  kPipe,      // read back into TRunResult::Output
  kReadOnly,  // the null device opened for reading only: every write fails
#ifndef _WIN32
  kClosed,  // no standard output at all
#endif
#ifdef __linux__
  kFull,  // /dev/full: every write finds the device full
#endif
};

// Runs the built decls with args in directory cwd. Arguments are passed
// without a shell (on Windows quoted so that the program's runtime splits
// them back as they were).
TRunResult RunProgram(const std::vector<std::string>& args,
                      const std::string& cwd, TStdout out = TStdout::kPipe);

#ifndef _WIN32
// Starts the built decls with args in directory cwd, standard output to
// outFd (or /dev/null when it is -1); inChild runs in the new process just
// before the program replaces it (limits, signals, another user). The
// program is killed with SIGALRM after seconds, so a run that would block
// ends. Returns the process id; throws when the process cannot be made.
int StartProgram(const std::vector<std::string>& args, const std::string& cwd,
                 const std::function<void()>& inChild, int seconds = 120,
                 int outFd = -1);
// Waits for the process pid: its exit status, or minus the signal that
// ended it.
int WaitProgram(int pid);
// StartProgram, then the whole standard output and standard error and
// WaitProgram's status.
TRunResult RunProgramWith(const std::vector<std::string>& args,
                          const std::string& cwd,
                          const std::function<void()>& inChild,
                          int seconds = 120);

// A child process that calls step until it has run for seconds or limit
// times, then exits; Stop waits for it, and the destructor kills a child
// that is still running.
class TSwapper {
 public:
  TSwapper(std::function<void(int)> step, double seconds, int limit);
  // Waits for the child; true when it ran.
  bool Stop();
  ~TSwapper();
  TSwapper(const TSwapper&) = delete;
  TSwapper& operator=(const TSwapper&) = delete;

 private:
  int pid_ = -1;
};

// Puts a link to target in the place of path for a moment, then path
// back. Where the system can, the two swap in one step both ways, so that
// path is never missing (a run that finds it missing stops, and the race
// would be over before it began); elsewhere by renames. aside is a free
// name beside path.
void SwapForAMoment(const std::string& path, const std::string& target,
                    const std::string& aside, int micros);
#endif

// Every file and directory below root, relative, '/' separated, sorted;
// directories end in '/'.
std::vector<std::string> TreeListing(const std::string& root);
// TreeListing with each file's contents after it ("a/b=bytes").
std::vector<std::string> Snapshot(const std::string& root);
// The names of TreeListing in root itself (directories with a trailing
// '/'), sorted: what a run left beside its target.
std::vector<std::string> TopNames(const std::string& root);

#ifdef __linux__
// A tmpfs of size bytes mounted at path for the scope of the object, or,
// with bound given, that directory bound there from elsewhere; detached
// when it goes, wherever a run moved it. Mounting takes root (CI runs as
// root); a test skips with Refused() where it is refused.
class TScopedMount {
 public:
  TScopedMount(const std::string& at, const char* size,
               const std::string& bound = std::string());
  ~TScopedMount();
  TScopedMount(const TScopedMount&) = delete;
  TScopedMount& operator=(const TScopedMount&) = delete;
  // Why the system refused the mount; empty when it is made.
  const std::string& Refused() const { return refused_; }
  // Where the mount point is: a test that moves it says so here.
  std::string At;

 private:
  std::string refused_;
};
#endif

#endif  // DECLS_TESTS_TESTUTIL_H_
