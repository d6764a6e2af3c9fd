// The progress line: shown only at a terminal, redrawn in place at most ten
// times a second, erased before the next transcript line, so that the
// transcript reads the same with it as without it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "Common.h"
#include "FakeFileSystem.h"
#include "TestUtil.h"
#include "main.h"
#include "platform/FileTree.h"
#include "platform/InstalledFileSystem.h"

#ifndef _WIN32
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

// What a terminal shows on its last line after text: a carriage return
// goes back to the start of the line, other bytes overwrite; a line feed
// starts a new line. Trailing spaces are dropped.
std::string LastLineShown(const std::string& text) {
  std::string line;
  size_t column = 0;
  for (char c : text) {
    if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      line.clear();
      column = 0;
    } else {
      if (column < line.size())
        line[column] = c;
      else
        line += c;
      ++column;
    }
  }
  while (!line.empty() && line.back() == ' ')
    line.pop_back();
  return line;
}

// A console at a terminal that keeps every progress line drawn.
class TProgressConsole : public TStringConsole {
 public:
  bool ShowsProgress() override { return true; }
  void Progress(const std::string& text) override { Drawn.push_back(text); }
  std::vector<std::string> Drawn;
};

TEST(ProgressTest, TextSaysStageEntriesBytesAndTime) {
  struct {
    int64_t Items, TotalItems, Bytes, TotalBytes;
    double Seconds;
    const char* Text;
  } const rows[] = {
      {0, 0, 0, 0, 0.0, "  Removing: 0.0 s"},
      {1, 0, 0, 0, 0.25, "  Removing: 1 entry, 0.2 s"},
      {1234, 0, 0, 0, 2.0, "  Removing: 1234 entries, 2.0 s"},
      {12, 300, 0, 0, 1.0, "  Removing: 12 of 300 entries, 1.0 s"},
      {5, 0, 2500000, 48500000, 3.1,
       "  Removing: 5 entries, 2.5 of 48.5 MB, 3.1 s"},
      {0, 0, 1000000, 0, 0.5, "  Removing: 1.0 MB, 0.5 s"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(row.Text, ProgressText("Removing", row.Items, row.TotalItems,
                                     row.Bytes, row.TotalBytes, row.Seconds));
}

TEST(ProgressTest, MeterDrawsAtEachStageAndAtMostTenTimesASecond) {
  TProgressConsole console;
  double now = 100.0;
  TProgressMeter meter(console, [&] { return now; });
  meter.Begin("Unpacking", 0, 1000000);
  ASSERT_EQ(1u, console.Drawn.size());
  EXPECT_EQ("  Unpacking: 0.0 of 1.0 MB, 0.0 s", console.Drawn[0]);
  for (int i = 0; i < 1000; ++i) {
    now += 0.001;  // a thousand entries in a second
    meter.Advance(1, 1000);
  }
  // At 0.1, 0.2, ... 1.0 s: ten redraws, however many entries.
  EXPECT_EQ(11u, console.Drawn.size());
  EXPECT_EQ("  Unpacking: 1000 entries, 1.0 of 1.0 MB, 1.0 s",
            console.Drawn.back());
  meter.Begin("Writing", 0, 0);
  EXPECT_EQ("  Writing: 0.0 s", console.Drawn.back());
}

// The same run with and without a terminal: the same transcript, the same
// files, and progress only at the terminal.
TEST(ProgressTest, TranscriptAndResultAreTheSameWithProgress) {
  const std::string packed =
      PackedFile({1.0f}, TextSection({{{"w/p", "12", {{7, "abc"}, {3, "d"}}},
                                       {"solo", "4", {{2, "x"}}}}}));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"u", "f.decls", "out"},
        std::vector<std::string>{"p", "again.decls", "out"}}) {
    SCOPED_TRACE(args[0]);
    TFakeFileSystem plainFs, shownFs;
    for (TFakeFileSystem* fs : {&plainFs, &shownFs}) {
      fs->AddFile("/work/f.decls", packed);
      fs->AddFile("/work/out/old.txt", "old");  // removed by the unpack
      if (args[0] == "p") {
        TInstallFileSystem install(fs);
        TStringConsole ignored;
        ASSERT_RESULT(drOk,
                      RunDecls({"u", "f.decls", "out"}, "decls", ignored));
      }
    }
    TStringConsole plain;
    TProgressConsole shown;
    {
      TInstallFileSystem install(&plainFs);
      ASSERT_RESULT(drOk, RunDecls(args, "decls", plain));
    }
    {
      TInstallFileSystem install(&shownFs);
      ASSERT_RESULT(drOk, RunDecls(args, "decls", shown));
    }
    EXPECT_EQ(plain.Text, shown.Text);
    EXPECT_EQ("", shown.Errors);
    EXPECT_EQ(plainFs.AllPaths(), shownFs.AllPaths());
    if (args[0] == "p") {
      EXPECT_EQ(packed, shownFs.Contents("/work/again.decls"));
    }
    std::vector<std::string> stages;
    for (const std::string& line : shown.Drawn) {
      std::string stage = line.substr(0, line.find(':'));
      if (stages.empty() || stages.back() != stage)
        stages.push_back(stage);
    }
    const std::vector<std::string> expected =
        args[0] == "u" ? std::vector<std::string>{"  Unpacking", "  Removing"}
                       : std::vector<std::string>{"  Assembling", "  Writing"};
    EXPECT_EQ(expected, stages);
  }
}

