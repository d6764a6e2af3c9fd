#include "PackedText.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <vector>

#include "BlockNames.h"
#include "platform/Paths.h"
#include "platform/Strings.h"

namespace {

// Whether every component of path, a name below the tree, names on this
// platform exactly what it spells (NameFitsPlatform).
bool PartsFitPlatform(const std::string& path) {
  const TNameChars chars = NameChars();
  for (size_t start = 0;; ++start) {
    const size_t end = NextDelim(path, start, chars);
    if (!NameFitsPlatform(path.substr(start, end - start)))
      return false;
    if (end == path.size())
      return true;
    start = end;
  }
}

// The start of the line after the one at p when exactly one line break
// (LF, CR LF or a lone CR) is passed, so that the next line may be empty:
// end when the text ends at the end of the buffer, null when a NUL ends it.
const char* PassOneLineBreak(const char* p, const char* end) {
  p += LineLength(p, end);
  if (p == end)
    return end;
  if (*p == '\0')
    return nullptr;
  if (*p == '\r' && p + 1 < end && p[1] == '\n')
    return p + 2;
  return p + 1;
}

// One entry of the text section as the walk reads it.
struct TEntryRead {
  int32_t Number;
  const char* Contents;
  int64_t Count;     // content bytes
  const char* Next;  // past the separator byte; null when the text ends
  // When the entry cannot be read: where in the text, and why.
  const char* FailedAt;
  const char* Why;
};

// Reads the entry at cursor: the number line, the length line, exactly one
// line break (LF, CR LF or CR, so contents may begin with LF or CR), the
// contents and one separator byte of any value. drBadTextSection when a
// line or the contents are not there, drBadLength for a length below 1.
TDeclsResult ReadEntry(const char* cursor, const char* end, TEntryRead* entry) {
  auto fail = [&](TDeclsResult code, const char* at, const char* why) {
    entry->FailedAt = at;
    entry->Why = why;
    return code;
  };
  int32_t length;
  if (!ScanInt(cursor, end, &entry->Number))
    return fail(drBadTextSection, cursor, "the entry number line is no number");
  cursor = NextLine(cursor, end);
  if (!ScanInt(cursor, end, &length))
    return fail(drBadTextSection, cursor, "the length line is no number");
  if (length < 1)
    return fail(drBadLength, cursor, "the length line is below 1");
  const char* contents = PassOneLineBreak(cursor, end);
  if (contents == nullptr)
    return fail(drBadTextSection, cursor + LineLength(cursor, end),
                "a NUL byte ends the text section before an entry");
  const int64_t count = static_cast<int64_t>(length) - 1;
  const int64_t left = end - contents;
  if (count > left)
    return fail(drBadTextSection, contents,
                "the text section ends inside the entry");
  entry->Contents = contents;
  entry->Count = count;
  entry->Next = length < left ? contents + length : nullptr;
  return drOk;
}

constexpr size_t kFixedRoom = size_t{4} << 20;

}  // namespace

// Entry numbers and how often each was met, in a table that grows up to
// the room it is given. Eight bits for each slot, one set by each number
// held, answer most questions about a number not held without a look into
// the table, which is far larger than a cache.
class TRepeatCounter::TCounts {
 public:
  // A slot: its number, its count, and its bits.
  static constexpr size_t kSlotBytes = sizeof(int32_t) + sizeof(uint64_t) + 1;

  // Empty again; a table that grew goes back to its first size.
  void Clear() {
    if (keys_.size() != kFirstSlots) {
      std::vector<int32_t>(kFirstSlots).swap(keys_);
      std::vector<uint64_t>(kFirstSlots).swap(counts_);
      std::vector<uint64_t>(kFirstSlots / 8).swap(bits_);
    } else {
      std::fill(counts_.begin(), counts_.end(), 0);
      std::fill(bits_.begin(), bits_.end(), 0);
    }
    held_ = 0;
  }
  // Holds key; false when it is new and the table, at most three quarters
  // full, may not grow past room slots.
  bool Add(int32_t key, size_t room) {
    if (Find(key) != nullptr)
      return true;
    if (4 * (held_ + 1) > 3 * keys_.size()) {
      // Twice as large, or as large as the room leaves.
      const size_t slots = std::min(2 * keys_.size(), room / 64 * 64);
      if (slots <= keys_.size())
        return false;
      Grow(slots);
    }
    Put(key, 1);
    ++held_;
    return true;
  }
  // Counts one more of key, when it is held.
  void Met(int32_t key) {
    if (!HasBit(key))
      return;
    if (uint64_t* count = Find(key))
      ++*count;
  }
  // The count of key (which is held), then one more.
  uint64_t Next(int32_t key) { return (*Find(key))++ - 1; }

