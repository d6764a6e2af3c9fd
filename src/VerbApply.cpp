// a MOD TARGET: applies the mod folder MOD (ModFolder.h) to TARGET, an
// unpacked tree or a packed file, told apart by what it is on disk.
//
// Everything is decided in memory first: MOD and TARGET read, each line's
// result found (RULES.md has the table), the merges made. Then a tree gets
// _conflicts.txt first when there are conflicts, every entry that changes
// through a temporary file renamed in within its own directory, and the
// removals last, so that a run that stops anywhere, run again, completes;
// a packed file is written whole as pack writes it, and not at all when a
// conflict is left.

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ChunkText.h"
#include "Decpack.h"
#include "Decunpack.h"
#include "FloatText.h"
#include "LineMerge.h"
#include "ModFolder.h"
#include "PackedText.h"
#include "TreeDiff.h"
#include "TreeNames.h"
#include "Verbs.h"
#include "platform/FileSystem.h"
#include "platform/FileTree.h"
#include "platform/InstalledFileSystem.h"
#include "platform/Interrupt.h"
#include "platform/Paths.h"
#include "platform/Strings.h"
#include "platform/Workers.h"

namespace {

const char kConflictsFile[] = "_conflicts.txt";
const char kFloatsFile[] = "_floats.txt";
const char kMarker[] = "<<<<<<< mod";

// A block of the target, however it was read: from a packed file, from a
// tree assembled whole, or from a tree's names alone (TreeNames.h).
struct TTargetBlock {
  int64_t Trunk = 0;  // its trunk's place among those that hold a block
  std::string Key;    // the identity, as TDiffBlock::Key spells it
  std::string Name;
  int32_t Id = 0;
  int64_t Index = 0;  // the bracketed number of its directory
  std::string Dir;    // below the tree: its directory, real or unpack's
  const TDiffBlock* Side = nullptr;  // when read whole
  TNamedBlock* Named = nullptr;      // when read by its names
};

// An entry of a target's block.
struct TTargetEntry {
  int32_t Number = 0;
  uint64_t Repeats = 0;
  std::string Path;  // below the tree, real or unpack's
  // The contents as they stand in what was read whole, unless InFile:
  // only the names were read, and the file at Path holds them.
  const char* Contents = nullptr;
  int64_t Count = 0;
  bool InFile = false;
};

// An entry of a block that the apply writes or removes.
struct TEdit {
  int32_t Number = 0;
  uint64_t Repeats = 0;
  bool Remove = false;
  std::string Bytes;
  std::string Path;  // below the tree, the platform's separator between parts
};

// A block the apply changes: one of the target's, or a new one at the end
// of its trunk.
struct TBlockPlan {
  const TTargetBlock* Target = nullptr;  // null for a new block
  size_t Trunk = 0;  // the target's trunk place; past them, a new trunk
  std::string Name;
  int32_t Id = 0;
  std::string Dir;  // below the tree: where its new entry files go
  std::vector<TEdit> Edits;
  bool Remove = false;  // the whole block goes: no entry of it is left
};

// The trunk place and block key of the line, with its occurrence.
std::string PlaceKey(int64_t trunk, const std::string& key,
                     int64_t occurrence) {
  return std::to_string(trunk) + '\n' + key + '\n' + std::to_string(occurrence);
}

std::string Joined(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : dir + kPathDelim + name;
}

std::string DirOf(const std::string& path) {
  const size_t after = AfterLastDelim(path, NameChars());
  return after == 0 ? std::string() : path.substr(0, after - 1);
}

std::string NameOf(const std::string& path) {
  return path.substr(AfterLastDelim(path, NameChars()));
}

// The values of a float file's text, by their bits, as pack reads them.
bool FloatBits(const std::string& text, std::vector<uint32_t>* bits,
               std::unique_ptr<TFloatTable>* table = nullptr) {
  TFloatScanner scanner(text.size(), UINT32_MAX);
  scanner.Take(text.data(), text.size());
  if (scanner.Finish() != TFloatScanner::kGoing)
    return false;
  std::unique_ptr<TFloatTable> values = scanner.TakeValues();
  bits->clear();
  if (values) {
    for (size_t run = 0; run < values->Runs(); ++run)
      for (size_t i = 0; i < values->RunCount(run); ++i) {
        uint32_t word;
        memcpy(&word, &values->Run(run)[i], sizeof word);
        bits->push_back(word);
      }
  }
  if (table)
    *table = std::move(values);
  return true;
}

// Writes bytes into a new file name of the open directory dir, made only
// when no entry has that name, with the permission bits mode, forced to
// the device, and closed. drOk; drCreateFailed with
// *taken set when the name is taken; otherwise drCreateFailed or
// drWriteFailed with the reason in *why (what was done to name in it),
// and the file removed. guard, when given, is the file's whole path: an
// interrupt from its making on removes it.
TDeclsResult WriteNewAt(TDirHandle& dir, const std::string& name,
                        const std::string& bytes, int mode,
                        const std::string* guard, bool* taken,
                        std::string* why) {
  TFileSystem* fs = FileSystem();
  *taken = false;
  HoldInterrupts(true);
  std::unique_ptr<TWriteFile> file = fs->OpenWriteAt(dir, name, true);
  if (file && guard)
    RemoveOnInterrupt(*guard);
  HoldInterrupts(false);
  if (!file) {
    *taken = fs->NameTaken();
    *why = SystemError() + " (creating " + name + ")";
    return drCreateFailed;
  }
  TDeclsResult status = drOk;
  const char* doing = "writing";
  int64_t done = 0;
  const int64_t size = static_cast<int64_t>(bytes.size());
  while (status == drOk && done < size) {
    const int64_t wrote = file->Write(bytes.data() + done, size - done);
    if (wrote <= 0)
      status = drWriteFailed;
    else
      done += wrote;
  }
  if (status == drOk && !file->SetPermissions(mode)) {
    status = drCreateFailed;
    doing = "giving permissions to";
  }
  if (status == drOk && !file->Sync()) {
    status = drWriteFailed;
    doing = "syncing";
  }
  if (status == drOk && !file->Close()) {
    status = drWriteFailed;
    doing = "closing";
  }
  if (status != drOk) {
    *why = SystemError() + " (" + doing + " " + name + ")";
    file.reset();
    fs->RemoveFileAt(dir, name);
  }
  return status;
}

// The permission bits a file put at path (its whole path) takes: those of
// the file it replaces, or of a new one.
int ModeFor(const std::string& path) {
  int mode = 0;
  if (!FileSystem()->PermissionsFor(path, &mode))
    mode = 0644;
  return mode;
}

// Writes bytes as the file name of the open directory dir, whole or not at
// all: into a new temporary file beside it, forced to the device, then
// renamed in. shown is dir's path as the user would spell it. drOk, or
// drCreateFailed or drWriteFailed with the reason in *why.
TDeclsResult ReplaceAt(TDirHandle& dir, const std::string& shown,
                       const std::string& name, const std::string& bytes,
                       std::string* why) {
  TFileSystem* fs = FileSystem();
  const int mode = ModeFor(Joined(shown, name));
  std::string temporary;
  TDeclsResult status = drCreateFailed;
  bool taken = true;
  for (uint64_t n = 0; status != drOk && taken && n <= 1000; ++n) {
    temporary = "~decls" + std::to_string(n) + ".tmp";
    const std::string guard = Joined(shown, temporary);
    status = WriteNewAt(dir, temporary, bytes, mode, &guard, &taken, why);
  }
  const bool left = status == drOk && !fs->RenameAt(dir, temporary, dir, name);
  if (left) {
    status = drWriteFailed;
    *why = SystemError() + " (renaming " + temporary + ")";
  }
  HoldInterrupts(true);
  RemoveOnInterrupt(std::string());
  if (left)
    fs->RemoveFileAt(dir, temporary);
  HoldInterrupts(false);
  return status;
}

class TApply {
 public:
  // The target read whole: side made from the packed file or from the
  // tree that the packer tree assembled (null for a packed file).
  TApply(const TVerbRun& run, const std::string& target, const TDiffSide* side,
         const TDeclsPacker* tree)
      : run_(run), target_(target), side_(side), isTree_(tree != nullptr) {
    FromSide(tree);
  }
  // The target tree read by its names alone.
  TApply(const TVerbRun& run, const std::string& target,
         std::vector<TNamedTrunk>& trunks)
      : run_(run), target_(target), side_(nullptr), isTree_(true) {
    FromNames(trunks);
  }

