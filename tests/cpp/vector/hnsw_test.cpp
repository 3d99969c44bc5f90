#include "vector/hnsw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "absl/container/flat_hash_set.h"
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
    auto got = hnsw_search(g, q, k, ef, metric);
    EXPECT_EQ(got.size(), k);
    for (const Candidate& c : got) hit += std::count(truth.begin(), truth.end(), c.node);
    total += truth.size();
  }
  return static_cast<double>(hit) / static_cast<double>(total);
}

// ---- the keyed reference ---------------------------------------------------------
// The graph as maps by node id, the way it was first written: neighbour lists
// and vectors found by id, a visited set per search. The dense graph must
// build the same lists and find the same neighbours.

std::vector<Candidate> search_layer(std::span<const float> query, uint64_t entry, uint64_t ef,
                                    uint64_t level, const HnswNodes& nodes,
                                    const VectorMap& vectors, Metric metric) {
  auto ev = vectors.find(entry);
  if (ev == vectors.end()) return {};
  const float d0 = distance_f32(metric, query, ev->second);
  absl::flat_hash_set<uint64_t> visited{entry};
  std::vector<Candidate> candidates{{entry, d0}};
  std::vector<Candidate> results{{entry, d0}};
  while (!candidates.empty()) {
    std::pop_heap(candidates.begin(), candidates.end(), NearerFirst{});
    const Candidate c = candidates.back();
    candidates.pop_back();
    float f = results.front().distance;
    if (c.distance > f && results.size() >= ef) break;
    auto it = nodes.find(c.node);
    if (it == nodes.end() || it->second.size() <= level) continue;
    for (uint64_t n : it->second[level]) {
      if (!visited.insert(n).second) continue;
      auto nv = vectors.find(n);
      if (nv == vectors.end()) continue;
      const float dn = distance_f32(metric, query, nv->second);
      f = results.front().distance;
      if (dn < f || results.size() < ef) {
        candidates.push_back({n, dn});
        std::push_heap(candidates.begin(), candidates.end(), NearerFirst{});
        results.push_back({n, dn});
        std::push_heap(results.begin(), results.end(), FurtherFirst{});
        if (results.size() > ef) {
          std::pop_heap(results.begin(), results.end(), FurtherFirst{});
          results.pop_back();
        }
      }
    }
  }
  std::stable_sort(results.begin(), results.end(), [](const Candidate& a, const Candidate& b) {
    return distance_before(a.distance, b.distance);
  });
  return results;
}

std::vector<uint64_t> select_neighbors_keyed(const std::vector<Candidate>& candidates, uint64_t m,
                                             const VectorMap& vectors, Metric metric) {
  std::vector<uint64_t> kept, discarded;
  if (candidates.size() <= m) {
    for (const Candidate& c : candidates) kept.push_back(c.node);
    return kept;
  }
  for (const Candidate& c : candidates) {
    if (kept.size() >= m) break;
    auto cv = vectors.find(c.node);
    if (cv == vectors.end()) continue;
    bool closer_to_kept = false;
    for (uint64_t k : kept)
      if (distance_f32(metric, cv->second, vectors.at(k)) < c.distance) closer_to_kept = true;
    (closer_to_kept ? discarded : kept).push_back(c.node);
  }
  for (uint64_t d : discarded)
    if (kept.size() < m) kept.push_back(d);
  return kept;
}

struct KeyedGraph {
  uint64_t m = 16, m_max0 = 32;
  double level_mult = kMult16;
  HnswNodes nodes;
  std::optional<std::pair<uint64_t, uint64_t>> entry_point;

