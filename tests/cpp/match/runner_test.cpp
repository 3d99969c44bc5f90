/*
 * Runs whole MATCH queries from SQL text over a small fixed graph and compares the result payloads
 * as JSON text. Most tests share one social graph, whose nodes and edges fix the expected counts,
 * so adding a node or edge there changes several answers at once. The budget test builds its own
 * data and calls the parser and the match runner separately, because it has to pass a memory
 * limit.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/engine.h"
#include "util/error.h"
#include "exec/read_query.h"
#include "match/runner.h"
#include "sql/query.h"
#include "util/json/value.h"

namespace quvelon {
namespace {

// People a(31) b(25) c(40) d(25); knows a->b, a->c, b->c, c->d; a lives in city x.
struct Social {
  std::unique_ptr<Engine> db = Engine::new_empty();
  Social() {
    for (auto [k, age] : {std::pair{"a", 31}, std::pair{"b", 25}, std::pair{"c", 40},
                          std::pair{"d", 25}})
      db->put(std::string("p/") + k,
              R"({"_collection":"p","name":")" + std::string(k) + R"(","age":)" +
                  std::to_string(age) + "}");
    db->put("c/x", R"({"_collection":"c","name":"x"})");
    db->link_meta("p/a", "p/b", "knows", R"({"w":1})");
    db->link_meta("p/a", "p/c", "knows", R"({"w":2})");
    db->link("p/b", "p/c", "knows");
    db->link("p/c", "p/d", "knows");
    db->link("p/a", "c/x", "lives");
  }
  // A result without a row list comes back as an empty vector, the same as a list with no rows. A
  // hit without a payload shows as "-", which cannot be mistaken for JSON.
  std::vector<std::string> query(const std::string& sql) const {
    SelectInput in = run_query_sql(*db, sql);
    std::vector<std::string> out;
    if (!in.rows) return out;
    for (const Hit& h : *in.rows) out.push_back(h.payload ? h.payload->dump() : "-");
    return out;
  }
};

using Rows = std::vector<std::string>;

TEST(MatchQuery, RoadsGiveTheExpectedRows) {
  Social s;
  // The counts follow from the four knows edges. One or two hops give 4 edges plus a-b-c, a-c-d
  // and b-c-d, so 7. SUM(r.w) is 1 + 2, as two edges carry no w but still count in n. Ordering the
  // ends by age gives b, d, c, c, so OFFSET 1 LIMIT 2 leaves d and c. A count over no matches
  // still returns one row holding 0.
  const std::vector<std::pair<std::string, Rows>> cases{
      {"SELECT b.name FROM MATCH (a:p)-[:knows]->(b:p) WHERE a._key = 'a'",
       {R"({"b.name":"b"})", R"({"b.name":"c"})"}},
      {"SELECT COUNT(*) FROM MATCH (a:p)-[:knows*1..2]->(b)", {R"({"count":7})"}},
      {"SELECT COUNT(*) AS n FROM MATCH (a:p)-[:knows]->(b) WHERE a._key = 'd'", {R"({"n":0})"}},
      {"SELECT COUNT(*) FROM MATCH (a:nothing)", {R"({"count":0})"}},
      {"SELECT SUM(r.w) AS s, COUNT(*) AS n FROM MATCH (a:p)-[r:knows]->(b:p)",
       {R"({"n":4,"s":3.0})"}},
      {"SELECT b.name, COUNT(*) AS n FROM MATCH (a:p)-[:knows]->(b:p) WHERE a.age < 35 "
       "GROUP BY b.name ORDER BY n DESC",
       {R"({"b.name":"c","n":2})", R"({"b.name":"b","n":1})"}},
      {"SELECT a.name FROM MATCH (a:p)-[:knows]->(b:p) WHERE b.age > 30 ORDER BY a.name DESC",
       {R"({"a.name":"b"})", R"({"a.name":"a"})"}},
      {"SELECT DISTINCT b.age AS age FROM MATCH (a:p)-[:knows]->(b:p) ORDER BY age",
       {R"({"age":25})", R"({"age":40})"}},
      {"SELECT b.name FROM MATCH (a:p)-[:knows]->(b:p) ORDER BY b.age LIMIT 2 OFFSET 1",
       {R"({"b.name":"d"})", R"({"b.name":"c"})"}},
      {"SELECT LENGTH(p) FROM MATCH p = (a:p)-[:knows*3..3]->(b) WHERE a._key = 'a'",
       {R"({"length":3})"}},
      {"SELECT b.name, c.name FROM MATCH (a:p) WHERE a._key = 'b' WITH a "
       "MATCH (a)-[:knows]->(b)-[:knows]->(c)",
       {R"({"b.name":"c","c.name":"d"})"}},
      {"SELECT n FROM MATCH (a:p) WITH COUNT(*) AS n MATCH (z:c) WHERE z._key = 'x'",
       {R"({"n":4})"}},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(s.query(sql), expected) << sql;
}

TEST(MatchQuery, WithStageRowsAreHeldToTheBudget) {
  // Each stage without a start node in the row joins every row with every node of p:
  // three stages over 20 nodes make 8000 rows of three documents each.
  auto db = Engine::new_empty();
  const std::string pad(200, 'x');
  for (int i = 0; i < 20; ++i)
    db->put("p/" + std::to_string(i), R"({"_collection":"p","pad":")" + pad + "\"}");
  ParsedQuery q = parse_query(
      "SELECT COUNT(*) AS n FROM MATCH (a:p) WITH a MATCH (b:p) WITH a, b MATCH (c:p)", {});
  ASSERT_EQ(q.matches.size(), 1u);
  // 1 MiB spread over 8000 rows is about 131 bytes each, less than the padding of a single
  // document. The final answer is one tiny row, so it is the intermediate rows that must trip the
  // limit.
  EXPECT_THROW(run_match(*db, q.matches[0], size_t{1} << 20), EngineError);
  // The same parsed query finishes under the default budget, which shows that the failure above
  // came from the limit and not from the query.
  const std::vector<ResultRow> rows = run_match(*db, q.matches[0]);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].payload->dump(), R"({"n":8000})");
}

TEST(MatchQuery, GraphUnionAndShortestForms) {
  Social s;
  // Two paths match, b-c and b-c-d, and they share b, c and the edge between them; listing each
  // path separately would give five nodes and three edges.
  const Rows graph = s.query("SELECT graph FROM MATCH (a:p)-[:knows*1..2]->(b) WHERE a._key = 'b'");
  ASSERT_EQ(graph.size(), 1u);
  const JsonValue g = json::parse(graph[0]);
  EXPECT_EQ(g.get("nodes").size(), 3u);  // b, c, d each once
  EXPECT_EQ(g.get("edges").size(), 2u);  // b->c and c->d each once
  // The first branch yields 25 and 40, the second 25 again for d, and UNION drops that repeat.
  EXPECT_EQ(s.query("SELECT b.age FROM MATCH (a:p)-[:knows]->(b:p) WHERE a._key = 'a' UNION "
                    "SELECT b.age FROM MATCH (a:p)-[:knows]->(b:p) WHERE a._key = 'c'"),
            (Rows{R"({"b.age":25})", R"({"b.age":40})"}));
  // The route a-c-d wins over a-b-c-d, hence two hops.
  EXPECT_EQ(s.query("SELECT LENGTH(p) AS hops, b._key FROM MATCH SHORTEST (a:p)-[p]->(b:p) "
                    "WHERE a._key = 'a' AND b._key = 'd'"),
            (Rows{R"({"b._key":"d","hops":2})"}));
  // A path exists here, so the empty answer comes from LIMIT 0 alone.
  EXPECT_EQ(s.query("SELECT b.name FROM MATCH SHORTEST (a:p)-[p]->(b:p) "
                    "WHERE a._key = 'a' AND b._key = 'd' LIMIT 0"),
            Rows{});
}

}  // namespace
}  // namespace quvelon
