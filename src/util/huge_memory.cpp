/*
 * Takes one block either from malloc or from an aligned anonymous mapping, and frees it the
 * matching way. mapped_ records which of the two it was, and size_ the length that munmap needs. A
 * null data_ marks an empty or moved-from owner, for which release() does nothing.
 */
#include "util/huge_memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>

namespace quvelon {

HugeMemory::HugeMemory(size_t bytes, bool huge) {
  if (bytes == 0) return;
  if (!huge) {
    data_ = static_cast<char*>(std::malloc(bytes));
    if (data_ == nullptr) throw std::bad_alloc();
    size_ = bytes;
    return;
  }
  // Keeps both the rounding below and the extra page in span from wrapping around.
  if (bytes > SIZE_MAX - 2 * kHugePageSize) throw std::bad_alloc();
  const size_t size = (bytes + kHugePageSize - 1) & ~(kHugePageSize - 1);
  // Map one huge page more than needed and cut the unaligned head and tail off.
  const size_t span = size + kHugePageSize;
  void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kHugePageSize - 1) & ~uintptr_t(kHugePageSize - 1);
  // For a 3 MiB request mapped at 7 MiB, size is 4 MiB, span 6 and aligned 8, so head and tail are
  // 1 MiB each.
  const size_t head = aligned - start;
  const size_t tail = span - head - size;
  if (head != 0) ::munmap(raw, head);
  if (tail != 0) ::munmap(reinterpret_cast<void*>(aligned + size), tail);
  // Advice only: without it (or without huge pages) the mapping still works.
  ::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
  data_ = reinterpret_cast<char*>(aligned);
  size_ = size;
  mapped_ = true;
}

HugeMemory& HugeMemory::operator=(HugeMemory&& o) noexcept {
  if (this != &o) {
    // Frees the old block before its pointer is overwritten; the self-check above keeps this from
    // destroying the block being moved.
    release();
    data_ = o.data_;
    size_ = o.size_;
    mapped_ = o.mapped_;
    o.data_ = nullptr;
    o.size_ = 0;
    o.mapped_ = false;
  }
  return *this;
}

void HugeMemory::release() noexcept {
  if (data_ == nullptr) return;
  if (mapped_) ::munmap(data_, size_);
  else std::free(data_);
  data_ = nullptr;
  size_ = 0;
  mapped_ = false;
}

}  // namespace quvelon
