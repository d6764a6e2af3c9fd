#include "platform/LargeBuffer.h"

#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// The size of a huge page where the system has them: the part of a
// mapping that starts and ends on its multiples can be backed by them.
constexpr size_t kHugePage = size_t{2} << 20;

size_t PageSize() {
  const long page = sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<size_t>(page) : 4096;
}

}  // namespace

char* TLargeBuffer::Map(size_t size) {
  const size_t page = PageSize();
  if (size > SIZE_MAX - kHugePage - page)
    return nullptr;
  // A huge page more than asked for, so that the room can start on one;
  // what lies before and after it is given back at once.
  const size_t room = (size + page - 1) / page * page;
  const size_t mapped = room + kHugePage;
  void* area = mmap(nullptr, mapped, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED)
    return nullptr;
  char* const start = static_cast<char*>(area);
  const uintptr_t at = reinterpret_cast<uintptr_t>(start);
  char* const aligned = start + (kHugePage - at % kHugePage) % kHugePage;
  if (aligned > start)
    munmap(start, static_cast<size_t>(aligned - start));
  char* const end = aligned + room;
  if (end < start + mapped)
    munmap(end, static_cast<size_t>(start + mapped - end));
#ifdef MADV_HUGEPAGE
  // The whole huge pages alone, so that the room takes no more memory
  // than it holds; only a hint, and where the system refuses it the room
  // has small pages.
  const size_t whole = size / kHugePage * kHugePage;
  if (whole > 0)
    madvise(aligned, whole, MADV_HUGEPAGE);
#endif
  return aligned;
}

void TLargeBuffer::Unmap(char* data, size_t size) {
  munmap(data, size);
}
