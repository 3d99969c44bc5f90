#include "vector/hnsw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "vector/build.h"
#include "vector/kernels.h"

namespace quvelon {
namespace {

using V = std::vector<float>;
const double kMult16 = 1.0 / std::log(16.0);
const double kMult2 = 1.0 / std::log(2.0);

std::vector<V> random_vectors(size_t n, size_t dim, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<V> out(n, V(dim));
  for (auto& v : out)
    for (float& x : v) x = g(rng);
  return out;
}

// The k nearest ids by exhaustive scan.
std::vector<uint64_t> brute_force(const VectorMap& map, const V& q, size_t k, Metric metric) {
  std::vector<Candidate> all;
  for (const auto& [id, v] : map) all.push_back({id, distance_f32(metric, q, v)});
  std::sort(all.begin(), all.end(), candidate_nearer);
  std::vector<uint64_t> ids;
  for (size_t i = 0; i < k && i < all.size(); ++i) ids.push_back(all[i].node);
  return ids;
}

double recall(const HnswGraph& g, const VectorMap& map, const std::vector<V>& queries, size_t k,
              uint64_t ef, Metric metric) {
  size_t hit = 0, total = 0;
  for (const V& q : queries) {
    auto truth = brute_force(map, q, k, metric);
    auto got = hnsw_search(g, map, q, k, ef, metric);
    EXPECT_EQ(got.size(), k);
    for (const Candidate& c : got) hit += std::count(truth.begin(), truth.end(), c.node);
    total += truth.size();
  }
  return static_cast<double>(hit) / static_cast<double>(total);
}

void expect_caps(const HnswGraph& g) {
  for (const auto& [id, levels] : g.nodes) {
    for (size_t lc = 0; lc < levels.size(); ++lc) {
      EXPECT_LE(levels[lc].size(), lc == 0 ? g.m_max0 : g.m) << id << " level " << lc;
    }
  }
}

TEST(HnswLevels, DrawIsAFunctionOfIdAndCount) {
  EXPECT_EQ(draw_level(0, 0, kMult16), 1u);
  EXPECT_EQ(draw_level(1, 0, kMult16), 0u);
  EXPECT_EQ(draw_level(42, 7, kMult16), 0u);
  EXPECT_EQ(draw_level(0, 1, kMult16), 0u);
  EXPECT_EQ(draw_level(0, 0, kMult2), 4u);
  EXPECT_EQ(draw_level(1, 0, kMult2), 3u);
  // A scale no graph of m >= 2 has saturates instead of overflowing.
  EXPECT_EQ(draw_level(0, 0, 1e300), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(draw_level(0, 0, std::nan("")), 0u);
}

TEST(HnswCandidates, EqualDistancesOrderByIdInReverseAndNanIsFurthest) {
  Candidate a{1, 0.5f}, b{2, 0.5f}, c{3, 0.25f}, nan{9, std::nanf("")};
  EXPECT_TRUE(candidate_nearer(b, a));  // larger id counts as nearer
  EXPECT_FALSE(candidate_nearer(a, b));
  EXPECT_TRUE(candidate_nearer(c, b));
  EXPECT_TRUE(candidate_nearer(a, nan));
  EXPECT_FALSE(candidate_nearer(nan, a));
  EXPECT_TRUE(distance_before(1.0f, std::nanf("")));
  EXPECT_FALSE(distance_before(std::nanf(""), 1.0f));
}

TEST(HnswSelect, FewCandidatesAreTakenAsGivenAndTheHeuristicFillsFromDiscarded) {
  VectorMap map;
  // Fewer than m: every id in order, even one without a vector.
  EXPECT_EQ(select_neighbors_keyed({{5, 1}, {77, 2}}, 2, map, Metric::L2),
            (std::vector<uint64_t>{5, 77}));
  // Linked node at 0; candidates 1, 2, 3 on a line at 1, 1.1, 1.2: 2 and 3 are
  // closer to 1 than to the origin, so 1 is kept and they fill up in order.
  map[1] = V{1};
  map[2] = V{1.1f};
  map[3] = V{1.2f};
  map[4] = V{-1};
  std::vector<Candidate> cs{{1, 1}, {4, 1}, {2, 1.21f}, {3, 1.44f}};
  EXPECT_EQ(select_neighbors_keyed(cs, 3, map, Metric::L2), (std::vector<uint64_t>{1, 4, 2}));
  // A candidate exactly as far from a kept node as from the linked node stays.
  VectorMap eq;
  eq[1] = V{1};
  eq[2] = V{2};
  eq[3] = V{5};
  std::vector<Candidate> ce{{1, 1}, {2, 1}, {3, 25}};
  EXPECT_EQ(select_neighbors_keyed(ce, 2, eq, Metric::L2), (std::vector<uint64_t>{1, 2}));
}

TEST(HnswSearch, BreadthOneGivesOneAndAnEntryWithoutVectorGivesNothing) {
  VectorMap map;
  for (uint64_t i = 1; i <= 20; ++i) map[i] = V{static_cast<float>(i), 0};
  HnswGraph g = hnsw_build_keyed(map, Metric::L2);
  auto w = search_layer(V{3, 0}, g.entry_point->first, 1, 0, g.nodes, map, Metric::L2);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_TRUE(search_layer(V{3, 0}, 999, 10, 0, g.nodes, map, Metric::L2).empty());
  auto all = search_layer(V{3, 0}, g.entry_point->first, 50, 0, g.nodes, map, Metric::L2);
  ASSERT_EQ(all.size(), 20u);
  EXPECT_EQ(all.front().node, 3u);
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](const Candidate& a, const Candidate& b) {
    return a.distance < b.distance;
  }));
}

