// Distance kernels: every vector comparison of the engine goes through these.
//
// A vector is a contiguous run of f32 components of any length (0 included).
// Every kernel pairs components up to the shorter of its two inputs and ignores
// the rest of the longer one. Smaller distances are nearer for every metric;
// the Dot distance is the negated dot product.
//
// Two paths give the same answers up to floating-point rounding: a wide path
// (eight f32 lanes, fused multiply-add) used when the processor has AVX2 and
// FMA enabled, and a scalar path (one running f32 sum per quantity, terms added
// in index order). The wide path's order of summation is fixed: lane j sums
// components j, j+8, ... with fused multiply-adds, the lanes are added left to
// right, then the tail is added one separately rounded term at a time. So a
// given machine always gives the same bits for the same inputs.
//
// The kernels are pure: no state (besides the cached processor answer), no
// allocation, no failure. Any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "plan/metric.h"

namespace quvelon {

using FloatSpan = std::span<const float>;

float dot_f32(FloatSpan a, FloatSpan b) noexcept;
// Sum of (a[i] - b[i])^2, no square root.
float l2_sq_f32(FloatSpan a, FloatSpan b) noexcept;
// 1 - cos(a, b) in [0, 2]; exactly 1 when a norm is 0; 2 when the cosine is NaN.
float cosine_distance_f32(FloatSpan a, FloatSpan b) noexcept;
// Sum of |a[i] - b[i]| (scalar path only).
float l1_f32(FloatSpan a, FloatSpan b) noexcept;

// The distance of `metric` between a and b, on the wide path when available
// (plan/metric.h's `metric_distance` is the scalar form of the same values).
float distance_f32(Metric metric, FloatSpan a, FloatSpan b) noexcept;

// Sum of squared differences of two 8-bit code vectors, in wrapping u32
// arithmetic (exact below 66,052 components).
uint32_t l2_sq_u8(std::span<const uint8_t> a, std::span<const uint8_t> b) noexcept;

// Dot product and sum of squared differences of the first n components, as
// dot_f32 and l2_sq_f32 compute them; the pair picked once for this processor.
struct PairKernels {
  float (*dot)(const float* a, const float* b, size_t n) noexcept;
  float (*l2_sq)(const float* a, const float* b, size_t n) noexcept;
};
PairKernels pair_kernels() noexcept;

// Whether the wide paths run on this processor (detected once, cached).
bool wide_kernels_available() noexcept;

// The scalar paths, always available (tests compare the two paths).
namespace scalar {
float dot_f32(FloatSpan a, FloatSpan b) noexcept;
float l2_sq_f32(FloatSpan a, FloatSpan b) noexcept;
float cosine_distance_f32(FloatSpan a, FloatSpan b) noexcept;
uint32_t l2_sq_u8(std::span<const uint8_t> a, std::span<const uint8_t> b) noexcept;
float dot_n(const float* a, const float* b, size_t n) noexcept;
float l2_sq_n(const float* a, const float* b, size_t n) noexcept;
}  // namespace scalar

namespace detail {
// The wide paths (kernels_avx2.cpp); callers must check wide_kernels_available.
float dot_f32_avx2(const float* a, const float* b, size_t n) noexcept;
float l2_sq_f32_avx2(const float* a, const float* b, size_t n) noexcept;
// Writes dot, norm of a, norm of b.
void cosine_sums_avx2(const float* a, const float* b, size_t n, float out[3]) noexcept;
uint32_t l2_sq_u8_avx2(const uint8_t* a, const uint8_t* b, size_t n) noexcept;
// 1 - c clamped, from the three sums (shared by both paths).
float cosine_from_sums(float dot, float norm_a, float norm_b) noexcept;
// The same from the square roots of the two sums of squares (which callers
// may keep per vector): cosine_from_roots(d, sqrt(a), sqrt(b)) equals
// cosine_from_sums(d, a, b) bit for bit.
// Inline: the graph searches call it once per distance.
inline float cosine_from_roots(float dot, float root_a, float root_b) noexcept {
  // Exact comparison: a root is 0 only for a sum of 0; a NaN root is not 0
  // and gives NaN, clamped below to -1.
  if (root_a == 0.0f || root_b == 0.0f) return 1.0f;
  float c = dot / (root_a * root_b);
  if (!(c >= -1.0f)) c = -1.0f;  // below -1, or NaN
  if (c > 1.0f) c = 1.0f;
  return 1.0f - c;
}
}  // namespace detail

}  // namespace quvelon
