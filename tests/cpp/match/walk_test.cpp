#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "util/error.h"
#include "util/scan_parallelism.h"
#include "match/walk.h"
#include "util/json/value.h"

namespace quvelon {
namespace {

// A small graph: nodes "n/<name>" in collection n, edges added in the order given.
struct WalkGraph {
  std::unique_ptr<Engine> db = Engine::new_empty();
  uint64_t node(const std::string& name, const std::string& json = "{}") {
    return db->put("n/" + name, json);
  }
  void edge(const std::string& a, const std::string& b, const std::string& type = "t") {
    db->link("n/" + a, "n/" + b, type);
  }
  uint64_t id(const std::string& name) const { return db->id_of("n/" + name); }
  // The name of each path's end node, in order.
  std::vector<std::string> ends(const std::vector<PartialPath>& paths) const {
    std::vector<std::string> out;
    for (const PartialPath& p : paths) out.push_back(slug_of(p.node_ids.back()));
    return out;
  }
  std::string slug_of(uint64_t id) const {
    auto n = db->node_by_id(id);
    return n ? std::string(n->slug.substr(2)) : "?";
  }
};

PatternHop walk_hop(std::string target, uint32_t lo = 1, uint32_t hi = 1, uint64_t type = 0) {
  PatternHop h;
  h.target_var = std::move(target);
  h.min_hops = lo;
  h.max_hops = hi;
  h.edge_type_hash = type;
  return h;
}
PatternHop reversed(PatternHop h) { h.backward = true; return h; }
PatternHop undirected(PatternHop h) { h.undirected = true; return h; }

using Names = std::vector<std::string>;

constexpr const char* kInN = R"({"_collection":"n"})";

TEST(WalkHops, SingleStepsFollowDirectionTypeAndAdjacencyOrder) {
  WalkGraph g;
  for (auto n : {"a", "b", "c", "d"}) g.node(n);
  g.edge("a", "b");
  g.edge("a", "c", "other");
  g.edge("d", "a");
  const std::vector<uint64_t> start{g.id("a")};
  const uint64_t t = g.db->id_of("t");  // SeaHash of the type name, like an id
  EXPECT_EQ(g.ends(walk_hops(*g.db, start, {walk_hop("x")}, {}, false, false)), (Names{"b", "c"}));
  EXPECT_EQ(g.ends(walk_hops(*g.db, start, {walk_hop("x", 1, 1, t)}, {}, false, false)), (Names{"b"}));
  EXPECT_EQ(g.ends(walk_hops(*g.db, start, {reversed(walk_hop("x"))}, {}, false, false)), (Names{"d"}));
  // Undirected: the out-edges first, then the in-edges.
  EXPECT_EQ(g.ends(walk_hops(*g.db, start, {undirected(walk_hop("x"))}, {}, false, false)),
            (Names{"b", "c", "d"}));
}

TEST(WalkHops, StartIdsWithoutNodeAreSkippedAndRepeatsWalkTwice) {
  WalkGraph g;
  g.node("a");
  g.node("b");
  g.edge("a", "b");
  const std::vector<uint64_t> start{g.id("a"), g.id("gone"), g.id("a")};
  EXPECT_EQ(g.ends(walk_hops(*g.db, start, {walk_hop("x")}, {}, false, false)), (Names{"b", "b"}));
  EXPECT_TRUE(walk_hops(*g.db, {}, {walk_hop("x")}, {}, false, false).empty());
  EXPECT_TRUE(walk_hops(*g.db, start, {}, {}, false, false).empty());
}

TEST(WalkHops, NeighbourWithoutNodeIsNotFollowed) {
  WalkGraph g;
  g.node("a");
  g.edge("a", "ghost");
  g.node("b");
  g.edge("a", "b");
  EXPECT_EQ(g.ends(walk_hops(*g.db, {g.id("a")}, {walk_hop("x")}, {}, false, false)), (Names{"b"}));
}

TEST(WalkHops, RepeatedHopEnumeratesByDepthWithinBounds) {
  WalkGraph g;
  for (auto n : {"a", "b", "c", "d"}) g.node(n);
  g.edge("a", "b");
  g.edge("b", "c");
  g.edge("c", "d");
  const std::vector<uint64_t> a{g.id("a")};
  EXPECT_EQ(g.ends(walk_hops(*g.db, a, {walk_hop("x", 1, 3)}, {}, false, false)),
            (Names{"b", "c", "d"}));
  EXPECT_EQ(g.ends(walk_hops(*g.db, a, {walk_hop("x", 2, 3)}, {}, false, false)), (Names{"c", "d"}));
  // A minimum of 0 acts as 1; a maximum of 0 yields nothing.
  EXPECT_EQ(g.ends(walk_hops(*g.db, a, {walk_hop("x", 0, 2)}, {}, false, false)), (Names{"b", "c"}));
  EXPECT_TRUE(walk_hops(*g.db, a, {walk_hop("x", 0, 0)}, {}, false, false).empty());
}

TEST(WalkHops, CyclesAreWalkedWithoutVisitedSetButUndirectedNeverStepsStraightBack) {
  WalkGraph g;
  g.node("a");
  g.node("b");
  g.edge("a", "b");
  g.edge("b", "a");
  const std::vector<uint64_t> a{g.id("a")};
  EXPECT_EQ(g.ends(walk_hops(*g.db, a, {walk_hop("x", 1, 4)}, {}, false, false)),
            (Names{"b", "a", "b", "a"}));

  WalkGraph h;
  h.node("a");
  h.node("b");
  h.edge("a", "b");
  EXPECT_EQ(h.ends(walk_hops(*h.db, {h.id("a")}, {undirected(walk_hop("x", 1, 2))}, {}, false, false)),
            (Names{"b"}));
}

TEST(WalkHops, KeptStepsRecordEveryNodeAndEndPositions) {
  WalkGraph g;
  for (auto n : {"s", "a", "b", "c"}) g.node(n);
  g.edge("s", "a");
  g.edge("a", "b");
  g.edge("b", "c");
  const std::vector<uint64_t> s{g.id("s")};
  auto kept = walk_hops(*g.db, s, {walk_hop("x", 3, 3)}, {}, true, true);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].slugs, (Names{"n/s", "n/a", "n/b", "n/c"}));
  EXPECT_EQ(kept[0].end_positions, (std::vector<uint32_t>{3}));
  auto plain = walk_hops(*g.db, s, {walk_hop("x", 3, 3)}, {}, false, true);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].slugs, (Names{"n/s", "n/c"}));
  EXPECT_EQ(plain[0].end_positions, (std::vector<uint32_t>{1}));
  // Two hops: the second hop's end position counts the first hop's nodes.
  auto two = walk_hops(*g.db, s, {walk_hop("x"), walk_hop("y", 2, 2)}, {}, true, true);
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two[0].end_positions, (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(two[0].node_ids, (std::vector<uint64_t>{g.id("a"), g.id("c")}));
}

