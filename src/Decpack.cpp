#include "Decpack.h"

#include <cstring>
#include <new>
#include <vector>

#include "FloatText.h"
#include "platform/FileStream.h"
#include "platform/FileSystem.h"

namespace {

constexpr int kLineBuffer = 4096;

void PutLittleEndian32(uint32_t value, unsigned char* p) {
  p[0] = static_cast<unsigned char>(value);
  p[1] = static_cast<unsigned char>(value >> 8);
  p[2] = static_cast<unsigned char>(value >> 16);
  p[3] = static_cast<unsigned char>(value >> 24);
}

// The temporary file a pack writes: "~decls" N ".tmp" in file's directory,
// where a rename can put it in file's place. Its length does not grow with
// file's name, so it fits wherever that name does.
std::string TemporaryName(const std::string& file, uint64_t number) {
  return ExtractDriveDir(file) + "~decls" + std::to_string(number) + ".tmp";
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
  if (!DirectoryExists(dir))
    return drDirNotFound;
  Path = IncludeTrailingPathDelimiter(dir);

  TDeclsResult status;
  try {
    status = ReadFloatFile();
    if (status == drOk) {
      Trunks = std::make_unique<TList<TDeclsTrunk>>();
      TStringList dirs;
      status = ListDirectories(Path, false, &dirs);
      dirs.Sort();
      for (int i = 0; status == drOk && i < dirs.Count(); ++i) {
        try {
          StrToInt(ExtractNameExt(dirs[i]));
        } catch (const EConvertError&) {
          continue;  // not a trunk directory
        }
        auto trunk = std::make_unique<TDeclsTrunk>();
        status = trunk->Load(dirs[i]);
        if (status == drOk)
          Trunks->Add(std::move(trunk));
      }
    }
  } catch (const std::bad_alloc&) {
    status = drOutOfMemory;
  }
  if (status != drOk)
    Clear();
  return status;
}

TDeclsResult TDeclsPacker::ReadFloatFile() {
  std::string name = Path + "_floats.txt";
  if (!FileExists(name))
    return drOk;
  // A float file that is there but cannot be read is a failure, not a
  // missing table; one of 3 bytes or fewer holds no value.
  int64_t size;
  std::unique_ptr<char[]> text = ReadWholeFile(name, &size);
  if (!text)
    return drReadFailed;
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

  // A temporary file of our own beside the output. A name that is taken
  // (by another pack, or left by one that was killed) is never touched: the
  // next number is tried, however many are taken.
  TFileSystem* fs = FileSystem();
  std::unique_ptr<TFileStream> stream;
  std::string temporary;
  for (uint64_t number = 0; !stream; ++number) {
    temporary = TemporaryName(file, number);
    try {
      stream = std::make_unique<TFileStream>(temporary, fmCreateNew);
    } catch (const EFCreateError&) {
      if (fs->LinkStat(temporary) == TEntryKind::kNone)
        return drCreateFailed;  // not taken: the directory refuses it
    } catch (const std::bad_alloc&) {
      return drOutOfMemory;
    }
  }
  // Until it is renamed or removed, an interrupt removes it as well. Before
  // a byte is written it is made no more open than the file it replaces.
  fs->RemoveOnInterrupt(temporary);
  TDeclsResult status =
      fs->CopyPermissions(file, temporary) ? drOk : drCreateFailed;
  try {
    if (status == drOk)
      status = WriteTo(stream.get());
    if (status == drOk)
      stream->Commit();
  } catch (const EWriteError&) {
    status = drWriteFailed;
  } catch (const std::bad_alloc&) {
    status = drOutOfMemory;
  }
  stream.reset();
  // Released before the name changes hands: an interrupt from here on
  // leaves the file rather than remove one another pack has taken since.
  fs->RemoveOnInterrupt(std::string());
  if (status == drOk && !fs->Rename(temporary, file))
    status = FileExists(file) ? drDeleteFailed : drCreateFailed;
  if (status != drOk)
    fs->RemoveFile(temporary);  // its own failure is not the news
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