  // A node written again leaves first and comes back as a new node; its
  // searches pass over the id itself, and a link to it that stands stays single.
  void insert(uint64_t id, const VectorMap& vectors, uint64_t ef, Metric metric) {
    if (nodes.contains(id) || (entry_point && entry_point->first == id)) remove(id);
    const std::span<const float> q = vectors.at(id);
    VectorMap others = vectors;
    others.erase(id);
    const uint64_t level = std::min<uint64_t>(draw_level(id, nodes.size(), level_mult), 255);
    nodes[id] = HnswLevels(level + 1);
    if (!entry_point) {
      entry_point = {id, level};
      return;
    }
    const auto [ep, top] = *entry_point;
    uint64_t cur = ep;
    for (uint64_t lc = top; lc > level; --lc) {
      auto w = search_layer(q, cur, 1, lc, nodes, others, metric);
      if (!w.empty()) cur = w.front().node;
    }
    for (uint64_t lc = std::min(level, top) + 1; lc-- > 0;) {
      auto w = search_layer(q, cur, ef, lc, nodes, others, metric);
      if (!w.empty()) cur = w.front().node;
      const uint64_t cap = lc == 0 ? m_max0 : m;
      std::vector<uint64_t> selected = select_neighbors_keyed(w, cap, vectors, metric);
      nodes[id][lc] = selected;
      for (uint64_t n : selected) {
        auto it = nodes.find(n);
        if (it == nodes.end() || it->second.size() <= lc) continue;
        std::vector<uint64_t>& list = it->second[lc];
        if (std::find(list.begin(), list.end(), id) != list.end()) continue;
        list.push_back(id);
        if (list.size() <= cap) continue;
        std::vector<Candidate> cs;
        for (uint64_t x : list)
          if (vectors.contains(x)) cs.push_back({x, distance_f32(metric, vectors.at(n), vectors.at(x))});
        std::stable_sort(cs.begin(), cs.end(), [](const Candidate& a, const Candidate& b) {
          return distance_before(a.distance, b.distance);
        });
        list = select_neighbors_keyed(cs, cap, vectors, metric);
      }
    }
    if (level > top) entry_point = {id, level};
  }

  void remove(uint64_t id) {
    auto it = nodes.find(id);
    if (it != nodes.end()) {
      HnswLevels levels = std::move(it->second);
      nodes.erase(it);
      for (const auto& list : levels)
        for (uint64_t n : list)
          if (auto nt = nodes.find(n); nt != nodes.end())
            for (auto& l : nt->second) std::erase(l, id);
    }
    if (entry_point && entry_point->first == id) {
      entry_point.reset();
      uint64_t best = 0;
      size_t best_levels = 0;
      for (const auto& [n, lv] : nodes) {
        if (!entry_point || lv.size() > best_levels || (lv.size() == best_levels && n < best)) {
          best = n;
          best_levels = lv.size();
          entry_point = {best, best_levels == 0 ? 0 : best_levels - 1};
        }
      }
    }
  }

  std::vector<Candidate> search(const VectorMap& vectors, std::span<const float> q, uint64_t k,
                                uint64_t ef, Metric metric) const {
    if (!entry_point) return {};
    auto [cur, top] = *entry_point;
    for (uint64_t lc = top; lc >= 1; --lc) {
      auto w = search_layer(q, cur, 1, lc, nodes, vectors, metric);
      if (!w.empty()) cur = w.front().node;
    }
    auto w = search_layer(q, cur, std::max(ef, k), 0, nodes, vectors, metric);
    if (w.size() > k) w.resize(k);
    return w;
  }
};

