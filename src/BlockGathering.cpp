#include "BlockGathering.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "BlockNames.h"
#include "ChunkText.h"
#include "PackedText.h"
#include "platform/FileTree.h"
#include "platform/InstalledFileSystem.h"
#include "platform/Paths.h"
#include "platform/Strings.h"

const char* SkippedBecause(const TDirEntry& entry) {
  return entry.Link ? "skipped: a symbolic link"
                    : "skipped: not a regular file";
}

TDeclsResult TBlockGathering::Gather(std::shared_ptr<TDirHandle> dir,
                                     TDirHandle* parent) {
  try {
    dirs_.push_back(TDirName{0, std::string()});
    // A block whose name has no '/' is one directory, [BBB]name_(id), with
    // the entry files directly inside: its own name carries the identity
    // unless a path below it does.
    std::string own = OwnName(path_);
    size_t at, closing;
    std::string candidate = IdCandidate(own, &at, &closing);
    int32_t value;
    if (at != std::string::npos && closing + 1 == own.size() &&
        TryStrToInt(candidate, &value)) {
      found_->Id = value;
      found_->Name = BackslashesToSlashes(BlockHead(own.substr(0, at)));
    }
  } catch (const std::bad_alloc&) {
    return found_->Failure.InDir(drOutOfMemory,
                                 ExcludeTrailingPathDelimiter(path_),
                                 "not enough memory");
  }
  TDeclsResult verdict;
  try {
    verdict = Verdict(Walk(std::move(dir), 0, parent, OwnName(path_)));
  } catch (const std::bad_alloc&) {
    try {
      verdict = Verdict(drOutOfMemory);
    } catch (const std::bad_alloc&) {
      // No memory to note the failure in: drOutOfMemory says it all.
      verdict = drOutOfMemory;
    }
  }
  dir.reset();
  return Complete(verdict);
}

TDeclsResult TBlockGathering::Walk(std::shared_ptr<TDirHandle> dir,
                                   size_t prefix, TDirHandle* parent,
                                   const std::string& name) {
  // The way down is kept here rather than on the call stack, so that a
  // block of any depth is walked on any stack: one level for each
  // directory entered, with the names of its subdirectories still to
  // enter. The way holds a few of them open, so that no limit of open
  // files bounds the depth either.
  struct TLevel {
    size_t Prefix;
    std::vector<std::string> Subdirs;
    size_t Next = 0;
  };
  std::vector<TLevel> levels;
  // With the directory above at hand, dir is the way's first level, which
  // it may close; its descriptor then counts among the way's own.
  TWayDown way(parent ? std::shared_ptr<TDirHandle>(
                            std::shared_ptr<TDirHandle>(), parent)
                      : dir,
               HeldLevels(parent ? 1 : 0));
  if (parent)
    way.Enter(std::move(dir), name);
  // The way's levels beside those of the walk: the walk's first is the
  // way's top, or its first level.
  const size_t above = parent ? 1 : 0;
  levels.push_back(TLevel{prefix, {}});
  TDeclsResult status = Visit(way.Here(), prefix, &levels.back().Subdirs);
  while (status == drOk && !levels.empty()) {
    TLevel& level = levels.back();
    if (level.Next == level.Subdirs.size()) {
      levels.pop_back();
      if (levels.empty())
        break;
      std::string why;
      size_t lost;
      if (!way.Leave(&why, &lost)) {
        if (FileSystem()->OutOfDescriptors())
          found_->Starved = true;
        failedWhy_ = why;
        failedAt_ = Prefix(levels[lost - above].Prefix);
        return drReadFailed;
      }
      continue;
    }
    const std::string& subName = level.Subdirs[level.Next++];
    // Entered without following a link, as it was listed.
    std::shared_ptr<TDirHandle> sub =
        FileSystem()->OpenDirAt(*way.Here(), subName);
    if (!sub) {
      failedWhy_ = SystemError();  // before anything else is asked
      if (FileSystem()->OutOfDescriptors())
        found_->Starved = true;
      failedAt_ = Prefix(level.Prefix) + subName + kPathDelim;
      return drReadFailed;
    }
    dirs_.push_back(TDirName{level.Prefix, subName});
    const size_t subPrefix = dirs_.size() - 1;
    way.Enter(std::move(sub), subName);
    levels.push_back(TLevel{subPrefix, {}});
    status = Visit(way.Here(), subPrefix, &levels.back().Subdirs);
  }
  if (identity_)
    found_->Name = BlockNameFrom(
        path_, Prefix(identity_->Dir) + identity_->Name, identity_->FromSuffix);
  return status;
}

