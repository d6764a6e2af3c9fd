#include "TreeNames.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>

#include "BlockNames.h"
#include "CommonParts.h"
#include "platform/FileSystem.h"
#include "platform/InstalledFileSystem.h"
#include "platform/Paths.h"
#include "platform/Strings.h"
#include "platform/Workers.h"

namespace {

// The blocks one task walks.
constexpr size_t kBlocksPerTask = 32;

// Walks the block directory block->Dir, whose own name is own, in the
// trunk directory trunk, as pack's gathering walks it: every directory
// listed in name order, the links and special files passed over, the
// last name that carries an id deciding the block's name and id, every
// other file an entry by the number before its first "_", the hidden
// directories not entered. False where the gathering would fail, or a
// directory cannot be listed or entered.
bool WalkBlock(TDirHandle& trunk, const std::string& own, TNamedBlock* block) {
  TFileSystem* fs = FileSystem();
  size_t at, closing;
  const std::string candidate = IdCandidate(own, &at, &closing);
  int32_t value;
  if (at != std::string::npos && closing + 1 == own.size() &&
      TryStrToInt(candidate, &value)) {
    block->Id = value;
    block->Name = BackslashesToSlashes(BlockHead(own.substr(0, at)));
  }
  struct TLevel {
    std::unique_ptr<TDirHandle> Dir;
    std::string Prefix;  // below the block directory, ending in a separator
    std::vector<std::string> Subdirs;
    size_t Next = 0;
  };
  struct TFile {
    int32_t Number;
    std::string Path;
  };
  std::vector<TFile> files;
  std::string carrier;
  bool carries = false, fromSuffix = false;
  std::vector<TLevel> levels;
  levels.push_back(TLevel{fs->OpenDirAt(trunk, own), std::string(), {}});
  bool listed = false;
  while (!levels.empty()) {
    TLevel& level = levels.back();
    if (!level.Dir)
      return false;
    if (!listed) {
      std::vector<TDirEntry> entries;
      if (!SortedEntries(*level.Dir, &entries))
        return false;
      for (const TDirEntry& entry : entries) {
        if (entry.Kind == TEntryKind::kOther)
          continue;
        bool suffix;
        int32_t number;
        if (CarriesId(entry.Name, &value, &suffix)) {
          block->Id = value;
          carries = true;
          carrier = level.Prefix + entry.Name;
          fromSuffix = suffix;
        } else if (entry.Kind == TEntryKind::kFile) {
          if (!EntryNumber(entry.Name, &number))
            return false;
          files.push_back(TFile{number, level.Prefix + entry.Name});
        }
      }
      for (const TDirEntry& entry : entries)
        if (entry.Kind == TEntryKind::kDirectory && !entry.Hidden)
          level.Subdirs.push_back(entry.Name);
      listed = true;
    }
    if (level.Next == level.Subdirs.size()) {
      levels.pop_back();
      continue;
    }
    const std::string& sub = level.Subdirs[level.Next++];
    TLevel next{fs->OpenDirAt(*level.Dir, sub),
                level.Prefix + sub + kPathDelim,
                {}};
    levels.push_back(std::move(next));
    listed = false;
  }
  if (carries)
    block->Name = BlockNameFrom(block->Dir + kPathDelim, carrier, fromSuffix);
  if (!PackedFormatCarries(block->Name) || files.empty())
    return false;
  // In pack's order: ascending by number, then by the path below the
  // block, written from the last.
  std::stable_sort(files.begin(), files.end(),
                   [](const TFile& a, const TFile& b) {
                     if (a.Number != b.Number)
                       return a.Number < b.Number;
                     return CompareNames(a.Path, b.Path) < 0;
                   });
  block->Entries.reserve(files.size());
  for (size_t i = files.size(); i-- > 0;) {
    TNamedEntry entry;
    entry.Number = files[i].Number;
    if (!block->Entries.empty() &&
        block->Entries.back().Number == entry.Number)
      entry.Repeats = block->Entries.back().Repeats + 1;
    entry.File = std::move(files[i].Path);
    block->Entries.push_back(std::move(entry));
  }
  return true;
}

// The block directories of the trunk directory trunk (below the tree as
// dir), in the order pack takes them: by their bracketed number, then by
// name.
bool ListBlocks(TDirHandle& trunk, TNamedTrunk* named) {
  TStringList listing;
  if (ListDirectoriesAt(trunk, std::string(), false, &listing, nullptr) !=
      drOk)
    return false;
  for (const TStringList::TItem& item : listing.Items()) {
    const std::string& name = item.Text;
    const size_t bracket = name.find(']');
    const std::string text = (bracket != std::string::npos && bracket > 1)
                                 ? name.substr(1, bracket - 1)
                                 : std::string();
    TNamedBlock block;
    if (!TryStrToInt(text, &block.Index))
      continue;
    block.Dir = name;  // the trunk's own name goes in front below
    named->Blocks.push_back(std::move(block));
  }
  std::stable_sort(named->Blocks.begin(), named->Blocks.end(),
                   [](const TNamedBlock& a, const TNamedBlock& b) {
                     if (a.Index != b.Index)
                       return a.Index < b.Index;
                     return CompareNames(a.Dir, b.Dir) < 0;
                   });
  return true;
}

bool ReadNames(const std::string& dir, std::vector<TNamedTrunk>* trunks) {
  TFileSystem* fs = FileSystem();
  std::unique_ptr<TDirHandle> root = fs->OpenDir(dir, /*followLink=*/false);
  if (!root)
    return false;
  TStringList dirs;
  if (ListDirectoriesAt(*root, std::string(), false, &dirs, nullptr) != drOk)
    return false;
  dirs.Sort();
  std::vector<std::shared_ptr<TDirHandle>> handles;
  for (int i = 0; i < dirs.Count(); ++i) {
    TNamedTrunk trunk;
    if (!TryStrToInt(dirs[i], &trunk.Number))
      continue;  // not a trunk directory
    if (trunk.Number < 0)
      return false;
    trunk.Dir = dirs[i];
    std::shared_ptr<TDirHandle> handle = fs->OpenDirAt(*root, dirs[i]);
    if (!handle || !ListBlocks(*handle, &trunk))
      return false;
    trunks->push_back(std::move(trunk));
    handles.push_back(std::move(handle));
  }
  // In the order pack writes them: by number, then by path.
  std::vector<size_t> order(trunks->size());
  for (size_t i = 0; i < order.size(); ++i)
    order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const TNamedTrunk& x = (*trunks)[a];
    const TNamedTrunk& y = (*trunks)[b];
    if (x.Number != y.Number)
      return x.Number < y.Number;
    return CompareNames(x.Dir + kPathDelim, y.Dir + kPathDelim) < 0;
  });
  std::vector<TNamedTrunk> sorted;
  std::vector<std::shared_ptr<TDirHandle>> sortedHandles;
  bool blocks = false;
  for (size_t i : order) {
    blocks = blocks || !(*trunks)[i].Blocks.empty();
    sorted.push_back(std::move((*trunks)[i]));
    sortedHandles.push_back(handles[i]);
  }
  trunks->swap(sorted);
  if (!blocks)
    return false;  // pack refuses a tree without blocks, or asks the floats

  std::atomic<bool> failed(false);
  {
    TWorkers workers(OpenFilesAllowWorkers() ? WorkerThreads() : 0);
    for (size_t t = 0; t < trunks->size(); ++t) {
      TNamedTrunk& trunk = (*trunks)[t];
      for (TNamedBlock& block : trunk.Blocks)
        block.Dir = trunk.Dir + kPathDelim + block.Dir;
      const size_t own = trunk.Dir.size() + 1;
      for (size_t from = 0; from < trunk.Blocks.size();
           from += kBlocksPerTask) {
        const size_t to = std::min(trunk.Blocks.size(), from + kBlocksPerTask);
        std::shared_ptr<TDirHandle> handle = sortedHandles[t];
        workers.Run([&failed, &trunk, handle, from, to, own] {
          try {
            for (size_t b = from; b < to && !failed; ++b) {
              TNamedBlock& block = trunk.Blocks[b];
              if (!WalkBlock(*handle, block.Dir.substr(own), &block))
                failed = true;
            }
          } catch (const std::bad_alloc&) {
            failed = true;
          }
        });
      }
    }
    workers.Wait();
  }
  return !failed;
}

}  // namespace

bool ReadTreeNames(const std::string& dir, std::vector<TNamedTrunk>* trunks) {
  trunks->clear();
  try {
    if (ReadNames(dir, trunks))
      return true;
  } catch (const std::bad_alloc&) {
    // Told as not known: the assembly that follows finds the same.
  }
  trunks->clear();
  return false;
}
