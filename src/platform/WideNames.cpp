/*
 * Converts paths and lines between UTF-8, code page bytes and UTF-16. DecodeUtf8 and AppendUtf16
 * do the byte work for both the strict Utf8ToUtf16 and the mixed ConsoleText. TUserPaths keeps a
 * flag and a list of roots under one mutex; ToWide asks UserPartLocked how many front bytes are
 * UTF-8 and splits the path there. SetUtf8(true) has to come before Note, which drops paths while
 * the flag is off. ShownText builds on ConsoleText and tries to bring its result back to the code
 * page.
 */
#include "platform/WideNames.h"

#include <algorithm>

namespace {

bool IsDelim(char c) {
  return c == '\\' || c == '/';
}

// The length of the UTF-8 sequence at text[at] and its code point, or 0
// where none begins there. Overlong forms and values past U+10FFFF are no
// UTF-8; surrogates are taken (see Utf8ToUtf16).
size_t DecodeUtf8(const std::string& text, size_t at, char32_t* point) {
  const unsigned char lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) {
    *point = lead;
    return 1;
  }
  size_t length;
  char32_t value;
  char32_t least;
  // C0 and C1 could only start overlong forms, and 80 to BF are continuation bytes, so none of
  // them is accepted as a lead.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
    least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    least = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as none. The subtraction cannot wrap, as
  // callers pass an at inside the text.
  if (text.size() - at < length)
    return 0;
  for (size_t k = 1; k < length; ++k) {
    const unsigned char next = static_cast<unsigned char>(text[at + k]);
    if ((next & 0xC0) != 0x80)
      return 0;
    // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes 3 * 64 + 0x29 = 0xE9.
    value = (value << 6) | (next & 0x3F);
  }
  // E0 80 80 decodes to 0, below the three-byte minimum 0x800, and F4 90 80 80 to 0x110000; both
  // are refused here.
  if (value < least || value > 0x10FFFF)
    return 0;
  *point = value;
  return length;
}

void AppendUtf16(char32_t point, std::u16string* wide) {
  if (point < 0x10000) {
    wide->push_back(static_cast<char16_t>(point));
    return;
  }
  // U+1F600 leaves 0xF600, whose upper ten bits 0x3D and lower ten bits 0x200 give the pair D83D
  // DE00.
  point -= 0x10000;
  wide->push_back(static_cast<char16_t>(0xD800 + (point >> 10)));
  wide->push_back(static_cast<char16_t>(0xDC00 + (point & 0x3FF)));
}

// Whether at is a place where a component of path ends or begins.
bool AtBoundary(const std::string& path, size_t at) {
  // The two end tests come first, so the indexing after them stays inside path.
  return at == 0 || at == path.size() || IsDelim(path[at]) ||
         IsDelim(path[at - 1]);
}

}  // namespace

bool Utf8ToUtf16(const std::string& text, std::u16string* wide) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t point;
    const size_t length = DecodeUtf8(text, i, &point);
    if (length == 0)
      return false;
    AppendUtf16(point, &out);
    i += length;
  }
  *wide = std::move(out);
  return true;
}

