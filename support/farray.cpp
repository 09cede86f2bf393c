#include "support/farray.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace da::farr::detail {

// Over-maps by one huge page and returns the first aligned address; the
// unused head and tail are given back at once.
void* map_zeroed(std::size_t bytes) {
  const std::size_t len = bytes + HUGE_PAGE;
  void* raw = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  const std::size_t head = aligned - start;
  if (head > 0) ::munmap(raw, head);
  const std::size_t used = (bytes + 4095) & ~std::size_t{4095};
  if (len - head > used) ::munmap(reinterpret_cast<void*>(aligned + used), len - head - used);
  // Only advice: without huge pages the block works all the same.
  ::madvise(reinterpret_cast<void*>(aligned), used, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

void unmap(void* p, std::size_t bytes) noexcept {
  ::munmap(p, (bytes + 4095) & ~std::size_t{4095});
}

}  // namespace da::farr::detail
