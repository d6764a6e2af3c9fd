// The verbs that look inside and write nothing, each held against the run
// it looks ahead to: l against the files u really writes (on the real disk,
// and in the order it writes them on the fake one), t FILE against u and
// t DIR against p on bad inputs (the same status and standard error) and
// good ones (the summary line), and the letters in both cases.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Common.h"
#include "FakeFileSystem.h"
#include "TestUtil.h"
#include "Verbs.h"
#include "main.h"
#include "platform/InstalledFileSystem.h"
#include "platform/Paths.h"
#include "platform/Workers.h"

namespace {

// RunReal fills this by position, so the order of the three fields has to match its braces.
struct TRun {
  std::string Text;
  TDeclsResult Result;
  std::string Errors;  // what went to standard error
};

// Runs the command on whatever file system is current: the real disk when nothing is installed,
// the fake one when the call comes through RunIn. The console is local, so each run's texts start
// empty.
TRun RunReal(const std::vector<std::string>& args) {
  TStringConsole console;
  const TDeclsResult result = RunDecls(args, "decls", console);
  return TRun{console.Text, result, console.Errors};
}

// The installation is a local that lives until the run has returned, so the run inside RunReal
// works on fs and a later plain RunReal works on the real disk again.
TRun RunIn(TFakeFileSystem& fs, const std::vector<std::string>& args) {
  TInstallFileSystem install(&fs);
  return RunReal(args);
}

// A path of the platform's trees with '/' between its parts, as the test
// tools spell them.
std::string Slashed(const std::string& path) {
  // Where the delimiter is '/' already, the path is returned untouched, so a backslash that is
  // part of a name stays what it is.
  return kPathDelim == '/' ? path : ReplaceChar(path, kPathDelim, '/');
}

// The lines of a listing in transcript: after "  Listing files..." and
// before "KTHXBYE", each its size and its path, '/'-separated.
std::vector<std::pair<uint64_t, std::string>> Listed(
    const std::string& transcript) {
  // The failures reported here do not end the test: the lines gathered so far are returned, and
  // the caller's comparison goes on with them.
  std::vector<std::pair<uint64_t, std::string>> lines;
  const std::string head = "  Listing files...\n";
  size_t at = transcript.find(head);
  if (at == std::string::npos) {
    ADD_FAILURE() << "no listing in " << Visible(transcript);
    return lines;
  }
  at += head.size();
  // Takes only lines that end in a newline. A transcript that stops without the closing line
  // leaves the loop and is reported below, even if the sizes and paths before that were good.
  for (size_t end; (end = transcript.find('\n', at)) != std::string::npos;
       at = end + 1) {
    const std::string line = transcript.substr(at, end - at);
    if (line == "KTHXBYE")
      return lines;
    // The first tab is the separator, since a size has none. Later tabs belong to the name, which
    // may hold one, as in the "t\tab" row.
    const size_t tab = line.find('\t');
    EXPECT_NE(std::string::npos, tab) << Visible(line);
    // EXPECT_NE lets the function go on, so this stops it. With npos, tab + 1 would wrap to 0 and
    // the whole line would be taken for the path.
    if (tab == std::string::npos)
      break;
    lines.emplace_back(std::stoull(line.substr(0, tab)),
                       Slashed(line.substr(tab + 1)));
  }
  ADD_FAILURE() << "no KTHXBYE after the listing in " << Visible(transcript);
  return lines;
}

// Every file below root on the real disk, with its size.
std::map<std::string, uint64_t> Written(const std::string& root) {
  // Paths are relative to root, the form in which the listing gives them. TreeListing ends a
  // directory with '/', and those are left out, so only files and their lengths are compared.
  std::map<std::string, uint64_t> files;
  for (const std::string& path : TreeListing(root))
    if (path.back() != '/')
      files[path] = ReadBytes(root + "/" + path).size();
  return files;
}

// Runs "u f.decls" of packed on the fake disk, on one thread, and gives
// the files it opened in their order in *order: also those it takes back
// after a failure.
TRun UnpackInOrder(const std::string& packed, std::vector<std::string>* order) {
  // With the writes on one thread, OpenedForWrite has a fixed order that a listing can be compared
  // with.
  TWorkerThreads alone(0);
  TFakeFileSystem fs;
  fs.AddFile("/work/f.decls", packed);
  const TRun run = RunIn(fs, {"u", "f.decls"});
  // Unpack opens its files in a staging directory beside the input, not under their final name.
  // Cutting this prefix off turns "/work/~decls0.new/_floats.txt" into "_floats.txt", as the
  // listing names it.
  const std::string staged = "/work/~decls0.new/";
  for (const std::string& path : fs.OpenedForWrite) {
    EXPECT_EQ(0u, path.compare(0, staged.size(), staged)) << path;
    order->push_back(path.substr(staged.size()));
  }
  return run;
}

std::vector<std::string> Paths(
    const std::vector<std::pair<uint64_t, std::string>>& lines) {
  std::vector<std::string> paths;
  for (const auto& line : lines)
    paths.push_back(line.second);
  return paths;
}

// Copies the representation instead of converting the value: FloatOfBits(1) is the smallest
// positive subnormal, not 1.0f. This is how NaNs and other odd patterns get into a float table.
float FloatOfBits(uint32_t bits) {
  float value;
  memcpy(&value, &bits, sizeof value);
  return value;
}

TEST(ListTest, ListsWhatUnpackWritesInItsOrder) {
  const float kInf = std::numeric_limits<float>::infinity();
  // Numbers out of order and repeated past ten, so that the marks of every
  // kind of repeat are named.
  std::vector<TTestEntry> repeats;
  // For i from 0 to 11 this gives number 9 four times (i = 0, 3, 6, 9) and number 5 eight times.
  // The contents are 0 to 11 bytes long, so no two entries have the same size.
  for (int i = 0; i < 12; ++i)
    repeats.push_back(TTestEntry{i % 3 == 0 ? 9 : 5, std::string(i, 'r')});
  repeats.push_back(TTestEntry{-1, "last"});
  // A complete section with one good block. Rows append broken text to it, so the failure comes
  // after a file has already been opened: in "9\nshort" the length line says 9 and only 5 bytes
  // follow.
  const std::string good = TextSection({{{"ok", "1", {{1, "a"}}}}});
  // A good file with one float. Its first 10 bytes make the last row, where the end falls inside
  // that float's 4 bytes.
  const std::string small =
      PackedFile({1.0f}, TextSection({{{"w/p", "12", {{7, "abc"}, {-3, ""}}},
                                       {"solo", "4", {{2, "\nx"}}}}}));
  const struct {
    const char* What;
    std::string File;
  } rows[] = {
      {"floats only",
       PackedFile({0.1f, -2.5f, 1e30f, FloatOfBits(1), -0.0f, kInf, -kInf,
                   FloatOfBits(0x7FC00000), FloatOfBits(0x7F7FFFFF)},
                  "")},
      {"nested names, an empty trunk between two",
       PackedFile({}, TextSection({{{"a/b/c", "1", {{1, "x"}}},
                                    {"a/b", "-2", {{0, ""}, {3, "yz"}}}},
                                   {},
                                   {{"solo", "3", {{4, "long text"}}}}}))},
      {"repeats", PackedFile({2.0f}, TextSection({{{"r", "1", repeats}}}))},
      // The last two are refused on Windows.
      {"odd names",
       PackedFile(
           {}, TextSection({{{" sp ace", "1", {{1, "a"}}},
                             {"_(x)_]", "007", {{1, "b"}}},
                             {"\xC3\x9Cn\xC3\xAF/\xC3\xA7o", "0", {{1, "c"}}},
                             {"a//b/", "1", {{1, "e"}}},
                             {"x/./y", "2", {{1, "f"}}},
                             {"t\tab", "3", {{1, "g"}}}}}))},
      // Refused here or, on Windows, there.
      {"names Windows refuses",
       PackedFile({1.5f}, TextSection({{{"ok", "1", {{1, "a"}}},
                                        {"x/CON/y", "2", {{1, "b"}}},
                                        {"end./z", "3", {{1, "c"}}}}}))},
      {"a name that climbs out, after a good block",
       PackedFile({1.5f}, TextSection({{{"ok", "1", {{1, "a"}}},
                                        {"a/../../x", "2", {{1, "b"}}},
                                        {"after", "3", {{1, "c"}}}}}))},
      {"a text cut short in its second block",
       PackedFile({1.0f}, good + "1\nb\n2\n1\n5\n9\nshort")},
      {"a length line of 0", PackedFile({}, good + "1\nb\n2\n1\n5\n0\n\n")},
      {"a header alone", PackedFile({}, "")},
      {"cut inside the float table", small.substr(0, 10)},
  };
  // Each row goes through u and l on separate fake disks, and only the rows that unpack go on to
  // the real disk.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.What);
    // The status and the failure line of u, and the files it opened, in
    // their order and no other.
    std::vector<std::string> order;
    const TRun unpacked = UnpackInOrder(row.File, &order);
    TFakeFileSystem fs;
    fs.AddFile("/work/f.decls", row.File);
    const TRun listed = RunIn(fs, {"l", "f.decls"});
    EXPECT_RESULT(unpacked.Result, listed.Result);
    EXPECT_EQ(unpacked.Errors, listed.Errors);
    // Looking ahead must leave no trace: l may not open a file for writing or make a directory,
    // even where u fails halfway.
    EXPECT_TRUE(fs.OpenedForWrite.empty());
    EXPECT_TRUE(fs.MadeDirs.empty());
    // Without this line the input was not loaded. Then there must be no listing at all, and
    // calling Listed would itself report a failure.
    if (listed.Text.find("AWSUM THX") == std::string::npos) {
      EXPECT_EQ(std::string::npos, listed.Text.find("Listing"));
      continue;
    }
    // Compared also when u failed later on: the listing has to name the files opened before the
    // bad block and stop at the same place.
    EXPECT_EQ(order, Paths(Listed(listed.Text)));
    // After a failure there is no finished tree whose sizes could be compared.
    if (unpacked.Result != drOk)
      continue;
    // On the real disk: what they hold, byte for byte as many.
    TTempDir temp;
    // No fake is installed from here on, so both runs and the helpers work on the temporary
    // directory of the real disk.
    const std::string file = temp / "f.decls";
    WriteBytes(file, row.File);
    ASSERT_RESULT(drOk, RunReal({"u", file, temp / "out"}).Result);
    const TRun real = RunReal({"l", file});
    EXPECT_RESULT(drOk, real.Result);
    std::map<std::string, uint64_t> sizes;
    // A map would silently swallow a second line for the same path, so the result of emplace is
    // checked too.
    for (const auto& line : Listed(real.Text))
      EXPECT_TRUE(sizes.emplace(line.second, line.first).second)
          << "listed twice: " << line.second;
    // Maps compare by path and size without regard to order; the order was checked on the fake
    // disk above.
    EXPECT_EQ(Written(temp / "out"), sizes);
    // Only the input and the output are left, so the staging directory is gone and the listing
    // added nothing.
    EXPECT_EQ(std::vector<std::string>({"f.decls", "out/"}),
              TopNames(temp.Path()));
  }
}

