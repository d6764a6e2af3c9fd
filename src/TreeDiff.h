// The comparison of two packed files or trees by what their entries are:
// each side is read as it would be packed (a packed file as unpacking it
// and packing the tree again would give it back, a tree as the packer
// gathers it), and the entries of the two are matched by identity:
//
// - the trunk: its place among the trunks that hold a block, from 0 (pack
//   writes nothing for a trunk without blocks, and the numbers of a tree's
//   trunk directories only order them: trunks 00 and 05 pack as 00 and 01
//   do);
// - the block: its name and id as pack writes them; blocks of a trunk that
//   share both are matched in their order;
// - the entry: its number, and its place among the entries of that number
//   in its block (the repeats of EntryFileName).
//
// The block index of a directory name and the length in an entry file's
// name are no part of it. The comparison finds no difference exactly when
// the two sides pack to the same bytes: the contents are compared as pack
// reads them (cut at a NUL, CR bytes dropped), the floats as they come back
// from the float file, and a block that keeps its entries but stands
// elsewhere among the matched blocks of its trunk is told as moved.

#ifndef DECLS_TREEDIFF_H_
#define DECLS_TREEDIFF_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Common.h"
#include "Declsinfo.h"
#include "platform/Mutex.h"

class TDeclsPacker;
class TDeclsUnpacker;
class TFloatTable;
class TTreeAgainst;

enum class TDiffKind {
  kChanged,  // in both, with other contents (or the floats differ)
  kAdded,    // in B alone
  kRemoved,  // in A alone
  kMoved,    // a block in both, at another place among its trunk's
};

// A block of one side.
struct TDiffBlock {
  int64_t Trunk = 0;  // its trunk's place among those that hold a block
  int64_t Place = 0;  // its place in that trunk, from 0
  // The identity: the name line, LF, the id as pack writes it; empty on a
  // packed side read without its keys (TDiffKeys::kWhereNeeded).
  std::string Key;
  // Of a packed file: the trunk and block index unpack names the
  // directory by, and the name and id lines as they stand there.
  int64_t TrunkIndex = 0;
  int64_t Index = 0;
  std::string_view Name;
  std::string_view Id;
  const char* At = nullptr;  // the name line
  // Of a tree: the block as the packer gathered it.
  const TDeclsTextFiles* Files = nullptr;
  // The block's text from its name line to the end of its last entry's
  // contents, as a chunk holds it; empty where it is not known. Two blocks
  // of the same text hold the same entries. A tree's block that a
  // TTreeAgainst let go of reads it from the held side.
  std::string_view Text;
};

// An entry of a block; the views point into the side's text.
struct TDiffEntry {
  int32_t Number = 0;
  uint64_t Repeats = 0;  // earlier entries of the block with this number
  const char* Contents = nullptr;
  int64_t Count = 0;      // content bytes
  std::string_view File;  // of a tree: the file, below the block directory
};

// Which keys of its blocks a packed side makes as it is read.
enum class TDiffKeys {
  kAll,
  // None: the comparison makes those it needs, for the trunks where the
  // two sides do not hold the same names and ids in the same order.
  kWhereNeeded,
};

// One side of a comparison; it holds views into what it was made from,
// which must stay as it is meanwhile.
class TDiffSide {
 public:
  // The packed file unpacker loaded. Its text is walked once, with the
  // checks unpack makes before it writes anything: drOk, the grammar's
  // fault (drBadTextSection, drBadLength), drCreateDirFailed for a block
  // directory unpack refuses, or drOutOfMemory, noted in *failure on the
  // file.
  TDeclsResult Packed(const TDeclsUnpacker& unpacker, TFailure* failure,
                      TDiffKeys keys = TDiffKeys::kAll);
  // The tree packer assembled, its entry files kept (KeepsEntryFiles):
  // drOk, or drNoData for a block directory without entry files, which
  // pack refuses, noted in *failure below the tree. against, when given,
  // is the sink the tree was assembled with: the texts of the blocks it
  // let go of are read from its held side, which must then stay as it is.
  TDeclsResult Tree(const TDeclsPacker& packer, TFailure* failure,
                    const TTreeAgainst* against = nullptr);

  bool IsTree() const { return tree_ != nullptr; }
  // The blocks, trunk by trunk.
  const std::vector<std::vector<TDiffBlock>>& Trunks() const { return trunks_; }
  // The entries of block in the order pack writes them: descending by
  // number, the entries of one number in their order.
  void Entries(const TDiffBlock& block, std::vector<TDiffEntry>* out) const;
  // Whether the contents of entry are as pack reads them; a packed file's
  // may hold a NUL or CR bytes, which pack would not take.
  bool Raw() const { return !IsTree(); }

  // The path below the tree of the block's directory, and of an entry's
  // file: for a tree the real ones, for a packed file those that unpack
  // writes. The platform's separator between the parts.
  std::string BlockPath(const TDiffBlock& block) const;
  std::string EntryPath(const TDiffBlock& block, const TDiffEntry& entry) const;

  // The floats as they would be packed.
  uint64_t FloatCount() const { return floatCount_; }
  float Float(uint64_t index) const;

 private:
  std::vector<std::vector<TDiffBlock>> trunks_;
  const TDeclsUnpacker* packed_ = nullptr;
  const TDeclsPacker* tree_ = nullptr;
  const char* textEnd_ = nullptr;
  uint64_t floatCount_ = 0;
};

// The sink of a tree assembled to be compared with a side held meanwhile
// (TDeclsPacker::Sink): a block whose chunk holds the same bytes as a
// block of the held side of its name and id lets its chunk go, and is
// read from the held side's bytes instead; the others keep theirs. So
// what the tree holds once assembled is its entry files' names and the
// blocks no block of the held side holds as they are.
class TTreeAgainst : public TBlockSink {
 public:
  // held must stay as it is while the sink is used.
  explicit TTreeAgainst(const TDiffSide& held);

  void Gathered(TDeclsTextFiles& block) override;

  // The text of block once it is gathered: its own chunk, or the held
  // side's bytes it let go of for them. Empty for a block without entry
  // files.
  std::string_view Text(const TDeclsTextFiles& block) const;

 private:
  // The blocks of the held side that have a text, by key.
  std::unordered_map<std::string_view, std::vector<std::string_view>> byKey_;
  mutable TMutex mutex_;
  // The blocks let go of, and the held text each is the same as.
  std::unordered_map<const TDeclsTextFiles*, std::string_view> same_
      GUARDED_BY(mutex_);
};

// Told of each difference as the comparison finds it; each call may end
// the comparison by returning false.
class TDiffListener {
 public:
  virtual ~TDiffListener() = default;
  // The floats differ.
  virtual bool Floats() = 0;
  // The blocks a of A and b of B are the same block, at another place
  // among the matched blocks of their trunk.
  virtual bool Moved(const TDiffBlock& a, const TDiffBlock& b) = 0;
  // An entry changed (a and b given), was added (b alone) or removed (a
  // alone). An entry that is null stands for a whole block that holds
  // none.
  virtual bool Entry(TDiffKind kind, const TDiffBlock* a, const TDiffEntry* ea,
                     const TDiffBlock* b, const TDiffEntry* eb) = 0;
};

// Compares a with b, telling listener of every difference: the floats
// first, then trunk by trunk, in B's order of its blocks (the moved one
// before its entries, the entries as pack writes them), then the blocks of
// A that B does not hold, in A's order. False when the listener ended it.
// Throws std::bad_alloc when memory runs out.
bool CompareSides(const TDiffSide& a, const TDiffSide& b,
                  TDiffListener& listener);

#endif  // DECLS_TREEDIFF_H_
