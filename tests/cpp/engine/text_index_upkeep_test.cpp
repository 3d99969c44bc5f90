/*
 * Checks that the text indexes over a field follow the stored nodes, once after a delete whose
 * index upkeep is deferred and once after DROP INDEX on tables sharing the field. Both tests store
 * documents first, then index them and compare results with the ids that put returned.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/engine.h"
#include "exec/catalog.h"
#include "util/seahash.h"

namespace quvelon {
namespace {

void run(Engine& e, const std::string& sql) { e.execute(sql, {}); }

// Arguments are pasted in unescaped, so they must hold no quotes or backslashes.
std::string doc(const std::string& coll, const std::string& key, const std::string& f) {
  return R"({"_collection":")" + coll + R"(","_key":")" + key + R"(","f":")" + f + R"("})";
}

TEST(Bm25Upkeep, SearchDropsGoneNodesBeforeCuttingToTopK) {
  auto e = Engine::new_empty();
  e->put("d/a", doc("d", "a", "apple apple apple"));
  const uint64_t b = e->put("d/b", doc("d", "b", "apple apple"));
  const uint64_t c = e->put("d/c", doc("d", "c", "apple"));
  e->create_bm25_index("f");
  // Inside a batch the rebuild waits for the flush: the index still lists the best hit.
  e->defer_index_upkeep();
  e->delete_node("d/a");
  // Cutting first would keep a and b, then drop a and return one hit instead of two.
  const auto hits = bm25_search(*e, "f", "apple", 2);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].first, b);
  EXPECT_EQ(hits[1].first, c);
  e->flush_index_upkeep();
  EXPECT_EQ(e->bm25_indexes().at("f").doc_count, 2u);
}

TEST(TextIndexRebuild, DropIndexKeepsTheDocumentsOfTablesThatStillDeclareTheField) {
  auto e = Engine::new_empty();
  const uint64_t a = e->put("t1/a", doc("t1", "a", "apple"));
  const uint64_t b = e->put("t2/b", doc("t2", "b", "apple tree"));
  e->put("t3/c", doc("t3", "c", "apple pie"));  // declares nothing
  // Indexes are keyed by field alone, so t1 and t2 share one entry per method.
  for (const char* method : {"gin", "bm25"})
    for (const char* t : {"t1", "t2"})
      run(*e, std::string("CREATE INDEX ON ") + t + " USING " + method + " (f)");
  run(*e, "DROP INDEX ON t1 USING gin (f)");
  run(*e, "DROP INDEX ON t1 USING bm25 (f)");
  EXPECT_EQ(e->gin_indexes().at("f").node_ids, std::vector<uint64_t>{b});
  const Bm25Index& bm = e->bm25_indexes().at("f");
  EXPECT_EQ(bm.doc_count, 1u);
  EXPECT_TRUE(bm.doc_numbers.contains(b));
  EXPECT_FALSE(bm.doc_numbers.contains(a));
  run(*e, "DROP INDEX ON t2 USING gin (f)");
  run(*e, "DROP INDEX ON t2 USING bm25 (f)");
  // No table declares f any more, so the entry itself goes instead of staying empty.
  EXPECT_FALSE(e->has_gin_index("f"));
  EXPECT_FALSE(e->bm25_indexes().contains("f"));
}

}  // namespace
}  // namespace quvelon
