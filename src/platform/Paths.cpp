#include "platform/Paths.h"

#include <cstring>
#include <utility>
#include <vector>

namespace {

bool IsWindowsDelim(char c) {
  return c == '\\' || c == '/';
}

bool HasDrive(const std::string& name) {
  return name.size() >= 2 && name[1] == ':' &&
         ((name[0] >= 'A' && name[0] <= 'Z') ||
          (name[0] >= 'a' && name[0] <= 'z'));
}

// The root at the front of path by the rule of Windows: "C:\",
// "\\server\share\" or "\"; with drive set a bare "C:" too. 0 for none.
size_t WindowsRootLength(const std::string& path, bool drive) {
  if (HasDrive(path)) {
    if (path.size() >= 3 && IsWindowsDelim(path[2]))
      return 3;
    return drive ? 2 : 0;
  }
  if (path.size() >= 2 && IsWindowsDelim(path[0]) && IsWindowsDelim(path[1])) {
    size_t server = path.find_first_of("\\/", 2);
    if (server == std::string::npos)
      return path.size();
    size_t share = path.find_first_of("\\/", server + 1);
    return share == std::string::npos ? path.size() : share + 1;
  }
  return (!path.empty() && IsWindowsDelim(path[0])) ? 1 : 0;
}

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
#endif

}  // namespace

size_t RootLength(const std::string& path) {
#ifdef _WIN32
  return WindowsRootLength(path, /*drive=*/false);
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
  return !IsWindowsDeviceName(part);
}

bool IsWindowsDeviceName(const std::string& part, bool utf8) {
  // The name is what stands after the last colon that begins no extension
  // (colons at the end left out) and before the first dot after it, spaces
  // and a colon at its end left out.
  size_t end = part.size();
  while (end > 0 && part[end - 1] == ':')
    --end;
  size_t start = end;
  while (start > 0 && !(part[start - 1] == ':' && part[start] != '.'))
    --start;
  const size_t dot = part.find('.', start);
  if (dot != std::string::npos && dot < end) {
    end = dot;
    if (end > start && part[end - 1] == ':')
      --end;
  }
  while (end > start && part[end - 1] == ' ')
    --end;
  std::string stem = part.substr(start, end - start);
  for (char& c : stem)
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL")
    return true;
  if (stem.size() < 4 ||
      (stem.compare(0, 3, "COM") != 0 && stem.compare(0, 3, "LPT") != 0))
    return false;
  std::string digit = stem.substr(3);
  if (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9')
    return true;
  // The superscript 1, 2 and 3: B9, B2 and B3 in code page 1252, the same
  // after C2 in UTF-8.
  if (utf8) {
    if (digit.size() != 2 || digit[0] != '\xC2')
      return false;
    digit.erase(0, 1);
  }
  return digit == "\xB9" || digit == "\xB2" || digit == "\xB3";
}

std::string WindowsDeviceComponent(const std::string& path, bool utf8) {
  for (size_t i = WindowsRootLength(path, /*drive=*/true); i < path.size();) {
    size_t end = i;
    while (end < path.size() && !IsWindowsDelim(path[end]))
      ++end;
    std::string part = path.substr(i, end - i);
    if (IsWindowsDeviceName(part, utf8))
      return part;
    i = end + 1;
  }
  return std::string();
}

std::string PlatformDeviceComponent(const std::string& path, bool utf8) {
#ifdef _WIN32
  return WindowsDeviceComponent(path, utf8);
#else
  (void)path;
  (void)utf8;
  return std::string();
#endif
}

std::string WindowsSpelling(const std::string& path) {
  if (path.compare(0, 4, "\\\\?\\") == 0)
    return path;
  const size_t root = WindowsRootLength(path, /*drive=*/true);
  std::string spelled = path.substr(0, root);
  for (size_t i = root; i < path.size();) {
    size_t end = i;
    while (end < path.size() && !IsWindowsDelim(path[end]))
      ++end;
    std::string part = path.substr(i, end - i);
    if (part != "." && part != "..") {
      if (end < path.size()) {
        if (!part.empty() && part.back() == '.')
          part.pop_back();
      } else {
        while (!part.empty() && (part.back() == '.' || part.back() == ' '))
          part.pop_back();
      }
    }
    spelled += part;
    if (end < path.size())
      spelled += path[end];
    i = end + 1;
  }
  return spelled.empty() && !path.empty() ? "." : spelled;
}

std::string PlatformSpelling(const std::string& path) {
#ifdef _WIN32
  return WindowsSpelling(path);
#else
  return path;
#endif
}

bool NameFitsPlatform(const std::string& part) {
#ifdef _WIN32
  return NameFitsWindows(part);
#else
  (void)part;
  return true;
#endif
}
