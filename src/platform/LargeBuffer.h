// Room for a large run of bytes that reads fill once and that is then only
// looked at, as the text section of a packed file is.

#ifndef DECLS_PLATFORM_LARGEBUFFER_H_
#define DECLS_PLATFORM_LARGEBUFFER_H_

#include <cstddef>

// Room of kMappedRoom bytes or more is a mapping of its own, given back to
// the system whole when the buffer goes: on Linux one that the system may
// back with huge pages, so that filling it takes a few dozen page faults
// where it would take thousands, and giving it back as few. Less room
// comes from the heap. One thread fills a buffer at a time, or several
// threads each their own part of it.
class TLargeBuffer {
 public:
  static constexpr size_t kMappedRoom = size_t{4} << 20;

  TLargeBuffer() = default;
  ~TLargeBuffer() { Release(); }
  TLargeBuffer(const TLargeBuffer&) = delete;
  TLargeBuffer& operator=(const TLargeBuffer&) = delete;

  // Room for size bytes (at least one), whatever they hold; what the
  // buffer held before is given back first. False, and the buffer empty,
  // when the memory cannot be had.
  bool Allocate(size_t size);
  // Gives the room back; the buffer is empty.
  void Release();

  char* Data() const { return data_; }
  size_t Size() const { return size_; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  // The room as the system's own call gave it, for one of kMappedRoom or
  // more; null where it is the heap's.
  static char* Map(size_t size);
  static void Unmap(char* data, size_t size);

  char* data_ = nullptr;
  size_t size_ = 0;
  bool mapped_ = false;
};

#endif  // DECLS_PLATFORM_LARGEBUFFER_H_
