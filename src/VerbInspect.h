// The verbs that look inside a packed file or a tree and write nothing:
// l lists the files unpack would write, t tests a packed file as unpack
// takes it, or a tree as pack does. Each runs between the banner and the
// closing line, as unpack and pack do, and ends with the status the run it
// looks ahead to would end with.

#ifndef DECLS_VERBINSPECT_H_
#define DECLS_VERBINSPECT_H_

#include <string>
#include <vector>

#include "Common.h"
#include "main.h"

// One verb: the arguments after the program (the letter first), the
// console, the progress shown to a person at a terminal (null when none),
// and what the failure line is to say.
using TVerbRun = TDeclsResult (*)(const std::vector<std::string>& args,
                                  TConsole& console, TProgress* progress,
                                  TFailure* failure);

// "l FILE": after the file stage, "  Listing files..." and a line for
// every file "u FILE" would write, in the order it writes them: its size
// in bytes, a TAB and its path below the tree with the platform's
// separator, each part of it as the failure line spells it (a control byte
// but TAB as \xHH). Ends as "u FILE" would: a block name this platform
// refuses or a fault of the text ends it with unpack's code and failure
// line, the lines before it standing.
TDeclsResult ListPath(const std::vector<std::string>& args, TConsole& console,
                      TProgress* progress, TFailure* failure);

// "t FILE": after the file stage, "  Testing files..." and the checks
// unpack makes before it writes into a directory it can write (the
// checks of TDeclsUnpacker::Check), then the summary line. "t DIR", for an
// argument that is a directory or ends in a separator: pack's "PLZ OPEN
// DIR" stage, "  Testing files...", the assembly of the tree with pack's
// warnings on standard error and the checks pack makes before it writes,
// then the summary line. Nothing is written; the status is unpack's or
// pack's.
TDeclsResult TestPath(const std::vector<std::string>& args, TConsole& console,
                      TProgress* progress, TFailure* failure);

// The summary line of a test: "  12 files in 2 trunks and 5 blocks, 100
// floats.", each word in the singular for a count of 1. Files are entry
// files; a trunk without a block is not counted, as it makes no directory.
std::string SummaryLine(uint64_t files, uint64_t trunks, uint64_t blocks,
                        uint64_t floats);

// The verb of letter, in either case; null for a letter no verb here has.
TVerbRun InspectVerb(char letter);

// The usage rows of these verbs, printed after the seed's rows.
void PrintInspectUsage(TConsole& console, const std::string& exeName);

#endif  // DECLS_VERBINSPECT_H_
