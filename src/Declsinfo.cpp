#include "Declsinfo.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "platform/FileStream.h"
#include "platform/FileSystem.h"

namespace {

// The own name of a directory path, with or without a trailing separator.
std::string OwnName(const std::string& dir) {
  return ExtractNameExt(ExcludeTrailingPathDelimiter(dir));
}

bool ConvertsTo(const std::string& text, int32_t* value) {
  return TryStrToInt(text, value);
}

// The id candidate of a name: the text between its last "_(" and the first
// ")" after it, when at least one byte stands between them. *at receives the
// position of that "_(" (npos when the name is taken whole) and *closing the
// position of the ")".
// The candidate is handed out as the span of name from *begin for *length
// bytes.
void IdCandidateSpan(const std::string& name, size_t* begin, size_t* length,
                     size_t* at, size_t* closing) {
  *at = std::string::npos;
  *begin = 0;
  *length = name.size();
  size_t open = name.size();
  while (open > 1 && !(name[open - 1] == '(' && name[open - 2] == '_'))
    --open;
  if (open <= 1)
    return;
  open -= 2;  // at the "_"
  size_t close = name.find(')', open + 2);
  if (close == std::string::npos || close == open + 2)
    return;
  *at = open;
  *closing = close;
  *begin = open + 2;
  *length = close - open - 2;
}

std::string IdCandidate(const std::string& name, size_t* at, size_t* closing) {
  size_t begin, length;
  IdCandidateSpan(name, &begin, &length, at, closing);
  return name.substr(begin, length);
}

// A block directory's own name without everything up to its first "]":
// the first part of the block name.
std::string BlockHead(const std::string& ownName) {
  size_t bracket = ownName.find(']');
  return bracket == std::string::npos ? ownName : ownName.substr(bracket + 1);
}

// Appends value in decimal to text.
void AppendNumber(std::string* text, int64_t value) {
  char digits[24];
  char* at = digits + sizeof digits;
  uint64_t rest = value < 0 ? 0 - static_cast<uint64_t>(value)
                            : static_cast<uint64_t>(value);
  do {
    *--at = static_cast<char>('0' + rest % 10);
    rest /= 10;
  } while (rest != 0);
  if (value < 0)
    *--at = '-';
  text->append(at, static_cast<size_t>(digits + sizeof digits - at));
}

size_t DecimalLength(int64_t value) {
  size_t length = value < 0 ? 2 : 1;
  uint64_t rest = value < 0 ? 0 - static_cast<uint64_t>(value)
                            : static_cast<uint64_t>(value);
  while (rest >= 10) {
    rest /= 10;
    ++length;
  }
  return length;
}

// What gathering one block directory finds: the block's entry files with
// their contents, read while their directory is open, in the order of the
// listing. The verdict keeps the order in which failures count: a
// directory that cannot be listed or entered, then a file without an entry
// number, then a file that cannot be read; once the verdict is drawn no
// further file is read.
class TBlockGathering {
 public:
  explicit TBlockGathering(TDeclsTextFiles* block)
      : block_(block), contents_(Scratch()) {
    prefixes_.emplace_back();
    contents_.Truncate(0);
  }

  static TByteBuffer& Scratch() {
    static thread_local TByteBuffer scratch;
    return scratch;
  }

  // Lists the open directory dir, whose path below the block directory is
  // prefixes_[prefix], takes in what it holds, then enters its
  // subdirectories in name order. drReadFailed when a directory cannot be
  // listed or entered; the walk ends there.
  TDeclsResult Walk(TDirHandle& dir, size_t prefix);

  struct TFile {
    int32_t Number;
    size_t Prefix;  // index of the directory's path in prefixes_
    std::string Name;
    size_t At;      // where the contents begin in contents_
    size_t Length;  // bytes of contents
  };

  // drBadFileNumber or drReadFailed as found, else drOk.
  TDeclsResult Verdict() const {
    if (badNumber_)
      return drBadFileNumber;
    return readFailed_ ? drReadFailed : drOk;
  }
  // The chunk of the gathered entries, in descending order of number.
  std::string Chunk() const;
  bool Empty() const { return files_.empty(); }

