// 8-bit codes: one unsigned byte per component, for the compact vector index's
// candidate pre-selection. An index keeps one minimum and one step for all its
// vectors; a component x has the code round((x - minimum) / step), halves away
// from zero, clamped to [0, 255]. Code vector i of a set lies at bytes
// [i * dims, (i + 1) * dims) of one flat array. The distance between codes is
// `l2_sq_u8` (vector/kernels.h).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quvelon {

// The code of one component with a precomputed reciprocal step `inv_step`
// (computed once per index, in f32). NaN gives 0, +inf 255, -inf 0.
uint8_t quantize_u8_with(float x, float minimum, float inv_step) noexcept;

// The code of one component (computes the reciprocal itself).
inline uint8_t quantize_u8(float x, float minimum, float step) noexcept {
  return quantize_u8_with(x, minimum, 1.0f / step);
}

// A whole vector, component by component, appended to `out`.
void quantize_vector_u8(std::span<const float> v, float minimum, float step,
                        std::vector<uint8_t>& out);

}  // namespace quvelon
