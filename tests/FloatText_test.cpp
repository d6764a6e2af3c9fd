// The float file's text: the same bytes as the search it replaces, for
// every kind of value, and written out piece by piece.

#include <gtest/gtest.h>

#include "FloatText.h"

#include <algorithm>
#include <memory>

#include "Common.h"
#include "FloatTextReference.h"
#include "TestUtil.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platform/FileSystem.h"
#include "platform/Workers.h"

namespace {

float FloatOf(uint32_t bits) {
  float value;
  memcpy(&value, &bits, sizeof value);
  return value;
}

uint32_t BitsOf(float value) {
  uint32_t bits;
  memcpy(&bits, &value, sizeof bits);
  return bits;
}

// The text as it was first defined: "%f", then "%.7f", "%.8f" and on, each
// read back with strtof, until one gives the same bits. Slow, and plainly
// right.
std::string SearchedText(float value) {
  char text[512];
  snprintf(text, sizeof text, "%f", static_cast<double>(value));
  if (std::isnan(value))
    return text;
  for (int places = 7; places <= 60; ++places) {
    if (BitsOf(strtof(text, nullptr)) == BitsOf(value))
      return text;
    snprintf(text, sizeof text, "%.*f", places, static_cast<double>(value));
  }
  return text;
}

// Bit patterns where the text is hardest to get right, each with its
// neighbours: the ends of every binade (the step below a power of two is
// half as long), subnormals, values next to powers of ten (the first
// nonzero place moves), values whose exact expansion ends just past six
// places (where "%f" itself rounds a tie), and the extremes.
std::vector<uint32_t> EdgePatterns() {
  std::vector<uint32_t> bits;
  auto around = [&bits](uint32_t center, uint32_t reach) {
    for (uint32_t d = 0; d <= reach; ++d) {
      bits.push_back(center + d);
      if (center >= d)
        bits.push_back(center - d);
    }
  };
  for (uint32_t exponent = 0; exponent < 255; ++exponent)
    around(exponent << 23, 3);
  for (uint32_t m = 0; m < 2000; ++m)
    bits.push_back(m);        // the smallest subnormals
  around(0x007FFFFFu, 2000);  // the largest subnormals, the smallest normal
  around(0x7F7FFFFFu, 50);    // up to FLT_MAX
  for (int power = -45; power <= 38; ++power)
    around(BitsOf(static_cast<float>(std::pow(10.0, power))), 20);
  // m / 2^7 to m / 2^12: exact after 7 to 12 places.
  for (uint32_t exponent = 150 - 12; exponent <= 150 - 7; ++exponent)
    for (uint32_t m = 0; m < 0x800000; m += 4093)
      bits.push_back(exponent << 23 | m);
  for (float value : {1.0f, 0.1f, 1.0f / 3, 123.456f, 16777216.0f, 1e-7f,
                      FLT_MIN, FLT_MAX, FLT_EPSILON})
    around(BitsOf(value), 5);
  const size_t count = bits.size();
  for (size_t i = 0; i < count; ++i)
    bits.push_back(bits[i] ^ 0x80000000u);  // the same, negative
  return bits;
}

// Runs every pattern through both and reports the first few that differ.
void ExpectSameAsSearched(const std::vector<uint32_t>& patterns) {
  int differing = 0;
  for (uint32_t bits : patterns) {
    const float value = FloatOf(bits);
    const std::string text = FormatFloat(value);
    const std::string searched = SearchedText(value);
    if (text != searched) {
      char hex[16];
      snprintf(hex, sizeof hex, "0x%08X", bits);
      ADD_FAILURE() << hex << ": \"" << text << "\", searched \"" << searched
                    << "\"";
      if (++differing == 10)
        return;
    }
    char buffer[kFloatTextSize];
    ASSERT_EQ(text.size(), FormatFloatTo(value, buffer));
    ASSERT_EQ(text, std::string(buffer));
  }
}

TEST(FloatTextTest, SameBytesAsTheSearchAtEveryEdge) {
  ExpectSameAsSearched(EdgePatterns());
}

TEST(FloatTextTest, SameBytesAsTheSearchForRandomValues) {
  std::mt19937 random(8675309u);
  std::vector<uint32_t> patterns;
  for (int i = 0; i < 200000; ++i)
    patterns.push_back(static_cast<uint32_t>(random()));
  // Subnormals are few among random patterns and the slowest to search.
  for (int i = 0; i < 20000; ++i)
    patterns.push_back(static_cast<uint32_t>(random()) & 0x807FFFFFu);
  ExpectSameAsSearched(patterns);
}

// The first exact method, which tools/float_sweep holds the new one to for
// all 2^32 patterns, over a sample of millions and every exponent's ends.
TEST(FloatTextTest, SameBytesAsTheFirstExactMethod) {
  std::vector<uint32_t> patterns;
  for (uint32_t exponent = 0; exponent < 256; ++exponent)
    for (uint32_t fraction = 0; fraction < 256; ++fraction) {
      patterns.push_back(exponent << 23 | fraction);
      patterns.push_back(exponent << 23 | (0x7FFFFF - fraction));
    }
  std::mt19937 random(20240616u);
  for (int i = 0; i < 3000000; ++i)
    patterns.push_back(static_cast<uint32_t>(random()));
  int differing = 0;
  for (uint32_t bits : patterns) {
    for (uint32_t sign : {0u, 0x80000000u}) {
      const float value = FloatOf(bits ^ sign);
      char text[kFloatTextSize];
      char expected[kFloatTextSize];
      const size_t length = FormatFloatTo(value, text);
      const size_t expectedLength = ReferenceFormatFloatTo(value, expected);
      if (length != expectedLength || strcmp(text, expected) != 0) {
        ADD_FAILURE() << std::hex << (bits ^ sign) << ": \"" << text
                      << "\", expected \"" << expected << "\"";
        if (++differing == 10)
          return;
      }
    }
  }
}

// The values as the whole text gives them, line by line with the scanner
// of Common: the rules the pieces must keep.
std::vector<float> WholeTextValues(const std::string& text) {
  std::vector<float> values;
  if (text.size() <= 3)
    return values;
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  for (const char* p = begin;
       p != nullptr && (p - begin) + 1 < static_cast<ptrdiff_t>(text.size());
       p = NextLine(p, end)) {
    float value;
    if (ScanFloat(std::string(p, LineLength(p, end)).c_str(), &value))
      values.push_back(value);
  }
  return values;
}

std::vector<uint32_t> Patterns(const float* values, size_t count) {
  std::vector<uint32_t> bits;
  for (size_t i = 0; i < count; ++i)
    bits.push_back(BitsOf(values[i]));
  return bits;
}

// The patterns a table holds, run after run.
std::vector<uint32_t> Patterns(const TFloatTable& table) {
  std::vector<uint32_t> bits;
  for (size_t run = 0; run < table.Runs(); ++run) {
    if (run + 1 < table.Runs())
      EXPECT_EQ(table.RunValues(), table.RunCount(run));
    else
      EXPECT_NE(0u, table.RunCount(run));
    const std::vector<uint32_t> some =
        Patterns(table.Run(run), table.RunCount(run));
    bits.insert(bits.end(), some.begin(), some.end());
  }
  EXPECT_EQ(table.Count(), bits.size());
  return bits;
}

// Feeds text to a scanner in pieces of piece bytes, the first one first
// bytes long. The values go to runs of two, so that most texts fill more
// than one.
std::vector<uint32_t> ScannedInPieces(const std::string& text, size_t first,
                                      size_t piece) {
  TFloatScanner scanner(text.size(), UINT32_MAX, 2);
  size_t at = 0;
  size_t length = first;
  while (at < text.size()) {
    const size_t n = std::min(length, text.size() - at);
    EXPECT_EQ(TFloatScanner::kGoing, scanner.Take(text.data() + at, n));
    at += n;
    length = piece;
  }
  EXPECT_EQ(TFloatScanner::kGoing, scanner.Finish());
  const uint64_t count = scanner.Count();
  std::unique_ptr<TFloatTable> values = scanner.TakeValues();
  EXPECT_EQ(count == 0, values == nullptr);
  if (!values)
    return {};
  EXPECT_EQ(count, values->Count());
  return Patterns(*values);
}

TEST(FloatScannerTest, PiecesGiveTheValuesOfTheWholeText) {
  const std::string longNumber =
      "0." + std::string(5000, '0') + "1e5000";  // reads as 1e-1
  const std::string longJunk = "2.5" + std::string(6000, 'x');
  struct {
    const char* What;
    std::string Text;
  } rows[] = {
      {"CR LF",
       "1.5\r\n-2.25\r\n0."
       "000000000000000000000000000000000000000000001401298\r\n"},
      {"LF, lone CR and runs of breaks", "1\n2\r3\r\r\n\n4\n\r5\n"},
      {"a last line without a break", "1.5\r\n2.75"},
      {"a last line of one byte is not read", "1.5\r\n7"},
      {"a break first, then a line at the last byte", "\n\n8"},
      {"3 bytes hold no value", "1.5"},
      {"4 bytes do", "1.5\n"},
      {"the text ends at a NUL", std::string("1\n2.5\0 3\n4\n", 11)},
      {"a NUL inside a line", std::string("1\n2.5\0003\n4\n", 10)},
      {"a NUL after breaks", std::string("1\n\r\0\n4\n", 7)},
      {"lines without a number, white space, hex, inf, nan",
       "abc\r\n  7.5 x\r\n\t-0x1.8p1\r\ninfinity\r\n-nan\r\n.e1\r\n"},
      {"lines longer than the short buffer",
       "1\n" + longNumber + "\n" + longJunk + "\r\n" + std::string(4095, '9') +
           "\n" + std::string(4096, ' ') + "3\n"},
      {"a long line last, without a break", "1\n" + longNumber},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.What);
    const std::vector<float> whole = WholeTextValues(row.Text);
    const std::vector<uint32_t> expected = Patterns(whole.data(), whole.size());
    std::vector<size_t> sizes = {1,  2,    3,    5,    7,
                                 64, 4095, 4096, 4097, row.Text.size()};
    for (size_t piece : sizes)
      for (size_t first : {size_t{1}, piece / 2 + 1, piece})
        ASSERT_EQ(expected, ScannedInPieces(row.Text, first, piece))
            << "pieces of " << piece << ", the first of " << first;
  }
  // The rules checked against values written out, not only against Common.
  EXPECT_EQ(Patterns(std::vector<float>{1, 2, 3, 4, 5}.data(), 5),
            ScannedInPieces(rows[1].Text, 1, 1));
  EXPECT_EQ(Patterns(std::vector<float>{1, 2.5f}.data(), 2),
            ScannedInPieces(rows[7].Text, 3, 3));
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(Patterns(std::vector<float>{1, 0.1f, 2.5f, inf, 3}.data(), 5),
            ScannedInPieces(rows[11].Text, 100, 100));
}