// The stream console draws over the line before and blanks it before the
// next transcript line or the failure line, without control sequences.
TEST(ProgressTest, StreamConsoleDrawsInPlaceAndErasesBeforeTheTranscript) {
  FILE* out = tmpfile();
  FILE* err = tmpfile();
  ASSERT_TRUE(out && err);
  {
    TStreamConsole console(out, err);
    EXPECT_FALSE(console.ShowsProgress());  // err is no terminal
    console.Progress("  Unpacking: 10 entries, 0.1 s");
    console.Progress("  Unpacking: 9 s");
    auto errors = [&] {
      fflush(err);
      std::string bytes;
      rewind(err);
      int c;
      while ((c = fgetc(err)) != EOF)
        bytes += static_cast<char>(c);
      return bytes;
    };
    EXPECT_EQ("  Unpacking: 9 s", LastLineShown(errors()));
    console.Write("KTHXBYE\n");
    EXPECT_EQ("", LastLineShown(errors()));
    EXPECT_EQ(std::string::npos, errors().find('\x1b'));
    console.Progress("  Writing: 1 s");
    console.Error("decls: x: failed\n");
    const std::string all = errors();
    const size_t line = all.find("decls: x: failed\n");
    ASSERT_NE(std::string::npos, line);
    EXPECT_EQ("", LastLineShown(all.substr(0, line)));
    EXPECT_EQ(all.size(), line + 17);
  }
  fclose(out);
  fclose(err);
}

// All that was written to file so far.
std::string Written(FILE* file) {
  fflush(file);
  rewind(file);
  std::string bytes;
  int c;
  while ((c = fgetc(file)) != EOF)
    bytes += static_cast<char>(c);
  return bytes;
}

// The widest run of bytes in text that no CR or LF takes back.
size_t WidestRun(const std::string& text) {
  size_t widest = 0, width = 0;
  for (char c : text) {
    width = c == '\r' || c == '\n' ? 0 : width + 1;
    widest = std::max(widest, width);
  }
  return widest;
}

// The line is cut one column short of the terminal's width, asked again at
// every redraw: after the terminal was made narrower, neither the text nor
// the spaces that cover the longer line before, nor the blank before the
// transcript, reach its last column.
TEST(ProgressTest, StreamConsoleKeepsTheLineNarrowerThanTheTerminal) {
  FILE* out = tmpfile();
  FILE* err = tmpfile();
  ASSERT_TRUE(out && err);
  {
    int columns = 80;
    TStreamConsole console(out, err, [&] { return columns; });
    const std::string wide =
        "  Unpacking: 120345 entries, 19.3 of 48.5 MB, 3.6 s";  // 51 columns
    console.Progress(wide);
    EXPECT_EQ(wide, LastLineShown(Written(err)));
    // Made narrower: what the terminal keeps beyond 39 columns of the line
    // before (where it does not fold it) is no longer the console's.
    columns = 40;
    auto first39 = [&] {
      std::string line = LastLineShown(Written(err)).substr(0, 39);
      while (!line.empty() && line.back() == ' ')
        line.pop_back();
      return line;
    };
    const size_t narrowFrom = Written(err).size();
    console.Progress(wide);
    EXPECT_EQ(wide.substr(0, 39), first39());
    console.Progress("  Unpacking: 9 s");
    EXPECT_EQ("  Unpacking: 9 s", first39());
    console.Progress(wide);
    console.Write("KTHXBYE\n");
    EXPECT_EQ("", first39());
    const std::string all = Written(err);
    EXPECT_EQ(39u, WidestRun(all.substr(narrowFrom))) << Visible(all);
    columns = 0;  // not known: the whole line
    console.Progress(wide);
    EXPECT_EQ(wide, LastLineShown(Written(err)));
  }
  fclose(out);
  fclose(err);
}

#ifndef _WIN32
// What the built program did with standard error on a pseudo-terminal and
// standard output on a pipe.
struct TTerminalRun {
  std::string Screen;  // every byte that reached the terminal
  std::string Output;  // standard output
  int Status = -1;     // the exit status, -1 when it did not exit
};