  // Decides every line's result, telling the merges and conflicts.
  TDeclsResult Plan(const std::vector<TModLine>& lines) {
    TDeclsResult status = Index();
    CountPast(lines);
    if (status == drOk)
      status = ReadFloats();
    for (const TModLine& line : lines) {
      if (status != drOk)
        return status;
      switch (line.What) {
        case 'R':
          Tell("not carried", line.Path);
          break;
        case 'F':
          status = Floats(line);
          break;
        case 'B':
          status = WholeBlock(line);
          break;
        default:
          status = EntryLine(line);
          break;
      }
    }
    if (status != drOk)
      return status;
    for (TBlockPlan& plan : plans_) {
      if (!plan.Target)
        continue;
      const std::vector<TTargetEntry>& entries = EntriesOf(plan.Target);
      size_t removed = 0;
      bool added = false;
      for (const TEdit& edit : plan.Edits) {
        removed += edit.Remove ? 1 : 0;
        added = added ||
                (!edit.Remove && !Find(plan.Target, edit.Number, edit.Repeats));
      }
      if (!added && removed > 0 && removed == entries.size())
        plan.Remove = true;
    }
    return drOk;
  }

  bool Changes() const {
    return !plans_.empty() || floatsChange_ || !conflicts_.empty();
  }
  size_t Conflicts() const { return conflicts_.size(); }

  std::string Summary() const {
    return "  " + std::to_string(applied_) + " applied, " +
           std::to_string(already_) + " already there, " +
           std::to_string(merged_) + " merged, " +
           std::to_string(conflicts_.size()) +
           (conflicts_.size() == 1 ? " conflict." : " conflicts.");
  }

  // Into the tree: _conflicts.txt first, then every entry written, then
  // the removals.
  TDeclsResult WriteTree() {
    TFileSystem* fs = FileSystem();
    std::unique_ptr<TDirHandle> root = fs->OpenDir(target_, true);
    if (!root)
      return run_.Failure->InFile(drDirNotFound, target_, SystemError());
    std::string why;
    if (!conflicts_.empty()) {
      std::string text;
      for (const std::string& path : conflicts_)
        text += path + '\n';
      TDeclsResult status =
          ReplaceAt(*root, target_, kConflictsFile, text, &why);
      if (status != drOk)
        return Failed(status, kConflictsFile, why);
    }
    std::vector<TPut> puts;
    if (floatsChange_)
      puts.push_back(TPut{kFloatsFile, &floatsText_});
    for (const TBlockPlan& plan : plans_)
      if (plan.Target)
        for (const TEdit& edit : plan.Edits)
          if (!edit.Remove)
            puts.push_back(TPut{edit.Path, &edit.Bytes});
    TDeclsResult status = PutAll(*root, puts);
    if (status != drOk)
      return status;
    for (const TBlockPlan& plan : plans_) {
      if (!plan.Target) {
        status = NewBlock(*root, plan);
        if (status != drOk)
          return status;
      }
    }
    for (const TBlockPlan& plan : plans_) {
      if (plan.Remove) {
        const std::string& block = plan.Target->Dir;
        // Renamed aside in one step first ("~decls" N ".old", which pack
        // passes over), so that no block stands with some of its entries.
        std::unique_ptr<TDirHandle> trunk =
            MakeDirectoriesAt(*root, DirOf(block));
        std::string aside;
        for (uint64_t n = 0; trunk && aside.empty(); ++n) {
          const std::string name = "~decls" + std::to_string(n) + ".old";
          if (fs->StatAt(*trunk, name, nullptr) == TEntryKind::kNone &&
              fs->NotFound())
            aside = name;
          else if (n > 1000)
            break;
        }
        if (aside.empty() ||
            !fs->RenameAt(*trunk, NameOf(block), *trunk, aside) ||
            !RemoveTreeAt(*trunk, aside))
          return Failed(drDeleteFailed, block, SystemError());
        continue;
      }
      for (const TEdit& edit : plan.Edits) {
        if (!edit.Remove)
          continue;
        std::unique_ptr<TDirHandle> held;
        TDirHandle* const dir = DirAt(DirOf(edit.Path), &held);
        if (!dir ||
            (!fs->RemoveFileAt(*dir, NameOf(edit.Path)) && !fs->NotFound()))
          return Failed(drDeleteFailed, edit.Path, SystemError());
      }
    }
    return drOk;
  }

