// The scan over "plain" string bytes shared by the JSON reader and the write
// path's quick document check: printable ASCII other than `"` and `\`, the
// bytes a string can hold that need neither decoding nor validation.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace quvelon::json {

// The first byte at or after `p` (before `end`) that is not plain, or `end`.
// Eight bytes at a time; the lowest flagged byte of a word is exact (the
// borrow trick only misfires above a true hit).
inline const char* skip_plain(const char* p, const char* end) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  if constexpr (std::endian::native == std::endian::little) {
    while (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      const uint64_t lt20 = (w - kOnes * 0x20) & ~w;
      const uint64_t q = w ^ (kOnes * '"');
      const uint64_t bs = w ^ (kOnes * '\\');
      const uint64_t hits = (lt20 | ((q - kOnes) & ~q) | ((bs - kOnes) & ~bs) | w) & kHigh;
      if (hits != 0) return p + (std::countr_zero(hits) >> 3);
      p += 8;
    }
  }
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) return p;
    ++p;
  }
  return p;
}

}  // namespace quvelon::json
