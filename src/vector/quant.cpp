#include "vector/quant.h"

#include <cmath>

namespace quvelon {

uint8_t quantize_u8_with(float x, float minimum, float inv_step) noexcept {
  float v = std::round((x - minimum) * inv_step);
  // Clamp before converting: a float outside the u8 range (or NaN) converted
  // to an integer is undefined.
  if (!(v > 0.0f)) return 0;  // negative, zero or NaN
  if (v >= 255.0f) return 255;
  return static_cast<uint8_t>(v);
}

void quantize_vector_u8(std::span<const float> v, float minimum, float step,
                        std::vector<uint8_t>& out) {
  const float inv = 1.0f / step;
  out.reserve(out.size() + v.size());
  for (float x : v) out.push_back(quantize_u8_with(x, minimum, inv));
}

}  // namespace quvelon
