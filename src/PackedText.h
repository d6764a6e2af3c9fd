// The text section of a packed decls file: its grammar, read once by
// TTextReader and handed to a visitor trunk by trunk, block by block and
// entry by entry, and the names its parts take in an unpacked tree. Nothing
// here touches a file system: unpack's writer, the name checks, the listing
// and the comparison of two files are visitors of the one reader.
//
// The text section runs to the end of the file: trunks, each a block count
// line and its blocks; a block is a name line, an id line, an entry count
// line and its entries; an entry is a number line, a length line L, exactly
// one line break, L - 1 content bytes and one separator byte of any value.

#ifndef DECLS_PACKEDTEXT_H_
#define DECLS_PACKEDTEXT_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Common.h"

// ---------------------------------------------------------------------------
// The names of an unpacked tree.

// The directory of trunk index (from 0): "%02lld", "00", "01", ... "100".
std::string TrunkDirName(int64_t index);

// The directory of a trunk's block index (from 1) below its trunk
// directory: "[%03lld]", the name with each '/' as the platform's
// separator (so the name makes nested directories), "_(", the id line as
// it stands, ")". "[001]art/sky_(5)".
std::string BlockDirPath(int64_t index, std::string_view name,
                         std::string_view id);

// Why unpack makes nothing of the block of index, name and id: a part of
// its directory that would leave the tree, or one that does not name on
// this platform what it spells ("a." landing in "a" on Windows, "CON"
// opening the console, a lead byte of the code page without its trail
// byte). Told of the name with its '/' as they stand, so that a lead byte
// before a '/' does not pair with a '\\'. Null when unpack can make it.
const char* BlockDirRefused(int64_t index, std::string_view name,
                            std::string_view id);

// The name of an entry file: the entry number (six digits at least, a
// minus sign among them), "_", marks when earlier entries of the block
// carried the same number (repeats of them), then the content length
// (eight digits at least) and ".txt". No repeats: "000007_00000003.txt".
// One to nine: as many '!' ("000007_!!00000003.txt"). From ten on: ten '!'
// and a ten-digit number counting down from 9999999999, then "_"
// ("000007_!!!!!!!!!!9999999999_00000003.txt"); past 10,000,000,009
// repeats eleven '!' and nineteen digits. The names of one number sort
// (CompareNames) in the reverse of the order their entries came in.
std::string EntryFileName(int32_t number, uint64_t repeats, int64_t length);
// The same name appended to *name, for a caller that makes many of them.
void AppendEntryFileName(std::string* name, int32_t number, uint64_t repeats,
                         int64_t length);
// Appends value in decimal ("%llu").
void AppendDecimal(std::string* out, uint64_t value);

// Whether name is one that unpack gives an entry file (EntryFileName), or
// that older versions gave it, with one '!' for every repeat of its
// number: the entry number as "%06d" spells it, "_", the marks (and code)
// of its repeats, a length of eight digits at least below 2^31 - 1, and
// ".txt". The length need not be the file's: an entry edited since keeps
// its name. Pack takes any name with a number before its first "_"; the
// others, an editor's backup ("000007_00000003.txt~") among them, are
// entries all the same.
bool UnpackWritesEntryName(const std::string& name);
// The same test, giving in *length the length the name holds when it is
// one that unpack writes.
bool EntryNameLength(const std::string& name, int32_t* length);

// ---------------------------------------------------------------------------
// The reader.

// Counts, within one block of a text section, how often each entry number
// came before (the repeats of EntryFileName), so that a repeated number
// gets a file of its own instead of replacing the earlier one. Entries in
// descending order with equal numbers side by side, as the packer writes
// them, or in ascending order, are counted with no memory at all. A block
// in any other order is counted window by window: the numbers of the
// entries ahead are gathered into a table, as many as its room holds,
// their earlier entries are counted by reading the block again from its
// first entry, and then the window is counted on. The room grows with the
// text left from the block on (a sixteenth of it, and 4 MiB more), so that
// a block of any size takes a few dozen windows at most: the time stays in
// proportion to the block, the memory to a small part of the file.
class TRepeatCounter {
 public:
  // room: the bytes the table may take, for a fixed room; 0 for the one
  // that grows with the text.
  explicit TRepeatCounter(size_t room = 0);
  ~TRepeatCounter();
  TRepeatCounter(const TRepeatCounter&) = delete;
  TRepeatCounter& operator=(const TRepeatCounter&) = delete;

  // A new block of a text section that ends at end, whose first entry is
  // at first; entries is its count line (negative: as many as the text
  // holds).
  void Reset(const char* first, const char* end, int32_t entries);
  // How many entries of this block carried number before the one at at,
  // the next entry, which the caller has just read. Throws std::bad_alloc
  // when the table cannot be had.
  uint64_t Count(int32_t number, const char* at);

 private:
  class TCounts;
  void Gather(const char* at);

