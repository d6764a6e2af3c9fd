// The float file's text: the same bytes as the search it replaces, for
// every kind of value, and written out piece by piece.

#include <gtest/gtest.h>

#include "FloatText.h"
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

// A file that takes at most Room bytes a call, as a pipe or a full disk may.
class TTrickleFile : public TWriteFile {
 public:
  explicit TTrickleFile(int64_t room, int64_t failAfter = -1)
      : room_(room), failAfter_(failAfter) {}
  int64_t Write(const void* buffer, int64_t count) override {
    if (failAfter_ >= 0 && static_cast<int64_t>(Bytes.size()) >= failAfter_)
      return -1;
    int64_t n = count < room_ ? count : room_;
    Bytes.append(static_cast<const char*>(buffer), static_cast<size_t>(n));
    return n;
  }
  bool Sync() override { return true; }
  bool Close() override { return true; }
  bool SetPermissions(int) override { return true; }
  std::string Bytes;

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

}  // namespace