void expect_caps(const HnswGraph& g) {
  for (const auto& [id, levels] : g.nodes()) {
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
  map.insert_or_assign(1, V{1});
  map.insert_or_assign(2, V{1.1f});
  map.insert_or_assign(3, V{1.2f});
  map.insert_or_assign(4, V{-1});
  std::vector<Candidate> cs{{1, 1}, {4, 1}, {2, 1.21f}, {3, 1.44f}};
  EXPECT_EQ(select_neighbors_keyed(cs, 3, map, Metric::L2), (std::vector<uint64_t>{1, 4, 2}));
  // A candidate exactly as far from a kept node as from the linked node stays.
  VectorMap eq;
  eq.insert_or_assign(1, V{1});
  eq.insert_or_assign(2, V{2});
  eq.insert_or_assign(3, V{5});
  std::vector<Candidate> ce{{1, 1}, {2, 1}, {3, 25}};
  EXPECT_EQ(select_neighbors_keyed(ce, 2, eq, Metric::L2), (std::vector<uint64_t>{1, 2}));
}

TEST(HnswSearch, BreadthOneGivesOneAndAnEntryWithoutVectorGivesNothing) {
  VectorMap map;
  for (uint64_t i = 1; i <= 20; ++i) map.insert_or_assign(i, V{static_cast<float>(i), 0});
  HnswGraph g = hnsw_build_keyed(map, Metric::L2);
  auto w = g.search_level(V{3, 0}, g.entry_point->first, 1, 0, Metric::L2);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_TRUE(g.search_level(V{3, 0}, 999, 10, 0, Metric::L2).empty());
  auto all = g.search_level(V{3, 0}, g.entry_point->first, 50, 0, Metric::L2);
  ASSERT_EQ(all.size(), 20u);
  EXPECT_EQ(all.front().node, 3u);
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](const Candidate& a, const Candidate& b) {
    return a.distance < b.distance;
  }));
}

// A restored entry level far above the entry's lists (a damaged file) costs
// nothing: the walk starts at the entry's own top.
TEST(HnswSearch, AnEntryLevelAboveItsListsStartsAtTheEntrysTop) {
  HnswNodes nodes{{1, {{2}}}, {2, {{1}}}};
  HnswGraph g = HnswGraph::from_nodes(16, 32, kMult16, nodes, std::make_pair(uint64_t{1}, UINT64_MAX));
  g.attach_vectors(VectorMap{{1, V{0}}, {2, V{1}}});
  auto w = g.search(V{1}, 1, 10, Metric::L2);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].node, 2u);
  g.insert(3, V{2}, 10, Metric::L2);
  EXPECT_EQ(g.search(V{2}, 1, 10, Metric::L2)[0].node, 3u);
}

// The graph measures with its own copies: they follow set_vector and
// drop_vector, also for ids listed by nodes without being nodes.
TEST(HnswVectors, CopiesFollowTheSetters) {
  HnswNodes nodes{{1, {{2, 7}}}, {2, {{1}}}};
  HnswGraph g = HnswGraph::from_nodes(16, 32, kMult16, nodes, std::make_pair(uint64_t{1}, uint64_t{0}));
  EXPECT_TRUE(g.search(V{1}, 3, 10, Metric::L2).empty());  // no vectors yet
  g.attach_vectors(VectorMap{{1, V{0}}, {2, V{1}}, {7, V{5}}, {99, V{1}}});
  EXPECT_EQ(g.search(V{5}, 3, 10, Metric::L2).size(), 3u);  // 7 is listed, not a node
  g.set_vector(2, V{5, 5});  // longer than the others
  g.drop_vector(7);
  g.set_vector(99, V{4});    // unknown: nothing happens
  auto w = g.search(V{5, 5}, 3, 10, Metric::L2);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].node, 2u);
  EXPECT_EQ(w[0].distance, 0.0f);
  EXPECT_FALSE(g.contains(7));
  EXPECT_FALSE(g.contains(99));
}

TEST(HnswGraphShape, EmptyAndSingleBuilds) {
  HnswGraph g = hnsw_build_keyed(VectorMap{}, Metric::Cosine);
  EXPECT_EQ(g.m, 16u);
  EXPECT_EQ(g.m_max0, 32u);
  EXPECT_DOUBLE_EQ(g.level_mult, 0.36067376022224085);
  EXPECT_TRUE(g.empty());
  EXPECT_FALSE(g.entry_point);

  VectorMap one;
  one.insert_or_assign(0, V{1, 2});
  HnswGraph s = hnsw_build_keyed(one, Metric::Cosine);
  ASSERT_TRUE(s.entry_point);
  EXPECT_EQ(*s.entry_point, (std::pair<uint64_t, uint64_t>{0, 1}));
  EXPECT_EQ(s.nodes().at(0).size(), 2u);
  EXPECT_TRUE(s.nodes().at(0)[0].empty());
}

