#include "match/join.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "util/error.h"
#include "graph_fixture.h"

namespace quvelon {
namespace {

using matchtest::Graph;

// The rows of a comma-joined FROM, one payload text per line, in result order.
std::string join(const Graph& g, std::string_view sql) {
  ParsedQuery q = parse_query(sql, {});
  EXPECT_EQ(q.form, ReadForm::MatchAggregateUnion) << sql;
  std::string s;
  if (!q.aggregate_union) return s;
  for (const ResultRow& r : run_multi_from_join(*g.db, *q.aggregate_union)) {
    EXPECT_TRUE(r.slug.empty());
    s += r.payload ? r.payload->dump() + "\n" : "none\n";
  }
  return s;
}

// The smallest budget under which `sql` runs (the budget error below it).
size_t least_budget(const Graph& g, std::string_view sql) {
  ParsedQuery q = parse_query(sql, {});
  if (!q.aggregate_union) {
    ADD_FAILURE() << "not a comma-joined FROM: " << sql;
    return 0;
  }
  auto runs = [&](size_t budget) {
    try {
      run_multi_from_join(*g.db, *q.aggregate_union, budget);
      return true;
    } catch (const EngineError&) {
      return false;
    }
  };
  size_t lo = 0, hi = size_t{1} << 26;
  EXPECT_TRUE(runs(hi)) << sql;
  while (lo + 1 < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    (runs(mid) ? hi : lo) = mid;
  }
  return hi;
}

struct Sources : Graph {
  Sources() {
    for (int i = 1; i <= 3; ++i)
      node("c/" + std::to_string(i), R"({"v":)" + std::to_string(i) + "}");
    for (int i = 1; i <= 4; ++i)
      node("d/" + std::to_string(i), R"({"w":)" + std::to_string(i * 10) + "}");
    node("e/1", R"({"v":"e"})");
    edge("c/1", "d/2", "t");
    edge("c/3", "d/4", "t");
  }
};

TEST(MatchJoinTest, CrossProductInFromOrder) {
  Sources g;
  std::string want;
  for (int a = 1; a <= 3; ++a)
    for (int b = 1; b <= 4; ++b)
      want += R"({"a.v":)" + std::to_string(a) + R"(,"b.w":)" + std::to_string(b * 10) + "}\n";
  EXPECT_EQ(join(g, "SELECT a.v, b.w FROM c a, d b"), want);
}

TEST(MatchJoinTest, SourceWithoutRowsEmptiesTheAnswer) {
  Sources g;
  EXPECT_EQ(join(g, "SELECT a.v FROM c a, nothing b"), "");
  EXPECT_EQ(join(g, "SELECT a.v FROM c a, MATCH (x:c)-[:none]->(y)"), "");
  EXPECT_EQ(join(g, "SELECT a.v FROM c a, MATCH SHORTEST (x:c)-[*]->(y:c) "
                    "WHERE x._key = '1' AND y._key = '2'"),
            "");  // unreachable
  EXPECT_EQ(join(g, "SELECT a.v FROM c a, MATCH SHORTEST (x:c)-[*]->(y:d) "
                    "WHERE x._key = 'nobody' AND y._key = '2'"),
            "");  // missing endpoint (reported on standard error)
}

TEST(MatchJoinTest, OnlyTheKeptObjectsAreHeldNotTheProduct) {
  Sources g;
  // The sources' rows and one {"a.v":n,"b.w":m} object fit in `one`, each further object
  // takes `object`: a budget for four objects holds one survivor of a WHERE or the first
  // three under a LIMIT, never the twelve of the whole product.
  const size_t one = least_budget(g, "SELECT a.v, b.w FROM c a, d b LIMIT 1");
  const size_t object = least_budget(g, "SELECT a.v, b.w FROM c a, d b LIMIT 2") - one;
  ASSERT_GT(object, 0u);
  auto run = [&](std::string_view sql) {
    ParsedQuery q = parse_query(sql, {});
    std::string s;
    for (const ResultRow& r : run_multi_from_join(*g.db, *q.aggregate_union, one + 3 * object))
      s += r.payload->dump() + "\n";
    return s;
  };
  EXPECT_THROW(run("SELECT a.v, b.w FROM c a, d b"), EngineError);
  EXPECT_EQ(run("SELECT a.v, b.w FROM c a, d b WHERE a.v = 3 AND b.w = 20"),
            "{\"a.v\":3,\"b.w\":20}\n");
  EXPECT_EQ(run("SELECT a.v, b.w FROM c a, d b LIMIT 2 OFFSET 1"),
            "{\"a.v\":1,\"b.w\":20}\n{\"a.v\":1,\"b.w\":30}\n");
  EXPECT_THROW(run("SELECT a.v, b.w FROM c a, d b ORDER BY a.v LIMIT 2"), EngineError);
}

TEST(MatchJoinTest, WhereProjectionOrderAndLimit) {
  Sources g;
  // pattern rows joined with a collection; COUNT(*) sees one row per combination
  EXPECT_EQ(join(g, "SELECT x.v, y.w, e.v AS ev, COUNT(*) AS n FROM MATCH (x:c)-[:t]->(y), e e"),
            R"({"ev":"e","n":1,"x.v":1,"y.w":20})" "\n"
            R"({"ev":"e","n":1,"x.v":3,"y.w":40})" "\n");
  EXPECT_EQ(join(g, "SELECT a.v, b.w FROM c a, d b WHERE a.v >= 2 AND b.w = 30"),
            R"({"a.v":2,"b.w":30})" "\n" R"({"a.v":3,"b.w":30})" "\n");
  EXPECT_EQ(join(g, "SELECT a.v AS k, b.w FROM c a, d b WHERE b.w = 10 ORDER BY k DESC LIMIT 2"),
            R"({"b.w":10,"k":3})" "\n" R"({"b.w":10,"k":2})" "\n");
  // a name no source binds fails the condition
  EXPECT_EQ(join(g, "SELECT a.v FROM c a, d b WHERE zz.v = 1"), "");
}

TEST(MatchJoinTest, LaterSourceWinsForTheSameName) {
  Sources g;
  EXPECT_EQ(join(g, "SELECT a.v FROM c a, e a"), std::string(3 * 10, ' ').replace(0, 30,
            R"({"a.v":"e"})" "\n" R"({"a.v":"e"})" "\n" R"({"a.v":"e"})" "\n"));
}

TEST(MatchJoinTest, ComparisonsInsideASourceFilterItsRows) {
  Sources g;
  // a property map of a pattern source, and a lone node pattern (no hops)
  EXPECT_EQ(join(g, "SELECT x.v, b.w FROM MATCH (x:c {v: 3})-[:t]->(y), d b WHERE b.w = 10"),
            R"({"b.w":10,"x.v":3})" "\n");
  EXPECT_EQ(join(g, "SELECT x.v FROM MATCH (x:c), e b WHERE x.v < 3"),
            R"({"x.v":1})" "\n" R"({"x.v":2})" "\n");
  // a SHORTEST source binds its endpoints and path; its extra comparisons apply to it
  EXPECT_EQ(join(g, "SELECT x.v, y.w, length(p) AS len FROM MATCH SHORTEST (x:c)-[p:t*]->(y:d) "
                    "WHERE x._key = '1' AND y._key = '2', e e"),
            R"({"len":1,"x.v":1,"y.w":20})" "\n");
  EXPECT_EQ(join(g, "SELECT x.v FROM MATCH SHORTEST (x:c)-[p:t*]->(y:d) "
                    "WHERE x._key = '1' AND y._key = '2' AND y.w > 50, e e"),
            "");
}

// A SHORTEST source's WHERE is also the query's: comparisons on the other sources'
// variables filter the product instead of the path row.
TEST(MatchJoinTest, ShortestWhereNamesOtherSources) {
  Graph g;
  for (const char* k : {"a", "b", "c"}) g.node(std::string("chain/") + k, R"({"n":1})");
  for (const char* k : {"A", "B", "C", "D"}) g.node(std::string("net/") + k, R"({"n":2})");
  g.edge("chain/a", "chain/b", "next");
  g.edge("chain/b", "chain/c", "next");
  for (auto [a, b] : {std::pair{"A", "B"}, {"B", "D"}, {"A", "C"}, {"C", "D"}})
    g.edge(std::string("net/") + a, std::string("net/") + b, "e");
  const std::string one = R"({"k._key":"c","length":2})" "\n";
  EXPECT_EQ(join(g, "SELECT k._key, LENGTH(p) FROM MATCH (m:chain)-[:next]->(k), "
                    "MATCH SHORTEST (s:net)-[p]->(t:net) "
                    "WHERE s._key = 'A' AND t._key = 'D' AND k._key = 'c'"),
            one);
  // the SHORTEST first, the other source's comparison after its key conditions
  EXPECT_EQ(join(g, "SELECT k._key, LENGTH(p) FROM MATCH SHORTEST (s:net)-[p]->(t:net) "
                    "WHERE s._key = 'A' AND k._key = 'c' AND t._key = 'D', "
                    "MATCH (m:chain)-[:next]->(k)"),
            one);
  // a comparison between two sources' variables
  EXPECT_EQ(join(g, "SELECT k._key, LENGTH(p) FROM MATCH (m:chain)-[:next]->(k), "
                    "MATCH SHORTEST (s:net)-[p]->(t:net) "
                    "WHERE s._key = 'A' AND t._key = 'D' AND k._key = 'c' AND t.n > m.n"),
            one);
  EXPECT_EQ(join(g, "SELECT k._key FROM MATCH (m:chain)-[:next]->(k), "
                    "MATCH SHORTEST (s:net)-[p]->(t:net) "
                    "WHERE s._key = 'A' AND t._key = 'D' AND t.n < m.n"),
            "");
}

// Comparisons that one source decides filter that source before the product: the rows
// and their order are those of filtering the product, and only the survivors combine.
TEST(MatchJoinTest, SingleSourceComparisonsFilterTheirSource) {
  Sources g;
  struct Case {
    std::string_view sql;
    std::string_view rows;
    std::vector<size_t> source_rows;
    uint64_t combinations;
  };
  const Case cases[] = {
      {"SELECT a.v, b.w FROM c a, d b WHERE a.v = 3 AND b.w = 20",
       R"({"a.v":3,"b.w":20})" "\n", {1, 1}, 1},
      {"SELECT a.v, b.w FROM c a, d b WHERE b.w >= 30 AND a.v < 3",
       R"({"a.v":1,"b.w":30})" "\n" R"({"a.v":1,"b.w":40})" "\n"
       R"({"a.v":2,"b.w":30})" "\n" R"({"a.v":2,"b.w":40})" "\n", {2, 2}, 4},
      // a name bound by two sources takes the later one's value, so its comparison
      // filters the later source
      {"SELECT a.w FROM c a, d a WHERE a.w = 20",
       R"({"a.w":20})" "\n" R"({"a.w":20})" "\n" R"({"a.w":20})" "\n", {3, 1}, 3},
      {"SELECT a.w FROM c a, d a WHERE a.v = 1", "", {3, 0}, 0},
      // a pattern source, with a comparison between two of its own variables
      {"SELECT x.v, y.w, b.w FROM MATCH (x:c)-[:t]->(y), d b WHERE y.w > x.v AND x.v = 3 "
       "AND b.w < 20",
       R"({"b.w":10,"x.v":3,"y.w":40})" "\n", {1, 1}, 1},
      // a comparison across sources is left to the product
      {"SELECT a.v, b.w FROM c a, d b WHERE b.w = 20 AND b.w > a.v",
       R"({"a.v":1,"b.w":20})" "\n" R"({"a.v":2,"b.w":20})" "\n" R"({"a.v":3,"b.w":20})" "\n",
       {3, 1}, 3},
      // ordering and limit over the filtered sources
      {"SELECT a.v AS k, b.w FROM c a, d b WHERE b.w > 10 AND a.v > 1 ORDER BY k DESC LIMIT 2",
       R"({"b.w":20,"k":3})" "\n" R"({"b.w":30,"k":3})" "\n", {2, 3}, 6},
      // a name no source binds decides nothing alone
      {"SELECT a.v FROM c a, d b WHERE zz.v = 1 AND a.v = 2", "", {1, 4}, 4},
  };
  for (const Case& c : cases) {
    ParsedQuery q = parse_query(c.sql, {});
    JoinStats stats;
    std::string got;
    for (const ResultRow& r : run_multi_from_join(*g.db, *q.aggregate_union, kWalkMemoryBudget,
                                                  &stats))
      got += r.payload->dump() + "\n";
    EXPECT_EQ(got, c.rows) << c.sql;
    EXPECT_EQ(stats.source_rows, c.source_rows) << c.sql;
    EXPECT_EQ(stats.combinations, c.combinations) << c.sql;
  }
}

// The sources' rows are held together with the walk of a pattern source: a join whose
// collection sources and walk each fit the budget alone, but not together, stops with the
// walk's error.
TEST(MatchJoinTest, SourcesAndTheWalkShareTheBudget) {
  Graph g;
  const std::string text(400, 'x');
  for (int i = 0; i < 40; ++i) {
    g.node("p/" + std::to_string(i), R"({"s":")" + text + R"(","i":)" + std::to_string(i) + "}");
    if (i > 0) g.edge("p/" + std::to_string(i - 1), "p/" + std::to_string(i), "k");
  }
  const size_t rows = least_budget(g, "SELECT x.i FROM p x, p y LIMIT 1");
  g.node("one/1");
  const size_t walk = least_budget(g, "SELECT v.i FROM one o, MATCH (v:p)-[:k*1..3]->(u) LIMIT 1");
  const std::string both = "SELECT x.i FROM p x, p y, MATCH (v:p)-[:k*1..3]->(u) LIMIT 1";
  EXPECT_GT(least_budget(g, both), rows + walk / 2);
  ParsedQuery q = parse_query(both, {});
  try {
    run_multi_from_join(*g.db, *q.aggregate_union, std::max(rows, walk) + 1024);
    ADD_FAILURE() << "no budget error";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), EngineErrorKind::InvalidValue);
    EXPECT_NE(std::string(e.what()).find("graph pattern walk exceeds"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace quvelon