TEST(HnswGraphShape, EmptyAndSingleBuilds) {
  HnswGraph g = hnsw_build_keyed(VectorMap{}, Metric::Cosine);
  EXPECT_EQ(g.m, 16u);
  EXPECT_EQ(g.m_max0, 32u);
  EXPECT_DOUBLE_EQ(g.level_mult, 0.36067376022224085);
  EXPECT_TRUE(g.nodes.empty());
  EXPECT_FALSE(g.entry_point);

  VectorMap one;
  one[0] = V{1, 2};
  HnswGraph s = hnsw_build_keyed(one, Metric::Cosine);
  ASSERT_TRUE(s.entry_point);
  EXPECT_EQ(*s.entry_point, (std::pair<uint64_t, uint64_t>{0, 1}));
  EXPECT_EQ(s.nodes.at(0).size(), 2u);
  EXPECT_TRUE(s.nodes.at(0)[0].empty());
}

TEST(HnswGraphShape, EntryPointMovesOnlyToAStrictlyHigherLevel) {
  // draw_level(0, 0) = 1 and draw_level(1, 1) decides the second node.
  VectorMap map{{0, V{0, 0}}, {1, V{1, 0}}};
  HnswGraph g = HnswGraph::with_m(16);
  g.insert(0, map[0], map, 200, Metric::L2);
  g.insert(1, map[1], map, 200, Metric::L2);
  const uint64_t l1 = draw_level(1, 1, kMult16);
  EXPECT_EQ(g.entry_point->first, l1 > 1 ? 1u : 0u);
  EXPECT_EQ(g.nodes.at(0)[0], (std::vector<uint64_t>{1}));
  EXPECT_EQ(g.nodes.at(1)[0], (std::vector<uint64_t>{0}));
}

TEST(HnswGraphShape, DotMetricTakesTheLargerProductAsNearer) {
  VectorMap map{{1, V{1, 0}}, {2, V{0.5f, 0}}};
  HnswGraph g = HnswGraph::with_m(16);
  for (uint64_t id : {1u, 2u}) g.insert(id, map[id], map, 200, Metric::Dot);
  auto w = search_layer(V{1, 0}, 2, 10, 0, g.nodes, map, Metric::Dot);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].node, 1u);
  EXPECT_EQ(w[1].node, 2u);
}

TEST(HnswGraphShape, ListsStayWithinTheirCapsWithSmallM) {
  // m 2: level-0 cap 4. Node 0 at the centre collects back-links.
  VectorMap map;
  auto vs = random_vectors(60, 4, 11);
  for (uint64_t i = 0; i < vs.size(); ++i) map[i] = vs[i];
  HnswGraph g = HnswGraph::with_m(2);
  for (uint64_t i = 0; i < vs.size(); ++i) g.insert(i, map[i], map, 20, Metric::L2);
  expect_caps(g);
}