TEST(HnswGraphShape, EntryPointMovesOnlyToAStrictlyHigherLevel) {
  // draw_level(0, 0) = 1 and draw_level(1, 1) decides the second node.
  VectorMap map{{0, V{0, 0}}, {1, V{1, 0}}};
  HnswGraph g = HnswGraph::with_m(16);
  g.insert(0, map.at(0), 200, Metric::L2);
  g.insert(1, map.at(1), 200, Metric::L2);
  const uint64_t l1 = draw_level(1, 1, kMult16);
  EXPECT_EQ(g.entry_point->first, l1 > 1 ? 1u : 0u);
  EXPECT_EQ(g.nodes().at(0)[0], (std::vector<uint64_t>{1}));
  EXPECT_EQ(g.nodes().at(1)[0], (std::vector<uint64_t>{0}));
}

TEST(HnswGraphShape, DotMetricTakesTheLargerProductAsNearer) {
  VectorMap map{{1, V{1, 0}}, {2, V{0.5f, 0}}};
  HnswGraph g = HnswGraph::with_m(16);
  for (uint64_t id : {1u, 2u}) g.insert(id, map.at(id), 200, Metric::Dot);
  auto w = g.search_level(V{1, 0}, 2, 10, 0, Metric::Dot);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].node, 1u);
  EXPECT_EQ(w[1].node, 2u);
}

TEST(HnswGraphShape, ListsStayWithinTheirCapsWithSmallM) {
  // m 2: level-0 cap 4. Node 0 at the centre collects back-links.
  VectorMap map;
  auto vs = random_vectors(60, 4, 11);
  for (uint64_t i = 0; i < vs.size(); ++i) map.insert_or_assign(i, vs[i]);
  HnswGraph g = HnswGraph::with_m(2);
  for (uint64_t i = 0; i < vs.size(); ++i) g.insert(i, map.at(i), 20, Metric::L2);
  expect_caps(g);
}

TEST(HnswRemove, LinksGoAndTheEntryPointMovesToTheTallestNode) {
  HnswNodes nodes;
  nodes[1] = HnswLevels(1);
  nodes[2] = HnswLevels(3);
  nodes[3] = HnswLevels(2);
  nodes[9] = HnswLevels(4);
  nodes[9][0] = {1, 2};
  nodes[1][0] = {9};
  nodes[2][0] = {9, 3, 9};
  nodes[3][0] = {9};  // 3 links to 9 one-way (9 does not list 3)
  HnswGraph g = HnswGraph::from_nodes(16, 32, kMult16, nodes, std::make_pair(uint64_t{9}, uint64_t{3}));
  g.remove(9);
  EXPECT_EQ(*g.entry_point, (std::pair<uint64_t, uint64_t>{2, 2}));
  EXPECT_TRUE(g.nodes().at(1)[0].empty());
  EXPECT_EQ(g.nodes().at(2)[0], (std::vector<uint64_t>{3}));
  EXPECT_EQ(g.nodes().at(3)[0], (std::vector<uint64_t>{9}));

  g.remove(12345);  // unknown, not the entry: nothing changes
  EXPECT_EQ(g.size(), 3u);
  for (uint64_t id : {1u, 2u, 3u}) g.remove(id);
  EXPECT_FALSE(g.entry_point);
}

TEST(HnswRemove, SearchesPassOverRemovedNodes) {
  VectorMap map;
  auto vs = random_vectors(300, 6, 5);
  for (uint64_t i = 0; i < vs.size(); ++i) map.insert_or_assign(i, vs[i]);
  HnswGraph g = hnsw_build_keyed(map, Metric::L2);
  for (uint64_t i = 0; i < 300; i += 3) {
    map.erase(i);
    g.remove(i);
    g.drop_vector(i);
  }
  for (const auto& [id, levels] : g.nodes()) EXPECT_NE(id % 3, 0u);
  auto got = hnsw_search(g, vs[1], 10, 64, Metric::L2);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front().node, 1u);
  for (const Candidate& c : got) EXPECT_NE(c.node % 3, 0u);
}