  // A file the apply puts in the tree: its path below it, and its bytes.
  struct TPut {
    std::string Path;
    const std::string* Bytes;
  };

  // Puts every file of puts in its place, each whole or not at all: first
  // each is written into a file of its own in a new directory at the
  // tree's root ("~decls" N ".new", which pack passes over), then each is
  // renamed into its place; the directory goes last. A run that stops
  // anywhere leaves every entry old or new, and at most that directory
  // beside them. Each file is forced to the device before any is renamed
  // in, so that an entry the apply replaces is never lost to a crash of
  // the system: it is the user's own file, not one of a fresh tree. The
  // syncs run side by side, where the device joins them.
  TDeclsResult PutAll(TDirHandle& root, const std::vector<TPut>& puts) {
    if (puts.empty())
      return drOk;
    std::string made;
    TFileIdentity id;
    std::unique_ptr<TDirHandle> stage = MakeDirIn(root, &made, &id);
    if (!stage)
      return run_.Failure->InFile(
          drCreateDirFailed, target_,
          SystemError() + " (making a directory for the new files)");
    // The tree's and trunks' directories are opened here, so that the
    // workers only look them up.
    for (const TPut& put : puts) {
      const std::vector<std::string> parts = TreePathParts(DirOf(put.Path));
      Kept(std::string());
      if (!parts.empty())
        Kept(parts[0]);
    }
    // Side by side: each write and rename waits on the device far more than
    // it runs (the rename frees the file it replaces). The first failure in
    // the order of puts is the one told.
    std::vector<TDeclsResult> results(puts.size(), drOk);
    std::vector<std::string> whys(puts.size());
    TDirHandle& into = *stage;
    const auto failure = [&](std::string* failed,
                             std::string* why) -> TDeclsResult {
      for (size_t i = 0; i < puts.size(); ++i)
        if (results[i] != drOk) {
          *failed = puts[i].Path;
          *why = whys[i];
          return results[i];
        }
      return drOk;
    };
    TDeclsResult status = drOk;
    std::string why, failed;
    {
      TWorkers workers(OpenFilesAllowWorkers() ? DeviceWorkerThreads() : 0);
      for (size_t i = 0; i < puts.size(); ++i)
        workers.Run([&, i] {
          try {
            bool taken = false;
            results[i] = WriteNewAt(into, std::to_string(i), *puts[i].Bytes,
                                    ModeFor(Joined(target_, puts[i].Path)),
                                    nullptr, &taken, &whys[i]);
          } catch (const std::bad_alloc&) {
            results[i] = drOutOfMemory;
          }
        });
      workers.Wait();
      status = failure(&failed, &why);
      for (size_t i = 0; status == drOk && i < puts.size(); ++i)
        workers.Run([&, i] {
          try {
            // Opened below the trunk's directory, kept open by now; made
            // where it is not there.
            const std::string dir = DirOf(puts[i].Path);
            const std::vector<std::string> parts = TreePathParts(dir);
            const auto kept =
                dirs_.find(parts.empty() ? std::string() : parts[0]);
            std::unique_ptr<TDirHandle> below;
            TDirHandle* handle =
                kept == dirs_.end() ? nullptr : kept->second.get();
            for (size_t k = 1; handle && k < parts.size(); ++k) {
              below = FileSystem()->OpenDirAt(*handle, parts[k]);
              handle = below.get();
            }
            if (!handle) {
              below = MakeDirectoriesAt(root, dir);
              handle = below.get();
            }
            if (!handle) {
              results[i] = drCreateDirFailed;
              whys[i] = SystemError() + " (making " + dir + ")";
            } else if (!FileSystem()->RenameAt(into, std::to_string(i), *handle,
                                               NameOf(puts[i].Path))) {
              results[i] = drWriteFailed;
              whys[i] = SystemError() + " (renaming " + made + kPathDelim +
                        std::to_string(i) + ")";
            }
          } catch (const std::bad_alloc&) {
            results[i] = drOutOfMemory;
          }
        });
      workers.Wait();
      if (status == drOk)
        status = failure(&failed, &why);
    }
    stage.reset();
    // What is left of it goes with it; its own failure is not the news.
    RemoveTreeAt(root, made, nullptr, &id);
    if (status != drOk)
      return Failed(status, failed, why);
    return drOk;
  }

  // A new block of the tree, made whole in a new directory of its trunk
  // ("~decls" N ".new", which pack passes over) and renamed in, so that no
  // block directory stands without its entry files.
  TDeclsResult NewBlock(TDirHandle& root, const TBlockPlan& plan) {
    const std::vector<std::string> parts = TreePathParts(plan.Dir);
    const std::string& trunkDir = parts[0];
    const std::string& own = parts[1];
    const std::string prefix = trunkDir + kPathDelim + own;
    std::unique_ptr<TDirHandle> trunk = MakeDirectoriesAt(root, trunkDir);
    if (!trunk)
      return Failed(drCreateDirFailed, trunkDir, SystemError());
    std::string made;
    TFileIdentity id;
    std::unique_ptr<TDirHandle> fresh = MakeDirIn(*trunk, &made, &id);
    if (!fresh)
      return Failed(drCreateDirFailed, plan.Dir, SystemError());
    TDeclsResult status = drOk;
    std::string why, failed = plan.Dir;
    std::vector<std::string> below(parts.begin() + 2, parts.end());
    std::string inner;
    for (const std::string& part : below)
      inner = Joined(inner, part);
    std::unique_ptr<TDirHandle> dir = MakeDirectoriesAt(*fresh, inner);
    if (!dir) {
      status = drCreateDirFailed;
      why = SystemError();
    }
    for (size_t i = 0; status == drOk && i < plan.Edits.size(); ++i) {
      const TEdit& edit = plan.Edits[i];
      failed = edit.Path;
      status = ReplaceAt(*dir, Joined(target_, plan.Dir), NameOf(edit.Path),
                         edit.Bytes, &why);
    }
    dir.reset();
    fresh.reset();
    if (status == drOk && !FileSystem()->RenameAt(*trunk, made, *trunk, own)) {
      status = drCreateDirFailed;
      why = SystemError();
      failed = prefix;
    }
    if (status != drOk) {
      RemoveTreeAt(*trunk, made);
      return Failed(status, failed, why);
    }
    return drOk;
  }

