// The one line a failed run ends with on standard error: for every code a
// run can end with, the exact line, naming the file (from the directory or
// the file named on the command line) and the reason of the call that
// failed, with every byte a terminal could take as a control spelled out. A
// run that succeeds writes nothing there, but for pack's lines about the
// files it took against unpack's names or passed over, named the same way.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "Common.h"
#include "FakeFileSystem.h"
#include "TestUtil.h"
#include "main.h"
#include "platform/InstalledFileSystem.h"
#include "platform/Paths.h"

namespace {

// A packed file with a float, a nested and a one-part block name.
std::string Small() {
  // The slash in "w/p" makes unpack nest directories, so the first block lands in 00/[001]w/p_(12)
  // and its entry, number 7 with 3 bytes, in 000007_00000003.txt. Failure rows below hard-code
  // these paths, so a change here has to be carried into them.
  return PackedFile(
      {1.0f},
      TextSection({{{"w/p", "12", {{7, "abc"}}}, {"solo", "4", {{2, "x"}}}}}));
}

// A tree that packs, below /work/tree.
void GoodTree(TFakeFileSystem& fs) {
  // Ten bytes with the line ending. The rows that use this tree add one thing wrong to it, so the
  // reported reason can come from nothing else.
  fs.AddFile("/work/tree/_floats.txt", "1.000000\r\n");
  fs.AddFile("/work/tree/00/[001]a_(5)/000001_00000003.txt", "abc");
}

// One failing run. Setup prepares an empty fake file system and may be null when the command line
// alone is enough to fail; Result is checked next to the text because several causes share one
// code.
struct TRow {
  const char* What;
  std::vector<std::string> Args;
  std::function<void(TFakeFileSystem&)> Setup;
  TDeclsResult Result;
  std::string Line;  // without "decls: " and the line feed
};

// Runs each row against a file system of its own, so a fault injected for one row cannot leak into
// the next. Relative names on the command line resolve below /work, which is why the setups write
// /work/f.decls where the arguments say f.decls.
TEST(FailureLineTest, EveryFailureNamesItsFileAndReason) {
  // Where the entry of Small()'s first block goes below the target: trunk 00, block 001, entry 7,
  // length 3. Kept with forward slashes for the fake file system; the expected lines pass it
  // through NativePath.
  const std::string entry = "00/[001]w/p_(12)/000007_00000003.txt";
  // The unpack target and the tree to pack, as the rows name them.
  const std::string out = NativePath("out/");
  // Ends in a separator, so rows append names to it directly. A row whose failing path is the tree
  // itself spells out "tree" without one.
  const std::string tree = NativePath("tree/");
  // Order among the rows carries no meaning. The relative names in Args come back in the lines as
  // they were typed, not as the absolute paths the setups use.
  const TRow rows[] = {
      // The command line.
      {"usage",
       {},
       nullptr,
       drUsageShown,
       "usage: decls <command> <filename> [<dirname>]"},
      {"command longer than one letter",
       {"pack", "f.decls"},
       nullptr,
       drCommandNotLetter,
       "pack: the command is one letter: p, u, l, t, d or a"},
      {"unknown command",
       {"x", "f.decls"},
       nullptr,
       drUnknownCommand,
       "x: unknown command: p packs, u unpacks, l lists, t tests, d compares, "
       "a applies"},
      // Unpack: the input.
      {"missing input",
       {"u", "f.decls"},
       nullptr,
       drInputMissing,
       "f.decls: no such file"},
      {"input that is a directory",
       {"u", "f.decls"},
       [](TFakeFileSystem& fs) { fs.AddDir("/work/f.decls"); },
       drInputMissing,
       "f.decls: is a directory"},
      {"input that cannot be looked at",
       {"u", "f.decls"},
       [](TFakeFileSystem& fs) {
         // The file does exist, so the reason has to come from the refused look at it. The code is
         // the same as for a missing file or a directory; only the text tells the three apart.
         fs.AddFile("/work/f.decls", Small());
         fs.FailStat.insert("/work/f.decls");
       },
       drInputMissing,
       "f.decls: Permission denied"},
      {"input that cannot be opened",
       {"u", "f.decls"},
       [](TFakeFileSystem& fs) {
         // Looking at the file still works here and only the open fails, which moves the result
         // from drInputMissing to drOpenFailed.
         fs.AddFile("/work/f.decls", Small());
         fs.FailOpen.insert("/work/f.decls");
       },
       drOpenFailed,
       "f.decls: Permission denied"},
      {"input that cannot be read",
       {"u", "f.decls"},
       [](TFakeFileSystem& fs) {
         fs.AddFile("/work/f.decls", Small());
         fs.FailRead.insert("/work/f.decls");
       },
       drReadFailed,
       "f.decls: Input/output error"},
      {"input shorter than its header",
       {"u", "f.decls"},
       [](TFakeFileSystem& fs) { fs.AddFile("/work/f.decls", "abc"); },
       drReadFailed,
       "f.decls: shorter than its 8-byte header"},
      {"float table past the end",
       {"u", "f.decls"},
       [](TFakeFileSystem& fs) {
         // The second header word promises 5 floats, 20 bytes at 4 each, but only the 4 bytes of
         // "abcd" follow the header. The count has to be checked against the file's size before
         // the table is read.
         fs.AddFile("/work/f.decls", PackedFileWithHeader(0, 5, "abcd"));
       },
       drReadFailed,
       "f.decls: the table of 5 floats runs past the end of the file"},
      {"bad header",
       {"u", "f.decls"},
       [](TFakeFileSystem& fs) {
         // The first word is 7 and the float count 0, so the table check has nothing to object to
         // and the header word alone decides.
         fs.AddFile("/work/f.decls", PackedFileWithHeader(7, 0, "1\n"));
       },
       drBadHeader,
       "f.decls: the first header word is not 0"},
      {"nothing in the file",
       {"u", "f.decls"},
       [](TFakeFileSystem& fs) {
         // No floats and no text after the header: reported as nothing to unpack, not as a
         // malformed block count line.
         fs.AddFile("/work/f.decls", PackedFile({}, ""));
       },
       drNoData,
       "f.decls: nothing loaded to unpack"},
      // Unpack: the text section, with the byte it went wrong at.
      {"block count no number",
       {"u", "f.decls"},
       [](TFakeFileSystem& fs) {
         // Offsets count from the start of the file, not of the text section. With no floats the
         // text begins right after the 8-byte header, hence byte 8.
         fs.AddFile("/work/f.decls", PackedFile({}, "x\n"));
       },
       drBadTextSection,
       "f.decls: the block count line is no number at byte 8"},
      {"contents cut short",
       {"u", "f.decls"},
       [](TFakeFileSystem& fs) {
         // The header takes 8 bytes and the float 4, so the text starts at 12. Six lines of two
         // bytes each bring the contents to byte 24. The sixth line gives the length as 9, but
         // only the 5 bytes "50\nab" remain.
         fs.AddFile("/work/f.decls",
                    PackedFile({2.0f}, "1\nn\n1\n1\n5\n9\n50\nab"));
       },
       drBadTextSection,
       "f.decls: the text section ends inside the entry at byte 24"},
      {"length below 1",
       {"u", "f.decls"},
       [](TFakeFileSystem& fs) {
         // Five lines of two bytes follow the 8-byte header, so the sixth, the length "0", starts
         // at 8 + 10 = 18. The offset points at the offending line itself, not at the contents
         // after it.
         fs.AddFile("/work/f.decls", PackedFile({}, "1\nn\n1\n1\n5\n0\nx\n"));
       },
       drBadLength,
       "f.decls: the length line is below 1 at byte 18"},
      // Unpack: the target.
      {"target holds the current directory",
       {"u", "f.decls", "."},
       [](TFakeFileSystem& fs) { fs.AddFile("/work/f.decls", Small()); },
       drUnsafeTarget,
       ".: not removed: it holds the input file or the current directory"},
      {"old tree that stays",
       {"u", "f.decls", "out"},
       [](TFakeFileSystem& fs) {
         fs.AddFile("/work/f.decls", Small());
         // An existing tree at the target is what makes unpack have something to remove. The
         // failure comes after the exchange, so the line names ~decls0.new, where the leftovers
         // can be found, and not "out".
         fs.AddFile("/work/out/old.txt", "old");
         // Where the old tree stands once the new one is in place.
         fs.FailRemove.insert("/work/~decls0.new/old.txt");
       },
       drDeleteFailed,
       "~decls0.new: the old files cannot all be removed"},
      {"target that cannot be made",
       {"u", "f.decls", "out"},
       [](TFakeFileSystem& fs) {
         fs.AddFile("/work/f.decls", Small());
         // Nor can a new tree be made beside it.
         fs.FailMakeDir.insert("/work/~decls0.new");
         // Both the tree beside the target and the target itself are refused. The line names
         // "out", the directory that was asked for, and leaves the temporary name out.
         fs.FailMakeDir.insert("/work/out");
       },
       drCreateDirFailed,
       "out: cannot be made: Permission denied"},
      {"target with an empty name, where no call fails",
       {"u", "f.decls", ""},
       [](TFakeFileSystem& fs) { fs.AddFile("/work/f.decls", Small()); },
       drCreateDirFailed,
       "cannot be made: no directory name"},
      {"trunk directory that cannot be made",
       {"u", "f.decls", "out"},
       [](TFakeFileSystem& fs) {
         fs.AddFile("/work/f.decls", Small());
         // The refused path lies in ~decls0.new, where the new tree is built, yet the line says
         // out/00. Paths in the working tree must be translated back to the target's name before
         // they are reported.
         fs.FailMakeDir.insert("/work/~decls0.new/00");
       },
       drCreateDirFailed,
       out + "00: Permission denied"},
      {"trunk directory of the default target that cannot be made",
       {"u", "f.decls"},
       [](TFakeFileSystem& fs) {
         fs.AddFile("/work/f.decls", Small());
         // With no directory argument the target is the input's name with "_" in front, _f.decls,
         // and the translation from the working tree has to use that name too.
         fs.FailMakeDir.insert("/work/~decls0.new/00");
       },
       drCreateDirFailed,
       NativePath("_f.decls/00") + ": Permission denied"},
      {"block directory that cannot be made",
       {"u", "f.decls", "out"},
       [](TFakeFileSystem& fs) {
         fs.AddFile("/work/f.decls", Small());
         // Fails at the last directory of a nested block name; the line gives the whole path below
         // the target, both parts of "w/p" included.
         fs.FailMakeDir.insert("/work/~decls0.new/00/[001]w/p_(12)");
       },
       drCreateDirFailed,
       out + NativePath("00/[001]w/p_(12)") + ": Permission denied"},
      {"block name that climbs out",
       {"u", "f.decls", "out"},
       [](TFakeFileSystem& fs) {
         // No fault is injected: the name itself is refused. Followed step by step,
         // 00/[001]a/../../x_(1) enters [001]a, goes back to 00, then back to the target, and so
         // ends up outside its trunk.
         fs.AddFile("/work/f.decls",
                    PackedFile({}, TextSection({{{"a/../../x", "1", {}}}})));
       },
       drCreateDirFailed,
       out + NativePath("00/[001]a/../../x_(1)") +
           ": a \"..\" part would leave the directory"},
      {"block name with a control sequence that climbs out",
       {"u", "f.decls", "out"},
       [](TFakeFileSystem& fs) {
         // C2 9B is U+009B in UTF-8, a control sequence introducer. Those two bytes are spelled
         // out in the line, while the "[2J" after them is printable and stays as it is.
         fs.AddFile(
             "/work/f.decls",
             PackedFile({}, TextSection({{{"\xC2\x9B[2J/../../x", "1", {}}}})));
       },
       drCreateDirFailed,
       out + NativePath("00/[001]") + "\\xC2\\x9B[2J" + kPathDelim +
           NativePath("../../x_(1)") +
           ": a \"..\" part would leave the directory"},
      {"entry file that cannot be created",
       {"u", "f.decls", "out"},
       [&](TFakeFileSystem& fs) {
         fs.AddFile("/work/f.decls", Small());
         // Captures entry by reference, which holds because the string outlives the loop that
         // calls the setups.
         fs.FailCreate.insert("/work/~decls0.new/" + entry);
       },
       drCreateFailed,
       out + NativePath(entry) + ": Permission denied"},
      {"entry file on a full disk",
       {"u", "f.decls", "out"},
       [](TFakeFileSystem& fs) {
         fs.AddFile("/work/f.decls", Small());
         // After the float file 2 bytes are left and the entry needs 3, so the entry file is the
         // one reported. The row relies on the floats being written first.
         fs.DiskSpace = 12;  // the float file takes 10
       },
       drWriteFailed,
       out + NativePath(entry) + ": No space left on device"},
      {"float file on a full disk",
       {"u", "f.decls", "out"},
       [](TFakeFileSystem& fs) {
         fs.AddFile("/work/f.decls", Small());
         // Less than the 10 bytes of the float file, so the run stops there, before an entry file
         // could run out of space.
         fs.DiskSpace = 4;
       },
       drWriteFailed,
       out + "_floats.txt: No space left on device"},
      // Pack: the output and the tree.
      {"output that cannot be replaced",
       {"p", "out.decls", "tree"},
       [](TFakeFileSystem& fs) {
         GoodTree(fs);
         fs.AddFile("/work/out.decls", "old");
         // The tree is good and the old output exists, so being unable to replace that output is
         // the sole cause.
         fs.Unreplaceable.insert("/work/out.decls");
       },
       drDeleteFailed,
       "out.decls: cannot be replaced: it is read-only or its directory is "
       "not writable"},
      {"missing tree",
       {"p", "out.decls", "tree"},
       nullptr,
       drDirNotFound,
       "tree: no such directory"},
      // Names that a terminal could take as controls: C1 bytes, which a
      // terminal of 8-bit controls reads raw, and every UTF-8 character
      // that holds one, whole (the C1 controls themselves, the
      // bidirectional ones); other characters are left as they are.
      {"a raw CSI byte",
       {"p", "out.decls", "t\x9B[2J"},
       nullptr,
       drDirNotFound,
       "t\\x9B[2J: no such directory"},
      {"the ends of the C1 range, and the byte past it",
       {"p", "out.decls", "\x80\x9F\xA0"},
       nullptr,
       drDirNotFound,
       "\\x80\\x9F\xA0: no such directory"},
      {"U+009B, U+009D and U+0085 (next line) in UTF-8",
       {"p", "out.decls", "s\xC2\x9Bo\xC2\x9Dn\xC2\x85"},
       nullptr,
       drDirNotFound,
       "s\\xC2\\x9Bo\\xC2\\x9Dn\\xC2\\x85: no such directory"},
      {"right-to-left override U+202E after a letter that stays",
       {"p", "out.decls", "caf\xC3\xA9\xE2\x80\xAEtxt"},
       nullptr,
       drDirNotFound,
       "caf\xC3\xA9\\xE2\\x80\\xAEtxt: no such directory"},
      {"the bidirectional controls U+202A and U+2066 to U+2069",
       {"p", "out.decls", "\xE2\x80\xAA\xE2\x81\xA6\xE2\x81\xA9"},
       nullptr,
       drDirNotFound,
       "\\xE2\\x80\\xAA\\xE2\\x81\\xA6\\xE2\\x81\\xA9: no such "
       "directory"},
      {"a letter whose UTF-8 holds a byte of the C1 range stays a letter",
       {"p", "out.decls", "\xC3\x9Cr\xC3\xBCn\xC4\x9B"},
       nullptr,
       drDirNotFound,
       "\xC3\x9Cr\xC3\xBCn\xC4\x9B: no such directory"},
      {"tree that cannot be looked at",
       {"p", "out.decls", "tree"},
       [](TFakeFileSystem& fs) {
         GoodTree(fs);
         fs.FailStat.insert("/work/tree");
       },
       drDirNotFound,
       "tree: Permission denied"},
      {"tree that is a link",
       {"p", "out.decls", "tree"},
       [](TFakeFileSystem& fs) {
         fs.AddDir("/elsewhere/00");
         // The link leads to a directory with a trunk in it, so the refusal is for being a link
         // and not for finding nothing to pack.
         fs.AddLink("/work/tree", "/elsewhere");
       },
       drDirNotFound,
       "tree: a link, not a directory"},
      {"float file that cannot be opened",
       {"p", "out.decls", "tree"},
       [](TFakeFileSystem& fs) {
         GoodTree(fs);
         fs.FailOpen.insert("/work/tree/_floats.txt");
       },
       drReadFailed,
       tree + "_floats.txt: Permission denied"},
      {"float file that is a link",
       {"p", "out.decls", "tree"},
       [](TFakeFileSystem& fs) {
         GoodTree(fs);
         fs.AddFile("/elsewhere/f", "2.0\r\n");
         // The link's target holds a well-formed float, which shows that the kind of file is
         // judged and not its contents.
         fs.ReplaceWithLink("/work/tree/_floats.txt", "/elsewhere/f");
       },
       drReadFailed,
       tree + "_floats.txt: a link or a special file, not a regular file"},
      {"entry file that cannot be read",
       {"p", "out.decls", "tree"},
       [](TFakeFileSystem& fs) {
         GoodTree(fs);
         fs.FailRead.insert("/work/tree/00/[001]a_(5)/000001_00000003.txt");
       },
       drReadFailed,
       tree + NativePath("00/[001]a_(5)/000001_00000003.txt") +
           ": Input/output error"},
      {"block directory that cannot be listed",
       {"p", "out.decls", "tree"},
       [](TFakeFileSystem& fs) {
         GoodTree(fs);
         fs.FailList.insert("/work/tree/00/[001]a_(5)");
       },
       drReadFailed,
       tree + NativePath("00/[001]a_(5)") + ": Permission denied"},
      {"trunk directory that cannot be listed",
       {"p", "out.decls", "tree"},
       [](TFakeFileSystem& fs) {
         GoodTree(fs);
         // A directory that cannot be listed is an error, not an empty directory; otherwise pack
         // would succeed with blocks missing from the output.
         fs.FailList.insert("/work/tree/00");
       },
       drReadFailed,
       tree + "00: Permission denied"},
      {"tree that cannot be listed",
       {"p", "out.decls", "tree"},
       [](TFakeFileSystem& fs) {
         GoodTree(fs);
         fs.FailList.insert("/work/tree");
       },
       drReadFailed,
       "tree: Permission denied"},
      {"trunk directory named -1",
       {"p", "out.decls", "tree"},
       [](TFakeFileSystem& fs) {
         GoodTree(fs);
         // "-1" reads as a number but is below 0. The block under it is well formed, so the
         // trunk's name is the only thing to complain about.
         fs.AddFile("/work/tree/-1/[001]b_(6)/000001_00000003.txt", "xyz");
       },
       drBadDirNumber,
       tree + "-1: the trunk number is not a number of 0 or more"},
      {"block directory [01]x",
       {"p", "out.decls", "tree"},
       [](TFakeFileSystem& fs) {
         GoodTree(fs);
         fs.AddFile("/work/tree/00/[01]x/000001_00000003.txt", "xyz");
       },
       drBadDirNumber,
       tree + NativePath("00/[01]x") +
           ": no block number of up to three digits after '['"},
      {"stray file in a block",
       {"p", "out.decls", "tree"},
       [](TFakeFileSystem& fs) {
         GoodTree(fs);
         // A stray name without a leading number and '_' fails the whole run. Compare 7_notes.txt
         // in the warnings test, which has both and is packed with a warning.
         fs.AddFile("/work/tree/00/[001]a_(5)/readme.txt", "notes");
       },
       drBadFileNumber,
       tree + NativePath("00/[001]a_(5)/readme.txt") +
           ": no entry number before the first '_'"},
      {"stray file in a tree named with a separator at its end",
       {"p", "out.decls", NativePath("tree/")},
       [](TFakeFileSystem& fs) {
         GoodTree(fs);
         // The tree's name already ends in a separator on the command line, and the expected line
         // is the same as in the row before: a second separator must not be added.
         fs.AddFile("/work/tree/00/[001]a_(5)/readme.txt", "notes");
       },
       drBadFileNumber,
       tree + NativePath("00/[001]a_(5)/readme.txt") +
           ": no entry number before the first '_'"},
      {"line break in a block name",
       {"p", "out.decls", "tree"},
       [](TFakeFileSystem& fs) {
         GoodTree(fs);
         // In the text section a block name is a line of its own, so a line feed inside it would
         // split the name and shift the fields after it. The message shows the byte as \x0A, which
         // keeps the failure on one line.
         fs.AddFile("/work/tree/00/[002]a\nb_(5)/000001_00000003.txt", "y");
       },
       drBadName,
       tree + NativePath("00/[002]a") +
           "\\x0Ab_(5): the block name holds a line break"},
      {"block directory without entry files",
       {"p", "out.decls", "tree"},
       [](TFakeFileSystem& fs) {
         GoodTree(fs);
         // The good block beside it does not help: one block directory without entries fails the
         // run.
         fs.AddDir("/work/tree/00/[002]x");
       },
       drNoData,
       tree + NativePath("00/[002]x") +
           ": no entry files in the block directory"},
      {"block whose text is too short",
       {"p", "out.decls", "tree"},
       [](TFakeFileSystem& fs) {
         GoodTree(fs);
         // The fields b, 6, 1, 1 and 0, each with its line feed, add up to the 10 bytes in the
         // message; the empty entry adds nothing.
         fs.AddFile("/work/tree/00/[002]b_(6)/000001_00000003.txt", "");
       },
       drNoData,
       tree + NativePath("00/[002]b_(6)") +
           ": the block's text is 10 bytes, shorter than the 12 a block "
           "needs"},
      {"output under a missing directory",
       {"p", "no/out.decls", "tree"},
       GoodTree,
       drCreateFailed,
       "no/out.decls: No such file or directory (creating ~decls0.tmp)"},
      {"output name taken by a directory",
       {"p", "out.decls", "tree"},
       [](TFakeFileSystem& fs) {
         GoodTree(fs);
         fs.AddDir("/work/out.decls");
       },
       drCreateFailed,
       "out.decls: a directory is in the way"},
      {"packed file on a full disk",
       {"p", "out.decls", "tree"},
       [](TFakeFileSystem& fs) {
         GoodTree(fs);
         // The header and the one float already need 12 bytes. The output is written to
         // ~decls0.tmp first, so the line names out.decls as the file asked for and the temporary
         // file in parentheses.
         fs.DiskSpace = 10;
       },
       drWriteFailed,
       "out.decls: No space left on device (writing ~decls0.tmp)"},
      {"packed file that fails to close",
       {"p", "out.decls", "tree"},
       [](TFakeFileSystem& fs) {
         GoodTree(fs);
         // The writes succeed and only the close fails. That still counts as a failed write,
         // because buffered data may be reported as lost only at the close.
         fs.FailClose = true;
       },
       drWriteFailed,
       "out.decls: Input/output error (writing ~decls0.tmp)"},
      {"rename over the output refused",
       {"p", "out.decls", "tree"},
       [](TFakeFileSystem& fs) {
         GoodTree(fs);
         // By now the temporary file is complete and only putting it in the output's place fails,
         // so the code is drCreateFailed and the temporary name is not mentioned.
         fs.FailRename = true;
       },
       drCreateFailed,
       "out.decls: Permission denied"},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.What);
    TFakeFileSystem fs;
    // A null std::function throws when called, so the rows without a setup need this test.
    if (row.Setup)
      row.Setup(fs);
    // Declared after fs and therefore destroyed before it, so the installed pointer does not
    // outlive the object it points to. Setup works on fs directly and needs no installation.
    TInstallFileSystem install(&fs);
    TStringConsole console;
    EXPECT_RESULT(row.Result, RunDecls(row.Args, "decls", console));
    // Compares the whole of standard error, so an extra line, or a second report of the same
    // failure, breaks the row as well.
    EXPECT_EQ("decls: " + row.Line + "\n", console.Errors);
    // The transcript ends as always.
    const std::string tail = "KTHXBYE\n";
    // Only the end is compared, since what comes before it differs from row to row.
    EXPECT_EQ(tail, console.Text.substr(console.Text.size() - tail.size()));
  }
}

