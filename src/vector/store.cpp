#include "vector/store.h"

#include "vector/kernels.h"

namespace quvelon {

std::optional<std::pair<uint64_t, float>> vector_distance(const VectorMap& map,
                                                          std::span<const float> query,
                                                          Metric metric, uint64_t id) {
  auto it = map.find(id);
  if (it == map.end()) return std::nullopt;
  // Read in place: the stored vector outlives the call.
  return std::pair{id, distance_f32(metric, query, it->second)};
}

std::optional<std::pair<uint64_t, float>> cosine_to_node(const VectorMap& map,
                                                         std::span<const float> query,
                                                         uint64_t id) {
  auto it = map.find(id);
  if (it == map.end()) return std::nullopt;
  return std::pair{id, cosine_distance_f32(query, it->second)};
}

}  // namespace quvelon
