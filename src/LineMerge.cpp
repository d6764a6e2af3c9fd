#include "LineMerge.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include <dtl/dtl.hpp>

namespace {

// The lines of texts, each as the number of its bytes among all lines
// seen, so that equal lines of any of the texts have equal numbers and the
// diff compares numbers, not bytes.
class TLineNumbers {
 public:
  // The numbers of text's lines, its bytes for each in lines when given.
  std::vector<uint32_t> Add(std::string_view text,
                            std::vector<std::string_view>* lines = nullptr) {
    std::vector<uint32_t> numbers;
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      end = end == std::string_view::npos ? text.size() : end + 1;
      std::string_view line = text.substr(at, end - at);
      auto found =
          numbers_.emplace(line, static_cast<uint32_t>(numbers_.size()));
      numbers.push_back(found.first->second);
      if (lines != nullptr)
        lines->push_back(line);
      at = end;
    }
    return numbers;
  }

 private:
  std::unordered_map<std::string_view, uint32_t> numbers_;
};

// Flags of a text's lines, the changed ones set, with an unset flag before
// the first line and after the last, so a walk along runs stops there.
class TChangedLines {
 public:
  explicit TChangedLines(size_t count) : flags_(count + 2, 0) {}
  char& operator[](ptrdiff_t line) { return flags_[line + 1]; }
  char operator[](ptrdiff_t line) const { return flags_[line + 1]; }
  ptrdiff_t Count() const { return static_cast<ptrdiff_t>(flags_.size()) - 2; }

 private:
  std::vector<char> flags_;
};

// Moves each run of changed lines of one text along equal lines, keeping
// the same edit: a run whose line before it equals its last line can move
// up by one, a run whose first line equals the line after it down by one.
// Each run goes up as far as it can, joining the runs before it, then down
// as far as it can, joining the runs after it, until it grows no more;
// then back up to the last place it ended at a change of the other text,
// when it passed one, so that the two texts' changes line up. other holds
// the other text's flags and walks along in step, each unchanged line of
// one text standing against the next unchanged line of the other.
void SlideRuns(const std::vector<uint32_t>& lines, TChangedLines& changed,
               const TChangedLines& other) {
  const ptrdiff_t end = changed.Count();
  ptrdiff_t i = 0;  // in this text
  ptrdiff_t j = 0;  // in the other text, at the same place
  for (;;) {
    while (i < end && !changed[i]) {
      while (other[j])
        ++j;
      ++j;
      ++i;
    }
    if (i == end)
      break;
    ptrdiff_t start = i;
    while (changed[++i]) {
    }
    while (other[j])
      ++j;
    ptrdiff_t length;
    ptrdiff_t lined;  // where the run last ended at a change in other
    do {
      length = i - start;
      while (start > 0 && lines[start - 1] == lines[i - 1]) {
        changed[--start] = 1;
        changed[--i] = 0;
        while (changed[start - 1])
          --start;
        while (other[--j]) {
        }
      }
      lined = other[j - 1] ? i : end;
      while (i != end && lines[start] == lines[i]) {
        changed[start++] = 0;
        changed[i++] = 1;
        while (changed[i])
          ++i;
        while (other[++j])
          lined = i;
      }
    } while (length != i - start);
    while (lined < i) {
      changed[--start] = 1;
      changed[--i] = 0;
      while (other[--j]) {
      }
    }
  }
}

// The changes from base to other, both given as line numbers.
std::vector<TLineChange> DiffNumbers(const std::vector<uint32_t>& base,
                                     const std::vector<uint32_t>& other) {
  // The equal lines at both ends need no diff.
  size_t head = 0;
  while (head < base.size() && head < other.size() && base[head] == other[head])
    ++head;
  size_t tail = 0;
  while (tail < base.size() - head && tail < other.size() - head &&
         base[base.size() - 1 - tail] == other[other.size() - 1 - tail])
    ++tail;
  TChangedLines baseChanged(base.size());
  TChangedLines otherChanged(other.size());
  {
    // Other first, as diff3 hands its diff each side before the base.
    using TDiff = dtl::Diff<uint32_t>;
    auto middle = [head, tail](const std::vector<uint32_t>& lines) {
      return std::vector<uint32_t>(lines.begin() + head, lines.end() - tail);
    };
    TDiff diff(middle(other), middle(base));
    diff.compose();
    for (const auto& step : diff.getSes().getSequence()) {
      // dtl counts lines from 1.
      if (step.second.type == dtl::SES_DELETE)
        otherChanged[head + step.second.beforeIdx - 1] = 1;
      else if (step.second.type == dtl::SES_ADD)
        baseChanged[head + step.second.afterIdx - 1] = 1;
    }
  }
  SlideRuns(other, otherChanged, baseChanged);
  SlideRuns(base, baseChanged, otherChanged);

  std::vector<TLineChange> changes;
  const ptrdiff_t baseCount = baseChanged.Count();
  const ptrdiff_t otherCount = otherChanged.Count();
  ptrdiff_t b = 0;
  ptrdiff_t o = 0;
  while (b < baseCount || o < otherCount) {
    if (!baseChanged[b] && !otherChanged[o]) {
      ++b;
      ++o;
      continue;
    }
    TLineChange change;
    change.BaseBegin = static_cast<size_t>(b);
    change.OtherBegin = static_cast<size_t>(o);
    while (baseChanged[b])
      ++b;
    while (otherChanged[o])
      ++o;
    change.BaseEnd = static_cast<size_t>(b);
    change.OtherEnd = static_cast<size_t>(o);
    changes.push_back(change);
  }
  return changes;
}