  // Into the packed file: the whole file made anew in memory from the
  // target's blocks and the plans, written as pack writes it.
  TDeclsResult WritePacked() {
    TDeclsPacker packer;
    std::vector<uint32_t> bits;
    if (floatsChange_) {
      if (!FloatBits(floatsText_, &bits, &packer.Floats))
        return run_.Failure->InFile(drOutOfMemory, target_,
                                    "not enough memory");
    } else if (side_->FloatCount() > 0) {
      packer.Floats = std::make_unique<TFloatTable>();
      for (uint64_t i = 0; i < side_->FloatCount(); ++i)
        if (!packer.Floats->Add(side_->Float(i)))
          throw std::bad_alloc();
    }
    packer.FloatCount =
        packer.Floats ? static_cast<uint32_t>(packer.Floats->Count()) : 0;
    packer.Trunks = std::make_unique<TList<TDeclsTrunk>>();
    const size_t trunks = blocks_.size() + (newTrunk_ ? 1 : 0);
    for (size_t t = 0; t < trunks; ++t) {
      auto trunk = std::make_unique<TDeclsTrunk>();
      trunk->Number = static_cast<int32_t>(t);
      trunk->Blocks = std::make_unique<TList<TDeclsTextFiles>>();
      if (t < blocks_.size())
        for (const TTargetBlock& block : blocks_[t]) {
          const auto found = planOf_.find(&block);
          const TBlockPlan* plan =
              found == planOf_.end() ? nullptr : &plans_[found->second];
          if (plan && plan->Remove)
            continue;
          trunk->Blocks->Add(Chunk(block.Name, block.Id, &block, plan));
        }
      for (const TBlockPlan& plan : plans_)
        if (!plan.Target && plan.Trunk == t)
          trunk->Blocks->Add(Chunk(plan.Name, plan.Id, nullptr, &plan));
      packer.Trunks->Add(std::move(trunk));
    }
    PrintLine(run_.Console, "VISIBLE MESSAGE\n  Writing packed file...");
    const TDeclsResult status = packer.Write(target_);
    return run_.Failure->From(status, packer.Failure);
  }

  void Finish() { Flush(); }

 private:
  // The target's blocks from what was read whole.
  void FromSide(const TDeclsPacker* tree) {
    const auto& trunks = side_->Trunks();
    blocks_.resize(trunks.size());
    trunkDirs_.resize(trunks.size());
    for (size_t t = 0; t < trunks.size(); ++t)
      for (const TDiffBlock& block : trunks[t]) {
        TTargetBlock target;
        target.Trunk = block.Trunk;
        target.Key = block.Key;
        const size_t cut = block.Key.find('\n');
        target.Name = block.Key.substr(0, cut);
        target.Id = -1;
        TryStrToInt(block.Key.substr(cut + 1), &target.Id);
        target.Index = block.Index;
        target.Dir = side_->BlockPath(block);
        target.Side = &block;
        if (block.Files) {
          const std::vector<std::string> parts = TreePathParts(target.Dir);
          if (parts.size() >= 2) {
            trunkDirs_[t] = parts[0];
            const size_t bracket = parts[1].find(']');
            int32_t index = 0;
            if (bracket != std::string::npos && bracket > 1 &&
                TryStrToInt(parts[1].substr(1, bracket - 1), &index))
              target.Index = index;
          }
        } else {
          trunkDirs_[t] = TrunkDirName(block.TrunkIndex);
          lastTrunk_ = std::max(lastTrunk_, block.TrunkIndex);
        }
        blocks_[t].push_back(std::move(target));
      }
    if (tree && tree->Trunks)
      for (int i = 0; i < tree->Trunks->Count(); ++i)
        lastTrunk_ = std::max<int64_t>(lastTrunk_, (*tree->Trunks)[i]->Number);
  }

  // The target's blocks from the tree's names.
  void FromNames(std::vector<TNamedTrunk>& trunks) {
    for (TNamedTrunk& trunk : trunks) {
      lastTrunk_ = std::max<int64_t>(lastTrunk_, trunk.Number);
      if (trunk.Blocks.empty())
        continue;
      const int64_t place = static_cast<int64_t>(blocks_.size());
      blocks_.emplace_back();
      trunkDirs_.push_back(trunk.Dir);
      for (TNamedBlock& block : trunk.Blocks) {
        TTargetBlock target;
        target.Trunk = place;
        target.Index = block.Index;
        target.Dir = block.Dir;
        target.Named = &block;
        blocks_.back().push_back(std::move(target));
      }
    }
  }

 public:
  // Of a tree read by its names: walks the blocks the lines may name,
  // those whose directories give the first part of a line's block name in
  // its trunk, so that every block of a name that a line names is known.
  // False when a walk finds what pack would refuse, or fails.
  bool WalkNamed(const std::vector<TModLine>& lines) {
    std::vector<std::unordered_map<std::string, std::vector<TTargetBlock*>>>
        byHead(blocks_.size());
    for (size_t t = 0; t < blocks_.size(); ++t)
      for (TTargetBlock& block : blocks_[t])
        for (const std::string& head : NameHeads(*block.Named))
          byHead[t][head].push_back(&block);
    std::vector<TNamedBlock*> walk;
    for (const TModLine& line : lines) {
      if ((line.What != 'E' && line.What != 'B') || blocks_.empty())
        continue;
      const size_t t =
          Past(line) ? blocks_.size() - 1 : static_cast<size_t>(line.Trunk);
      for (size_t end = 0; end != std::string::npos; ++end) {
        end = line.Name.find('/', end);
        const auto found = byHead[t].find(line.Name.substr(0, end));
        if (found != byHead[t].end()) {
          for (TTargetBlock* block : found->second)
            walk.push_back(block->Named);
          byHead[t].erase(found);
        }
        if (end == std::string::npos)
          break;
      }
    }
    std::sort(walk.begin(), walk.end());
    walk.erase(std::unique(walk.begin(), walk.end()), walk.end());
    if (!ReadBlockNames(target_, walk))
      return false;
    for (std::vector<TTargetBlock>& trunk : blocks_)
      for (TTargetBlock& block : trunk)
        if (block.Named->Walked) {
          block.Name = block.Named->Name;
          block.Id = block.Named->Id;
          block.Key = block.Name + '\n' + std::to_string(block.Id);
        }
    return true;
  }

