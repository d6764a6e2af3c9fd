// A growable run of bytes for reads that go straight to their final place.

#ifndef DECLS_PLATFORM_BYTEBUFFER_H_
#define DECLS_PLATFORM_BYTEBUFFER_H_

#include <cstddef>
#include <memory>

// A growable run of bytes whose room past the end is not filled in, so that
// a read can go straight to its final place. One thread uses a buffer at a
// time; it is handed on, never shared.
class TByteBuffer {
 public:
  size_t Size() const { return size_; }
  char* Data() { return data_.get(); }
  const char* Data() const { return data_.get(); }
  // The room past the end: at least count bytes of it (the buffer grows
  // when it has less; std::bad_alloc when that fails).
  char* Room(size_t count);
  size_t RoomLeft() const { return capacity_ - size_; }
  // The first count bytes of the room now hold data.
  void Grow(size_t count) { size_ += count; }
  // Keeps the first size bytes (size is at most Size()).
  void Truncate(size_t size) { size_ = size; }

 private:
  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

#endif  // DECLS_PLATFORM_BYTEBUFFER_H_
