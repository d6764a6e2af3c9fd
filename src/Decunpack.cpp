#include "Decunpack.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "FloatText.h"
#include "platform/FileStream.h"
#include "platform/FileSystem.h"
#include "platform/Strings.h"

namespace {

uint32_t LittleEndian32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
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
struct TEntryText {
  int32_t Number;
  const char* Contents;
  int64_t Count;     // content bytes
  const char* Next;  // past the separator byte; null when the text ends
};

// Reads the entry at cursor: the number line, the length line, exactly one
// line break (LF, CR LF or CR, so contents may begin with LF or CR), the
// contents and one separator byte of any value. drBadTextSection when a
// line or the contents are not there, drBadLength for a length below 1.
TDeclsResult ReadEntry(const char* cursor, const char* end, TEntryText* entry) {
  int32_t length;
  if (!ScanInt(cursor, end, &entry->Number))
    return drBadTextSection;
  cursor = NextLine(cursor, end);
  if (!ScanInt(cursor, end, &length))
    return drBadTextSection;
  if (length < 1)
    return drBadLength;
  const char* contents = PassOneLineBreak(cursor, end);
  if (contents == nullptr)
    return drBadTextSection;  // a NUL ends the text
  const int64_t count = static_cast<int64_t>(length) - 1;
  const int64_t left = end - contents;
  if (count > left)
    return drBadTextSection;
  entry->Contents = contents;
  entry->Count = count;
  entry->Next = length < left ? contents + length : nullptr;
  return drOk;
}

// Counts, within one block, how often each entry number came before, so
// that a repeated number gets a file of its own instead of replacing the
// earlier one. A packed file's entries come in descending order with equal
// numbers side by side; that is followed with no memory at all. A block out
// of that order is counted window by window: the numbers of the next
// kWindow entries are gathered, their earlier entries counted by reading
// the block again from its first entry, and then the window is counted on.
// The memory stays the same whatever the block holds; the time of such a
// block grows with the square of its entries over kWindow, small beside
// making as many files.
class TRepeatCounter {
 public:
  // A new block, whose first entry is at first; entries is its count line.
  void Reset(const char* first, const char* end, int32_t entries) {
    first_ = first;
    end_ = end;
    entries_ = entries;
    seen_ = 0;
    ordered_ = true;
    windowLeft_ = 0;
  }

  // How many entries of this block carried number before the one at at,
  // which the walk has just read.
  uint64_t Count(int32_t number, const char* at) {
    ++seen_;
    if (ordered_) {
      if (seen_ == 1 || number < last_) {
        last_ = number;
        run_ = 0;
        return 0;
      }
      if (number == last_)
        return ++run_;
      ordered_ = false;
    }
    if (windowLeft_ == 0)
      Gather(at);
    --windowLeft_;
    return table_.Next(number);
  }

 private:
  static constexpr uint32_t kWindow = 1 << 16;

  // Entry numbers and how often each was met; room for kWindow numbers.
  class TCounts {
   public:
    void Clear() {
      if (used_.empty()) {
        keys_.resize(kSlots);
        counts_.resize(kSlots);
        used_.resize(kSlots);
      }
      std::fill(used_.begin(), used_.end(), 0);
    }
    void Add(int32_t key) { Slot(key, true); }
    // Counts one more of key, when it is held.
    void Met(int32_t key) {
      uint64_t* count = Slot(key, false);
      if (count)
        ++*count;
    }
    // The count of key (which is held), then one more.
    uint64_t Next(int32_t key) { return (*Slot(key, false))++; }

   private:
    static constexpr uint32_t kSlots = 2 * kWindow;  // at most half full

    uint64_t* Slot(int32_t key, bool add) {
      uint32_t i = (static_cast<uint32_t>(key) * 2654435761u) & (kSlots - 1);
      while (used_[i]) {
        if (keys_[i] == key)
          return &counts_[i];
        i = (i + 1) & (kSlots - 1);
      }
      if (!add)
        return nullptr;
      used_[i] = 1;
      keys_[i] = key;
      counts_[i] = 0;
      return &counts_[i];
    }

    std::vector<int32_t> keys_;
    std::vector<uint64_t> counts_;
    std::vector<unsigned char> used_;
  };