TEST(WalkHops, LimitCountsCompletedWalksOnly) {
  WalkGraph g;
  g.node("s");
  for (auto n : {"a", "b", "c", "d", "e"}) {
    g.node(n);
    g.edge("s", n);
  }
  g.node("f");
  g.edge("e", "f");
  const std::vector<uint64_t> s{g.id("s")};
  EXPECT_EQ(g.ends(walk_hops(*g.db, s, {walk_hop("x")}, 3, false, false)), (Names{"a", "b", "c"}));
  // The first hop is not cut to the limit: only its last path goes on to f.
  EXPECT_EQ(g.ends(walk_hops(*g.db, s, {walk_hop("x"), walk_hop("y")}, 1, false, false)), (Names{"f"}));
  EXPECT_EQ(g.ends(walk_hops(*g.db, s, {walk_hop("x"), walk_hop("y", 1, 3)}, 1, false, false)), (Names{"f"}));
  // A limit of 0 keeps the first path of a single step and none of a repeated hop.
  EXPECT_EQ(walk_hops(*g.db, s, {walk_hop("x")}, 0, false, false).size(), 1u);
  EXPECT_TRUE(walk_hops(*g.db, s, {walk_hop("x", 1, 2)}, 0, false, false).empty());
}

TEST(WalkHops, HopEdgesRecordedOnlyWithSingleStepEdgeVariables) {
  WalkGraph g;
  for (auto n : {"a", "b", "c"}) g.node(n);
  g.db->link_meta("n/a", "n/b", "t", R"({"w":1})");
  g.edge("b", "c");
  PatternHop first = walk_hop("x");
  first.edge_var = "r";
  auto with = walk_hops(*g.db, {g.id("a")}, {first, walk_hop("y", 1, 2)}, {}, false, false);
  ASSERT_EQ(with.size(), 1u);
  ASSERT_EQ(with[0].hop_edges.size(), 2u);
  EXPECT_TRUE(with[0].hop_edges[0].known);
  EXPECT_NE(with[0].hop_edges[0].slot, kNoMetaSlot);
  EXPECT_FALSE(with[0].hop_edges[1].known);
  auto without = walk_hops(*g.db, {g.id("a")}, {walk_hop("x"), walk_hop("y")}, {}, false, false);
  ASSERT_EQ(without.size(), 1u);
  EXPECT_TRUE(without[0].hop_edges.empty());
}

