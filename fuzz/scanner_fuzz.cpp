// The line scanner, the number conversions, the float text and the path
// splitter against small models of their rules, written here.

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Checking.h"
#include "Common.h"
#include "FloatText.h"
#include "platform/Paths.h"
#include "platform/Strings.h"

namespace {

bool IsBreak(char c) {
  return c == '\n' || c == '\r';
}

// The model's view of a text: its bytes up to the first NUL.
std::string Visible(const std::string& text) {
  // Without a NUL, find gives npos and substr keeps the whole text.
  return text.substr(0, text.find('\0'));
}

// The lines NextLine walks from the start: the first one, then every
// non-empty one after a run of line breaks.
std::vector<std::string> ModelLines(const std::string& text) {
  // A leading run of breaks still yields an empty first line, but a trailing run yields nothing:
  // "\n\na" gives "" and "a", while "a\n\n" gives only "a". An empty text gives one empty line.
  std::string t = Visible(text);
  std::vector<std::string> lines;
  size_t p = 0;
  for (;;) {
    size_t end = p;
    while (end < t.size() && !IsBreak(t[end]))
      ++end;
    lines.push_back(t.substr(p, end - p));
    while (end < t.size() && IsBreak(t[end]))
      ++end;
    if (end == t.size())
      return lines;
    p = end;
  }
}

// "%d" on a line: white space, a sign, digits; false when none or when the
// value does not fit 32 bits.
bool ModelScanInt(const std::string& line, int32_t* value) {
  size_t i = line.find_first_not_of(" \t\v\f");
  if (i == std::string::npos)
    return false;
  bool minus = false;
  if (line[i] == '+' || line[i] == '-')
    minus = line[i++] == '-';
  size_t digits = i;
  while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9')
    ++digits;
  if (digits == i)
    return false;
  std::string number = line.substr(i, digits - i);
  // Leading zeros must not count towards the length test below. The min keeps one digit when all
  // are zeros: "0042" becomes "42" and "000" becomes "0".
  number.erase(0, std::min(number.find_first_not_of('0'), number.size() - 1));
  // More than ten significant digits cannot fit 32 bits, and stopping here keeps stoll from
  // throwing on a very long number.
  if (number.size() > 10)
    return false;
  long long v = std::stoll(number);
  // The negative side reaches one further, so "-2147483648" passes and "2147483648" does not.
  if (v > (minus ? 2147483648LL : 2147483647LL))
    return false;
  *value = static_cast<int32_t>(minus ? -v : v);
  return true;
}

// StrToInt's rules: spaces, then a signed decimal or a "$", "x", "0x"
// hexadecimal of at most 32 bits; nothing after.
bool ModelStrToInt(const std::string& text, int32_t* value) {
  size_t i = text.find_first_not_of(' ');
  if (i == std::string::npos)
    return false;
  const std::string rest = text.substr(i);
  size_t skip = 0;
  // The prefix is looked for before any sign, so "-$5" falls through to the decimal rules and
  // fails there.
  if (rest[0] == '$' || rest[0] == 'x' || rest[0] == 'X')
    skip = 1;
  else if (rest.size() > 1 && rest[0] == '0' &&
           (rest[1] == 'x' || rest[1] == 'X'))
    skip = 2;
  if (skip > 0) {
    std::string hex = rest.substr(skip);
    if (hex.empty() ||
        hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      return false;
    // Zeros are dropped before the eight-digit limit, so "0x0000000001" is 1. The full 32-bit
    // pattern is allowed: "$FFFFFFFF" becomes -1.
    hex.erase(0, std::min(hex.find_first_not_of('0'), hex.size() - 1));
    if (hex.size() > 8)
      return false;
    *value = static_cast<int32_t>(
        static_cast<uint32_t>(std::stoull(hex, nullptr, 16)));
    return true;
  }
  size_t digits = (rest[0] == '+' || rest[0] == '-') ? 1 : 0;
  // ModelScanInt ignores what follows the digits and would take "12a" as 12, so trailing
  // characters and a lone sign are turned away first.
  if (digits == rest.size() ||
      rest.find_first_not_of("0123456789", digits) != std::string::npos)
    return false;
  return ModelScanInt(rest, value);
}

void CheckLines(const std::string& text) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  std::vector<std::string> model = ModelLines(text);
  std::vector<std::string> walked;
  char buffer[64];
  for (const char* p = begin; p != nullptr; p = NextLine(p, end)) {
    // Standing at the end is allowed only for an empty text, where the first line is also the end.
    if (p < begin || p > end || (p == end && p != begin))
      Finding("NextLine left the text");
    std::string line(p, LineLength(p, end));
    int copied = CopyLine(p, end, buffer, sizeof buffer);
    // A line of up to 63 characters fits with its terminator. From 64 on, CopyLine must return -2
    // and leave an empty string, not a cut-off line.
    if (line.size() < sizeof buffer
            ? copied != static_cast<int>(line.size()) || line != buffer
            : copied != -2 || buffer[0] != '\0')
      Finding("CopyLine differs from the line");
    int32_t got, want;
    bool scanned = ScanInt(p, end, &got);
    // The values are compared only when both scans succeed; after a failure they may be unset.
    if (scanned != ModelScanInt(line, &want) || (scanned && got != want))
      Finding("ScanInt differs on '" + line + "'");
    walked.push_back(line);
    // Each line after the first needs at least one more byte, so a longer walk means the pointer
    // is stuck; without this the loop might never end.
    if (walked.size() > text.size() + 1)
      Finding("NextLine does not advance");
  }
  if (walked != model)
    Finding("NextLine walks other lines than the model");
}

void CheckStrToInt(const std::string& text) {
  int32_t want = 0, got = 0;
  bool converts = true;
  try {
    got = StrToInt(text);
  } catch (const EConvertError&) {
    converts = false;
  }
  bool model = ModelStrToInt(text, &want);
  if (converts != model || (converts && got != want))
    Finding("StrToInt differs on '" + text + "'");
}

void CheckFloat(uint32_t bits) {
  float value;
  memcpy(&value, &bits, 4);
  std::string text = FormatFloat(value);
  if (text.find_first_of("eE") != std::string::npos && !std::isnan(value) &&
      !std::isinf(value))
    Finding("an exponent in '" + text + "'");
  float back;
  if (!ScanFloat(text.c_str(), &back))
    Finding("'" + text + "' does not scan");
  uint32_t got;
  memcpy(&got, &back, 4);
  // Comparing bits rather than values also catches a lost sign on zero, since -0.0 == 0.0. NaN is
  // held only to staying NaN.
  if (!std::isnan(value) && got != bits)
    Finding("'" + text + "' scans to other bits");
  if (std::isnan(value) != std::isnan(back))
    Finding("NaN does not come back as NaN");
}

void CheckSplit(const std::string& path) {
  // A backslash separates only where the platform's delimiter is not '/'; elsewhere it is an
  // ordinary name character.
  size_t cut = path.find_last_of(kPathDelim == '/' ? "/" : "/\\");
  size_t start = cut == std::string::npos ? 0 : cut + 1;
#ifdef _WIN32
  // With no separator, a drive prefix still belongs to the directory part: "C:a" splits into "C:"
  // and "a".
  if (start == 0 && path.size() >= 2 && path[1] == ':')
    start = 2;
#endif
  std::string name = path.substr(start);
  // A last component of "." or ".." counts as directory, not as a name: "a/.." gives an empty name
  // and the whole path as directory.
  bool dots = name == "." || name == "..";
  if (ExtractNameExt(path) != (dots ? std::string() : name))
    Finding("ExtractNameExt differs on '" + path + "'");
  if (ExtractDriveDir(path) != (dots ? path : path.substr(0, start)))
    Finding("ExtractDriveDir differs on '" + path + "'");
  if (!dots && ExtractDriveDir(path) + ExtractNameExt(path) != path)
    Finding("the parts do not make the path '" + path + "'");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // The provider takes integers from the end of the input, so the choice uses up the last byte and
  // the text checks get the bytes before it unchanged. An empty input selects case 0 with an empty
  // text.
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:
      CheckLines(in.ConsumeRemainingBytesAsString());
      break;
    case 1:
      CheckStrToInt(in.ConsumeRemainingBytesAsString());
      break;
    case 2:
      CheckFloat(in.ConsumeIntegral<uint32_t>());
      break;
    default:
      CheckSplit(in.ConsumeRemainingBytesAsString());
      break;
  }
  return 0;
}