  const size_t fixedRoom_;
  const char* first_ = nullptr;
  const char* end_ = nullptr;
  int32_t entries_ = 0;
  uint64_t seen_ = 0;  // entries counted in this block, this one included
  bool ordered_ = true;
  int rising_ = 0;  // 1 ascending, -1 descending, 0 not known yet
  int32_t last_ = 0;
  uint64_t run_ = 0;
  uint64_t windowLeft_ = 0;
  size_t room_ = 0;  // slots the table may grow to
  std::unique_ptr<TCounts> table_;
};

// A trunk as the reader meets it: before its first block.
struct TTrunkText {
  int64_t Index;   // from 0; 64 bits, so billions of trunks never wrap
  int32_t Blocks;  // its count line; negative: as many as follow
};

// A block, once its name and id lines are read and before its entry count
// line is: the views point into the text.
struct TBlockText {
  int64_t Trunk;
  int64_t Index;          // from 1 in each trunk
  std::string_view Name;  // the name line, '/' between the name's parts
  std::string_view Id;    // the id line as it stands
  const char* At;         // the name line
};

// An entry: the views point into the text.
struct TEntryText {
  int32_t Number;
  // Earlier entries of the block with the same number (EntryFileName's).
  uint64_t Repeats;
  const char* Contents;
  int64_t Count;     // content bytes, below 2^31
  const char* At;    // the number line
  const char* Next;  // past the separator byte; null when the text ends
};

// Where the grammar does not hold: drBadTextSection (a count, number or
// length line that does not convert, or a line or the contents the counts
// call for are missing) or drBadLength (a length line below 1); Offset is
// that of the line or contents in the text (its length when the text
// ended), and What says what is wrong.
struct TTextFault {
  TDeclsResult Code = drOk;
  int64_t Offset = 0;
  const char* What = "";
};

// The reason a failure line gives for fault, with its offset in the whole
// packed file, whose header and float table come before the text: "the
// length line is below 1 at byte 31".
std::string TextFaultReason(const TTextFault& fault, uint32_t floatCount);

// Told of the text as the reader walks it. Each call may end the walk by
// returning false; the visitor keeps why.
class TTextVisitor {
 public:
  virtual ~TTextVisitor() = default;
  virtual bool Trunk(const TTrunkText&) { return true; }
  virtual bool Block(const TBlockText&) { return true; }
  virtual bool Entry(const TEntryText&) { return true; }
  // After the last entry of the block that Block told of; also when the
  // grammar fails inside that block, before the walk ends with the fault,
  // so that a visitor can finish what it began of it. Its result is then
  // passed over.
  virtual bool EndBlock() { return true; }
};

// How a walk ended.
enum class TTextEnd {
  kWhole,    // the text was read to its end
  kStopped,  // the visitor ended it
  kFault,    // the grammar does not hold: see Fault()
};

class TTextReader {
 public:
  // The text section text, length bytes, held without terminator; it
  // stays unchanged while the reader reads it.
  TTextReader(const char* text, int64_t length)
      : text_(text), end_(text + length), fetched_(text) {}

  // Walks the whole text section. An empty text holds no trunk. Throws
  // std::bad_alloc where the counting of repeats cannot have its table.
  TTextEnd Read(TTextVisitor& visitor);
  // Walks text as one block of trunk (from 0) with its index (from 1): a
  // name line, an id line, an entry count line and as many entries, the
  // last separator byte optional. The chunk of a block gathered by pack
  // reads so.
  TTextEnd ReadBlock(int64_t trunk, int64_t index, TTextVisitor& visitor);

  const TTextFault& Fault() const { return fault_; }

 private:
  // Reads the block whose name line is at *cursor; *cursor ends past it
  // (null when the text ends).
  TTextEnd Block(int64_t trunk, int64_t index, const char** cursor,
                 TTextVisitor& visitor);
  TTextEnd Fail(TDeclsResult code, const char* at, const char* what);
  // Asks for the text a little past at to be brought into the cache: the
  // walk goes on there, and where it lands next in a long text is known
  // only once the line before is read.
  void FetchAhead(const char* at);

  const char* const text_;
  const char* const end_;
  const char* fetched_;  // the text before it was asked for
  TTextFault fault_;
  std::unique_ptr<TRepeatCounter> repeats_;
};

// Unpack's name checks as a visitor: the walk ends at the first block
// whose directory unpack refuses (BlockDirRefused), drCreateDirFailed
// noted in Found on the directory's path below the tree. The visitors that
// make, list or compare what unpack writes derive from it.
class TBlockNameCheck : public TTextVisitor {
 public:
  bool Trunk(const TTrunkText& trunk) override;
  bool Block(const TBlockText& block) override;

  // Of the trunk and block last told of and let through.
  const std::string& TrunkName() const { return trunk_; }
  const std::string& BlockPath() const { return path_; }  // below the trunk
  const std::string& Shown() const { return shown_; }     // below the tree

  TFailure Found;

 private:
  std::string trunk_;
  std::string path_;
  std::string shown_;
};

#endif  // DECLS_PACKEDTEXT_H_
