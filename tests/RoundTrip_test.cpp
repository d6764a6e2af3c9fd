#include <gtest/gtest.h>

#include "Common.h"
#include "FakeFileSystem.h"
#include "TestUtil.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "Decpack.h"
#include "Decunpack.h"
#include "platform/FileSystem.h"
#include "platform/FileTree.h"
#include "platform/Paths.h"

namespace {

// Where two byte strings first differ, with a little of each around it.
std::string FirstDifference(const std::string& a, const std::string& b) {
  size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at])
    ++at;
  auto around = [at](const std::string& s) {
    size_t from = at < 24 ? 0 : at - 24;
    std::string out;
    for (size_t i = from; i < s.size() && i < at + 24; ++i) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c >= 0x20 && c < 0x7F) {
        out += static_cast<char>(c);
      } else {
        char hex[8];
        snprintf(hex, sizeof hex, "\\x%02X", c);
        out += hex;
      }
    }
    return out;
  };
  return "sizes " + std::to_string(a.size()) + " and " +
         std::to_string(b.size()) + ", first difference at offset " +
         std::to_string(at) + ":\n  " + around(a) + "\n  " + around(b);
}

struct TTrip {
  TDeclsResult Unpacked = drOk;  // Load, then Unpack
  TDeclsResult Packed = drOk;    // Assemble, then Write
  std::string Bytes;             // what the pack wrote
};

// Packs the tree at dir into file and returns what was written.
TTrip Pack(const std::string& dir, const std::string& file) {
  TTrip trip;
  TDeclsPacker packer;
  trip.Packed = packer.Assemble(dir);
  if (trip.Packed == drOk)
    trip.Packed = packer.Write(file);
  if (trip.Packed == drOk)
    trip.Bytes = ReadBytes(file);
  return trip;
}

// Unpacks the packed bytes into a tree below temp and packs that tree again.
TTrip UnpackThenPack(const std::string& packed, const TTempDir& temp) {
  WriteBytes(temp / "in.decls", packed);
  TTrip trip;
  TDeclsUnpacker unpacker;
  trip.Unpacked = unpacker.Load(temp / "in.decls");
  if (trip.Unpacked == drOk)
    trip.Unpacked = unpacker.Unpack(temp / "tree");
  if (trip.Unpacked != drOk)
    return trip;
  TTrip packed2 = Pack(temp / "tree", temp / "out.decls");
  packed2.Unpacked = trip.Unpacked;
  return packed2;
}

// Checks that unpacking packed and packing the tree gives packed back.
void ExpectRoundTrip(const std::string& packed) {
  TTempDir temp;
  TTrip trip = UnpackThenPack(packed, temp);
  ASSERT_RESULT(drOk, trip.Unpacked);
  ASSERT_RESULT(drOk, trip.Packed);
  EXPECT_TRUE(trip.Bytes == packed) << FirstDifference(packed, trip.Bytes);
}

int Pick(std::mt19937& rng, int lo, int hi) {
  return std::uniform_int_distribution<int>(lo, hi)(rng);
}

bool Chance(std::mt19937& rng, int percent) {
  return Pick(rng, 0, 99) < percent;
}

// ---------------------------------------------------------------------------
// Canonical packed files: what the packer could have written.

float RandomFloat(std::mt19937& rng) {
  const float inf = std::numeric_limits<float>::infinity();
  // Values "%f" cannot carry, infinities, signed zero, extremes.
  static const float kSpecial[] = {1e-7f,       1 / 3.f, inf,        -inf,
                                   -0.f,        0.f,     1.f,        -0.5f,
                                   123.456f,    FLT_MAX, -FLT_MAX,   FLT_MIN,
                                   FLT_MIN / 8, 1e-45f,  16777217.f, 0.1f};
  if (Chance(rng, 40))
    return kSpecial[Pick(rng, 0, sizeof kSpecial / sizeof kSpecial[0] - 1)];
  for (;;) {
    uint32_t bits = static_cast<uint32_t>(rng());
    float value;
    memcpy(&value, &bits, sizeof value);
    if (!std::isnan(value))
      return value;
  }
}

