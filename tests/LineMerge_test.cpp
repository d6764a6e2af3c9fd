#include "LineMerge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#ifndef _WIN32
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#endif

#include "TestUtil.h"

namespace {

using namespace std::string_view_literals;

struct TMergeCase {
  const char* Name;
  std::string_view Mod;
  std::string_view Base;
  std::string_view Game;
  std::string_view Merged;  // as diff3 -a -m -E -L mod -L base -L game gives
  size_t Conflicts;
};

// Each row's merge as GNU diffutils' diff3 3.8 gives it, taken from a run
// of diff3 -a -m -E -L mod -L base -L game MOD BASE GAME.
const TMergeCase kMergeCases[] = {
    {"disjoint edits", "A\nb\nc\nd\ne\n"sv, "a\nb\nc\nd\ne\n"sv,
     "a\nb\nc\nd\nE\n"sv, "A\nb\nc\nd\nE\n"sv, 0},
    {"same edit on both sides", "a\nX\nc\n"sv, "a\nb\nc\n"sv, "a\nX\nc\n"sv,
     "a\nX\nc\n"sv, 0},
    {"different edits of a line", "a\nX\nc\n"sv, "a\nb\nc\n"sv, "a\nY\nc\n"sv,
     "a\n<<<<<<< mod\nX\n=======\nY\n>>>>>>> game\nc\n"sv, 1},
    {"edits of adjacent lines", "1\nX\n3\n4\n"sv, "1\n2\n3\n4\n"sv,
     "1\n2\nY\n4\n"sv,
     "1\n<<<<<<< mod\nX\n3\n=======\n2\nY\n>>>>>>> game\n4\n"sv, 1},
    {"an edit and an insertion before it", "1\nI\n2\n3\n"sv, "1\n2\n3\n"sv,
     "1\n2X\n3\n"sv, "1\n<<<<<<< mod\nI\n2\n=======\n2X\n>>>>>>> game\n3\n"sv,
     1},
    {"insertions at the same place", "a\nX\nb\n"sv, "a\nb\n"sv, "a\nY\nb\n"sv,
     "a\n<<<<<<< mod\nX\n=======\nY\n>>>>>>> game\nb\n"sv, 1},
    {"the same insertion", "a\nX\nb\n"sv, "a\nb\n"sv, "a\nX\nb\n"sv,
     "a\nX\nb\n"sv, 0},
    {"deletions apart", "a\nc\nd\ne\n"sv, "a\nb\nc\nd\ne\n"sv, "a\nb\nc\ne\n"sv,
     "a\nc\ne\n"sv, 0},
    {"a deletion against an edit", "a\nc\n"sv, "a\nb\nc\n"sv, "a\nB\nc\n"sv,
     "a\n<<<<<<< mod\n=======\nB\n>>>>>>> game\nc\n"sv, 1},
    {"edits at the start and the end", "A\nb\nc\n"sv, "a\nb\nc\n"sv,
     "a\nb\nc\nd\n"sv, "A\nb\nc\nd\n"sv, 0},
    {"insertions at the start", "X\na\nb\n"sv, "a\nb\n"sv, "Y\na\nb\n"sv,
     "<<<<<<< mod\nX\n=======\nY\n>>>>>>> game\na\nb\n"sv, 1},
    {"insertions at the end", "a\nb\nX\n"sv, "a\nb\n"sv, "a\nb\nY\n"sv,
     "a\nb\n<<<<<<< mod\nX\n=======\nY\n>>>>>>> game\n"sv, 1},
    {"CR LF kept and changed", "a\r\nB\r\nc\r\nd\r\n"sv,
     "a\r\nb\r\nc\r\nd\r\n"sv, "a\r\nb\r\nc\r\nd\n"sv, "a\r\nB\r\nc\r\nd\n"sv,
     0},
    {"a CR alone makes another line", "a\nb\r\nc\n"sv, "a\nb\nc\n"sv,
     "a\nb\nC\n"sv, "a\n<<<<<<< mod\nb\r\nc\n=======\nb\nC\n>>>>>>> game\n"sv,
     1},
    {"no final LF, edited apart", "A\nb\nc"sv, "a\nb\nc"sv, "a\nb\nc\n"sv,
     "A\nb\nc\n"sv, 0},
    {"no final LF on both sides, in conflict", "a\nx"sv, "a\nb"sv, "a\ny"sv,
     "a\n<<<<<<< mod\nx=======\ny>>>>>>> game\n"sv, 1},
    {"no final LF on one side, in conflict", "a\nx\n"sv, "a\nb\n"sv, "a\ny"sv,
     "a\n<<<<<<< mod\nx\n=======\ny>>>>>>> game\n"sv, 1},
    {"empty base", "a\n"sv, ""sv, "b\n"sv,
     "<<<<<<< mod\na\n=======\nb\n>>>>>>> game\n"sv, 1},
    {"empty base, the same text", "a\nb"sv, ""sv, "a\nb"sv, "a\nb"sv, 0},
    {"empty mod", ""sv, "a\nb\n"sv, "a\nb\n"sv, ""sv, 0},
    {"empty mod against an edit", ""sv, "a\nb\n"sv, "a\nB\n"sv,
     "<<<<<<< mod\n=======\na\nB\n>>>>>>> game\n"sv, 1},
    {"all empty", ""sv, ""sv, ""sv, ""sv, 0},
    {"NUL bytes", "a\0\nb\nC\0\n"sv, "a\0\nb\nc\0\n"sv, "A\0\nb\nc\0\n"sv,
     "A\0\nb\nC\0\n"sv, 0},
};

TEST(LineMerge, CasesAsDiff3MergesThem) {
  for (const TMergeCase& row : kMergeCases) {
    SCOPED_TRACE(row.Name);
    TMergedText merged = MergeLines(row.Mod, row.Base, row.Game);
    EXPECT_EQ(Visible(merged.Text), Visible(std::string(row.Merged)));
    EXPECT_EQ(merged.Conflicts, row.Conflicts);
  }
}

TEST(LineMerge, DiffLinesRunsOfChanges) {
  // Equal lines at the ends stay out of the changes, and a run of changes
  // between equal lines goes as far down as they let it.
  const std::vector<TLineChange> changes =
      DiffLines("a\nb\nc\nd\ne\nf\n", "a\nX\nc\nd\nd\ne\nf\nf\n");
  ASSERT_EQ(changes.size(), 3u);
  const size_t expected[3][4] = {{1, 2, 1, 2}, {4, 4, 4, 5}, {6, 6, 7, 8}};
  for (size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(changes[i].BaseBegin, expected[i][0]);
    EXPECT_EQ(changes[i].BaseEnd, expected[i][1]);
    EXPECT_EQ(changes[i].OtherBegin, expected[i][2]);
    EXPECT_EQ(changes[i].OtherEnd, expected[i][3]);
  }
  EXPECT_TRUE(DiffLines("a\nb", "a\nb").empty());
  EXPECT_EQ(SplitLines("a\r\n\nb"),
            (std::vector<std::string_view>{"a\r\n", "\n", "b"}));
}

#ifndef _WIN32

// The program name found on PATH, or empty.
std::string OnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::string();
}

