#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ChunkText.h"
#include "PackedText.h"
#include "TestUtil.h"
#include "platform/Paths.h"

namespace {

// Writes down every call of the reader, one line each.
class TRecorder : public TTextVisitor {
 public:
  bool Trunk(const TTrunkText& trunk) override {
    Calls.push_back("T" + std::to_string(trunk.Index) + " " +
                    std::to_string(trunk.Blocks));
    return StopAt != Calls.size();
  }
  bool Block(const TBlockText& block) override {
    Calls.push_back(
        "B" + std::to_string(block.Trunk) + "." + std::to_string(block.Index) +
        " [" + std::string(block.Name) + "] (" + std::string(block.Id) + ")");
    return StopAt != Calls.size();
  }
  bool Entry(const TEntryText& entry) override {
    Calls.push_back(
        "E" + std::to_string(entry.Number) + "!" +
        std::to_string(entry.Repeats) + " " +
        Visible(std::string(entry.Contents, static_cast<size_t>(entry.Count))));
    return StopAt != Calls.size();
  }
  bool EndBlock() override {
    Calls.push_back("/");
    return StopAt != Calls.size();
  }

  std::vector<std::string> Calls;
  size_t StopAt = 0;  // the call, counted from 1, that ends the walk
};

TTextEnd ReadAll(const std::string& text, TRecorder* recorder,
                 TTextFault* fault = nullptr) {
  TTextReader reader(text.data(), static_cast<int64_t>(text.size()));
  const TTextEnd ended = reader.Read(*recorder);
  if (fault)
    *fault = reader.Fault();
  return ended;
}

}  // namespace

// The grammar as the packer writes it and as other writers may: an empty
// name on the first block, a trunk of no blocks, repeats, contents that
// begin with a line break (one break passed after the length line), a CR LF
// there, any separator byte, and the end of the text by a NUL.
TEST(PackedTextReader, ToldEveryPartInTheOrderOfTheText) {
  static const char kText[] =
      "2\n\n7\n2\n5\n3\nab\n5\n2\nc\n"  // trunk 0: "" (7): 5 "ab", 5 "c"
      "art/sky\n-1\n1\n9\r\n3\n\nx|"    // "art/sky" (-1): 9 "\nx", sep '|'
      "0\n"                             // trunk 1: no blocks
      "1\nz\n1\n1\n4\n1\n\n"            // trunk 2: "z" (1): 4 ""
      "\0junk";
  TRecorder recorder;
  ASSERT_EQ(TTextEnd::kWhole,
            ReadAll(std::string(kText, sizeof kText - 1), &recorder));
  const std::vector<std::string> expected = {"T0 2",
                                             "B0.1 [] (7)",
                                             "E5!0 ab",
                                             "E5!1 c",
                                             "/",
                                             "B0.2 [art/sky] (-1)",
                                             "E9!0 \\nx",
                                             "/",
                                             "T1 0",
                                             "T2 1",
                                             "B2.1 [z] (1)",
                                             "E4!0 ",
                                             "/"};
  EXPECT_EQ(expected, recorder.Calls);
}

// Each fault with its code and the offset in the text it names; a fault
// inside a block ends that block first, so a writer can finish it.
TEST(PackedTextReader, FaultsNameTheirLineAndEndTheBlockTheyCut) {
  struct TRow {
    std::string Text;
    TDeclsResult Code;
    int64_t Offset;
    std::vector<std::string> Calls;
  } rows[] = {
      {"x\n", drBadTextSection, 0, {}},
      {"1\nb\n", drBadTextSection, 4, {"T0 1"}},
      {"1\nb\n1\nz\n", drBadTextSection, 6, {"T0 1", "B0.1 [b] (1)", "/"}},
      {"1\nb\n1\n1\n4\n0\n", drBadLength, 10, {"T0 1", "B0.1 [b] (1)", "/"}},
      {"1\nb\n1\n2\n4\n3\nab\n4\n9\nab",
       drBadTextSection,
       19,
       {"T0 1", "B0.1 [b] (1)", "E4!0 ab", "/"}},
      {"2\nb\n1\n0\n", drBadTextSection, 8, {"T0 2", "B0.1 [b] (1)", "/"}},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(Visible(row.Text));
    TRecorder recorder;
    TTextFault fault;
    ASSERT_EQ(TTextEnd::kFault, ReadAll(row.Text, &recorder, &fault));
    EXPECT_EQ(row.Code, fault.Code);
    EXPECT_EQ(row.Offset, fault.Offset);
    EXPECT_EQ(row.Calls, recorder.Calls);
  }
  TTextFault fault;
  fault.Offset = 10;
  fault.What = "the length line is below 1";
  EXPECT_EQ("the length line is below 1 at byte 26", TextFaultReason(fault, 2));
}

