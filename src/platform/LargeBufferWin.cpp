#include "platform/LargeBuffer.h"

#include <windows.h>

char* TLargeBuffer::Map(size_t size) {
  // Pages are committed as they are first touched; the room goes back
  // whole with one call.
  return static_cast<char*>(
      VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
}

void TLargeBuffer::Unmap(char* data, size_t) {
  VirtualFree(data, 0, MEM_RELEASE);
}
