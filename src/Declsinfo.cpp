#include "Declsinfo.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "platform/ByteBuffer.h"
#include "platform/FileStream.h"
#include "platform/FileSystem.h"
#include "platform/FileTree.h"
#include "platform/InstalledFileSystem.h"
#include "platform/Paths.h"
#include "platform/Workers.h"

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

// Whether a block name found in the tree goes into a packed file and comes
// back from it as the same directories: a LF or CR would end the name line
// early, and unpack refuses a name with a ".." part. Unpack puts the
// bracketed index in front of the name and the id suffix after it, and so
// does this test, so that the first and last part count exactly as there.
bool PackedFormatCarries(const std::string& name) {
  return name.find_first_of("\n\r") == std::string::npos &&
         !HasParentPart("[]" + name + "_()", 0);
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

// Load by path for a block or a trunk: dir's parent is opened, and dir is
// loaded relative to it.
template <class T>
TDeclsResult LoadByPath(T* object, const std::string& dir) {
  object->Clear();
  if (dir.empty())
    return object->Failure.InDir(drEmptyName, dir, "no directory name");
  std::string name;
  std::unique_ptr<TDirHandle> parent = OpenParent(dir, &name);
  if (!parent)
    return object->Failure.InDir(drDirNotFound, dir, SystemError());
  return object->Load(*parent, dir);
}

// What gathering one block directory finds: the block's entry files with
// their contents. The directories are listed one after the other by the
// thread that walks the tree; the entry files of each directory are read
// while it stays open, at once or on a worker thread, each directory's into
// a buffer of its own. The chunk is built when the walk and the last read
// have ended, by whichever thread ends last.
//
// Failures count in the order a walk that lists everything first and then
// reads the entries from the last to the first would meet them: a
// directory that cannot be listed or entered, then a block name that the
// packed file cannot carry, then the first file without an entry number,
// then, of the files that cannot be read, the one that comes last in the
// chunk order. What the walk finds is known when it ends; what the reads
// find, once they have ended too.
class TBlockGathering {
 public:
  TBlockGathering(TDeclsTextFiles* block, TWorkers* workers)
      : block_(block), workers_(workers) {
    dirs_.push_back(TDirName{0, std::string()});
  }

  // Lists the open directory dir, whose path below the block directory is
  // Prefix(prefix), takes in what it holds, then enters its
  // subdirectories in name order. drReadFailed when a directory cannot be
  // listed or entered; the walk ends there.
  TDeclsResult Walk(const std::shared_ptr<TDirHandle>& dir, size_t prefix);

  // What the walk found, its failure noted in the block's Failure: the
  // walk's own result, drBadName or drBadFileNumber.
  TDeclsResult Verdict(TDeclsResult walked);

  // Ends the walk with its verdict; the gathering is then owned by the
  // reads still running, and the last one to end completes the block
  // (sets its Chunk and Gathered, and its Failure when a read failed).
  static void EndWalk(std::shared_ptr<TBlockGathering> self,
                      TDeclsResult verdict);

  // Hands the whole block, its walk from dir and its reads, to a worker,
  // which completes it. The block's Gathered then tells what was found.
  static void GatherOnWorker(std::shared_ptr<TBlockGathering> self,
                             std::shared_ptr<TDirHandle> dir,
                             TWorkers* workers);

 private:
  struct TFile {
    int32_t Number;
    size_t Prefix;  // index of the directory's path in prefixes_
    std::string Name;
    size_t At = 0;      // where the contents begin in the group's buffer
    size_t Length = 0;  // bytes of contents
    bool Failed = false;
    bool OutOfMemory = false;
    std::string Why;  // why it could not be read
  };
  // The entry files of one directory, read together.
  struct TGroup {
    std::shared_ptr<TDirHandle> Dir;  // released once they are read
    std::vector<TFile> Files;
    TByteBuffer Contents;
  };
  struct TPlaced {
    const TFile* File;
    const char* Contents;
  };

  // Lists the open directory dir and takes in what it holds, as Walk says;
  // subdirs gets the names of the subdirectories to enter, in name order.
  TDeclsResult Visit(const std::shared_ptr<TDirHandle>& dir, size_t prefix,
                     std::vector<std::string>* subdirs);
  // Reads the files of group into its buffer. Throws nothing: it may run
  // on a worker thread.
  void Read(TGroup* group);
  void AdvanceProgress(int64_t items, int64_t bytes);
  // Counts one part (the walk, or one group's reads) as ended; the last
  // completes the block.
  void PartEnded();
  void Complete();
  // Every file, ascending by number, then by the path below the block.
  std::vector<TPlaced> Order() const;
  std::string Chunk(const std::vector<TPlaced>& order) const;
  // The path below the block directory of dirs_[index], ending in a
  // separator; empty for the block directory itself.
  std::string Prefix(size_t index) const;
  std::string Relative(const TFile& file) const {
    return Prefix(file.Prefix) + file.Name;
  }

  // Who may touch what. The walk is one thread at a time: the caller's, or
  // the one worker the whole block was handed to (the hand-over through
  // the pool's lock orders it after the caller's last write). A group's
  // reads run on the walk's thread or on a worker of their own. The part
  // that ends last (parts_ reaching 0) completes the block; the atomic
  // count orders every other part's writes before that.
  TDeclsTextFiles* const block_;  // written by Complete alone
  TWorkers* const workers_;       // none: every read at once
  // Every directory entered: the one it is in and its own name, so that
  // the paths of a deep block take room in proportion to its depth, not to
  // its square. Walk only; Complete uses a file's Prefix once it runs.
  struct TDirName {
    size_t Parent;
    std::string Name;
  };
  std::vector<TDirName> dirs_;
  // The last entry of the walk whose name carries the block's id: the
  // block's name comes from its path once the walk ends.
  struct TIdentity {
    size_t Dir;
    std::string Name;
    bool FromSuffix;
  };
  std::unique_ptr<TIdentity> identity_;
  // The walk appends; a group's Files and Contents belong to its reads
  // from the hand-over until they end, then to Complete.
  std::vector<std::unique_ptr<TGroup>> groups_;
  // The gathering owns itself from the end of the walk (or the hand-over
  // to a worker) until the last part ends; only the thread that ends the
  // walk, or the worker it was handed to, moves it.
  std::shared_ptr<TBlockGathering> self_;
  std::shared_ptr<TDirHandle> dir_;  // until the worker's walk takes it
  std::atomic<int> parts_{1};        // the walk and each group
  // Set once the walk has failed: no read can change the result. Any
  // thread; read by the reads.
  std::atomic<bool> abandoned_{false};
  // Set by any part when a listing, an entering or a read failed for want
  // of descriptors; read by Complete.
  std::atomic<bool> starved_{false};
  // Walk only, then read by Verdict and Complete on the walk's thread or
  // after the count has ordered them.
  bool badNumber_ = false;
  std::string badFile_;   // the first file without an entry number
  std::string failedAt_;  // the directory that could not be listed or entered
  std::string failedWhy_;
  TDeclsResult verdict_ = drOk;
  // Set before the hand-over to a worker, read by Complete after it.
  bool onWorker_ = false;
};

TDeclsResult TBlockGathering::Walk(const std::shared_ptr<TDirHandle>& dir,
                                   size_t prefix) {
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
  TWayDown way(dir);
  levels.push_back(TLevel{prefix, {}});
  TDeclsResult status = Visit(dir, prefix, &levels.back().Subdirs);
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
          starved_ = true;
        failedWhy_ = why;
        failedAt_ = Prefix(levels[lost].Prefix);
        return drReadFailed;
      }
      continue;
    }
    const std::string& name = level.Subdirs[level.Next++];
    // Entered without following a link, as it was listed.
    std::shared_ptr<TDirHandle> sub =
        FileSystem()->OpenDirAt(*way.Here(), name);
    if (!sub) {
      if (FileSystem()->OutOfDescriptors())
        starved_ = true;
      failedWhy_ = SystemError();
      failedAt_ = Prefix(level.Prefix) + name + kPathDelim;
      return drReadFailed;
    }
    dirs_.push_back(TDirName{level.Prefix, name});
    const size_t subPrefix = dirs_.size() - 1;
    way.Enter(sub, name);
    levels.push_back(TLevel{subPrefix, {}});
    status = Visit(sub, subPrefix, &levels.back().Subdirs);
  }
  if (identity_)
    block_->TakeIdentity(Prefix(identity_->Dir) + identity_->Name,
                         identity_->FromSuffix);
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
    if (fs->OutOfDescriptors())
      starved_ = true;
    failedWhy_ = SystemError();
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
  for (TDirEntry& entry : entries) {
    if (entry.Kind == TEntryKind::kOther)
      continue;  // never listed
    size_t begin, length, at, closing;
    IdCandidateSpan(entry.Name, &begin, &length, &at, &closing);
    int32_t value;
    if (TryStrToInt(entry.Name.data() + begin, length, &value)) {
      block_->Id = value;
      if (!identity_)
        identity_ = std::make_unique<TIdentity>();
      *identity_ = TIdentity{prefix, entry.Name, at != std::string::npos};
    } else if (entry.Kind == TEntryKind::kFile) {
      // The entry number is the name's text before its first "_".
      size_t cut = entry.Name.find('_');
      int32_t number = 0;
      if (!badNumber_ && (cut == std::string::npos ||
                          !TryStrToInt(entry.Name.data(), cut, &number))) {
        badNumber_ = true;
        badFile_ = Prefix(prefix) + entry.Name;
        abandoned_ = true;
      }
      TFile file;
      file.Number = number;
      file.Prefix = prefix;
      file.Name = std::move(entry.Name);
      group->Files.push_back(std::move(file));
    }
  }
  if (!group->Files.empty()) {
    TGroup* reading = group.get();
    groups_.push_back(std::move(group));
    if (!abandoned_) {
      reading->Dir = dir;
      if (workers_ == nullptr) {
        Read(reading);
      } else {
        parts_.fetch_add(1);
        try {
          workers_->Run([this, reading] {
            Read(reading);
            PartEnded();
          });
        } catch (const std::bad_alloc&) {
          parts_.fetch_sub(1);  // it was never handed over
          reading->Dir.reset();
          throw;
        }
      }
    }
  }

  // A hidden directory is listed but not entered.
  for (TDirEntry& entry : entries)
    if (entry.Kind == TEntryKind::kDirectory && !entry.Hidden)
      subdirs->push_back(std::move(entry.Name));
  return drOk;
}

