// The vector steps against brute force over a small random fixture.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "pipeline_fixture.h"
#include "plan/metric.h"

namespace quvelon {
namespace {

using namespace testing_pipeline;

struct VecDb {
  Db db;
  IdList ids;  // nodes with a vector, then nodes without one
  std::vector<std::vector<float>> vecs;

  explicit VecDb(unsigned seed, int with = 150, int without = 10) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int i = 0; i < with + without; ++i) {
      const char* c = i % 3 == 0 ? "b" : "a";
      std::string key = "n" + std::to_string(i);
      ids.push_back(db.put(c, key, "{}"));
      if (i >= with) continue;
      std::vector<float> v = {u(rng), u(rng), u(rng), u(rng)};
      db.engine->put_vector(std::string(c) + "/" + key, "emb", v);
      vecs.push_back(v);
    }
  }

  // The ids of `pool` (those with a vector) ranked by metric distance, first k.
  IdList brute(std::span<const uint64_t> pool, std::span<const float> q, Metric m, size_t k) const {
    std::vector<std::pair<float, uint64_t>> d;
    for (uint64_t id : pool)
      for (size_t i = 0; i < vecs.size(); ++i)
        if (ids[i] == id) d.push_back({metric_distance(m, vecs[i], q), id});
    std::stable_sort(d.begin(), d.end(), [](auto& a, auto& b) { return a.first < b.first; });
    IdList out;
    for (size_t i = 0; i < d.size() && i < k; ++i) out.push_back(d[i].second);
    return out;
  }
};

TEST(VectorSteps, VectorNearEqualsBruteForceOnEveryPath) {
  for (unsigned seed : {1u, 2u}) {
    VecDb v(seed);
    const std::vector<float> q = {0.3f, -0.2f, 0.9f, 0.1f};
    IdList all_a;
    for (uint64_t id : v.db.run({step::Collection{coll("a")}})) all_a.push_back(id);
    // Exact scan of the whole field (no graph), then within a collection.
    EXPECT_EQ(v.db.run({step::VectorNear{"emb", q, 7}}), v.brute(v.ids, q, Metric::Cosine, 7));
    EXPECT_EQ(v.db.run({step::Collection{coll("a")}, step::VectorNear{"emb", q, 5}}),
              v.brute(all_a, q, Metric::Cosine, 5));
    EXPECT_TRUE(v.db.run({step::VectorNear{"emb", q, 0}}).empty());
    EXPECT_TRUE(v.db.run({step::VectorNear{"none", q, 3}}).empty());
    EXPECT_TRUE(v.db.run({step::Collection{coll("a")}, step::VectorNear{"none", q, 3}}).empty());
    // More than there are: every candidate, sorted.
    EXPECT_EQ(v.db.run({step::Collection{coll("a")}, step::VectorNear{"emb", q, 1000}}),
              v.brute(all_a, q, Metric::Cosine, 1000));
    // Through the graph, with its metric; on 150 vectors the beam search is exact.
    for (Metric m : {Metric::Dot, Metric::L2}) {
      ASSERT_FALSE(v.db.engine->hnsw_build("emb", 16, 200, m).has_value());
      EXPECT_EQ(v.db.run({step::VectorNear{"emb", q, 10}}), v.brute(v.ids, q, m, 10));
      v.db.engine->set_hnsw_ef_search(2);  // raised to k
      EXPECT_EQ(v.db.run({step::VectorNear{"emb", q, 3}}).size(), 3u);
      v.db.engine->set_hnsw_ef_search(std::nullopt);
      // A filtered list ranks exactly, never through the graph.
      EXPECT_EQ(v.db.run({step::Collection{coll("a")}, step::VectorNear{"emb", q, 6}}),
                v.brute(all_a, q, m, 6));
    }
  }
}

TEST(VectorSteps, SortByVectorKeepsEveryIdAndPutsThoseWithoutAVectorLast) {
  VecDb v(3, 20, 3);
  const std::vector<float> q = {1, 0, 0};  // shorter than the stored vectors: prefix compared
  IdList list = {v.ids[21], v.ids[4], v.ids[4], v.ids[0], v.ids[20], v.ids[9]};
  std::vector<Step> steps = {step::Many{list}, step::SortByVector{"emb", q, Metric::L1}};
  IdList got = v.db.run(steps);
  ASSERT_EQ(got.size(), list.size());
  EXPECT_EQ(std::vector<uint64_t>(got.end() - 2, got.end()), (IdList{v.ids[21], v.ids[20]}));
  IdList with = {v.ids[4], v.ids[0], v.ids[9]};
  IdList want = v.brute(with, q, Metric::L1, 3);
  IdList head(got.begin(), got.begin() + 4);
  head.erase(std::unique(head.begin(), head.end()), head.end());
  EXPECT_EQ(head, want);
  // No vectors stored in the field: unchanged.
  EXPECT_EQ(v.db.run({step::Many{list}, step::SortByVector{"none", q, Metric::L2}}), list);
}

}  // namespace
}  // namespace quvelon