 private:
  // Reads the entry files of the open directory dir from index first on.
  void ReadFiles(TDirHandle& dir, size_t first);
  std::string Relative(const TFile& file) const {
    return prefixes_[file.Prefix] + file.Name;
  }

  TDeclsTextFiles* const block_;
  std::vector<std::string> prefixes_;
  std::vector<TFile> files_;
  // The contents of the files read; one buffer for every block a thread
  // gathers, so that its room is had once.
  TByteBuffer& contents_;
  bool badNumber_ = false;
  bool readFailed_ = false;
};

TDeclsResult TBlockGathering::Walk(TDirHandle& dir, size_t prefix) {
  TFileSystem* fs = FileSystem();
  std::vector<TDirEntry> entries;
  if (!fs->ListDirAt(dir, &entries))
    return drReadFailed;
  std::sort(entries.begin(), entries.end(),
            [](const TDirEntry& a, const TDirEntry& b) {
              return CompareNames(a.Name, b.Name) < 0;
            });

  // Identity pass over this directory: the last listed path whose
  // candidate converts decides.
  const size_t first = files_.size();
  for (TDirEntry& entry : entries) {
    if (entry.Kind == TEntryKind::kOther)
      continue;  // never listed
    size_t begin, length, at, closing;
    IdCandidateSpan(entry.Name, &begin, &length, &at, &closing);
    int32_t value;
    if (TryStrToInt(entry.Name.data() + begin, length, &value)) {
      block_->Id = value;
      block_->TakeIdentity(prefixes_[prefix] + entry.Name,
                           at != std::string::npos);
    } else if (entry.Kind == TEntryKind::kFile) {
      // The entry number is the name's text before its first "_".
      size_t cut = entry.Name.find('_');
      int32_t number = 0;
      if (cut == std::string::npos ||
          !TryStrToInt(entry.Name.data(), cut, &number))
        badNumber_ = true;
      files_.push_back(TFile{number, prefix, std::move(entry.Name), 0, 0});
    }
  }
  ReadFiles(dir, first);

  for (const TDirEntry& entry : entries) {
    // A hidden directory is listed but not entered.
    if (entry.Kind != TEntryKind::kDirectory || entry.Hidden)
      continue;
    // Entered without following a link, as it was listed.
    std::unique_ptr<TDirHandle> sub = fs->OpenDirAt(dir, entry.Name);
    if (!sub)
      return drReadFailed;
    prefixes_.push_back(prefixes_[prefix] + entry.Name + kPathDelim);
    TDeclsResult status = Walk(*sub, prefixes_.size() - 1);
    if (status != drOk)
      return status;
  }
  return drOk;
}

void TBlockGathering::ReadFiles(TDirHandle& dir, size_t first) {
  TFileSystem* fs = FileSystem();
  for (size_t i = first; i < files_.size() && Verdict() == drOk; ++i) {
    TFile& file = files_[i];
    file.At = contents_.Size();
    if (!fs->AppendFileAt(dir, file.Name, &contents_) ||
        contents_.Size() - file.At >= INT32_MAX) {
      readFailed_ = true;
      break;
    }
    // The contents end at a NUL; CR bytes are dropped.
    char* text = contents_.Data() + file.At;
    size_t length = contents_.Size() - file.At;
    if (const void* nul = memchr(text, '\0', length))
      length = static_cast<size_t>(static_cast<const char*>(nul) - text);
    if (memchr(text, '\r', length)) {
      size_t kept = 0;
      for (size_t k = 0; k < length; ++k)
        if (text[k] != '\r')
          text[kept++] = text[k];
      length = kept;
    }
    file.Length = length;
    contents_.Truncate(file.At + length);
  }
}

std::string TBlockGathering::Chunk() const {
  // Ascending by number, then by the path below the block; written from
  // the last, so the chunk holds the entries in descending order.
  std::vector<const TFile*> order;
  order.reserve(files_.size());
  for (const TFile& file : files_)
    order.push_back(&file);
  std::stable_sort(order.begin(), order.end(),
                   [this](const TFile* a, const TFile* b) {
                     if (a->Number != b->Number)
                       return a->Number < b->Number;
                     return CompareNames(Relative(*a), Relative(*b)) < 0;
                   });

  // Name, LF, id, LF, count; then per entry LF, number, LF, length + 1,
  // LF, contents. Sized first, so the chunk holds no spare room.
  const int64_t count = static_cast<int64_t>(files_.size());
  size_t size = block_->Name.size() + 2 + DecimalLength(block_->Id) +
                DecimalLength(count);
  for (const TFile* file : order)
    size += 3 + DecimalLength(file->Number) +
            DecimalLength(static_cast<int64_t>(file->Length) + 1) +
            file->Length;
  std::string chunk;
  chunk.reserve(size);
  chunk += block_->Name;
  chunk += '\n';
  AppendNumber(&chunk, block_->Id);
  chunk += '\n';
  AppendNumber(&chunk, count);
  for (size_t i = order.size(); i-- > 0;) {
    const TFile& file = *order[i];
    chunk += '\n';
    AppendNumber(&chunk, file.Number);
    chunk += '\n';
    AppendNumber(&chunk, static_cast<int64_t>(file.Length) + 1);
    chunk += '\n';
    chunk.append(contents_.Data() + file.At, file.Length);
  }
  return chunk;
}

}  // namespace

