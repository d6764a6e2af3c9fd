/*
 * Orders, parses and trims byte strings, and writes a list of them to disk. Sorting a list goes
 * through CompareNames, which asks AnsiCompareText first and falls back on the raw bytes. Number
 * parsing happens in the pointer-and-length TryStrToInt; StrToInt only turns its false into an
 * exception. The free functions keep no state between calls.
 */
#include "platform/Strings.h"

#include <cstring>

#include "platform/FileStream.h"
#include "platform/Paths.h"

namespace {

unsigned char FoldCase(unsigned char c) {
  // The two ASCII cases lie 32 apart, so 'A' (65) becomes 'a' (97); bytes above 127 pass
  // unchanged.
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

[[noreturn]] void NotANumber(const std::string& text) {
  throw EConvertError("'" + text + "' is not a valid integer value");
}

}  // namespace

int AnsiCompareText(const std::string& a, const std::string& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] == b[i])
      continue;
    unsigned char x = FoldCase(static_cast<unsigned char>(a[i]));
    unsigned char y = FoldCase(static_cast<unsigned char>(b[i]));
    if (x != y)
      return x < y ? -1 : 1;
  }
  if (a.size() == b.size())
    return 0;
  // One text is a prefix of the other here, and the shorter sorts first: "ab" before "ABC".
  return a.size() < b.size() ? -1 : 1;
}

int CompareNames(const std::string& a, const std::string& b) {
  int order = AnsiCompareText(a, b);
  if (order != 0)
    return order;
  // Only texts equal after folding get here: "File" sorts before "file" because 'F' is 70 and 'f'
  // is 102.
  return a.compare(b);
}

int32_t StrToInt(const std::string& text) {
  int32_t value;
  if (!TryStrToInt(text, &value))
    NotANumber(text);
  return value;
}

bool TryStrToInt(const char* text, size_t length, int32_t* result) {
  size_t i = 0;
  while (i < length && text[i] == ' ')
    ++i;
  if (i == length)
    return false;

  bool hex = false;
  if (text[i] == '$' || text[i] == 'x' || text[i] == 'X') {
    hex = true;
    ++i;
  } else if (text[i] == '0' && i + 1 < length &&
             (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }

  if (hex) {
    if (i == length)
      return false;
    uint64_t value = 0;
    for (; i < length; ++i) {
      int digit = HexDigit(text[i]);
      if (digit < 0)
        return false;
      value = value * 16 + static_cast<uint64_t>(digit);
      // Testing after every digit keeps value under 2^32 before the next multiplication, so the
      // 64-bit total cannot wrap however long the text is. "$FFFFFFFF" passes and comes out as -1.
      if (value > 0xFFFFFFFFull)
        return false;
    }
    *result = static_cast<int32_t>(static_cast<uint32_t>(value));
    return true;
  }

  bool negative = false;
  if (text[i] == '+' || text[i] == '-') {
    negative = text[i] == '-';
    ++i;
  }
  if (i == length)
    return false;
  // The negative side reaches one further: "-2147483648" passes while "2147483648" fails. The
  // negation below is done in 64 bits, where that magnitude still fits.
  const uint64_t limit = negative ? 2147483648ull : 2147483647ull;
  uint64_t value = 0;
  for (; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9')
      return false;
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    if (value > limit)
      return false;
  }
  *result = negative ? static_cast<int32_t>(-static_cast<int64_t>(value))
                     : static_cast<int32_t>(value);
  return true;
}

std::string IncludeTrailingPathDelimiter(const std::string& dir) {
  if (EndsInDelim(dir))
    return dir;
  return dir + kPathDelim;
}

std::string ExcludeTrailingPathDelimiter(const std::string& dir) {
  if (EndsInDelim(dir))
    return dir.substr(0, dir.size() - 1);
  return dir;
}

std::string ExtractRelativePath(const std::string& base,
                                const std::string& path) {
  if (path.size() >= base.size() && path.compare(0, base.size(), base) == 0)
    return path.substr(base.size());
  return path;
}

void TStringList::Sort() {
  SortBy([](const TItem& a, const TItem& b) {
    return CompareNames(a.Text, b.Text) < 0;
  });
}

void TStringList::SaveToFile(const std::string& name) const {
  size_t total = 0;
  for (const TItem& item : items_)
    total += item.Text.size() + 2;
  std::string bytes;
  bytes.reserve(total);
  for (const TItem& item : items_) {
    bytes += item.Text;
    bytes += "\r\n";
  }
  // The whole text is ready before the file is created, and goes out in one write.
  TFileStream stream(name, fmCreate);
  stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  stream.Commit();
}
