/*
 * Follows typed edges between nodes of one collection and checks which nodes each traversal step
 * reaches, in what order and how often. Graph stores nodes and links them by key; the tests then
 * run a source step followed by a traversal through db.run. Where a step's output order is not
 * part of the check, both sides are sorted first. The last test compares a single-threaded filter
 * with a split one over a long list.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "pipeline_fixture.h"

namespace quvelon {
namespace {

using namespace testing_pipeline;

// Takes its argument by value, so the caller's list keeps its order.
IdList sorted(IdList v) {
  std::sort(v.begin(), v.end());
  return v;
}

struct Graph {
  Db db;
  uint64_t node(std::string_view key) { return db.put("g", key, "{}"); }
  // Endpoints are given as bare keys and get the "g/" prefix here, matching the collection that
  // node writes to.
  void link(std::string_view a, std::string_view b, std::string_view t) {
    db.engine->link("g/" + std::string(a), "g/" + std::string(b), t);
  }
};

TEST(Traversal, HopsTypedTakesNodesFirstReachedWithinTheDepthRange) {
  Graph g;
  uint64_t a = g.node("a"), b = g.node("b"), c = g.node("c"), d = g.node("d");
  g.node("e");
  g.link("a", "b", "t");
  g.link("b", "c", "t");
  g.link("c", "d", "t");
  g.link("d", "e", "t");
  uint64_t t = edge_type_hash("t");
  auto run = [&](uint32_t lo, uint32_t hi) {
    return g.db.run({step::One{a}, step::HopsTyped{t, lo, hi}});
  };
  // From a, node c is two hops away and d three; e lies at four and is cut off.
  EXPECT_EQ(run(2, 3), (IdList{c, d}));
  // A minimum of 0 does not bring in the start node itself.
  EXPECT_EQ(run(0, 1), (IdList{b}));
  EXPECT_EQ(run(1, 0), IdList{});
  EXPECT_EQ(run(3, 2), IdList{});
  // A start reached again over a path enters at that path's level.
  Graph cyc;
  uint64_t x = cyc.node("x"), y = cyc.node("y");
  cyc.link("x", "y", "t");
  cyc.link("y", "x", "t");
  // y is reached at level 1, and x comes back at level 2 through the cycle.
  EXPECT_EQ(cyc.db.run({step::One{x}, step::HopsTyped{t, 1, 5}}), (IdList{y, x}));
}

TEST(Traversal, ForwardBackwardHopsLeavesAndRoots) {
  Graph g;
  uint64_t a = g.node("a"), b = g.node("b"), c = g.node("c"), d = g.node("d");
  g.link("a", "b", "knows");
  g.link("a", "c", "likes");
  g.link("b", "c", "knows");
  g.link("c", "d", "x");
  g.link("d", "gone", "x");  // an edge to a node that is not stored
  uint64_t knows = edge_type_hash("knows");
  // Two copies of the start still give the target once.
  EXPECT_EQ(g.db.run({step::Many{{a, a}}, step::Forward{knows}}), IdList{b});
  EXPECT_EQ(g.db.run({step::One{a}, step::Forward{edge_type_hash("none")}}), IdList{});
  EXPECT_EQ(g.db.run({step::One{b}, step::Backward{knows}}), IdList{a});
  EXPECT_EQ(g.db.run({step::One{a}, step::Hops{0}}), IdList{a});
  EXPECT_EQ(sorted(g.db.run({step::One{a}, step::Hops{1}})), sorted({a, b, c}));
  EXPECT_EQ(sorted(g.db.run({step::One{a}, step::Hops{10}})), sorted({a, b, c, d}));
  // d is not a leaf: its edge to the missing node still counts as outgoing.
  EXPECT_EQ(g.db.run({step::Many{{d, a, d}}, step::Leaves{}}), IdList{});
  // Leaves and Roots filter the list, so repeats of a kept node remain.
  EXPECT_EQ(g.db.run({step::Many{{a, b, a}}, step::Roots{}}), (IdList{a, a}));
  uint64_t e = g.node("e");
  EXPECT_EQ(g.db.run({step::Many{{e, a, e}}, step::Leaves{}}), (IdList{e, e}));
}

TEST(Traversal, LeavesAndRootsOfASplitListAreTheOneThreadAnswer) {
  // A long list with duplicates, unknown ids and nodes with and without edges each way,
  // filtered on one thread and in many small morsels.
  Graph g;
  IdList list;
  for (int i = 0; i < 3000; ++i) list.push_back(g.node("n" + std::to_string(i)));
  // Sources are multiples of 3 and targets are i / 2 + 1, for example n6 to n4, so the list mixes
  // nodes with outgoing, incoming, both and no edges.
  for (int i = 0; i < 3000; i += 3)
    g.link("n" + std::to_string(i), "n" + std::to_string(i / 2 + 1), "t");
  // The extra copies cover both filters: n5 has only an incoming edge and is a leaf, while n6 has
  // only an outgoing one and is a root.
  list.insert(list.begin() + 700, {list[5], list[6], id("g/none"), list[5]});
  for (const Step& filter : {Step{step::Leaves{}}, Step{step::Roots{}}}) {
    std::vector<Step> steps{step::Many{list}, filter};
    g.db.engine->set_scan_parallelism(ScanParallelism{1, 1});
    const IdList want = g.db.run(steps);
    // These bounds make sure the filter both keeps and drops plenty, so equal results mean
    // something.
    ASSERT_GT(want.size(), 100u);
    ASSERT_LT(want.size(), list.size() - 100);
    g.db.engine->set_scan_parallelism(ScanParallelism{8, 1});
    EXPECT_EQ(g.db.run(steps), want);
  }
}

}  // namespace
}  // namespace quvelon
