// Aggregates and GROUP BY from field indexes: equal to the document answers on an unindexed
// twin, and really taken from the indexes (a key changed behind the documents' back shows).
#include <gtest/gtest.h>

#include <random>

#include "query/read_query.h"
#include "query/select.h"
#include "pipeline_fixture.h"

namespace quvelon {
namespace {

using testing_pipeline::Db;

std::vector<std::string> run(const Db& db, std::string_view sql) {
  std::vector<std::string> out;
  for (const Hit& h : execute_select(*db.engine, run_query_sql(*db.engine, sql)))
    out.push_back(h.slug + " " + (h.payload ? h.payload->dump() : "<none>"));
  return out;
}

struct Twin {
  Db plain, indexed;
  Twin() {
    std::mt19937 rng(3);
    const char* s_values[] = {"\"a\"", "\"b\"", "\"\\u00e9\"", "null", "7.5", "true"};
    const char* y_values[] = {"2.5", "-0.25", "0.1", "3", "1e3", "\"t\"", "null", "[1]", "-0.0", "0"};
    for (int i = 0; i < 400; ++i) {
      std::string doc = "{\"n\":" + std::to_string(i);
      if (rng() % 8) doc += std::string(",\"s\":") + s_values[rng() % std::size(s_values)];
      if (rng() % 8) doc += std::string(",\"y\":") + y_values[rng() % std::size(y_values)];
      doc += "}";
      plain.put("p", "k" + std::to_string(i), doc);
      indexed.put("p", "k" + std::to_string(i), doc);
    }
    indexed.engine->create_btree_index("p", "s");
    indexed.engine->create_btree_index("p", "y");
  }
};

TEST(IndexShapes, GroupsAndAggregatesEqualTheDocumentAnswers) {
  Twin t;
  for (const char* sql : {
           "SELECT s, COUNT(*) AS c, SUM(y) AS t, AVG(y) AS a, MIN(y) AS lo, MAX(y) AS hi, "
           "COUNT(y) AS cy FROM p GROUP BY s",
           "SELECT s, SUM(y) AS t FROM p WHERE n > 50 GROUP BY s ORDER BY t DESC LIMIT 3",
           "SELECT s, COUNT(*) AS c FROM p GROUP BY s HAVING COUNT(*) > 40",
           // COUNT(*) per group and the group member come from the index and one document
           // per group.
           "SELECT s, COUNT(*) AS c FROM p GROUP BY s",
           "SELECT s AS g, COUNT(*) AS c FROM p GROUP BY s ORDER BY c DESC LIMIT 2 OFFSET 1",
           "SELECT DISTINCT s FROM p GROUP BY s",
           "SELECT y, COUNT(*) AS c FROM p GROUP BY y",
           "SELECT COUNT(*) AS c, COUNT(s) AS cs, SUM(y) AS t, MIN(y) AS lo, MAX(y) AS hi FROM p",
           "SELECT AVG(y) AS a FROM p WHERE n < 100",
           "SELECT SUM(s) AS t, COUNT(s) AS c FROM p",
           // COUNT, MIN and MAX alone come from the index's ends and its Null entry.
           "SELECT COUNT(*) AS c, COUNT(y) AS cy, MIN(y) AS lo, MAX(y) AS hi, MIN(s) AS ls FROM p",
           "SELECT COUNT(s) AS cs, MIN(y) AS lo, MAX(y) AS hi FROM p WHERE n > 300",
           "SELECT MAX(y) AS hi FROM p WHERE y < 0.05",
       })
    EXPECT_EQ(run(t.indexed, sql), run(t.plain, sql)) << sql;
}

TEST(IndexShapes, AnswersComeFromTheIndexKeys) {
  Twin t;
  const uint64_t c = seahash("p");
  // File the last "b" under "a" in the index only: counts from the index show it.
  auto& entries = t.indexed.engine->field_indexes.at({c, "s"}).entries;
  std::vector<uint64_t>& bs = entries.at(BtreeKey::str("b"));
  ASSERT_GT(bs.size(), 2u);
  entries.at(BtreeKey::str("a")).push_back(bs.back());
  bs.pop_back();
  const char* all = "SELECT s, COUNT(*) AS c FROM p GROUP BY s";
  std::vector<std::string> want = run(t.plain, all), got = run(t.indexed, all);
  ASSERT_EQ(got.size(), want.size());
  EXPECT_NE(got, want) << "the grouping read the documents";

  // The same for a number the aggregates read.
  auto& ys = t.indexed.engine->field_indexes.at({c, "y"}).entries;
  auto y = ys.extract(BtreeKey::number(2.5));
  ASSERT_FALSE(y.empty());
  y.key() = BtreeKey::number(1000.5);
  ys.insert(std::move(y));
  const char* agg = "SELECT MAX(y) AS hi FROM p";
  EXPECT_EQ(run(t.indexed, agg), std::vector<std::string>{" {\"hi\":1000.5}"});
  EXPECT_EQ(run(t.plain, agg), std::vector<std::string>{" {\"hi\":1000.0}"});
}

}  // namespace
}  // namespace quvelon