// Runs the built decls with args in cwd at a terminal of columns (0: one
// that never said its size).
TTerminalRun RunAtTerminal(const std::vector<std::string>& args,
                           const std::string& cwd, int columns) {
  TTerminalRun run;
  struct winsize size = {};
  size.ws_row = 24;
  size.ws_col = static_cast<unsigned short>(columns);
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr,
              columns > 0 ? &size : nullptr) != 0)
    return run;
  int outFds[2];
  if (pipe(outFds) != 0)
    return run;
  std::string exe = DECLS_EXE;
  std::vector<std::string> copies = args;
  std::vector<char*> argv = {&exe[0]};
  for (std::string& arg : copies)
    argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0)
    return run;
  if (pid == 0) {
    dup2(outFds[1], 1);
    dup2(slave, 2);
    close(outFds[0]);
    close(outFds[1]);
    close(master);
    close(slave);
    if (chdir(cwd.c_str()) != 0)
      _exit(125);
    execv(exe.c_str(), argv.data());
    _exit(126);
  }
  close(slave);
  close(outFds[1]);
  char buffer[4096];
  for (;;) {  // ends with EIO once the program has closed the terminal
    ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0)
      break;
    run.Screen.append(buffer, static_cast<size_t>(n));
  }
  for (;;) {
    ssize_t n = read(outFds[0], buffer, sizeof buffer);
    if (n <= 0)
      break;
    run.Output.append(buffer, static_cast<size_t>(n));
  }
  close(master);
  close(outFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status))
    run.Status = WEXITSTATUS(status);
  return run;
}

// The program itself with standard error on a pseudo-terminal: progress is
// drawn there and gone when the run ends; standard output holds the
// transcript byte for byte as without a terminal.
TEST(ProgressTest, ProgramAtATerminalShowsProgressAndLeavesNoTrace) {
  TTempDir tmp;
  std::vector<TTestBlock> blocks;
  for (int b = 0; b < 30; ++b)
    blocks.push_back(TTestBlock{"b/c", "1", {{1, "x"}, {2, "y"}}});
  WriteBytes(tmp / "in.decls", PackedFile({}, TextSection({blocks})));
  const std::vector<std::string> args = {"u", "in.decls"};
  RunProgram(args, tmp.Path());
  TRunResult plain = RunProgram(args, tmp.Path());  // removes the old tree
  ASSERT_EQ(1, plain.Status);
  EXPECT_EQ("", plain.Errors);  // no terminal: nothing on standard error

  TTerminalRun run = RunAtTerminal(args, tmp.Path(), 0);
  EXPECT_EQ(1, run.Status);
  EXPECT_EQ(plain.Output, run.Output);
  EXPECT_NE(std::string::npos, run.Screen.find("  Removing:"));
  EXPECT_NE(std::string::npos, run.Screen.find("  Unpacking:"));
  EXPECT_EQ("", LastLineShown(run.Screen)) << Visible(run.Screen);
}

// In a narrow terminal every line drawn is cut one column short of its
// width: a line that filled it would wrap, and each redraw would leave one
// more stale line on the screen. At 24 columns even the first line of a
// stage is wider, so the cut is always seen; at 40 only the redraws with
// counts are, which a slow run draws.
TEST(ProgressTest, ProgramInANarrowTerminalDrawsNoLineThatWraps) {
  TTempDir tmp;
  std::vector<TTestTrunk> trunks(4);
  for (int b = 0; b < 100; ++b) {
    TTestBlock block{"b/c", std::to_string(b), {}};
    for (int e = 40; e > 0; --e)
      block.Entries.push_back({e, std::string(100, 'x')});
    trunks[b % 4].push_back(block);
  }
  WriteBytes(tmp / "in.decls", PackedFile({}, TextSection(trunks)));
  ASSERT_TRUE(ForceDirectories(tmp / "_in.decls"));  // each run removes it
  const std::vector<std::string> args = {"u", "in.decls"};
  TRunResult plain = RunProgram(args, tmp.Path());
  ASSERT_EQ(1, plain.Status);
  for (int columns : {40, 24}) {
    SCOPED_TRACE(columns);
    TTerminalRun run = RunAtTerminal(args, tmp.Path(), columns);
    EXPECT_EQ(1, run.Status);
    EXPECT_EQ(plain.Output, run.Output);
    const size_t widest = WidestRun(run.Screen);
    EXPECT_LE(widest, static_cast<size_t>(columns - 1)) << Visible(run.Screen);
    if (columns == 24) {
      EXPECT_EQ(23u, widest);  // cut, not left out
    }
    EXPECT_NE(std::string::npos, run.Screen.find("  Unpacking:"));
    EXPECT_EQ("", LastLineShown(run.Screen)) << Visible(run.Screen);
  }
}
#endif

}  // namespace
