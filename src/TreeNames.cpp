#include "TreeNames.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <new>

#include "BlockNames.h"
#include "CommonParts.h"
#include "platform/FileSystem.h"
#include "platform/FileTree.h"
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
    TLevel next{
        fs->OpenDirAt(*level.Dir, sub), level.Prefix + sub + kPathDelim, {}};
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
    if (!block->Entries.empty() && block->Entries.back().Number == entry.Number)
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
  if (ListDirectoriesAt(trunk, std::string(), false, &listing, nullptr) != drOk)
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
    // Pack reads the block number from the three bytes after the first.
    int32_t head;
    if (!TryStrToInt(name.size() > 1 ? name.substr(1, 3) : std::string(),
                     &head) ||
        head < 0)
      return false;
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
  for (int i = 0; i < dirs.Count(); ++i) {
    TNamedTrunk trunk;
    if (!TryStrToInt(dirs[i], &trunk.Number))
      continue;  // not a trunk directory
    if (trunk.Number < 0)
      return false;
    trunk.Dir = dirs[i];
    std::unique_ptr<TDirHandle> handle = fs->OpenDirAt(*root, dirs[i]);
    if (!handle || !ListBlocks(*handle, &trunk))
      return false;
    for (TNamedBlock& block : trunk.Blocks)
      block.Dir = trunk.Dir + kPathDelim + block.Dir;
    trunks->push_back(std::move(trunk));
  }
  // In the order pack writes them: by number, then by path.
  std::stable_sort(trunks->begin(), trunks->end(),
                   [](const TNamedTrunk& x, const TNamedTrunk& y) {
                     if (x.Number != y.Number)
                       return x.Number < y.Number;
                     return CompareNames(x.Dir + kPathDelim,
                                         y.Dir + kPathDelim) < 0;
                   });
  for (const TNamedTrunk& trunk : *trunks)
    if (!trunk.Blocks.empty())
      return true;
  return false;  // pack refuses a tree without blocks, or asks the floats
}

bool WalkBlocks(const std::string& dir,
                const std::vector<TNamedBlock*>& blocks) {
  TFileSystem* fs = FileSystem();
  std::unique_ptr<TDirHandle> root = fs->OpenDir(dir, /*followLink=*/false);
  if (!root)
    return false;
  // The trunk directories the blocks are in, each opened once.
  std::map<std::string, std::shared_ptr<TDirHandle>> trunks;
  for (const TNamedBlock* block : blocks) {
    const std::string trunk = TreePathParts(block->Dir)[0];
    if (trunks.count(trunk) == 0) {
      std::shared_ptr<TDirHandle> handle = fs->OpenDirAt(*root, trunk);
      if (!handle)
        return false;
      trunks[trunk] = std::move(handle);
    }
  }
  std::atomic<bool> failed(false);
  TWorkers workers(OpenFilesAllowWorkers() ? WorkerThreads() : 0);
  for (size_t from = 0; from < blocks.size(); from += kBlocksPerTask) {
    const size_t to = std::min(blocks.size(), from + kBlocksPerTask);
    workers.Run([&failed, &blocks, &trunks, from, to] {
      try {
        for (size_t b = from; b < to && !failed; ++b) {
          TNamedBlock& block = *blocks[b];
          const std::vector<std::string> parts = TreePathParts(block.Dir);
          if (!WalkBlock(*trunks.at(parts[0]), parts[1], &block))
            failed = true;
          block.Walked = true;
        }
      } catch (const std::bad_alloc&) {
        failed = true;
      }
    });
  }
  workers.Wait();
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

std::vector<std::string> NameHeads(const TNamedBlock& block) {
  const std::string own = TreePathParts(block.Dir).back();
  size_t at, closing;
  IdCandidate(own, &at, &closing);
  std::vector<std::string> heads = {BackslashesToSlashes(BlockHead(own))};
  if (at != std::string::npos) {
    std::string cut = BackslashesToSlashes(BlockHead(own.substr(0, at)));
    if (cut != heads[0])
      heads.push_back(std::move(cut));
  }
  return heads;
}

bool ReadBlockNames(const std::string& dir,
                    const std::vector<TNamedBlock*>& blocks) {
  try {
    return WalkBlocks(dir, blocks);
  } catch (const std::bad_alloc&) {
    return false;
  }
}