TEST(WalkHops, RunawayEnumerationEndsWithAnOrderlyError) {
  // Every node of a complete graph on five nodes links to the other four: the number of
  // walks multiplies by four per step.
  WalkGraph g;
  const std::vector<std::string> names{"a", "b", "c", "d", "e"};
  for (const auto& n : names) g.node(n);
  for (const auto& x : names)
    for (const auto& y : names)
      if (x != y) g.edge(x, y);
  WalkGraph loop;
  loop.node("a");
  loop.edge("a", "a");
  constexpr size_t kBudget = size_t{1} << 20;
  struct Case {
    const char* what;
    const WalkGraph& graph;
    std::vector<PatternHop> hops;
    bool keep_steps;
  };
  const Case cases[] = {
      {"deep repeated hop", g, {walk_hop("x", 1, 40)}, false},
      {"repeated hop kept short of its minimum", g, {walk_hop("x", 30, 30)}, false},
      {"many single steps", g, std::vector<PatternHop>(12, walk_hop("x")), false},
      // One walk per depth, but each keeps every node it passed.
      {"long kept steps", loop, {walk_hop("x", 1, 100000)}, true},
  };
  for (const Case& c : cases) {
    try {
      walk_hops(*c.graph.db, {c.graph.id("a")}, c.hops, {}, c.keep_steps, true, kBudget);
      ADD_FAILURE() << c.what << ": no error";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.kind(), EngineErrorKind::InvalidValue) << c.what;
      EXPECT_EQ(e.message(),
                "invalid value: graph pattern walk exceeds 1 MiB of paths; narrow the hops' "
                "depth ranges or edge types")
          << c.what;
    }
  }
  // Under the same budget, bounded walks of the same graphs complete.
  EXPECT_EQ(walk_hops(*g.db, {g.id("a")}, {walk_hop("x", 1, 3)}, {}, true, true, kBudget).size(),
            4u + 16u + 64u);
  EXPECT_EQ(walk_hops(*g.db, {g.id("a")}, {walk_hop("x"), walk_hop("y"), walk_hop("z")}, {}, false, true, kBudget)
                .size(),
            64u);
  EXPECT_EQ(walk_hops(*loop.db, {loop.id("a")}, {walk_hop("x", 1, 100)}, {}, true, true, kBudget).size(),
            100u);
  // A LIMIT stops a deep walk before it grows.
  EXPECT_EQ(walk_hops(*g.db, {g.id("a")}, {walk_hop("x", 1, 40)}, 10, false, true, kBudget).size(), 10u);
}

