// The reader of a mod folder: the change from a tree or packed file A to
// another, B, as "d A B MOD" writes it.
//
// MOD/_mod.txt holds the lines d printed after "  Comparing files...": a
// line for each difference (its letter, TAB, the path, LF), then the
// summary line. MOD/_identity.txt holds, for each difference line in the
// same order, what d matched the entry by:
//
//   E<TAB>trunk<TAB>occurrence<TAB>number<TAB>repeats<TAB>id<TAB>name
//   B<TAB>trunk<TAB>occurrence<TAB><TAB><TAB>id<TAB>name  (a block, no entry)
//   R<TAB>trunk<TAB>occurrence<TAB><TAB><TAB>id<TAB>name  (a moved block)
//   F                                                     (the floats)
//
// trunk is the place among the trunks that hold a block, occurrence the
// block's place among the blocks of its trunk of the same name and id,
// number and repeats the entry's (EntryFileName's), id the id as pack
// writes it, name the block name line ('/' between its parts). B's
// version of an entry changed or added stands at MOD/<path>, A's of one
// changed or removed at MOD/_base/<path>; the floats' at MOD/_floats.txt
// and MOD/_base/_floats.txt, as unpack writes a float file.

#ifndef DECLS_MODFOLDER_H_
#define DECLS_MODFOLDER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "Common.h"

// One difference line of a mod folder, with its identity and versions.
struct TModLine {
  char Letter = 0;  // 'M', 'A', 'D' or 'R', as d printed it
  char What = 0;    // 'E' an entry, 'B' a block without entries, 'F' the
                    // floats, 'R' a moved block
  // The path on the line, each '/' or '\\' as this platform's separator.
  std::string Path;
  int64_t Trunk = 0;
  int64_t Occurrence = 0;
  int32_t Number = 0;
  uint64_t Repeats = 0;
  int32_t Id = 0;
  std::string Name;
  // The versions the line calls for: B's (Mod) for M and A, A's (Base) for
  // M and D. An entry's are as pack reads them (CR bytes dropped, cut at a
  // NUL); the floats' are the float files' bytes as they are, and a float
  // file that is not there is an empty text.
  std::string Mod;
  std::string Base;

  // The block's identity as TDiffBlock::Key spells it: name, LF, id.
  std::string Key() const { return Name + '\n' + std::to_string(Id); }
};

// Reads the mod folder dir whole: both lists, checked against each other,
// and every version they call for. drOk with *lines filled; otherwise,
// noted in *failure on the file concerned (below dir as given):
// drDirNotFound (dir is not a directory), drReadFailed (_mod.txt,
// _identity.txt or a version file is missing or cannot be read whole),
// drBadTextSection (a line of either list is malformed, or the two do not
// agree line for line), drBadName (a path that leaves the folder through a
// ".." part), drOutOfMemory. Nothing is read through a link below dir.
TDeclsResult ReadModFolder(const std::string& dir, std::vector<TModLine>* lines,
                           TFailure* failure);

// The contents of an entry as pack reads its file: cut at the first NUL,
// CR bytes dropped.
std::string AsPackReads(const std::string& bytes);

#endif  // DECLS_MODFOLDER_H_