struct TToolRun {
  std::string Output;
  int Status = -1;  // the exit status, -1 when it did not exit
};

// Runs the program args[0] without a shell, its standard output read back
// and its standard error to the test's own.
TToolRun RunTool(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
  posix_spawn_file_actions_addclose(&actions, pipeEnds[1]);
  pid_t pid = -1;
  int spawned =
      posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeEnds[1]);
  TToolRun run;
  char buffer[4096];
  for (ssize_t got; (got = read(pipeEnds[0], buffer, sizeof buffer)) != 0;) {
    if (got > 0)
      run.Output.append(buffer, static_cast<size_t>(got));
    else if (errno != EINTR)
      break;
  }
  close(pipeEnds[0]);
  if (spawned != 0)
    throw std::runtime_error("cannot start " + args[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status))
    run.Status = WEXITSTATUS(status);
  return run;
}

// A text of a few lines from a small set, so that sides and base share
// many lines and changes overlap often.
class TTripleMaker {
 public:
  explicit TTripleMaker(uint32_t seed) : random_(seed) {}

  std::vector<std::string> Lines(size_t most) {
    std::vector<std::string> lines(Below(most + 1));
    for (std::string& line : lines)
      line = Line();
    return lines;
  }
  // base with up to three insertions, deletions or replacements.
  std::vector<std::string> Changed(std::vector<std::string> base) {
    for (size_t edits = Below(4); edits > 0; --edits) {
      const size_t at = Below(base.size() + 1);
      const size_t count = 1 + Below(3);
      const size_t reach = std::min(base.size() - at, count);
      switch (Below(3)) {
        case 0:
          for (size_t i = 0; i < count; ++i)
            base.insert(base.begin() + at, Line());
          break;
        case 1:
          base.erase(base.begin() + at, base.begin() + at + reach);
          break;
        default:
          for (size_t i = 0; i < reach; ++i)
            base[at + i] = Line();
          break;
      }
    }
    return base;
  }
  // The lines as a text, now and then with its last LF taken off.
  std::string Text(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines)
      text += line;
    if (!text.empty() && Below(5) == 0)
      text.pop_back();
    return text;
  }

 private:
  size_t Below(size_t bound) {
    return std::uniform_int_distribution<size_t>(0, bound - 1)(random_);
  }
  std::string Line() {
    static const std::string_view kLines[] = {"a\n"sv, "b\n"sv,   "c\n"sv,
                                              "d\n"sv, "a\r\n"sv, "\0\n"sv};
    return std::string(kLines[Below(std::size(kLines))]);
  }

  std::mt19937 random_;
};

