// line_diff [OPTION]... [--] FROM TO: the line diff of the merge printed as
// diff prints its normal output, so diff3 can take it as its diff program
// (it passes options of diff's own, which this passes over) and merge with
// the same line diff as MergeLines. Exit status 0 when the two files are
// the same, 1 when they differ, 2 when one cannot be read.

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "LineMerge.h"

namespace {

bool ReadFile(const char* path, std::string* bytes) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  *bytes = all.str();
  return !in.bad() && in.is_open();
}

// A range of lines [begin, end) as diff writes it, counted from 1; an
// empty range as the line before it.
std::string Range(size_t begin, size_t end) {
  if (end == begin)
    return std::to_string(begin);
  if (end == begin + 1)
    return std::to_string(end);
  return std::to_string(begin + 1) + "," + std::to_string(end);
}

void AppendLines(const std::vector<std::string_view>& lines, size_t begin,
                 size_t end, const char* mark, std::string* out) {
  for (size_t line = begin; line < end; ++line) {
    out->append(mark);
    out->append(lines[line]);
    if (lines[line].back() != '\n')
      out->append("\n\\ No newline at end of file\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<const char*> files;
  bool options = true;
  for (int arg = 1; arg < argc; ++arg) {
    std::string text = argv[arg];
    if (options && text == "--")
      options = false;
    else if (!options || text.empty() || text[0] != '-')
      files.push_back(argv[arg]);
  }
  std::string from, to;
  if (files.size() != 2 || !ReadFile(files[0], &from) ||
      !ReadFile(files[1], &to)) {
    std::fprintf(stderr, "line_diff: give two files that can be read\n");
    return 2;
  }
  // The merge diffs each side against the base, the second file here.
  const std::vector<TLineChange> changes = DiffLines(to, from);
  const std::vector<std::string_view> fromLines = SplitLines(from);
  const std::vector<std::string_view> toLines = SplitLines(to);
  std::string out;
  for (const TLineChange& change : changes) {
    const bool deletes = change.OtherBegin != change.OtherEnd;
    const bool adds = change.BaseBegin != change.BaseEnd;
    out.append(Range(change.OtherBegin, change.OtherEnd));
    out.push_back(deletes && adds ? 'c' : deletes ? 'd' : 'a');
    out.append(Range(change.BaseBegin, change.BaseEnd));
    out.push_back('\n');
    AppendLines(fromLines, change.OtherBegin, change.OtherEnd, "< ", &out);
    if (deletes && adds)
      out.append("---\n");
    AppendLines(toLines, change.BaseBegin, change.BaseEnd, "> ", &out);
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return changes.empty() ? 0 : 1;
}
