/*
 * Builds a chunk in two passes over the same entries: the constructor and Plan add up the size,
 * then Begin reserves it and Append writes. An entry must be planned with the number and length it
 * is appended with. The name is held by pointer, so the caller's string must live until Begin has
 * run.
 */
#include "ChunkText.h"

namespace {

// Appends value in decimal to text.
void AppendNumber(std::string* text, int64_t value) {
  char digits[24];
  char* at = digits + sizeof digits;
  // Negating as unsigned keeps the lowest int64_t defined.
  uint64_t rest = value < 0 ? 0 - static_cast<uint64_t>(value)
                            : static_cast<uint64_t>(value);
  do {
    *--at = static_cast<char>('0' + rest % 10);
    rest /= 10;
  } while (rest != 0);
  if (value < 0)
    *--at = '-';
  text->append(at, static_cast<size_t>(digits + sizeof digits - at));
}

size_t DecimalLength(int64_t value) {
  size_t length = value < 0 ? 2 : 1;
  uint64_t rest = value < 0 ? 0 - static_cast<uint64_t>(value)
                            : static_cast<uint64_t>(value);
  while (rest >= 10) {
    rest /= 10;
    ++length;
  }
  return length;
}

}  // namespace

size_t ChunkEntryBytes(int32_t number, size_t length) {
  // Three LFs, two numbers and the contents: entry 12 with 5 bytes takes 3 + 2 + 1 + 5 = 11.
  return 3 + DecimalLength(number) +
         DecimalLength(static_cast<int64_t>(length) + 1) + length;
}

TChunkText::TChunkText(const std::string& name, int32_t id, int64_t count)
    : name_(&name),
      id_(id),
      count_(count),
      size_(name.size() + 2 + DecimalLength(id) + DecimalLength(count)) {}

void TChunkText::Begin() {
  text_.reserve(size_);
  text_ += *name_;
  text_ += '\n';
  AppendNumber(&text_, id_);
  text_ += '\n';
  AppendNumber(&text_, count_);
}

void TChunkText::Append(int32_t number, const char* contents, size_t length) {
  text_ += '\n';
  AppendNumber(&text_, number);
  text_ += '\n';
  AppendNumber(&text_, static_cast<int64_t>(length) + 1);
  text_ += '\n';
  text_.append(contents, length);
}
