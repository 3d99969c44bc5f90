// VectorStore: the engine's vectors of vector fields, field name -> (node id ->
// f32 vector). Both maps are unordered. The store is keyed by the field name
// alone: nodes of different collections that use one field name share one
// vector map (and one graph); node ids keep them apart. A vector may have any
// length, and the vectors of one field need not agree (the kernels pair up to
// the shorter). The store holds vectors under ids whether or not a node with
// that id exists.
//
// The per-node helpers below only read a field's map.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/string_view.h"
#include "plan/metric.h"

namespace quvelon {

using VectorMap = absl::flat_hash_map<uint64_t, std::vector<float>>;
using VectorStore = absl::flat_hash_map<std::string, VectorMap>;

// The heterogeneous lookup key of the maps keyed by field name (absl's own
// string_view type is distinct from std::string_view in this build).
inline absl::string_view field_key(std::string_view field) noexcept {
  return {field.data(), field.size()};
}

// (id, distance of `metric` between `query` and the stored vector of `id`), or
// nothing when the map has no vector for `id`. Shaped for mapping a list of ids
// to scored pairs while dropping the ids without a vector.
std::optional<std::pair<uint64_t, float>> vector_distance(const VectorMap& map,
                                                          std::span<const float> query,
                                                          Metric metric, uint64_t id);
// As vector_distance with the cosine distance.
std::optional<std::pair<uint64_t, float>> cosine_to_node(const VectorMap& map,
                                                         std::span<const float> query,
                                                         uint64_t id);

}  // namespace quvelon
