#include "FloatText.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "platform/FileSystem.h"
#include "platform/Mutex.h"
#include "platform/Workers.h"

namespace {

// How the digits are found. A finite float is m * 2^q with m below 2^24.
// For q >= 0 it is a whole number, m times a power of two held in decimal,
// which "%f" gives exactly. Otherwise, with k = -q, v = m / 2^k, and the
// N-place text is v * 10^N rounded to a whole number, ties to even, as the
// C library rounds the exact value. X = m * 10^N is exact in 192 bits: its
// bits from k up are W = floor(v * 10^N), the k bits below them the rest
// R, so that v * 10^N = W + R / 2^k.
//
// The text reads back to the same float when it lies less than half a
// step from v (strtof rounds to the nearest float). The step is 2^-k, and
// the one down from a power of two that is not the smallest normal is half
// as long. Some text lies exactly half-way only with k + 1 places, never
// with fewer. With n places, 10^n > 2^(k+1), every text reads back: it is
// at most half of 10^-n away, less than a quarter step. So the digits are
// worked out once, for n places (n - 6 fewer when n is below 6), and the
// fewer places tried on them: for N = n - d, W = L * 10^d + t and the text
// is L or L + 1. In units of 10^-n * 2^-k the text lies t * 2^k + R below
// v, or (10^d - t) * 2^k - R above, and half a step is 10^n / 2 (a quarter
// step 10^n / 4). As 10^n is at most 10 * 2^(k+1), only a t of at most 10,
// or within 11 of 10^d, can pass; once neither is, no larger d can.

constexpr int kMaxK = 149;                  // the smallest float is 2^-149
constexpr int kMaxQ = 104;                  // the largest is below 2^128
constexpr int kMostPlaces = 46;             // 10^46 > 2^150: enough for every k
constexpr int kWideLimbs = 6;               // m * 10^46 is below 2^177
constexpr uint32_t kLimbBase = 1000000000;  // nine decimal digits a limb
constexpr int kWholeLimbs = 5;              // m * 2^104 is below 10^39

constexpr char kDigitPairs[] =
    "0001020304050607080910111213141516171819"
    "2021222324252627282930313233343536373839"
    "4041424344454647484950515253545556575859"
    "6061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

constexpr uint64_t kPow10[] = {1ull,
                               10ull,
                               100ull,
                               1000ull,
                               10000ull,
                               100000ull,
                               1000000ull,
                               10000000ull,
                               100000000ull,
                               1000000000ull,
                               10000000000ull,
                               100000000000ull,
                               1000000000000ull,
                               10000000000000ull,
                               100000000000000ull,
                               1000000000000000ull,
                               10000000000000000ull,
                               100000000000000000ull,
                               1000000000000000000ull,
                               10000000000000000000ull};

// A whole number below 2^192 in 32-bit limbs, least significant first.
struct TWide {
  uint32_t Limb[kWideLimbs];
};

TWide Times(const TWide& a, uint32_t factor) {
  TWide product;
  uint64_t carry = 0;
  for (int i = 0; i < kWideLimbs; ++i) {
    const uint64_t value = static_cast<uint64_t>(a.Limb[i]) * factor + carry;
    product.Limb[i] = static_cast<uint32_t>(value);
    carry = value >> 32;
  }
  return product;
}

// small * 2^at, for small below 2^31.
template <typename TNum>
TNum Shifted(uint64_t small, int at);

template <>
TWide Shifted<TWide>(uint64_t small, int at) {
  TWide a = {};
  const int limb = at / 32;
  const uint64_t value = small << (at % 32);
  a.Limb[limb] = static_cast<uint32_t>(value);
  if (limb + 1 < kWideLimbs)
    a.Limb[limb + 1] = static_cast<uint32_t>(value >> 32);
  return a;
}

// The 64 bits of a from bit at on; a holds no higher bit.
uint64_t BitsFrom(const TWide& a, int at) {
  const int limb = at / 32;
  const int shift = at % 32;
  const uint64_t low =
      a.Limb[limb] |
      (limb + 1 < kWideLimbs ? static_cast<uint64_t>(a.Limb[limb + 1]) << 32
                             : 0);
  const uint64_t high = limb + 2 < kWideLimbs ? a.Limb[limb + 2] : 0;
  return shift == 0 ? low : (low >> shift) | (high << (64 - shift));
}

// The bits of a below bit at.
TWide BitsBelow(const TWide& a, int at) {
  TWide low = a;
  const int limb = at / 32;
  low.Limb[limb] &= (uint32_t{1} << (at % 32)) - 1;
  for (int i = limb + 1; i < kWideLimbs; ++i)
    low.Limb[i] = 0;
  return low;
}

bool IsZero(const TWide& a) {
  for (uint32_t limb : a.Limb)
    if (limb != 0)
      return false;
  return true;
}

// Negative, zero or positive as a is below, equal to or above b.
int Compare(const TWide& a, const TWide& b) {
  for (int i = kWideLimbs; i-- > 0;)
    if (a.Limb[i] != b.Limb[i])
      return a.Limb[i] < b.Limb[i] ? -1 : 1;
  return 0;
}

// a + b, or a - b for a not below b, and a * 2^shift (shift below 32):
// none of them leaves 192 bits.
TWide Plus(const TWide& a, const TWide& b) {
  TWide sum;
  uint64_t carry = 0;
  for (int i = 0; i < kWideLimbs; ++i) {
    const uint64_t value = static_cast<uint64_t>(a.Limb[i]) + b.Limb[i] + carry;
    sum.Limb[i] = static_cast<uint32_t>(value);
    carry = value >> 32;
  }
  return sum;
}

TWide Minus(const TWide& a, const TWide& b) {
  TWide difference;
  uint32_t borrow = 0;
  for (int i = 0; i < kWideLimbs; ++i) {
    const uint64_t take = static_cast<uint64_t>(b.Limb[i]) + borrow;
    difference.Limb[i] = static_cast<uint32_t>(a.Limb[i] - take);
    borrow = a.Limb[i] < take ? 1 : 0;
  }
  return difference;
}

TWide Doubled(const TWide& a, int shift) {
  TWide product;
  uint32_t carry = 0;
  for (int i = 0; i < kWideLimbs; ++i) {
    product.Limb[i] = (a.Limb[i] << shift) | carry;
    carry = a.Limb[i] >> (32 - shift);
  }
  return product;
}

#if defined(__SIZEOF_INT128__)
// Where the compiler has 128-bit numbers, they hold m * 10^n for n up to
// 31, and so serve every k up to 101: the same steps, done faster.
__extension__ typedef unsigned __int128 TNarrow;
constexpr int kNarrowPlaces = 31;
constexpr int kNarrowK = 101;

TNarrow Times(TNarrow a, uint32_t factor) {
  return a * factor;
}
template <>
TNarrow Shifted<TNarrow>(uint64_t small, int at) {
  return static_cast<TNarrow>(small) << at;
}
uint64_t BitsFrom(TNarrow a, int at) {
  return static_cast<uint64_t>(a >> at);
}
TNarrow BitsBelow(TNarrow a, int at) {
  return a & ((static_cast<TNarrow>(1) << at) - 1);
}
bool IsZero(TNarrow a) {
  return a == 0;
}
int Compare(TNarrow a, TNarrow b) {
  return a < b ? -1 : a > b ? 1 : 0;
}
TNarrow Plus(TNarrow a, TNarrow b) {
  return a + b;
}
TNarrow Minus(TNarrow a, TNarrow b) {
  return a - b;
}
TNarrow Doubled(TNarrow a, int shift) {
  return a << shift;
}
#endif

// The powers the digits are made from.
struct TTables {
  TWide Pow10[kMostPlaces + 1];  // 10^n
  int Places[kMaxK + 1];  // n for k: the fewest with 10^n > 2^(k+1), 6 at least
  uint32_t Pow2[kMaxQ + 1][kWholeLimbs];  // 2^q in base 10^9
  int Pow2Size[kMaxQ + 1];                // its limbs in use
#if defined(__SIZEOF_INT128__)
  TNarrow NarrowPow10[kNarrowPlaces + 1];
#endif

