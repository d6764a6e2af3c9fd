#include "Decunpack.h"

#include <cstdio>
#include <cstring>
#include <new>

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

}  // namespace

TDeclsUnpacker::TDeclsUnpacker() { Clear(); }

TDeclsUnpacker::~TDeclsUnpacker() { Clear(); }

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
  TDeclsResult status = drOk;
  char number[32];
  std::string trunkPath;
  std::string path;

  for (int32_t trunk = 0;; ++trunk) {
    if (cursor == nullptr)
      return status;
    int32_t blocks;
    if (!ScanInt(cursor, end, &blocks))
      return drBadTextSection;
    cursor = NextLine(cursor, end);

    snprintf(number, sizeof number, "%02d", trunk);
    trunkPath = root;
    trunkPath += number;
    bool trunkMade = false;

    for (int32_t block = 1; status == drOk && blocks != 0; ++block, --blocks) {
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

      for (; status == drOk && entries != 0; --entries) {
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
        const char* contents = cursor + LineLength(cursor, end);
        if (contents < end && *contents == '\r') {
          ++contents;
          if (contents < end && *contents == '\n')
            ++contents;
        } else if (contents < end && *contents == '\n') {
          ++contents;
        } else if (contents < end) {
          return drBadTextSection;  // a NUL ends the text
        }
        const int64_t count = static_cast<int64_t>(length) - 1;
        const int64_t left = end - contents;
        if (count > left)
          return drBadTextSection;

        snprintf(number, sizeof number, "%06d_%08d.txt", entryNumber,
                 static_cast<int>(count));
        path.resize(entryStart);
        path += number;
        status = WriteWholeFile(path, contents, count, true);
        // Past the contents and the separator byte, whatever its value.
        cursor = length < left ? contents + length : nullptr;
      }
    }
    if (status != drOk)
      return status;

    // Another trunk follows only when at least two bytes remain and the
    // first is not NUL.
    if (cursor == nullptr || cursor - begin >= TextLength - 1 ||
        *cursor == '\0')
      return status;
  }
}