// A visitor that returns false is told nothing more.
TEST(PackedTextReader, AVisitorEndsTheWalk) {
  const std::string text = TextSection({{{"a", "1", {{1, "x"}, {2, "y"}}}}});
  for (size_t stop = 1; stop <= 5; ++stop) {
    TRecorder recorder;
    recorder.StopAt = stop;
    EXPECT_EQ(TTextEnd::kStopped, ReadAll(text, &recorder));
    EXPECT_EQ(stop, recorder.Calls.size());
  }
}

// A block's chunk as pack builds it reads as that block, entry by entry.
TEST(PackedTextReader, AChunkReadsAsItsBlock) {
  const std::string name = "a/b";
  TChunkText chunk(name, 12, 3);
  const std::string contents[] = {"one", "", "\r\ntwo"};
  const int32_t numbers[] = {9, 9, -4};
  for (int i = 0; i < 3; ++i)
    chunk.Plan(numbers[i], contents[i].size());
  chunk.Begin();
  for (int i = 0; i < 3; ++i)
    chunk.Append(numbers[i], contents[i].data(), contents[i].size());
  const std::string text = chunk.Take();
  TTextReader reader(text.data(), static_cast<int64_t>(text.size()));
  TRecorder recorder;
  ASSERT_EQ(TTextEnd::kWhole, reader.ReadBlock(3, 7, recorder));
  const std::vector<std::string> expected = {"B3.7 [a/b] (12)", "E9!0 one",
                                             "E9!1 ", "E-4!0 \\r\\ntwo", "/"};
  EXPECT_EQ(expected, recorder.Calls);
}

// The directories unpack gives blocks, and the ones it refuses.
TEST(PackedTextNames, BlockDirectoriesAreMadeOrRefusedByName) {
  const std::string sep(1, kPathDelim);
  EXPECT_EQ("00", TrunkDirName(0));
  EXPECT_EQ("100", TrunkDirName(100));
  EXPECT_EQ("[001]art" + sep + "sky_(5)", BlockDirPath(1, "art/sky", "5"));
  EXPECT_EQ("[1000]_()", BlockDirPath(1000, "", ""));
  EXPECT_EQ(nullptr, BlockDirRefused(1, "art/sky", "5"));
  EXPECT_NE(nullptr, BlockDirRefused(1, "a/../../x", "5"));
  EXPECT_NE(nullptr, BlockDirRefused(1, "a/../b", "5"));
  // The id suffix belongs to the last part.
  EXPECT_EQ(nullptr, BlockDirRefused(1, "a/..", "5"));
  // A part Windows would not keep as spelled, there alone.
  EXPECT_EQ(kPathDelim == '\\', BlockDirRefused(1, "a./b", "5") != nullptr);

  TBlockNameCheck check;
  const std::string text =
      TextSection({{{"fine", "1", {{1, "x"}}}, {"a/../..", "2", {{1, "y"}}}}});
  TTextReader reader(text.data(), static_cast<int64_t>(text.size()));
  EXPECT_EQ(TTextEnd::kStopped, reader.Read(check));
  EXPECT_EQ(drCreateDirFailed, check.Found.Code);
  EXPECT_EQ("00" + sep + "[002]a" + sep + ".." + sep + ".._(2)",
            check.Found.Path);
}