  TTables() {
    Pow10[0] = Shifted<TWide>(1, 0);
    for (int n = 1; n <= kMostPlaces; ++n)
      Pow10[n] = Times(Pow10[n - 1], 10);
    for (int k = 1; k <= kMaxK; ++k) {
      const TWide bound = Shifted<TWide>(1, k + 1);
      int n = 0;
      while (Compare(Pow10[n], bound) <= 0)
        ++n;
      Places[k] = n < 6 ? 6 : n;
    }
    Places[0] = 6;
#if defined(__SIZEOF_INT128__)
    NarrowPow10[0] = 1;
    for (int n = 1; n <= kNarrowPlaces; ++n)
      NarrowPow10[n] = NarrowPow10[n - 1] * 10;
#endif
    Pow2[0][0] = 1;
    Pow2Size[0] = 1;
    for (int q = 1; q <= kMaxQ; ++q) {
      uint32_t carry = 0;
      int size = Pow2Size[q - 1];
      for (int i = 0; i < size; ++i) {
        const uint32_t value = Pow2[q - 1][i] * 2 + carry;
        Pow2[q][i] = value % kLimbBase;
        carry = value / kLimbBase;
      }
      if (carry != 0)
        Pow2[q][size++] = carry;
      Pow2Size[q] = size;
    }
  }
};

const TTables& Tables() {
  static const TTables tables;
  return tables;
}

// The decimal digits of value, 1 for zero.
int DigitCount(uint64_t value) {
#if defined(__GNUC__)
  // From its bit length: 1233 / 4096 is just above log10(2), so the guess
  // is the count or one more.
  const int guess = (64 - __builtin_clzll(value | 1)) * 1233 >> 12;
  return guess + 1 - (value < kPow10[guess] ? 1 : 0);
#else
  int count = 1;
  while (count < 20 && value >= kPow10[count])
    ++count;
  return count;
#endif
}

// Writes the eight digits of value, below 10^8, leading zeros included:
// its halves of four digits and their pairs are worked out apart, so that
// none waits on the division before it.
void EightDigits(uint32_t value, char* out) {
  const uint32_t high = value / 10000;
  const uint32_t low = value % 10000;
  memcpy(out, kDigitPairs + 2 * (high / 100), 2);
  memcpy(out + 2, kDigitPairs + 2 * (high % 100), 2);
  memcpy(out + 4, kDigitPairs + 2 * (low / 100), 2);
  memcpy(out + 6, kDigitPairs + 2 * (low % 100), 2);
}

// The room DigitsBefore may write before its end: the 20 digits of the
// largest value, in whole chunks of eight.
constexpr size_t kDigitsRoom = 24;

// Writes the decimal digits of value back from end, eight at a time, and
// returns where they start; the kDigitsRoom bytes before end may be
// written, those before the start with leading zeros.
char* DigitsBefore(uint64_t value, char* end) {
  char* const start = end - DigitCount(value);
  do {
    end -= 8;
    EightDigits(static_cast<uint32_t>(value % 100000000), end);
    value /= 100000000;
  } while (value != 0);
  return start;
}

// Writes the nine digits of a limb, leading zeros included.
void NineDigits(uint32_t value, char* out) {
  out[0] = static_cast<char>('0' + value / 100000000);
  EightDigits(value % 100000000, out + 1);
}

// The digits of the whole number m * 2^q; returns the end of them.
char* WholeDigits(uint32_t m, int q, const TTables& tables, char* out) {
  uint32_t limbs[kWholeLimbs] = {};
  int size = tables.Pow2Size[q];
  uint64_t carry = 0;
  for (int i = 0; i < size; ++i) {
    const uint64_t value = static_cast<uint64_t>(tables.Pow2[q][i]) * m + carry;
    limbs[i] = static_cast<uint32_t>(value % kLimbBase);
    carry = value / kLimbBase;
  }
  if (carry != 0)
    limbs[size++] = static_cast<uint32_t>(carry);
  // The top limb's digits are copied in a fixed length, which the room
  // after them holds: what lands past them is written over.
  char top[kDigitsRoom + 16];
  char* const topEnd = top + kDigitsRoom;
  const char* topStart = DigitsBefore(limbs[size - 1], topEnd);
  memcpy(out, topStart, 16);
  out += topEnd - topStart;
  for (int i = size - 1; i-- > 0;) {
    NineDigits(limbs[i], out);
    out += 9;
  }
  return out;
}

// The text of m / 2^k, k from 1 on, after its sign: the digits for n
// places worked out in TNum, which holds m * 10^n, with pow10 = 10^n.
// Returns the end of the text.
template <typename TNum>
char* FractionText(uint32_t m, int k, int n, bool belowPowerOfTwo,
                   const TNum& pow10, char* p) {
  const TNum x = Times(pow10, m);
  const uint64_t whole = BitsFrom(x, k);
  const TNum rest = BitsBelow(x, k);

  // The text in units of 10^-places.
  int places = n;
  uint64_t text = 0;
  bool found = false;
  // Fewer places than n, down to 6, and never so few that every digit
  // would be a leading zero of a value below 1.
  int span = n - 6;
  if (span > 0) {
    const int length = DigitCount(whole);
    if (span > length)
      span = length;
    uint64_t tails[kMostPlaces + 1];
    uint64_t lowers[kMostPlaces + 1];
    int most = 0;
    uint64_t tail = 0;
    uint64_t lower = whole;
    for (int d = 1; d <= span; ++d) {
      tail += (lower % 10) * kPow10[d - 1];
      lower /= 10;
      if (tail > 10 && kPow10[d] - tail > 11)
        break;
      tails[d] = tail;
      lowers[d] = lower;
      most = d;
    }
    for (int d = most; d >= 1 && !found; --d) {
      const uint64_t unit = kPow10[d];
      const uint64_t t = tails[d];
      const bool up = t > unit / 2 || (t == unit / 2 &&
                                       (!IsZero(rest) || (lowers[d] & 1) != 0));
      const TNum off = up ? Minus(Shifted<TNum>(unit - t, k), rest)
                          : Plus(Shifted<TNum>(t, k), rest);
      if (Compare(Doubled(off, !up && belowPowerOfTwo ? 2 : 1), pow10) < 0) {
        places = n - d;
        text = lowers[d] + (up ? 1 : 0);
        found = true;
      }
    }
  }
  if (!found) {
    const int toHalf = Compare(rest, Shifted<TNum>(1, k - 1));
    text = whole + (toHalf > 0 || (toHalf == 0 && (whole & 1) != 0) ? 1 : 0);
  }

  // The digits are copied in fixed lengths, as are the zeros in front of
  // them: what lands past the text is written over by what follows it, and
  // the longest text with that room stays well within kFloatTextSize.
  char digits[2 * kDigitsRoom];
  char* const end = digits + kDigitsRoom;
  const char* start = DigitsBefore(text, end);
  const int count = static_cast<int>(end - start);
  const int wholeDigits = count - places;
  static_assert(kMostPlaces + 2 + kDigitsRoom < kFloatTextSize,
                "the fixed copies fit the room for a text");
  if (wholeDigits <= 0) {
    *p++ = '0';
    *p++ = '.';
    memset(p, '0', kMostPlaces);
    p += -wholeDigits;
    memcpy(p, start, kDigitsRoom);
    p += count;
  } else {
    memcpy(p, start, kDigitsRoom);
    p += wholeDigits;
    *p++ = '.';
    memcpy(p, start + wholeDigits, kDigitsRoom);
    p += places;
  }
  return p;
}

bool WriteAll(TWriteFile& file, const char* bytes, size_t length) {
  size_t done = 0;
  while (done < length) {
    int64_t put = file.Write(bytes + done, static_cast<int64_t>(length - done));
    if (put <= 0)
      return false;
    done += static_cast<size_t>(put);
  }
  return true;
}

}  // namespace

