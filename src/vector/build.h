// The bulk HNSW build: a whole graph from a field's vectors in one call.
//
// The vectors are gathered once into a flat f32 array and numbered 0..n-1 in
// the caller's order; index i becomes slot i of the graph, which the builder
// links in place in the graph's own list arrays. Index i draws its level with
// `draw_level(ids[i], i, 1 / ln M)`, so the levels depend only on the
// numbering, the node ids and M.
//
// Below `kHnswParallelThreshold` vectors the build runs on the calling thread
// and keeps every list within its cap. From the threshold on, indices 1..n-1
// are inserted on the oneTBB worker pool while the caller waits: each index
// has a version over its neighbour lists (a sequence lock: readers copy a
// list and check the version, a writer replaces a list only from the version
// it read it under, so a cut's distances are measured with no lock held) and
// the entry point has a spin lock; a thread never holds two at once, so there
// is no lock order. Every list stays within its cap on both paths. The
// parallel graph depends on thread timing; its quality, not its shape, is
// what stays fixed.
//
// Each vector keeps its own length: distances pair components up to the
// shorter vector, as everywhere else, so a field whose vectors differ in
// length builds without reading past any of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "plan/metric.h"
#include "vector/hnsw.h"

namespace quvelon {

inline constexpr size_t kHnswParallelThreshold = 4000;

// Vectors gathered for a build: vector i is data[offsets[i], offsets[i+1]).
struct DenseVectors {
  std::vector<float> data;
  std::vector<size_t> offsets{0};
  std::vector<uint64_t> ids;

  size_t size() const { return ids.size(); }
  void add(uint64_t id, std::span<const float> v) {
    ids.push_back(id);
    data.insert(data.end(), v.begin(), v.end());
    offsets.push_back(data.size());
  }
};

enum class BuildPath { Auto, Sequential, Parallel };

// The graph over `vectors` with M = max(m, 2), caps M (2M on level 0) and
// search breadth `ef_construction` (no lower bound). `path` forces a path for
// tests; Auto picks by the threshold.
HnswGraph hnsw_build_dense(Metric metric, const DenseVectors& vectors, uint64_t m,
                           uint64_t ef_construction, BuildPath path = BuildPath::Auto);

}  // namespace quvelon