// Every cut of a text into two pieces, and lines that straddle the edge of
// pieces of every size up to 40.
TEST(FloatScannerTest, EveryCutOfATextGivesTheSameValues) {
  const std::string text =
      "0.5\r\n-1.25\n\r\r3e2\rabc\r\n\n0.333333343267\r\n12345678.9\r\n1";
  const std::vector<float> whole = WholeTextValues(text);
  const std::vector<uint32_t> expected = Patterns(whole.data(), whole.size());
  ASSERT_EQ(5u, expected.size());  // the 1 at the last byte is not read
  for (size_t cut = 1; cut <= text.size(); ++cut)
    ASSERT_EQ(expected, ScannedInPieces(text, cut, text.size())) << cut;
  for (size_t piece = 1; piece <= 40; ++piece)
    ASSERT_EQ(expected, ScannedInPieces(text, piece, piece)) << piece;
}

TEST(FloatScannerTest, StopsAtOneValueMoreThanItMayKeep) {
  const std::string text = "1\r\nx\r\n2\r\n3\r\n4\r\n";
  for (uint64_t most : {uint64_t{3}, uint64_t{4}}) {
    SCOPED_TRACE(most);
    TFloatScanner scanner(text.size(), most);
    scanner.Take(text.data(), 9);
    scanner.Take(text.data() + 9, text.size() - 9);
    EXPECT_EQ(most == 3 ? TFloatScanner::kTooMany : TFloatScanner::kGoing,
              scanner.Finish());
    EXPECT_EQ(most == 3 ? 3u : 4u, scanner.Count());
  }
  // Bytes past the size told are not part of the text.
  TFloatScanner scanner(5, UINT32_MAX);
  scanner.Take("1.5\n2.5\n", 8);
  scanner.Finish();
  EXPECT_EQ(1u, scanner.Count());
}