size_t FormatFloatTo(float value, char* out) {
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
  char* p = out;
  if (negative)
    *p++ = '-';
  if (m == 0) {
    memcpy(p, "0.000000", 9);
    return static_cast<size_t>(p + 8 - out);
  }
  const TTables& tables = Tables();
  if (q >= 0) {
    p = WholeDigits(m, q, tables, p);
    memcpy(p, ".000000", 8);
    return static_cast<size_t>(p + 7 - out);
  }

  const int k = -q;
  const int n = tables.Places[k];
  const bool belowPowerOfTwo = fraction == 0 && exponent > 1;
#if defined(__SIZEOF_INT128__)
  if (k <= kNarrowK)
    p = FractionText(m, k, n, belowPowerOfTwo, tables.NarrowPow10[n], p);
  else
#endif
    p = FractionText(m, k, n, belowPowerOfTwo, tables.Pow10[n], p);
  *p = '\0';
  return static_cast<size_t>(p - out);
}

std::string FormatFloat(float value) {
  char text[kFloatTextSize];
  return std::string(text, FormatFloatTo(value, text));
}

bool ScanFloat(const char* line, float* value) {
  // strtof is what "%f" converts with: white space skipped, then a decimal
  // or hexadecimal number, an infinity or a NaN.
  char* stop = nullptr;
  float v = strtof(line, &stop);
  if (stop == line)
    return false;
  *value = v;
  return true;
}

