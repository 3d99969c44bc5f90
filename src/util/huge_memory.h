// HugeMemory: one owned block of memory for the large flat arrays of the
// in-memory node map (its table and slot blocks) and the payload store's
// chunks.
//
// Those arrays are read at random, one or two cache lines per lookup, so with
// 4 KiB pages nearly every lookup also misses the TLB, and under a hypervisor a
// page walk costs several memory reads of its own. A block asked for `huge` is
// an anonymous mapping aligned to 2 MiB and flagged MADV_HUGEPAGE, so the kernel
// can back it with transparent huge pages: one TLB entry then covers 2 MiB.
// Where the kernel does not (huge pages disabled, no free 2 MiB frame) the
// mapping simply uses ordinary pages; nothing else changes.
//
// A huge block is zero-filled and takes resident memory in steps of 2 MiB as it
// is touched, so the stores ask for one only once they are large; small blocks
// come from malloc and are not zeroed.
//
// Faulting in a fresh huge page costs several times what the 512 small pages
// it replaces cost on the virtual machines measured, so bulk data written once
// belongs here only where other threads take those faults ahead of the writer
// (the payload store's chunks reserved for a batch), never on the writing thread.
//
// Move-only; the memory is freed when the owner is destroyed.
#pragma once

#include <cstddef>

namespace quvelon {

inline constexpr size_t kHugePageSize = size_t{2} << 20;

class HugeMemory {
 public:
  HugeMemory() = default;
  // `bytes` bytes; `huge` rounds the size up to a multiple of kHugePageSize and
  // maps it as described above (zeroed), otherwise malloc (not zeroed). Throws
  // std::bad_alloc when the memory is not there.
  HugeMemory(size_t bytes, bool huge);
  ~HugeMemory() { release(); }
  HugeMemory(HugeMemory&& o) noexcept : data_(o.data_), size_(o.size_), mapped_(o.mapped_) {
    o.data_ = nullptr;
    o.size_ = 0;
    o.mapped_ = false;
  }
  HugeMemory& operator=(HugeMemory&& o) noexcept;
  HugeMemory(const HugeMemory&) = delete;
  HugeMemory& operator=(const HugeMemory&) = delete;

  char* data() const { return data_; }
  // The usable size (for a huge block, rounded up as allocated).
  size_t size() const { return size_; }
  bool mapped() const { return mapped_; }

 private:
  void release() noexcept;

  char* data_ = nullptr;
  size_t size_ = 0;
  bool mapped_ = false;
};

}  // namespace quvelon
