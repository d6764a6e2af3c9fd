// Splitting paths into their parts, and turning a block name's '/' into
// this platform's separator and back. A path is read by the characters of
// its code page (TNameChars): the trail byte of a double-byte character is
// never a separator.

#include "Common.h"

#include <algorithm>

#include "platform/Paths.h"

namespace {

// The position where the final component of path begins.
size_t FinalComponentStart(const std::string& path) {
  size_t start = 0;
#ifdef _WIN32
  if (path.size() >= 2 && path[1] == ':')
    start = 2;
#endif
  return std::max(start, AfterLastDelim(path, PathChars(path)));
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
  std::string result = s;
  const TNameChars chars = NameChars();
  for (size_t i = 0; i < result.size(); i = chars.Next(result, i))
    if (result[i] == kPathDelim)
      result[i] = '/';
  return result;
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
  const TNameChars chars = NameChars();
  size_t start = from;
  for (size_t i = from;; i = chars.Next(path, i)) {
    const bool end = i == path.size();
    if (end || path[i] == '/' || path[i] == '\\') {
      if (i - start == 2 && path[start] == '.' && path[start + 1] == '.')
        return true;
      if (end)
        return false;
      start = i + 1;
    }
  }
}

std::vector<std::string> TreePathParts(const std::string& path,
                                       bool bothSeparators) {
  const TNameChars chars = NameChars();
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t i = 0;; i = chars.Next(path, i)) {
    const bool end = i >= path.size();
    if (end || IsPathDelim(path[i]) ||
        (bothSeparators && (path[i] == '/' || path[i] == '\\'))) {
      if (i > start)
        parts.push_back(path.substr(start, i - start));
      if (end)
        return parts;
      start = i + 1;
    }
  }
}