// Unpacks and packs again on one shared file system: the second run reads the tree the first one
// wrote. The order of the two argument lists therefore matters.
TEST(FailureLineTest, SuccessWritesNothingOnStandardError) {
  TFakeFileSystem fs;
  fs.AddFile("/work/f.decls", Small());
  TInstallFileSystem install(&fs);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"u", "f.decls", "tree"},
        std::vector<std::string>{"p", "again.decls", "tree"}}) {
    TStringConsole console;
    EXPECT_RESULT(drOk, RunDecls(args, "decls", console));
    // For the pack run this also shows that the names unpack has just written, the nested block's
    // included, raise no warning.
    EXPECT_EQ("", console.Errors);
  }
  // The round trip has to give back the same bytes, so silence cannot hide a lost block or entry.
  EXPECT_EQ(Small(), fs.Contents("/work/again.decls"));
}

// The tree of one block that the rows below add to, and the packed file
// it gives with the entries of that block.
void WarnedTree(TFakeFileSystem& fs) {
  fs.AddFile("/work/tree/_floats.txt", "1.000000\r\n");
  fs.AddFile("/work/tree/00/[001]a_(5)/000001_00000003.txt", "abc");
}

// Name "a" and "5" match the directory [001]a_(5), and the float matches _floats.txt. The entries
// go in as given, so callers must list them in packed order.
std::string WarnedPacked(const std::vector<TTestEntry>& entries) {
  return PackedFile({1.0f}, TextSection({{{"a", "5", entries}}}));
}

