/*
 * Computes vector distances, sending each call either to the AVX2 kernels or to the scalar loops
 * below, by one processor check whose answer is cached in an atomic and shared by all threads. The
 * span functions cut both inputs to the shorter length before handing raw pointers on. Cosine
 * takes three sums on either path and finishes in one shared step, so zero norms and NaN are
 * treated alike.
 */
#include "vector/kernels.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace quvelon {

namespace {

// 0 unknown, 1 no wide path, 2 wide path. A race on the first call only
// repeats the detection.
std::atomic<int> g_wide{0};

int detect_wide() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  // libgcc reports avx2 only when the OS has enabled the 256-bit register
  // state (OSXSAVE and XCR0), so no separate xgetbv test is needed.
  bool ok = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return ok ? 2 : 1;
#else
  return 1;
#endif
}

inline bool wide() noexcept {
  // Relaxed order is enough: the integer publishes no other data, and racing threads store the
  // same answer.
  int w = g_wide.load(std::memory_order_relaxed);
  if (w == 0) {
    w = detect_wide();
    g_wide.store(w, std::memory_order_relaxed);
  }
  return w == 2;
}

// The wide kernels get bare pointers and one count, so this minimum is what keeps them from
// reading past the shorter span.
inline size_t paired(size_t a, size_t b) noexcept { return a < b ? a : b; }

}  // namespace

bool wide_kernels_available() noexcept { return wide(); }

namespace detail {

float cosine_from_sums(float dot, float norm_a, float norm_b) noexcept {
  return cosine_from_roots(dot, std::sqrt(norm_a), std::sqrt(norm_b));
}

}  // namespace detail

namespace scalar {

float dot_f32(FloatSpan a, FloatSpan b) noexcept {
  const size_t n = paired(a.size(), b.size());
  float s = 0.0f;
  for (size_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

float l2_sq_f32(FloatSpan a, FloatSpan b) noexcept {
  const size_t n = paired(a.size(), b.size());
  float s = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    float d = a[i] - b[i];
    s += d * d;
  }
  return s;
}

// Both norms cover only the paired components: for (3, 4) against (1), na is 9, not 25, and the
// distance is 0. A norm kept for a whole vector therefore fits only when the lengths match.
float cosine_distance_f32(FloatSpan a, FloatSpan b) noexcept {
  const size_t n = paired(a.size(), b.size());
  float dot = 0.0f, na = 0.0f, nb = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  return detail::cosine_from_sums(dot, na, nb);
}

uint32_t l2_sq_u8(std::span<const uint8_t> a, std::span<const uint8_t> b) noexcept {
  const size_t n = paired(a.size(), b.size());
  uint32_t s = 0;
  for (size_t i = 0; i < n; ++i) {
    // Widening to signed keeps negative differences: 0 - 255 gives -255, whose square 65025 fits
    // in int32_t. Only the unsigned sum can wrap.
    int32_t d = int32_t{a[i]} - int32_t{b[i]};
    s += static_cast<uint32_t>(d * d);
  }
  return s;
}

float dot_n(const float* a, const float* b, size_t n) noexcept {
  return dot_f32(FloatSpan(a, n), FloatSpan(b, n));
}
float l2_sq_n(const float* a, const float* b, size_t n) noexcept {
  return l2_sq_f32(FloatSpan(a, n), FloatSpan(b, n));
}

}  // namespace scalar

// The returned functions do no pairing, so both arrays must hold at least n components.
PairKernels pair_kernels() noexcept {
  if (wide()) return {&detail::dot_f32_avx2, &detail::l2_sq_f32_avx2};
  return {&scalar::dot_n, &scalar::l2_sq_n};
}

float dot_f32(FloatSpan a, FloatSpan b) noexcept {
  if (wide()) return detail::dot_f32_avx2(a.data(), b.data(), paired(a.size(), b.size()));
  return scalar::dot_f32(a, b);
}

float l2_sq_f32(FloatSpan a, FloatSpan b) noexcept {
  if (wide()) return detail::l2_sq_f32_avx2(a.data(), b.data(), paired(a.size(), b.size()));
  return scalar::l2_sq_f32(a, b);
}

float cosine_distance_f32(FloatSpan a, FloatSpan b) noexcept {
  if (wide()) {
    float sums[3];
    detail::cosine_sums_avx2(a.data(), b.data(), paired(a.size(), b.size()), sums);
    return detail::cosine_from_sums(sums[0], sums[1], sums[2]);
  }
  return scalar::cosine_distance_f32(a, b);
}

float l1_f32(FloatSpan a, FloatSpan b) noexcept {
  const size_t n = paired(a.size(), b.size());
  float s = 0.0f;
  for (size_t i = 0; i < n; ++i) s += std::fabs(a[i] - b[i]);
  return s;
}

float distance_f32(Metric metric, FloatSpan a, FloatSpan b) noexcept {
  switch (metric) {
    case Metric::Cosine: return cosine_distance_f32(a, b);
    case Metric::L2: return l2_sq_f32(a, b);
    // Negation puts larger products first: 5 becomes -5, nearer than -2 from a product of 2.
    case Metric::Dot: return -dot_f32(a, b);
    case Metric::L1: return l1_f32(a, b);
  }
  // Reached only when metric holds a value outside the four cases.
  return kMissingVectorDistance;
}

uint32_t l2_sq_u8(std::span<const uint8_t> a, std::span<const uint8_t> b) noexcept {
  if (wide()) return detail::l2_sq_u8_avx2(a.data(), b.data(), paired(a.size(), b.size()));
  return scalar::l2_sq_u8(a, b);
}

}  // namespace quvelon