 private:
  // The blocks of the target by trunk place, key and occurrence: of a tree
  // read by its names, those walked, which hold every block of a name
  // that a line names.
  TDeclsResult Index() {
    nextIndex_.resize(blocks_.size());
    for (size_t t = 0; t < blocks_.size(); ++t) {
      std::unordered_map<std::string, int64_t> seen;
      for (const TTargetBlock& block : blocks_[t]) {
        nextIndex_[t] = std::max(nextIndex_[t], block.Index + 1);
        if (block.Named && !block.Named->Walked)
          continue;
        const int64_t occurrence = seen[block.Key]++;
        byPlace_[PlaceKey(static_cast<int64_t>(t), block.Key, occurrence)] =
            &block;
      }
    }
    return drOk;
  }

  // The target's float file as pack reads it: a tree's own bytes, a packed
  // file's as unpack writes them.
  TDeclsResult ReadFloats() {
    if (isTree_) {
      std::unique_ptr<TDirHandle> root = FileSystem()->OpenDir(target_, true);
      if (!root)
        return run_.Failure->InFile(drDirNotFound, target_, SystemError());
      std::string why;
      if (FileSystem()->StatAt(*root, kFloatsFile, nullptr) ==
          TEntryKind::kFile) {
        int64_t size = 0;
        std::unique_ptr<char[]> data =
            ReadWholeFileAt(*root, kFloatsFile, &size, &why);
        if (!data)
          return Failed(drReadFailed, kFloatsFile, why);
        targetFloats_.assign(data.get(), static_cast<size_t>(size));
      }
      std::unique_ptr<TDirHandle> listed = std::move(root);
      if (FileSystem()->StatAt(*listed, kConflictsFile, nullptr) ==
          TEntryKind::kFile) {
        int64_t size = 0;
        std::unique_ptr<char[]> data =
            ReadWholeFileAt(*listed, kConflictsFile, &size, &why);
        if (!data)
          return Failed(drReadFailed, kConflictsFile, why);
        const std::string text(data.get(), static_cast<size_t>(size));
        size_t at = 0;
        while (at < text.size()) {
          size_t end = text.find('\n', at);
          if (end == std::string::npos)
            end = text.size();
          listed_.insert(text.substr(at, end - at));
          at = end + 1;
        }
      }
      return drOk;
    }
    for (uint64_t i = 0; i < side_->FloatCount(); ++i)
      targetFloats_ += FormatFloat(side_->Float(i)) + "\r\n";
    return drOk;
  }

  TDeclsResult Failed(TDeclsResult code, const std::string& path,
                      const std::string& why) {
    return run_.Failure->InFile(code, Joined(target_, path), why);
  }

  const std::vector<TTargetEntry>& EntriesOf(const TTargetBlock* block) {
    auto found = entries_.find(block);
    if (found != entries_.end())
      return found->second;
    std::vector<TTargetEntry>& out = entries_[block];
    if (block->Named) {
      for (const TNamedEntry& named : block->Named->Entries) {
        TTargetEntry entry;
        entry.Number = named.Number;
        entry.Repeats = named.Repeats;
        entry.Path = block->Dir + kPathDelim + named.File;
        entry.InFile = true;
        out.push_back(std::move(entry));
      }
      return out;
    }
    std::vector<TDiffEntry> entries;
    side_->Entries(*block->Side, &entries);
    for (const TDiffEntry& diff : entries) {
      TTargetEntry entry;
      entry.Number = diff.Number;
      entry.Repeats = diff.Repeats;
      entry.Path = side_->EntryPath(*block->Side, diff);
      entry.Contents = diff.Contents;
      entry.Count = diff.Count;
      out.push_back(std::move(entry));
    }
    return out;
  }

  const TTargetEntry* Find(const TTargetBlock* block, int32_t number,
                           uint64_t repeats) {
    for (const TTargetEntry& entry : EntriesOf(block))
      if (entry.Number == number && entry.Repeats == repeats)
        return &entry;
    return nullptr;
  }

  // The contents of entry as pack reads them: from what was read whole,
  // or from its file, which only a tree read by its names is asked for.
  TDeclsResult Contents(const TTargetEntry& entry, std::string* text) {
    if (!entry.InFile) {
      *text = AsPackReads(
          std::string(entry.Contents, static_cast<size_t>(entry.Count)));
      return drOk;
    }
    std::string why;
    std::unique_ptr<TDirHandle> held;
    TDirHandle* dir = DirAt(DirOf(entry.Path), &held);
    int64_t size = 0;
    std::unique_ptr<char[]> data;
    if (!dir)
      why = SystemError();
    else
      data = ReadWholeFileAt(*dir, NameOf(entry.Path), &size, &why);
    if (!data)
      return Failed(drReadFailed, entry.Path, why);
    *text = AsPackReads(std::string(data.get(), static_cast<size_t>(size)));
    return drOk;
  }

  // The directory at path below the tree (the tree itself for an empty
  // one), never through a link: the tree's and its trunks' opened once and
  // kept, the others opened into *held. Null when it cannot be opened.
  TDirHandle* DirAt(const std::string& path,
                    std::unique_ptr<TDirHandle>* held) {
    const std::vector<std::string> parts = TreePathParts(path);
    TDirHandle* dir = Kept(std::string());
    if (dir && !parts.empty())
      dir = Kept(parts[0]);
    for (size_t i = 1; dir && i < parts.size(); ++i) {
      *held = FileSystem()->OpenDirAt(*dir, parts[i]);
      dir = held->get();
    }
    return dir;
  }

