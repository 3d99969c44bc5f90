/*
 * Runs MATCH counting queries against small in-memory graphs and compares the answers with counts
 * worked out by hand. A query text is parsed by match_query_of, its start nodes are resolved
 * through People::starts or given by id, and the shortcut under test then answers from the engine;
 * the grouping calls also take the index of hop variables built from the pattern. Results are
 * compared as sorted JSON lines, so row order is not checked. The last test begins one step
 * earlier: counting_road picks the shortcut and run_counting_road carries it out.
 */
#include "match/count.h"

#include <gtest/gtest.h>

#include "graph_fixture.h"
#include "match/graph.h"
#include "match/walk.h"

namespace quvelon {
namespace {

using matchtest::Graph;
using matchtest::match_query_of;
using matchtest::sorted_dump;

// people: a, b, c (cities X, Y, X) and d (no city); knows: a->b (w 2), a->c (w 3),
// b->c (no metadata), c->a (w 5, _k 1), d->a (w "7", a text).
struct People : Graph {
  People() {
    node("p/a", R"({"age":30,"city":"X"})");
    node("p/b", R"({"age":40,"city":"Y"})");
    node("p/c", R"({"age":50,"city":"X"})");
    node("p/d", R"({"age":20})");
    // The out-degrees are a 2, b 1, c 1, d 1 and the in-degrees a 2, b 1, c 2, d 0. The expected
    // counts in the tests below follow from these, so adding an edge here changes many of them.
    edge("p/a", "p/b", "knows", R"({"w":2})");
    edge("p/a", "p/c", "knows", R"({"w":3})");
    edge("p/b", "p/c", "knows");
    edge("p/c", "p/a", "knows", R"({"w":5,"_k":1})");
    edge("p/d", "p/a", "knows", R"({"w":"7"})");
  }
  // Resolves against the current content of the graph; for (x:p) this gives a, b, c and d.
  std::vector<uint64_t> starts(const MatchQuery& q) const {
    return resolve_start_nodes(*db, q.start_kind, q.start_hash);
  }
};

TEST(MatchCountShortcutTest, CountsWalksWithoutBuildingThem) {
  People g;
  MatchQuery q = match_query_of(
      "SELECT COUNT(*), COUNT(*) AS n FROM MATCH (x:p)-[:knows]->(y)-[:knows]->(z)");
  // A two-step walk count is the sum, over the first edges, of the out-degree of the node they
  // reach: a->b 1, a->c 1, b->c 1, c->a 2, d->a 2, together 7. Both COUNT(*) columns carry that
  // number, one under its default name and one under its alias.
  EXPECT_EQ(sorted_dump(count_walks_shortcut(*g.db, g.starts(q), q)), R"({"count":7,"n":7})" "\n");
  // no start node: one row of zeros
  EXPECT_EQ(sorted_dump(count_walks_shortcut(*g.db, {}, q)), R"({"count":0,"n":0})" "\n");
}

TEST(MatchCountShortcutTest, EdgeAggregatesReadColumnsAndMetadata) {
  People g;
  MatchQuery q = match_query_of(
      "SELECT COUNT(*), SUM(e.w) AS s, AVG(e.w) AS a, MIN(e.w) AS mi, MAX(e.w * 2) AS ma "
      "FROM MATCH (x:p)-[e:knows]->(y)");
  // The five edges give w values 2, 3, 0, 5 and 0: sum 10, average 10 / 5 = 2, minimum 0 and
  // maximum 5 * 2 = 10. The minimum comes from the edges whose w does not count as a number.
  auto out = edge_aggregate_shortcut(*g.db, g.starts(q), q);
  ASSERT_TRUE(out);
  // edges without w, or with a text w, count as 0 and still divide the average
  EXPECT_EQ(sorted_dump(*out), R"({"a":2.0,"count":5,"ma":10.0,"mi":0.0,"s":10.0})" "\n");

  // No edge has the type likes, so nothing is folded: the count is 0 and SUM stays 0.0, while AVG
  // and MIN have no value and give null.
  MatchQuery none = match_query_of(
      "SELECT COUNT(*), SUM(e.w) AS s, AVG(e.w) AS a, MIN(e.w) AS mi "
      "FROM MATCH (x:p)-[e:likes]->(y)");
  out = edge_aggregate_shortcut(*g.db, g.starts(none), none);
  ASSERT_TRUE(out);
  EXPECT_EQ(sorted_dump(*out), R"({"a":null,"count":0,"mi":null,"s":0.0})" "\n");

  MatchQuery back = match_query_of("SELECT COUNT(*), MAX(e.w) AS m FROM MATCH (x:p)<-[e:knows]-(y)");
  // Against the arrow, a is reached by c->a with w 5 and by d->a whose text "7" counts as 0, hence
  // two edges and a maximum of 5.
  out = edge_aggregate_shortcut(*g.db, std::vector<uint64_t>{g.id("p/a")}, back);
  ASSERT_TRUE(out);
  EXPECT_EQ(sorted_dump(*out), R"({"count":2,"m":5.0})" "\n");
}

TEST(MatchCountShortcutTest, EdgeAggregateDeclinesOtherFields) {
  People g;
  // The shortcut returns no result when an aggregate needs a node's field, alone or mixed into an
  // edge expression, and also for e._k, although the edge c->a carries a _k in its metadata.
  for (const char* sql : {"SELECT SUM(y.age) FROM MATCH (x:p)-[e:knows]->(y)",
                          "SELECT SUM(e._k) FROM MATCH (x:p)-[e:knows]->(y)",
                          "SELECT SUM(e.w + y.age) FROM MATCH (x:p)-[e:knows]->(y)"}) {
    MatchQuery q = match_query_of(sql);
    EXPECT_FALSE(edge_aggregate_shortcut(*g.db, g.starts(q), q)) << sql;
  }
}

// Counts by the start node's city: a has two edges and c one, giving X 3; b gives Y 1; d has no
// city and gives null 1.
TEST(MatchCountShortcutTest, StartNodeGroupingSameWithAndWithoutIndex) {
  const char* sql =
      "SELECT x.city, COUNT(*) AS n FROM MATCH (x:p)-[:knows]->(y) GROUP BY x.city";
  const std::string want =
      R"({"n":1,"x.city":"Y"})" "\n" R"({"n":1,"x.city":null})" "\n"
      R"({"n":3,"x.city":"X"})" "\n";
  People g;
  MatchQuery q = match_query_of(sql);
  HopVarIndex hops = build_hop_var_index(q.hops);
  EXPECT_EQ(sorted_dump(start_node_grouping(*g.db, g.starts(q), q, hops, false)), want);
  // From here the city of a start node can also come from an index. The second call must give the
  // same rows, including the null group of d, which has no city to index.
  g.db->create_btree_index("p", "city");
  EXPECT_EQ(sorted_dump(start_node_grouping(*g.db, g.starts(q), q, hops, false)), want);
  // a hop condition removes walks before they are counted
  MatchQuery c = match_query_of(
      "SELECT x.city, COUNT(*) AS n FROM MATCH (x:p)-[:knows]->(y) WHERE y.age >= 40 "
      "GROUP BY x.city");
  // Of the five edges, c->a and d->a end at a with age 30 and drop out. That leaves a->b and a->c
  // for X and b->c for Y, and the null group vanishes because d has no walk left.
  EXPECT_EQ(sorted_dump(start_node_grouping(*g.db, g.starts(c), c, build_hop_var_index(c.hops),
                                            false)),
            R"({"n":1,"x.city":"Y"})" "\n" R"({"n":2,"x.city":"X"})" "\n");
}

TEST(MatchCountShortcutTest, EndNodeGroupingTestsConditionsOnEndNodes) {
  People g;
  MatchQuery q = match_query_of(
      "SELECT y.city, COUNT(*) AS n FROM MATCH (x:p)-[:knows]->(y:p) WHERE y.age > 35 "
      "GROUP BY y.city");
  HopVarIndex hops = build_hop_var_index(q.hops);
  // Walks are counted by the node they end on: a 2, b 1, c 2. The condition y.age > 35 drops a
  // with age 30, so X keeps the 2 of c and Y the 1 of b; without the condition X becomes 2 + 2 =
  // 4.
  EXPECT_EQ(sorted_dump(end_node_grouping(*g.db, g.starts(q), q, hops)),
            R"({"n":1,"y.city":"Y"})" "\n" R"({"n":2,"y.city":"X"})" "\n");
  MatchQuery all = match_query_of(
      "SELECT y.city, COUNT(*) AS n FROM MATCH (x:p)-[:knows]->(y:p) GROUP BY y.city");
  // The hop index built from q serves this query too, because both patterns have y as the target
  // of their single hop.
  EXPECT_EQ(sorted_dump(end_node_grouping(*g.db, g.starts(all), all, hops)),
            R"({"n":1,"y.city":"Y"})" "\n" R"({"n":4,"y.city":"X"})" "\n");
  MatchQuery nothing = match_query_of(
      "SELECT y.city, COUNT(*) AS n FROM MATCH (x:p)-[:knows]->(y:p) WHERE y.age > 99 "
      "GROUP BY y.city");
  // When no end node passes the condition there is no group, so the result is empty and not a row
  // with count 0.
  EXPECT_TRUE(end_node_grouping(*g.db, g.starts(nothing), nothing, hops).empty());
}

TEST(MatchCountShortcutTest, TupleGroupingByHopPositions) {
  People g;
  MatchQuery q = match_query_of(
      "SELECT x.city, y.city, COUNT(*) AS n FROM MATCH (s:p)-[:knows]->(x)-[:knows]->(y) "
      "GROUP BY x.city, y.city");
  HopVarIndex hops = build_hop_var_index(q.hops);
  // The seven walks by cities of x and y: a-b-c gives Y,X; c-a-b and d-a-b give X,Y; a-c-a, b-c-a,
  // c-a-c and d-a-c give X,X.
  EXPECT_EQ(sorted_dump(tuple_grouping(*g.db, g.starts(q), q, hops, false)),
            R"({"n":1,"x.city":"Y","y.city":"X"})" "\n"
            R"({"n":2,"x.city":"X","y.city":"Y"})" "\n"
            R"({"n":4,"x.city":"X","y.city":"X"})" "\n");
  // a grouping variable of no hop has no value: every walk falls into one group
  MatchQuery other = match_query_of(
      "SELECT COUNT(*) AS n FROM MATCH (s:p)-[:knows]->(x)-[:knows]->(y) GROUP BY zz.city");
  EXPECT_EQ(sorted_dump(tuple_grouping(*g.db, g.starts(other), other, hops, false)),
            R"({"n":7})" "\n");
  MatchQuery cond = match_query_of(
      "SELECT y.city, COUNT(*) AS n FROM MATCH (s:p)-[:knows]->(x)-[:knows]->(y) "
      "WHERE x.age = 50 GROUP BY y.city");
  // Only c has age 50, so the walks left are a-c-a and b-c-a, both ending on a in city X.
  EXPECT_EQ(sorted_dump(tuple_grouping(*g.db, g.starts(cond), cond, hops, false)),
            R"({"n":2,"y.city":"X"})" "\n");
}

TEST(MatchCountShortcutTest, TupleGroupingIgnoresIndexesOfAnotherCollection) {
  // x nodes live in q, y nodes in p; only p's city is indexed. Reading q's nodes from
  // p's index would make their cities null.
  People g;
  g.node("q/m", R"({"city":"M"})");
  g.edge("p/b", "q/m", "to");
  g.edge("q/m", "p/a", "to");
  g.db->create_btree_index("p", "city");
  MatchQuery q = match_query_of(
      "SELECT x.city, y.city, COUNT(*) AS n FROM MATCH (s:p)-[:to]->(x:q)-[:to]->(y:p) "
      "GROUP BY x.city, y.city");
  // The single walk is b -> m -> a: m supplies the city M from collection q and a the city X from
  // collection p.
  EXPECT_EQ(sorted_dump(tuple_grouping(*g.db, g.starts(q), q, build_hop_var_index(q.hops), false)),
            R"({"n":1,"x.city":"M","y.city":"X"})" "\n");
}

// Edges keep where their ends' records were when linked; after removals and a trim that
// packs the records those places hold other nodes or lie past the last record, and the
// counts must still follow the nodes.
TEST(MatchCountShortcutTest, OneStepCountsFollowNodesWhoseRecordsMoved) {
  Graph g;
  g.node("p/hub");
  // Odd ends are linked with metadata and even ends without, so the counts below cover both kinds
  // of edge.
  for (int i = 0; i < 40; ++i) {
    const std::string end = "p/x" + std::to_string(i);
    g.node(end);
    g.edge("p/hub", end, "t", i % 2 ? R"({"w":1})" : "");
  }
  g.edge("p/hub", "p/later");  // stored after the edge
  g.edge("p/x35", "p/hub");
  g.edge("p/x35", "p/x31");
  // Of the 40 numbered ends, x30 to x39 remain; edges to removed nodes must no longer count.
  for (int i = 0; i < 30; ++i) g.db->remove("p/x" + std::to_string(i));
  g.db->trim_memory();
  g.node("q/y");  // takes a place a removed record left
  // The same slug is stored again under collection q. The "p/" in its name no longer tells its
  // collection, so a filter on y must look at the stored node.
  g.db->put("p/x31", R"({"_collection":"q"})");
  g.node("p/later");
  struct Case { const char* sql; uint64_t want; };
  // From the hub, x30 to x39 and later make 11 ends; x31 is in q, which leaves 10 in p. The
  // two-step walks both pass through x35, to the hub and to x31, and only x31 satisfies z:q.
  const Case cases[] = {
      {"SELECT COUNT(*) FROM MATCH (x:p)-[:t]->(y)", 11},
      {"SELECT COUNT(*) FROM MATCH (x:p)-[:t]->(y:p)", 10},
      {"SELECT COUNT(*) FROM MATCH (x:p)-[:t]->(y:q)", 1},
      {"SELECT COUNT(*) FROM MATCH (x:p)-[:t]->(y:r)", 0},
      {"SELECT COUNT(*) FROM MATCH (x:p)<-[:t]-(y:p)", 1},
      {"SELECT COUNT(*) FROM MATCH (x:p)-[:t]->(y)-[:t]->(z)", 2},
      {"SELECT COUNT(*) FROM MATCH (x:p)-[:t]->(y)-[:t]->(z:q)", 1},
  };
  for (const Case& c : cases) {
    const MatchQuery q = match_query_of(c.sql);
    EXPECT_EQ(count_walks(*g.db, {g.id("p/hub")}, q.hops), c.want) << c.sql;
  }
  // With one or two steps the 11 direct ends are joined by the hub, reached back through x35,
  // while x31 is reached twice but counted once: 12. Restricting y to p removes x31 and leaves 11.
  const Case distinct[] = {
      {"SELECT COUNT(DISTINCT y) FROM MATCH (x:p)-[:t*1..2]->(y)", 12},
      {"SELECT COUNT(DISTINCT y) FROM MATCH (x:p)-[:t*1..2]->(y:p)", 11},
  };
  for (const Case& c : distinct) {
    const MatchQuery q = match_query_of(c.sql);
    EXPECT_EQ(distinct_walk_ends(*g.db, {g.id("p/hub")}, q.hops, nullptr).size(), c.want) << c.sql;
  }
}

TEST(MatchCountShortcutTest, ShapeDecidesWhichCountingRoadAnswers) {
  People g;
  struct Case { const char* sql; Road road; const char* want; };  // want "-": no counting road
  const Case cases[] = {
      {"SELECT COUNT(*) FROM MATCH (x:p)-[:knows]->(y)", Road::CountWalks, R"({"count":5})" "\n"},
      {"SELECT COUNT(*) FROM MATCH (x:p)-[:knows]->(y) LIMIT 0", Road::None, "-"},
      {"SELECT COUNT(*) FROM MATCH (x:p)-[:knows]->(y) WHERE y.age > 1", Road::None, "-"},
      {"SELECT COUNT(*) FROM MATCH (x:p)-[:knows]-(y)", Road::None, "-"},
      {"SELECT COUNT(*), MAX(e.w) AS m FROM MATCH (x:p)-[e:knows]->(y)", Road::EdgeAggregate,
       R"({"count":5,"m":5.0})" "\n"},
      {"SELECT MAX(y.age) AS m FROM MATCH (x:p)-[e:knows]->(y)", Road::None, "-"},
      {"SELECT x.city, COUNT(*) AS n FROM MATCH (x:p)-[:knows]->(y) WHERE x.age = 30 "
       "GROUP BY x.city", Road::None, "-"},  // a condition on the start variable
      {"SELECT x.city, SUM(y.age) AS s FROM MATCH (x:p)-[:knows]->(y) GROUP BY x.city",
       Road::None, "-"},
      {"SELECT x.city, y.city, COUNT(*) FROM MATCH (x:p)-[:knows]->(y) "
       "GROUP BY x.city, y.city", Road::None, "-"},
      {"SELECT y.city, COUNT(*) AS n FROM MATCH (x:p)-[:knows]->(y) GROUP BY y.city",
       Road::EndGrouping, R"({"n":1,"y.city":"Y"})" "\n" R"({"n":4,"y.city":"X"})" "\n"},
  };
  for (const Case& c : cases) {
    MatchQuery q = match_query_of(c.sql);
    HopVarIndex hops = build_hop_var_index(q.hops);
    CountingFacts facts{hops};
    // The hop index holds hop variables, not the start variable, so x.age = 30 clears the flag and
    // the query gets no counting road, whereas a condition on y leaves the flag set.
    for (const FieldCond& cond : q.conditions)
      if (!hops.contains(cond.var)) facts.all_conditions_on_hops = false;
    const Road road = counting_road(q, facts);
    EXPECT_EQ(road_name(road), road_name(c.road)) << c.sql;
    // Road::None must yield no answer at all, shown as "-"; an empty result would instead dump as
    // an empty string and fail the comparison.
    auto answer = run_counting_road(road, *g.db, g.starts(q), q, facts);
    EXPECT_EQ(answer ? sorted_dump(*answer) : "-", c.want) << c.sql;
  }
}

}  // namespace
}  // namespace quvelon
