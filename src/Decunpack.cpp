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

// Whether every component of path, from offset from on, names on this
// platform exactly what it spells (NameFitsPlatform).
bool PartsFitPlatform(const std::string& path, size_t from) {
  size_t start = from;
  for (size_t i = from; i <= path.size(); ++i) {
    if (i == path.size() || IsPathDelim(path[i])) {
      if (!NameFitsPlatform(path.substr(start, i - start)))
        return false;
      start = i + 1;
    }
  }
  return true;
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
  // When the entry cannot be read: where in the text, and why.
  const char* FailedAt;
  const char* Why;
};

// Reads the entry at cursor: the number line, the length line, exactly one
// line break (LF, CR LF or CR, so contents may begin with LF or CR), the
// contents and one separator byte of any value. drBadTextSection when a
// line or the contents are not there, drBadLength for a length below 1.
TDeclsResult ReadEntry(const char* cursor, const char* end, TEntryText* entry) {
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
  Failure.Clear();
  if (fileName.empty())
    return Failure.InFile(drEmptyName, fileName, "no file name");
  if (!FileExists(fileName))
    return Failure.InFile(drFileNotFound, fileName, "no such file");
  FileName = fileName;

  TDeclsResult status = drOk;
  try {
    TFileStream stream(fileName, fmOpenRead | fmShareDenyWrite);
    unsigned char header[8];
    if (stream.Size() < 8)
      status = Failure.InFile(drReadFailed, fileName,
                              "shorter than its 8-byte header");
    else
      stream.ReadBuffer(header, sizeof header);
    if (status != drOk) {
    } else if ((Reserved = LittleEndian32(header)) != 0) {
      status = Failure.InFile(drBadHeader, fileName,
                              "the first header word is not 0");
    } else {
      FloatCount = LittleEndian32(header + 4);
      // Tested before allocating, so that no table larger than the file is
      // ever asked for.
      int64_t floatBytes = 4 * static_cast<int64_t>(FloatCount);
      if (floatBytes > stream.Size() - stream.Position())
        status = Failure.InFile(drReadFailed, fileName,
                                "the table of " + std::to_string(FloatCount) +
                                    " floats runs past the end of the file");
      if (status == drOk && FloatCount > 0) {
        Floats.reset(new (std::nothrow) float[FloatCount]);
        if (!Floats)
          status = Failure.InFile(drOutOfMemory, fileName,
                                  "not enough memory for the float table");
        else
          stream.ReadBuffer(Floats.get(), floatBytes);
      }
      int64_t rest = stream.Size() - stream.Position();
      if (status == drOk && rest > 0) {
        Text.reset(new (std::nothrow) char[static_cast<size_t>(rest)]);
        if (!Text) {
          status = Failure.InFile(drOutOfMemory, fileName,
                                  "not enough memory for the text section");
        } else {
          TextLength = rest;
          stream.ReadBuffer(Text.get(), rest);
        }
      }
    }
  } catch (const EFOpenError&) {
    status = Failure.InFile(drOpenFailed, fileName, SystemError());
  } catch (const EReadError&) {
    status = Failure.InFile(drReadFailed, fileName, SystemError());
  }
  if (status != drOk)
    Clear();
  return status;
}

TDeclsResult TDeclsUnpacker::Unpack(const std::string& dir) {
  Failure.Clear();
  if (FileName.empty() || (!Floats && !Text))
    return Failure.InFile(drNoData, FileName, "nothing loaded to unpack");
  if (!ForceDirectories(dir))
    return Failure.InDir(drCreateDirFailed, "",
                         "cannot be made: " + SystemError());
  // Everything below is made and written relative to the target as it was
  // opened now: a target swapped for a link later is not followed.
  std::unique_ptr<TDirHandle> root =
      FileSystem()->OpenDir(dir, /*followLink=*/false);
  if (!root)
    return Failure.InDir(drCreateDirFailed, "",
                         "cannot be opened: " + SystemError());
  if (Progress)
    Progress->Begin("Unpacking", 0, TextLength);
  try {
    TDeclsResult status = WriteFloatFile(*root);
    if (status != drOk)
      return Failure.InDir(status, "_floats.txt", SystemError());
    return WalkText(*root);
  } catch (const std::bad_alloc&) {
    return Failure.InFile(drOutOfMemory, FileName, "not enough memory");
  }
}

TDeclsResult TDeclsUnpacker::WriteFloatFile(TDirHandle& root) {
  if (!Floats || FloatCount == 0)
    return drOk;
  std::unique_ptr<TWriteFile> file =
      FileSystem()->OpenWriteAt(root, "_floats.txt", false);
  if (!file)
    return drCreateFailed;
  TDeclsResult status = WriteFloatLines(*file, Floats.get(), FloatCount);
  if (status != drOk)
    return status;
  if (!file->Close())
    return drWriteFailed;
  return drOk;
}

