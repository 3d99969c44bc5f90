#include "vector/build.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "vector/kernels.h"

namespace quvelon {
namespace {

using V = std::vector<float>;

DenseVectors random_dense(size_t n, size_t dim, uint32_t seed, VectorMap* map) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  DenseVectors d;
  for (size_t i = 0; i < n; ++i) {
    V v(dim);
    for (float& x : v) x = g(rng);
    const uint64_t id = i * 2654435761u + 17;
    d.add(id, v);
    if (map) map->insert_or_assign(id, v);
  }
  return d;
}

double recall(const HnswGraph& g, const VectorMap& map, Metric metric, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> gauss(0.0f, 1.0f);
  size_t hit = 0, total = 0;
  const size_t dim = map.begin()->second.size();
  for (int q = 0; q < 25; ++q) {
    V query(dim);
    for (float& x : query) x = gauss(rng);
    std::vector<Candidate> all;
    for (const auto& [id, v] : map) all.push_back({id, distance_f32(metric, query, v)});
    std::partial_sort(all.begin(), all.begin() + 10, all.end(), candidate_nearer);
    auto got = hnsw_search(g, query, 10, 64, metric);
    for (size_t i = 0; i < 10; ++i) {
      for (const Candidate& c : got) hit += c.node == all[i].node;
    }
    total += 10;
  }
  return static_cast<double>(hit) / static_cast<double>(total);
}

uint64_t max_level(const HnswGraph& g) {
  uint64_t top = 0;
  for (const auto& [id, lv] : g.nodes()) top = std::max<uint64_t>(top, lv.size() - 1);
  return top;
}

TEST(HnswBulkBuild, SettingsAndSmallShapes) {
  DenseVectors none;
  HnswGraph e = hnsw_build_dense(Metric::Cosine, none, 16, 200);
  EXPECT_TRUE(e.empty());
  EXPECT_FALSE(e.entry_point);
  EXPECT_EQ(e.m, 16u);
  EXPECT_EQ(e.m_max0, 32u);
  EXPECT_DOUBLE_EQ(e.level_mult, 0.36067376022224085);

  for (uint64_t m : {0u, 1u}) {
    HnswGraph g = hnsw_build_dense(Metric::L2, none, m, 200);
    EXPECT_EQ(g.m, 2u);
    EXPECT_EQ(g.m_max0, 4u);
    EXPECT_DOUBLE_EQ(g.level_mult, 1.4426950408889634);
  }

  DenseVectors one;
  one.add(0, V{1, 2});
  HnswGraph s = hnsw_build_dense(Metric::L2, one, 2, 10);
  EXPECT_EQ(*s.entry_point, (std::pair<uint64_t, uint64_t>{0, 4}));  // M 2: level 4
  EXPECT_EQ(s.nodes().at(0).size(), 5u);
}

TEST(HnswBulkBuild, SequentialBuildKeepsCapsAndFindsNeighboursForEveryMetric) {
  VectorMap map;
  DenseVectors d = random_dense(1500, 12, 3, &map);
  for (Metric metric : {Metric::Cosine, Metric::L2, Metric::Dot, Metric::L1}) {
    HnswGraph g = hnsw_build_dense(metric, d, 16, 100);
    ASSERT_EQ(g.size(), 1500u);
    for (const auto& [id, lv] : g.nodes()) {
      for (size_t lc = 0; lc < lv.size(); ++lc) {
        EXPECT_LE(lv[lc].size(), lc == 0 ? 32u : 16u);
        EXPECT_EQ(std::count(lv[lc].begin(), lv[lc].end(), id), 0) << "self link";
      }
    }
    // The entry is the lowest index of the highest level.
    EXPECT_EQ(g.entry_point->second, max_level(g));
    EXPECT_GE(recall(g, map, metric, 8), 0.9) << metric_name(metric);
  }
}

TEST(HnswBulkBuild, ZeroBreadthStillLinksEveryVector) {
  VectorMap map;
  DenseVectors d = random_dense(200, 4, 5, &map);
  HnswGraph g = hnsw_build_dense(Metric::L2, d, 16, 0);
  for (const auto& [id, lv] : g.nodes()) {
    if (id != g.entry_point->first) {
      EXPECT_FALSE(lv[0].empty());
    }
  }
}

// 4000 vectors take the parallel path. Its graph depends on thread timing, so
// compare what must not: the levels, the entry level, the caps on the levels
// above 0 that back-links cannot overfill, and the recall.
TEST(HnswBulkBuild, ParallelBuildMatchesSequentialQuality) {
  VectorMap map;
  DenseVectors d = random_dense(kHnswParallelThreshold, 8, 21, &map);
  HnswGraph par = hnsw_build_dense(Metric::L2, d, 8, 64);  // Auto: parallel at 4000
  HnswGraph seq = hnsw_build_dense(Metric::L2, d, 8, 64, BuildPath::Sequential);
  ASSERT_EQ(par.size(), seq.size());
  const HnswNodes par_nodes = par.nodes();
  for (const auto& [id, lv] : seq.nodes()) {
    ASSERT_EQ(par_nodes.at(id).size(), lv.size()) << id;
    for (const auto& list : par_nodes.at(id)) {
      EXPECT_EQ(std::count(list.begin(), list.end(), id), 0) << "self link";
      std::vector<uint64_t> sorted(list);
      std::sort(sorted.begin(), sorted.end());
      EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "repeat";
    }
  }
  EXPECT_EQ(par.entry_point->second, seq.entry_point->second);
  EXPECT_EQ(par.entry_point->second, max_level(par));
  const double rp = recall(par, map, Metric::L2, 99), rs = recall(seq, map, Metric::L2, 99);
  // Threads that insert side by side may not see each other's nodes, so the parallel
  // graph's recall moves with how the threads were scheduled (on a loaded machine down
  // to 0.91 where the sequential build gives 1.0): the floor is the promise.
  EXPECT_GE(rp, 0.9);
  EXPECT_GE(rs, 0.9);
  EXPECT_GE(rp, rs - 0.1);
}

// Clustered data: a list cut to its nearest links alone takes every link into
// the densest part of a cluster and leaves nodes that no list reaches. Every
// vector must find itself.
TEST(HnswBulkBuild, EveryVectorOfClusteredDataIsReachable) {
  std::mt19937 rng(26);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<V> centres(20, V(32));
  for (V& c : centres)
    for (float& x : c) x = g(rng);
  DenseVectors d;
  for (uint64_t i = 0; i < 4000; ++i) {
    V v = centres[i % centres.size()];
    for (float& x : v) x += 0.35f * g(rng);
    d.add(i, v);
  }
  for (BuildPath path : {BuildPath::Sequential, BuildPath::Parallel}) {
    HnswGraph graph = hnsw_build_dense(Metric::Cosine, d, 16, 100, path);
    size_t lost = 0;
    for (uint32_t i = 0; i < d.size(); ++i) {
      const std::span<const float> v(d.data.data() + d.offsets[i], d.offsets[i + 1] - d.offsets[i]);
      const auto w = graph.search(v, 1, 64, Metric::Cosine);
      lost += w.empty() || w[0].node != i;
    }
    EXPECT_LE(lost, d.size() / 100) << (path == BuildPath::Parallel ? "parallel" : "sequential");
  }
}

// Many threads linking into the same few lists at once: near-duplicate
// vectors around three points and small caps make every insertion cut the
// same crowded lists, so list rewrites race and some are read again and
// redone. Every list must come out whole: within its cap, no repeats, no self
// links, only nodes of the graph, each on a level its node has.
TEST(HnswBulkBuild, ContendedParallelBuildKeepsListsWhole) {
  std::mt19937 rng(4);
  std::uniform_real_distribution<float> jitter(-1e-3f, 1e-3f);
  const V points[3] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 1}};
  DenseVectors d;
  for (uint64_t i = 0; i < 6000; ++i) {
    V v = points[i % 3];
    if (i % 5 != 0)
      for (float& x : v) x += jitter(rng);
    d.add(1000 + i * 7, v);
  }
  for (Metric metric : {Metric::L2, Metric::Cosine}) {
    HnswGraph g = hnsw_build_dense(metric, d, 3, 40, BuildPath::Parallel);
    const HnswNodes nodes = g.nodes();
    ASSERT_EQ(nodes.size(), d.size());
    for (const auto& [id, lv] : nodes) {
      for (size_t lc = 0; lc < lv.size(); ++lc) {
        const auto& list = lv[lc];
        EXPECT_LE(list.size(), lc == 0 ? 6u : 3u) << id;
        std::vector<uint64_t> sorted(list);
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "repeat";
        for (uint64_t n : list) {
          EXPECT_NE(n, id) << "self link";
          const auto it = nodes.find(n);
          ASSERT_NE(it, nodes.end()) << n;
          EXPECT_GT(it->second.size(), lc) << "a link to a node without that level";
        }
      }
    }
  }
}

// Vectors of one field may differ in length: each keeps its own, and
// distances pair up to the shorter (no read past a short vector).
TEST(HnswBulkBuild, MixedLengthsPairUpToTheShorter) {
  DenseVectors d;
  d.add(1, V{1, 0, 0, 0});
  d.add(2, V{1});
  d.add(3, V{});
  d.add(4, V{0, 1, 0, 0, 5});
  for (BuildPath path : {BuildPath::Sequential, BuildPath::Parallel}) {
    HnswGraph g = hnsw_build_dense(Metric::L2, d, 16, 10, path);
    EXPECT_EQ(g.size(), 4u);
  }
}

}  // namespace
}  // namespace quvelon
