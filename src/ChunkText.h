// The bytes of a block's chunk, written by one formula: the name, LF, the
// id, LF, the entry count; then for each entry LF, its number, LF, its
// length + 1, LF and its contents.

#ifndef DECLS_CHUNKTEXT_H_
#define DECLS_CHUNKTEXT_H_

#include <cstddef>
#include <cstdint>
#include <string>

// The bytes an entry of number with length bytes of contents takes in a
// chunk, its leading LF included.
size_t ChunkEntryBytes(int32_t number, size_t length);

// Builds a chunk from its head and its entries: sized first, so that it
// holds no spare room, then written in one pass.
class TChunkText {
 public:
  // Room for the head of a block name and id with count entries; the
  // entries' own bytes are added with Plan.
  TChunkText(const std::string& name, int32_t id, int64_t count);
  // Counts an entry that Append will write.
  void Plan(int32_t number, size_t length) {
    size_ += ChunkEntryBytes(number, length);
  }
  // Reserves the planned room and writes the head; then the entries follow
  // with Append, in the order they stand in the chunk.
  void Begin();
  void Append(int32_t number, const char* contents, size_t length);
  // The chunk; the builder is empty afterwards.
  std::string Take() { return std::move(text_); }

 private:
  const std::string* name_;
  const int32_t id_;
  const int64_t count_;
  size_t size_;
  std::string text_;
};

#endif  // DECLS_CHUNKTEXT_H_
