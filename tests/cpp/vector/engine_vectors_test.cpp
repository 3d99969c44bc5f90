/*
 * Follows vectors through the engine: a write goes to the log, then to the store, and HNSW graphs
 * are searched against what the store holds. Graphs come from indexing one node at a time, from a
 * bulk build, or from SQL, and each field has its own settings and metric. Most tests work on
 * fields without a schema, so they must ask for indexing themselves after storing the vector.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/engine.h"
#include <algorithm>

namespace quvelon {
namespace {

using V = std::vector<float>;

// Records each vector write as slug|field|length, and can be switched to fail so that a test sees
// what the engine does when logging breaks. The log vector is borrowed and must outlive the sink's
// use.
struct VectorLog : WalSink {
  std::vector<std::string>* log;
  bool fail = false;
  explicit VectorLog(std::vector<std::string>* l) : log(l) {}
  void append_put(std::string_view, std::string_view) override {}
  void append_remove(std::string_view) override {}
  void append_put_vector(std::string_view slug, std::string_view field,
                         std::span<const float> data) override {
    if (fail) throw Panic("quvelon: WAL write failed — disk error");
    log->push_back(std::string(slug) + "|" + std::string(field) + "|" +
                   std::to_string(data.size()));
  }
};

TEST(EngineVectors, PutGetReplaceAndEmpty) {
  auto e = Engine::new_empty();
  EXPECT_FALSE(e->get_vector("nobody", "emb"));  // no field at all
  e->put_vector("nobody", "emb", V{1, 2, 3});       // no node needed
  EXPECT_EQ(*e->get_vector("nobody", "emb"), (V{1, 2, 3}));
  e->put_vector("nobody", "emb", V{4});
  EXPECT_EQ(*e->get_vector("nobody", "emb"), (V{4}));
  e->put_vector("other", "emb", V{});
  // A stored empty vector is not the same as a missing one: the optional is set and its content is
  // empty.
  ASSERT_TRUE(e->get_vector("other", "emb"));
  EXPECT_TRUE(e->get_vector("other", "emb")->empty());
  EXPECT_FALSE(e->get_vector("third", "emb"));      // known field, no vector
  EXPECT_FALSE(e->get_vector("nobody", "emb2"));    // unknown field
  // Stored under the node id of the key.
  EXPECT_TRUE(e->vector_store().at("emb").contains(e->id_of("nobody")));
  // No schema declares the field: no graph, however many writes.
  EXPECT_TRUE(e->hnsw_graphs().empty());
}

TEST(EngineVectors, LogsBeforeStoringAndAFailedAppendChangesNothing) {
  auto e = Engine::new_empty();
  std::vector<std::string> log;
  auto sink = std::make_unique<VectorLog>(&log);
  // The engine takes ownership of the sink below, so this pointer is kept to switch on the failure
  // later. It is usable only while the engine holds the sink.
  VectorLog* s = sink.get();
  e->set_wal(std::move(sink));
  e->put_vector("k", "f", V{1, 2});
  EXPECT_EQ(log, (std::vector<std::string>{"k|f|2"}));
  s->fail = true;
  EXPECT_THROW(e->put_vector("k", "f", V{9}), Panic);
  EXPECT_EQ(*e->get_vector("k", "f"), (V{1, 2}));
  // A field must not come into being through a write that failed to reach the log.
  EXPECT_THROW(e->put_vector("k", "new_field", V{9}), Panic);
  EXPECT_FALSE(e->vector_store().contains("new_field"));
}

TEST(EngineVectors, AWalWithoutVectorSupportAborts) {
  // Leaves append_put_vector at its inherited behaviour, so a vector write ends in Panic and
  // stores nothing.
  struct NoVectors : WalSink {
    void append_put(std::string_view, std::string_view) override {}
    void append_remove(std::string_view) override {}
  };
  auto e = Engine::new_empty();
  e->set_wal(std::make_unique<NoVectors>());
  EXPECT_THROW(e->put_vector("k", "f", V{1}), Panic);
  EXPECT_FALSE(e->get_vector("k", "f"));
}

TEST(EngineVectors, IndexingANewFieldCreatesTheGraphFromTheRecordedSettings) {
  auto e = Engine::new_empty();
  e->put_vector("a", "emb", V{1, 0});
  // The call passes only the field and the id, so the vector has to be stored first.
  e->hnsw_index_vector("emb", e->id_of("a"));
  const HnswGraph& g = e->hnsw_graphs().at("emb");
  EXPECT_EQ(g.m, 16u);
  EXPECT_EQ(g.m_max0, 32u);
  // This is 1/ln(16), derived from m.
  EXPECT_DOUBLE_EQ(g.level_mult, 0.36067376022224085);
  EXPECT_EQ(g.entry_point->first, e->id_of("a"));

  // An m of 1 is raised to 2, and level 0 allows twice that, 4.
  e->set_hnsw_params("small", {1, 50});
  e->put_vector("a", "small", V{1, 0});
  e->hnsw_index_vector("small", e->id_of("a"));
  EXPECT_EQ(e->hnsw_graphs().at("small").m, 2u);
  EXPECT_EQ(e->hnsw_graphs().at("small").m_max0, 4u);

  // Dot: the larger product is nearer.
  e->set_hnsw_metric("dot", Metric::Dot);
  e->put_vector("a", "dot", V{1, 0});
  e->put_vector("b", "dot", V{0.5f, 0});
  e->hnsw_index_vector("dot", e->id_of("a"));
  e->hnsw_index_vector("dot", e->id_of("b"));
  // The products with the query are 1 for a and 0.5 for b, so a must come first.
  auto w = hnsw_search(e->hnsw_graphs().at("dot"), V{1, 0}, 2, 10, Metric::Dot);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].node, e->id_of("a"));
}

TEST(EngineVectors, ReindexKeepsTheRecordedMetric) {
  auto e = Engine::new_empty();
  e->execute("CREATE TABLE c (_key TEXT PRIMARY KEY, emb VECTOR)", {});
  for (const char* k : {"a", "b", "c"}) {
    e->put(std::string("c/") + k, std::string(R"({"_collection":"c","_key":")") + k + "\"}");
    // The letters give (1,0), (1,1) and (1,2).
    e->put_vector(std::string("c/") + k, "emb", V{1, static_cast<float>(k[0] - 'a')});
  }
  e->set_hnsw_metric("emb", Metric::L2);
  // The statement names no metric, so the L2 recorded above has to survive instead of falling back
  // to Cosine.
  e->execute("REINDEX ON c USING hnsw (emb)", {});
  EXPECT_EQ(e->hnsw_metric_of("emb"), Metric::L2);
  EXPECT_TRUE(e->hnsw_graphs().contains("emb"));
  // A field never indexed starts with Cosine.
  e->execute("CREATE INDEX ON c USING hnsw (emb2)", {});
  EXPECT_EQ(e->hnsw_metric_of("emb2"), Metric::Cosine);
}

TEST(EngineVectors, DeletingANodeDropsItsVectorsAndGraphNodes) {
  auto e = Engine::new_empty();
  e->put("c/1", R"({"_collection":"c"})");
  e->put("c/2", R"({"_collection":"c"})");
  for (const char* f : {"f1", "f2"}) {
    e->put_vector("c/1", f, V{1, 0});
    e->put_vector("c/2", f, V{0, 1});
    e->hnsw_index_vector(f, e->id_of("c/1"));
    e->hnsw_index_vector(f, e->id_of("c/2"));
  }
  e->delete_node("c/1");
  // The id is derived from the key, so it can still be obtained after the node is gone.
  const uint64_t gone = e->id_of("c/1");
  for (const char* f : {"f1", "f2"}) {
    EXPECT_FALSE(e->get_vector("c/1", f));
    EXPECT_TRUE(e->get_vector("c/2", f));
    const HnswGraph& g = e->hnsw_graphs().at(f);
    EXPECT_FALSE(g.contains(gone));
    // Removing the node is not enough: a link left in another node's list, on any level, would
    // lead a search to an id without a vector.
    for (const auto& [id, lv] : g.nodes())
      for (const auto& l : lv) EXPECT_EQ(std::count(l.begin(), l.end(), gone), 0);
    // Whichever node was the entry before, the one that remains must hold that place now.
    EXPECT_EQ(g.entry_point->first, e->id_of("c/2"));
  }
}

// A graph's vectors follow the store: a replaced vector of a field that is
// not declared (so no re-insert) and a deleted node's vector.
TEST(EngineVectors, GraphsMeasureWithTheStoredVectorsAfterEveryWrite) {
  auto e = Engine::new_empty();
  for (const char* k : {"c/a", "c/b", "c/c"}) {
    e->put(k, R"({"_collection":"c"})");
    // The third character sets the position: a is (0,0), b is (1,0), c is (2,0).
    e->put_vector(k, "emb", V{float(k[2] - 'a'), 0});
  }
  // The build returns an optional error text, so an empty result means success.
  EXPECT_FALSE(e->hnsw_build("emb", 16, 50, Metric::L2));
  // Had the graph kept the old (1,0), its squared distance to the query would be 181 against 164
  // for c/c, and c/c would win. Distance 0 is possible only with the new vector.
  e->put_vector("c/b", "emb", V{10, 10});
  auto w = hnsw_search(e->hnsw_graphs().at("emb"), V{10, 10}, 1, 10, Metric::L2);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].node, e->id_of("c/b"));
  EXPECT_EQ(w[0].distance, 0.0f);
  e->delete_node("c/b");
  w = hnsw_search(e->hnsw_graphs().at("emb"), V{10, 10}, 3, 10, Metric::L2);
  // Three were asked for, but two nodes remain.
  ASSERT_EQ(w.size(), 2u);
  for (const Candidate& c : w) EXPECT_NE(c.node, e->id_of("c/b"));
}

TEST(EngineVectors, BulkBuildRecordsTheIndexAndRefusesAnUnknownField) {
  auto e = Engine::new_empty();
  // value_or turns success into an empty string, so an unexpected success fails the comparison as
  // well.
  EXPECT_EQ(e->hnsw_build("emb", 16, 200, Metric::Cosine).value_or(""),
            "no vectors stored for field 'emb'");
  // A field that exists but holds no vectors can be built and gives an empty graph; only an
  // unknown field is refused.
  e->ensure_vector_field("empty");
  EXPECT_FALSE(e->hnsw_build("empty", 0, 7, Metric::L1));
  EXPECT_TRUE(e->hnsw_graphs().at("empty").empty());
  EXPECT_EQ(e->hnsw_params().at("empty").m, 0u);  // as passed; the graph holds 2
  EXPECT_EQ(e->hnsw_graphs().at("empty").m, 2u);
  EXPECT_EQ(e->hnsw_metrics().at("empty"), Metric::L1);
  EXPECT_EQ(e->hnsw_build("emb", 16, 200, Metric::Cosine).value_or(""),
            "no vectors stored for field 'emb'");
  // The refused build must not leave a graph behind.
  EXPECT_FALSE(e->hnsw_graphs().contains("emb"));

  for (int i = 0; i < 30; ++i) e->put_vector("n" + std::to_string(i), "emb", V{float(i), 1});
  EXPECT_FALSE(e->hnsw_build("emb", 8, 40, Metric::L2));
  EXPECT_EQ(e->hnsw_graphs().at("emb").size(), 30u);
  EXPECT_EQ(e->hnsw_params().at("emb").ef_construction, 40u);
  EXPECT_EQ(e->hnsw_metrics().at("emb"), Metric::L2);
  EXPECT_FALSE(e->hnsw_build("emb", 4, 10, Metric::Dot));  // rebuild replaces all three
  EXPECT_EQ(e->hnsw_graphs().at("emb").m, 4u);
  EXPECT_EQ(e->hnsw_metrics().at("emb"), Metric::Dot);
  EXPECT_EQ(e->hnsw_metrics().at("empty"), Metric::L1);  // the other field is untouched
}

TEST(EngineVectors, EfSearchOverrideIsStoredAsGiven) {
  auto e = Engine::new_empty();
  EXPECT_FALSE(e->hnsw_ef_search());
  e->set_hnsw_ef_search(0);
  // Zero is a set value, distinct from nullopt, which clears the override.
  EXPECT_EQ(e->hnsw_ef_search(), 0u);
  e->set_hnsw_ef_search(std::nullopt);
  EXPECT_FALSE(e->hnsw_ef_search());
}

}  // namespace
}  // namespace quvelon