// One part of a block name as the unpacker may meet it: non-empty, not "."
// or "..", at most 200 bytes, no '/', LF, CR or NUL (and no
// '\\' on Windows, where it separates).
std::string AnyNamePart(std::mt19937& rng) {
  static const char* const kSpecial[] = {
      "menu_(old)", "x_(3)", "a)b",
      "7",          "-3",    "0x10",
      "$1F",        ".b",    "_(",
      "_()",        "(5)",   "a_(b",
      "c)",         "_(5)",  "[001]x",
      "]",          " lead", "trail ",
      "...",        "_",     "\xC3\xA9t\xC3\xA9"};
  if (Chance(rng, 35))
    return kSpecial[Pick(rng, 0, sizeof kSpecial / sizeof kSpecial[0] - 1)];
  if (Chance(rng, 3))
    return std::string(200, 'L');
  static const std::string kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCXYZ0123456789 _-.()[]$!~'+,;=@#%&{}^`"
#ifndef _WIN32
      "\\"
#endif
      ;
  for (;;) {
    std::string part;
    int length = Pick(rng, 1, 12);
    for (int i = 0; i < length; ++i)
      part += kAlphabet[Pick(rng, 0, static_cast<int>(kAlphabet.size()) - 1)];
    if (part != "." && part != "..")
      return part;
  }
}

// A part of a block name that this platform's file system holds as it is
// spelled (on Windows, for one, not "a." or "con").
std::string NamePart(std::mt19937& rng) {
  for (;;) {
    std::string part = AnyNamePart(rng);
    if (NameFitsPlatform(part))
      return part;
  }
}

int32_t RandomNumber(std::mt19937& rng) {
  switch (Pick(rng, 0, 6)) {
    case 0:
      return Pick(rng, -50, -1);
    case 1:
      return Pick(rng, 1000000, 9999999);  // seven digits
    case 2:
      return Pick(rng, -9999999, -1000000);
    case 3:
      return Chance(rng, 50) ? INT32_MIN : INT32_MAX;
    case 4:
      return static_cast<int32_t>(rng());
    default:
      return Pick(rng, 0, 30);
  }
}

std::string RandomContents(std::mt19937& rng) {
  if (Chance(rng, 15))
    return "";
  std::string text;
  if (Chance(rng, 20))
    text += "\n";
  int length = Pick(rng, 0, 40);
  for (int i = 0; i < length; ++i) {
    int c;
    if (Chance(rng, 70))
      c = Pick(rng, 0x20, 0x7E);
    else if (Chance(rng, 30))
      c = '\n';
    else
      c = Pick(rng, 1, 255);
    if (c == '\r')
      c = '\n';
    text += static_cast<char>(c);
  }
  return text;
}

// The size of the block's chunk: the block without its last LF.
size_t ChunkSize(const TTestBlock& block) {
  // TextSection puts "1\n" in front and the block's last LF behind it.
  return TextSection({{block}}).size() - 3;
}

TTestBlock RandomBlock(std::mt19937& rng) {
  TTestBlock block;
  int parts = Pick(rng, 1, 3);
  for (int i = 0; i < parts; ++i)
    block.Name += (i ? "/" : "") + NamePart(rng);
  block.Id = std::to_string(RandomNumber(rng));
  std::set<int32_t> numbers;
  int entries = Pick(rng, 1, 5);
  while (static_cast<int>(numbers.size()) < entries)
    numbers.insert(RandomNumber(rng));
  for (auto it = numbers.rbegin(); it != numbers.rend(); ++it)
    block.Entries.push_back(TTestEntry{*it, RandomContents(rng)});
  // The writer never writes a chunk below 12 bytes.
  while (ChunkSize(block) < 12)
    block.Entries.back().Contents += "pad";
  return block;
}

std::string RandomPackedFile(std::mt19937& rng) {
  std::vector<float> floats(Pick(rng, 0, 5));
  for (float& value : floats)
    value = RandomFloat(rng);
  std::vector<TTestTrunk> trunks(Pick(rng, floats.empty() ? 1 : 0, 4));
  for (TTestTrunk& trunk : trunks) {
    trunk.resize(Pick(rng, 1, 4));
    for (TTestBlock& block : trunk)
      block = RandomBlock(rng);
  }
  return PackedFile(floats, TextSection(trunks));
}

