#include "Declsinfo.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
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
std::string IdCandidate(const std::string& name, size_t* at, size_t* closing) {
  *at = std::string::npos;
  size_t open = name.rfind("_(");
  if (open == std::string::npos)
    return name;
  size_t close = name.find(')', open + 2);
  if (close == std::string::npos || close == open + 2)
    return name;
  *at = open;
  *closing = close;
  return name.substr(open + 2, close - open - 2);
}

// A block directory's own name without everything up to its first "]":
// the first part of the block name.
std::string BlockHead(const std::string& ownName) {
  size_t bracket = ownName.find(']');
  return bracket == std::string::npos ? ownName : ownName.substr(bracket + 1);
}

// The entry number an entry file's name begins with: its text before the
// first "_".
bool EntryNumber(const std::string& name, int32_t* number) {
  size_t cut = name.find('_');
  return ConvertsTo(
      cut == std::string::npos ? std::string() : name.substr(0, cut), number);
}

struct TEntryFile {
  int32_t Number;
  const TTreeListing::TEntry* Listed;
};

// The directories of a listing opened again by name from the top, each
// relative to its parent and never through a link; only the chain down to
// the one asked for last stays open.
class TListedDirs {
 public:
  TListedDirs(TDirHandle& top, const TTreeListing& listing)
      : top_(top), listing_(listing) {}

  // The directory of index dir (-1 for the top); null when it cannot be
  // opened.
  TDirHandle* Open(int dir) {
    std::vector<int> path;
    for (int at = dir; at >= 0; at = listing_.Dirs[at].Parent)
      path.push_back(at);
    std::reverse(path.begin(), path.end());
    size_t same = 0;
    while (same < chain_.size() && same < path.size() &&
           chain_[same].first == path[same])
      ++same;
    chain_.resize(same);
    for (size_t i = same; i < path.size(); ++i) {
      TDirHandle& parent = chain_.empty() ? top_ : *chain_.back().second;
      std::unique_ptr<TDirHandle> next =
          FileSystem()->OpenDirAt(parent, listing_.Dirs[path[i]].Name);
      if (!next)
        return nullptr;
      chain_.emplace_back(path[i], std::move(next));
    }
    return chain_.empty() ? &top_ : chain_.back().second.get();
  }

 private:
  TDirHandle& top_;
  const TTreeListing& listing_;
  std::vector<std::pair<int, std::unique_ptr<TDirHandle>>> chain_;
};

// Reads the entry file and appends its entry text to chunk: LF, the
// number, LF, the content length plus one, LF, the content. The content is
// read straight into its place in the chunk; only when it holds a NUL (the
// content ends there) or CR bytes (dropped) is it moved.
TDeclsResult AppendEntry(const TEntryFile& entry, TListedDirs* dirs,
                         std::string* chunk) {
  TDirHandle* dir = dirs->Open(entry.Listed->Dir);
  if (!dir)
    return drReadFailed;
  std::unique_ptr<TReadFile> file = FileSystem()->OpenReadAt(
      *dir, entry.Listed->Relative.substr(entry.Listed->NameAt));
  if (!file)
    return drReadFailed;
  int64_t size = file->Size();
  if (size < 0 || size >= INT32_MAX)
    return drReadFailed;

  char header[48];
  // size is below INT32_MAX, so the length line fits 32 bits.
  int headerLength = snprintf(header, sizeof header, "\n%d\n%d\n", entry.Number,
                              static_cast<int>(size) + 1);
  const size_t at = chunk->size();
  chunk->resize(at + static_cast<size_t>(headerLength) +
                static_cast<size_t>(size));
  char* content = &(*chunk)[at + static_cast<size_t>(headerLength)];
  int64_t done = 0;
  while (done < size) {
    int64_t got = file->Read(content + done, size - done);
    if (got <= 0) {
      chunk->resize(at);
      return drReadFailed;
    }
    done += got;
  }

  size_t length = static_cast<size_t>(size);
  if (const void* nul = memchr(content, '\0', length))
    length = static_cast<size_t>(static_cast<const char*>(nul) - content);
  if (memchr(content, '\r', length)) {
    size_t kept = 0;
    for (size_t i = 0; i < length; ++i)
      if (content[i] != '\r')
        content[kept++] = content[i];
    length = kept;
  }
  if (length != static_cast<size_t>(size)) {
    int shorter = snprintf(header, sizeof header, "\n%d\n%d\n", entry.Number,
                           static_cast<int>(length) + 1);
    memmove(&(*chunk)[at + static_cast<size_t>(shorter)], content, length);
    headerLength = shorter;
    chunk->resize(at + static_cast<size_t>(headerLength) + length);
  }
  memcpy(&(*chunk)[at], header, static_cast<size_t>(headerLength));
  return drOk;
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
    TTreeListing listing;
    TDeclsResult status = ListTreeAt(dir, "*.*", true, &listing);
    if (status != drOk)
      return status;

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

    // Identity pass: the last listed path whose candidate converts decides.
    std::vector<TEntryFile> entries;
    for (const TTreeListing::TEntry& item : listing.Entries) {
      candidate = IdCandidate(item.Relative.substr(item.NameAt), &at, &closing);
      if (ConvertsTo(candidate, &value)) {
        Id = value;
        TakeIdentity(item.Relative, at != std::string::npos);
      } else if (item.Kind == TEntryKind::kFile) {
        entries.push_back(TEntryFile{0, &item});
      }
    }
    if (entries.empty())
      return drOk;

    for (TEntryFile& entry : entries)
      if (!EntryNumber(entry.Listed->Relative.substr(entry.Listed->NameAt),
                       &entry.Number))
        return drBadFileNumber;
    // Ascending by number, then by the path below the block; written from
    // the last, so the chunk holds the entries in descending order.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const TEntryFile& a, const TEntryFile& b) {
                       if (a.Number != b.Number)
                         return a.Number < b.Number;
                       return CompareNames(a.Listed->Relative,
                                           b.Listed->Relative) < 0;
                     });

    std::string chunk = Name;
    char line[40];
    snprintf(line, sizeof line, "\n%d\n%d", Id,
             static_cast<int>(entries.size()));
    chunk += line;
    TListedDirs dirs(dir, listing);
    for (size_t i = entries.size(); i-- > 0;) {
      status = AppendEntry(entries[i], &dirs, &chunk);
      if (status != drOk)
        return status;
    }
    Chunk = std::move(chunk);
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
