#include "platform/Paths.h"

#include <cstring>
#include <utility>
#include <vector>

#ifdef _WIN32
#include "platform/WideNames.h"
#endif

namespace {

// The lead and trail bytes of the double-byte code pages, each set as
// ranges of lowest and highest byte, ended by a 0.
struct TDoubleByteCodePage {
  unsigned CodePage;
  unsigned char Leads[5];
  unsigned char Trails[7];
};

constexpr TDoubleByteCodePage kDoubleByteCodePages[] = {
    {932, {0x81, 0x9F, 0xE0, 0xFC, 0}, {0x40, 0x7E, 0x80, 0xFC, 0}},
    {936, {0x81, 0xFE, 0}, {0x40, 0x7E, 0x80, 0xFE, 0}},
    {949, {0x81, 0xFE, 0}, {0x41, 0x5A, 0x61, 0x7A, 0x81, 0xFE, 0}},
    {950, {0x81, 0xFE, 0}, {0x40, 0x7E, 0xA1, 0xFE, 0}},
};

bool InRanges(const unsigned char* ranges, char c) {
  const unsigned char byte = static_cast<unsigned char>(c);
  for (; *ranges != 0; ranges += 2)
    if (byte >= ranges[0] && byte <= ranges[1])
      return true;
  return false;
}

bool IsWindowsDelim(char c) {
  return c == '\\' || c == '/';
}

// The position of the first '\\' or '/' of path at or after from, read
// with chars; path.size() when there is none.
size_t NextWindowsDelim(const std::string& path, size_t from,
                        const TNameChars& chars) {
  size_t at = from;
  while (at < path.size() && !IsWindowsDelim(path[at]))
    at = chars.Next(path, at);
  return at;
}

bool HasDrive(const std::string& name) {
  return name.size() >= 2 && name[1] == ':' &&
         ((name[0] >= 'A' && name[0] <= 'Z') ||
          (name[0] >= 'a' && name[0] <= 'z'));
}

// The root at the front of path by the rule of Windows: "C:\",
// "\\server\share\" or "\"; with drive set a bare "C:" too. 0 for none.
size_t WindowsRootLength(const std::string& path, bool drive,
                         const TNameChars& chars) {
  if (HasDrive(path)) {
    if (path.size() >= 3 && IsWindowsDelim(path[2]))
      return 3;
    return drive ? 2 : 0;
  }
  if (path.size() >= 2 && IsWindowsDelim(path[0]) && IsWindowsDelim(path[1])) {
    size_t server = NextWindowsDelim(path, 2, chars);
    if (server == path.size())
      return path.size();
    size_t share = NextWindowsDelim(path, server + 1, chars);
    return share == path.size() ? path.size() : share + 1;
  }
  return (!path.empty() && IsWindowsDelim(path[0])) ? 1 : 0;
}

#ifdef _WIN32
char FoldCase(char c) {
  return (c >= 'A' && c <= 'Z') ? c + 32 : c;
}

// Whether the first count bytes of a are b, case-insensitive, either
// separator for either. A character of two bytes is the same only byte for
// byte: its trail byte may be a letter, and then folds no case.
bool SameText(const std::string& a, size_t count, const std::string& b) {
  if (b.size() != count || a.size() < count)
    return false;
  const TNameChars chars = PathChars(a);
  for (size_t i = 0; i < count;) {
    const size_t next = chars.Next(a, i);
    char x = a[i], y = b[i];
    if (next - i == 2) {
      if (next > count || x != y || a[i + 1] != b[i + 1])
        return false;
    } else if (!(IsPathDelim(x) && IsPathDelim(y)) &&
               FoldCase(x) != FoldCase(y)) {
      return false;
    }
    i = next;
  }
  return true;
}
#endif

// The characters of front, between more bytes and then back, each of front
// and back read as PathChars reads it alone: a relative user path made
// absolute is one user path.
TNameChars JoinedChars(const std::string& front, size_t between,
                       const std::string& back) {
#ifdef _WIN32
  const unsigned codePage = AnsiCodePageNumber();
  size_t plain = UserPaths().UserPart(front);
  if (plain == front.size())
    plain += between + UserPaths().UserPart(back);
  return TNameChars(codePage, plain);
#else
  (void)front;
  (void)between;
  (void)back;
  return TNameChars();
#endif
}

}  // namespace

TNameChars::TNameChars(unsigned codePage, size_t plainFront)
    : plainFront_(plainFront) {
  for (const TDoubleByteCodePage& cp : kDoubleByteCodePages) {
    if (cp.CodePage == codePage) {
      leads_ = cp.Leads;
      trails_ = cp.Trails;
    }
  }
}

size_t TNameChars::Next(const std::string& text, size_t at) const {
  if (leads_ == nullptr || at < plainFront_ || at + 1 >= text.size() ||
      !InRanges(leads_, text[at]) || !InRanges(trails_, text[at + 1]))
    return at + 1;
  return at + 2;
}

bool TNameChars::LoneLead(const std::string& text, size_t at) const {
  return leads_ != nullptr && at >= plainFront_ && InRanges(leads_, text[at]) &&
         Next(text, at) == at + 1;
}

TNameChars NameChars() {
#ifdef _WIN32
  static const TNameChars chars(AnsiCodePageNumber());
  return chars;
#else
  return TNameChars();
#endif
}

TNameChars PathChars(const std::string& path) {
#ifdef _WIN32
  static const unsigned codePage = AnsiCodePageNumber();
  const TNameChars chars(codePage);
  if (!chars.Paired())
    return chars;
  return TNameChars(codePage, UserPaths().UserPart(path));
#else
  (void)path;
  return TNameChars();
#endif
}

