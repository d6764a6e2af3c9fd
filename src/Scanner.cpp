// The line scanner the engines read a text section and a tree's names with.
// No byte at or beyond a text's end is ever read.

#include <cstring>

#include "Common.h"

namespace {

inline bool AtEnd(const char* p, const char* end) {
  return p >= end || *p == '\0';
}

inline bool IsBreakByte(char c) {
  return c == '\n' || c == '\r';
}

}  // namespace

size_t LineLength(const char* p, const char* end) {
  const char* q = p;
  if (q == nullptr)
    return 0;
  while (q < end && *q != '\0' && !IsBreakByte(*q))
    ++q;
  return static_cast<size_t>(q - p);
}

int CopyLine(const char* src, const char* end, char* dst, int capacity) {
  if (src == nullptr || dst == nullptr || capacity < 1)
    return -1;
  size_t n = LineLength(src, end);
  if (n > static_cast<size_t>(capacity - 1)) {
    dst[0] = '\0';
    return -2;
  }
  memcpy(dst, src, n);
  dst[n] = '\0';
  return static_cast<int>(n);
}

const char* NextLine(const char* p, const char* end) {
  if (p == nullptr)
    return nullptr;
  p += LineLength(p, end);
  if (AtEnd(p, end))
    return nullptr;
  while (p < end && IsBreakByte(*p))
    ++p;
  if (AtEnd(p, end))
    return nullptr;
  return p;
}

bool ScanInt(const char* p, const char* end, int32_t* value) {
  if (p == nullptr)
    return false;
  const char* stop = p + LineLength(p, end);
  // The white space "%d" passes; line breaks cannot occur inside a line.
  while (p < stop && (*p == ' ' || *p == '\t' || *p == '\v' || *p == '\f'))
    ++p;
  bool negative = false;
  if (p < stop && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  if (p == stop || *p < '0' || *p > '9')
    return false;
  const int64_t limit = negative ? 2147483648LL : 2147483647LL;
  int64_t v = 0;
  for (; p < stop && *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + (*p - '0');
    if (v > limit)
      return false;
  }
  *value = static_cast<int32_t>(negative ? -v : v);
  return true;
}
