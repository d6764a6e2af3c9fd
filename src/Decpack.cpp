#include "Decpack.h"

#include <cstring>
#include <new>
#include <vector>

#include "platform/FileStream.h"
#include "platform/FileSystem.h"
#include "platform/Workers.h"

namespace {

constexpr int kLineBuffer = 4096;

void PutLittleEndian32(uint32_t value, unsigned char* p) {
  p[0] = static_cast<unsigned char>(value);
  p[1] = static_cast<unsigned char>(value >> 8);
  p[2] = static_cast<unsigned char>(value >> 16);
  p[3] = static_cast<unsigned char>(value >> 24);
}

}  // namespace

int CompareTrunks(const TDeclsTrunk* item1, const TDeclsTrunk* item2) {
  if (item1 == nullptr)
    return 1;
  if (item2 == nullptr)
    return -1;
  if (item1->Number != item2->Number)
    return item1->Number < item2->Number ? -1 : 1;
  return CompareNames(item1->Path, item2->Path);
}

TDeclsPacker::TDeclsPacker() {
  Clear();
}

TDeclsPacker::~TDeclsPacker() {
  Clear();
}

void TDeclsPacker::Clear() {
  Path.clear();
  Reserved = 0;
  FloatCount = 0;
  Floats.reset();
  Trunks.reset();
}

TDeclsResult TDeclsPacker::Assemble(const std::string& dir) {
  Clear();
  if (dir.empty())
    return drEmptyName;
  // The tree is read from this one open directory down; it must itself be
  // a directory, not a link to one.
  std::unique_ptr<TDirHandle> root =
      FileSystem()->OpenDir(dir, /*followLink=*/false);
  if (!root)
    return drDirNotFound;
  Path = IncludeTrailingPathDelimiter(dir);

  // The tree is walked here, in order; the entry files are read on the
  // workers meanwhile.
  TWorkers workers;
  TDeclsResult status;
  try {
    status = ReadFloatFile(*root);
    if (status == drOk) {
      Trunks = std::make_unique<TList<TDeclsTrunk>>();
      TStringList dirs;
      status = ListDirectoriesAt(*root, Path, false, &dirs);
      dirs.Sort();
      for (int i = 0; status == drOk && i < dirs.Count(); ++i) {
        int32_t number;
        if (!TryStrToInt(ExtractNameExt(dirs[i]), &number))
          continue;  // not a trunk directory
        // Listed before it loads: a trunk that fails goes with Clear, once
        // the workers no longer read for it.
        Trunks->Add(std::make_unique<TDeclsTrunk>());
        status = (*Trunks)[Trunks->Count() - 1]->Load(*root, dirs[i], &workers);
      }
    }
  } catch (const std::bad_alloc&) {
    status = drOutOfMemory;
  }
  workers.Wait();
  // A read that failed comes before whatever the walk found after it.
  for (int i = 0; Trunks && i < Trunks->Count(); ++i) {
    TDeclsResult read = (*Trunks)[i]->Gathered();
    if (read != drOk) {
      status = read;
      break;
    }
  }
  if (status != drOk)
    Clear();
  return status;
}

TDeclsResult TDeclsPacker::ReadFloatFile(TDirHandle& root) {
  static const char kName[] = "_floats.txt";
  // A float file that is there but cannot be read is a failure, not a
  // missing table, and so is one that is a link, a pipe or a device: it is
  // never followed or waited on. A directory of that name is passed over.
  switch (FileSystem()->StatAt(root, kName, nullptr)) {
    case TEntryKind::kNone:
    case TEntryKind::kDirectory:
      return drOk;
    case TEntryKind::kOther:
      return drReadFailed;
    case TEntryKind::kFile:
      break;
  }
  int64_t size;
  std::unique_ptr<char[]> text = ReadWholeFileAt(root, kName, &size);
  if (!text)
    return drReadFailed;
  // One of 3 bytes or fewer holds no value.
  if (size <= 3)
    return drOk;

  std::vector<float> values;
  const char* const begin = text.get();
  const char* const end = begin + size;
  char line[kLineBuffer];
  // A line that starts at the file's last byte is not read.
  for (const char* p = begin; p != nullptr && (p - begin) + 1 < size;
       p = NextLine(p, end)) {
    float value;
    bool scanned;
    if (CopyLine(p, end, line, kLineBuffer) >= 0)
      scanned = ScanFloat(line, &value);
    else  // longer than the line buffer: read it whole all the same
      scanned = ScanFloat(std::string(p, LineLength(p, end)).c_str(), &value);
    if (scanned)
      values.push_back(value);
  }
  if (values.empty())
    return drOk;
  Floats.reset(new (std::nothrow) float[values.size()]);
  if (!Floats)
    return drOutOfMemory;
  memcpy(Floats.get(), values.data(), values.size() * sizeof(float));
  FloatCount = static_cast<uint32_t>(values.size());
  return drOk;
}

void TDeclsPacker::SortTrunks() {
  if (Trunks)
    Trunks->Sort(CompareTrunks);
}

TDeclsResult TDeclsPacker::Write(const std::string& file) {
  if (file.empty())
    return drEmptyName;
  if (!Floats && !Trunks)
    return drNoData;
  if (DirectoryExists(file))
    return drCreateFailed;
  if (FileExists(file) && !FileSystem()->CanReplace(file))
    return drDeleteFailed;

  // A temporary file of our own beside the output; a name that is taken is
  // never touched.
  std::unique_ptr<TFileStream> stream;
  std::string temporary;
  for (int attempt = 0; !stream && attempt < 100; ++attempt) {
    temporary = file + ".~" + std::to_string(attempt) + ".tmp";
    try {
      stream = std::make_unique<TFileStream>(temporary, fmCreateNew);
    } catch (const EFCreateError&) {
      if (FileSystem()->LinkStat(temporary) == TEntryKind::kNone)
        return drCreateFailed;
    } catch (const std::bad_alloc&) {
      return drOutOfMemory;
    }
  }
  if (!stream)
    return drCreateFailed;

  TDeclsResult status;
  try {
    status = WriteTo(stream.get());
    if (status == drOk)
      stream->Commit();
  } catch (const EWriteError&) {
    status = drWriteFailed;
  } catch (const std::bad_alloc&) {
    status = drOutOfMemory;
  }
  stream.reset();
  if (status == drOk && !FileSystem()->Rename(temporary, file))
    status = FileExists(file) ? drDeleteFailed : drCreateFailed;
  if (status != drOk)
    FileSystem()->RemoveFile(temporary);  // its own failure is not the news
  return status;
}

TDeclsResult TDeclsPacker::WriteTo(TFileStream* stream) {
  unsigned char header[8];
  PutLittleEndian32(Reserved, header);
  PutLittleEndian32(FloatCount, header + 4);
  stream->WriteBuffer(header, sizeof header);
  if (FloatCount != 0) {
    if (!Floats)
      return drNoFloatTable;
    // Held and written bit for bit: the values are little-endian in memory
    // on every system this builds for.
    stream->WriteBuffer(Floats.get(), 4 * static_cast<int64_t>(FloatCount));
  }
  if (Trunks) {
    SortTrunks();
    for (int i = 0; i < Trunks->Count(); ++i) {
      TDeclsResult status = (*Trunks)[i]->Write(stream);
      if (status != drOk)
        return status;
    }
  }
  return drOk;
}
