#include "Decunpack.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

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

// Counts, within one block, how often each entry number came before, so
// that a repeated number gets a file of its own instead of replacing the
// earlier one. A packed file's entries come in descending order, which is
// followed in constant time; only a block out of that order pays for a
// table.
class TRepeatCounter {
 public:
  void Reset() {
    ordered_ = true;
    seen_.clear();
    counts_.clear();
  }
  // How many entries of this block carried number before this one.
  int Count(int32_t number) {
    if (ordered_) {
      if (seen_.empty() || number < seen_.back()) {
        seen_.push_back(number);
        return 0;
      }
      ordered_ = false;
      for (int32_t seen : seen_)
        counts_[seen] = 1;  // all distinct while in descending order
    }
    return counts_[number]++;
  }

 private:
  bool ordered_ = true;
  std::vector<int32_t> seen_;
  std::unordered_map<int32_t, int> counts_;
};

}  // namespace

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
  std::string text;
  for (uint32_t i = 0; i < FloatCount; ++i) {
    text += FormatFloat(Floats[i]);
    text += "\r\n";
  }
  return WriteWholeFileAt(root, "_floats.txt", text.data(),
                          static_cast<int64_t>(text.size()));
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
      repeated.Reset();

      for (int64_t entry = 0; entries < 0 || entry < entries; ++entry) {
        int32_t entryNumber, length;
        if (!ScanInt(cursor, end, &entryNumber))
          return bad(drBadTextSection, cursor,
                     "the entry number line is no number");
        cursor = NextLine(cursor, end);
        if (!ScanInt(cursor, end, &length))
          return bad(drBadTextSection, cursor, "the length line is no number");
        if (length < 1)
          return bad(drBadLength, cursor, "the length line is below 1");

        // Exactly one line break (LF, CR LF or CR) follows the length line,
        // so contents may begin with LF or CR.
        const char* contents = PassOneLineBreak(cursor, end);
        if (contents == nullptr)
          return bad(drBadTextSection, cursor + LineLength(cursor, end),
                     "a NUL byte ends the text section before an entry");
        const int64_t count = static_cast<int64_t>(length) - 1;
        const int64_t left = end - contents;
        if (count > left)
          return bad(drBadTextSection, contents,
                     "the text section ends inside the entry");

        // A repeated number gets one '!' more after its "_" for every
        // earlier entry of that number: the names then sort so that the
        // packer writes the entries back in this order.
        int repeats = repeated.Count(entryNumber);
        snprintf(number, sizeof number, "%06d_", entryNumber);
        fileName = number;
        fileName.append(static_cast<size_t>(repeats), '!');
        snprintf(number, sizeof number, "%08d.txt", static_cast<int>(count));
        fileName += number;
        TDeclsResult written =
            WriteWholeFileAt(*blockDir, fileName, contents, count);
        if (written != drOk)
          return Failure.InDir(
              written, trunkName + (kPathDelim + path) + kPathDelim + fileName,
              SystemError());
        if (Progress)
          Progress->Advance(1, contents + count - cursor);
        // Past the contents and the separator byte, whatever its value.
        cursor = length < left ? contents + length : nullptr;
      }
    }
    // Another trunk follows only when at least two bytes remain and the
    // first is not NUL.
    if (cursor == nullptr || cursor - begin >= TextLength - 1 ||
        *cursor == '\0')
      return drOk;
  }
}
