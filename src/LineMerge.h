// The three-way merge of an entry's text by lines: the mod's text and the
// game's, each a change of the same base, made into one.
//
// A text is any bytes. Its lines end after each LF; a last line without
// one ends at the text's end, and is another line than the same bytes with
// an LF after them. A CR is a byte of its line like any other, so a merge
// never turns CR LF into LF or back, and NUL bytes are bytes too (where
// the diff programs take such a text for binary and refuse it, this merge
// gives what they give when told to read it as text).
//
// The merge is the one of diff3 -m -E, with the mod's text first, the
// base second and the game's third, given the same two line diffs (the
// mod's text against the base, the game's against the base): the lines
// between the changes come as they are; a run of changes of either side
// reaches as far as any change of the other side that overlaps it or
// touches it (a change that ends where the other begins, an insertion at
// either end of the other), and so does each it then reaches. A run that
// only one side changed takes that side's lines; one both sides made the
// same takes them once; otherwise it is a conflict:
//
//   <<<<<<< mod
//   the mod's lines
//   =======
//   the game's lines
//   >>>>>>> game
//
// each line of a side as its bytes are, so a last line without LF runs
// straight into the marker after it.
//
// The line diff is the shortest edit script that dtl finds, with each run
// of changes then moved along equal lines as GNU diff moves it: as far down
// as it goes, joining the runs it meets, and back up to where it last
// lined up with a change in the other text. Where two texts have more than
// one shortest edit script, dtl may pick another than GNU diff does; the
// merge then differs from diff3's (both are sound merges of the two sides).

#ifndef DECLS_LINEMERGE_H_
#define DECLS_LINEMERGE_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The lines of text, each with its LF, in order; none for an empty text.
std::vector<std::string_view> SplitLines(std::string_view text);

// A run of changed lines: the base's lines [BaseBegin, BaseEnd) (counted
// from 0) stand where the other text has its lines [OtherBegin, OtherEnd).
// An empty base range is an insertion before the base's line BaseBegin, an
// empty other range a deletion.
struct TLineChange {
  size_t BaseBegin;
  size_t BaseEnd;
  size_t OtherBegin;
  size_t OtherEnd;
};

// The changes that make base into other, in order, apart from each other
// by at least one equal line. Throws std::bad_alloc when memory runs out.
std::vector<TLineChange> DiffLines(std::string_view base,
                                   std::string_view other);

struct TMergedText {
  std::string Text;
  size_t Conflicts = 0;  // the conflicts bracketed in Text
};

// The merge of mod's and game's changes of base, as said above. Throws
// std::bad_alloc when memory runs out.
TMergedText MergeLines(std::string_view mod, std::string_view base,
                       std::string_view game);

#endif  // DECLS_LINEMERGE_H_
