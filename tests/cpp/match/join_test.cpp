#include "match/join.h"

#include <gtest/gtest.h>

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
  // Each {"a.v":n,"b.w":m} object is charged about 200 bytes: the twelve of the whole
  // product do not fit in 1000, one survivor of a WHERE or the first two under a LIMIT do.
  auto run = [&](std::string_view sql) {
    ParsedQuery q = parse_query(sql, {});
    std::string s;
    for (const ResultRow& r : run_multi_from_join(*g.db, *q.aggregate_union, 1000))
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

}  // namespace
}  // namespace quvelon
