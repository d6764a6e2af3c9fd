#include "TreeDiff.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <unordered_map>

#include "BlockNames.h"
#include "Declsinfo.h"
#include "Decpack.h"
#include "Decunpack.h"
#include "FloatText.h"
#include "PackedText.h"
#include "platform/Paths.h"
#include "platform/Strings.h"

namespace {

// The name and id that pack finds in the directories unpack makes of a
// block of name and id (BlockDirPath), as the key of a TDiffBlock: the
// block directory's own name carries the id when it ends in it; below it,
// the deepest directory that carries one does, and the name is the path
// to it, cut before its id. A name of plain parts and an id that is a
// number come back as they were.
std::string PackedKey(std::string_view name, std::string_view id) {
  const std::string path = BlockDirPath(1, name, id);
  const std::vector<std::string> parts = TreePathParts(path);
  int32_t value = -1;
  std::string blockName;
  const std::string& own = parts.front();
  size_t at, closing;
  const std::string candidate = IdCandidate(own, &at, &closing);
  if (at != std::string::npos && closing + 1 == own.size() &&
      TryStrToInt(candidate, &value))
    blockName = BackslashesToSlashes(BlockHead(own.substr(0, at)));
  for (size_t k = parts.size(); k-- > 1;) {
    int32_t carried;
    bool fromSuffix;
    if (!CarriesId(parts[k], &carried, &fromSuffix))
      continue;
    std::string relative;
    for (size_t i = 1; i <= k; ++i) {
      if (i > 1)
        relative += kPathDelim;
      relative += parts[i];
    }
    value = carried;
    blockName = BlockNameFrom(own, relative, fromSuffix);
    break;
  }
  return blockName + '\n' + std::to_string(value);
}

// The first walk of a packed file: its blocks, checked as unpack checks
// them, trunk by trunk.
class TBlockIndex : public TBlockNameCheck {
 public:
  TBlockIndex(std::vector<std::vector<TDiffBlock>>* trunks, bool keys)
      : trunks_(trunks), keys_(keys) {}

  bool Trunk(const TTrunkText& trunk) override {
    TBlockNameCheck::Trunk(trunk);
    index_ = trunk.Index;
    open_ = false;
    return true;
  }
  bool Block(const TBlockText& text) override {
    if (!TBlockNameCheck::Block(text))
      return false;
    if (!open_) {
      trunks_->emplace_back();
      open_ = true;
    }
    std::vector<TDiffBlock>& blocks = trunks_->back();
    TDiffBlock block;
    block.Trunk = static_cast<int64_t>(trunks_->size()) - 1;
    block.Place = static_cast<int64_t>(blocks.size());
    if (keys_)
      block.Key = PackedKey(text.Name, text.Id);
    block.TrunkIndex = index_;
    block.Index = text.Index;
    block.Name = text.Name;
    block.Id = text.Id;
    block.At = text.At;
    blocks.push_back(std::move(block));
    end_ = nullptr;
    return true;
  }
  bool Entry(const TEntryText& entry) override {
    end_ = entry.Contents + entry.Count;
    return true;
  }
  bool EndBlock() override {
    TDiffBlock& block = trunks_->back().back();
    if (end_ != nullptr)
      block.Text =
          std::string_view(block.At, static_cast<size_t>(end_ - block.At));
    return true;
  }

 private:
  std::vector<std::vector<TDiffBlock>>* const trunks_;
  const bool keys_;  // each block's key is made
  int64_t index_ = 0;
  bool open_ = false;          // the trunk told of last has a block
  const char* end_ = nullptr;  // of the block's last entry read
};

// The entries of one block as the reader tells them; a tree's take the
// names of their files in the same order.
class TEntryCollector : public TTextVisitor {
 public:
  TEntryCollector(std::vector<TDiffEntry>* out, std::string_view files)
      : out_(out), files_(files) {}

  bool Entry(const TEntryText& text) override {
    TDiffEntry entry;
    entry.Number = text.Number;
    entry.Repeats = text.Repeats;
    entry.Contents = text.Contents;
    entry.Count = text.Count;
    if (at_ < files_.size()) {
      size_t end = files_.find('\0', at_);
      if (end == std::string_view::npos)
        end = files_.size();
      entry.File = files_.substr(at_, end - at_);
      at_ = end + 1;
    }
    out_->push_back(entry);
    return true;
  }

