#include "Decunpack.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "FloatText.h"
#include "OrderedWork.h"
#include "platform/FileStream.h"
#include "platform/FileSystem.h"
#include "platform/FileTree.h"
#include "platform/InstalledFileSystem.h"
#include "platform/Paths.h"
#include "platform/Strings.h"
#include "platform/Workers.h"

namespace {

uint32_t LittleEndian32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Whether every component of path, a name below the tree, names on this
// platform exactly what it spells (NameFitsPlatform).
bool PartsFitPlatform(const std::string& path) {
  const TNameChars chars = NameChars();
  for (size_t start = 0;; ++start) {
    const size_t end = NextDelim(path, start, chars);
    if (!NameFitsPlatform(path.substr(start, end - start)))
      return false;
    if (end == path.size())
      return true;
    start = end;
  }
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

constexpr size_t kFixedRoom = size_t{4} << 20;

}  // namespace

// Entry numbers and how often each was met, in a table that grows up to
// the room it is given. Eight bits for each slot, one set by each number
// held, answer most questions about a number not held without a look into
// the table, which is far larger than a cache.
class TRepeatCounter::TCounts {
 public:
  // A slot: its number, its count, and its bits.
  static constexpr size_t kSlotBytes = sizeof(int32_t) + sizeof(uint64_t) + 1;

  // Empty again; a table that grew goes back to its first size.
  void Clear() {
    if (keys_.size() != kFirstSlots) {
      std::vector<int32_t>(kFirstSlots).swap(keys_);
      std::vector<uint64_t>(kFirstSlots).swap(counts_);
      std::vector<uint64_t>(kFirstSlots / 8).swap(bits_);
    } else {
      std::fill(counts_.begin(), counts_.end(), 0);
      std::fill(bits_.begin(), bits_.end(), 0);
    }
    held_ = 0;
  }
  // Holds key; false when it is new and the table, at most three quarters
  // full, may not grow past room slots.
  bool Add(int32_t key, size_t room) {
    if (Find(key) != nullptr)
      return true;
    if (4 * (held_ + 1) > 3 * keys_.size()) {
      // Twice as large, or as large as the room leaves.
      const size_t slots = std::min(2 * keys_.size(), room / 64 * 64);
      if (slots <= keys_.size())
        return false;
      Grow(slots);
    }
    Put(key, 1);
    ++held_;
    return true;
  }
  // Counts one more of key, when it is held.
  void Met(int32_t key) {
    if (!HasBit(key))
      return;
    if (uint64_t* count = Find(key))
      ++*count;
  }
  // The count of key (which is held), then one more.
  uint64_t Next(int32_t key) { return (*Find(key))++ - 1; }

 private:
  static constexpr size_t kFirstSlots = 1024;

  // The slot where the search for key begins, and its bit: the high bits
  // of two multiplicative hashes, scaled to the table.
  size_t Home(int32_t key) const {
    uint64_t hash =
        static_cast<uint32_t>(static_cast<uint32_t>(key) * 2654435761u);
    return static_cast<size_t>(hash * keys_.size() >> 32);
  }
  size_t Bit(int32_t key) const {
    uint64_t hash =
        static_cast<uint32_t>(static_cast<uint32_t>(key) * 0x85EBCA77u);
    return static_cast<size_t>(hash * (64 * bits_.size()) >> 32);
  }
  bool HasBit(int32_t key) const {
    const size_t bit = Bit(key);
    return (bits_[bit / 64] >> (bit % 64)) & 1;
  }
  // A held count is one more than the count, so that 0 marks a free slot.
  uint64_t* Find(int32_t key) {
    size_t i = Home(key);
    while (counts_[i] != 0) {
      if (keys_[i] == key)
        return &counts_[i];
      i = i + 1 == keys_.size() ? 0 : i + 1;
    }
    return nullptr;
  }
  void Put(int32_t key, uint64_t count) {
    size_t i = Home(key);
    while (counts_[i] != 0)
      i = i + 1 == keys_.size() ? 0 : i + 1;
    keys_[i] = key;
    counts_[i] = count;
    const size_t bit = Bit(key);
    bits_[bit / 64] |= uint64_t{1} << (bit % 64);
  }
  // slots is a multiple of 64, so that the bits fill whole words.
  void Grow(size_t slots) {
    std::vector<int32_t> keys(slots);
    std::vector<uint64_t> counts(slots);
    std::vector<uint64_t> bits(slots / 64 * 8);
    keys.swap(keys_);
    counts.swap(counts_);
    bits.swap(bits_);
    for (size_t k = 0; k < keys.size(); ++k)
      if (counts[k] != 0)
        Put(keys[k], counts[k]);
  }