TEST(ListTest, FloatFileSizeIsTheOneWrittenForManyFloats) {
  // Enough values that the sizes are summed on the workers, of every kind
  // of bit pattern.
  std::vector<float> floats;
  // A fixed seed makes the same floats in every run, so a failure can be repeated.
  uint32_t bits = 12345;
  for (int i = 0; i < 50000; ++i) {
    // Unsigned arithmetic wraps modulo 2^32, which is intended here. The first step gives
    // 21562465348, which wraps to 87628868.
    bits = bits * 1664525u + 1013904223u;
    floats.push_back(FloatOfBits(bits));
  }
  TTempDir temp;
  const std::string file = temp / "f.decls";
  WriteBytes(file, PackedFile(floats, ""));
  // Has to exist before the two runs, so that both u and l find the workers.
  TWorkerThreads threads(4);
  ASSERT_RESULT(drOk, RunReal({"u", file, temp / "out"}).Result);
  const TRun listed = RunReal({"l", file});
  ASSERT_RESULT(drOk, listed.Result);
  const auto lines = Listed(listed.Text);
  // An empty text section leaves the float file as the only line. The check is fatal because
  // lines[0] is read next.
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ("_floats.txt", lines[0].second);
  EXPECT_EQ(ReadBytes(temp / "out/_floats.txt").size(), lines[0].first);
}