size_t TFloatTable::RunCount(size_t run) const {
  return run + 1 < runs_.size() ? runValues_ : inLast_;
}

bool TFloatTable::Add(float value) {
  if (runs_.empty() || inLast_ == runValues_) {
    std::unique_ptr<float[]> run(new (std::nothrow) float[runValues_]);
    if (!run)
      return false;
    try {
      runs_.push_back(std::move(run));
    } catch (const std::bad_alloc&) {
      return false;
    }
    inLast_ = 0;
  }
  runs_.back()[inLast_++] = value;
  ++count_;
  return true;
}

TFloatScanner::TFloatScanner(uint64_t size, uint64_t maxValues,
                             size_t runValues)
    : size_(size),
      maxValues_(maxValues),
      ended_(size <= 3),
      runValues_(runValues) {}

TFloatScanner::TState TFloatScanner::Take(const char* bytes, size_t count) {
  if (offset_ >= size_)
    return state_;
  if (count > size_ - offset_)
    count = static_cast<size_t>(size_ - offset_);
  size_t i = 0;
  while (i < count && !ended_ && state_ == kGoing) {
    if (!inLine_) {
      while (i < count && (bytes[i] == '\n' || bytes[i] == '\r'))
        ++i;
      if (i == count)
        break;
      if (bytes[i] == '\0') {
        ended_ = true;
        break;
      }
      inLine_ = true;
      lineStart_ = offset_ + i;
      lineLength_ = 0;
    }
    size_t stop = i;
    while (stop < count && bytes[stop] != '\n' && bytes[stop] != '\r' &&
           bytes[stop] != '\0')
      ++stop;
    if (!Append(bytes + i, stop - i))
      break;
    i = stop;
    if (stop == count)
      break;  // the line goes on in the next piece
    EndLine();
    if (bytes[stop] == '\0')
      ended_ = true;
  }
  offset_ += count;
  return state_;
}