std::string TBlockGathering::Prefix(size_t index) const {
  size_t length = 0;
  for (size_t i = index; i != 0; i = dirs_[i].Parent)
    length += dirs_[i].Name.size() + 1;
  std::string prefix(length, kPathDelim);
  for (size_t i = index; i != 0; i = dirs_[i].Parent) {
    length -= dirs_[i].Name.size() + 1;
    prefix.replace(length, dirs_[i].Name.size(), dirs_[i].Name);
  }
  return prefix;
}

TDeclsResult TBlockGathering::Visit(const std::shared_ptr<TDirHandle>& dir,
                                    size_t prefix,
                                    std::vector<std::string>* subdirs) {
  TFileSystem* fs = FileSystem();
  std::vector<TDirEntry> entries;
  if (!fs->ListDirAt(*dir, &entries)) {
    failedWhy_ = SystemError();  // before anything else is asked
    if (fs->OutOfDescriptors())
      found_->Starved = true;
    failedAt_ = Prefix(prefix);
    return drReadFailed;
  }
  std::sort(entries.begin(), entries.end(),
            [](const TDirEntry& a, const TDirEntry& b) {
              return CompareNames(a.Name, b.Name) < 0;
            });

  // Identity pass over this directory: the last listed path whose
  // candidate converts decides.
  std::unique_ptr<TGroup> group = std::make_unique<TGroup>();
  group->Files.reserve(static_cast<size_t>(std::count_if(
      entries.begin(), entries.end(),
      [](const TDirEntry& e) { return e.Kind == TEntryKind::kFile; })));
  for (TDirEntry& entry : entries) {
    if (entry.Kind == TEntryKind::kOther) {
      // Never followed nor read, and never taken for the block's id.
      Warn(prefix, entry.Name, SkippedBecause(entry));
      continue;
    }
    int32_t value;
    bool fromSuffix;
    if (CarriesId(entry.Name, &value, &fromSuffix)) {
      found_->Id = value;
      if (!identity_)
        identity_ = std::make_unique<TIdentity>();
      *identity_ = TIdentity{prefix, entry.Name, fromSuffix};
    } else if (entry.Kind == TEntryKind::kFile) {
      int32_t number = 0;
      int32_t length = 0;
      TFile file;
      if (!EntryNumber(entry.Name, &number)) {
        if (!badNumber_) {
          badNumber_ = true;
          badFile_ = Prefix(prefix) + entry.Name;
        }
      } else if (EntryNameLength(entry.Name, &length)) {
        // The length unpack wrote it with, which the read takes as its
        // first guess: an entry edited since keeps its name.
        file.Expected = static_cast<size_t>(length);
      } else {
        // Taken by its number all the same, as trees kept from before
        // rely on: an editor's backup beside an entry becomes a second
        // entry of that number.
        Warn(prefix, entry.Name,
             "packed as entry " + std::to_string(number) +
                 "; its name is not one that unpack writes");
      }
      file.Number = number;
      file.Prefix = prefix;
      file.Name = std::move(entry.Name);
      group->Files.push_back(std::move(file));
    }
  }
  if (!group->Files.empty()) {
    TGroup* reading = group.get();
    groups_.push_back(std::move(group));
    // After a file without an entry number nothing is read: the block
    // fails with it whatever the reads find.
    if (!badNumber_)
      Read(reading, *dir);
  }

  // A hidden directory is listed but not entered.
  for (TDirEntry& entry : entries)
    if (entry.Kind == TEntryKind::kDirectory && !entry.Hidden)
      subdirs->push_back(std::move(entry.Name));
  return drOk;
}

void TBlockGathering::Warn(size_t prefix, const std::string& name,
                           const std::string& reason) {
  found_->Warnings.push_back(
      TPackWarning{path_ + Prefix(prefix) + name, reason});
}

void TBlockGathering::AdvanceProgress(int64_t items, int64_t bytes) {
  try {
    progress_->Advance(items, bytes);
  } catch (const std::bad_alloc&) {
    // The progress line only shows the work; the work goes on.
  }
}

