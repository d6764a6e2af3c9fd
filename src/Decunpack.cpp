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

// Whether path, from offset from on, has a component that is exactly "..".
// Both '/' and '\\' separate here, on every platform, so that a tree made
// on one system is safe to use on the other.
bool HasParentPart(const std::string& path, size_t from) {
  size_t start = from;
  for (size_t i = from; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (i - start == 2 && path[start] == '.' && path[start + 1] == '.')
        return true;
      start = i + 1;
    }
  }
  return false;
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
  TStringList lines;
  for (uint32_t i = 0; i < FloatCount; ++i)
    lines.Add(FormatFloat(Floats[i]));
  try {
    lines.SaveToFile(root + "_floats.txt");
  } catch (const EFCreateError&) {
    return drCreateFailed;
  } catch (const EWriteError&) {
    return drWriteFailed;
  }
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

  for (int32_t trunk = 0;; ++trunk) {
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

    snprintf(number, sizeof number, "%02d", trunk);
    trunkPath = root;
    trunkPath += number;
    bool trunkMade = false;

    for (int32_t block = 1; blocks != 0; ++block, --blocks) {
      // The name line; its '/' become separators, so the name makes
      // nested directories.
      if (cursor == nullptr)
        return drBadTextSection;
      snprintf(number, sizeof number, "%c[%03d]", kPathDelim, block);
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

      // Nothing of the block is made when a part would lead out of the
      // target or name something else than it spells ("a." landing in "a"
      // on Windows, "CON" opening the console).
      if (HasParentPart(path, trunkPath.size() + 1) ||
          !PartsFitPlatform(path, trunkPath.size() + 1))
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
      repeated.Reset();

      for (; entries != 0; --entries) {
        int32_t entryNumber, length;
        if (!ScanInt(cursor, end, &entryNumber))
          return drBadTextSection;
        cursor = NextLine(cursor, end);
        if (!ScanInt(cursor, end, &length))
          return drBadTextSection;
        if (length < 1)
          return drBadLength;

        // Exactly one line break (LF, CR LF or CR) follows the length line,
        // so contents may begin with LF or CR.
        const char* contents = PassOneLineBreak(cursor, end);
        if (contents == nullptr)
          return drBadTextSection;  // a NUL ends the text
        const int64_t count = static_cast<int64_t>(length) - 1;
        const int64_t left = end - contents;
        if (count > left)
          return drBadTextSection;

        // A repeated number gets one '!' more after its "_" for every
        // earlier entry of that number: the names then sort so that the
        // packer writes the entries back in this order.
        int repeats = repeated.Count(entryNumber);
        path.resize(entryStart);
        snprintf(number, sizeof number, "%06d_", entryNumber);
        path += number;
        path.append(static_cast<size_t>(repeats), '!');
        snprintf(number, sizeof number, "%08d.txt", static_cast<int>(count));
        path += number;
        TDeclsResult written = WriteWholeFile(path, contents, count, true);
        if (written != drOk)
          return written;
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
