// Splitting paths into their parts, and turning a block name's '/' into
// this platform's separator and back.

#include "Common.h"
#include "platform/Paths.h"

namespace {

// The position where the final component of path begins.
size_t FinalComponentStart(const std::string& path) {
  size_t start = 0;
#ifdef _WIN32
  // A drive prefix counts as directory even without a separator: "C:x" has the name "x".
  if (path.size() >= 2 && path[1] == ':')
    start = 2;
#endif
  // A path that ends in a separator leaves start at its size, so the final component is empty.
  for (size_t i = start; i < path.size(); ++i)
    if (IsPathDelim(path[i]))
      start = i + 1;
  return start;
}

}  // namespace

std::string ReplaceChar(const std::string& s, char find, char put) {
  std::string result = s;
  for (char& c : result)
    if (c == find)
      c = put;
  return result;
}

std::string BackslashesToSlashes(const std::string& s) {
  return ReplaceChar(s, kPathDelim, '/');
}

std::string ExtractNameExt(const std::string& path) {
  std::string name = path.substr(FinalComponentStart(path));
  if (name == "." || name == "..")
    return std::string();
  return name;
}

// Complements ExtractNameExt: the two results joined give path again. "a/b" splits into "a/" and
// "b", while "a/.." stays whole here and has an empty name there.
std::string ExtractDriveDir(const std::string& path) {
  size_t start = FinalComponentStart(path);
  std::string name = path.substr(start);
  if (name == "." || name == "..")
    return path;
  return path.substr(0, start);
}

bool HasParentPart(const std::string& path, size_t from) {
  size_t start = from;
  for (size_t i = from; i <= path.size(); ++i) {
    // Both separators count on every platform, and the end of the path closes the last part. In
    // "a/../b" the part from 2 to 4 matches; "..." is three long and does not.
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (i - start == 2 && path[start] == '.' && path[start + 1] == '.')
        return true;
      start = i + 1;
    }
  }
  return false;
}
