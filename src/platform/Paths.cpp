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

bool HasDrive(const std::string& name) {
  return name.size() >= 2 && name[1] == ':' &&
         ((name[0] >= 'A' && name[0] <= 'Z') ||
          (name[0] >= 'a' && name[0] <= 'z'));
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
  if (HasDrive(path) && path.size() >= 3 && IsPathDelim(path[2]))
    return 3;
  if (path.size() >= 2 && IsPathDelim(path[0]) && IsPathDelim(path[1])) {
    const TNameChars chars = PathChars(path);
    size_t server = NextDelim(path, 2, chars);
    if (server == path.size())
      return path.size();
    size_t share = NextDelim(path, server + 1, chars);
    return share == path.size() ? path.size() : share + 1;
  }
  return (!path.empty() && IsPathDelim(path[0])) ? 1 : 0;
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
  return NameFitsWindows(part, NameChars());
#else
  (void)part;
  return true;
#endif
}