 private:
  static constexpr size_t kFirstSlots = 1024;

  // The slot where the search for key begins, and its bit: the high bits
  // of two multiplicative hashes, scaled to the table.
  size_t Home(int32_t key) const {
    uint64_t hash =
        static_cast<uint32_t>(static_cast<uint32_t>(key) * 2654435761u);
    return static_cast<size_t>(hash * keys_.size() >> 32);
  }
  size_t Bit(int32_t key) const {
    uint64_t hash =
        static_cast<uint32_t>(static_cast<uint32_t>(key) * 0x85EBCA77u);
    return static_cast<size_t>(hash * (64 * bits_.size()) >> 32);
  }
  bool HasBit(int32_t key) const {
    const size_t bit = Bit(key);
    return (bits_[bit / 64] >> (bit % 64)) & 1;
  }
  // A held count is one more than the count, so that 0 marks a free slot.
  uint64_t* Find(int32_t key) {
    size_t i = Home(key);
    while (counts_[i] != 0) {
      if (keys_[i] == key)
        return &counts_[i];
      i = i + 1 == keys_.size() ? 0 : i + 1;
    }
    return nullptr;
  }
  void Put(int32_t key, uint64_t count) {
    size_t i = Home(key);
    while (counts_[i] != 0)
      i = i + 1 == keys_.size() ? 0 : i + 1;
    keys_[i] = key;
    counts_[i] = count;
    const size_t bit = Bit(key);
    bits_[bit / 64] |= uint64_t{1} << (bit % 64);
  }
  // slots is a multiple of 64, so that the bits fill whole words.
  void Grow(size_t slots) {
    std::vector<int32_t> keys(slots);
    std::vector<uint64_t> counts(slots);
    std::vector<uint64_t> bits(slots / 64 * 8);
    keys.swap(keys_);
    counts.swap(counts_);
    bits.swap(bits_);
    for (size_t k = 0; k < keys.size(); ++k)
      if (counts[k] != 0)
        Put(keys[k], counts[k]);
  }

  std::vector<int32_t> keys_;
  std::vector<uint64_t> counts_;
  std::vector<uint64_t> bits_;  // eight bits for each slot
  size_t held_ = 0;
};

TRepeatCounter::TRepeatCounter(size_t room)
    : fixedRoom_(room), table_(std::make_unique<TCounts>()) {}

TRepeatCounter::~TRepeatCounter() = default;

void TRepeatCounter::Reset(const char* first, const char* end,
                           int32_t entries) {
  first_ = first;
  end_ = end;
  entries_ = entries;
  seen_ = 0;
  ordered_ = true;
  rising_ = 0;
  windowLeft_ = 0;
  const size_t bytes = fixedRoom_ > 0
                           ? fixedRoom_
                           : kFixedRoom + static_cast<size_t>(end - first) / 16;
  room_ = bytes / TCounts::kSlotBytes;
}

uint64_t TRepeatCounter::Count(int32_t number, const char* at) {
  ++seen_;
  if (ordered_) {
    if (seen_ == 1) {
      last_ = number;
      run_ = 0;
      return 0;
    }
    if (number == last_)
      return ++run_;
    // The first change of number sets the direction; every later one must
    // go the same way for equal numbers to stand side by side.
    const int direction = number > last_ ? 1 : -1;
    if (rising_ == 0)
      rising_ = direction;
    if (direction == rising_) {
      last_ = number;
      run_ = 0;
      return 0;
    }
    ordered_ = false;
  }
  if (windowLeft_ == 0)
    Gather(at);
  --windowLeft_;
  return table_->Next(number);
}