// A file that takes at most Room bytes a call, as a pipe or a full disk may.
class TTrickleFile : public TWriteFile {
 public:
  explicit TTrickleFile(int64_t room, int64_t failAfter = -1)
      : room_(room), failAfter_(failAfter) {}
  int64_t Write(const void* buffer, int64_t count) override {
    if (failAfter_ >= 0 && static_cast<int64_t>(Bytes.size()) >= failAfter_) {
      ++Refused;
      return -1;
    }
    int64_t n = count < room_ ? count : room_;
    Bytes.append(static_cast<const char*>(buffer), static_cast<size_t>(n));
    return n;
  }
  int64_t WriteGather(const TWriteSlice* slices, int count) override {
    int64_t done = 0;
    for (int i = 0; i < count && done < room_; ++i) {
      int64_t put =
          Write(slices[i].Data,
                std::min(static_cast<int64_t>(slices[i].Size), room_ - done));
      if (put < 0)
        return done > 0 ? done : -1;
      done += put;
    }
    return done;
  }
  bool Sync() override { return true; }
  bool Close() override { return true; }
  bool SetPermissions(int) override { return true; }
  TFileIdentity Identity() override { return TFileIdentity(); }
  std::string Bytes;
  int Refused = 0;  // writes that failed

 private:
  int64_t room_;
  int64_t failAfter_;
};

