/*
 * Makes room at the end of a byte buffer by doubling its storage.
 */
#include "platform/ByteBuffer.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

char* TByteBuffer::Room(size_t count) {
  if (capacity_ - size_ < count) {
    if (count > SIZE_MAX / 4 - size_)
      throw std::bad_alloc();
    size_t capacity = capacity_ < 4096 ? 4096 : capacity_;
    // With 4000 of 4096 bytes used, a request for 5000 doubles twice, to 16384.
    while (capacity - size_ < count)
      capacity *= 2;
    std::unique_ptr<char[]> grown(new char[capacity]);
    if (size_ > 0)
      memcpy(grown.get(), data_.get(), size_);
    data_ = std::move(grown);
    capacity_ = capacity;
  }
  return data_.get() + size_;
}