size_t NextDelim(const std::string& path, size_t from,
                 const TNameChars& chars) {
  for (size_t i = from; i < path.size(); i = chars.Next(path, i))
    if (IsPathDelim(path[i]))
      return i;
  return path.size();
}

size_t AfterLastDelim(const std::string& path, const TNameChars& chars) {
  size_t after = 0;
  for (size_t i = 0; i < path.size(); i = chars.Next(path, i))
    if (IsPathDelim(path[i]))
      after = i + 1;
  return after;
}

bool EndsInDelim(const std::string& path) {
  if (path.empty() || !IsPathDelim(path.back()))
    return false;
  const TNameChars chars = PathChars(path);
  return !chars.Paired() || AfterLastDelim(path, chars) == path.size();
}

size_t RootLength(const std::string& path) {
#ifdef _WIN32
  const bool unc =
      path.size() >= 2 && IsPathDelim(path[0]) && IsPathDelim(path[1]);
  return WindowsRootLength(path, /*drive=*/false,
                           unc ? PathChars(path) : TNameChars());
#else
  return (!path.empty() && path[0] == '/') ? 1 : 0;
#endif
}

namespace {

// Resolves "." and ".." and repeated separators of an absolute path, read
// with chars, by spelling. ".." at the root stays at the root.
std::string NormalizePath(const std::string& path, const TNameChars& chars) {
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
    size_t end = NextDelim(path, i, chars);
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
  if (!parts.empty() && AfterLastDelim(path, chars) == path.size())
    result += kPathDelim;
  return result;
}

}  // namespace

std::string WithoutTrailingDelims(const std::string& path) {
  std::string result = path;
  while (result.size() > RootLength(result) && EndsInDelim(result))
    result.pop_back();
  return result;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (EndsInDelim(dir))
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
    const std::string root = cwd.substr(0, RootLength(cwd));
    return NormalizePath(root + name.substr(1),
                         JoinedChars(root, 0, name.substr(1)));
  }
  if (HasDrive(name) && RootLength(name) == 0) {
    // "C:name": relative to the current directory when it is on that drive,
    // otherwise to the drive's root.
    std::string cwd = currentDir();
    std::string rest = name.substr(2);
    if (HasDrive(cwd) && FoldCase(cwd[0]) == FoldCase(name[0]))
      return NormalizePath(cwd + kPathDelim + rest, JoinedChars(cwd, 1, rest));
    return NormalizePath(name.substr(0, 2) + kPathDelim + rest,
                         JoinedChars(name.substr(0, 2), 1, rest));
  }
#endif
  if (RootLength(name) > 0)
    return NormalizePath(name, PathChars(name));
  // A relative name hangs on the current directory; when the system cannot
  // tell it, the name has no absolute form (it is not below the root).
  std::string cwd = currentDir();
  if (cwd.empty())
    return std::string();
  return NormalizePath(cwd + kPathDelim + name, JoinedChars(cwd, 1, name));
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
  std::string base = WithoutTrailingDelims(outer);
  if (inner.size() < base.size())
    return false;
#ifdef _WIN32
  if (!SameText(inner, base.size(), base))
    return false;
#else
  if (inner.compare(0, base.size(), base) != 0)
    return false;
#endif
  if (inner.size() == base.size() || EndsInDelim(base))
    return true;
  return IsPathDelim(inner[base.size()]);
}

bool NameFitsWindows(const std::string& part, const TNameChars& chars) {
  // No trail byte is below 0x40: the last byte is a dot or a space only
  // where it is a character of its own.
  if (!part.empty() && (part.back() == '.' || part.back() == ' '))
    return false;
  for (size_t i = 0; i < part.size(); i = chars.Next(part, i)) {
    const char c = part[i];
    if (static_cast<unsigned char>(c) < 0x20 ||
        std::strchr("<>:\"|?*", c) != nullptr || chars.LoneLead(part, i))
      return false;
  }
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

std::string WindowsDeviceComponent(const std::string& path, bool utf8,
                                   const TNameChars& chars) {
  for (size_t i = WindowsRootLength(path, /*drive=*/true, chars);
       i < path.size();) {
    const size_t end = NextWindowsDelim(path, i, chars);
    std::string part = path.substr(i, end - i);
    if (IsWindowsDeviceName(part, utf8))
      return part;
    i = end + 1;
  }
  return std::string();
}

std::string PlatformDeviceComponent(const std::string& path, bool utf8) {
#ifdef _WIN32
  return WindowsDeviceComponent(path, utf8, utf8 ? TNameChars() : NameChars());
#else
  (void)path;
  (void)utf8;
  return std::string();
#endif
}

std::string WindowsSpelling(const std::string& path, const TNameChars& chars) {
  if (path.compare(0, 4, "\\\\?\\") == 0)
    return path;
  const size_t root = WindowsRootLength(path, /*drive=*/true, chars);
  std::string spelled = path.substr(0, root);
  for (size_t i = root; i < path.size();) {
    const size_t end = NextWindowsDelim(path, i, chars);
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
  return WindowsSpelling(path, UserPaths().Utf8() ? TNameChars() : NameChars());
#else
  return path;
#endif
}

bool NameFitsPlatform(const std::string& part) {
#ifdef _WIN32
  return NameFitsWindows(part, NameChars());
#else
  (void)part;
  return true;
#endif
}