TEST(RoundTripTest, GeneratedPackedFilesComeBackByteForByte) {
  const uint32_t kFirstSeed = 20240611;
  for (uint32_t seed = kFirstSeed; seed < kFirstSeed + 150; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    ExpectRoundTrip(RandomPackedFile(rng));
    if (HasFailure())
      return;
  }
}

TEST(RoundTripTest, AwkwardShapesComeBackByteForByte) {
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> floats = {1e-7f, 1 / 3.f, inf,         -inf,   -0.f,
                               1.f,   FLT_MAX, FLT_MIN / 8, 1e-45f, 123.456f};
  std::vector<TTestTrunk> trunks = {
      {
          {"menu", "5", {{3, "abc"}, {1, ""}}},
          {"ui/menu_(old)", "12", {{2, "x"}, {1, "y"}}},
          {"x_(3)/c", "-4", {{0, "first"}}},
          {"a)b", "0", {{0, "one-part"}}},
          {"7/b", "7", {{5, "numbers"}}},
          {"a/7/b", "70", {{5, "numbers"}}},
          {"a/.b", "1", {{9, "dot part"}}},
          {".hidden", "2", {{9, "dot name"}}},
          {"_(5)", "6", {{1, "suffix name"}}},
          {"a/_(5)/c_(x)", "-1", {{1, "suffix parts"}}},
      },
      {
          {"numbers/edge",
           "2147483647",
           {{INT32_MAX, "max"},
            {1234567, "seven digits"},
            {0, ""},
            {-1, "\n"},
            {-1234567, "\n\nstarts with two LF"},
            {INT32_MIN, "min"}}},
          {"ids", "-2147483648", {{1, "x\ny\n"}, {0, ""}}},
      },
  };
  ExpectRoundTrip(PackedFile(floats, TextSection(trunks)));
}

TEST(RoundTripTest, ThousandBlocksInOneTrunk) {
  TTestTrunk trunk;
  for (int i = 0; i < 1005; ++i)
    trunk.push_back(TTestBlock{"b" + std::to_string(i),
                               std::to_string(i),
                               {{i, "block " + std::to_string(i)}}});
  ExpectRoundTrip(PackedFile({}, TextSection({trunk})));
}

TEST(RoundTripTest, HundredTrunks) {
  std::vector<TTestTrunk> trunks;
  for (int i = 0; i < 105; ++i)
    trunks.push_back({TTestBlock{"t/" + std::to_string(i),
                                 std::to_string(i),
                                 {{1, "trunk " + std::to_string(i)}}}});
  ExpectRoundTrip(PackedFile({0.5f}, TextSection(trunks)));
}

// ---------------------------------------------------------------------------
// Trees that pack: pack, unpack, pack again gives the first pack.

std::string TreePart(std::mt19937& rng) {
  static const char* const kParts[] = {
      "models", "ui",      "menu_(old)", "a)b",  ".b",
      "x y",    "Weapons", "c)",         "v2.1", "under_score"};
  return kParts[Pick(rng, 0, sizeof kParts / sizeof kParts[0] - 1)];
}

std::string FloatFileText(std::mt19937& rng) {
  static const char* const kLines[] = {
      "0.5",  "-2.25",  "abc",    "",      "1e-7", "0.0000001", "inf",
      "-inf", "  3.25", "0x1p-3", "1.5e3", "7",    "-0.000000", "1.000000"};
  std::string text;
  int lines = Pick(rng, 1, 8);
  for (int i = 0; i < lines; ++i) {
    text += kLines[Pick(rng, 0, sizeof kLines / sizeof kLines[0] - 1)];
    if (i + 1 < lines || Chance(rng, 80))
      text += Chance(rng, 60) ? "\r\n" : "\n";
  }
  return text;
}

std::string EntryFileContents(std::mt19937& rng, bool plain) {
  std::string text;
  int lines = Pick(rng, plain ? 1 : 0, 3);
  for (int i = 0; i < lines; ++i) {
    int length = Pick(rng, plain ? 3 : 0, 20);
    for (int j = 0; j < length; ++j)
      text += static_cast<char>(Pick(rng, 0x20, 0x7E));
    text += Chance(rng, 60) ? "\r\n" : "\n";
  }
  if (!plain && Chance(rng, 10))
    text += std::string("\0after NUL", 10);
  if (!plain && Chance(rng, 10))
    text += "lone\rCR";
  return text;
}