 private:
  std::vector<TDiffEntry>* const out_;
  const std::string_view files_;
  size_t at_ = 0;
};

// The order pack writes the entries of a block in.
bool PackedBefore(const TDiffEntry& a, const TDiffEntry& b) {
  if (a.Number != b.Number)
    return a.Number > b.Number;
  return a.Repeats < b.Repeats;
}

// The contents of entry as pack reads them from the file unpack writes:
// cut at a NUL, CR bytes dropped (into *scratch, where there are any).
std::string_view PackedContents(const TDiffEntry& entry, bool raw,
                                std::string* scratch) {
  std::string_view text(entry.Contents, static_cast<size_t>(entry.Count));
  if (!raw || text.empty())
    return text;
  if (const void* nul = memchr(text.data(), '\0', text.size()))
    text = text.substr(
        0, static_cast<size_t>(static_cast<const char*>(nul) - text.data()));
  if (memchr(text.data(), '\r', text.size()) == nullptr)
    return text;
  scratch->clear();
  for (char c : text)
    if (c != '\r')
      scratch->push_back(c);
  return *scratch;
}

bool SameFloats(const TDiffSide& a, const TDiffSide& b) {
  if (a.FloatCount() != b.FloatCount())
    return false;
  for (uint64_t i = 0; i < a.FloatCount(); ++i) {
    // Bit for bit, as the header's table holds them: -0 is not 0.
    const float x = a.Float(i);
    const float y = b.Float(i);
    uint32_t bitsX, bitsY;
    memcpy(&bitsX, &x, sizeof bitsX);
    memcpy(&bitsY, &y, sizeof bitsY);
    if (bitsX != bitsY)
      return false;
  }
  return true;
}

// Which of the matched blocks of a trunk moved: partners holds, in B's
// order, the place in A of each block of B that A holds too. The blocks
// of the longest run that keeps A's order stay; every other one moved.
std::vector<bool> MovedBlocks(const std::vector<int64_t>& partners) {
  const size_t n = partners.size();
  std::vector<bool> moved(n, true);
  // tails[k]: the index of the last block of the best run of length k + 1
  // found so far; before[i]: the block before i in its run.
  std::vector<size_t> tails;
  std::vector<size_t> before(n, SIZE_MAX);
  for (size_t i = 0; i < n; ++i) {
    const auto slot = std::lower_bound(
        tails.begin(), tails.end(), partners[i],
        [&](size_t t, int64_t value) { return partners[t] < value; });
    if (slot != tails.begin())
      before[i] = *(slot - 1);
    if (slot == tails.end())
      tails.push_back(i);
    else
      *slot = i;
  }
  for (size_t i = tails.empty() ? SIZE_MAX : tails.back(); i != SIZE_MAX;
       i = before[i])
    moved[i] = false;
  return moved;
}

// The comparison, with the buffers it reuses from block to block.
class TComparison {
 public:
  TComparison(const TDiffSide& a, const TDiffSide& b, TDiffListener& listener)
      : a_(a), b_(b), listener_(listener) {}

  bool Run() {
    if (!SameFloats(a_, b_) && !listener_.Floats())
      return false;
    static const std::vector<TDiffBlock> kNone;
    const size_t trunks = std::max(a_.Trunks().size(), b_.Trunks().size());
    for (size_t t = 0; t < trunks; ++t)
      if (!Trunk(t < a_.Trunks().size() ? a_.Trunks()[t] : kNone,
                 t < b_.Trunks().size() ? b_.Trunks()[t] : kNone))
        return false;
    return true;
  }

