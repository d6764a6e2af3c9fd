#include "platform/Paths.h"

#include <cstring>
#include <utility>
#include <vector>

namespace {

#ifdef _WIN32
char FoldCase(char c) {
  return (c >= 'A' && c <= 'Z') ? c + 32 : c;
}

bool SameText(const std::string& a, size_t from, size_t count,
              const std::string& b) {
  if (b.size() != count)
    return false;
  for (size_t i = 0; i < count; ++i) {
    char x = a[from + i], y = b[i];
    if (IsPathDelim(x) && IsPathDelim(y))
      continue;
    if (FoldCase(x) != FoldCase(y))
      return false;
  }
  return true;
}

bool HasDrive(const std::string& name) {
  return name.size() >= 2 && name[1] == ':' &&
         ((name[0] >= 'A' && name[0] <= 'Z') ||
          (name[0] >= 'a' && name[0] <= 'z'));
}
#endif

}  // namespace

size_t RootLength(const std::string& path) {
#ifdef _WIN32
  if (HasDrive(path) && path.size() >= 3 && IsPathDelim(path[2]))
    return 3;
  if (path.size() >= 2 && IsPathDelim(path[0]) && IsPathDelim(path[1])) {
    size_t server = path.find_first_of("\\/", 2);
    if (server == std::string::npos)
      return path.size();
    size_t share = path.find_first_of("\\/", server + 1);
    return share == std::string::npos ? path.size() : share + 1;
  }
  return (!path.empty() && IsPathDelim(path[0])) ? 1 : 0;
#else
  return (!path.empty() && path[0] == '/') ? 1 : 0;
#endif
}

namespace {

// Resolves "." and ".." and repeated separators of an absolute path by
// spelling. ".." at the root stays at the root.
std::string NormalizePath(const std::string& path) {
  size_t root = RootLength(path);
  std::string result = path.substr(0, root);
#ifdef _WIN32
  for (char& c : result)
    if (c == '/')
      c = '\\';
#endif
  std::vector<std::string> parts;
  size_t i = root;
  while (i < path.size()) {
    size_t end = i;
    while (end < path.size() && !IsPathDelim(path[end]))
      ++end;
    std::string part = path.substr(i, end - i);
    if (part == "..") {
      if (!parts.empty())
        parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    i = end + 1;
  }
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0)
      result += kPathDelim;
    result += parts[k];
  }
  // A name typed with a trailing separator keeps it.
  if (!parts.empty() && IsPathDelim(path.back()))
    result += kPathDelim;
  return result;
}

}  // namespace

std::string WithoutTrailingDelims(const std::string& path) {
  std::string result = path;
  while (result.size() > RootLength(result) && IsPathDelim(result.back()))
    result.pop_back();
  return result;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (!dir.empty() && IsPathDelim(dir.back()))
    return dir + name;
  return dir + kPathDelim + name;
}

std::string AbsolutePath(const std::string& name,
                         const std::function<std::string()>& currentDir) {
  if (name.empty())
    return std::string();
#ifdef _WIN32
  if (RootLength(name) == 1) {
    // "\name": below the root of the current directory's drive.
    std::string cwd = currentDir();
    if (cwd.empty())
      return std::string();
    return NormalizePath(cwd.substr(0, RootLength(cwd)) + name.substr(1));
  }
  if (HasDrive(name) && RootLength(name) == 0) {
    // "C:name": relative to the current directory when it is on that drive,
    // otherwise to the drive's root.
    std::string cwd = currentDir();
    std::string rest = name.substr(2);
    if (HasDrive(cwd) && FoldCase(cwd[0]) == FoldCase(name[0]))
      return NormalizePath(cwd + kPathDelim + rest);
    return NormalizePath(name.substr(0, 2) + kPathDelim + rest);
  }
#endif
  if (RootLength(name) > 0)
    return NormalizePath(name);
  // A relative name hangs on the current directory; when the system cannot
  // tell it, the name has no absolute form (it is not below the root).
  std::string cwd = currentDir();
  if (cwd.empty())
    return std::string();
  return NormalizePath(cwd + kPathDelim + name);
}

bool IsRootPath(const std::string& dir) {
  size_t root = RootLength(dir);
  if (root == 0)
    return false;
  for (size_t i = root; i < dir.size(); ++i)
    if (!IsPathDelim(dir[i]))
      return false;
  return true;
}

bool PathContains(const std::string& outer, const std::string& inner) {
  std::string base = outer;
  while (base.size() > RootLength(base) && IsPathDelim(base.back()))
    base.pop_back();
  if (inner.size() < base.size())
    return false;
#ifdef _WIN32
  if (!SameText(inner, 0, base.size(), base))
    return false;
#else
  if (inner.compare(0, base.size(), base) != 0)
    return false;
#endif
  if (inner.size() == base.size() || IsPathDelim(base.back()))
    return true;
  return IsPathDelim(inner[base.size()]);
}

bool NameFitsWindows(const std::string& part) {
  if (!part.empty() && (part.back() == '.' || part.back() == ' '))
    return false;
  for (char c : part)
    if (static_cast<unsigned char>(c) < 0x20 ||
        std::strchr("<>:\"|?*", c) != nullptr)
      return false;
  // A device name is recognised in the part before its first dot, spaces
  // at its end left out, in any case.
  std::string stem = part.substr(0, part.find('.'));
  while (!stem.empty() && stem.back() == ' ')
    stem.pop_back();
  for (char& c : stem)
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL")
    return false;
  if (stem.size() == 4 &&
      (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0)) {
    char digit = stem[3];
    // '\xB9', '\xB2' and '\xB3': the superscript 1, 2 and 3 of code page
    // 1252.
    if ((digit >= '0' && digit <= '9') || digit == '\xB9' || digit == '\xB2' ||
        digit == '\xB3')
      return false;
  }
  return true;
}

bool NameFitsPlatform(const std::string& part) {
#ifdef _WIN32
  return NameFitsWindows(part);
#else
  (void)part;
  return true;
#endif
}
