// The wide paths of the kernels: eight f32 lanes with fused multiply-add, or
// sixteen codes widened to 16 bits. Only called after wide_kernels_available()
// said yes; compiled for AVX2 and FMA per function so that the rest of the
// library keeps the baseline instruction set.
//
// Order of summation (the same on every machine that runs this path): four
// accumulators of eight lanes, so that four fused multiply-adds are in flight
// instead of one waiting on the last. Whole blocks of 32 components go to the
// accumulators in turn (accumulator k, lane j takes component 32t + 8k + j,
// block t after block t - 1); the whole 8-component chunks after the last block
// go to accumulator 0; the accumulators are added as (a0 + a1) + (a2 + a3), the
// lanes of that sum left to right, and the tail follows one separately rounded
// term at a time. Every sum of squares (a cosine's norms) is taken in the same
// order as a dot product of the vector with itself, so a norm kept per vector
// equals the one the cosine kernel takes.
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

// The accumulation of the header: `Term` gives the 8-lane term of components
// [i, i + 8) that is added to an accumulator (one per quantity, `Q` of them).
template <int Q, class Term>
__attribute__((target("avx2,fma"), always_inline)) inline void accumulate(size_t n, Term term,
                                                                          float out[Q]) noexcept {
  __m256 acc[4][Q];
  for (auto& a : acc)
    for (auto& q : a) q = _mm256_setzero_ps();
  const size_t blocks = n & ~size_t{31};
  for (size_t i = 0; i < blocks; i += 32) {
    term(i, acc[0]);
    term(i + 8, acc[1]);
    term(i + 16, acc[2]);
    term(i + 24, acc[3]);
  }
  const size_t body = n & ~size_t{7};
  for (size_t i = blocks; i < body; i += 8) term(i, acc[0]);
  for (int q = 0; q < Q; ++q)
    out[q] = reduce_lanes(_mm256_add_ps(_mm256_add_ps(acc[0][q], acc[1][q]),
                                        _mm256_add_ps(acc[2][q], acc[3][q])));
}

}  // namespace

__attribute__((target("avx2,fma"))) float dot_f32_avx2(const float* a, const float* b,
                                                        size_t n) noexcept {
  float s;
  accumulate<1>(
      n,
      [&](size_t i, __m256* acc) __attribute__((target("avx2,fma"), always_inline)) {
        acc[0] = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc[0]);
      },
      &s);
  for (size_t i = n & ~size_t{7}; i < n; ++i) s += a[i] * b[i];
  return s;
}

__attribute__((target("avx2,fma"))) float l2_sq_f32_avx2(const float* a, const float* b,
                                                          size_t n) noexcept {
  float s;
  accumulate<1>(
      n,
      [&](size_t i, __m256* acc) __attribute__((target("avx2,fma"), always_inline)) {
        const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
        acc[0] = _mm256_fmadd_ps(d, d, acc[0]);
      },
      &s);
  for (size_t i = n & ~size_t{7}; i < n; ++i) {
    float d = a[i] - b[i];
    s += d * d;
  }
  return s;
}

__attribute__((target("avx2,fma"))) void cosine_sums_avx2(const float* a, const float* b,
                                                           size_t n, float out[3]) noexcept {
  accumulate<3>(
      n,
      [&](size_t i, __m256* acc) __attribute__((target("avx2,fma"), always_inline)) {
        const __m256 va = _mm256_loadu_ps(a + i);
        const __m256 vb = _mm256_loadu_ps(b + i);
        acc[0] = _mm256_fmadd_ps(va, vb, acc[0]);
        acc[1] = _mm256_fmadd_ps(va, va, acc[1]);
        acc[2] = _mm256_fmadd_ps(vb, vb, acc[2]);
      },
      out);
  for (size_t i = n & ~size_t{7}; i < n; ++i) {
    out[0] += a[i] * b[i];
    out[1] += a[i] * a[i];
    out[2] += b[i] * b[i];
  }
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