// ---------------------------------------------------------------------------
// TDeclsTextFiles

TDeclsTextFiles::TDeclsTextFiles() {
  Clear();
}

TDeclsTextFiles::~TDeclsTextFiles() {
  Clear();
}

void TDeclsTextFiles::Clear() {
  Path.clear();
  Name.clear();
  Id = -1;
  Chunk.clear();
  Chunk.shrink_to_fit();
}

TDeclsResult TDeclsTextFiles::Load(const std::string& dir) {
  Clear();
  if (dir.empty())
    return drEmptyName;
  std::string name;
  std::unique_ptr<TDirHandle> parent = OpenParent(dir, &name);
  if (!parent)
    return drDirNotFound;
  return Load(*parent, dir);
}

TDeclsResult TDeclsTextFiles::Load(TDirHandle& parent, const std::string& dir) {
  Clear();
  if (dir.empty())
    return drEmptyName;
  std::string own = OwnName(dir);
  std::unique_ptr<TDirHandle> handle = FileSystem()->OpenDirAt(parent, own);
  if (!handle)
    return drDirNotFound;
  int32_t index;
  if (!ConvertsTo(own.size() > 1 ? own.substr(1, 3) : std::string(), &index) ||
      index < 0)
    return drBadDirNumber;
  Path = IncludeTrailingPathDelimiter(dir);
  return Collect(*handle);
}

void TDeclsTextFiles::TakeIdentity(const std::string& relative,
                                   bool fromSuffix) {
  // The relative path, cut before the "_(" its id came from; a plain
  // number directory contributes nothing of it.
  std::string kept;
  if (fromSuffix)
    kept = relative.substr(0, relative.rfind("_("));
  Name = BackslashesToSlashes(BlockHead(OwnName(Path)) + kPathDelim + kept);
}

TDeclsResult TDeclsTextFiles::Collect(TDirHandle& dir) {
  if (Path.empty())
    return drNoData;
  try {
    // A block whose name has no '/' is one directory, [BBB]name_(id), with
    // the entry files directly inside: its own name carries the identity
    // unless a path below it does.
    std::string own = OwnName(Path);
    size_t at, closing;
    std::string candidate = IdCandidate(own, &at, &closing);
    int32_t value;
    if (at != std::string::npos && closing + 1 == own.size() &&
        ConvertsTo(candidate, &value)) {
      Id = value;
      Name = BackslashesToSlashes(BlockHead(own.substr(0, at)));
    }

    TBlockGathering gathering(this);
    TDeclsResult status = gathering.Walk(dir, 0);
    if (status != drOk)
      return status;
    if (gathering.Empty())
      return drOk;
    status = gathering.Verdict();
    if (status != drOk)
      return status;
    Chunk = gathering.Chunk();
    return drOk;
  } catch (const std::bad_alloc&) {
    Chunk.clear();
    return drOutOfMemory;
  }
}