// The sizes can be worked out by hand: "1.000000" and "-0.500000", each with "\r\n", take 10 + 11
// = 21 bytes. Entry names carry the number in six places, sign included (-3 is "-00003"), and then
// the length in eight. The '/' in "w/p" makes a nested directory.
TEST(ListTest, TranscriptOfASmallFile) {
  TFakeFileSystem fs;
  fs.AddFile("/work/f.decls",
             PackedFile({1.0f, -0.5f},
                        TextSection({{{"w/p", "12", {{7, "abc"}, {-3, ""}}},
                                      {"solo", "4", {{2, "\nx"}}}}})));
  const TRun run = RunIn(fs, {"l", "f.decls"});
  EXPECT_RESULT(drOk, run.Result);
  EXPECT_EQ(
      Banner() +
          Lines({"PLZ OPEN FILE \"f.decls\"?", "AWSUM THX", "VISIBLE MESSAGE",
                 "  Listing files...", "21\t_floats.txt",
                 "3\t" + NativePath("00/[001]w/p_(12)/000007_00000003.txt"),
                 "0\t" + NativePath("00/[001]w/p_(12)/-00003_00000000.txt"),
                 "2\t" + NativePath("00/[002]solo_(4)/000002_00000002.txt"),
                 "KTHXBYE"}),
      run.Text);
  EXPECT_EQ("", run.Errors);
  EXPECT_TRUE(fs.OpenedForWrite.empty());
  EXPECT_TRUE(fs.MadeDirs.empty());
}