// Writes bytes to the file temp / name, making its directories first.
void WriteTreeFile(const TTempDir& temp, const std::string& name,
                   const std::string& bytes) {
  ForceDirectories(ExtractDriveDir(temp / name));
  WriteBytes(temp / name, bytes);
}

// Writes the entry files of one block into dir; at least one, numbers
// distinct, the first with three or more plain bytes so the chunk reaches
// 12 bytes.
void WriteEntryFiles(std::mt19937& rng, const std::string& dir,
                     const TTempDir& temp, std::set<int32_t>* numbers) {
  int entries = Pick(rng, 1, 4);
  for (int i = 0; i < entries; ++i) {
    int32_t number;
    do
      number = RandomNumber(rng);
    while (!numbers->insert(number).second);
    char name[64];
    switch (Pick(rng, 0, 2)) {
      case 0:
        snprintf(name, sizeof name, "%06d_%08d.txt", number, Pick(rng, 0, 99));
        break;
      case 1:
        snprintf(name, sizeof name, "%d_notes.txt", number);
        break;
      default:
        snprintf(name, sizeof name, "%d_.txt", number);
        break;
    }
    std::string file = dir + "/" + name;
    // Now and then an entry stands deeper below the block directory.
    if (i > 0 && Chance(rng, 15))
      file = dir + "/more/" + name;
    WriteTreeFile(temp, file, EntryFileContents(rng, i == 0));
  }
}

// A tree below temp / root: a float file, trunk directories with gaps in
// their numbers, and block directories laid out in the ways a block's name
// and id can be found.
void WriteRandomTree(std::mt19937& rng, const TTempDir& temp,
                     const std::string& root) {
  ForceDirectories(temp / root);
  if (Chance(rng, 70))
    WriteTreeFile(temp, root + "/_floats.txt", FloatFileText(rng));
  if (Chance(rng, 20))
    WriteTreeFile(temp, root + "/backup/[001]x/readme.txt", "not a trunk");

  static const int kTrunkNumbers[] = {0, 1, 3, 17, 26, 100};
  std::set<int> taken;
  int trunks = Pick(rng, 1, 4);
  for (int t = 0; t < trunks; ++t) {
    int number = kTrunkNumbers[Pick(rng, 0, 5)];
    if (!taken.insert(number).second)
      continue;
    char name[16];
    snprintf(name, sizeof name, Chance(rng, 20) ? "0x%X" : "%02d", number);
    std::string trunk = root + "/" + name;
    ForceDirectories(temp / trunk);
    // The first trunk always has a block, so the pack is never empty.
    int blocks = Pick(rng, t == 0 ? 1 : 0, 4);
    int index = 0;
    for (int b = 0; b < blocks; ++b) {
      index += Pick(rng, 1, 3);
      char bracket[16];
      snprintf(bracket, sizeof bracket, "[%03d]", index);
      std::string block = trunk + "/" + bracket + TreePart(rng);
      std::string id = std::to_string(RandomNumber(rng));
      std::set<int32_t> numbers;
      switch (Pick(rng, 0, 4)) {
        case 0:  // one part: [BBB]name_(id)
          block += "_(" + id + ")";
          WriteEntryFiles(rng, block, temp, &numbers);
          break;
        case 1: {  // nested: [BBB]a/b/c_(id)
          std::string dir = block;
          for (int p = Pick(rng, 1, 2); p > 0; --p)
            dir += "/" + TreePart(rng);
          dir += Chance(rng, 25) ? "_($1F)" : "_(" + id + ")";
          WriteEntryFiles(rng, dir, temp, &numbers);
          break;
        }
        case 2:  // a plain number directory carries the id
          WriteEntryFiles(rng, block + "/" + std::to_string(Pick(rng, 0, 99)),
                          temp, &numbers);
          break;
        case 3:  // a file carries the id
          WriteTreeFile(temp, block + "/x_(" + id + ").txt", "id");
          WriteEntryFiles(rng, block, temp, &numbers);
          break;
        default: {  // the entry files spread over two directories
          std::string dir = block + "/" + TreePart(rng) + "_(" + id + ")";
          WriteEntryFiles(rng, dir, temp, &numbers);
          WriteEntryFiles(rng, dir + "/deeper", temp, &numbers);
          break;
        }
      }
    }
  }
}

