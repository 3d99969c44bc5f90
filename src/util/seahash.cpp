/*
 * Computes SeaHash by mixing little-endian words into four lanes in turn, then folding the lanes
 * and the input length into one value.
 */
#include "util/seahash.h"

#include <bit>
#include <cstring>

namespace quvelon {
namespace {

constexpr uint64_t kPrime = 0x6eed0e9da4d94a4fULL;

inline uint64_t diffuse(uint64_t x) noexcept {
  x *= kPrime;
  // The top four bits choose how far the high half is shifted, 0 to 15 places, so the shift itself
  // depends on the data.
  const uint64_t a = x >> 32;
  const uint64_t b = x >> 60;
  x ^= a >> b;
  x *= kPrime;
  return x;
}

inline uint64_t load_le64(const unsigned char* p) noexcept {
  uint64_t v;
  std::memcpy(&v, p, 8);
  // Makes big-endian machines produce the same hash.
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

}  // namespace

uint64_t seahash(std::string_view bytes) noexcept {
  uint64_t a = 0x16f11fe89b0d677cULL;
  uint64_t b = 0xb480a793d8e6c86cULL;
  uint64_t c = 0x6fe2e5aaf078ebc9ULL;
  uint64_t d = 0x14f994a4c5259381ULL;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  // Four lanes take 8-byte little-endian words in turn.
  for (; i + 32 <= n; i += 32) {
    a = diffuse(a ^ load_le64(p + i));
    b = diffuse(b ^ load_le64(p + i + 8));
    c = diffuse(c ^ load_le64(p + i + 16));
    d = diffuse(d ^ load_le64(p + i + 24));
  }
  // The remaining words (the last one zero-padded) continue the rotation.
  while (i < n) {
    uint64_t w = 0;
    const size_t k = n - i < 8 ? n - i : 8;
    for (size_t j = 0; j < k; ++j) w |= uint64_t(p[i + j]) << (8 * j);
    // Shifting the lanes down lets each next word meet the lane whose turn it is.
    const uint64_t na = diffuse(a ^ w);
    a = b;
    b = c;
    c = d;
    d = na;
    i += k;
  }
  // The length separates inputs that zero-padding makes alike, such as "a" and "a" followed by a
  // zero byte.
  return diffuse(a ^ b ^ c ^ d ^ uint64_t(n));
}

}  // namespace quvelon