#ifndef _WIN32
// The last two bytes of the name are the UTF-8 form of the control character U+009B, and they are
// spelled out one by one as \xC2\x9B. Windows does not allow control characters such as \x1B in
// file names, hence the condition around this test.
TEST(ListTest, AControlByteOfANameIsSpelledOutButATabIsNot) {
  TFakeFileSystem fs;
  fs.AddFile(
      "/work/f.decls",
      PackedFile(
          {}, TextSection({{{"\x1B]0;x\x07/a\tb\xC2\x9B", "1", {{1, "z"}}}}})));
  const TRun run = RunIn(fs, {"l", "f.decls"});
  EXPECT_RESULT(drOk, run.Result);
  EXPECT_NE(std::string::npos,
            run.Text.find("\n1\t00/[001]\\x1B]0;x\\x07/a\tb\\xC2\\x9B_(1)/"
                          "000001_00000001.txt\n"))
      << Visible(run.Text);
}
#endif

// A file of the fake disk, and what is below /work, as the rows set them.
using TSetup = std::function<void(TFakeFileSystem&)>;

std::string SmallFile() {
  return PackedFile(
      {1.0f},
      TextSection({{{"w/p", "12", {{7, "abc"}}}, {"solo", "4", {{2, "x"}}}}}));
}

// The bytes are captured by value, since the setup runs after the argument is gone, and runs more
// than once.
TSetup FileOf(const std::string& bytes) {
  return [bytes](TFakeFileSystem& fs) { fs.AddFile("/work/f.decls", bytes); };
}

// What is on the fake disk: every path with its contents.
std::map<std::string, std::string> Disk(const TFakeFileSystem& fs) {
  // Directories get "/" in place of contents, so one that is made or removed changes the map just
  // as a file does.
  std::map<std::string, std::string> disk;
  for (const std::string& path : fs.AllPaths())
    disk[path] = fs.HasDir(path) ? "/" : fs.Contents(path);
  return disk;
}