TEST(WalkHops, SplitStartListWalksAndFailsAsOneThread) {
  // Many starts (unknown and repeated ones among them) over single and repeated hops,
  // walked on one thread and in small morsels: the same paths in the same order, and
  // under every budget the same outcome.
  WalkGraph g;
  std::vector<uint64_t> starts;
  for (int i = 0; i < 200; ++i) starts.push_back(g.node("n" + std::to_string(i), kInN));
  for (int i = 0; i < 200; ++i)
    for (int k : {1, 7, 7}) g.edge("n" + std::to_string(i), "n" + std::to_string((i * k + 3) % 200));
  g.edge("n5", "gone");
  // Ends outside the hop's collection, and a walk that goes on through them.
  for (int i = 0; i < 20; ++i) {
    const std::string m = "m/q" + std::to_string(i);
    g.db->put(m, R"({"_collection":"m"})");
    g.db->link("n/n" + std::to_string(i * 9), m, "t");
    g.db->link(m, "n/n" + std::to_string(i), "t");
  }
  starts.insert(starts.begin() + 50, {g.id("gone"), starts[3], starts[3]});
  PatternHop named = walk_hop("y");
  named.edge_var = "e";
  PatternHop in_n = walk_hop("z", 2, 3);
  in_n.target_collection = "n";
  struct Case {
    std::vector<PatternHop> hops;
    bool keep_steps = false;
    std::optional<uint64_t> limit;
  };
  const std::vector<Case> cases = {
      {{walk_hop("x")}, false, {}},
      {{walk_hop("x"), named}, false, {}},
      {{reversed(walk_hop("x")), walk_hop("y"), undirected(walk_hop("z"))}, false, {}},
      {{walk_hop("x", 1, 3)}, false, {}},
      {{walk_hop("x", 1, 3)}, true, {}},
      {{named, in_n}, true, {}},
      {{undirected(walk_hop("x", 1, 2)), named}, true, {}},
      {{walk_hop("x", 0, 2), reversed(walk_hop("y", 2, 2))}, false, {}},
      {{walk_hop("x", 1, 3)}, false, 2500},
      {{in_n}, true, 4000},
      {{walk_hop("x"), named}, false, 700},
  };
  auto walk = [&](unsigned threads, const Case& c, size_t budget) {
    g.db->set_scan_parallelism(ScanParallelism{threads, 1});
    return walk_hops(*g.db, starts, c.hops, c.limit, c.keep_steps, true, budget);
  };
  for (size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    const auto want = walk(1, c, kWalkMemoryBudget);
    ASSERT_GT(want.size(), 500u) << k;
    const auto got = walk(8, c, kWalkMemoryBudget);
    ASSERT_EQ(got.size(), want.size()) << k;
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ(got[i].start_id, want[i].start_id) << k << " " << i;
      ASSERT_EQ(got[i].node_ids, want[i].node_ids) << k << " " << i;
      ASSERT_EQ(got[i].slugs, want[i].slugs) << k << " " << i;
      ASSERT_EQ(got[i].end_positions, want[i].end_positions) << k << " " << i;
      ASSERT_EQ(got[i].hop_edges.size(), want[i].hop_edges.size()) << k << " " << i;
      ASSERT_EQ(got[i].step_edges.size(), want[i].step_edges.size()) << k << " " << i;
      for (size_t s = 0; s < want[i].step_edges.size(); ++s) {
        ASSERT_EQ(got[i].step_edges[s].slot, want[i].step_edges[s].slot) << k << " " << i;
        ASSERT_EQ(got[i].step_edges[s].against, want[i].step_edges[s].against) << k << " " << i;
      }
    }
    // The least budget one thread completes under: one byte less fails on both roads.
    size_t lo = 1, hi = kWalkMemoryBudget;
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      try {
        walk(1, c, mid);
        hi = mid;
      } catch (const EngineError&) {
        lo = mid + 1;
      }
    }
    EXPECT_EQ(walk(8, c, lo).size(), want.size()) << k;
    EXPECT_THROW(walk(8, c, lo - 1), EngineError) << k;
  }
}

// The allocator's own figures (mallinfo2) are glibc's, which AddressSanitizer's
// allocator replaces: g++ and clang say so each in their own way.
#if defined(__SANITIZE_ADDRESS__)
#define QUVELON_ASAN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUVELON_ASAN_ALLOCATOR 1
#endif
#endif

#if !defined(QUVELON_ASAN_ALLOCATOR)
// The heap blocks the allocator has handed out and not taken back.
size_t heap_in_use() { return mallinfo2().uordblks; }