 private:
  bool Trunk(const std::vector<TDiffBlock>& as,
             const std::vector<TDiffBlock>& bs) {
    // Where both hold blocks of the same keys in the same order, as most
    // trunks of two versions of a file do, the k-th block of a key in B is
    // the k-th of it in A, at the same place: each block is its partner's,
    // and none moved.
    if (SameKeys(as, bs)) {
      for (size_t j = 0; j < bs.size(); ++j)
        if (!Blocks(as[j], bs[j]))
          return false;
      return true;
    }
    const std::vector<std::string_view> keysA = Keys(as, &madeA_);
    const std::vector<std::string_view> keysB = Keys(bs, &madeB_);
    // The blocks of one key in A, in order, and how many B took.
    struct TSame {
      std::vector<size_t> Places;
      size_t Taken = 0;
    };
    std::unordered_map<std::string_view, TSame> byKey;
    for (size_t i = 0; i < as.size(); ++i)
      byKey[keysA[i]].Places.push_back(i);
    std::vector<int64_t> partner(bs.size(), -1);
    std::vector<bool> taken(as.size(), false);
    std::vector<int64_t> partners;
    for (size_t j = 0; j < bs.size(); ++j) {
      const auto found = byKey.find(keysB[j]);
      if (found == byKey.end() ||
          found->second.Taken == found->second.Places.size())
        continue;
      const size_t i = found->second.Places[found->second.Taken++];
      partner[j] = static_cast<int64_t>(i);
      taken[i] = true;
      partners.push_back(static_cast<int64_t>(i));
    }
    const std::vector<bool> moved = MovedBlocks(partners);
    size_t matched = 0;
    for (size_t j = 0; j < bs.size(); ++j) {
      if (partner[j] < 0) {
        if (!Whole(TDiffKind::kAdded, b_, bs[j]))
          return false;
        continue;
      }
      const TDiffBlock& a = as[static_cast<size_t>(partner[j])];
      if (moved[matched++] && !listener_.Moved(a, bs[j]))
        return false;
      if (!Blocks(a, bs[j]))
        return false;
    }
    for (size_t i = 0; i < as.size(); ++i)
      if (!taken[i] && !Whole(TDiffKind::kRemoved, a_, as[i]))
        return false;
    return true;
  }

  // Whether the blocks of as and bs, place by place, have the same keys.
  // Two blocks of packed files with the same name and id lines have the
  // same key, made or not; those whose lines differ are told apart by
  // their keys, made for them here.
  bool SameKeys(const std::vector<TDiffBlock>& as,
                const std::vector<TDiffBlock>& bs) {
    if (as.size() != bs.size())
      return false;
    for (size_t i = 0; i < as.size(); ++i) {
      const TDiffBlock& a = as[i];
      const TDiffBlock& b = bs[i];
      if (!a.Key.empty() && !b.Key.empty()) {
        if (a.Key != b.Key)
          return false;
      } else if (a.Files != nullptr || b.Files != nullptr || a.Name != b.Name ||
                 a.Id != b.Id) {
        if (KeyOf(a, &keyA_) != KeyOf(b, &keyB_))
          return false;
      }
    }
    return true;
  }

  // The key of block: its own, or made into *made where it has none.
  static std::string_view KeyOf(const TDiffBlock& block, std::string* made) {
    if (!block.Key.empty())
      return block.Key;
    *made = PackedKey(block.Name, block.Id);
    return *made;
  }

  // The keys of blocks, those not made yet made into *made, which keeps
  // them while the views are used.
  static std::vector<std::string_view> Keys(
      const std::vector<TDiffBlock>& blocks, std::vector<std::string>* made) {
    made->clear();
    for (const TDiffBlock& block : blocks)
      if (block.Key.empty())
        made->push_back(PackedKey(block.Name, block.Id));
    std::vector<std::string_view> keys;
    keys.reserve(blocks.size());
    size_t next = 0;
    for (const TDiffBlock& block : blocks)
      keys.push_back(block.Key.empty() ? std::string_view((*made)[next++])
                                       : std::string_view(block.Key));
    return keys;
  }

  // Every entry of block, added or removed with it.
  bool Whole(TDiffKind kind, const TDiffSide& side, const TDiffBlock& block) {
    const bool added = kind == TDiffKind::kAdded;
    side.Entries(block, &entriesB_);
    if (entriesB_.empty())
      return added ? listener_.Entry(kind, nullptr, nullptr, &block, nullptr)
                   : listener_.Entry(kind, &block, nullptr, nullptr, nullptr);
    for (const TDiffEntry& entry : entriesB_)
      if (!(added ? listener_.Entry(kind, nullptr, nullptr, &block, &entry)
                  : listener_.Entry(kind, &block, &entry, nullptr, nullptr)))
        return false;
    return true;
  }