// Runs test (the t run) and its peer on fresh disks set up alike: the same
// status and standard error, the test writing nothing. Returns the test's
// run.
TRun HoldAgainst(const TSetup& setup, const std::vector<std::string>& peer,
                 const std::vector<std::string>& test) {
  // The peer really writes, so it gets a disk of its own; on a shared one the test would see the
  // peer's output.
  TFakeFileSystem ran;
  setup(ran);
  const TRun expected = RunIn(ran, peer);
  TFakeFileSystem tested;
  setup(tested);
  // Taken after the setup and before the run, so that any difference comes from the run alone.
  const auto before = Disk(tested);
  const TRun run = RunIn(tested, test);
  EXPECT_RESULT(expected.Result, run.Result);
  EXPECT_EQ(expected.Errors, run.Errors);
  EXPECT_EQ(before, Disk(tested));
  // Equal disks alone would not show something written and then removed again. The records of the
  // fake disk do.
  EXPECT_TRUE(tested.OpenedForWrite.empty());
  EXPECT_TRUE(tested.MadeDirs.empty());
  EXPECT_TRUE(tested.RemovedFiles.empty());
  EXPECT_TRUE(tested.RemovedDirs.empty());
  return run;
}

TEST(TestFileTest, EndsAsUnpackWould) {
  const std::string good = TextSection({{{"ok", "1", {{1, "a"}}}}});
  // Result pins the status itself. Comparing with u alone would also pass if both commands were
  // wrong in the same way. In the row with 3 floats the table would need 12 bytes, and 8 follow
  // the header.
  const struct {
    const char* What;
    TSetup Setup;
    TDeclsResult Result;
  } rows[] = {
      {"missing", [](TFakeFileSystem&) {}, drInputMissing},
      {"unreadable",
       [](TFakeFileSystem& fs) {
         // The file has to exist and fail only when read; otherwise this row would end like
         // "missing".
         FileOf(SmallFile())(fs);
         fs.FailRead.insert("/work/f.decls");
       },
       drReadFailed},
      {"shorter than its header", FileOf(std::string(3, '\0')), drReadFailed},
      {"first header word not 0", FileOf(PackedFileWithHeader(1, 0, good)),
       drBadHeader},
      {"float table past the end",
       FileOf(PackedFileWithHeader(0, 3, "12345678")), drReadFailed},
      {"a header alone", FileOf(PackedFile({}, "")), drNoData},
      {"a count line that is no number", FileOf(PackedFile({}, "x\n")),
       drBadTextSection},
      {"a length line of 0",
       FileOf(PackedFile({}, good + "1\nb\n2\n1\n5\n0\n\n")), drBadLength},
      {"contents cut short",
       FileOf(PackedFile({1.0f}, good + "1\nb\n2\n1\n5\n9\nshort")),
       drBadTextSection},
      {"a name that climbs out",
       FileOf(PackedFile({}, TextSection({{{"ok", "1", {{1, "a"}}},
                                           {"a/../../x", "2", {{1, "b"}}}}}))),
       drCreateDirFailed},
      {"a name Windows refuses",
       FileOf(PackedFile({}, TextSection({{{"a/nul/b", "1", {{1, "a"}}}}}))),
       kPathDelim == '\\' ? drCreateDirFailed : drOk},
      {"a good file", FileOf(SmallFile()), drOk},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.What);
    const TRun run = HoldAgainst(row.Setup, {"u", "f.decls"}, {"t", "f.decls"});
    EXPECT_RESULT(row.Result, run.Result);
    // A failure before this line belongs to loading, which both commands tell in the same words,
    // so the whole transcripts must be equal. After it the texts differ by design and only the
    // start is fixed.
    const bool loaded = run.Text.find("AWSUM THX") != std::string::npos;
    if (!loaded) {
      // The file stage's lines are unpack's.
      TFakeFileSystem fs;
      // HoldAgainst keeps the peer's transcript to itself, so u runs once more on a fresh disk.
      row.Setup(fs);
      EXPECT_EQ(RunIn(fs, {"u", "f.decls"}).Text, run.Text);
      continue;
    }
    const std::string head =
        Banner() + Lines({"PLZ OPEN FILE \"f.decls\"?", "AWSUM THX",
                          "VISIBLE MESSAGE", "  Testing files..."});
    EXPECT_EQ(head, run.Text.substr(0, head.size()));
    // A failed test has nothing between the heading and the closing line. A good one has its
    // summary there, which AFileAndItsTreeHoldTheSame checks.
    if (run.Result != drOk) {
      EXPECT_EQ(head + "KTHXBYE\n", run.Text);
    }
  }
}

