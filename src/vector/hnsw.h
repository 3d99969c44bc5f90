// HnswGraph: the hierarchical navigable small-world graph of one vector field,
// over node ids.
//
// The graph holds ids only, never vectors or distances: every distance is
// taken between vectors looked up by node id in a field's vector map that the
// caller hands in, with the metric the caller passes (the engine keeps it in
// `hnsw_metrics`, beside the graph). Entry i of a node's level list holds its
// neighbours on level i; a node of level L has L + 1 lists.
//
// Invariants: every list that `insert` creates or touches ends with at most
// `m_max0` ids on level 0 and `m` on higher levels; `entry_point` is absent
// only while `nodes` is empty, and an insertion never lowers its level.
//
// Ordering of search candidates: by distance, nearer first; equal distances
// by node id in reverse (the larger id counts as nearer). A NaN distance counts
// as further than every number, so that the order stays a strict weak order.
//
// Threads: `insert` and `remove` need the graph to themselves; `search_layer`
// only reads the graph and the map, so concurrent searches need no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "plan/metric.h"
#include "vector/store.h"

namespace quvelon {

// Settings of a graph built from scratch by the keyed build and of a new graph
// made by a vector write with no recorded parameters.
inline constexpr uint64_t kHnswDefaultM = 16;
inline constexpr uint64_t kHnswDefaultEfConstruction = 200;

using HnswLevels = std::vector<std::vector<uint64_t>>;
using HnswNodes = absl::flat_hash_map<uint64_t, HnswLevels>;

struct HnswGraph {
  uint64_t m = kHnswDefaultM;
  uint64_t m_max0 = 2 * kHnswDefaultM;
  double level_mult = 0.0;  // 1 / ln m
  HnswNodes nodes;
  std::optional<std::pair<uint64_t, uint64_t>> entry_point;  // (node id, level)

  // An empty graph with `m` (raised to 2 at least), `m_max0` = 2 m and
  // `level_mult` = 1 / ln m.
  static HnswGraph with_m(uint64_t m);

  // Adds (or re-adds) `id` with vector `q`. `vectors` must hold the vector of
  // every node already in the graph. A re-added id gets fresh lists; other
  // nodes keep their links to it.
  void insert(uint64_t id, std::span<const float> q, const VectorMap& vectors,
              uint64_t ef_construction, Metric metric);
  // Takes `id` out, with the links of the nodes it listed; moves the entry
  // point when it was `id`. Links held one-way by other nodes remain.
  void remove(uint64_t id);
};

struct Candidate {
  uint64_t node = 0;
  float distance = 0.0f;
};

// The candidate order of the header comment: true when `a` is nearer than `b`.
bool candidate_nearer(const Candidate& a, const Candidate& b) noexcept;
// Heap orders over `candidate_nearer`: with std::push_heap, `FurtherFirst` keeps
// the furthest candidate at the front (results), `NearerFirst` the nearest
// (candidates still to visit).
struct FurtherFirst {
  bool operator()(const Candidate& a, const Candidate& b) const noexcept {
    return candidate_nearer(a, b);
  }
};
struct NearerFirst {
  bool operator()(const Candidate& a, const Candidate& b) const noexcept {
    return candidate_nearer(b, a);
  }
};
// Distance order for the stable sorts: a before b only when a's distance is
// smaller; NaN distances go last.
bool distance_before(float a, float b) noexcept;

// The level of a new node: a pure function of its id and the graph's node
// count at the moment of the draw (so replaying insertions draws alike).
uint64_t draw_level(uint64_t node_id, uint64_t node_count, double level_mult) noexcept;

// Beam search on one level from `entry`: at most ef results (for ef >= 1),
// nearest first; empty only when the entry has no vector.
std::vector<Candidate> search_layer(std::span<const float> query, uint64_t entry, uint64_t ef,
                                    uint64_t level, const HnswNodes& nodes,
                                    const VectorMap& vectors, Metric metric);

// The neighbour-selection heuristic: candidates sorted nearest first, their
// distances to the node being linked; at most m ids.
std::vector<uint64_t> select_neighbors_keyed(const std::vector<Candidate>& candidates, uint64_t m,
                                             const VectorMap& vectors, Metric metric);

// A graph with the default settings holding every vector of the map, inserted
// in the map's iteration order (so not reproducible between runs).
HnswGraph hnsw_build_keyed(const VectorMap& vectors, Metric metric);

// A k-nearest search as the query pipeline runs it: breadth 1 down to level 1,
// then `ef` (at least k) on level 0; the first k ids, nearest first. Empty when
// the graph has no entry point.
std::vector<Candidate> hnsw_search(const HnswGraph& graph, const VectorMap& vectors,
                                   std::span<const float> query, uint64_t k, uint64_t ef,
                                   Metric metric);

}  // namespace quvelon