TDeclsResult TDeclsTextFiles::Write(TFileStream* stream) const {
  if (stream == nullptr)
    return drNullArgument;
  if (Chunk.size() < 12)
    return drNoData;
  try {
    stream->WriteBuffer(Chunk.data(), static_cast<int64_t>(Chunk.size()));
    stream->WriteBuffer("\n", 1);
  } catch (const EWriteError&) {
    return drWriteFailed;
  }
  return drOk;
}

// ---------------------------------------------------------------------------
// TDeclsTrunk

TDeclsTrunk::TDeclsTrunk() {
  Clear();
}

TDeclsTrunk::~TDeclsTrunk() {
  Clear();
}

void TDeclsTrunk::Clear() {
  Path.clear();
  Number = -1;
  Blocks.reset();
}

TDeclsResult TDeclsTrunk::Load(const std::string& dir) {
  Clear();
  if (dir.empty())
    return drEmptyName;
  std::string name;
  std::unique_ptr<TDirHandle> parent = OpenParent(dir, &name);
  if (!parent)
    return drDirNotFound;
  return Load(*parent, dir);
}

TDeclsResult TDeclsTrunk::Load(TDirHandle& parent, const std::string& dir) {
  Clear();
  if (dir.empty())
    return drEmptyName;
  std::string own = OwnName(dir);
  std::unique_ptr<TDirHandle> handle = FileSystem()->OpenDirAt(parent, own);
  if (!handle)
    return drDirNotFound;
  int32_t number;
  if (!ConvertsTo(own, &number) || number < 0)
    return drBadDirNumber;
  Blocks = std::make_unique<TList<TDeclsTextFiles>>();
  Path = IncludeTrailingPathDelimiter(dir);
  Number = number;
  return Collect(*handle);
}

TDeclsResult TDeclsTrunk::Collect(TDirHandle& dir) {
  if (Path.empty())
    return drNoData;
  TStringList listing;
  TDeclsResult status = ListDirectoriesAt(dir, Path, false, &listing);
  if (status != drOk)
    return status;

  // Only the directories with a bracketed number are blocks; they are taken
  // in the order of that number, so [1000] comes after [999].
  struct TBlockDir {
    int32_t Index;
    std::string Name;
    std::string Path;
  };
  std::vector<TBlockDir> dirs;
  for (const TStringList::TItem& item : listing.Items()) {
    std::string name = ExtractNameExt(item.Text);
    size_t bracket = name.find(']');
    std::string text = (bracket != std::string::npos && bracket > 1)
                           ? name.substr(1, bracket - 1)
                           : std::string();
    int32_t index;
    if (ConvertsTo(text, &index))
      dirs.push_back(TBlockDir{index, name, item.Text});
  }
  std::stable_sort(dirs.begin(), dirs.end(),
                   [](const TBlockDir& a, const TBlockDir& b) {
                     if (a.Index != b.Index)
                       return a.Index < b.Index;
                     return CompareNames(a.Name, b.Name) < 0;
                   });
  for (const TBlockDir& block : dirs) {
    auto blockFiles = std::make_unique<TDeclsTextFiles>();
    status = blockFiles->Load(dir, block.Path);
    if (status != drOk)
      return status;
    Blocks->Add(std::move(blockFiles));
  }
  return drOk;
}

TDeclsResult TDeclsTrunk::Write(TFileStream* stream) const {
  if (stream == nullptr)
    return drNullArgument;
  if (!Blocks)
    return drNoData;
  if (Blocks->Count() == 0)
    return drOk;
  try {
    char line[16];
    int n = snprintf(line, sizeof line, "%d\n", Blocks->Count());
    stream->WriteBuffer(line, n);
  } catch (const EWriteError&) {
    return drWriteFailed;
  }
  for (int i = 0; i < Blocks->Count(); ++i) {
    TDeclsResult status = (*Blocks)[i]->Write(stream);
    if (status != drOk)
      return status;
  }
  return drOk;
}