// A tree that packs, below /work/tree.
void GoodTree(TFakeFileSystem& fs) {
  // The names agree with the contents: entry 1, 3 bytes long, holds "abc".
  fs.AddFile("/work/tree/_floats.txt", "1.000000\r\n");
  fs.AddFile("/work/tree/00/[001]a_(5)/000001_00000003.txt", "abc");
}

TSetup TreeWith(const TSetup& more) {
  // The good tree comes first, so that more can add to it or make one of its files unreadable.
  // What fails is then the addition, not the rest.
  return [more](TFakeFileSystem& fs) {
    GoodTree(fs);
    more(fs);
  };
}

TEST(TestTreeTest, EndsAsPackWould) {
  const struct {
    const char* What;
    TSetup Setup;
    TDeclsResult Result;
  } rows[] = {
      {"a good tree", GoodTree, drOk},
      {"an entry named otherwise, and a link",
       TreeWith([](TFakeFileSystem& fs) {
         // Neither the name with a '~' at its end nor the link stops the run; they are warned
         // about and the status stays drOk. Compare "readme.txt" in the next row, which is
         // refused.
         fs.AddFile("/work/tree/00/[001]a_(5)/000002_00000003.txt~", "old");
         fs.AddFile("/elsewhere/f", "x");
         fs.AddLink("/work/tree/00/[001]a_(5)/000003_00000001.txt",
                    "/elsewhere/f");
       }),
       drOk},
      {"a stray file in a block", TreeWith([](TFakeFileSystem& fs) {
         fs.AddFile("/work/tree/00/[001]a_(5)/readme.txt", "notes");
       }),
       drBadFileNumber},
      {"a block without entry files", TreeWith([](TFakeFileSystem& fs) {
         // One empty block is enough to end with drNoData, although trunk 00 still has a file to
         // pack.
         fs.AddDir("/work/tree/01/[001]x_(1)");
       }),
       drNoData},
      {"a block directory without its number",
       TreeWith([](TFakeFileSystem& fs) {
         fs.AddFile("/work/tree/00/[01]x/000001_00000003.txt", "xyz");
       }),
       drBadDirNumber},
      {"an unreadable entry", TreeWith([](TFakeFileSystem& fs) {
         fs.FailRead.insert("/work/tree/00/[001]a_(5)/000001_00000003.txt");
       }),
       drReadFailed},
      {"nothing to pack",
       [](TFakeFileSystem& fs) { fs.AddDir("/work/tree/notes"); }, drNoData},
      {"a link, not a tree",
       [](TFakeFileSystem& fs) {
         // The link's target holds a trunk directory, yet the root itself must not be a link: it
         // ends as a missing directory would.
         fs.AddDir("/elsewhere/00");
         fs.AddLink("/work/tree", "/elsewhere");
       },
       drDirNotFound},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.What);
    const TRun run =
        HoldAgainst(row.Setup, {"p", "out.decls", "tree"}, {"t", "tree"});
    EXPECT_RESULT(row.Result, run.Result);
    // The command was given "tree", but the transcript shows the full path below the fake disk's
    // /work.
    const std::string head =
        Banner() +
        Lines({"PLZ OPEN DIR \"" + NativePath("/work/tree") + "\"?",
               "AWSUM THX", "VISIBLE MESSAGE", "  Testing files..."});
    EXPECT_EQ(head, run.Text.substr(0, head.size()));
    if (run.Result != drOk) {
      EXPECT_EQ(head + "KTHXBYE\n", run.Text);
    }
  }
  // The warnings are told as pack tells them.
  TFakeFileSystem fs;
  // Picks the row with the '~' name and the link by its index, so that row has to stay second.
  rows[1].Setup(fs);
  const std::string told = RunIn(fs, {"t", "tree"}).Errors;
  // One line for each of the two odd entries. HoldAgainst only showed that both commands say the
  // same, which would also hold if both said nothing.
  EXPECT_EQ(2, std::count(told.begin(), told.end(), '\n')) << told;
}