TFloatScanner::TState TFloatScanner::Finish() {
  if (inLine_ && !ended_ && state_ == kGoing)
    EndLine();
  inLine_ = false;
  longLine_.reset();
  return state_;
}

std::unique_ptr<TFloatTable> TFloatScanner::TakeValues() {
  if (count_ == 0)
    values_.reset();
  return std::move(values_);
}

bool TFloatScanner::Append(const char* bytes, size_t count) {
  if (lineStart_ + 1 >= size_)
    return true;  // the line that starts at the last byte is not read
  char* line = longLine_ ? longLine_.get() : shortLine_;
  if (!longLine_ && lineLength_ + count >= kShortLine) {
    // Room for the rest of the text at once, which the line cannot
    // outgrow: only the part written to is taken from the system.
    const uint64_t room = size_ - lineStart_ + 1;
    if (room > SIZE_MAX)
      longLine_.reset();
    else
      longLine_.reset(new (std::nothrow) char[static_cast<size_t>(room)]);
    if (!longLine_) {
      state_ = kNoMemory;
      return false;
    }
    memcpy(longLine_.get(), shortLine_, lineLength_);
    line = longLine_.get();
  }
  memcpy(line + lineLength_, bytes, count);
  lineLength_ += count;
  return true;
}

void TFloatScanner::EndLine() {
  inLine_ = false;
  if (lineStart_ + 1 >= size_)
    return;
  char* line = longLine_ ? longLine_.get() : shortLine_;
  line[lineLength_] = '\0';
  float value;
  if (ScanFloat(line, &value))
    Keep(value);
  longLine_.reset();
}