  // The entries of two matched blocks, merged in the order pack writes
  // them.
  bool Blocks(const TDiffBlock& a, const TDiffBlock& b) {
    // Most blocks are as they were: one look at their bytes says so, none
    // where the tree's block reads the other side's.
    if (!a.Text.empty() &&
        ((a.Text.data() == b.Text.data() && a.Text.size() == b.Text.size()) ||
         a.Text == b.Text))
      return true;
    a_.Entries(a, &entriesA_);
    b_.Entries(b, &entriesB_);
    size_t i = 0, j = 0;
    while (i < entriesA_.size() || j < entriesB_.size()) {
      bool ok;
      if (j == entriesB_.size() ||
          (i < entriesA_.size() && PackedBefore(entriesA_[i], entriesB_[j]))) {
        ok = listener_.Entry(TDiffKind::kRemoved, &a, &entriesA_[i++], nullptr,
                             nullptr);
      } else if (i == entriesA_.size() ||
                 PackedBefore(entriesB_[j], entriesA_[i])) {
        ok = listener_.Entry(TDiffKind::kAdded, nullptr, nullptr, &b,
                             &entriesB_[j++]);
      } else {
        const TDiffEntry& x = entriesA_[i++];
        const TDiffEntry& y = entriesB_[j++];
        ok = PackedContents(x, a_.Raw(), &scratchA_) ==
                 PackedContents(y, b_.Raw(), &scratchB_) ||
             listener_.Entry(TDiffKind::kChanged, &a, &x, &b, &y);
      }
      if (!ok)
        return false;
    }
    return true;
  }

  const TDiffSide& a_;
  const TDiffSide& b_;
  TDiffListener& listener_;
  std::vector<TDiffEntry> entriesA_, entriesB_;
  std::string scratchA_, scratchB_;
  std::string keyA_, keyB_;                 // the keys KeyOf made
  std::vector<std::string> madeA_, madeB_;  // the keys Keys made
};

}  // namespace

TDeclsResult TDiffSide::Packed(const TDeclsUnpacker& unpacker,
                               TFailure* failure, TDiffKeys keys) {
  trunks_.clear();
  tree_ = nullptr;
  packed_ = &unpacker;
  textEnd_ = unpacker.Text.Data() + unpacker.TextLength;
  floatCount_ = unpacker.Floats ? unpacker.FloatCount : 0;
  TTextReader reader(unpacker.Text.Data(), unpacker.TextLength);
  TBlockIndex index(&trunks_, keys == TDiffKeys::kAll);
  TTextEnd ended;
  try {
    ended = reader.Read(index);
  } catch (const std::bad_alloc&) {
    trunks_.clear();
    return failure->InFile(drOutOfMemory, unpacker.FileName,
                           "not enough memory");
  }
  if (index.Found.Noted())
    return failure->InFile(index.Found.Code, unpacker.FileName,
                           index.Found.Path + ": " + index.Found.Reason);
  if (ended == TTextEnd::kFault)
    return failure->InFile(
        reader.Fault().Code, unpacker.FileName,
        TextFaultReason(reader.Fault(), unpacker.FloatCount));
  return drOk;
}

TDeclsResult TDiffSide::Tree(const TDeclsPacker& packer, TFailure* failure,
                             const TTreeAgainst* against) {
  trunks_.clear();
  packed_ = nullptr;
  tree_ = &packer;
  textEnd_ = nullptr;
  floatCount_ = packer.Floats ? packer.Floats->Count() : 0;
  if (!packer.Trunks)
    return drOk;
  // In the order pack writes them; a trunk without blocks writes nothing.
  std::vector<const TDeclsTrunk*> trunks;
  trunks.reserve(static_cast<size_t>(packer.Trunks->Count()));
  for (int i = 0; i < packer.Trunks->Count(); ++i)
    trunks.push_back((*packer.Trunks)[i]);
  std::stable_sort(trunks.begin(), trunks.end(),
                   [](const TDeclsTrunk* x, const TDeclsTrunk* y) {
                     return CompareTrunks(x, y) < 0;
                   });
  for (const TDeclsTrunk* trunk : trunks) {
    if (!trunk->Blocks || trunk->Blocks->Count() == 0)
      continue;
    trunks_.emplace_back();
    std::vector<TDiffBlock>& blocks = trunks_.back();
    for (int k = 0; k < trunk->Blocks->Count(); ++k) {
      const TDeclsTextFiles* files = (*trunk->Blocks)[k];
      const std::string_view text =
          against ? against->Text(*files) : std::string_view(files->Chunk);
      if (text.empty())
        return failure->InDir(drNoData,
                              ExcludeTrailingPathDelimiter(files->Path),
                              "no entry files in the block directory");
      TDiffBlock block;
      block.Trunk = static_cast<int64_t>(trunks_.size()) - 1;
      block.Place = k;
      block.Key = files->Name + '\n' + std::to_string(files->Id);
      block.Files = files;
      block.Text = text;
      blocks.push_back(std::move(block));
    }
  }
  return drOk;
}