// Random triples against GNU diff3 run on the same files. Given the merge's
// own line diff (line_diff as its diff program), diff3 must merge to the
// same bytes; given GNU diff's, where the two diffs differ on neither side.
// The two may differ where there is more than one shortest edit script.
TEST(LineMerge, RandomTriplesAsDiff3MergesThem) {
  const std::string diff3 = OnPath("diff3");
  const std::string diff = OnPath("diff");
  if (diff3.empty() || diff.empty())
    GTEST_SKIP() << "diff3 and diff (GNU diffutils) are not on PATH";
  TTempDir tmp;
  const std::string files[3] = {tmp / "mod", tmp / "base", tmp / "game"};
  const std::vector<std::string> labels = {"-L",   "mod", "-L",
                                           "base", "-L",  "game"};
  TTripleMaker maker(20270101);
  const int kTriples = 300;
  int sameDiffs = 0;
  for (int triple = 0; triple < kTriples; ++triple) {
    const std::vector<std::string> base = maker.Lines(8);
    const std::string texts[3] = {maker.Text(maker.Changed(base)),
                                  maker.Text(base),
                                  maker.Text(maker.Changed(base))};
    for (int i = 0; i < 3; ++i)
      WriteBytes(files[i], texts[i]);
    SCOPED_TRACE("mod " + Visible(texts[0]) + ", base " + Visible(texts[1]) +
                 ", game " + Visible(texts[2]));
    const TMergedText merged = MergeLines(texts[0], texts[1], texts[2]);

    std::vector<std::string> args = {diff3, "-a", "-m", "-E"};
    args.insert(args.end(), labels.begin(), labels.end());
    args.insert(args.end(), {files[0], files[1], files[2]});
    std::vector<std::string> ours = args;
    ours.insert(ours.begin() + 1, "--diff-program=" DECLS_LINE_DIFF_EXE);
    const TToolRun withOurs = RunTool(ours);
    ASSERT_EQ(withOurs.Status, merged.Conflicts > 0 ? 1 : 0);
    ASSERT_EQ(Visible(merged.Text), Visible(withOurs.Output));
    // The random lines hold no marker, so diff3's are its conflicts.
    size_t markers = 0;
    for (size_t at = 0;
         (at = withOurs.Output.find("<<<<<<< mod\n", at)) != std::string::npos;
         ++at)
      ++markers;
    ASSERT_EQ(merged.Conflicts, markers);

    bool diffsAgree = true;
    for (int side : {0, 2}) {
      const std::vector<std::string> pair = {"--horizon-lines=100", "-a", "--",
                                             files[side], files[1]};
      std::vector<std::string> gnu = {diff}, line = {DECLS_LINE_DIFF_EXE};
      gnu.insert(gnu.end(), pair.begin(), pair.end());
      line.insert(line.end(), pair.begin(), pair.end());
      diffsAgree = diffsAgree && RunTool(gnu).Output == RunTool(line).Output;
    }
    if (!diffsAgree)
      continue;
    ++sameDiffs;
    const TToolRun withGnu = RunTool(args);
    ASSERT_EQ(Visible(merged.Text), Visible(withGnu.Output));
  }
  // line_diff writing what diff3 reads but not as diff writes it would
  // leave no triple for the check above.
  EXPECT_GT(sameDiffs, kTriples / 2);
}

#else  // _WIN32

TEST(LineMerge, RandomTriplesAsDiff3MergesThem) {
  GTEST_SKIP() << "diff3 is a program of the build machine, out of reach of "
                  "the Windows test binary";
}

#endif  // _WIN32

}  // namespace
