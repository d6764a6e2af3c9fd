// The text of the float table: each value in fixed notation with just enough
// decimals to read back to the same 32 bits, one per line of the float file.

#ifndef DECLS_FLOATTEXT_H_
#define DECLS_FLOATTEXT_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Common.h"

class TWorkers;
class TWriteFile;

// Room for what FormatFloatTo writes, its terminating NUL included: with
// places at all a value is below 2^23 (7 digits before the point), with
// more than 23 below 1, and it has at most 149 places; a sign, the point
// and a digit that rounding carries in front come on top.
constexpr size_t kFloatTextSize = 160;

// The text the float file holds for value: the "%f" text when it reads back
// to the same 32 bits, otherwise the shortest "%.Nf" (N from 7) that does.
// Never an exponent. Infinities and NaN give the "%f" text.
std::string FormatFloat(float value);
// The same text into out, which has room for kFloatTextSize bytes, ended by
// a NUL; returns its length. The digits are worked out once, exactly, with
// no conversion tried and read back.
size_t FormatFloatTo(float value, char* out);
// Reads a float from a NUL-terminated line as C's "%f" does; false when the
// line holds no number.
bool ScanFloat(const char* line, float* value);

// The values one run of a float table holds.
constexpr size_t kFloatRunValues = size_t{1} << 16;

// The values of a float file, kept in runs of a fixed length as they are
// found: the table grows without a value being moved or copied, so that it
// takes the memory of its values and no more (the room of the last run
// that no value has reached yet is never written to).
class TFloatTable {
 public:
  explicit TFloatTable(size_t runValues = kFloatRunValues)
      : runValues_(runValues > 0 ? runValues : 1) {}
  TFloatTable(const TFloatTable&) = delete;
  TFloatTable& operator=(const TFloatTable&) = delete;

  uint64_t Count() const { return count_; }
  // The runs in order: each holds RunValues() values but the last, which
  // holds the rest.
  size_t Runs() const { return runs_.size(); }
  const float* Run(size_t run) const { return runs_[run].get(); }
  size_t RunCount(size_t run) const;
  size_t RunValues() const { return runValues_; }
  // Appends value; false, with the table as it was, when memory ran out.
  bool Add(float value);

 private:
  const size_t runValues_;
  std::vector<std::unique_ptr<float[]>> runs_;
  size_t inLast_ = 0;  // values in the last run
  uint64_t count_ = 0;
};

// Finds the values of a float file in its bytes, handed over in pieces of
// any size as they are read: the same values, in order, as the whole text
// would give. The text is the size bytes of the file, and it ends early at
// its first NUL. Every line (a run of bytes up to LF, CR, NUL or the end)
// is read with ScanFloat, and one that holds no number is passed over, as
// is one that starts at the last byte; a text of 3 bytes or fewer holds no
// value. Only the line in hand is held, however long, besides the values,
// which go to a table in runs of runValues.
class TFloatScanner {
 public:
  enum TState {
    kGoing,     // every value so far is kept
    kTooMany,   // a value past maxValues was found; the rest is passed over
    kNoMemory,  // memory ran out; the rest is passed over
  };
  TFloatScanner(uint64_t size, uint64_t maxValues,
                size_t runValues = kFloatRunValues);
  TFloatScanner(const TFloatScanner&) = delete;
  TFloatScanner& operator=(const TFloatScanner&) = delete;

  // Takes the next count bytes of the text; bytes past its size are
  // passed over.
  TState Take(const char* bytes, size_t count);
  // Reads the line that the text's last bytes began; call once, after the
  // last Take.
  TState Finish();
  TState State() const { return state_; }
  uint64_t Count() const { return count_; }
  // The values found, Count() of them (no table when Count() is 0); the
  // scanner holds none afterwards.
  std::unique_ptr<TFloatTable> TakeValues();

 private:
  static constexpr size_t kShortLine = 4096;  // with its NUL
  bool Append(const char* bytes, size_t count);
  void EndLine();
  bool Keep(float value);

  const uint64_t size_;
  const uint64_t maxValues_;
  TState state_ = kGoing;
  uint64_t offset_ = 0;     // bytes taken so far
  bool ended_ = false;      // a NUL was met, or the text is too short
  bool inLine_ = false;     // the last bytes taken are in a line
  uint64_t lineStart_ = 0;  // where that line began
  size_t lineLength_ = 0;
  char shortLine_[kShortLine];
  std::unique_ptr<char[]> longLine_;  // for a line that outgrows shortLine_
  const size_t runValues_;
  std::unique_ptr<TFloatTable> values_;
  uint64_t count_ = 0;
};

// The room one line of the float file takes while it is made: its text
// and CR LF, the NUL FormatFloatTo ends it with falling where the next line
// begins.
constexpr size_t kFloatLineRoom = kFloatTextSize + 1;

// The values one piece of the float file holds when the pieces are made on
// worker threads.
constexpr size_t kFloatPieceValues = size_t{1} << 13;

// Writes the count values as the float file holds them, each text followed
// by CR LF, to file. Without workers (or with none running) the lines are
// made on this thread in pieces of a fixed size, written as they fill:
// nothing but the piece being filled is held. With workers the values are
// cut into pieces of pieceValues, made on the workers, two pieces a worker
// at most held at once, and written strictly in order: the same bytes.
// drWriteFailed when a write does not go through: nothing after it is
// written, and the workers' tasks have ended on return. The file is left
// open.
TDeclsResult WriteFloatLines(TWriteFile& file, const float* values,
                             size_t count, TWorkers* workers = nullptr,
                             size_t pieceValues = kFloatPieceValues);

// The bytes WriteFloatLines writes for the count values, worked out
// without a byte written: each text's length and 2. With workers the
// values are cut into pieces of pieceValues, each summed on a worker.
uint64_t FloatLinesSize(const float* values, size_t count,
                        TWorkers* workers = nullptr,
                        size_t pieceValues = kFloatPieceValues);

#endif  // DECLS_FLOATTEXT_H_
