// The verb d: the entries that differ between two packed files or trees.

#ifndef DECLS_VERBDIFF_H_
#define DECLS_VERBDIFF_H_

#include <string>
#include <vector>

#include "Common.h"

class TConsole;

// Runs "d A B" (args: the command, A, B): opens each side, a directory as
// pack gathers a tree and anything else as unpack loads a packed file,
// prints a line for every difference after "  Comparing files..." and a
// summary line. drOk when the two would pack to the same bytes, drDiffer
// when they would not, or the failure that opening a side ends with (the
// code pack or unpack would end with), noted in *failure.
TDeclsResult DiffPaths(const std::vector<std::string>& args, TConsole& console,
                       TProgress* progress, TFailure* failure);

#endif  // DECLS_VERBDIFF_H_
