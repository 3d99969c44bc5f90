// The scans over string bytes: "plain" bytes, shared by the JSON reader and
// the write path's quick document check (printable ASCII other than `"` and
// `\`, the bytes a string can hold that need neither decoding nor
// validation), and the bytes the JSON writer copies without an escape.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quvelon::json {

namespace plain_detail {

// The first byte at or after `p` (before `end`) that is a control byte, `"`
// or `\`, or (unless kPassHigh) 0x80..0xFF; `end` when there is none.
// Sixteen bytes at a time where SSE2 is there (every x86-64), then eight:
// the lowest flagged byte of a word is exact (the borrow trick only misfires
// above a true hit). Loads never reach past `end`.
template <bool kPassHigh>
inline const char* skip_until_special(const char* p, const char* end) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
#if defined(__SSE2__)
  {
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i below_space = _mm_set1_epi8(0x1F);
    while (end - p >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      // As signed bytes, 0x80..0xFF are negative: the signed compare flags
      // them together with the control bytes; the unsigned test (min(v, 0x1F)
      // == v) flags the control bytes alone.
      const __m128i low = kPassHigh ? _mm_cmpeq_epi8(_mm_min_epu8(v, below_space), v)
                                    : _mm_cmplt_epi8(v, space);
      const __m128i bad = _mm_or_si128(
          low, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
      const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(bad));
      if (mask != 0) return p + std::countr_zero(mask);
      p += 16;
    }
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    while (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      const uint64_t lt20 = (w - kOnes * 0x20) & ~w;
      const uint64_t q = w ^ (kOnes * '"');
      const uint64_t bs = w ^ (kOnes * '\\');
      const uint64_t high = kPassHigh ? 0 : w;
      const uint64_t hits = (lt20 | ((q - kOnes) & ~q) | ((bs - kOnes) & ~bs) | high) & kHigh;
      if (hits != 0) return p + (std::countr_zero(hits) >> 3);
      p += 8;
    }
  }
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == '"' || c == '\\' || (!kPassHigh && c >= 0x80)) return p;
    ++p;
  }
  return p;
}

}  // namespace plain_detail

// The first byte at or after `p` (before `end`) that is not plain, or `end`.
inline const char* skip_plain(const char* p, const char* end) {
  return plain_detail::skip_until_special<false>(p, end);
}

// The first byte at or after `p` (before `end`) that a JSON string must
// escape (a control byte, `"` or `\`), or `end`: other bytes, UTF-8 ones
// among them, are written as they are.
inline const char* skip_unescaped(const char* p, const char* end) {
  return plain_detail::skip_until_special<true>(p, end);
}

}  // namespace quvelon::json