TEST(WalkHops, WalksNeverHoldMoreHeapThanTheirBudget) {
  // A complete graph on five nodes with slugs long enough to live on the heap: walks
  // multiply by four per step. Whatever budget a walk completes under, the paths it
  // returns must fit in it; a count that guesses low lets them outgrow it.
  WalkGraph g;
  std::vector<std::string> names;
  for (char c = 'a'; c <= 'e'; ++c) names.push_back(std::string(24, c));
  for (const auto& n : names) g.node(n);
  for (const auto& x : names)
    for (const auto& y : names)
      if (x != y) g.edge(x, y);
  PatternHop r = walk_hop("x", 1, 5);
  r.edge_var = "e";
  const std::vector<std::pair<std::vector<PatternHop>, bool>> shapes = {
      {std::vector<PatternHop>(7, walk_hop("x")), false},  // single steps, slugs
      {{r}, true},                                    // a kept repeated hop
  };
  size_t completed = 0, refused = 0;
  for (const auto& [hops, keep] : shapes) {
    for (size_t budget = size_t{64} << 10; budget <= size_t{32} << 20; budget *= 2) {
      const size_t before = heap_in_use();
      try {
        const auto paths = walk_hops(*g.db, {g.id(names[0])}, hops, {}, keep, true, budget);
        EXPECT_LE(heap_in_use() - before, budget) << paths.size() << " paths";
        ++completed;
      } catch (const EngineError&) {
        ++refused;
      }
    }
  }
  EXPECT_GT(completed, 0u);
  EXPECT_GT(refused, 0u);
}
#endif

// ---- path rows --------------------------------------------------------------------------

TEST(PathRows, BindDocumentsEdgeAttributesAndPathObject) {
  WalkGraph g;
  g.node("a", R"({"v":1})");
  g.node("b", R"({"v":2})");
  g.db->link_meta("n/a", "n/b", "knows", R"({"since":2020,"note":"x","w":2.5})");
  PatternHop h = walk_hop("y");
  h.edge_var = "r";  // untyped: the attributes come from the edge's own type
  auto paths = walk_hops(*g.db, {g.id("a")}, {h}, {}, false, true);
  auto rows = paths_to_rows(*g.db, paths, {h}, std::string("x"), true, nullptr, std::string("p"));
  ASSERT_EQ(rows.size(), 1u);
  BoundRow& r = rows[0];
  EXPECT_EQ(r["x"].get("v"), JsonValue(1));
  EXPECT_EQ(r["y"].get("v"), JsonValue(2));
  EXPECT_EQ(r["r"], json::parse(R"({"note":"x","since":2020,"w":2.5})"));
  EXPECT_EQ(r["p"], json::parse(R"({"length":1,"nodes":["n/a","n/b"],"relationships":[
      {"attrs":{"note":"x","since":2020,"w":2.5},"from":"n/a","to":"n/b","type":"knows"}]})"));
}

TEST(PathRows, UndirectedStepAgainstStoredDirectionReportsStoredEdge) {
  WalkGraph g;
  g.node("a");
  g.node("b");
  g.db->link_meta("n/b", "n/a", "t", R"({"k":"v"})");
  PatternHop h = undirected(walk_hop("y"));
  h.edge_var = "r";
  auto paths = walk_hops(*g.db, {g.id("a")}, {h}, {}, false, true);
  ASSERT_EQ(paths.size(), 1u);
  auto rows = paths_to_rows(*g.db, paths, {h}, {}, true, nullptr, std::string("p"));
  EXPECT_EQ(rows[0]["r"], json::parse(R"({"k":"v"})"));
  const JsonValue& rel = rows[0]["p"].get("relationships").as_array()[0];
  EXPECT_EQ(rel.get("from"), JsonValue("n/b"));
  EXPECT_EQ(rel.get("to"), JsonValue("n/a"));
}

TEST(PathRows, MissingStoredEdgeGivesDefaultEdgeAndUndecodableDocumentNull) {
  WalkGraph g;
  g.node("a");
  g.node("b");
  g.edge("a", "b");
  PatternHop h = reversed(walk_hop("y"));
  // A path that claims a step b <- a where no edge a -> b exists in the reverse sense.
  PartialPath p;
  p.start_id = g.id("b");
  p.node_ids = {g.id("zz")};
  p.slugs = {"n/b", "n/zz"};
  p.end_positions = {1};
  auto rows = paths_to_rows(*g.db, {p}, {h}, std::string("x"), false, nullptr, std::string("p"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0]["y"].is_null());
  EXPECT_EQ(rows[0]["p"].get("relationships"),
            json::parse(R"([{"attrs":{},"from":"n/zz","to":"n/b","type":""}])"));
}

