// What the units behind Common.h share among themselves: the pieces the
// whole-file tools and the listings are built from. No engine includes it.

#ifndef DECLS_COMMONPARTS_H_
#define DECLS_COMMONPARTS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Common.h"

// The whole of the open file, as ReadWholeFile gives it; why, when given,
// gets the reason of a failure. A null file fails with the reason the
// failed open left.
std::unique_ptr<char[]> ReadOpenFile(TReadFile* file, int64_t* size,
                                     std::string* why = nullptr);

// The refusals both whole-file writes make before they touch anything:
// drEmptyName, drNullArgument, drBadLength, else drOk.
TDeclsResult CheckWholeFile(const std::string& name, const char* bytes,
                            int64_t length);

// The attribute sets the listings use.
constexpr int kListAll = faReadOnly | faHidden | faDirectory | faArchive;
constexpr int kListFiles = faReadOnly | faHidden | faArchive;
constexpr int kDescend = faDirectory;

// Whether a listing with attrs admits entry: unless it carries a special
// attribute (hidden, system, directory) that attrs does not hold. Entries
// that are neither files nor directories count as system entries.
bool Admitted(const TDirEntry& entry, int attrs);

// Enumerates the open directory dir into entries, in name order
// (CompareNames); false when it cannot be enumerated.
bool SortedEntries(TDirHandle& dir, std::vector<TDirEntry>* entries);

#endif  // DECLS_COMMONPARTS_H_