  // The tree (name empty) or its directory name, opened once.
  TDirHandle* Kept(const std::string& name) {
    const auto found = dirs_.find(name);
    if (found != dirs_.end())
      return found->second.get();
    std::unique_ptr<TDirHandle> dir;
    if (name.empty()) {
      dir = FileSystem()->OpenDir(target_, true);
    } else if (TDirHandle* root = Kept(std::string())) {
      dir = FileSystem()->OpenDirAt(*root, name);
    }
    if (!dir)
      return nullptr;
    return (dirs_[name] = std::move(dir)).get();
  }

  // The plan of the target's block, made on first use.
  TBlockPlan& PlanOf(const TTargetBlock* block) {
    const auto found = planOf_.find(block);
    if (found != planOf_.end())
      return plans_[found->second];
    TBlockPlan plan;
    plan.Target = block;
    plan.Trunk = static_cast<size_t>(block->Trunk);
    const std::vector<TTargetEntry>& entries = EntriesOf(block);
    plan.Dir = block->Dir;
    if (isTree_ && !entries.empty())
      plan.Dir = DirOf(entries[0].Path);
    planOf_[block] = plans_.size();
    plans_.push_back(std::move(plan));
    return plans_.back();
  }

  // The plan of the block the line's identity names that the target lacks:
  // a new block at the end of its trunk, or of a new trunk after the last.
  TDeclsResult NewPlan(const TModLine& line, TBlockPlan** out) {
    const std::string key = PlaceKey(line.Trunk, line.Key(), line.Occurrence);
    const auto found = newOf_.find(key);
    if (found != newOf_.end()) {
      *out = &plans_[found->second];
      return drOk;
    }
    TBlockPlan plan;
    plan.Name = line.Name;
    plan.Id = line.Id;
    const size_t have = blocks_.size();
    std::string trunkDir;
    int64_t index = 1;
    if (!Past(line)) {
      plan.Trunk = static_cast<size_t>(line.Trunk);
      trunkDir = trunkDirs_[plan.Trunk];
      index = nextIndex_[plan.Trunk]++;
    } else {
      // Every trunk the target lacks goes into one new trunk after the
      // last, where a run again finds what this one put there.
      newTrunk_ = true;
      plan.Trunk = have;
      trunkDir = TrunkDirName(lastTrunk_ + 1);
      index = newIndex_++;
    }
    const std::string id = std::to_string(line.Id);
    if (const char* why = BlockDirRefused(index, line.Name, id))
      return run_.Failure->InFile(drCreateDirFailed, line.Path, why);
    plan.Dir = trunkDir + kPathDelim + BlockDirPath(index, line.Name, id);
    newOf_[key] = plans_.size();
    plans_.push_back(std::move(plan));
    *out = &plans_.back();
    return drOk;
  }

  // Whether the line's trunk is past the target's trunks.
  bool Past(const TModLine& line) const {
    return line.Trunk < 0 || static_cast<size_t>(line.Trunk) >= blocks_.size();
  }

  // The occurrences of the blocks of lines past the target's trunks, as
  // they stand in the one new trunk that takes them all: counted by name
  // and id in the order of the lines.
  void CountPast(const std::vector<TModLine>& lines) {
    std::map<std::string, int64_t> seen;
    for (const TModLine& line : lines) {
      if ((line.What != 'E' && line.What != 'B') || !Past(line))
        continue;
      const std::string key = PlaceKey(line.Trunk, line.Key(), line.Occurrence);
      if (pastOccurrence_.count(key) == 0)
        pastOccurrence_[key] = seen[line.Key()]++;
    }
  }

  // The target's block the line names. A line past the target's trunks
  // names one of its last trunk, where an earlier run put it.
  const TTargetBlock* BlockOf(const TModLine& line) const {
    std::string key = PlaceKey(line.Trunk, line.Key(), line.Occurrence);
    if (Past(line)) {
      const auto occurrence = pastOccurrence_.find(key);
      if (blocks_.empty() || occurrence == pastOccurrence_.end())
        return nullptr;
      key = PlaceKey(static_cast<int64_t>(blocks_.size()) - 1, line.Key(),
                     occurrence->second);
    }
    const auto found = byPlace_.find(key);
    return found == byPlace_.end() ? nullptr : found->second;
  }

  // Whether an entry file of block has the name of path (letters of
  // either case alike, as some systems take them).
  bool Taken(const TTargetBlock* block, const std::string& path) {
    const auto lower = [](const std::string& text) {
      std::string low = text;
      for (char& c : low)
        if (c >= 'A' && c <= 'Z')
          c = static_cast<char>(c - 'A' + 'a');
      return low;
    };
    const std::string wanted = lower(path);
    for (const TTargetEntry& entry : EntriesOf(block))
      if (lower(entry.Path) == wanted)
        return true;
    return false;
  }

  // A conflict of the entry at path: bytes (its text with the markers) go
  // in its place, unless write is false.
  void Conflict(const std::string& path, TBlockPlan* plan, const TEdit* edit) {
    Tell("conflict", path);
    conflicts_.push_back(path);
    if (plan && edit)
      plan->Edits.push_back(*edit);
  }

  // Whether the entry at path is one an earlier run left marked.
  bool Marked(const std::string& path, const std::string& text) const {
    return listed_.count(path) > 0 && text.find(kMarker) != std::string::npos;
  }