  // Gathers the window that begins with the entry at at: the numbers of up
  // to kWindow entries from there (no more than the count line leaves),
  // each with the number of times it came before at in this block.
  void Gather(const char* at) {
    table_.Clear();
    const char* cursor = at;
    TEntryText entry;
    windowLeft_ = 0;
    while (windowLeft_ < kWindow &&
           (entries_ < 0 ||
            seen_ + windowLeft_ <= static_cast<uint64_t>(entries_)) &&
           cursor != nullptr && ReadEntry(cursor, end_, &entry) == drOk) {
      table_.Add(entry.Number);
      ++windowLeft_;
      cursor = entry.Next;
    }
    for (cursor = first_; cursor != at && cursor != nullptr;
         cursor = entry.Next) {
      if (ReadEntry(cursor, end_, &entry) != drOk)
        break;
      table_.Met(entry.Number);
    }
  }

  const char* first_ = nullptr;
  const char* end_ = nullptr;
  int32_t entries_ = 0;
  uint64_t seen_ = 0;  // entries counted in this block, this one included
  bool ordered_ = true;
  int32_t last_ = 0;
  uint64_t run_ = 0;
  uint32_t windowLeft_ = 0;
  TCounts table_;
};

}  // namespace

std::string EntryFileName(int32_t number, uint64_t repeats, int64_t length) {
  // The marks sort before any digit, more of them before fewer, and a
  // number that counts down sorts before a larger one of the same width:
  // so every repeat sorts before the entries of its number that came
  // earlier, and the packer, which writes the entries of one number from
  // the last name to the first, writes them back in the file's order. The
  // first nine repeats are marked as older versions marked them.
  constexpr uint64_t kMarksAlone = 9;
  constexpr uint64_t kShortCodes = 10000000000ull;            // ten digits
  constexpr uint64_t kLastLongCode = 9999999999999999999ull;  // nineteen
  char text[64];
  int used = snprintf(text, sizeof text, "%06d_", number);
  std::string name(text, static_cast<size_t>(used));
  unsigned long long code = 0;
  if (repeats <= kMarksAlone) {
    name.append(static_cast<size_t>(repeats), '!');
  } else if (repeats - kMarksAlone - 1 < kShortCodes) {
    name.append(kMarksAlone + 1, '!');
    code = kShortCodes - 1 - (repeats - kMarksAlone - 1);
    used = snprintf(text, sizeof text, "%010llu_", code);
    name.append(text, static_cast<size_t>(used));
  } else {
    // Beyond what any file system holds in one directory; a text section
    // has fewer than 2^63 entries, which nineteen digits count.
    uint64_t past = repeats - kMarksAlone - 1 - kShortCodes;
    name.append(kMarksAlone + 2, '!');
    code = kLastLongCode - std::min<uint64_t>(past, kLastLongCode);
    used = snprintf(text, sizeof text, "%019llu_", code);
    name.append(text, static_cast<size_t>(used));
  }
  used =
      snprintf(text, sizeof text, "%08lld.txt", static_cast<long long>(length));
  name.append(text, static_cast<size_t>(used));
  return name;
}

TDeclsUnpacker::TDeclsUnpacker() {
  Clear();
}

TDeclsUnpacker::~TDeclsUnpacker() {
  Clear();
}

void TDeclsUnpacker::Clear() {
  FileName.clear();
  Reserved = 0;
  FloatCount = 0;
  Floats.reset();
  Text.reset();
  TextLength = 0;
}

TDeclsResult TDeclsUnpacker::Load(const std::string& fileName) {
  Clear();
  if (fileName.empty())
    return drEmptyName;
  if (!FileExists(fileName))
    return drFileNotFound;
  FileName = fileName;

  TDeclsResult status = drOk;
  try {
    TFileStream stream(fileName, fmOpenRead | fmShareDenyWrite);
    unsigned char header[8];
    stream.ReadBuffer(header, sizeof header);
    Reserved = LittleEndian32(header);
    FloatCount = LittleEndian32(header + 4);
    if (Reserved != 0) {
      status = drBadHeader;
    } else {
      // Tested before allocating, so that no table larger than the file is
      // ever asked for.
      int64_t floatBytes = 4 * static_cast<int64_t>(FloatCount);
      if (floatBytes > stream.Size() - stream.Position())
        throw EReadError("float table runs past the end of the file");
      if (FloatCount > 0) {
        Floats.reset(new (std::nothrow) float[FloatCount]);
        if (!Floats)
          status = drOutOfMemory;
        else
          stream.ReadBuffer(Floats.get(), floatBytes);
      }
      int64_t rest = stream.Size() - stream.Position();
      if (status == drOk && rest > 0) {
        Text.reset(new (std::nothrow) char[static_cast<size_t>(rest)]);
        if (!Text) {
          status = drOutOfMemory;
        } else {
          TextLength = rest;
          stream.ReadBuffer(Text.get(), rest);
        }
      }
    }
  } catch (const EFOpenError&) {
    status = drOpenFailed;
  } catch (const EReadError&) {
    status = drReadFailed;
  }
  if (status != drOk)
    Clear();
  return status;
}