TEST(PathRows, RowsAreHeldToTheWalkBudget) {
  // Every row holds its own copy of the documents it binds: 500 paths to nodes with a
  // kilobyte of text each take far more than the paths themselves.
  WalkGraph g;
  g.node("hub");
  const std::string text(1000, 'x');
  for (int i = 0; i < 500; ++i) {
    const std::string name = "n" + std::to_string(i);
    g.node(name, R"({"text":")" + text + R"("})");
    g.edge("hub", name);
  }
  const std::vector<PatternHop> hops{walk_hop("x")};
  const auto paths = walk_hops(*g.db, {g.id("hub")}, hops, {}, false, true, size_t{1} << 20);
  ASSERT_EQ(paths.size(), 500u);
  const std::optional<std::string> start("s");
  EXPECT_THROW(paths_to_rows(*g.db, paths, hops, start, false, nullptr, std::nullopt,
                             size_t{1} << 20),
               EngineError);
  EXPECT_EQ(paths_to_rows(*g.db, paths, hops, start, false, nullptr, std::nullopt,
                          size_t{16} << 20)
                .size(),
            500u);
  // Targets left unbound cost nothing.
  const NeededVars none;
  EXPECT_EQ(paths_to_rows(*g.db, paths, hops, std::nullopt, false, &none, std::nullopt,
                          size_t{1} << 20)
                .size(),
            500u);
}

TEST(PathRows, RowsBoundInMorselsAnswerAsOneThread) {
  // Rows of many paths (documents, edge attributes, path objects, a path to a node
  // without a document) bound on one thread and in morsels: the same rows in the same
  // order, and under every budget the same outcome.
  WalkGraph g;
  std::vector<uint64_t> starts;
  for (int i = 0; i < 120; ++i)
    starts.push_back(g.node("n" + std::to_string(i), R"({"_collection":"n","v":)" + std::to_string(i) + "}"));
  for (int i = 0; i < 120; ++i) {
    const std::string from = "n/n" + std::to_string(i);
    g.db->link_meta(from, "n/n" + std::to_string((i * 7 + 1) % 120), "t",
                    R"({"w":)" + std::to_string(i) + "}");
    g.db->link(from, "n/n" + std::to_string((i * 13 + 5) % 120), "t");
  }
  g.edge("n3", "gone");
  PatternHop e = walk_hop("y");
  e.edge_var = "e";
  const std::vector<std::vector<PatternHop>> shapes = {{e, walk_hop("z", 1, 2)}, {walk_hop("y", 1, 3)}};
  for (const auto& hops : shapes) {
    auto bind = [&](unsigned threads, size_t budget) {
      g.db->set_scan_parallelism(ScanParallelism{threads, 1});
      const auto paths = walk_hops(*g.db, starts, hops, {}, true, true);
      return paths_to_rows(*g.db, paths, hops, std::string("x"), true, nullptr, std::string("p"),
                           budget);
    };
    const auto want = bind(1, kWalkMemoryBudget);
    ASSERT_GT(want.size(), 500u);
    EXPECT_TRUE(bind(8, kWalkMemoryBudget) == want);
    size_t lo = 1, hi = kWalkMemoryBudget;
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      try {
        bind(1, mid);
        hi = mid;
      } catch (const EngineError&) {
        lo = mid + 1;
      }
    }
    EXPECT_EQ(bind(8, lo).size(), want.size());
    EXPECT_THROW(bind(8, lo - 1), EngineError);
  }
}

TEST(PathRows, NeededVarsLimitBoundTargets) {
  WalkGraph g;
  for (auto n : {"a", "b", "c"}) g.node(n);
  g.edge("a", "b");
  g.edge("b", "c");
  const std::vector<PatternHop> hops{walk_hop("y"), walk_hop("z")};
  auto paths = walk_hops(*g.db, {g.id("a")}, hops, {}, false, false);
  NeededVars none;
  auto rows = paths_to_rows(*g.db, paths, hops, std::string("x"), false, &none, {});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].contains("x"));
  EXPECT_FALSE(rows[0].contains("y"));
  EXPECT_FALSE(rows[0].contains("z"));
}

// ---- counting and the key-anchored hop --------------------------------------------------