  TDeclsResult EntryLine(const TModLine& line) {
    const TTargetBlock* block = BlockOf(line);
    const TTargetEntry* entry =
        block ? Find(block, line.Number, line.Repeats) : nullptr;
    TEdit edit;
    edit.Number = line.Number;
    edit.Repeats = line.Repeats;
    if (!entry) {
      if (line.Letter == 'D') {
        ++already_;
        return drOk;
      }
      if (line.Letter == 'M') {
        // The game removed what the mod changed.
        Conflict(line.Path, nullptr, nullptr);
        return drOk;
      }
      TBlockPlan* plan = nullptr;
      if (block) {
        plan = &PlanOf(block);
      } else {
        const TDeclsResult status = NewPlan(line, &plan);
        if (status != drOk)
          return status;
      }
      edit.Path = Joined(plan->Dir,
                         EntryFileName(line.Number, line.Repeats,
                                       static_cast<int64_t>(line.Mod.size())));
      if (block && isTree_ && Taken(block, edit.Path)) {
        // Another entry of the block has the file name the added one would
        // take: written, it would replace that entry.
        Conflict(edit.Path, nullptr, nullptr);
        return drOk;
      }
      edit.Bytes = line.Mod;
      plan->Edits.push_back(std::move(edit));
      ++applied_;
      return drOk;
    }
    std::string text;
    const TDeclsResult read = Contents(*entry, &text);
    if (read != drOk)
      return read;
    edit.Path = entry->Path;
    TBlockPlan& plan = PlanOf(block);
    if (line.Letter == 'M' && text == line.Base) {
      edit.Bytes = line.Mod;
      plan.Edits.push_back(std::move(edit));
      ++applied_;
      return drOk;
    }
    if ((line.Letter == 'M' || line.Letter == 'A') && text == line.Mod) {
      ++already_;
      return drOk;
    }
    if (line.Letter == 'D' && text == line.Base) {
      edit.Remove = true;
      plan.Edits.push_back(std::move(edit));
      ++applied_;
      return drOk;
    }
    if (Marked(edit.Path, text)) {
      Conflict(edit.Path, nullptr, nullptr);
      return drOk;
    }
    TMergedText merged;
    if (line.Letter == 'M')
      merged = MergeLines(line.Mod, line.Base, text);
    else if (line.Letter == 'A')
      merged = MergeLines(line.Mod, std::string_view(), text);
    else
      merged = MergeLines(std::string_view(), line.Base, text);
    if (merged.Conflicts == 0 && line.Letter == 'D') {
      // The game's change stands apart from the lines the mod removed: the
      // removal of the whole entry is still a conflict.
      merged.Text = "<<<<<<< mod\n=======\n" + text + ">>>>>>> game\n";
      merged.Conflicts = 1;
    }
    edit.Bytes = std::move(merged.Text);
    if (merged.Conflicts > 0) {
      Conflict(edit.Path, &plan, &edit);
      return drOk;
    }
    if (edit.Bytes == text) {
      ++already_;
      return drOk;
    }
    Tell("merged", edit.Path);
    ++merged_;
    plan.Edits.push_back(std::move(edit));
    return drOk;
  }

  // A block that holds no entry, added or removed whole.
  TDeclsResult WholeBlock(const TModLine& line) {
    const TTargetBlock* block = BlockOf(line);
    if (line.Letter == 'A') {
      if (block) {
        ++already_;
        return drOk;
      }
      TBlockPlan* plan = nullptr;
      const TDeclsResult status = NewPlan(line, &plan);
      if (status == drOk)
        ++applied_;
      return status;
    }
    if (!block) {
      ++already_;
      return drOk;
    }
    if (!EntriesOf(block).empty()) {
      Conflict(block->Dir, nullptr, nullptr);
      return drOk;
    }
    PlanOf(block).Remove = true;
    ++applied_;
    return drOk;
  }

  TDeclsResult Floats(const TModLine& line) {
    std::vector<uint32_t> target, mod, base;
    if (!FloatBits(targetFloats_, &target) || !FloatBits(line.Mod, &mod) ||
        !FloatBits(line.Base, &base))
      return run_.Failure->InFile(drOutOfMemory, target_, "not enough memory");
    if (target == mod) {
      ++already_;
      return drOk;
    }
    if (target == base) {
      floatsText_ = line.Mod;
      floatsChange_ = true;
      ++applied_;
      return drOk;
    }
    TMergedText merged = MergeLines(line.Mod, line.Base, targetFloats_);
    if (merged.Conflicts > 0) {
      Tell("conflict", kFloatsFile);
      conflicts_.push_back(kFloatsFile);
      if (isTree_) {
        floatsText_ = std::move(merged.Text);
        floatsChange_ = true;
      }
      return drOk;
    }
    std::vector<uint32_t> result;
    if (!FloatBits(merged.Text, &result))
      return run_.Failure->InFile(drOutOfMemory, target_, "not enough memory");
    if (result == target) {
      ++already_;
      return drOk;
    }
    Tell("merged", kFloatsFile);
    ++merged_;
    floatsText_ = std::move(merged.Text);
    floatsChange_ = true;
    return drOk;
  }

  // The chunk of a block of the packed file: the target's entries (or
  // none, for a new block) with the plan's edits.
  std::unique_ptr<TDeclsTextFiles> Chunk(const std::string& name, int32_t id,
                                         const TTargetBlock* block,
                                         const TBlockPlan* plan) {
    struct TItem {
      int32_t Number;
      uint64_t Repeats;
      std::string Bytes;
    };
    std::vector<TItem> items;
    if (block)
      for (const TTargetEntry& entry : EntriesOf(block))
        items.push_back(
            {entry.Number, entry.Repeats,
             AsPackReads(std::string(entry.Contents,
                                     static_cast<size_t>(entry.Count)))});
    if (plan)
      for (const TEdit& edit : plan->Edits) {
        auto at = std::find_if(items.begin(), items.end(), [&](const TItem& x) {
          return x.Number == edit.Number && x.Repeats == edit.Repeats;
        });
        if (edit.Remove) {
          if (at != items.end())
            items.erase(at);
        } else if (at != items.end()) {
          at->Bytes = edit.Bytes;
        } else {
          items.push_back({edit.Number, edit.Repeats, edit.Bytes});
        }
      }
    std::stable_sort(items.begin(), items.end(),
                     [](const TItem& a, const TItem& b) {
                       if (a.Number != b.Number)
                         return a.Number > b.Number;
                       return a.Repeats < b.Repeats;
                     });
    auto files = std::make_unique<TDeclsTextFiles>();
    files->Name = name;
    files->Id = id;
    TChunkText chunk(files->Name, id, static_cast<int64_t>(items.size()));
    for (const TItem& item : items)
      chunk.Plan(item.Number, item.Bytes.size());
    chunk.Begin();
    for (const TItem& item : items)
      chunk.Append(item.Number, item.Bytes.data(), item.Bytes.size());
    files->Chunk = chunk.Take();
    return files;
  }