bool TFloatScanner::Keep(float value) {
  if (count_ >= maxValues_) {
    state_ = kTooMany;
    return false;
  }
  if (!values_)
    values_.reset(new (std::nothrow) TFloatTable(runValues_));
  if (!values_ || !values_->Add(value)) {
    state_ = kNoMemory;
    return false;
  }
  ++count_;
  return true;
}

namespace {

// The lines of count values into out, which has room for count times
// kFloatLineRoom bytes: a text's NUL falls where the next line begins, or
// within the last line's room. Returns the bytes written.
size_t FormatLines(const float* values, size_t count, char* out) {
  char* p = out;
  for (size_t i = 0; i < count; ++i) {
    p += FormatFloatTo(values[i], p);
    p[0] = '\r';
    p[1] = '\n';
    p += 2;
  }
  return static_cast<size_t>(p - out);
}

// The pieces of the float file made on workers: piece j goes to buffer
// j % Buffers.size() once the piece before it there is written, and is
// written once it is made.
struct TFloatPieces {
  const float* Values = nullptr;
  size_t Count = 0;
  size_t PieceValues = 0;
  std::vector<std::unique_ptr<char[]>> Buffers;
  std::atomic<bool> Stop{false};  // nothing more is written
  TMutex Mutex;
  TCondVar Done;
  // Of the text in each buffer.
  std::vector<size_t> Lengths GUARDED_BY(Mutex);
  // The piece whose text each buffer holds, plus 1.
  std::vector<size_t> Made GUARDED_BY(Mutex);

  void Make(size_t piece) {
    const size_t slot = piece % Buffers.size();
    size_t length = 0;
    if (!Stop.load(std::memory_order_relaxed)) {
      const size_t first = piece * PieceValues;
      const size_t count =
          Count - first < PieceValues ? Count - first : PieceValues;
      length = FormatLines(Values + first, count, Buffers[slot].get());
    }
    {
      TMutexLock lock(&Mutex);
      Lengths[slot] = length;
      Made[slot] = piece + 1;
    }
    Done.SignalAll();
  }
};

// Waits for the workers' tasks when the writer leaves, however it leaves:
// they use the pieces' buffers.
class TPiecesMade {
 public:
  TPiecesMade(TWorkers& workers, TFloatPieces& pieces)
      : workers_(workers), pieces_(pieces) {}
  ~TPiecesMade() {
    pieces_.Stop = true;
    workers_.Wait();
  }
  TPiecesMade(const TPiecesMade&) = delete;
  TPiecesMade& operator=(const TPiecesMade&) = delete;