  std::vector<int32_t> keys_;
  std::vector<uint64_t> counts_;
  std::vector<uint64_t> bits_;  // eight bits for each slot
  size_t held_ = 0;
};

TRepeatCounter::TRepeatCounter(size_t room)
    : fixedRoom_(room), table_(std::make_unique<TCounts>()) {}

TRepeatCounter::~TRepeatCounter() = default;

void TRepeatCounter::Reset(const char* first, const char* end,
                           int32_t entries) {
  first_ = first;
  end_ = end;
  entries_ = entries;
  seen_ = 0;
  ordered_ = true;
  rising_ = 0;
  windowLeft_ = 0;
  const size_t bytes = fixedRoom_ > 0
                           ? fixedRoom_
                           : kFixedRoom + static_cast<size_t>(end - first) / 16;
  room_ = bytes / TCounts::kSlotBytes;
}

uint64_t TRepeatCounter::Count(int32_t number, const char* at) {
  ++seen_;
  if (ordered_) {
    if (seen_ == 1) {
      last_ = number;
      run_ = 0;
      return 0;
    }
    if (number == last_)
      return ++run_;
    // The first change of number sets the direction; every later one must
    // go the same way for equal numbers to stand side by side.
    const int direction = number > last_ ? 1 : -1;
    if (rising_ == 0)
      rising_ = direction;
    if (direction == rising_) {
      last_ = number;
      run_ = 0;
      return 0;
    }
    ordered_ = false;
  }
  if (windowLeft_ == 0)
    Gather(at);
  --windowLeft_;
  return table_->Next(number);
}

void TRepeatCounter::Gather(const char* at) {
  // The window: the numbers of the entries from at on, as many as the room
  // holds and no more than the count line leaves; then the earlier entries
  // of the block, counted for them.
  table_->Clear();
  const char* cursor = at;
  TEntryText entry;
  windowLeft_ = 0;
  while ((entries_ < 0 ||
          seen_ + windowLeft_ <= static_cast<uint64_t>(entries_)) &&
         cursor != nullptr && ReadEntry(cursor, end_, &entry) == drOk &&
         table_->Add(entry.Number, room_)) {
    ++windowLeft_;
    cursor = entry.Next;
  }
  for (cursor = first_; cursor != at && cursor != nullptr;
       cursor = entry.Next) {
    if (ReadEntry(cursor, end_, &entry) != drOk)
      break;
    table_->Met(entry.Number);
  }
}

namespace {

// The block directory as the first slice of a large block opened it, kept
// for the slices after it.
struct TBlockDir {
  // Written by the first slice's Run, on its thread; read by the later
  // slices, which are handed over only once the workers have ended and
  // so after that write.
  std::unique_ptr<TDirHandle> Handle;
};

// One block, or one slice of a large one, as the walk hands it over to be
// made: its directories below the trunk directory, then its entry files in
// the order of the text. The walk reads the slice first; the job then runs
// at once, or on a worker thread while the walk goes on. A file is held as
// a few numbers, its name made when it is written, so that a slice costs
// little more than its text.
struct TBlockJob : TOrderedJob {
  struct TFile {
    const char* Bytes;
    int32_t Count;  // content bytes; a length line is below 2^31
    int32_t Number;
    uint64_t Repeats;  // earlier entries of the block with that number
    std::string Name() const { return EntryFileName(Number, Repeats, Count); }
  };
  TDirHandle* Root = nullptr;           // the target, which outlives the job
  const std::string* Packed = nullptr;  // the packed file's name
  std::shared_ptr<TDirHandle> Trunk;
  std::string TrunkName;  // the trunk directory's name in the target
  std::string Path;       // the block directory, below the trunk directory
  std::string Shown;      // the same below the target, as failures name it
  // A slice after the first: the block directory is Dir's, made already.
  bool Continued = false;
  // Set when the block goes on in further slices: the first keeps the
  // block directory open in it for them.
  std::shared_ptr<TBlockDir> Dir;
  std::vector<TFile> Files;

