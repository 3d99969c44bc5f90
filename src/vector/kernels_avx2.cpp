// The wide paths of the kernels: eight f32 lanes with fused multiply-add, or
// sixteen codes widened to 16 bits. Only called after wide_kernels_available()
// said yes; compiled for AVX2 and FMA per function so that the rest of the
// library keeps the baseline instruction set.
//
// Order of summation (the same on every machine that runs this path): one
// accumulator, lane j takes components j, j+8, ... in order with one rounding
// per fused step; the lanes are then added left to right; the tail follows one
// separately rounded term at a time.
#include "vector/kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

namespace quvelon::detail {

namespace {

__attribute__((target("avx2,fma"))) inline float reduce_lanes(__m256 v) noexcept {
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, v);
  float s = lanes[0];
  for (int j = 1; j < 8; ++j) s += lanes[j];
  return s;
}

}  // namespace

__attribute__((target("avx2,fma"))) float dot_f32_avx2(const float* a, const float* b,
                                                        size_t n) noexcept {
  __m256 acc = _mm256_setzero_ps();
  const size_t body = n & ~size_t{7};
  for (size_t i = 0; i < body; i += 8) {
    acc = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc);
  }
  float s = reduce_lanes(acc);
  for (size_t i = body; i < n; ++i) s += a[i] * b[i];
  return s;
}

__attribute__((target("avx2,fma"))) float l2_sq_f32_avx2(const float* a, const float* b,
                                                          size_t n) noexcept {
  __m256 acc = _mm256_setzero_ps();
  const size_t body = n & ~size_t{7};
  for (size_t i = 0; i < body; i += 8) {
    __m256 d = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
    acc = _mm256_fmadd_ps(d, d, acc);
  }
  float s = reduce_lanes(acc);
  for (size_t i = body; i < n; ++i) {
    float d = a[i] - b[i];
    s += d * d;
  }
  return s;
}

__attribute__((target("avx2,fma"))) void cosine_sums_avx2(const float* a, const float* b,
                                                           size_t n, float out[3]) noexcept {
  __m256 dot = _mm256_setzero_ps();
  __m256 na = _mm256_setzero_ps();
  __m256 nb = _mm256_setzero_ps();
  const size_t body = n & ~size_t{7};
  for (size_t i = 0; i < body; i += 8) {
    __m256 va = _mm256_loadu_ps(a + i);
    __m256 vb = _mm256_loadu_ps(b + i);
    dot = _mm256_fmadd_ps(va, vb, dot);
    na = _mm256_fmadd_ps(va, va, na);
    nb = _mm256_fmadd_ps(vb, vb, nb);
  }
  float d = reduce_lanes(dot), sa = reduce_lanes(na), sb = reduce_lanes(nb);
  for (size_t i = body; i < n; ++i) {
    d += a[i] * b[i];
    sa += a[i] * a[i];
    sb += b[i] * b[i];
  }
  out[0] = d;
  out[1] = sa;
  out[2] = sb;
}

__attribute__((target("avx2"))) uint32_t l2_sq_u8_avx2(const uint8_t* a, const uint8_t* b,
                                                       size_t n) noexcept {
  // Differences fit in 16 bits; madd adds adjacent squared pairs into 32-bit
  // lanes, whose wrapping sum equals the scalar u32 sum.
  __m256i acc = _mm256_setzero_si256();
  const size_t body = n & ~size_t{15};
  for (size_t i = 0; i < body; i += 16) {
    __m256i va = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)));
    __m256i vb = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
    __m256i d = _mm256_sub_epi16(va, vb);
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(d, d));
  }
  alignas(32) uint32_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc);
  uint32_t s = 0;
  for (uint32_t v : lanes) s += v;
  for (size_t i = body; i < n; ++i) {
    int32_t d = int32_t{a[i]} - int32_t{b[i]};
    s += static_cast<uint32_t>(d * d);
  }
  return s;
}

}  // namespace quvelon::detail

#else

namespace quvelon::detail {
float dot_f32_avx2(const float*, const float*, size_t) noexcept { return 0.0f; }
float l2_sq_f32_avx2(const float*, const float*, size_t) noexcept { return 0.0f; }
void cosine_sums_avx2(const float*, const float*, size_t, float out[3]) noexcept {
  out[0] = out[1] = out[2] = 0.0f;
}
uint32_t l2_sq_u8_avx2(const uint8_t*, const uint8_t*, size_t) noexcept { return 0; }
}  // namespace quvelon::detail

#endif