TEST(HnswRemove, LinksGoAndTheEntryPointMovesToTheTallestNode) {
  HnswGraph g = HnswGraph::with_m(16);
  g.nodes[1] = HnswLevels(1);
  g.nodes[2] = HnswLevels(3);
  g.nodes[3] = HnswLevels(2);
  g.nodes[9] = HnswLevels(4);
  g.nodes[9][0] = {1, 2};
  g.nodes[1][0] = {9};
  g.nodes[2][0] = {9, 3, 9};
  g.nodes[3][0] = {9};  // 3 links to 9 one-way (9 does not list 3)
  g.entry_point = {9, 3};
  g.remove(9);
  EXPECT_EQ(*g.entry_point, (std::pair<uint64_t, uint64_t>{2, 2}));
  EXPECT_TRUE(g.nodes.at(1)[0].empty());
  EXPECT_EQ(g.nodes.at(2)[0], (std::vector<uint64_t>{3}));
  EXPECT_EQ(g.nodes.at(3)[0], (std::vector<uint64_t>{9}));

  g.remove(12345);  // unknown, not the entry: nothing changes
  EXPECT_EQ(g.nodes.size(), 3u);
  for (uint64_t id : {1u, 2u, 3u}) g.remove(id);
  EXPECT_FALSE(g.entry_point);
}

TEST(HnswRemove, SearchesPassOverRemovedNodes) {
  VectorMap map;
  auto vs = random_vectors(300, 6, 5);
  for (uint64_t i = 0; i < vs.size(); ++i) map[i] = vs[i];
  HnswGraph g = hnsw_build_keyed(map, Metric::L2);
  for (uint64_t i = 0; i < 300; i += 3) {
    map.erase(i);
    g.remove(i);
  }
  for (const auto& [id, levels] : g.nodes) EXPECT_NE(id % 3, 0u);
  auto got = hnsw_search(g, map, vs[1], 10, 64, Metric::L2);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front().node, 1u);
  for (const Candidate& c : got) EXPECT_NE(c.node % 3, 0u);
}

TEST(HnswReinsert, AnIdAlreadyPresentGetsFreshLists) {
  VectorMap map;
  auto vs = random_vectors(50, 4, 9);
  for (uint64_t i = 0; i < vs.size(); ++i) map[i] = vs[i];
  HnswGraph g = hnsw_build_keyed(map, Metric::L2);
  map[7] = V{100, 100, 100, 100};
  g.insert(7, map[7], map, 200, Metric::L2);
  EXPECT_EQ(g.nodes.size(), 50u);
  EXPECT_FALSE(g.nodes.at(7)[0].empty());
}

// Recall of the keyed (one-at-a-time) build against an exhaustive scan, for
// every metric.
TEST(HnswRecall, KeyedBuildFindsTheTrueNeighbours) {
  auto vs = random_vectors(1200, 12, 42);
  auto queries = random_vectors(30, 12, 43);
  VectorMap map;
  for (uint64_t i = 0; i < vs.size(); ++i) map[i * 7919 + 3] = vs[i];
  for (Metric metric : {Metric::Cosine, Metric::L2, Metric::Dot, Metric::L1}) {
    HnswGraph g = hnsw_build_keyed(map, metric);
    expect_caps(g);
    EXPECT_GE(recall(g, map, queries, 10, 80, metric), 0.9) << metric_name(metric);
  }
}

TEST(HnswRecall, LargerSearchBreadthNeverReturnsFewerThanK) {
  auto vs = random_vectors(1000, 8, 1);
  auto queries = random_vectors(20, 8, 2);
  VectorMap map;
  for (uint64_t i = 0; i < vs.size(); ++i) map[i] = vs[i];
  HnswGraph g = hnsw_build_keyed(map, Metric::L2);
  // ef below k is raised to k.
  for (const V& q : queries) EXPECT_EQ(hnsw_search(g, map, q, 10, 1, Metric::L2).size(), 10u);
  double narrow = recall(g, map, queries, 10, 10, Metric::L2);
  double wide = recall(g, map, queries, 10, 200, Metric::L2);
  EXPECT_GE(wide, narrow);
  EXPECT_GE(wide, 0.97);
}

}  // namespace
}  // namespace quvelon
