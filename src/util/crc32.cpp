#include "util/crc32.h"

#include <zlib.h>

#include <cstddef>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quvelon {

namespace {

uint32_t zlib_crc(uint32_t crc, const char* p, size_t n) noexcept {
  // crc32_z takes a size_t length, so inputs past 4 GiB need no chunking.
  return static_cast<uint32_t>(::crc32_z(crc, reinterpret_cast<const Bytef*>(p), n));
}

#if defined(__x86_64__)

// Carry-less multiplication folding for long inputs (the log, the data files
// an open checks), several times faster than the table-driven routine. It
// computes the same CRC: the raw (uninverted) remainder over whole 16-byte
// blocks, at least 64 bytes of them; zlib's routine takes the rest.
// Constants: x^(4*128+32), x^(4*128-32), x^(128+32), x^(128-32), x^64 mod P
// (bit-reflected), then the reflected polynomial and its Barrett quotient.
[[gnu::target("pclmul,sse4.1")]] inline __m128i load(const char* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// x's two halves carried forward by the distances in k, added to `next`.
[[gnu::target("pclmul,sse4.1")]] inline __m128i fold(__m128i x, __m128i k, __m128i next) {
  const __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
  const __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

[[gnu::target("pclmul,sse4.1")]] uint32_t fold_blocks(uint32_t crc, const char* p,
                                                        size_t n) noexcept {
  const __m128i k1k2 = _mm_set_epi64x(0x1c6e41596LL, 0x154442bd4LL);
  const __m128i k3k4 = _mm_set_epi64x(0x0ccaa009eLL, 0x1751997d0LL);
  const __m128i k5 = _mm_set_epi64x(0, 0x163cd6124LL);
  const __m128i poly = _mm_set_epi64x(0x1F7011641LL, 0x1DB710641LL);
  const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);

  __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x2 = load(p + 16);
  __m128i x3 = load(p + 32);
  __m128i x4 = load(p + 48);
  p += 64;
  n -= 64;
  for (; n >= 64; n -= 64, p += 64) {
    x1 = fold(x1, k1k2, load(p));
    x2 = fold(x2, k1k2, load(p + 16));
    x3 = fold(x3, k1k2, load(p + 32));
    x4 = fold(x4, k1k2, load(p + 48));
  }
  x1 = fold(x1, k3k4, x2);
  x1 = fold(x1, k3k4, x3);
  x1 = fold(x1, k3k4, x4);
  for (; n >= 16; n -= 16, p += 16) x1 = fold(x1, k3k4, load(p));

  // 128 bits to 64.
  __m128i x2r = _mm_srli_si128(x1, 8);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(x1, k3k4, 0x10), x2r);
  // 64 bits to 32.
  x2r = _mm_srli_si128(x1, 4);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, mask32), k5, 0x00), x2r);
  // Barrett reduction.
  x2r = x1;
  x1 = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), poly, 0x10);
  x1 = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), poly, 0x00);
  x1 = _mm_xor_si128(x1, x2r);
  return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

bool has_clmul() noexcept {
  static const bool yes = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return yes;
}

#endif

// Below this many bytes the table routine is as quick.
constexpr size_t kFoldMin = 256;

}  // namespace

uint32_t crc32_extend(uint32_t crc, std::string_view bytes) noexcept {
  const char* p = bytes.data();
  size_t n = bytes.size();
#if defined(__x86_64__)
  if (n >= kFoldMin && has_clmul()) {
    const size_t whole = n & ~size_t{15};
    // zlib's value is the complement of the raw remainder, before and after.
    crc = ~fold_blocks(~crc, p, whole);
    p += whole;
    n -= whole;
  }
#endif
  return zlib_crc(crc, p, n);
}

uint32_t crc32(std::string_view bytes) noexcept { return crc32_extend(0, bytes); }

}  // namespace quvelon