TEST(HnswReinsert, AnIdAlreadyPresentGetsFreshLists) {
  VectorMap map;
  auto vs = random_vectors(50, 4, 9);
  for (uint64_t i = 0; i < vs.size(); ++i) map.insert_or_assign(i, vs[i]);
  HnswGraph g = hnsw_build_keyed(map, Metric::L2);
  map.insert_or_assign(7, V{100, 100, 100, 100});
  g.insert(7, map.at(7), 200, Metric::L2);
  EXPECT_EQ(g.size(), 50u);
  EXPECT_FALSE(g.nodes().at(7)[0].empty());
}

// Ids met out of order after a graph of ascending ids (a restored graph, a bulk
// build) are found beside the ordered ones: smaller ids, ids between two nodes,
// larger ones, and an id that leaves and comes back.
TEST(HnswSlots, IdsOutOfOrderAreFoundBesideTheOrderedOnes) {
  const auto vs = random_vectors(40, 4, 5);
  HnswNodes restored;
  // A chain on level 0.
  for (uint64_t id = 10; id < 30; ++id) restored[id] = HnswLevels{{id == 10 ? 11 : id - 1, id == 29 ? 28 : id + 1}};
  HnswGraph g = HnswGraph::from_nodes(4, 8, kMult2, restored, std::pair<uint64_t, uint64_t>{10, 0});
  VectorMap map;
  for (uint64_t id = 10; id < 30; ++id) map.insert_or_assign(id, vs[id]);
  g.attach_vectors(map);
  for (const uint64_t id : {5u, 31u, 2u, 35u, 0u}) {
    map.insert_or_assign(id, vs[id]);
    g.insert(id, vs[id], 50, Metric::L2);
  }
  g.remove(17);
  g.insert(17, vs[17], 50, Metric::L2);
  std::vector<uint64_t> have;
  for (const auto& [id, lv] : g.nodes()) have.push_back(id);
  std::sort(have.begin(), have.end());
  std::vector<uint64_t> want = {0, 2, 5};
  for (uint64_t id = 10; id < 30; ++id) want.push_back(id);
  want.push_back(31);
  want.push_back(35);
  EXPECT_EQ(have, want);
  for (const uint64_t id : want) {
    ASSERT_TRUE(g.slot_of(id)) << id;
    EXPECT_EQ(g.id_at(*g.slot_of(id)), id);
    EXPECT_TRUE(g.contains(id)) << id;
    EXPECT_EQ(hnsw_search(g, vs[id], 1, 40, Metric::L2).at(0).node, id);
  }
  for (const uint64_t id : {1u, 9u, 30u, 36u}) EXPECT_FALSE(g.slot_of(id)) << id;
}

// A built and lent index keeps, beside each vector's components and its level-0
// list, only a few words per vector: no hash table per node in the graph, one
// word per id in the vector map.
TEST(HnswMemory, ABuiltIndexKeepsLittleBesideVectorsAndLevelZeroLists) {
  const size_t n = 3000, dim = 32;
  const auto vs = random_vectors(n, dim, 3);
  DenseVectors d;
  VectorMap map;
  for (uint64_t i = 0; i < n; ++i) {
    d.add(i * 3 + 1, vs[i]);
    map.insert_or_assign(i * 3 + 1, vs[i]);
  }
  const HnswGraph g = hnsw_build_dense(Metric::L2, d, 16, 40, BuildPath::Sequential);
  map.lend_all(g);
  const double per_vector = static_cast<double>(g.memory_bytes() + map.memory_bytes()) / n;
  const double data_and_list0 = dim * sizeof(float) + (2 * 16 + 1) * sizeof(uint32_t);
  EXPECT_LE(per_vector, data_and_list0 + 80);
}

