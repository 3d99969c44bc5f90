#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "vector/hnsw.h"
#include "vector/store.h"

namespace quvelon {
namespace {

using V = std::vector<float>;

// Each vector as its bits, by id: equal dumps mean equal stored vectors, -0.0 and NaN included.
std::map<uint64_t, std::vector<uint32_t>> bits(const VectorMap& map) {
  std::map<uint64_t, std::vector<uint32_t>> out;
  for (const auto& [id, v] : map) {
    std::vector<uint32_t> b(v.size());
    if (!v.empty()) std::memcpy(b.data(), v.data(), v.size() * sizeof(float));
    out[id] = b;
  }
  return out;
}

TEST(VectorMapLoan, LentEntriesReadTheGraphsCopyAndComeBackWhole) {
  VectorMap map{{1, V{1, 2}}, {2, V{3, 4}}, {3, V{0.0f, 5}}, {4, V{6, 7, 8}}};
  HnswGraph g = hnsw_build_keyed(map, Metric::L2);
  // Differences the graph is not told of stay in the map: a sign of zero, a new id.
  map.insert_or_assign(3, V{-0.0f, 5});
  map.insert_or_assign(9, V{9});
  const auto before = bits(map);
  const uint64_t owned_bytes = map.memory_bytes();

  map.lend_all(g);
  EXPECT_EQ(map.lender(), &g);
  EXPECT_EQ(bits(map), before);
  // ids 1, 2, 4: their components and their length words
  EXPECT_EQ(owned_bytes - map.memory_bytes(), (2 + 2 + 3) * sizeof(float) + 3 * sizeof(uint32_t));
  EXPECT_TRUE(std::signbit(map.at(3)[0]));
  EXPECT_EQ(map.find(4)->second.data(), g.vector_at(*g.slot_of(4)));
  EXPECT_EQ(map.find(5), map.end());

  // A copy owns its vectors: it outlives the lender.
  std::optional<VectorMap> copy(map);
  // Writing a lent entry anew makes it owned again; erase drops a lent one.
  V grown(map.at(1).begin(), map.at(1).end());
  grown.push_back(10);
  map.insert_or_assign(1, grown);
  EXPECT_EQ(map.erase(2), 1u);
  map.take_back();
  EXPECT_EQ(map.lender(), nullptr);
  g = HnswGraph::with_m(4);
  EXPECT_EQ(bits(*copy), before);
  auto want = before;
  want[1] = {std::bit_cast<uint32_t>(1.0f), std::bit_cast<uint32_t>(2.0f),
             std::bit_cast<uint32_t>(10.0f)};
  want.erase(2);
  EXPECT_EQ(bits(map), want);
}

// Every vector write, index build, rebuild and drop on an engine with a graph leaves the same
// vectors as on an engine that never indexes, and the indexed store keeps no second copy.
TEST(VectorMapLoan, AnIndexedEngineStoresTheSameVectorsAsAPlainOne) {
  auto plain = Engine::new_empty();
  auto indexed = Engine::new_empty();
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1, 1);
  auto both = [&](auto&& f) {
    f(*plain);
    f(*indexed);
  };
  auto put = [&](const std::string& key, size_t dim) {
    V v(dim);
    for (float& x : v) x = u(rng);
    both([&](Engine& e) { e.put_vector(key, "emb", v); });
  };
  auto same = [&](const char* stage) {
    EXPECT_EQ(bits(plain->vector_store().at("emb")), bits(indexed->vector_store().at("emb")))
        << stage;
  };
  for (int i = 0; i < 40; ++i) put("k" + std::to_string(i), 8);
  ASSERT_FALSE(indexed->hnsw_build("emb", 8, 40, Metric::L2));
  same("built");
  const uint64_t lent = indexed->vector_store().at("emb").memory_bytes();
  EXPECT_LE(lent + 40 * 8 * sizeof(float), plain->vector_store().at("emb").memory_bytes());

  // Replaced vectors (one longer than any before, one shorter), inserted again; a new id.
  for (const auto& [key, dim] : {std::pair{"k3", 8}, {"k5", 20}, {"k7", 2}, {"new", 8}}) {
    put(key, dim);
    indexed->hnsw_index_vector("emb", indexed->id_of(key));
  }
  same("replaced and inserted");
  both([](Engine& e) { e.put("c/x", R"({"_collection":"c"})"); });
  put("c/x", 8);
  indexed->hnsw_index_vector("emb", indexed->id_of("c/x"));
  both([](Engine& e) { e.remove("c/x"); });
  put("c/x", 8);  // back without a node, not indexed again
  same("removed and put again");
  ASSERT_FALSE(indexed->hnsw_build("emb", 4, 20, Metric::Cosine));
  same("rebuilt");
  indexed->set_hnsw_graph("emb", hnsw_build_keyed(VectorMap{{indexed->id_of("k1"), V{5}}},
                                                  Metric::L2));
  same("replaced by a graph that disagrees");
  ASSERT_FALSE(indexed->hnsw_build("emb", 8, 40, Metric::Dot));
  indexed->drop_hnsw_graph("emb");
  same("dropped");
  EXPECT_EQ(indexed->vector_store().at("emb").lender(), nullptr);
}

}  // namespace
}  // namespace quvelon