void TBlockGathering::Read(TGroup* group, TDirHandle& dir) {
  TFileSystem* fs = FileSystem();
  TByteBuffer& contents = group->Contents;
  for (TFile& file : group->Files) {
    file.At = contents.Size();
    try {
      // The length line holds the contents and one more as a 32-bit
      // number; a file beyond that is refused before it is read on.
      switch (fs->AppendFileAt(dir, file.Name, INT32_MAX - 1, file.Expected,
                               &contents)) {
        case TAppendResult::kAppended:
          break;
        case TAppendResult::kTooLarge:
          file.Failed = true;
          file.Why = "larger than an entry can be (2 GiB)";
          break;
        case TAppendResult::kFailed:
          file.Failed = true;
          file.Why = SystemError();  // before anything else is asked
          if (fs->OutOfDescriptors())
            found_->Starved = true;
          if (fs->StatAt(dir, file.Name, nullptr) != TEntryKind::kFile)
            file.Why = "no longer a regular file";
          break;
      }
    } catch (const std::bad_alloc&) {
      file.Failed = true;
      file.OutOfMemory = true;
    }
    if (file.Failed) {
      // The others are still read: the one that counts may come later.
      contents.Truncate(file.At);
      continue;
    }
    // The contents end at a NUL; CR bytes are dropped. Empty files may
    // leave the buffer without any storage at all.
    size_t length = contents.Size() - file.At;
    char* text = length > 0 ? contents.Data() + file.At : nullptr;
    if (length > 0)
      if (const void* nul = memchr(text, '\0', length))
        length = static_cast<size_t>(static_cast<const char*>(nul) - text);
    if (length > 0 && memchr(text, '\r', length)) {
      size_t kept = 0;
      for (size_t k = 0; k < length; ++k)
        if (text[k] != '\r')
          text[kept++] = text[k];
      length = kept;
    }
    file.Length = length;
    contents.Truncate(file.At + length);
    if (progress_)
      AdvanceProgress(
          1, static_cast<int64_t>(ChunkEntryBytes(file.Number, length)));
  }
}

TDeclsResult TBlockGathering::Verdict(TDeclsResult walked) {
  // The paths are said as the failure line shows them: no separator at
  // the end of a directory's.
  TFailure& failure = found_->Failure;
  if (walked == drReadFailed)
    return failure.InDir(
        walked, ExcludeTrailingPathDelimiter(path_ + failedAt_), failedWhy_);
  if (walked == drOutOfMemory)
    return failure.InDir(walked, ExcludeTrailingPathDelimiter(path_),
                         "not enough memory");
  if (walked != drOk)
    return walked;
  const std::string& name = found_->Name;
  if (!PackedFormatCarries(name))
    return failure.InDir(drBadName, ExcludeTrailingPathDelimiter(path_),
                         name.find_first_of("\n\r") != std::string::npos
                             ? "the block name holds a line break"
                             : "the block name holds a \"..\" part");
  if (badNumber_)
    return failure.InDir(drBadFileNumber, path_ + badFile_,
                         "no entry number before the first '_'");
  return drOk;
}

TDeclsResult TBlockGathering::Complete(TDeclsResult verdict) {
  TDeclsResult status = verdict;
  TFailure& failure = found_->Failure;
  if (status == drOk && !groups_.empty()) {
    try {
      std::vector<TPlaced> order = Order();
      // The entries are read from the last to the first; the first that
      // fails is the one that counts.
      for (size_t i = order.size(); status == drOk && i-- > 0;) {
        const TFile& file = *order[i].File;
        if (file.OutOfMemory)
          status =
              failure.InDir(drOutOfMemory, ExcludeTrailingPathDelimiter(path_),
                            "not enough memory");
        else if (file.Failed)
          status =
              failure.InDir(drReadFailed, path_ + Relative(file), file.Why);
      }
      if (status == drOk)
        found_->Chunk = Chunk(order);
      if (status == drOk && found_->KeepEntryFiles)
        for (size_t i = order.size(); i-- > 0;)
          found_->EntryFiles.append(Relative(*order[i].File)).push_back('\0');
    } catch (const std::bad_alloc&) {
      found_->Chunk.clear();
      found_->EntryFiles.clear();
      status = drOutOfMemory;
      try {
        failure.InDir(status, ExcludeTrailingPathDelimiter(path_),
                      "not enough memory");
      } catch (const std::bad_alloc&) {
        // No memory to note the path in: the status's drOutOfMemory says
        // it all.
      }
    }
  }
  groups_.clear();
  return status;
}

std::vector<TBlockGathering::TPlaced> TBlockGathering::Order() const {
  std::vector<TPlaced> order;
  for (const std::unique_ptr<TGroup>& group : groups_)
    for (const TFile& file : group->Files)
      order.push_back(TPlaced{&file, group->Contents.Data() + file.At});
  std::stable_sort(
      order.begin(), order.end(), [this](const TPlaced& a, const TPlaced& b) {
        if (a.File->Number != b.File->Number)
          return a.File->Number < b.File->Number;
        return CompareNames(Relative(*a.File), Relative(*b.File)) < 0;
      });
  return order;
}

std::string TBlockGathering::Chunk(const std::vector<TPlaced>& order) const {
  // Written from the last, so the chunk holds the entries in descending
  // order.
  TChunkText chunk(found_->Name, found_->Id,
                   static_cast<int64_t>(order.size()));
  for (const TPlaced& placed : order)
    chunk.Plan(placed.File->Number, placed.File->Length);
  chunk.Begin();
  for (size_t i = order.size(); i-- > 0;)
    chunk.Append(order[i].File->Number, order[i].Contents,
                 order[i].File->Length);
  return chunk.Take();
}