// Every file that pack takes against the names unpack writes, or passes
// over, gets its own line on standard error, named as a failure would
// name it; the names unpack writes get none, whatever their length says.
// The status, the transcript and the packed bytes are what they were
// before there were such lines.
TEST(PackWarningsTest, EachFileTakenOrPassedOverIsToldOnItsOwnLine) {
  // Warnings name files starting from the tree as typed on the command line, so the prefix is
  // relative although the setups use /work paths.
  const std::string block = NativePath("tree/00/[001]a_(5)/");
  const std::string taken = ": its name is not one that unpack writes";
  // One harmless oddity added to the tree of WarnedTree, with the warning it causes and the
  // entries that must still be packed.
  struct TWarnRow {
    const char* What;
    std::function<void(TFakeFileSystem&)> Setup;
    std::string Line;  // without "decls: " and the line feed; "" for none
    std::vector<TTestEntry> Entries;  // of the block, in the packed order
  };
  // In these rows the packed order is the reverse of name order: entry 2 comes before entry 1, and
  // a longer name before the name it extends. The warnings themselves come in forward name order.
  const TWarnRow rows[] = {
      {"an editor's backup beside an entry",
       [](TFakeFileSystem& fs) {
         // Both files give entry number 1 and both are packed; the repeated number is no error.
         // The name with "~" sorts after the plain one, so in reverse order "old" comes first.
         fs.AddFile("/work/tree/00/[001]a_(5)/000001_00000003.txt~", "old");
       },
       block + "000001_00000003.txt~: packed as entry 1; its name is not "
               "one that unpack writes",
       {{1, "old"}, {1, "abc"}}},
      {"a name with no more than a number before its '_'",
       [](TFakeFileSystem& fs) {
         fs.AddFile("/work/tree/00/[001]a_(5)/7_notes.txt", "n");
       },
       block + "7_notes.txt: packed as entry 7;" + taken.substr(1),
       {{7, "n"}, {1, "abc"}}},
      {"an edited entry, its length no longer its size",
       [](TFakeFileSystem& fs) {
         // The name says 3 bytes and the file has 10. All 10 are packed, so the length comes from
         // the contents; the name still has the form unpack writes, hence no warning.
         fs.AddFile("/work/tree/00/[001]a_(5)/000002_00000003.txt",
                    "longer now");
       },
       "",
       {{2, "longer now"}, {1, "abc"}}},
      {"a repeat of an entry's number, as unpack marks it",
       [](TFakeFileSystem& fs) {
         // '!' sorts before '0', so in reverse name order the marked repeat comes after the first
         // entry and "abc" stays ahead of "r".
         fs.AddFile("/work/tree/00/[001]a_(5)/000001_!00000001.txt", "r");
       },
       "",
       {{1, "abc"}, {1, "r"}}},
      {"an entry file replaced by a link",
       [](TFakeFileSystem& fs) {
         // The target is an ordinary file with contents, so "outside" would turn up among the
         // entries if the link were followed.
         fs.AddFile("/work/elsewhere.txt", "outside");
         fs.AddLink("/work/tree/00/[001]a_(5)/000002_00000007.txt",
                    "/work/elsewhere.txt");
       },
       block + "000002_00000007.txt: skipped: a symbolic link",
       {{1, "abc"}}},
      {"a pipe or a device",
       [](TFakeFileSystem& fs) {
         fs.AddSpecial("/work/tree/00/[001]a_(5)/000002_00000007.txt");
       },
       block + "000002_00000007.txt: skipped: not a regular file",
       {{1, "abc"}}},
      {"a link below a block's own directory",
       [](TFakeFileSystem& fs) {
         // Directories below a block are walked too: entry 2 is packed from sub, and the link's
         // path in the warning includes sub. The link leads to /work, which holds the tree itself,
         // so following it would come round again.
         fs.AddFile("/work/tree/00/[001]a_(5)/sub/000002_00000001.txt", "s");
         fs.AddLink("/work/tree/00/[001]a_(5)/sub/x", "/work");
       },
       block + NativePath("sub/x") + ": skipped: a symbolic link",
       {{2, "s"}, {1, "abc"}}},
      {"a block directory replaced by a link",
       [](TFakeFileSystem& fs) {
         // A whole good block stands behind the link, but the output keeps only block a. The link
         // gets the one line; the files behind it get none.
         fs.AddFile("/work/other/[002]b_(6)/000001_00000001.txt", "b");
         fs.AddLink("/work/tree/00/[002]b_(6)", "/work/other/[002]b_(6)");
       },
       NativePath("tree/00/[002]b_(6)") + ": skipped: a symbolic link",
       {{1, "abc"}}},
      {"a trunk directory replaced by a link",
       [](TFakeFileSystem& fs) {
         fs.AddFile("/work/other/01/[001]b_(6)/000001_00000001.txt", "b");
         fs.AddLink("/work/tree/01", "/work/other/01");
       },
       NativePath("tree/01") + ": skipped: a symbolic link",
       {{1, "abc"}}},
      {"plain files beside the trunks and the blocks, passed over as ever",
       [](TFakeFileSystem& fs) {
         // A plain file at the level of trunks or blocks is ignored without a word, unlike a stray
         // file inside a block, which fails the run or is warned about.
         fs.AddFile("/work/tree/notes.txt", "n");
         fs.AddFile("/work/tree/00/notes.txt", "n");
       },
       "",
       {{1, "abc"}}},
  };
  for (const TWarnRow& row : rows) {
    SCOPED_TRACE(row.What);
    TFakeFileSystem fs;
    WarnedTree(fs);
    row.Setup(fs);
    TInstallFileSystem install(&fs);
    TStringConsole console;
    // Warnings never change the status: each row expects drOk, with or without a line.
    EXPECT_RESULT(drOk, RunDecls({"p", "out.decls", "tree"}, "decls", console));
    EXPECT_EQ(row.Line.empty() ? "" : "decls: " + row.Line + "\n",
              console.Errors);
    // The transcript is the same for all rows, so warnings must stay on standard error and out of
    // it.
    EXPECT_EQ(PackOk("out.decls", NativePath("/work/tree")), console.Text);
    EXPECT_EQ(Visible(WarnedPacked(row.Entries)),
              Visible(fs.Contents("/work/out.decls")));
  }
}

