// The text of the float table: each value in fixed notation with just enough
// decimals to read back to the same 32 bits, one per line of the float file.

#ifndef DECLS_FLOATTEXT_H_
#define DECLS_FLOATTEXT_H_

#include <cstddef>
#include <string>

#include "Common.h"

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

// Writes the count values as the float file holds them, each text followed
// by CR LF, to file, in pieces of a fixed size as they are made: nothing
// but the piece being filled is held. drWriteFailed when a write does not
// go through; the file is left open.
TDeclsResult WriteFloatLines(TWriteFile& file, const float* values,
                             size_t count);

#endif  // DECLS_FLOATTEXT_H_
