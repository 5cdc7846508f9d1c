#include "platform/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

void prepareForWriting(void* start, size_t size) {
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  uintptr_t first = (reinterpret_cast<uintptr_t>(start) + page - 1) & ~(page - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(start) + size) & ~(page - 1);
  if (end <= first) return;
#ifdef MADV_HUGEPAGE
  // A large buffer in 2 MiB pages takes one fault where small pages take 512;
  // on a virtual machine each fault is dear.
  constexpr uintptr_t kLarge = uintptr_t{2} << 20;
  uintptr_t largeFirst = (first + kLarge - 1) & ~(kLarge - 1);
  uintptr_t largeEnd = end & ~(kLarge - 1);
  if (largeEnd >= largeFirst + 2 * kLarge) {
    madvise(reinterpret_cast<void*>(largeFirst), largeEnd - largeFirst, MADV_HUGEPAGE);
  }
#endif
#ifdef MADV_POPULATE_WRITE
  madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
#endif
}