TEST(CountPaths, CountsWalksPerEndNodeOverCycles) {
  WalkGraph g;
  for (auto n : {"a", "b", "c"}) g.node(n);
  g.edge("a", "b");
  g.edge("b", "c");
  g.edge("c", "a");
  g.edge("c", "gone");
  NodeCountMap m = count_paths_by_end(*g.db, {g.id("a"), g.id("a")}, {walk_hop("x", 1, 3)});
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m[g.id("b")], 1u);
  EXPECT_EQ(m[g.id("c")], 1u);
  EXPECT_EQ(m[g.id("a")], 1u);
  EXPECT_TRUE(count_paths_by_end(*g.db, {g.id("a")}, {walk_hop("x", 0, 0)}).empty());
  // Two routes to m double every walk from m.
  WalkGraph h;
  for (auto n : {"s", "m", "e"}) h.node(n);
  h.edge("s", "m", "p");
  h.edge("s", "m", "q");
  h.edge("m", "e");
  NodeCountMap two = count_paths_by_end(*h.db, {h.id("s")}, {walk_hop("x"), walk_hop("y")});
  EXPECT_EQ(two[h.id("e")], 2u);
}

TEST(CountPaths, ACountPastTheIntegerRangeFailsInsteadOfWrapping) {
  // Two edges each way between a and b: the walks double with every step.
  WalkGraph g;
  g.node("a");
  g.node("b");
  for (auto t : {"p", "q"}) {
    g.edge("a", "b", t);
    g.edge("b", "a", t);
  }
  NodeCountMap deep = count_paths_by_end(*g.db, {g.id("a")}, {walk_hop("x", 62, 62)});
  EXPECT_EQ(deep[g.id("a")], uint64_t{1} << 62);
  EXPECT_THROW(count_paths_by_end(*g.db, {g.id("a")}, {walk_hop("x", 1, 64)}), EngineError);
  EXPECT_THROW(count_paths_by_end(*g.db, {g.id("a")}, {walk_hop("x", 1, 40), walk_hop("y", 1, 40)}),
               EngineError);
}

TEST(CountPaths, CountsInMorselsAnswerAsOneThread) {
  // Counts per end node from a long start list (repeats, a node of another collection
  // on the way), merged from many morsels: the same nodes in the same order with the same
  // counts, and the overflow of a deep count fails on both roads.
  WalkGraph g;
  std::vector<uint64_t> starts;
  for (int i = 0; i < 500; ++i) starts.push_back(g.node("n" + std::to_string(i), kInN));
  for (int i = 0; i < 500; ++i)
    for (int k : {3, 3, 17, 101}) g.edge("n" + std::to_string(i), "n" + std::to_string((i * k + 1) % 500));
  g.db->put("m/q", R"({"_collection":"m"})");
  g.db->link("n/n4", "m/q", "t");
  g.db->link("m/q", "n/n9", "t");
  starts.insert(starts.begin() + 30, {starts[400], g.id("gone"), starts[0]});
  PatternHop in_n = walk_hop("y", 2, 3);
  in_n.target_collection = "n";
  const std::vector<std::vector<PatternHop>> shapes = {
      {walk_hop("x", 1, 3)}, {walk_hop("x"), in_n}, {reversed(walk_hop("x", 1, 2)), walk_hop("y")}, {walk_hop("x", 2, 4)}};
  for (const auto& hops : shapes) {
    g.db->set_scan_parallelism(ScanParallelism{1, 1});
    const NodeCountMap want = count_paths_by_end(*g.db, starts, hops);
    const uint64_t total = count_walks(*g.db, starts, hops);
    g.db->set_scan_parallelism(ScanParallelism{8, 1});
    const NodeCountMap got = count_paths_by_end(*g.db, starts, hops);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin()));
    EXPECT_EQ(count_walks(*g.db, starts, hops), total);
  }
  for (unsigned threads : {1u, 8u}) {
    g.db->set_scan_parallelism(ScanParallelism{threads, 1});
    EXPECT_THROW(count_paths_by_end(*g.db, starts, {walk_hop("x", 1, 40)}), EngineError) << threads;
  }
}

