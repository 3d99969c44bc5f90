#pragma once
// A stable distance sort for the search and build candidate lists.

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "vector/hnsw.h"

namespace quvelon {

// Sorts by distance_before, equal distances keeping their order: what a stable
// sort gives, without its temporary buffer on every call once `order` is large
// enough. C is any candidate with a float `distance`.
template <typename C>
void sort_by_distance(std::vector<C>& v, std::vector<std::pair<C, uint32_t>>& order) {
  order.clear();
  for (uint32_t i = 0; i < v.size(); ++i) order.push_back({v[i], i});
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    if (distance_before(a.first.distance, b.first.distance)) return true;
    if (distance_before(b.first.distance, a.first.distance)) return false;
    return a.second < b.second;
  });
  for (size_t i = 0; i < v.size(); ++i) v[i] = order[i].first;
}

}  // namespace quvelon