void TDiffSide::Entries(const TDiffBlock& block,
                        std::vector<TDiffEntry>* out) const {
  out->clear();
  if (block.Files != nullptr) {
    TEntryCollector collector(out, block.Files->EntryFiles);
    TTextReader reader(block.Text.data(),
                       static_cast<int64_t>(block.Text.size()));
    reader.ReadBlock(0, 1, collector);
  } else {
    TEntryCollector collector(out, std::string_view());
    TTextReader reader(block.At, textEnd_ - block.At);
    reader.ReadBlock(block.TrunkIndex, block.Index, collector);
  }
  if (!std::is_sorted(out->begin(), out->end(), PackedBefore))
    std::stable_sort(out->begin(), out->end(), PackedBefore);
}

std::string TDiffSide::BlockPath(const TDiffBlock& block) const {
  if (block.Files != nullptr)
    return ExcludeTrailingPathDelimiter(block.Files->Path);
  return TrunkDirName(block.TrunkIndex) + kPathDelim +
         BlockDirPath(block.Index, block.Name, block.Id);
}

std::string TDiffSide::EntryPath(const TDiffBlock& block,
                                 const TDiffEntry& entry) const {
  if (block.Files != nullptr && !entry.File.empty())
    return block.Files->Path + std::string(entry.File);
  return IncludeTrailingPathDelimiter(BlockPath(block)) +
         EntryFileName(entry.Number, entry.Repeats, entry.Count);
}

float TDiffSide::Float(uint64_t index) const {
  if (tree_ != nullptr) {
    const TFloatTable& table = *tree_->Floats;
    const size_t per = table.RunValues();
    return table.Run(static_cast<size_t>(index / per))[index % per];
  }
  float value = packed_->Floats[index];
  // The float file holds no payload of a NaN: it comes back as the one
  // its text reads as.
  if (std::isnan(value)) {
    const std::string text = FormatFloat(value);
    ScanFloat(text.c_str(), &value);
  }
  return value;
}

TTreeAgainst::TTreeAgainst(const TDiffSide& held) {
  for (const std::vector<TDiffBlock>& blocks : held.Trunks())
    for (const TDiffBlock& block : blocks)
      if (!block.Text.empty())
        byKey_[block.Key].push_back(block.Text);
}

void TTreeAgainst::Gathered(TDeclsTextFiles& block) {
  // The held blocks of one key are few but for a side made to hold many:
  // past a few of its length the chunk is kept, which is only larger.
  constexpr size_t kMostTried = 8;
  const std::string& chunk = block.Chunk;
  std::string_view same;
  try {
    const auto found =
        chunk.empty()
            ? byKey_.end()
            : byKey_.find(block.Name + '\n' + std::to_string(block.Id));
    size_t tried = 0;
    for (size_t k = 0; found != byKey_.end() && k < found->second.size() &&
                       tried < kMostTried;
         ++k) {
      const std::string_view text = found->second[k];
      if (text.size() != chunk.size())
        continue;
      ++tried;
      if (text == chunk) {
        same = text;
        break;
      }
    }
    // A block gathered again (its trunk walked again alone, or an object
    // at the place of one that went) is told of afresh.
    TMutexLock lock(&mutex_);
    if (same.empty())
      same_.erase(&block);
    else
      same_.insert_or_assign(&block, same);
  } catch (const std::bad_alloc&) {
    // The chunk is kept, and read where it is.
    TMutexLock lock(&mutex_);
    same_.erase(&block);
    return;
  }
  if (!same.empty())
    std::string().swap(block.Chunk);
}

std::string_view TTreeAgainst::Text(const TDeclsTextFiles& block) const {
  {
    TMutexLock lock(&mutex_);
    const auto found = same_.find(&block);
    if (found != same_.end())
      return found->second;
  }
  return block.Chunk;
}

bool CompareSides(const TDiffSide& a, const TDiffSide& b,
                  TDiffListener& listener) {
  return TComparison(a, b, listener).Run();
}