  // Everything above is written by the walk before the job is handed over
  // and only read by Run and Undo. What follows, and the outcome, is
  // written by Run, on the thread that runs the job, and read by Undo on
  // the walk's thread only once the workers have ended.
  //
  // The steps are the making of the directories (0) and the writing of
  // each file (1 on); Done counts those that succeeded.
  size_t Done = 0;
  // The parts of Path (counted from 0) that this job made, in order.
  std::vector<size_t> Made;

  // Makes the block; throws nothing, as it may run on a worker thread.
  void Run() override;
  void Steps();
  // Takes back what Run made in the target Root: the files, then the
  // directories it made. Only through the trunk directory it made them in,
  // when that still stands in Root under its name, and never through a
  // link: anything put in their place is left alone. What cannot be taken
  // back for want of memory stays.
  void Undo() override;
  void UndoSteps();
};

// The next part of path, a name below the tree, from *at on: separators are
// passed over, and *at ends after the part. False when no part is left.
bool NextPart(const std::string& path, size_t* at, std::string* part) {
  size_t i = *at;
  while (i < path.size() && IsPathDelim(path[i]))
    ++i;
  if (i == path.size())
    return false;
  const size_t end = NextDelim(path, i, NameChars());
  part->assign(path, i, end - i);
  *at = end;
  return true;
}

void TBlockJob::Run() {
  Done = 0;
  Made.clear();
  Status = drOk;
  Failure.Clear();
  Retry = TRetry::kNo;
  try {
    Steps();
  } catch (const std::bad_alloc&) {
    // Beside the other jobs; alone it may not.
    Failure.Clear();
    Status = Failure.InFile(drOutOfMemory, *Packed, "not enough memory");
    Retry = TRetry::kMemory;
  }
}

void TBlockJob::Steps() {
  TFileSystem* fs = FileSystem();
  std::unique_ptr<TDirHandle> current;
  TDirHandle* block = nullptr;
  if (Continued) {
    block = Dir ? Dir->Handle.get() : nullptr;
  } else {
    // Each directory is made relative to the one above it, and entered
    // without following a link, so nothing lands outside the target.
    size_t i = 0;
    bool made = true;
    std::string name;
    for (size_t part = 0; NextPart(Path, &i, &name); ++part) {
      TDirHandle& parent = current ? *current : *Trunk;
      TMakeDirResult result = fs->MakeDirAt(parent, name);
      std::unique_ptr<TDirHandle> next;
      if (result != TMakeDirResult::kFailed)
        next = fs->OpenDirAt(parent, name);
      if (!next) {
        // The reason before anything is closed.
        Status = Failure.InDir(drCreateDirFailed, Shown, SystemError());
        made = false;
        break;
      }
      if (result == TMakeDirResult::kMade)
        Made.push_back(part);
      current = std::move(next);
    }
    if (made && !current) {
      current = fs->OpenDirAt(*Trunk, ".");
      if (!current)
        Status = Failure.InDir(drCreateDirFailed, Shown, SystemError());
    }
    if (!made)
      current.reset();
    block = current.get();
  }
  if (block == nullptr) {
    Status = Failure.InDir(drCreateDirFailed, Shown,
                           "the block directory was not made");
    return;
  }
  Done = 1;
  for (const TFile& file : Files) {
    // The name, bytes and count are never refused as such: the file could
    // not be created or written, and the call that failed says why.
    const std::string name = file.Name();
    std::string why;
    TDeclsResult written =
        WriteWholeFileAt(*block, name, file.Bytes, file.Count, &why);
    if (written != drOk) {
      Status = Failure.InDir(written, Shown + kPathDelim + name, why);
      break;
    }
    ++Done;
  }
  if (Dir && !Continued)
    Dir->Handle = std::move(current);
}

void TBlockJob::Undo() {
  try {
    UndoSteps();
  } catch (const std::bad_alloc&) {
    // What could not be taken back stays; the failure is told.
  }
}

void TBlockJob::UndoSteps() {
  if (Done == 0 && Made.empty())
    return;  // nothing was made
  TDirHandle& root = *Root;
  TFileSystem* fs = FileSystem();
  TFileIdentity there;
  if (fs->StatAt(root, TrunkName, &there) != TEntryKind::kDirectory ||
      there != fs->Identity(*Trunk))
    return;
  // Down the parts as they were made, each entered without following a
  // link; a "." part is the directory above it again.
  struct TPart {
    size_t Index;
    std::string Name;
  };
  std::vector<TPart> entered;
  TWayDown way(Trunk);
  bool whole = true;
  size_t i = 0;
  std::string name;
  for (size_t part = 0; NextPart(Path, &i, &name); ++part) {
    if (name == ".")
      continue;
    std::unique_ptr<TDirHandle> dir = fs->OpenDirAt(*way.Here(), name);
    if (!dir) {
      whole = false;
      break;
    }
    way.Enter(std::move(dir), name);
    entered.push_back(TPart{part, std::move(name)});
  }
  if (whole)
    for (size_t k = 0; k + 1 < Done; ++k)
      fs->RemoveFileAt(*way.Here(), Files[k].Name());
  // Then the directories it made, from the innermost out, each closed
  // before it is removed.
  size_t made = Made.size();
  while (!entered.empty()) {
    const TPart last = std::move(entered.back());
    entered.pop_back();
    if (!way.Leave())
      return;
    while (made > 0 && Made[made - 1] > last.Index)
      --made;
    if (made > 0 && Made[made - 1] == last.Index)
      fs->RemoveDirAt(*way.Here(), last.Name);
  }
}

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
  } catch (const EFOpenError& e) {
    status = Failure.InFile(drOpenFailed, fileName, e.Why());
  } catch (const EReadError& e) {
    status = Failure.InFile(drReadFailed, fileName, e.Why());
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
  return Unpack(*root);
}

TDeclsResult TDeclsUnpacker::Unpack(TDirHandle& root) {
  Failure.Clear();
  if (FileName.empty() || (!Floats && !Text))
    return Failure.InFile(drNoData, FileName, "nothing loaded to unpack");
  if (Progress)
    Progress->Begin("Unpacking", 0, TextLength);
  try {
    // Whether the target holds nothing yet, as it does after the front end
    // has removed the old one.
    std::vector<TDirEntry> held;
    const bool fresh = FileSystem()->ListDirAt(root, &held) && held.empty();
    std::string why;
    TDeclsResult status = WriteFloatFile(root, &why);
    if (status != drOk)
      return Failure.InDir(status, "_floats.txt", why);
    return WalkText(&root, fresh);
  } catch (const std::bad_alloc&) {
    return Failure.InFile(drOutOfMemory, FileName, "not enough memory");
  }
}

TDeclsResult TDeclsUnpacker::WriteFloatFile(TDirHandle& root,
                                            std::string* why) {
  if (!Floats || FloatCount == 0)
    return drOk;
  std::unique_ptr<TWriteFile> file =
      FileSystem()->OpenWriteAt(root, "_floats.txt", false);
  if (!file) {
    *why = SystemError();
    return drCreateFailed;
  }
  // The lines are made on threads of their own once there is more than a
  // piece of them. They open no files, so the limit of open files that
  // keeps the walk to one thread does not hold them back; where threads
  // or the memory for them are wanting, the lines are made here.
  std::unique_ptr<TWorkers> workers;
  if (FloatCount > kFloatPieceValues && WorkerThreads() > 0) {
    try {
      workers.reset(new TWorkers(WorkerThreads()));
    } catch (const std::bad_alloc&) {
      workers.reset();
    }
  }
  TDeclsResult status =
      WriteFloatLines(*file, Floats.get(), FloatCount, workers.get());
  if (status != drOk)
    *why = SystemError();  // at once, before the file is closed
  workers.reset();
  if (status != drOk)
    return status;
  if (!file->Close()) {
    *why = SystemError();
    return drWriteFailed;
  }
  return drOk;
}

TDeclsResult TDeclsUnpacker::Check() {
  Failure.Clear();
  if (FileName.empty() || (!Floats && !Text))
    return Failure.InFile(drNoData, FileName, "nothing loaded to unpack");
  try {
    TDeclsResult status = WalkText(nullptr, false);
    if (status != drOk)
      return status;
  } catch (const std::bad_alloc&) {
    return Failure.InFile(drOutOfMemory, FileName, "not enough memory");
  }
  return drOk;
}

TDeclsResult TDeclsUnpacker::WalkText(TDirHandle* root, bool fresh) {
  const char* const begin = Text.get();
  const char* const end = begin + TextLength;
  const char* cursor = TextLength > 0 ? begin : nullptr;
  char number[32];
  char trunkName[32];
  TRepeatCounter repeated;
  // A failure the walk itself finds: told once the blocks before it are
  // made, since one of those may fail first.
  TFailure found;
  // A failure of the text section, said with the offset in the file of the
  // line (or contents) at at.
  auto bad = [&](TDeclsResult code, const char* at, const char* what) {
    int64_t offset = 8 + 4 * static_cast<int64_t>(FloatCount) +
                     (at ? at - begin : TextLength);
    found.InFile(code, FileName,
                 std::string(what) + " at byte " + std::to_string(offset));
  };
  auto badDir = [&](const std::string& path, const std::string& why) {
    found.InDir(drCreateDirFailed, path, why);
  };

  // The blocks are made on worker threads only in a target that held
  // nothing before this run: all they make past a failure is then new, and
  // is taken back, so that a failure leaves what the walk in order leaves.
  // Without workers each block is made as soon as it is read.
  // The jobs are settled in batches, so that what is held (and allocated)
  // does not hang on how fast the workers are.
  constexpr size_t kBatch = 256;
  // The most entry files the jobs of a batch hold, and the most one job
  // holds: a larger block is made in slices of that many.
  constexpr size_t kFilesHeld = size_t{1} << 16;
  constexpr size_t kSliceFiles = size_t{1} << 12;
  // Sixteen trunks, and per worker two directories and a file, fit in the
  // fewest open files the workers are given.
  constexpr size_t kTrunksHeld = 16;
  struct TMadeTrunk {
    int64_t Seq;  // the first job made in it
    std::string Name;
    std::shared_ptr<TDirHandle> Dir;
  };
  std::vector<TMadeTrunk> madeTrunks;  // the walk's thread alone
  // Under a low limit of open files the workers could run out of
  // descriptors where one thread would not: then there are none.
  TWorkers workers(fresh && OpenFilesAllowWorkers() ? WorkerThreads() : 0);
  // Declared after the workers, so that it waits for them before the jobs
  // it holds go.
  TOrderedWork work(&workers, kBatch, kFilesHeld);
  // Once the workers have ended: the first job in walk order that failed
  // counts, and what was made past it is taken back, the jobs and then the
  // trunk directories made with them. False when a job's failure ends the
  // run.
  auto settle = [&]() {
    const bool ok = work.Settle();
    if (!ok) {
      try {
        for (size_t k = madeTrunks.size(); k-- > 0;) {
          const TMadeTrunk& made = madeTrunks[k];
          TFileIdentity there;
          // Only the trunk directory it made, where it made it.
          if (made.Seq > work.FailedSeq() &&
              FileSystem()->StatAt(*root, made.Name, &there) ==
                  TEntryKind::kDirectory &&
              there == FileSystem()->Identity(*made.Dir))
            FileSystem()->RemoveDirAt(*root, made.Name);
        }
      } catch (const std::bad_alloc&) {
        // What could not be taken back stays; the failure is told.
      }
    }
    // A batch that ended well can no longer be taken back, nor can the
    // trunk directories made with it.
    madeTrunks.clear();
    return ok;
  };
  // Runs job, or hands it to the workers; false when the walk is to end
  // here because a job has failed.
  auto post = [&](std::unique_ptr<TBlockJob> job) {
    if (!root)
      return true;  // a check alone: nothing is made
    if (Stopped && Stopped()) {
      found.InFile(drWriteFailed, FileName, "interrupted");
      return false;
    }
    // The first slice of its block must have made the directory.
    if (!work.Alone() && job->Continued && !settle())
      return false;
    const size_t files = job->Files.size();
    if (!work.Submit(std::move(job), files))
      return false;  // alone, and it failed
    return !work.Due() || settle();
  };

  auto walk = [&]() {
    std::string path;  // the block directory, below the trunk directory
    // The indexes are 64 bits wide: a text section of billions of trunks or
    // blocks names them without wrapping.
    for (int64_t trunk = 0;; ++trunk) {
      if (cursor == nullptr)
        return;
      int32_t blocks;
      if (!ScanInt(cursor, end, &blocks))
        return bad(drBadTextSection, cursor,
                   "the block count line is no number");
      // The first block's name line follows after exactly one line break,
      // so an empty name there (as the packer writes it) stays empty.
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
      std::shared_ptr<TDirHandle> trunkDir;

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
        const size_t named = path.size();

        cursor = NextLine(cursor, end);
        if (cursor == nullptr)
          return bad(drBadTextSection, cursor,
                     "the text section ends before a block's id line");
        path += "_(";
        path.append(cursor, LineLength(cursor, end));
        path += ')';

        // Nothing of the block is made when a part would lead out of the
        // target or name something else than it spells ("a." landing in
        // "a" on Windows, "CON" opening the console, a lead byte of the code
        // page without its trail byte). Told before the name's '/' become
        // separators: a lead byte before a '/' would pair with a '\\'.
        const bool leaves = HasParentPart(path, 0);
        const bool fits = PartsFitPlatform(path);
        for (size_t i = 0; i < named; ++i)
          if (path[i] == '/')
            path[i] = kPathDelim;
        if (leaves)
          return badDir(trunkName + (kPathDelim + path),
                        "a \"..\" part would leave the directory");
        if (!fits)
          return badDir(trunkName + (kPathDelim + path),
                        "a name this system cannot hold as it is spelled");
        if (!trunkDir && root) {
          // Each trunk of the batch stays open until the batch has ended;
          // a few at a time keep what the workers hold near what one
          // thread holds.
          if (!work.Alone() && madeTrunks.size() >= kTrunksHeld && !settle())
            return;
          trunkDir = MakeDirectoriesAt(*root, trunkName);
          if (!trunkDir)
            return badDir(trunkName, SystemError());
          if (!work.Alone())
            madeTrunks.push_back(
                TMadeTrunk{work.Submitted(), trunkName, trunkDir});
        }
        auto job = std::make_unique<TBlockJob>();
        job->Root = root;
        job->Packed = &FileName;
        job->Trunk = trunkDir;
        job->TrunkName = trunkName;
        job->Path = path;
        job->Shown = trunkName + (kPathDelim + path);

        cursor = NextLine(cursor, end);
        int32_t entries;
        if (!ScanInt(cursor, end, &entries)) {
          bad(drBadTextSection, cursor, "the entry count line is no number");
          post(std::move(job));
          return;
        }
        cursor = NextLine(cursor, end);
        repeated.Reset(cursor, end, entries);

        for (int64_t entry = 0; entries < 0 || entry < entries; ++entry) {
          TEntryText read;
          TDeclsResult status = ReadEntry(cursor, end, &read);
          if (status != drOk) {
            bad(status, read.FailedAt, read.Why);
            post(std::move(job));
            return;
          }
          if (job->Files.size() == kSliceFiles) {
            // The block goes on past a slice: the slice is made now, and
            // keeps the block directory open for the next.
            if (!job->Dir)
              job->Dir = std::make_shared<TBlockDir>();
            auto next = std::make_unique<TBlockJob>();
            next->Root = root;
            next->Packed = &FileName;
            next->Trunk = job->Trunk;
            next->TrunkName = job->TrunkName;
            next->Path = job->Path;
            next->Shown = job->Shown;
            next->Continued = true;
            next->Dir = job->Dir;
            if (!post(std::move(job)))
              return;
            job = std::move(next);
          }
          job->Files.push_back(TBlockJob::TFile{
              read.Contents, static_cast<int32_t>(read.Count), read.Number,
              repeated.Count(read.Number, cursor)});
          if (Progress && root)
            Progress->Advance(1, read.Next ? read.Next - cursor : end - cursor);
          cursor = read.Next;
        }
        if (!post(std::move(job)))
          return;
      }
      // Another trunk follows only when at least two bytes remain and the
      // first is not NUL.
      if (cursor == nullptr || cursor - begin >= TextLength - 1 ||
          *cursor == '\0')
        return;
    }
  };
  try {
    walk();
  } catch (const std::bad_alloc&) {
    found.InFile(drOutOfMemory, FileName, "not enough memory");
  }
  // A job's failure comes before what the walk found after it.
  try {
    if (!work.Alone())
      settle();
  } catch (const std::bad_alloc&) {
    // The first failure is told all the same.
  }
  if (work.Status() != drOk)
    return Failure.From(work.Status(), work.Failure());
  if (found.Noted())
    return Failure.From(found.Code, found);
  return drOk;
}
