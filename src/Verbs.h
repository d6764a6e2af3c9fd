// The verbs of the command line ("p", "u", ...): what the front end
// (main.cpp) hands a verb, the row each has in its table, and the steps
// the verbs share. Each verb is one file, VerbNAME.cpp, with its Run
// function declared here.
//
// Adding a verb: write its Run function in a file of its own, declare it
// below, give it a row in kVerbs (main.cpp) and add the file to libdecls
// in CMakeLists.txt. The usage text, the failure line's hints and the
// letters in both cases follow from the row.

#ifndef DECLS_VERBS_H_
#define DECLS_VERBS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Common.h"
#include "Console.h"
#include "platform/FileSystem.h"

class TBlockSink;
class TDeclsPacker;
class TDeclsUnpacker;
struct TPackWarning;

// One run of a verb, between the banner and the closing line.
struct TVerbRun {
  // The arguments after the program: the letter, then the verb's own,
  // their paths spelled as the system resolves them.
  const std::vector<std::string>& Args;
  const std::string& ExeName;  // the program's own file name
  TConsole& Console;           // the transcript
  TProgress* Progress;         // the progress line; null where none is shown
  TFailure* Failure;           // what the failure line says
};

// Runs a verb: prints its part of the transcript and returns the status of
// the run, its failure noted in run.Failure.
using TVerbFunction = TDeclsResult (*)(const TVerbRun& run);

// A row of the table of verbs.
struct TVerb {
  char Letter;  // lower case; its upper case runs the verb as well
  // What it does, after its letter in the hint of the failure line
  // ("unknown command: p packs, u unpacks").
  const char* Does;
  // The fewest arguments it runs with, the letter included; fewer show
  // the usage text.
  size_t Arguments;
  // The most arguments that name paths, the letter included: those the
  // front end spells as the system resolves them and refuses when they
  // name a device.
  size_t Paths;
  // Its lines of the usage text, after the text p and u have always had
  // (which names them, so theirs is null): '\n' between lines, "{exe}"
  // standing for the program's name.
  const char* Usage;
  TVerbFunction Run;
};

// The verbs.
TDeclsResult RunPack(const TVerbRun& run);    // p FILE [DIR]
TDeclsResult RunUnpack(const TVerbRun& run);  // u FILE [DIR]
// l FILE: after the file stage, "  Listing files..." and a line for every
// file "u FILE" would write, in the order it writes them: its size in
// bytes, a TAB and its path below the tree with the platform's separator,
// each part of it as the failure line spells it (a control byte but TAB as
// \xHH). Ends as "u FILE" would: a block name this platform refuses or a
// fault of the text ends it with unpack's code and failure line, the lines
// before it standing.
TDeclsResult RunList(const TVerbRun& run);
// t FILE: after the file stage, "  Testing files..." and the checks unpack
// makes before it writes into a directory it can write (the checks of
// TDeclsUnpacker::Check), then the summary line. t DIR, for an argument
// that is a directory or ends in a separator: pack's "PLZ OPEN DIR" stage,
// "  Testing files...", the assembly of the tree with pack's warnings on
// standard error and the checks pack makes before it writes, then the
// summary line. Nothing is written; the status is unpack's or pack's.
TDeclsResult RunTest(const TVerbRun& run);
// d A B [MOD]: the entries that differ between A and B, each a packed file
// or a tree, told apart by what it is on disk (TreeDiff.h): each side's
// stage (the file stage, or pack's "PLZ OPEN DIR" stage and its assembly),
// then "  Comparing files...", a line for each difference and the summary
// line. drOk when they hold the same, drDiffer when they differ. With MOD,
// then the mod folder of the change written there as unpack writes a tree,
// with unpack's lines ("IZ DIR", "TRASH" and "  Removing old files...",
// then "  Writing mod folder..."): complete, or the old one kept. A MOD
// that holds A, B or the current directory, or lies inside a tree it
// compares, is refused (drUnsafeTarget); a failure to write it ends with
// unpack's code for it.
TDeclsResult RunDiff(const TVerbRun& run);
// a MOD TARGET: applies the mod folder MOD (ModFolder.h) to TARGET, a
// packed file or a tree told apart as d tells them: "PLZ OPEN MOD" and its
// stage, TARGET's stage, then "  Applying mod...", a line for each entry
// merged ("  merged: PATH") or in conflict ("  conflict: PATH") and each
// move not carried ("  not carried: PATH"), the writing stage when
// anything is written, and the summary line ("  3 applied, 1 already
// there, 1 merged, 0 conflicts."). drOk for a clean apply, drConflicts
// when conflicts are left: a tree holds them marked and lists them in
// _conflicts.txt at its root; a packed file is then not written.
TDeclsResult RunApply(const TVerbRun& run);