// The lines come in the order of the walk: a directory's own names in name
// order before the names below it, the tree's own before its trunks'. Past
// twenty the rest are counted; one more is one file.
TEST(PackWarningsTest, TwentyLinesAreToldAndTheRestCounted) {
  // Last is null when the cap is not exceeded. The cases sit at the cap, one past it for the
  // singular wording, and well past it: 45 - 20 = 25.
  const struct {
    int Lines;         // the lines there would be without the cap
    const char* Last;  // the count that stands for the rest; none
  } cases[] = {{20, nullptr},
               {21, "decls: and 1 more such file\n"},
               {45, "decls: and 25 more such files\n"}};
  for (const auto& one : cases) {
    SCOPED_TRACE(one.Lines);
    TFakeFileSystem fs;
    WarnedTree(fs);
    const std::string block = NativePath("tree/00/[001]a_(5)/");
    // The tree's own link, then the block's names in name order, a link
    // among the backups.
    fs.AddLink("/work/tree/0", "/work");
    // Expected first although it is added beside a trunk full of names, because the tree's own
    // names are walked before those inside its trunks.
    std::string expected =
        "decls: " + NativePath("tree/0") + ": skipped: a symbolic link\n";
    // Two of the lines come from links, one in the tree and one in the block, so the backups make
    // up the rest: 18, 19 or 43.
    for (int i = 0; i < one.Lines - 2; ++i) {
      char name[32];
      // Two digits keep name order equal to counting order up to 42; with a bare %d, 10 would sort
      // before 2 and expected would be in the wrong order.
      snprintf(name, sizeof name, "000001_00000003.txt.%02d", i);
      fs.AddFile("/work/tree/00/[001]a_(5)/" + std::string(name), "b");
      expected += "decls: " + block + name +
                  ": packed as entry 1; its name is not one that unpack "
                  "writes\n";
      // "05x" sorts after "05" and before "06", so its line has to be added right after backup 5.
      // Even the smallest case gets this far, as i runs to 17.
      if (i == 5) {
        fs.AddLink("/work/tree/00/[001]a_(5)/000001_00000003.txt.05x", "/work");
        expected += "decls: " + block +
                    "000001_00000003.txt.05x: skipped: a symbolic link\n";
      }
    }
    TInstallFileSystem install(&fs);
    TStringConsole console;
    EXPECT_RESULT(drOk, RunDecls({"p", "out.decls", "tree"}, "decls", console));
    // The first twenty lines of all, then the count.
    size_t cut = 0;
    // Each pass moves cut just past the next line feed, so after twenty it is the length of the
    // first twenty lines. With 20 lines in all, that is the whole string.
    for (int line = 0; line < 20; ++line)
      cut = expected.find('\n', cut) + 1;
    // Checks the test's own arithmetic before the comparison relies on it: the names built above
    // must give exactly the number of lines the case claims. The cast matches the signed type
    // std::count returns.
    ASSERT_EQ(static_cast<std::ptrdiff_t>(one.Lines),
              std::count(expected.begin(), expected.end(), '\n'));
    EXPECT_EQ(expected.substr(0, cut) + (one.Last ? one.Last : ""),
              console.Errors);
    EXPECT_EQ(PackOk("out.decls", NativePath("/work/tree")), console.Text);
  }
}

}  // namespace
