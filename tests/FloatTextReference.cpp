// The float text as the first exact version made it, kept to check the
// faster one against: big numbers in base 10^9, every digit written out, and
// the places searched one by one. Slow, and long proven against the search
// with the C library.

#include "FloatTextReference.h"

#include "FloatText.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// How the digits are found. A finite float is m * 2^q with m below 2^24.
// For q >= 0 it is a whole number, which "%f" gives exactly. Otherwise,
// with k = -q, it is D / 10^k for the whole number D = m * 5^k: its exact
// decimal expansion has k places, and the N-place text is that expansion
// rounded to N places, ties to even, as the C library rounds. The text
// reads back to the same float when it lies less than half a step of m
// away (strtof rounds to the nearest float); below a power of two that is
// not the smallest normal, the step down is half as long. In units of
// 10^-k half a step is 5^k / 2 (or 5^k / 4 below a power of two), never a
// whole number since 5^k is odd, so no text lies exactly half-way and the
// test is a comparison of whole numbers: the digits that rounding down
// drops against floor(5^k / 2) (or / 4), and what rounding up adds against
// floor(5^k / 2). The first N from 6 on that passes gives the text.

constexpr uint32_t kLimbBase = 1000000000;  // nine decimal digits a limb
constexpr int kLimbs = 14;                  // m * 5^149 is below 10^112
constexpr int kMaxK = 149;                  // the smallest float is 2^-149
constexpr int kMaxQ = 104;                  // the largest is below 2^128
constexpr int kMaxDigits = 160;             // of D padded to k + 1 digits

// A whole number in base 10^9, least significant limb first.
struct TBig {
  uint32_t Limb[kLimbs];
  int Size;  // limbs in use; 0 for zero
};

TBig Times(const TBig& a, uint32_t factor) {
  TBig product;
  uint64_t carry = 0;
  for (int i = 0; i < a.Size; ++i) {
    uint64_t value = static_cast<uint64_t>(a.Limb[i]) * factor + carry;
    product.Limb[i] = static_cast<uint32_t>(value % kLimbBase);
    carry = value / kLimbBase;
  }
  product.Size = a.Size;
  while (carry != 0) {
    product.Limb[product.Size++] = static_cast<uint32_t>(carry % kLimbBase);
    carry /= kLimbBase;
  }
  return product;
}

// a / divisor, rounded down.
TBig Over(const TBig& a, uint32_t divisor) {
  TBig quotient;
  uint64_t rest = 0;
  for (int i = a.Size; i-- > 0;) {
    uint64_t value = rest * kLimbBase + a.Limb[i];
    quotient.Limb[i] = static_cast<uint32_t>(value / divisor);
    rest = value % divisor;
  }
  quotient.Size = a.Size;
  while (quotient.Size > 0 && quotient.Limb[quotient.Size - 1] == 0)
    --quotient.Size;
  return quotient;
}

// a - 1, for a above 0.
TBig LessOne(const TBig& a) {
  TBig result = a;
  for (int i = 0; result.Limb[i]-- == 0; ++i)
    result.Limb[i] = kLimbBase - 1;
  while (result.Size > 0 && result.Limb[result.Size - 1] == 0)
    --result.Size;
  return result;
}

// Writes the decimal digits of a to out, without leading zeros ("0" for
// zero); returns how many.
int Digits(const TBig& a, char* out) {
  if (a.Size == 0) {
    out[0] = '0';
    return 1;
  }
  char top[10];
  int n = 0;
  for (uint32_t v = a.Limb[a.Size - 1]; v != 0; v /= 10)
    top[n++] = static_cast<char>('0' + v % 10);
  int length = 0;
  while (n > 0)
    out[length++] = top[--n];
  for (int i = a.Size - 1; i-- > 0;) {
    uint32_t v = a.Limb[i];
    for (int place = 8; place >= 0; --place) {
      out[length + place] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    length += 9;
  }
  return length;
}

std::string DigitString(const TBig& a) {
  char text[kMaxDigits];
  return std::string(text, static_cast<size_t>(Digits(a, text)));
}

// The powers the digits are made from and the bounds they are held against.
struct TTables {
  TBig Pow5[kMaxK + 1];
  TBig Pow2[kMaxQ + 1];
  std::string Half[kMaxK + 1];      // floor(5^k / 2)
  std::string Quarter[kMaxK + 1];   // floor(5^k / 4)
  std::string HalfLess[kMaxK + 1];  // floor(5^k / 2) - 1

  TTables() {
    Pow5[0].Limb[0] = Pow2[0].Limb[0] = 1;
    Pow5[0].Size = Pow2[0].Size = 1;
    for (int k = 1; k <= kMaxK; ++k) {
      Pow5[k] = Times(Pow5[k - 1], 5);
      TBig half = Over(Pow5[k], 2);
      Half[k] = DigitString(half);
      Quarter[k] = DigitString(Over(Pow5[k], 4));
      HalfLess[k] = DigitString(LessOne(half));
    }
    for (int q = 1; q <= kMaxQ; ++q)
      Pow2[q] = Times(Pow2[q - 1], 2);
  }
};

const TTables& Tables() {
  static const TTables tables;
  return tables;
}

// Whether the whole number written by the digits [from, to) of text (or by
// their nines' complements, when complement is set) is at most bound, whose
// digits have no leading zero.
bool AtMost(const char* text, int from, int to, bool complement,
            const std::string& bound) {
  const char zero = complement ? '9' : '0';
  while (from < to && text[from] == zero)
    ++from;
  const int length = to - from;
  const int boundLength = static_cast<int>(bound.size());
  if (length != boundLength)
    return length < boundLength;
  for (int i = 0; i < length; ++i) {
    char digit = text[from + i];
    if (complement)
      digit = static_cast<char>('9' - digit + '0');
    if (digit != bound[static_cast<size_t>(i)])
      return digit < bound[static_cast<size_t>(i)];
  }
  return true;
}

}  // namespace