// One side of the merge: its lines and its changes from the base.
struct TSide {
  std::vector<std::string_view> Lines;
  std::vector<uint32_t> Numbers;
  std::vector<TLineChange> Changes;
  size_t Next = 0;  // the first change not yet merged
};

// The side's lines that stand for the base's lines [begin, end), where the
// side's changes [first, last) are all it changed there.
void SideRange(const TSide& side, size_t first, size_t last, size_t begin,
               size_t end, size_t* from, size_t* to) {
  const TLineChange& head = side.Changes[first];
  const TLineChange& tail = side.Changes[last - 1];
  *from = head.OtherBegin - (head.BaseBegin - begin);
  *to = tail.OtherEnd + (end - tail.BaseEnd);
}

void AppendLines(const std::vector<std::string_view>& lines, size_t from,
                 size_t to, std::string* text) {
  for (size_t line = from; line < to; ++line)
    text->append(lines[line]);
}

}  // namespace

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  TLineNumbers().Add(text, &lines);
  return lines;
}

std::vector<TLineChange> DiffLines(std::string_view base,
                                   std::string_view other) {
  TLineNumbers numbers;
  std::vector<uint32_t> baseNumbers = numbers.Add(base);
  return DiffNumbers(baseNumbers, numbers.Add(other));
}

TMergedText MergeLines(std::string_view mod, std::string_view base,
                       std::string_view game) {
  TLineNumbers numbers;
  std::vector<std::string_view> baseLines;
  const std::vector<uint32_t> baseNumbers = numbers.Add(base, &baseLines);
  TSide sides[2];
  TSide& modSide = sides[0];
  TSide& gameSide = sides[1];
  modSide.Numbers = numbers.Add(mod, &modSide.Lines);
  gameSide.Numbers = numbers.Add(game, &gameSide.Lines);
  for (TSide& side : sides)
    side.Changes = DiffNumbers(baseNumbers, side.Numbers);

  TMergedText merged;
  merged.Text.reserve(mod.size() + game.size() / 16);
  size_t baseDone = 0;  // the base's lines before it are in the text
  for (;;) {
    auto pending = [](const TSide& side) {
      return side.Next < side.Changes.size();
    };
    if (!pending(modSide) && !pending(gameSide))
      break;
    // The region begins with the change that begins first, the mod's on a
    // tie, and takes in every change that begins before it ends or where
    // it ends, of either side, until none is left that does.
    const size_t first[2] = {modSide.Next, gameSide.Next};
    const bool modOpens =
        !pending(gameSide) ||
        (pending(modSide) && modSide.Changes[modSide.Next].BaseBegin <=
                                 gameSide.Changes[gameSide.Next].BaseBegin);
    TSide& opening = modOpens ? modSide : gameSide;
    const size_t begin = opening.Changes[opening.Next].BaseBegin;
    size_t end = opening.Changes[opening.Next].BaseEnd;
    ++opening.Next;
    for (bool grew = true; grew;) {
      grew = false;
      for (TSide& side : sides) {
        if (pending(side) && side.Changes[side.Next].BaseBegin <= end) {
          end = std::max(end, side.Changes[side.Next].BaseEnd);
          ++side.Next;
          grew = true;
          break;
        }
      }
    }
    AppendLines(baseLines, baseDone, begin, &merged.Text);
    baseDone = end;

    const bool modChanged = first[0] != modSide.Next;
    const bool gameChanged = first[1] != gameSide.Next;
    size_t modFrom = 0, modTo = 0, gameFrom = 0, gameTo = 0;
    if (modChanged)
      SideRange(modSide, first[0], modSide.Next, begin, end, &modFrom, &modTo);
    if (gameChanged) {
      SideRange(gameSide, first[1], gameSide.Next, begin, end, &gameFrom,
                &gameTo);
    }
    if (!gameChanged) {
      AppendLines(modSide.Lines, modFrom, modTo, &merged.Text);
      continue;
    }
    if (!modChanged) {
      AppendLines(gameSide.Lines, gameFrom, gameTo, &merged.Text);
      continue;
    }
    if (std::equal(modSide.Numbers.begin() + modFrom,
                   modSide.Numbers.begin() + modTo,
                   gameSide.Numbers.begin() + gameFrom,
                   gameSide.Numbers.begin() + gameTo)) {
      AppendLines(modSide.Lines, modFrom, modTo, &merged.Text);
      continue;
    }
    ++merged.Conflicts;
    merged.Text.append("<<<<<<< mod\n");
    AppendLines(modSide.Lines, modFrom, modTo, &merged.Text);
    merged.Text.append("=======\n");
    AppendLines(gameSide.Lines, gameFrom, gameTo, &merged.Text);
    merged.Text.append(">>>>>>> game\n");
  }
  AppendLines(baseLines, baseDone, baseLines.size(), &merged.Text);
  return merged;
}