void TRepeatCounter::Gather(const char* at) {
  // The window: the numbers of the entries from at on, as many as the room
  // holds and no more than the count line leaves; then the earlier entries
  // of the block, counted for them.
  table_->Clear();
  const char* cursor = at;
  TEntryRead entry;
  windowLeft_ = 0;
  while ((entries_ < 0 ||
          seen_ + windowLeft_ <= static_cast<uint64_t>(entries_)) &&
         cursor != nullptr && ReadEntry(cursor, end_, &entry) == drOk &&
         table_->Add(entry.Number, room_)) {
    ++windowLeft_;
    cursor = entry.Next;
  }
  for (cursor = first_; cursor != at && cursor != nullptr;
       cursor = entry.Next) {
    if (ReadEntry(cursor, end_, &entry) != drOk)
      break;
    table_->Met(entry.Number);
  }
}

namespace {

// Appends magnitude in decimal as printf's "%0*lld" spells it for width,
// a minus sign in front where negative: zeros between the sign and the
// digits, up to width characters in all.
void AppendPadded(std::string* out, uint64_t magnitude, bool negative,
                  int width) {
  char text[24];
  char* const end = text + sizeof text;
  char* at = end;
  do {
    *--at = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  const int digits = width - (negative ? 1 : 0);
  while (end - at < digits)
    *--at = '0';
  if (negative)
    *--at = '-';
  out->append(at, static_cast<size_t>(end - at));
}

void AppendPadded(std::string* out, int64_t value, int width) {
  const bool negative = value < 0;
  AppendPadded(out,
               negative ? 0 - static_cast<uint64_t>(value)
                        : static_cast<uint64_t>(value),
               negative, width);
}

}  // namespace

std::string EntryFileName(int32_t number, uint64_t repeats, int64_t length) {
  std::string name;
  AppendEntryFileName(&name, number, repeats, length);
  return name;
}

void AppendEntryFileName(std::string* name, int32_t number, uint64_t repeats,
                         int64_t length) {
  // The marks sort before any digit, more of them before fewer, and a
  // number that counts down sorts before a larger one of the same width:
  // so every repeat sorts before the entries of its number that came
  // earlier, and the packer, which writes the entries of one number from
  // the last name to the first, writes them back in the file's order. The
  // first nine repeats are marked as older versions marked them.
  constexpr uint64_t kMarksAlone = 9;
  constexpr uint64_t kShortCodes = 10000000000ull;            // ten digits
  constexpr uint64_t kLastLongCode = 9999999999999999999ull;  // nineteen
  AppendPadded(name, static_cast<int64_t>(number), 6);
  name->push_back('_');
  if (repeats <= kMarksAlone) {
    name->append(static_cast<size_t>(repeats), '!');
  } else if (repeats - kMarksAlone - 1 < kShortCodes) {
    name->append(kMarksAlone + 1, '!');
    AppendPadded(name, kShortCodes - 1 - (repeats - kMarksAlone - 1), false,
                 10);
    name->push_back('_');
  } else {
    // Beyond what any file system holds in one directory; a text section
    // has fewer than 2^63 entries, which nineteen digits count.
    uint64_t past = repeats - kMarksAlone - 1 - kShortCodes;
    name->append(kMarksAlone + 2, '!');
    AppendPadded(name, kLastLongCode - std::min<uint64_t>(past, kLastLongCode),
                 false, 19);
    name->push_back('_');
  }
  AppendPadded(name, length, 8);
  name->append(".txt");
}

void AppendDecimal(std::string* out, uint64_t value) {
  AppendPadded(out, value, false, 1);
}

namespace {

// Whether the bytes of name from begin to end spell "%08lld" of a length
// an entry can have (less than 2^31 - 1): eight digits at least, no zero
// before more. *length receives it.
bool IsLengthText(const std::string& name, size_t begin, size_t end,
                  int32_t* length) {
  const size_t count = end - begin;
  if (count < 8 || count > 10 || (count > 8 && name[begin] == '0'))
    return false;
  int64_t value = 0;
  for (size_t i = begin; i < end; ++i) {
    if (name[i] < '0' || name[i] > '9')
      return false;
    value = value * 10 + (name[i] - '0');
  }
  if (value >= INT32_MAX)
    return false;
  *length = static_cast<int32_t>(value);
  return true;
}

}  // namespace

bool UnpackWritesEntryName(const std::string& name) {
  int32_t length;
  return EntryNameLength(name, &length);
}

bool EntryNameLength(const std::string& name, int32_t* length) {
  static const char kExtension[] = ".txt";
  constexpr size_t kExtensionLength = sizeof kExtension - 1;
  if (name.size() <= kExtensionLength ||
      name.compare(name.size() - kExtensionLength, kExtensionLength,
                   kExtension) != 0)
    return false;
  // The number as "%06d" spells it.
  int32_t number;
  if (!EntryNumber(name, &number))
    return false;
  const size_t cut = name.find('_');
  // Spelled as unpack spells it; short enough to make no allocation.
  std::string spelled;
  AppendPadded(&spelled, static_cast<int64_t>(number), 6);
  if (name.compare(0, cut, spelled) != 0)
    return false;
  size_t at = cut + 1;
  size_t marks = 0;
  while (name[at] == '!') {
    ++marks;
    ++at;
  }
  const size_t end = name.size() - kExtensionLength;
  // As many marks as the entry has repeats: up to nine now, any number in
  // older versions.
  if (IsLengthText(name, at, end, length))
    return true;
  // Ten marks and a code of ten digits, or eleven and one of nineteen.
  if (marks != 10 && marks != 11)
    return false;
  const size_t digits = marks == 10 ? 10 : 19;
  if (end - at < digits + 1 || name[at + digits] != '_')
    return false;
  for (size_t i = at; i < at + digits; ++i)
    if (name[i] < '0' || name[i] > '9')
      return false;
  return IsLengthText(name, at + digits + 1, end, length);
}

std::string TrunkDirName(int64_t index) {
  char name[32];
  snprintf(name, sizeof name, "%02lld", static_cast<long long>(index));
  return name;
}

std::string BlockDirPath(int64_t index, std::string_view name,
                         std::string_view id) {
  char number[32];
  snprintf(number, sizeof number, "[%03lld]", static_cast<long long>(index));
  std::string path = number;
  path.append(name.data(), name.size());
  // A '/' is never a trail byte of a code page, so each one is a separator.
  std::replace(path.end() - static_cast<std::ptrdiff_t>(name.size()),
               path.end(), '/', kPathDelim);
  path += "_(";
  path.append(id.data(), id.size());
  path += ')';
  return path;
}

const char* BlockDirRefused(int64_t index, std::string_view name,
                            std::string_view id) {
  char number[32];
  snprintf(number, sizeof number, "[%03lld]", static_cast<long long>(index));
  std::string path = number;
  path.append(name.data(), name.size());
  path += "_(";
  path.append(id.data(), id.size());
  path += ')';
  if (HasParentPart(path, 0))
    return "a \"..\" part would leave the directory";
  if (!PartsFitPlatform(path))
    return "a name this system cannot hold as it is spelled";
  return nullptr;
}

bool TBlockNameCheck::Trunk(const TTrunkText& trunk) {
  trunk_ = TrunkDirName(trunk.Index);
  return true;
}

bool TBlockNameCheck::Block(const TBlockText& block) {
  path_ = BlockDirPath(block.Index, block.Name, block.Id);
  shown_ = trunk_ + kPathDelim + path_;
  if (const char* why = BlockDirRefused(block.Index, block.Name, block.Id)) {
    Found.InDir(drCreateDirFailed, shown_, why);
    return false;
  }
  return true;
}

std::string TextFaultReason(const TTextFault& fault, uint32_t floatCount) {
  const int64_t offset =
      8 + 4 * static_cast<int64_t>(floatCount) + fault.Offset;
  return std::string(fault.What) + " at byte " + std::to_string(offset);
}

TTextEnd TTextReader::Fail(TDeclsResult code, const char* at,
                           const char* what) {
  fault_.Code = code;
  fault_.Offset = (at != nullptr ? at : end_) - text_;
  fault_.What = what;
  return TTextEnd::kFault;
}

void TTextReader::FetchAhead(const char* at) {
  // Far enough ahead for the memory to answer before the walk is there,
  // near enough that what is asked for is still in the cache then.
  constexpr ptrdiff_t kAhead = 4 << 10;
  constexpr ptrdiff_t kLine = 64;
  if (fetched_ - at >= kAhead / 2 || fetched_ >= end_)
    return;
  if (fetched_ < at)
    fetched_ = at;
  const char* const until = end_ - at > kAhead ? at + kAhead : end_;
  for (; fetched_ < until; fetched_ += kLine) {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(fetched_);
#endif
  }
}

TTextEnd TTextReader::Read(TTextVisitor& visitor) {
  fault_ = TTextFault();
  if (!repeats_)
    repeats_ = std::make_unique<TRepeatCounter>();
  const int64_t length = end_ - text_;
  const char* cursor = length > 0 ? text_ : nullptr;
  for (int64_t trunk = 0;; ++trunk) {
    if (cursor == nullptr)
      return TTextEnd::kWhole;
    int32_t blocks;
    if (!ScanInt(cursor, end_, &blocks))
      return Fail(drBadTextSection, cursor,
                  "the block count line is no number");
    // The first block's name line follows after exactly one line break, so
    // an empty name there (as the packer writes it) stays empty.
    if (blocks != 0) {
      cursor = PassOneLineBreak(cursor, end_);
      if (cursor == end_)
        cursor = nullptr;
    } else {
      cursor = NextLine(cursor, end_);
    }
    if (!visitor.Trunk(TTrunkText{trunk, blocks}))
      return TTextEnd::kStopped;
    // A negative count never runs out: blocks are read until a line fails
    // or the text ends. The same holds for the entry count of a block.
    for (int64_t block = 1; blocks < 0 || block <= blocks; ++block) {
      const TTextEnd ended = Block(trunk, block, &cursor, visitor);
      if (ended != TTextEnd::kWhole)
        return ended;
    }
    // Another trunk follows only when at least two bytes remain and the
    // first is not NUL.
    if (cursor == nullptr || cursor - text_ >= length - 1 || *cursor == '\0')
      return TTextEnd::kWhole;
  }
}

TTextEnd TTextReader::ReadBlock(int64_t trunk, int64_t index,
                                TTextVisitor& visitor) {
  fault_ = TTextFault();
  if (!repeats_)
    repeats_ = std::make_unique<TRepeatCounter>();
  const char* cursor = end_ > text_ ? text_ : nullptr;
  return Block(trunk, index, &cursor, visitor);
}

TTextEnd TTextReader::Block(int64_t trunk, int64_t index, const char** at,
                            TTextVisitor& visitor) {
  const char* cursor = *at;
  if (cursor == nullptr)
    return Fail(drBadTextSection, cursor,
                "the text section ends before a block's name line");
  TBlockText block{trunk, index,
                   std::string_view(cursor, LineLength(cursor, end_)),
                   std::string_view(), cursor};
  cursor = NextLine(cursor, end_);
  if (cursor == nullptr)
    return Fail(drBadTextSection, cursor,
                "the text section ends before a block's id line");
  block.Id = std::string_view(cursor, LineLength(cursor, end_));
  if (!visitor.Block(block))
    return TTextEnd::kStopped;
  cursor = NextLine(cursor, end_);
  int32_t entries;
  if (!ScanInt(cursor, end_, &entries)) {
    visitor.EndBlock();
    return Fail(drBadTextSection, cursor, "the entry count line is no number");
  }
  cursor = NextLine(cursor, end_);
  repeats_->Reset(cursor, end_, entries);
  for (int64_t entry = 0; entries < 0 || entry < entries; ++entry) {
    FetchAhead(cursor);
    TEntryRead read;
    const TDeclsResult status = ReadEntry(cursor, end_, &read);
    if (status != drOk) {
      visitor.EndBlock();
      return Fail(status, read.FailedAt, read.Why);
    }
    const TEntryText text{read.Number,   repeats_->Count(read.Number, cursor),
                          read.Contents, read.Count,
                          cursor,        read.Next};
    if (!visitor.Entry(text))
      return TTextEnd::kStopped;
    cursor = read.Next;
  }
  *at = cursor;
  return visitor.EndBlock() ? TTextEnd::kWhole : TTextEnd::kStopped;
}