// The separator at the end is kept in both places: standard error repeats the argument as given,
// the transcript has it as a full path.
TEST(TestTreeTest, AMissingTreeNamedWithASeparatorEndsAsPackWould) {
  const std::string tree = NativePath("gone/");
  const TRun run = HoldAgainst([](TFakeFileSystem&) {},
                               {"p", "out.decls", tree}, {"t", tree});
  EXPECT_RESULT(drDirNotFound, run.Result);
  EXPECT_EQ("decls: " + tree + ": no such directory\n", run.Errors);
  EXPECT_EQ(
      Banner() + Lines({"PLZ OPEN DIR \"" + NativePath("/work/gone/") + "\"?",
                        "O NOES", "VISIBLE MESSAGE",
                        " The input directory \"" + NativePath("/work/gone/") +
                            "\" does not exist.",
                        "KTHXBYE"}),
      run.Text);
}

TEST(TestTest, AFileAndItsTreeHoldTheSame) {
  TTempDir temp;
  const std::string file = temp / "f.decls";
  WriteBytes(file,
             PackedFile({1.0f, 2.0f},
                        TextSection({{{"w/p", "12", {{7, "abc"}, {7, "d"}}},
                                      {"solo", "4", {{2, "x"}}}},
                                     {},
                                     {{"one", "1", {{1, "y"}}}}})));
  ASSERT_RESULT(drOk, RunReal({"u", file, temp / "tree"}).Result);
  // Two files in "w/p", which share the number 7, and one each in "solo" and "one" make 4. The
  // empty trunk in the middle is not counted, so there are 2 trunks.
  const std::string summary =
      "VISIBLE MESSAGE\n  4 files in 2 trunks and 3 blocks, 2 floats.\n"
      "KTHXBYE\n";
  for (const std::string& given : {file, temp / "tree"}) {
    SCOPED_TRACE(given);
    const TRun run = RunReal({"t", given});
    EXPECT_RESULT(drOk, run.Result);
    // Fatal, since the subtraction below would wrap around on a shorter text and substr would
    // throw.
    ASSERT_GE(run.Text.size(), summary.size());
    EXPECT_EQ(summary, run.Text.substr(run.Text.size() - summary.size()));
  }
  EXPECT_EQ(std::vector<std::string>({"f.decls", "tree/"}),
            TopNames(temp.Path()));
  // One takes the singular, while zero takes the plural like larger counts.
  EXPECT_EQ("  1 file in 1 trunk and 1 block, 1 float.",
            SummaryLine(1, 1, 1, 1));
  EXPECT_EQ("  0 files in 0 trunks and 0 blocks, 0 floats.",
            SummaryLine(0, 0, 0, 0));
}

TEST(VerbsTest, LettersWorkInEitherCase) {
  for (const char* verb : {"l", "t"}) {
    SCOPED_TRACE(verb);
    // One disk serves all three runs, because l and t leave it as it was.
    TFakeFileSystem fs;
    FileOf(SmallFile())(fs);
    // Keeps the distance from the start of the alphabet: 'l' is 108 - 97 + 65 = 76, which is 'L'.
    const std::string upper(1, static_cast<char>(verb[0] - 'a' + 'A'));
    const TRun lower = RunIn(fs, {verb, "f.decls"});
    EXPECT_RESULT(drOk, lower.Result);
    const TRun capital = RunIn(fs, {upper, "f.decls"});
    EXPECT_RESULT(drOk, capital.Result);
    EXPECT_EQ(lower.Text, capital.Text);
    // A word that begins with the letter is no command.
    const TRun word = RunIn(fs, {std::string(verb) + "ist", "f.decls"});
    // The words are "list" and "tist". Both are refused for their length, before their first
    // letter could select a verb.
    EXPECT_RESULT(drCommandNotLetter, word.Result);
  }
}

}  // namespace