 private:
  TWorkers& workers_;
  TFloatPieces& pieces_;
};

TDeclsResult WriteFloatLinesAlone(TWriteFile& file, const float* values,
                                  size_t count) {
  constexpr size_t kPiece = 1 << 16;
  std::vector<char> piece(kPiece);
  size_t used = 0;
  for (size_t i = 0; i < count; ++i) {
    if (used + kFloatLineRoom > kPiece) {
      if (!WriteAll(file, piece.data(), used))
        return drWriteFailed;
      used = 0;
    }
    used += FormatLines(values + i, 1, piece.data() + used);
  }
  if (!WriteAll(file, piece.data(), used))
    return drWriteFailed;
  return drOk;
}

}  // namespace

TDeclsResult WriteFloatLines(TWriteFile& file, const float* values,
                             size_t count, TWorkers* workers,
                             size_t pieceValues) {
  if (pieceValues == 0)
    pieceValues = 1;
  const size_t pieces = count / pieceValues + (count % pieceValues ? 1 : 0);
  if (!workers || workers->Threads() == 0 || pieces < 2)
    return WriteFloatLinesAlone(file, values, count);

  // Two pieces a worker: as many as the workers take without the writer
  // waiting to hand one over, and one for each to make while the one
  // before it is written. Room is taken for the longest lines, but only
  // the pages the text reaches are touched.
  TFloatPieces made;
  made.Values = values;
  made.Count = count;
  made.PieceValues = pieceValues;
  size_t buffers = 2 * static_cast<size_t>(workers->Threads());
  if (buffers > pieces)
    buffers = pieces;
  made.Buffers.reserve(buffers);
  for (size_t i = 0; i < buffers; ++i) {
    std::unique_ptr<char[]> buffer(
        new (std::nothrow) char[pieceValues * kFloatLineRoom]);
    if (!buffer)
      break;
    made.Buffers.push_back(std::move(buffer));
  }
  buffers = made.Buffers.size();
  // Short of memory for two pieces: the lines are made one at a time.
  if (buffers < 2) {
    made.Buffers.clear();
    return WriteFloatLinesAlone(file, values, count);
  }
  {
    TMutexLock lock(&made.Mutex);
    made.Lengths.assign(buffers, 0);
    made.Made.assign(buffers, 0);
  }

  TPiecesMade waited(*workers, made);
  TFloatPieces* const shared = &made;
  size_t given = 0;
  for (size_t written = 0; written < pieces; ++written) {
    for (; given < pieces && given < written + buffers; ++given)
      workers->Run([shared, given] { shared->Make(given); });
    const size_t slot = written % buffers;
    size_t length;
    {
      TMutexLock lock(&made.Mutex);
      while (made.Made[slot] != written + 1)
        made.Done.Wait(&made.Mutex);
      length = made.Lengths[slot];
    }
    if (!WriteAll(file, made.Buffers[slot].get(), length))
      return drWriteFailed;
  }
  return drOk;
}

namespace {

uint64_t FloatLinesSizeAlone(const float* values, size_t count) {
  char text[kFloatTextSize];
  uint64_t size = 0;
  for (size_t i = 0; i < count; ++i)
    size += FormatFloatTo(values[i], text) + 2;
  return size;
}

}  // namespace

uint64_t FloatLinesSize(const float* values, size_t count, TWorkers* workers,
                        size_t pieceValues) {
  if (pieceValues == 0)
    pieceValues = 1;
  const size_t pieces = count / pieceValues + (count % pieceValues ? 1 : 0);
  if (!workers || workers->Threads() == 0 || pieces < 2)
    return FloatLinesSizeAlone(values, count);
  // Each piece sums into a slot of its own, read once every task has
  // ended.
  std::vector<uint64_t> sizes(pieces, 0);
  uint64_t* const slots = sizes.data();
  for (size_t piece = 0; piece < pieces; ++piece) {
    const size_t first = piece * pieceValues;
    const size_t inPiece =
        count - first < pieceValues ? count - first : pieceValues;
    workers->Run([slots, piece, values, first, inPiece] {
      slots[piece] = FloatLinesSizeAlone(values + first, inPiece);
    });
  }
  workers->Wait();
  uint64_t size = 0;
  for (uint64_t piece : sizes)
    size += piece;
  return size;
}