TEST(WalkHops, HopCollectionBindsOnlyItsNodes) {
  WalkGraph g;
  g.node("s", R"({"_collection":"n"})");
  g.node("in", R"({"_collection":"n"})");
  g.node("out", R"({"_collection":"m"})");
  g.edge("s", "out");
  g.edge("s", "in");
  g.edge("out", "in");
  const std::vector<uint64_t> s{g.id("s")};
  PatternHop one = walk_hop("x");
  one.target_collection = "n";
  EXPECT_EQ(g.ends(walk_hops(*g.db, s, {one}, {}, false, false)), (Names{"in"}));
  // A repeated hop tests its end node only: the walk through m still ends in n.
  PatternHop deep = walk_hop("x", 1, 2);
  deep.target_collection = "n";
  EXPECT_EQ(g.ends(walk_hops(*g.db, s, {deep}, {}, false, false)), (Names{"in", "in"}));
  deep.target_collection = "m";
  EXPECT_EQ(g.ends(walk_hops(*g.db, s, {deep}, {}, false, false)), (Names{"out"}));
  EXPECT_EQ(count_paths_by_end(*g.db, s, {deep}).size(), 1u);
}

TEST(KeyAnchoredHop, ReadsTargetInEdgesOrDeclines) {
  WalkGraph g;
  for (auto n : {"a", "b", "x"}) g.node(n, R"({"_collection":"n"})");
  g.edge("a", "x");
  g.edge("b", "x");
  PatternHop h = walk_hop("t");
  h.target_collection = "n";
  std::vector<FieldCond> conds{{"t", "_key", cond_value::Literal{JsonValue("x")}, CmpOp::Eq}};
  auto got = key_anchored_hop(*g.db, {g.id("b"), g.id("b")}, {h}, conds);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].start_id, g.id("b"));
  EXPECT_EQ((*got)[0].slugs, (Names{"n/b", "n/x"}));
  // A key naming no node: present and empty.
  std::vector<FieldCond> missing{{"t", "_key", cond_value::Literal{JsonValue("nope")}, CmpOp::Eq}};
  auto none = key_anchored_hop(*g.db, {g.id("a")}, {h}, missing);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // Shapes it does not serve.
  std::vector<FieldCond> num{{"t", "_key", cond_value::Literal{JsonValue(1)}, CmpOp::Eq}};
  EXPECT_FALSE(key_anchored_hop(*g.db, {g.id("a")}, {h}, num).has_value());
  EXPECT_FALSE(key_anchored_hop(*g.db, {g.id("a")}, {reversed(h)}, conds).has_value());
  EXPECT_FALSE(key_anchored_hop(*g.db, {g.id("a")}, {h, h}, conds).has_value());
  // Without a collection the key does not name the node: the walk tests each node.
  EXPECT_FALSE(key_anchored_hop(*g.db, {g.id("a")}, {walk_hop("t")}, conds).has_value());
}

TEST(KeyAnchoredHop, AnswersAsTheWalkFromLongStartLists) {
  // A target with many in-edges (parallel ones, another type, sources outside the start
  // list) from a long start list in shuffled order: the paths the general walk
  // ends at the target, in the same order, on one thread and in morsels.
  WalkGraph g;
  for (int i = 0; i < 300; ++i) g.node("s" + std::to_string(i), kInN);
  g.node("x", kInN);
  g.node("y", kInN);
  for (int i = 0; i < 300; ++i) {
    const std::string s = "s" + std::to_string((i * 37) % 300);
    g.edge(s, i % 5 == 0 ? "y" : "x", i % 7 == 0 ? "u" : "t");
    if (i % 11 == 0) g.edge(s, "x");
  }
  g.edge("gone", "x");
  std::vector<uint64_t> starts;
  for (int i = 0; i < 260; ++i) starts.push_back(g.id("s" + std::to_string((i * 101) % 300)));
  starts.insert(starts.begin() + 50, g.id("gone"));
  PatternHop h = walk_hop("t", 1, 1, g.db->id_of("t"));
  h.target_collection = "n";
  const std::vector<FieldCond> conds{{"t", "_key", cond_value::Literal{JsonValue("x")}, CmpOp::Eq}};
  for (unsigned threads : {1u, 8u}) {
    g.db->set_scan_parallelism(ScanParallelism{threads, 1});
    std::vector<PartialPath> want = walk_hops(*g.db, starts, {h}, {}, false, true);
    std::erase_if(want, [&](const PartialPath& p) { return p.node_ids[0] != g.id("x"); });
    const auto got = key_anchored_hop(*g.db, starts, {h}, conds);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), want.size());
    ASSERT_GT(want.size(), 100u);
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ((*got)[i].start_id, want[i].start_id) << i;
      EXPECT_EQ((*got)[i].slugs, want[i].slugs) << i;
    }
  }
}

}  // namespace
}  // namespace quvelon