void TBlockGathering::AdvanceProgress(int64_t items, int64_t bytes) {
  try {
    block_->Progress->Advance(items, bytes);
  } catch (const std::bad_alloc&) {
    // The progress line only shows the work; the work goes on.
  }
}

void TBlockGathering::Read(TGroup* group) {
  TFileSystem* fs = FileSystem();
  TDirHandle& dir = *group->Dir;
  TByteBuffer& contents = group->Contents;
  for (TFile& file : group->Files) {
    if (abandoned_)
      break;
    file.At = contents.Size();
    try {
      // The length line holds the contents and one more as a 32-bit
      // number; a file beyond that is refused before it is read on.
      switch (fs->AppendFileAt(dir, file.Name, INT32_MAX - 1, &contents)) {
        case TAppendResult::kAppended:
          break;
        case TAppendResult::kTooLarge:
          file.Failed = true;
          file.Why = "larger than an entry can be (2 GiB)";
          break;
        case TAppendResult::kFailed:
          file.Failed = true;
          if (fs->OutOfDescriptors())
            starved_ = true;
          file.Why = SystemError();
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
    if (block_->Progress)
      AdvanceProgress(
          1, static_cast<int64_t>(
                 3 + DecimalLength(file.Number) +
                 DecimalLength(static_cast<int64_t>(length) + 1) + length));
  }
  group->Dir.reset();  // closed as soon as it is read
}

TDeclsResult TBlockGathering::Verdict(TDeclsResult walked) {
  TDeclsTextFiles& block = *block_;
  if (walked == drReadFailed)
    return block.Failure.InDir(walked, block.Path + failedAt_, failedWhy_);
  if (walked == drOutOfMemory)
    return block.Failure.InDir(walked,
                               ExcludeTrailingPathDelimiter(block.Path),
                               "not enough memory");
  if (walked != drOk)
    return walked;
  if (!PackedFormatCarries(block.Name))
    return block.Failure.InDir(
        drBadName, ExcludeTrailingPathDelimiter(block.Path),
        block.Name.find_first_of("\n\r") != std::string::npos
            ? "the block name holds a line break"
            : "the block name holds a \"..\" part");
  if (badNumber_)
    return block.Failure.InDir(drBadFileNumber, block.Path + badFile_,
                               "no entry number before the first '_'");
  return drOk;
}

void TBlockGathering::EndWalk(std::shared_ptr<TBlockGathering> self,
                              TDeclsResult verdict) {
  TBlockGathering* gathering = self.get();
  gathering->verdict_ = verdict;
  if (verdict != drOk)
    gathering->abandoned_ = true;
  gathering->self_ = std::move(self);
  gathering->PartEnded();
}

void TBlockGathering::GatherOnWorker(std::shared_ptr<TBlockGathering> self,
                                     std::shared_ptr<TDirHandle> dir,
                                     TWorkers* workers) {
  TBlockGathering* gathering = self.get();
  gathering->dir_ = std::move(dir);
  gathering->self_ = std::move(self);
  gathering->onWorker_ = true;
  // One pointer captured: handing the task over allocates nothing. Should
  // it fail all the same, the gathering lets go of itself.
  struct TLetGo {
    TBlockGathering* Gathering;
    bool HandedOver = false;
    ~TLetGo() {
      if (HandedOver)
        return;
      Gathering->dir_.reset();
      std::shared_ptr<TBlockGathering> last = std::move(Gathering->self_);
    }
  } letGo{gathering};
  workers->Run([gathering] {
    std::shared_ptr<TBlockGathering> held = std::move(gathering->self_);
    std::shared_ptr<TDirHandle> from = std::move(gathering->dir_);
    TDeclsResult verdict;
    try {
      verdict = gathering->Verdict(gathering->Walk(from, 0));
    } catch (const std::bad_alloc&) {
      try {
        verdict = gathering->Verdict(drOutOfMemory);
      } catch (const std::bad_alloc&) {
        verdict = drOutOfMemory;  // the code alone tells it
      }
    }
    from.reset();
    EndWalk(std::move(held), verdict);
  });
  letGo.HandedOver = true;
}

void TBlockGathering::PartEnded() {
  if (parts_.fetch_sub(1) != 1)
    return;
  Complete();
  // The gathering goes with the last reference to it.
  std::shared_ptr<TBlockGathering> last = std::move(self_);
}

void TBlockGathering::Complete() {
  TDeclsResult status = verdict_;
  if (status == drOk && !groups_.empty()) {
    try {
      std::vector<TPlaced> order = Order();
      // The entries are read from the last to the first; the first that
      // fails is the one that counts.
      for (size_t i = order.size(); status == drOk && i-- > 0;) {
        const TFile& file = *order[i].File;
        if (file.OutOfMemory)
          status = block_->Failure.InDir(
              drOutOfMemory, ExcludeTrailingPathDelimiter(block_->Path),
              "not enough memory");
        else if (file.Failed)
          status = block_->Failure.InDir(
              drReadFailed, block_->Path + Relative(file), file.Why);
      }
      if (status == drOk)
        block_->Chunk = Chunk(order);
    } catch (const std::bad_alloc&) {
      block_->Chunk.clear();
      status = drOutOfMemory;
      try {
        block_->Failure.InDir(status,
                              ExcludeTrailingPathDelimiter(block_->Path),
                              "not enough memory");
      } catch (const std::bad_alloc&) {
        // The code alone tells it.
      }
    }
  }
  groups_.clear();
  block_->Gathered = status;
  // Memory that ran out beside the other workers may be there for a
  // gathering alone, as descriptors may.
  block_->Starved =
      status != drOk && (starved_ || (status == drOutOfMemory && onWorker_));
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
  // Name, LF, id, LF, count; then per entry LF, number, LF, length + 1,
  // LF, contents. Sized first, so the chunk holds no spare room.
  const int64_t count = static_cast<int64_t>(order.size());
  size_t size = block_->Name.size() + 2 + DecimalLength(block_->Id) +
                DecimalLength(count);
  for (const TPlaced& placed : order)
    size += 3 + DecimalLength(placed.File->Number) +
            DecimalLength(static_cast<int64_t>(placed.File->Length) + 1) +
            placed.File->Length;
  std::string chunk;
  chunk.reserve(size);
  chunk += block_->Name;
  chunk += '\n';
  AppendNumber(&chunk, block_->Id);
  chunk += '\n';
  AppendNumber(&chunk, count);
  for (size_t i = order.size(); i-- > 0;) {
    const TFile& file = *order[i].File;
    chunk += '\n';
    AppendNumber(&chunk, file.Number);
    chunk += '\n';
    AppendNumber(&chunk, static_cast<int64_t>(file.Length) + 1);
    chunk += '\n';
    chunk.append(order[i].Contents, file.Length);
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
  Failure.Clear();
  Path.clear();
  Name.clear();
  Id = -1;
  Chunk.clear();
  Chunk.shrink_to_fit();
  Gathered = drOk;
  Starved = false;
}

TDeclsResult TDeclsTextFiles::Load(const std::string& dir) {
  return LoadByPath(this, dir);
}

TDeclsResult TDeclsTextFiles::Load(TDirHandle& parent, const std::string& dir) {
  TDeclsResult status = Start(parent, dir, nullptr);
  return status != drOk ? status : Gathered;
}

TDeclsResult TDeclsTextFiles::Start(TDirHandle& parent, const std::string& dir,
                                    TWorkers* workers) {
  Clear();
  if (dir.empty())
    return Failure.InDir(drEmptyName, dir, "no directory name");
  std::string own = OwnName(dir);
  std::unique_ptr<TDirHandle> handle = FileSystem()->OpenDirAt(parent, own);
  if (!handle)
    return Failure.InDir(drDirNotFound, dir, SystemError());
  int32_t index;
  if (!ConvertsTo(own.size() > 1 ? own.substr(1, 3) : std::string(), &index) ||
      index < 0)
    return Failure.InDir(drBadDirNumber, dir,
                         "no block number of up to three digits after '['");
  Path = IncludeTrailingPathDelimiter(dir);
  return Gather(std::move(handle), workers);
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
  // Held, not owned: everything is read before this returns.
  TDeclsResult status =
      Gather(std::shared_ptr<TDirHandle>(std::shared_ptr<TDirHandle>(), &dir),
             nullptr);
  return status != drOk ? status : Gathered;
}

TDeclsResult TDeclsTextFiles::Gather(std::shared_ptr<TDirHandle> dir,
                                     TWorkers* workers) {
  if (Path.empty())
    return Failure.InDir(drNoData, Path, "no block directory loaded");
  Gathered = drOk;
  std::shared_ptr<TBlockGathering> gathering;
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
    // With worker threads the blocks are gathered side by side, each
    // whole on one worker (its reads too); the walk of the trunks goes on
    // meanwhile, and what each block found is taken in block order once
    // the workers have ended.
    const bool onWorker = workers != nullptr && workers->Threads() > 0;
    gathering =
        std::make_shared<TBlockGathering>(this, onWorker ? nullptr : workers);
    if (onWorker) {
      TBlockGathering::GatherOnWorker(std::move(gathering), std::move(dir),
                                      workers);
      return drOk;
    }
  } catch (const std::bad_alloc&) {
    return Failure.InDir(drOutOfMemory, ExcludeTrailingPathDelimiter(Path),
                         "not enough memory");
  }
  TDeclsResult verdict;
  try {
    verdict = gathering->Verdict(gathering->Walk(dir, 0));
  } catch (const std::bad_alloc&) {
    verdict = gathering->Verdict(drOutOfMemory);
  }
  dir.reset();
  TBlockGathering::EndWalk(std::move(gathering), verdict);
  return verdict;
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
  Failure.Clear();
  Path.clear();
  Number = -1;
  Blocks.reset();
}

TDeclsResult TDeclsTrunk::Gathered(TFailure* failure) const {
  if (Blocks)
    for (int i = 0; i < Blocks->Count(); ++i) {
      const TDeclsTextFiles& block = *(*Blocks)[i];
      if (block.Gathered != drOk) {
        *failure = block.Failure;
        return block.Gathered;
      }
    }
  return drOk;
}

void TDeclsTrunk::Regather(TDirHandle& root) {
  if (!Blocks)
    return;
  std::unique_ptr<TDirHandle> trunkDir;
  for (int i = 0; i < Blocks->Count(); ++i) {
    TDeclsTextFiles& block = *(*Blocks)[i];
    if (block.Gathered == drOk)
      continue;
    if (!block.Starved)
      return;  // a failure of its own: it stands
    if (!trunkDir) {
      trunkDir = FileSystem()->OpenDirAt(root, OwnName(Path));
      if (!trunkDir)
        return;  // the block keeps the failure it had
    }
    TProgress* progress = block.Progress;
    TDeclsResult status =
        block.Start(*trunkDir, ExcludeTrailingPathDelimiter(block.Path),
                    nullptr);
    block.Progress = progress;
    if (status != drOk) {
      block.Gathered = status;
      return;
    }
    if (block.Gathered != drOk)
      return;
  }
}

TDeclsResult TDeclsTrunk::Load(const std::string& dir) {
  return LoadByPath(this, dir);
}

TDeclsResult TDeclsTrunk::Load(TDirHandle& parent, const std::string& dir) {
  return Load(parent, dir, nullptr);
}

TDeclsResult TDeclsTrunk::Load(TDirHandle& parent, const std::string& dir,
                               TWorkers* workers) {
  Clear();
  if (dir.empty())
    return Failure.InDir(drEmptyName, dir, "no directory name");
  std::string own = OwnName(dir);
  std::unique_ptr<TDirHandle> handle = FileSystem()->OpenDirAt(parent, own);
  if (!handle)
    return Failure.InDir(drDirNotFound, dir, SystemError());
  int32_t number;
  if (!ConvertsTo(own, &number) || number < 0)
    return Failure.InDir(drBadDirNumber, ExcludeTrailingPathDelimiter(dir),
                         "the trunk number is not a number of 0 or more");
  Blocks = std::make_unique<TList<TDeclsTextFiles>>();
  Path = IncludeTrailingPathDelimiter(dir);
  Number = number;
  return Collect(*handle, workers);
}

TDeclsResult TDeclsTrunk::Collect(TDirHandle& dir) {
  return Collect(dir, nullptr);
}

TDeclsResult TDeclsTrunk::Collect(TDirHandle& dir, TWorkers* workers) {
  if (Path.empty())
    return Failure.InDir(drNoData, Path, "no trunk directory loaded");
  TStringList listing;
  TDeclsResult status = ListDirectoriesAt(dir, Path, false, &listing);
  if (status != drOk)
    return Failure.InDir(status, ExcludeTrailingPathDelimiter(Path),
                         SystemError());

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
    // Listed before it loads, so that nothing the workers still fill goes
    // away with an unwinding.
    Blocks->Add(std::make_unique<TDeclsTextFiles>());
    TDeclsTextFiles* blockFiles = (*Blocks)[Blocks->Count() - 1];
    blockFiles->Progress = Progress;
    status = blockFiles->Start(dir, block.Path, workers);
    // Without workers the block is complete now.
    if (status == drOk && workers == nullptr)
      status = blockFiles->Gathered;
    if (status != drOk) {
      Failure.From(status, blockFiles->Failure);
      // A refused block goes; with workers it stays until their reads have
      // ended, and its owner keeps no trunk that failed.
      if (workers == nullptr)
        Blocks->Delete(Blocks->Count() - 1);
      return status;
    }
  }
  return drOk;
}

TDeclsResult TDeclsTrunk::Write(TFileStream* stream, TFailure* failure) const {
  TFailure ignored;
  TFailure& noted = failure ? *failure : ignored;
  if (stream == nullptr)
    return noted.InDir(drNullArgument, Path, "no stream to write to");
  if (!Blocks)
    return noted.InDir(drNoData, Path, "no blocks loaded");
  if (Blocks->Count() == 0)
    return drOk;
  try {
    char line[16];
    int n = snprintf(line, sizeof line, "%d\n", Blocks->Count());
    stream->WriteBuffer(line, n);
  } catch (const EWriteError&) {
    return drWriteFailed;  // the stream's failure: its file says why
  }
  for (int i = 0; i < Blocks->Count(); ++i) {
    const TDeclsTextFiles& block = *(*Blocks)[i];
    TDeclsResult status = block.Write(stream);
    if (status == drNoData)
      return noted.InDir(
          status, block.Path,
          block.Chunk.empty()
              ? std::string("no entry files in the block directory")
              : "the block's text is " + std::to_string(block.Chunk.size()) +
                    " bytes, shorter than the 12 a block needs");
    if (status != drOk)
      return status;
  }
  return drOk;
}