TEST(RoundTripTest, GeneratedTreesPackTheSameAfterUnpacking) {
  const uint32_t kFirstSeed = 7100;
  for (uint32_t seed = kFirstSeed; seed < kFirstSeed + 60; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    TTempDir temp;
    WriteRandomTree(rng, temp, "source");
    TTrip first = Pack(temp / "source", temp / "first.decls");
    ASSERT_RESULT(drOk, first.Packed);
    ASSERT_GT(first.Bytes.size(), 8u);

    TTempDir again;
    TTrip second = UnpackThenPack(first.Bytes, again);
    ASSERT_RESULT(drOk, second.Unpacked);
    ASSERT_RESULT(drOk, second.Packed);
    EXPECT_TRUE(second.Bytes == first.Bytes)
        << FirstDifference(first.Bytes, second.Bytes);
    if (HasFailure())
      return;
  }
}

// Two entry files with one number pack into two entries with that number.
// Unpacked, they must neither share one file name (equal lengths) nor come
// back in the other order (different lengths).
TEST(RoundTripTest, TreeWithRepeatedEntryNumbersSurvives) {
  struct {
    const char* What;
    std::string A, B;  // the contents of 5_a.txt and 5_b.txt
  } rows[] = {
      {"equal lengths", "xx", "yy"},
      {"different lengths", "xx", "y"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.What);
    TTempDir temp;
    WriteTreeFile(temp, "source/00/[001]a_(1)/5_a.txt", row.A);
    WriteTreeFile(temp, "source/00/[001]a_(1)/5_b.txt", row.B);
    WriteTreeFile(temp, "source/00/[001]a_(1)/6_c.txt", "twelve bytes");
    TTrip first = Pack(temp / "source", temp / "first.decls");
    ASSERT_RESULT(drOk, first.Packed);
    TTempDir again;
    TTrip second = UnpackThenPack(first.Bytes, again);
    ASSERT_RESULT(drOk, second.Unpacked);
    ASSERT_RESULT(drOk, second.Packed);
    EXPECT_TRUE(second.Bytes == first.Bytes)
        << FirstDifference(first.Bytes, second.Bytes);
  }
}

// Entries of one number, as many as a block may hold: each keeps a file of
// its own, with a short name, and they are packed back in their order.
// (300 used to write 237 files and fail.)
TEST(RoundTripTest, ManyRepeatsOfOneNumberComeBackByteForByte) {
  for (int repeats : {300, 10000}) {
    SCOPED_TRACE(repeats);
    TTestBlock block{"r", "1", {{9, "before"}}};
    for (int i = 0; i < repeats; ++i)
      block.Entries.push_back(
          {0, std::string(1 + i % 3, 'a') + std::to_string(i)});
    block.Entries.push_back({-2, "after"});
    const std::string packed = PackedFile({}, TextSection({{block}}));
    TTempDir temp;
    TTrip trip = UnpackThenPack(packed, temp);
    ASSERT_RESULT(drOk, trip.Unpacked);
    ASSERT_RESULT(drOk, trip.Packed);
    EXPECT_TRUE(trip.Bytes == packed) << FirstDifference(packed, trip.Bytes);
    const std::vector<std::string> tree = TreeListing(temp / "tree/00");
    EXPECT_EQ(static_cast<size_t>(repeats + 2 + 1), tree.size());
    for (const std::string& path : tree)
      ASSERT_LE(ExtractNameExt(path).size(), 60u) << path;
  }
}

// ---------------------------------------------------------------------------
// The shipped sample: the first thing a user tries.

TEST(RoundTripTest, SampleFileComesBackByteForByte) {
  const std::string sample =
      std::string(DECLS_SOURCE_DIR) + "/examples/sample.decls";
  std::ifstream probe(sample, std::ios::binary);
  if (!probe)
    GTEST_SKIP() << sample << " is not there";
  std::string packed = ReadBytes(sample);
  ASSERT_GT(packed.size(), 8u);
  ExpectRoundTrip(packed);
}

}  // namespace