// No list holds its owner or one id twice.
void expect_clean_lists(const HnswGraph& g) {
  for (const auto& [id, levels] : g.nodes())
    for (size_t lc = 0; lc < levels.size(); ++lc) {
      const absl::flat_hash_set<uint64_t> distinct(levels[lc].begin(), levels[lc].end());
      EXPECT_EQ(distinct.size(), levels[lc].size()) << id << " level " << lc;
      EXPECT_FALSE(distinct.contains(id)) << id << " level " << lc;
    }
}

// A node written again leaves with its links and enters afresh, so neither the
// entry node nor any other is cut off: recall after rewriting the entry node,
// every node, every node with new values, and after removing the entry node a
// few times stays that of a fresh build.
TEST(HnswReinsert, RewritesAndEntryRemovalsKeepTheRecallOfAFreshBuild) {
  const auto vs = random_vectors(1500, 8, 21);
  const auto moved = random_vectors(1500, 8, 23);
  const auto queries = random_vectors(30, 8, 22);
  for (Metric metric : {Metric::Cosine, Metric::L2}) {
    SCOPED_TRACE(metric_name(metric));
    VectorMap map;
    for (uint64_t i = 0; i < vs.size(); ++i) map.insert_or_assign(i, vs[i]);
    HnswGraph g = hnsw_build_keyed(map, metric);
    const double fresh = recall(g, map, queries, 10, 50, metric);
    ASSERT_GE(fresh, 0.9);
    auto expect_recall = [&](const char* stage) {
      EXPECT_GE(recall(g, map, queries, 10, 50, metric), fresh - 0.05) << stage;
      EXPECT_EQ(g.size(), map.size()) << stage;
      expect_caps(g);
      expect_clean_lists(g);
    };
    const uint64_t entry = g.entry_point->first;
    g.insert(entry, map.at(entry), 200, metric);
    expect_recall("entry node rewritten");
    for (uint64_t i = 0; i < vs.size(); ++i) g.insert(i, map.at(i), 200, metric);
    expect_recall("every node rewritten");
    for (uint64_t i = 0; i < vs.size(); ++i) {
      map.insert_or_assign(i, moved[i]);
      g.insert(i, map.at(i), 200, metric);
    }
    expect_recall("every node moved");
    for (int r = 0; r < 5; ++r) {
      const uint64_t id = g.entry_point->first;
      map.erase(id);
      g.remove(id);
      g.drop_vector(id);
    }
    expect_recall("entry node removed five times");
  }
}

// The dense graph against the keyed reference, for every metric: same lists,
// same entry point and the same neighbours with the same distances, through
// inserts with repeated vectors (ties), vectors of another length, removals,
// re-added ids and updated vectors.
// Past a few MiB the slot blocks move into huge-page memory while inserts
// grow them; copies, moves and a relayout keep every block.
TEST(HnswVectors, LargeBlockArraysKeepTheirContentsThroughGrowthCopiesAndRelayout) {
  const auto vs = random_vectors(2600, 256, 5);
  const auto queries = random_vectors(5, 256, 6);
  HnswGraph g = HnswGraph::with_m(4);
  for (uint64_t i = 0; i < vs.size(); ++i) g.insert(i, vs[i], 16, Metric::L2);
  ASSERT_GT(g.memory_bytes(), 2u << 20);
  const HnswGraph copy = g;
  HnswGraph staged = g;
  HnswGraph moved = std::move(staged);
  EXPECT_EQ(copy.nodes(), g.nodes());
  for (const V& q : queries) {
    const auto want = g.search(q, 10, 40, Metric::L2);
    ASSERT_EQ(want.size(), 10u);
    for (const HnswGraph* other : {&copy, static_cast<const HnswGraph*>(&moved)}) {
      const auto got = other->search(q, 10, 40, Metric::L2);
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].node, want[i].node);
        EXPECT_EQ(got[i].distance, want[i].distance);
      }
    }
  }
  // A longer vector lays every block out anew: the others keep their distances.
  V longer = vs[0];
  longer.resize(300, 0.0f);
  moved.set_vector(0, longer);
  const auto near0 = moved.search(vs[1], 3, 40, Metric::L2);
  const auto want0 = g.search(vs[1], 3, 40, Metric::L2);
  ASSERT_EQ(near0.size(), want0.size());
  for (size_t i = 0; i < near0.size(); ++i) EXPECT_EQ(near0[i].distance, want0[i].distance);
}