size_t ReferenceFormatFloatTo(float value, char* out) {
  uint32_t bits;
  memcpy(&bits, &value, sizeof bits);
  const bool negative = (bits >> 31) != 0;
  const uint32_t exponent = (bits >> 23) & 0xFF;
  const uint32_t fraction = bits & 0x7FFFFF;
  if (exponent == 0xFF) {
    // Infinities and NaN: the C library's own words.
    int n = snprintf(out, kFloatTextSize, "%f", static_cast<double>(value));
    return n > 0 ? static_cast<size_t>(n) : 0;
  }
  const uint32_t m = exponent == 0 ? fraction : fraction | 0x800000;
  const int q = exponent == 0 ? -149 : static_cast<int>(exponent) - 150;
  const int k = q < 0 ? -q : 0;
  const TTables& tables = Tables();

  // D, padded with zeros in front to k + 1 digits at least: the integer
  // part, then the k places.
  char number[kMaxDigits];
  int length;
  {
    char raw[kMaxDigits];
    const TBig d = m == 0 ? TBig{{0}, 0}
                          : Times(q < 0 ? tables.Pow5[k] : tables.Pow2[q], m);
    int digits = Digits(d, raw);
    int pad = digits < k + 1 ? k + 1 - digits : 0;
    memset(number, '0', static_cast<size_t>(pad));
    memcpy(number + pad, raw, static_cast<size_t>(digits));
    length = pad + digits;
  }
  const int whole = length - k;  // digits before the point
  const char* places = number + whole;

  int kept = 6;
  bool up = false;
  if (k > 6 && m != 0) {
    // Below 1, every N short of the first nonzero place but one rounds to
    // zero and cannot read back: the search starts there.
    if (whole == 1 && number[0] == '0') {
      int first = 0;
      while (places[first] == '0')
        ++first;
      if (first > kept)
        kept = first;
    }
    int last = k - 1;  // the last nonzero place; -1 for a whole number
    while (last >= 0 && places[last] == '0')
      --last;
    const bool belowPowerOfTwo = fraction == 0 && exponent > 1;
    const std::string& downBound =
        belowPowerOfTwo ? tables.Quarter[k] : tables.Half[k];
    for (; kept < k; ++kept) {
      const char next = places[kept];
      const bool beyond = last > kept;
      up = next > '5' ||
           (next == '5' && (beyond || ((places[kept - 1] - '0') & 1) != 0));
      if (up ? AtMost(places, kept, k, true, tables.HalfLess[k])
             : AtMost(places, kept, k, false, downBound))
        break;
    }
    if (kept == k)
      up = false;  // all k places: the value itself
  }

  char* p = out;
  if (negative)
    *p++ = '-';
  char* const digitsStart = p;
  memcpy(p, number, static_cast<size_t>(whole));
  p += whole;
  *p++ = '.';
  const int copied = kept < k ? kept : k;
  memcpy(p, places, static_cast<size_t>(copied));
  p += copied;
  for (int i = copied; i < kept; ++i)
    *p++ = '0';
  if (up) {
    char* digit = p - 1;
    for (;;) {
      if (*digit == '.') {
        --digit;
        continue;
      }
      if (*digit != '9') {
        ++*digit;
        break;
      }
      *digit = '0';
      if (digit == digitsStart) {
        memmove(digitsStart + 1, digitsStart,
                static_cast<size_t>(p - digitsStart));
        *digitsStart = '1';
        ++p;
        break;
      }
      --digit;
    }
  }
  *p = '\0';
  return static_cast<size_t>(p - out);
}
