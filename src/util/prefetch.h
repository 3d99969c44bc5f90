// prefetch_line: asks the processor to start loading the cache line that holds
// an address, so that a later read of it does not wait. A prefetch never
// faults, whatever the address.
//
// On x86-64 the instruction is written out: g++ 12's dead-code elimination
// drops some __builtin_prefetch calls whose address comes out of a longer
// computation (a hash mixed and masked into a table index, for one).
#pragma once

namespace quvelon {

inline void prefetch_line(const void* p) {
#if defined(__x86_64__)
  asm volatile("prefetcht0 (%0)" : : "r"(p));
#else
  __builtin_prefetch(p);
#endif
}

}  // namespace quvelon