std::string Utf16ToUtf8(const std::u16string& wide) {
  std::string text;
  text.reserve(wide.size());
  for (size_t i = 0; i < wide.size(); ++i) {
    char32_t point = wide[i];
    // A high surrogate with no low one after it keeps its own value and takes the three-byte
    // branch: D800 becomes ED A0 80.
    if (point >= 0xD800 && point <= 0xDBFF && i + 1 < wide.size() &&
        wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF) {
      point = 0x10000 + ((point - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
      ++i;
    }
    if (point < 0x80) {
      text += static_cast<char>(point);
    } else if (point < 0x800) {
      text += static_cast<char>(0xC0 | (point >> 6));
      text += static_cast<char>(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
      text += static_cast<char>(0xE0 | (point >> 12));
      text += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (point & 0x3F));
    } else {
      text += static_cast<char>(0xF0 | (point >> 18));
      text += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
      text += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (point & 0x3F));
    }
  }
  return text;
}

void TUserPaths::SetUtf8(bool on) {
  TMutexLock lock(&mutex_);
  utf8_ = on;
}

bool TUserPaths::Utf8() const {
  TMutexLock lock(&mutex_);
  return utf8_;
}

void TUserPaths::Note(const std::string& path) {
  TMutexLock lock(&mutex_);
  if (!utf8_ || path.empty())
    return;
  std::u16string unused;
  // The conversion serves only as a validity test; its result is dropped.
  if (!Utf8ToUtf16(path, &unused))
    return;
  if (std::find(roots_.begin(), roots_.end(), path) == roots_.end())
    roots_.push_back(path);
}

void TUserPaths::NoteDerived(const std::string& from,
                             const std::string& derived) {
  // An empty from would pass the length test as 0 == 0, hence the first check. UserPart and Note
  // each take the mutex themselves, so it is not held here.
  if (!from.empty() && UserPart(from) == from.size())
    Note(derived);
}

void TUserPaths::Clear() {
  TMutexLock lock(&mutex_);
  utf8_ = false;
  roots_.clear();
}

size_t TUserPaths::UserPart(const std::string& path) const {
  TMutexLock lock(&mutex_);
  return UserPartLocked(path);
}

size_t TUserPaths::UserPartLocked(const std::string& path) const {
  if (!utf8_)
    return 0;
  size_t best = 0;
  for (const std::string& root : roots_) {
    // The common front, then back to where a component ends in both: a
    // name that merely begins with the same bytes is another name.
    const size_t most = std::min(root.size(), path.size());
    size_t same = static_cast<size_t>(
        std::mismatch(root.begin(), root.begin() + most, path.begin()).first -
        root.begin());
    // Root "C:/ab" and path "C:/abc/x" share 5 bytes, but the path goes on with 'c' there, so same
    // drops to 3, just after the slash.
    while (same > 0 && !(AtBoundary(root, same) && AtBoundary(path, same)))
      --same;
    best = std::max(best, same);
  }
  return best;
}

std::u16string TUserPaths::ToWide(const std::string& path,
                                  const TCodePage& cp) const {
  size_t user;
  {
    // The lock covers only the look at the roots; the conversions below run without it.
    TMutexLock lock(&mutex_);
    user = UserPartLocked(path);
  }
  if (user == 0)
    return cp.Widen(path);
  std::u16string wide;
  if (!Utf8ToUtf16(path.substr(0, user), &wide))
    return cp.Widen(path);
  return wide + cp.Widen(path.substr(user));
}

std::string TUserPaths::FromWide(const std::u16string& wide,
                                 const TCodePage& cp) {
  if (!Utf8()) {
    std::string bytes;
    cp.Narrow(wide, &bytes);
    return bytes;
  }
  std::string text = Utf16ToUtf8(wide);
  Note(text);
  return text;
}

TUserPaths& UserPaths() {
  static TUserPaths paths;
  return paths;
}

std::u16string ConsoleText(const std::string& text, bool utf8,
                           const TCodePage& cp) {
  if (!utf8)
    return cp.Widen(text);
  // UTF-8 where the bytes are, each run of others through the code page
  // at once (a double-byte code page needs its pairs together).
  std::u16string wide;
  std::string other;
  for (size_t i = 0; i < text.size();) {
    char32_t point;
    const size_t length = DecodeUtf8(text, i, &point);
    if (length == 0) {
      other += text[i++];
      continue;
    }
    // Pending code page bytes go out before the decoded character, which keeps the line in order.
    if (!other.empty()) {
      wide += cp.Widen(other);
      other.clear();
    }
    AppendUtf16(point, &wide);
    i += length;
  }
  if (!other.empty())
    wide += cp.Widen(other);
  return wide;
}

TShownText ShownText(const std::string& text, bool utf8, const TCodePage& cp) {
  TShownText shown;
  if (!utf8) {
    shown.Bytes = text;
    return shown;
  }
  std::u16string wide = ConsoleText(text, utf8, cp);
  if (cp.Narrow(wide, &shown.Bytes))
    return shown;
  shown.Wide = true;
  // Narrow has left its lossy form in Bytes, which must not go out beside Text.
  shown.Bytes.clear();
  shown.Text = std::move(wide);
  return shown;
}