TDeclsResult TDeclsUnpacker::Unpack(const std::string& dir) {
  if (FileName.empty() || (!Floats && !Text))
    return drNoData;
  if (!ForceDirectories(dir))
    return drCreateDirFailed;
  std::string root = IncludeTrailingPathDelimiter(dir);
  try {
    TDeclsResult status = WriteFloatFile(root);
    if (status != drOk)
      return status;
    return WalkText(root);
  } catch (const std::bad_alloc&) {
    return drOutOfMemory;
  }
}

TDeclsResult TDeclsUnpacker::WriteFloatFile(const std::string& root) {
  if (!Floats || FloatCount == 0)
    return drOk;
  std::unique_ptr<TWriteFile> file =
      FileSystem()->OpenWrite(root + "_floats.txt", false);
  if (!file)
    return drCreateFailed;
  TDeclsResult status = WriteFloatLines(*file, Floats.get(), FloatCount);
  if (status != drOk)
    return status;
  if (!file->Sync() || !file->Close())
    return drWriteFailed;
  return drOk;
}

TDeclsResult TDeclsUnpacker::WalkText(const std::string& root) {
  const char* const begin = Text.get();
  const char* const end = begin + TextLength;
  const char* cursor = TextLength > 0 ? begin : nullptr;
  char number[32];
  std::string trunkPath;
  std::string path;
  TRepeatCounter repeated;

  // The indexes are 64 bits wide: a text section of billions of trunks or
  // blocks names them without wrapping.
  for (int64_t trunk = 0;; ++trunk) {
    if (cursor == nullptr)
      return drOk;
    int32_t blocks;
    if (!ScanInt(cursor, end, &blocks))
      return drBadTextSection;
    // The first block's name line follows after exactly one line break, so
    // an empty name there (as the packer writes it) stays empty.
    if (blocks != 0) {
      cursor = PassOneLineBreak(cursor, end);
      if (cursor == end)
        cursor = nullptr;
    } else {
      cursor = NextLine(cursor, end);
    }

    snprintf(number, sizeof number, "%02lld", static_cast<long long>(trunk));
    trunkPath = root;
    trunkPath += number;
    bool trunkMade = false;

    // A negative count never runs out: blocks are read until a line fails
    // or the text ends. The same holds for the entry count below.
    for (int64_t block = 1; blocks < 0 || block <= blocks; ++block) {
      // The name line; its '/' become separators, so the name makes
      // nested directories.
      if (cursor == nullptr)
        return drBadTextSection;
      snprintf(number, sizeof number, "%c[%03lld]", kPathDelim,
               static_cast<long long>(block));
      path = trunkPath;
      path += number;
      size_t nameStart = path.size();
      path.append(cursor, LineLength(cursor, end));
      for (size_t i = nameStart; i < path.size(); ++i)
        if (path[i] == '/')
          path[i] = kPathDelim;

      cursor = NextLine(cursor, end);
      if (cursor == nullptr)
        return drBadTextSection;
      path += "_(";
      path.append(cursor, LineLength(cursor, end));
      path += ')';

      if (HasParentPart(path, trunkPath.size() + 1))
        return drCreateDirFailed;
      // Every directory below the target is new: each is made once and
      // not examined again.
      if (!trunkMade) {
        if (!MakeDirectoriesBelow(root, trunkPath))
          return drCreateDirFailed;
        trunkMade = true;
      }
      if (!MakeDirectoriesBelow(trunkPath, path))
        return drCreateDirFailed;

      cursor = NextLine(cursor, end);
      int32_t entries;
      if (!ScanInt(cursor, end, &entries))
        return drBadTextSection;
      cursor = NextLine(cursor, end);
      path += kPathDelim;
      const size_t entryStart = path.size();
      repeated.Reset(cursor, end, entries);

      for (int64_t entry = 0; entries < 0 || entry < entries; ++entry) {
        TEntryText read;
        TDeclsResult status = ReadEntry(cursor, end, &read);
        if (status != drOk)
          return status;
        path.resize(entryStart);
        path += EntryFileName(read.Number, repeated.Count(read.Number, cursor),
                              read.Count);
        status = WriteWholeFile(path, read.Contents, read.Count, true);
        if (status != drOk)
          return status;
        cursor = read.Next;
      }
    }
    // Another trunk follows only when at least two bytes remain and the
    // first is not NUL.
    if (cursor == nullptr || cursor - begin >= TextLength - 1 ||
        *cursor == '\0')
      return drOk;
  }
}
