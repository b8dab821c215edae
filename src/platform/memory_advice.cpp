// Large reply buffers on Linux: madvise for huge pages, then populate.
#include "platform/memory_advice.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace velna {
namespace {

constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
constexpr uintptr_t kPage = 4096;
// Below this the faults cost too little to be worth two system calls.
constexpr size_t kWorthBacking = 256u << 10;

}  // namespace

void reserve_backed(std::string& buffer, size_t bytes) {
  buffer.reserve(bytes);
  if (bytes < kWorthBacking) return;
  // Only whole pages inside the buffer: the allocator's bookkeeping in front
  // of it is not ours to advise.
  const auto begin = reinterpret_cast<uintptr_t>(buffer.data());
  const uintptr_t end = begin + buffer.capacity();
  const uintptr_t first = (begin + kPage - 1) & ~(kPage - 1);
  const uintptr_t last = end & ~(kPage - 1);
  if (last <= first) return;
  const uintptr_t huge_first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t huge_last = end & ~(kHugePage - 1);
  if (huge_last > huge_first) {
    (void)::madvise(reinterpret_cast<void*>(huge_first), huge_last - huge_first, MADV_HUGEPAGE);
  }
  // Fills the page tables in one call instead of one fault per page; the
  // bytes already there are left as they are.
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
}

}  // namespace velna
