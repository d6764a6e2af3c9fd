#include "platform/LargeBuffer.h"

#include <new>

bool TLargeBuffer::Allocate(size_t size) {
  Release();
  if (size == 0)
    return false;
  char* data = size >= kMappedRoom ? Map(size) : nullptr;
  mapped_ = data != nullptr;
  // Where the system gives no mapping, the heap may still have the room.
  if (data == nullptr)
    data = new (std::nothrow) char[size];
  if (data == nullptr)
    return false;
  data_ = data;
  size_ = size;
  return true;
}

void TLargeBuffer::Release() {
  if (data_ == nullptr)
    return;
  if (mapped_)
    Unmap(data_, size_);
  else
    delete[] data_;
  data_ = nullptr;
  size_ = 0;
  mapped_ = false;
}
