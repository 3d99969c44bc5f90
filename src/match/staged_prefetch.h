// A loop over items whose reads miss the cache in two dependent steps (a hash table's
// bucket, then the record the bucket points at): each item's first load is asked for two
// strides ahead of its use and its second load one stride ahead, so that both have
// arrived when the item is used and the misses of neighbouring items overlap.
#pragma once

#include <cstddef>

namespace quvelon {

// Calls first(i), then later second(i), then use(i), for every i in [0, n) in order;
// first and second only prefetch (they change nothing a use reads).
template <typename First, typename Second, typename Use>
void staged_prefetch_loop(size_t n, First&& first, Second&& second, Use&& use) {
  constexpr size_t kStride = 8;
  for (size_t i = 0; i < n && i < 2 * kStride; ++i) first(i);
  for (size_t i = 0; i < n && i < kStride; ++i) second(i);
  for (size_t i = 0; i < n; ++i) {
    if (i + 2 * kStride < n) first(i + 2 * kStride);
    if (i + kStride < n) second(i + kStride);
    use(i);
  }
}

}  // namespace quvelon