TEST(FloatTextTest, LinesEndInCrLfAndAllReachAFileThatTakesLittleAtATime) {
  std::mt19937 random(4242u);
  std::vector<float> values = {1.0f, -0.5f, 0.0f, 1e-7f,
                               std::numeric_limits<float>::infinity()};
  // Some 400 KB of text: many pieces, most lines of subnormals.
  for (int i = 0; i < 8000; ++i)
    values.push_back(FloatOf(static_cast<uint32_t>(random()) & 0x807FFFFFu));
  std::string expected;
  for (float value : values)
    expected += SearchedText(value) + "\r\n";
  const std::string head =
      "1.000000\r\n-0.500000\r\n0.000000\r\n0.0000001\r\ninf\r\n";
  ASSERT_EQ(head, expected.substr(0, head.size()));

  TTrickleFile trickle(777);
  EXPECT_RESULT(drOk, WriteFloatLines(trickle, values.data(), values.size()));
  EXPECT_TRUE(trickle.Bytes == expected)
      << trickle.Bytes.size() << " bytes, expected " << expected.size();

  TTrickleFile none(1 << 20);
  EXPECT_RESULT(drOk, WriteFloatLines(none, values.data(), 0));
  EXPECT_EQ("", none.Bytes);

  for (int64_t failAfter : {int64_t{0}, int64_t{100000}}) {
    SCOPED_TRACE(failAfter);
    TTrickleFile failing(1 << 20, failAfter);
    EXPECT_RESULT(drWriteFailed,
                  WriteFloatLines(failing, values.data(), values.size()));
  }
}

// With workers the pieces are made in any order, and written in order: the
// same bytes as made on one thread, for any count of values and of
// threads. A write that fails ends the run there, with the workers' tasks
// ended by the time it returns.
TEST(FloatTextTest, WorkersWriteTheBytesOfOneThreadAndStopAtAFailure) {
  std::mt19937 random(1618u);
  std::vector<float> all;
  for (size_t i = 0; i < 2 * kFloatPieceValues + 77; ++i) {
    uint32_t bits = static_cast<uint32_t>(random());
    // A subnormal (the longest lines) in every 16, so that lines differ.
    if (i % 16 == 0)
      bits &= 0x807FFFFFu;
    if ((bits >> 23 & 0xFF) == 0xFF)
      bits ^= 0x40000000u;  // finite
    all.push_back(FloatOf(bits));
  }
  struct TCase {
    size_t Count;
    size_t PieceValues;
  };
  const TCase cases[] = {
      {0, 100},
      {1, 100},
      {100, 100},
      {101, 100},
      {250, 100},
      {1999, 100},
      {2000, 100},
      {3001, 7},
      {all.size(), kFloatPieceValues},  // two whole pieces and a part
  };
  for (const TCase& c : cases) {
    TTrickleFile alone(1 << 20);
    ASSERT_RESULT(drOk, WriteFloatLines(alone, all.data(), c.Count));
    for (int threads : {1, 2, 5}) {
      SCOPED_TRACE(std::to_string(c.Count) + " values in pieces of " +
                   std::to_string(c.PieceValues) + ", " +
                   std::to_string(threads) + " threads");
      TWorkers workers(threads);
      // A copy the tasks read, gone as soon as the writer returns: a task
      // still running then reads freed memory, which the sanitizers see.
      std::unique_ptr<float[]> values(new float[c.Count + 1]);
      std::copy(all.begin(), all.begin() + c.Count, values.get());
      TTrickleFile file(4093);
      EXPECT_RESULT(drOk, WriteFloatLines(file, values.get(), c.Count, &workers,
                                          c.PieceValues));
      values.reset();
      EXPECT_TRUE(file.Bytes == alone.Bytes)
          << file.Bytes.size() << " bytes, expected " << alone.Bytes.size();

      if (alone.Bytes.size() < 2)
        continue;
      const int64_t half = static_cast<int64_t>(alone.Bytes.size() / 2);
      values.reset(new float[c.Count]);
      std::copy(all.begin(), all.begin() + c.Count, values.get());
      // Several writes before the half, then one that fails.
      TTrickleFile failing(std::min<int64_t>(half / 2 + 1, 4093), half);
      EXPECT_RESULT(drWriteFailed,
                    WriteFloatLines(failing, values.get(), c.Count, &workers,
                                    c.PieceValues));
      values.reset();
      // Written up to the failure, the failed write the last one tried.
      EXPECT_EQ(1, failing.Refused);
      EXPECT_GE(static_cast<int64_t>(failing.Bytes.size()), half);
      EXPECT_TRUE(alone.Bytes.compare(0, failing.Bytes.size(), failing.Bytes) ==
                  0);
      // The workers are free for more.
      TTrickleFile again(1 << 20);
      EXPECT_RESULT(drOk, WriteFloatLines(again, all.data(), c.Count, &workers,
                                          c.PieceValues));
      EXPECT_TRUE(again.Bytes == alone.Bytes);
    }
  }
}

}  // namespace