// The summary line of a test: "  12 files in 2 trunks and 5 blocks, 100
// floats.", each word in the singular for a count of 1. Files are entry
// files; a trunk without a block is not counted, as it makes no directory.
std::string SummaryLine(uint64_t files, uint64_t trunks, uint64_t blocks,
                        uint64_t floats);

// The file stage of a verb that reads a packed file, on the transcript
// from "PLZ OPEN FILE \"file\"?" to "AWSUM THX": file must be an existing
// file (links followed), an unpacker must be had, and file must load.
// drOk with *loaded holding the loaded file; otherwise the failure's lines
// are printed (ending in "O NOES" and its message, or the memory message),
// the failure is noted in run.Failure, and the status is returned:
// drInputMissing, drUnpackerNoMemory, or Load's failure. *loaded's
// Progress is not set.
TDeclsResult OpenPackedFile(const TVerbRun& run, const std::string& file,
                            std::unique_ptr<TDeclsUnpacker>* loaded);

// The stage of a verb that reads a tree, on the transcript from "PLZ OPEN
// DIR \"dir\"?" to "AWSUM THX": dir must be an existing directory (links
// followed) and a packer must be had. drOk with *packer made; otherwise
// the failure's lines are printed (the missing directory's "O NOES" and
// message, or the memory message), the failure is noted in failure, and
// the status is returned: drDirNotFound or drOutOfMemory.
TDeclsResult OpenTree(const TVerbRun& run, const std::string& dir,
                      TFailure* failure, std::unique_ptr<TDeclsPacker>* packer);

// The refusal of a tree that an apply left with conflicts: drOk when the
// open directory dir holds no "_conflicts.txt"; otherwise the line
// "VISIBLE MESSAGE\n  Conflicts are left: resolve them, then remove
// _conflicts.txt." is printed and drConflicts noted in failure, below the
// tree.
TDeclsResult RefuseConflicts(const TVerbRun& run, const std::string& dir,
                             TFailure* failure);

// A tree as pack would gather it, for a verb that compares it with
// another side (d, a): OpenTree's stage, "  Assembling chucks into
// memory...", and the assembly with each block's entry files kept
// (KeepsEntryFiles), so that its entries are named by their real files.
// sink, when given, is told of each block as it is gathered
// (TDeclsPacker::Sink). drOk with *tree assembled; otherwise the failure,
// below the tree as name gives it, noted in run.Failure.
TDeclsResult OpenComparedTree(const TVerbRun& run, const std::string& name,
                              std::unique_ptr<TDeclsPacker>* tree,
                              TBlockSink* sink = nullptr);

// code and the failure noted by an engine that read the tree named tree
// (as the user gave it), in failure, its path below the tree shown below
// that name: the failure line of a run would name it below the directory
// of the run otherwise. Returns code.
TDeclsResult FailureBelow(const std::string& tree, TDeclsResult code,
                          const TFailure& noted, TFailure* failure);

// The directory of the run: the third argument made absolute, or the
// current directory joined with "_" and the file's name and extension.
// Empty when the current directory it needs cannot be told: a name below
// the root instead would be another directory than the user's.
std::string ResolveDir(const std::vector<std::string>& args,
                       const std::string& file);

// Looks once at name (links followed), which the run needs as an existing
// file or directory (wanted): true when it is one. Otherwise *why says what
// is there instead, or why the look failed, or missing when nothing is.
bool IsThere(const std::string& name, TEntryKind wanted, const char* missing,
             std::string* why);

// The directory of the run as the user gave it (or as it is made when
// none was given), for the messages that name it.
std::string ShownDir(const std::vector<std::string>& args);

// path, below the directory shown as dir, as the user would spell it.
std::string BelowShownDir(const std::string& dir, const std::string& path);

// text with what a terminal could take as a control spelled \xHH, so that
// a line of standard error stays one line and a name can send the
// terminal nothing.
std::string OneLine(const std::string& text);

// A path of a tree as a transcript line shows it: every control byte but
// TAB spelled \xHH as OneLine spells it, so that a name from a packed file
// or a mod can send the terminal nothing, while what follows a line's
// first TAB is still the whole path.
std::string ShownPath(const std::string& path);

// Tells on standard error what pack took or passed over that the user may
// not expect, a line each, and past a count how many more there are. The
// transcript and the status stay as they are.
void TellWarnings(TConsole& console, const std::string& shownDir,
                  const std::vector<TPackWarning>& warnings);

#endif  // DECLS_VERBS_H_