TEST(HnswTwin, DenseGraphBuildsAndSearchesAsTheKeyedReference) {
  auto vs = random_vectors(400, 6, 17);
  for (size_t i = 0; i < vs.size(); i += 37) vs[i].resize(4);
  for (size_t i = 5; i < vs.size(); i += 41) vs[i] = vs[i - 1];
  auto queries = random_vectors(20, 6, 18);
  queries[3].resize(4);
  for (Metric metric : {Metric::Cosine, Metric::L2, Metric::Dot, Metric::L1}) {
    SCOPED_TRACE(metric_name(metric));
    VectorMap map;
    KeyedGraph keyed;
    keyed.m = 4;
    keyed.m_max0 = 8;
    keyed.level_mult = 1.0 / std::log(4.0);
    HnswGraph dense = HnswGraph::with_m(4);
    auto agree = [&] {
      ASSERT_EQ(dense.nodes(), keyed.nodes);
      ASSERT_EQ(dense.entry_point, keyed.entry_point);
      for (const V& q : queries) {
        const auto want = keyed.search(map, q, 10, 30, metric);
        const auto got = dense.search(q, 10, 30, metric);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) {
          EXPECT_EQ(got[i].node, want[i].node);
          EXPECT_EQ(got[i].distance, want[i].distance);
        }
      }
    };
    auto put = [&](uint64_t id, const V& v) {
      map.insert_or_assign(id, v);
      keyed.insert(id, map, 40, metric);
      dense.insert(id, v, 40, metric);
    };
    for (uint64_t i = 0; i < vs.size(); ++i) put(i * 7919 + 3, vs[i]);
    agree();
    for (uint64_t i = 0; i < vs.size(); i += 5) {
      const uint64_t id = i * 7919 + 3;
      map.erase(id);
      keyed.remove(id);
      dense.remove(id);
      dense.drop_vector(id);
    }
    agree();
    for (uint64_t i = 0; i < vs.size(); i += 10) put(i * 7919 + 3, vs[(i + 1) % vs.size()]);
    for (uint64_t i = 1; i < vs.size(); i += 9) put(i * 7919 + 3, vs[(i + 2) % vs.size()]);
    agree();
  }
}

// Recall of the keyed (one-at-a-time) build against an exhaustive scan, for
// every metric.
TEST(HnswRecall, KeyedBuildFindsTheTrueNeighbours) {
  auto vs = random_vectors(1200, 12, 42);
  auto queries = random_vectors(30, 12, 43);
  VectorMap map;
  for (uint64_t i = 0; i < vs.size(); ++i) map.insert_or_assign(i * 7919 + 3, vs[i]);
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
  for (uint64_t i = 0; i < vs.size(); ++i) map.insert_or_assign(i, vs[i]);
  HnswGraph g = hnsw_build_keyed(map, Metric::L2);
  // ef below k is raised to k.
  for (const V& q : queries) EXPECT_EQ(hnsw_search(g, q, 10, 1, Metric::L2).size(), 10u);
  double narrow = recall(g, map, queries, 10, 10, Metric::L2);
  double wide = recall(g, map, queries, 10, 200, Metric::L2);
  EXPECT_GE(wide, narrow);
  EXPECT_GE(wide, 0.97);
}

}  // namespace
}  // namespace quvelon