  void Tell(const char* what, const std::string& path) {
    text_ += std::string("  ") + what + ": " + ShownPath(path) + '\n';
    if (text_.size() >= (size_t{1} << 16))
      Flush();
  }
  void Flush() {
    if (!text_.empty())
      run_.Console.Write(text_);
    text_.clear();
  }

  const TVerbRun& run_;
  const std::string& target_;
  const TDiffSide* side_;  // null for a tree read by its names
  const bool isTree_;
  std::vector<std::vector<TTargetBlock>> blocks_;  // by trunk place
  std::unordered_map<std::string, const TTargetBlock*> byPlace_;
  std::map<const TTargetBlock*, std::vector<TTargetEntry>> entries_;
  // The tree's (by the empty name) and its trunks' directories: filled on
  // the caller's thread alone, and only looked up on the others.
  std::map<std::string, std::unique_ptr<TDirHandle>> dirs_;
  std::vector<TBlockPlan> plans_;
  std::map<const TTargetBlock*, size_t> planOf_;
  std::map<std::string, size_t> newOf_;
  std::map<std::string, int64_t> pastOccurrence_;
  bool newTrunk_ = false;
  int64_t newIndex_ = 1;
  std::vector<int64_t> nextIndex_;
  std::vector<std::string> trunkDirs_;
  int64_t lastTrunk_ = -1;
  std::set<std::string> listed_;
  std::vector<std::string> conflicts_;
  std::string targetFloats_;
  std::string floatsText_;
  bool floatsChange_ = false;
  uint64_t applied_ = 0, already_ = 0, merged_ = 0;
  std::string text_;
};

// Opens the target tree as d opens a compared one, with the same lines:
// by its names alone where they tell everything pack would take from it
// (*named set, *names filled), otherwise assembled whole into *tree.
TDeclsResult OpenTargetTree(const TVerbRun& run, const std::string& dir,
                            std::unique_ptr<TDeclsPacker>* tree,
                            const std::vector<TModLine>& lines,
                            std::vector<TNamedTrunk>* names,
                            std::unique_ptr<TApply>* named) {
  TDeclsResult result = OpenTree(run, dir, run.Failure, tree);
  if (result != drOk)
    return result;
  PrintLine(run.Console, "VISIBLE MESSAGE\n  Assembling chucks into memory...");
  // A float file that is no regular file is one pack refuses: the
  // assembly tells why.
  std::unique_ptr<TDirHandle> root = FileSystem()->OpenDir(dir, false);
  if (root &&
      FileSystem()->StatAt(*root, kFloatsFile, nullptr) != TEntryKind::kOther &&
      ReadTreeNames(dir, names)) {
    auto apply = std::make_unique<TApply>(run, dir, *names);
    if (apply->WalkNamed(lines)) {
      *named = std::move(apply);
      return drOk;
    }
  }
  TDeclsPacker& packer = **tree;
  packer.Progress = run.Progress;
  packer.KeepsEntryFiles = true;
  result = packer.Assemble(dir);
  packer.Progress = nullptr;
  if (result != drOk)
    return FailureBelow(dir, result, packer.Failure, run.Failure);
  return drOk;
}

}  // namespace

TDeclsResult RunApply(const TVerbRun& run) {
  const std::string& mod = run.Args[1];
  const std::string& target = run.Args[2];
  TConsole& console = run.Console;
  TFailure* failure = run.Failure;
  PrintLine(console, "PLZ OPEN MOD \"" + mod + "\"?");
  std::vector<TModLine> lines;
  TDeclsResult result = ReadModFolder(mod, &lines, failure);
  if (result != drOk) {
    PrintLine(console, "O NOES");
    PrintLine(console, result == drDirNotFound
                           ? "VISIBLE MESSAGE\n The mod folder \"" + mod +
                                 "\" does not exist."
                           : "VISIBLE MESSAGE\n  The mod folder \"" + mod +
                                 "\" cannot be read.");
    return result;
  }
  PrintLine(console, "AWSUM THX");
  std::unique_ptr<TDeclsUnpacker> packed;
  std::unique_ptr<TDeclsPacker> tree;
  const bool isTree =
      !target.empty() && FileSystem()->Stat(target) == TEntryKind::kDirectory;
  std::vector<TNamedTrunk> names;
  std::unique_ptr<TApply> made;
  result = isTree ? OpenTargetTree(run, target, &tree, lines, &names, &made)
                  : OpenPackedFile(run, target, &packed);
  if (result != drOk)
    return result;
  PrintLine(console, "VISIBLE MESSAGE\n  Applying mod...");
  TDiffSide side;
  if (!made) {
    TFailure noted;
    result = isTree ? side.Tree(*tree, &noted) : side.Packed(*packed, &noted);
    if (result != drOk)
      return FailureBelow(target, result, noted, failure);
    made = std::make_unique<TApply>(run, target, &side, tree.get());
  }
  TApply& apply = *made;
  result = apply.Plan(lines);
  apply.Finish();
  if (result != drOk)
    return result;
  const size_t conflicts = apply.Conflicts();
  if (apply.Changes() && (isTree || conflicts == 0)) {
    if (isTree)
      PrintLine(console, "VISIBLE MESSAGE\n  Writing files...");
    result = isTree ? apply.WriteTree() : apply.WritePacked();
    if (result != drOk)
      return result;
  }
  PrintLine(console, "VISIBLE MESSAGE\n" + apply.Summary());
  if (conflicts == 0)
    return drOk;
  const std::string count =
      std::to_string(conflicts) + (conflicts == 1 ? " conflict" : " conflicts");
  if (!isTree)
    return failure->InFile(drConflicts, target,
                           count + " left: the packed file is not written");
  return failure->InFile(
      drConflicts,
      EndsInDelim(target) ? target + kConflictsFile
                          : target + kPathDelim + kConflictsFile,
      count + " left: resolve the markers, then remove this file");
}