TDeclsResult TDeclsUnpacker::WalkText(TDirHandle& root) {
  const char* const begin = Text.get();
  const char* const end = begin + TextLength;
  const char* cursor = TextLength > 0 ? begin : nullptr;
  char number[32];
  char trunkName[32];
  std::string path;      // the block directory, below the trunk directory
  std::string fileName;  // an entry file's name
  TRepeatCounter repeated;
  // A failure of the text section, said with the offset in the file of the
  // line (or contents) at at.
  auto bad = [&](TDeclsResult code, const char* at, const char* what) {
    int64_t offset = 8 + 4 * static_cast<int64_t>(FloatCount) +
                     (at ? at - begin : TextLength);
    return Failure.InFile(
        code, FileName,
        std::string(what) + " at byte " + std::to_string(offset));
  };

  // The indexes are 64 bits wide: a text section of billions of trunks or
  // blocks names them without wrapping.
  for (int64_t trunk = 0;; ++trunk) {
    if (cursor == nullptr)
      return drOk;
    int32_t blocks;
    if (!ScanInt(cursor, end, &blocks))
      return bad(drBadTextSection, cursor, "the block count line is no number");
    // The first block's name line follows after exactly one line break, so
    // an empty name there (as the packer writes it) stays empty.
    if (blocks != 0) {
      cursor = PassOneLineBreak(cursor, end);
      if (cursor == end)
        cursor = nullptr;
    } else {
      cursor = NextLine(cursor, end);
    }

    snprintf(trunkName, sizeof trunkName, "%02lld",
             static_cast<long long>(trunk));
    // Made with its first block; held while its blocks are made.
    std::unique_ptr<TDirHandle> trunkDir;

    // A negative count never runs out: blocks are read until a line fails
    // or the text ends. The same holds for the entry count below.
    for (int64_t block = 1; blocks < 0 || block <= blocks; ++block) {
      // The name line; its '/' become separators, so the name makes
      // nested directories.
      if (cursor == nullptr)
        return bad(drBadTextSection, cursor,
                   "the text section ends before a block's name line");
      snprintf(number, sizeof number, "[%03lld]",
               static_cast<long long>(block));
      path = number;
      path.append(cursor, LineLength(cursor, end));
      for (char& c : path)
        if (c == '/')
          c = kPathDelim;

      cursor = NextLine(cursor, end);
      if (cursor == nullptr)
        return bad(drBadTextSection, cursor,
                   "the text section ends before a block's id line");
      path += "_(";
      path.append(cursor, LineLength(cursor, end));
      path += ')';

      // Nothing of the block is made when a part would lead out of the
      // target or name something else than it spells ("a." landing in "a"
      // on Windows, "CON" opening the console).
      if (HasParentPart(path, 0))
        return Failure.InDir(drCreateDirFailed, trunkName + (kPathDelim + path),
                             "a \"..\" part would leave the directory");
      if (!PartsFitPlatform(path, 0))
        return Failure.InDir(drCreateDirFailed, trunkName + (kPathDelim + path),
                             "a name this system cannot hold as it is spelled");
      if (!trunkDir) {
        trunkDir = MakeDirectoriesAt(root, trunkName);
        if (!trunkDir)
          return Failure.InDir(drCreateDirFailed, trunkName, SystemError());
      }
      // Each directory is made relative to the one above it, and entered
      // without following a link, so nothing lands outside the target.
      std::unique_ptr<TDirHandle> blockDir = MakeDirectoriesAt(*trunkDir, path);
      if (!blockDir)
        return Failure.InDir(drCreateDirFailed, trunkName + (kPathDelim + path),
                             SystemError());

      cursor = NextLine(cursor, end);
      int32_t entries;
      if (!ScanInt(cursor, end, &entries))
        return bad(drBadTextSection, cursor,
                   "the entry count line is no number");
      cursor = NextLine(cursor, end);
      repeated.Reset(cursor, end, entries);

      for (int64_t entry = 0; entries < 0 || entry < entries; ++entry) {
        TEntryText read;
        TDeclsResult status = ReadEntry(cursor, end, &read);
        if (status != drOk)
          return bad(status, read.FailedAt, read.Why);
        fileName = EntryFileName(read.Number,
                                 repeated.Count(read.Number, cursor), read.Count);
        TDeclsResult written =
            WriteWholeFileAt(*blockDir, fileName, read.Contents, read.Count);
        if (written != drOk)
          return Failure.InDir(
              written, trunkName + (kPathDelim + path) + kPathDelim + fileName,
              SystemError());
        if (Progress)
          Progress->Advance(1, read.Next ? read.Next - cursor : end - cursor);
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
