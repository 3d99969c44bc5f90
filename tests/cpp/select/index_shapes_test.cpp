// SELECT shapes answered from field indexes: equal to the document answers on an unindexed
// twin, and really taken from the indexes (a key changed behind the documents' back shows).
#include <gtest/gtest.h>

#include <random>

#include "select/index_shapes.h"
#include "field_index/field_index_file.h"

#include "../pipeline/pipeline_fixture.h"
#include "exec/read_query.h"
#include "select/select.h"

namespace quvelon {
namespace {

using testing_pipeline::Db;

// Moves every in-memory field index of `db` into a field index file of the same pair, as a
// paged open serves them.
void move_indexes_to_files(Db& db) {
  Engine& e = *db.engine;
  for (const auto& [pair, ix] : e.field_indexes())
    e.field_index_files_for_testing().emplace(pair, *FieldIndexFile::from_bytes(encode_field_index_file(ix)));
  e.field_indexes_for_testing().clear();
}

std::vector<std::string> run(const Db& db, std::string_view sql) {
  std::vector<std::string> out;
  for (const Hit& h : execute_select(*db.engine, run_query_sql(*db.engine, sql)))
    out.push_back(h.slug + " " + (h.payload ? h.payload->dump() : "<none>"));
  return out;
}

struct Twin {
  Db plain, indexed, filed;
  Twin() {
    std::mt19937 rng(3);
    const char* s_values[] = {"\"a\"", "\"b\"", "\"\\u00e9\"", "null", "7.5", "true"};
    const char* y_values[] = {"2.5", "-0.25", "0.1", "3", "1e3", "\"t\"", "null", "[1]", "-0.0", "0"};
    for (int i = 0; i < 400; ++i) {
      std::string doc = "{\"n\":" + std::to_string(i);
      if (rng() % 8) doc += std::string(",\"s\":") + s_values[rng() % std::size(s_values)];
      if (rng() % 8) doc += std::string(",\"y\":") + y_values[rng() % std::size(y_values)];
      doc += "}";
      for (Db* db : {&plain, &indexed, &filed}) db->put("p", "k" + std::to_string(i), doc);
    }
    for (Db* db : {&indexed, &filed}) {
      db->engine->create_btree_index("p", "s");
      db->engine->create_btree_index("p", "y");
    }
    // Writes after the build: re-puts move nodes to the end of the collection and of their
    // cells, removals take them out of both.
    for (int i = 0; i < 60; ++i) {
      const std::string key = "k" + std::to_string(rng() % 400);
      std::string doc = "{\"n\":" + std::to_string(500 + i) + ",\"s\":" + s_values[rng() % std::size(s_values)] +
                        ",\"y\":" + y_values[rng() % std::size(y_values)] + "}";
      for (Db* db : {&plain, &indexed, &filed}) {
        if (i % 4 == 3) db->engine->remove("p/" + key);
        else db->put("p", key, doc);
      }
    }
    move_indexes_to_files(filed);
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
           // Sums in id order, extremes on a zero, filtered groups.
           "SELECT SUM(y) AS t, AVG(y) AS a, COUNT(y) AS c FROM p",
           "SELECT SUM(y) AS t, MIN(y) AS lo FROM p WHERE n > 120 AND n < 520",
           "SELECT MIN(y) AS lo, MAX(y) AS hi FROM p WHERE y > -0.3 AND y < 0.05",
           "SELECT s, SUM(y) AS t, AVG(y) AS a, MIN(y) AS lo, MAX(y) AS hi, COUNT(y) AS c "
           "FROM p WHERE n > 30 GROUP BY s",
           "SELECT s, SUM(y) AS t FROM p GROUP BY s HAVING SUM(y) > 10 ORDER BY s DESC",
           "SELECT s, COUNT(DISTINCT y) AS d FROM p GROUP BY s",
           "SELECT s, SUM(y) AS t FROM p GROUP BY s LIMIT 2 OFFSET 2",
           // A filter answered from an index hands its ids on in key order; the sums still
           // add in collection order.
           "SELECT SUM(y) AS t, AVG(y) AS a FROM p WHERE y > 0.05",
           "SELECT s, SUM(y) AS t, COUNT(*) AS c FROM p WHERE s <> 'b' GROUP BY s",
           // Rows of filters answered from an index, in the scan's order.
           "SELECT n, y FROM p WHERE y > 0.05",
           "SELECT n FROM p WHERE s = 'a'",
           "SELECT n FROM p WHERE y IN (3, 2.5)",
           "SELECT n, s, y FROM p WHERE y > 0.05 AND s >= 7",
       }) {
    EXPECT_EQ(run(t.indexed, sql), run(t.plain, sql)) << sql;
    EXPECT_EQ(run(t.filed, sql), run(t.plain, sql)) << sql << " (index files)";
  }
}

TEST(IndexShapes, AnswersComeFromTheIndexKeys) {
  Twin t;
  const uint64_t c = seahash("p");
  // File the last "b" under "a" in the index only: counts from the index show it.
  auto& entries = t.indexed.engine->field_indexes_for_testing().at({c, "s"}).entries;
  std::vector<uint64_t>& bs = entries.at(BtreeKey::str("b"));
  ASSERT_GT(bs.size(), 2u);
  entries.at(BtreeKey::str("a")).push_back(bs.back());
  bs.pop_back();
  const char* all = "SELECT s, COUNT(*) AS c FROM p GROUP BY s";
  std::vector<std::string> want = run(t.plain, all), got = run(t.indexed, all);
  ASSERT_EQ(got.size(), want.size());
  EXPECT_NE(got, want) << "the grouping read the documents";

  // The same for a number the aggregates read.
  auto& ys = t.indexed.engine->field_indexes_for_testing().at({c, "y"}).entries;
  auto y = ys.extract(BtreeKey::number(2.5));
  ASSERT_FALSE(y.empty());
  y.key() = BtreeKey::number(1000.5);
  ys.insert(std::move(y));
  const char* agg = "SELECT MAX(y) AS hi FROM p";
  EXPECT_EQ(run(t.indexed, agg), std::vector<std::string>{" {\"hi\":1000.5}"});
  EXPECT_EQ(run(t.plain, agg), std::vector<std::string>{" {\"hi\":1000.0}"});
  // Sums, alone and per group, add the keys.
  for (const char* sum : {"SELECT SUM(y) AS t FROM p WHERE n > 3",
                          "SELECT s, SUM(y) AS t FROM p WHERE n > 3 GROUP BY s"}) {
    std::vector<std::string> want = run(t.plain, sum), got = run(t.indexed, sum);
    ASSERT_EQ(got.size(), want.size()) << sum;
    EXPECT_NE(got, want) << sum << ": the sum read the documents";
  }
}

// The sort field holds every kind the index keys inexactly or not at all: integers and
// floats of one value, big integers, both zeros, null and missing members, arrays and
// objects, and runs of equal values that a LIMIT cuts. The writes after the load re-put
// and delete nodes, which moves them in the collection and in the index cells.
struct OrderTwin {
  Db plain, indexed, filed;
  void put(const std::string& key, const std::string& doc) {
    for (Db* db : {&plain, &indexed, &filed}) db->put("o", key, doc);
  }
  OrderTwin() {
    std::mt19937 rng(5);
    const char* f_values[] = {"5",    "5.0",  "2.5", "-1", "-0.0", "0",   "9007199254740993",
                              "9007199254740992", "1e3", "\"b\"", "\"a\"", "\"\u00e9\"", "\"a\"",
                              "null", "true", "false", "[1]", "{\"k\":1}", "0.1", "-2.75"};
    auto doc = [&](int i) {
      std::string d = "{\"n\":" + std::to_string(i);
      if (rng() % 6) d += std::string(",\"f\":") + f_values[rng() % std::size(f_values)];
      if (rng() % 9 == 0) d += ",\"_id\":\"own" + std::to_string(i) + "\"";
      return d + "}";
    };
    for (int i = 0; i < 300; ++i) put("k" + std::to_string(i), doc(i));
    indexed.engine->create_btree_index("o", "f");
    filed.engine->create_btree_index("o", "f");
    for (int i = 0; i < 120; ++i) put("k" + std::to_string(rng() % 300), doc(1000 + i));
    for (int i = 0; i < 30; ++i) {
      const std::string slug = "o/k" + std::to_string(rng() % 300);
      for (Db* db : {&plain, &indexed, &filed}) db->engine->remove(slug);
    }
    move_indexes_to_files(filed);
  }
};

TEST(IndexShapes, IndexOrderedRowsEqualTheDocumentAnswers) {
  OrderTwin t;
  for (const char* dir : {"", " DESC"}) {
    for (int limit : {1, 3, 20, 70, 150, 400}) {
      const std::string order = std::string(" ORDER BY f") + dir + " LIMIT " + std::to_string(limit);
      for (const char* cols : {"f", "f, _key", "_id, f, _collection", "f AS v, _key AS k",
                               "DISTINCT f", "DISTINCT _collection"}) {
        const std::string sql = std::string("SELECT ") + cols + " FROM o" + order;
        EXPECT_EQ(run(t.indexed, sql), run(t.plain, sql)) << sql;
        EXPECT_EQ(run(t.filed, sql), run(t.plain, sql)) << sql << " (index file)";
        EXPECT_TRUE(rows_in_index_order(*t.indexed.engine, run_query_sql(*t.indexed.engine, sql).steps))
            << sql;
        EXPECT_TRUE(rows_in_index_order(*t.filed.engine, run_query_sql(*t.filed.engine, sql).steps))
            << sql;
      }
      // Other columns: the documents' rows, in the order the index gives.
      for (const char* rest : {"SELECT n AS m, f, _id FROM o", "SELECT n, f FROM o WHERE n > 100",
                               "SELECT f, COUNT(*) AS c FROM o GROUP BY f"}) {
        const std::string sql = rest + order;
        EXPECT_EQ(run(t.indexed, sql), run(t.plain, sql)) << sql;
        EXPECT_EQ(run(t.filed, sql), run(t.plain, sql)) << sql << " (index file)";
      }
    }
    const std::string all = std::string("SELECT n, f FROM o WHERE n < 1050 ORDER BY f") + dir;
    EXPECT_EQ(run(t.indexed, all), run(t.plain, all)) << all;
    EXPECT_EQ(run(t.filed, all), run(t.plain, all)) << all << " (index file)";
  }
}

TEST(IndexShapes, IndexOrderedRowsComeFromTheKeys) {
  Db db;
  for (int i = 0; i < 6; ++i) db.put("w", "k" + std::to_string(i), "{\"s\":\"v" + std::to_string(i) + "\"}");
  db.engine->create_btree_index("w", "s");
  auto& entries = db.engine->field_indexes_for_testing().at({seahash("w"), "s"}).entries;
  auto node = entries.extract(BtreeKey::str("v5"));
  node.key() = BtreeKey::str("a-from-the-index");
  entries.insert(std::move(node));
  EXPECT_EQ(run(db, "SELECT s, _collection FROM w ORDER BY s LIMIT 2"),
            (std::vector<std::string>{"w/k5 {\"_collection\":\"w\",\"s\":\"a-from-the-index\"}",
                                      "w/k0 {\"_collection\":\"w\",\"s\":\"v0\"}"}));
}

TEST(IndexShapes, IndexOrderedShapeTakesOrDeclines) {
  Db plain, indexed;
  for (Db* db : {&plain, &indexed}) {
    for (int i = 0; i < 8; ++i) db->put("e", "k" + std::to_string(i), "{\"p\":" + std::to_string(i % 3) + ".5}");
    // A slug without "/" keys the whole slug.
    db->engine->put("solo", "{\"_collection\":\"e\",\"p\":9.5}");
  }
  indexed.engine->create_btree_index("e", "p");
  struct Case {
    const char* sql;
    bool answered;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"SELECT p, _key FROM e ORDER BY p DESC LIMIT 3", true},
           {"SELECT p, _key FROM e ORDER BY p LIMIT 4", true},  // cuts the cell of 1.5
           {"SELECT p FROM e ORDER BY p LIMIT 0", true},
           {"SELECT q FROM e ORDER BY q LIMIT 0", true},  // no rows, index or not
           {"SELECT p, _key FROM e ORDER BY p LIMIT 2 OFFSET 1", false},
           {"SELECT p, n FROM e ORDER BY p LIMIT 2", false},
           {"SELECT p FROM e ORDER BY p, _key LIMIT 2", false},
           {"SELECT p FROM e WHERE p > 1 ORDER BY p LIMIT 2", false},
           {"SELECT p FROM e ORDER BY p", false},
       }) {
    EXPECT_EQ(run(indexed, c.sql), run(plain, c.sql)) << c.sql;
    EXPECT_EQ(rows_in_index_order(*indexed.engine, run_query_sql(*indexed.engine, c.sql).steps).has_value(),
              c.answered)
        << c.sql;
  }
}

}  // namespace
}  // namespace quvelon
