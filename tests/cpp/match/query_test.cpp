/*
 * Checks shortest-path search, row sorting and paging, and the filters that apply conditions to
 * paths, count maps and bound rows, by calling those functions directly rather than through SQL
 * text. The graph tests fill an engine of their own through one small fixture, then build query or
 * condition structs by hand and pass them in with that engine. Paths, surviving ends and sorted
 * rows are compared in sequence, so the order in which a test links edges or lists rows is part of
 * its setup. The filter tests read ends by hop position, where position 0 is the target of the
 * first hop and not the start node.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "match/docs.h"
#include "match/order.h"
#include "match/shortest.h"
#include "match/walk.h"
#include "util/json/value.h"

namespace quvelon {
namespace {

// Nodes get the key prefix "n/" and the collection "n", so tests and helpers pass bare names while
// results show full keys such as "n/a".
struct QueryGraph {
  std::unique_ptr<Engine> db = Engine::new_empty();
  // The fields text is spliced in as raw JSON members without braces: `"v":5` gives
  // {"_collection":"n","v":5}. A malformed text would spoil the whole document, as nothing is
  // escaped here.
  uint64_t node(const std::string& name, const std::string& fields = "") {
    std::string json = R"({"_collection":"n")" + (fields.empty() ? "" : "," + fields) + "}";
    return db->put("n/" + name, json);
  }
  void edge(const std::string& a, const std::string& b, const std::string& type = "t",
            const std::string& meta = "") {
    // Empty metadata takes the plain link call, so such an edge is stored without an attribute
    // text instead of with an empty one.
    if (meta.empty())
      db->link("n/" + a, "n/" + b, type);
    else
      db->link_meta("n/" + a, "n/" + b, type, meta);
  }
  // Works from the name alone, so it can also be asked for a node that was not stored, as the
  // count filter test does with "gone".
  uint64_t id(const std::string& name) const { return db->id_of("n/" + name); }
};

// Sets endpoints and variable names only; type, direction and hop limits keep the defaults of
// ShortestQuery until a test changes them. The names matter later: the row is read under "a", "b"
// and "p", and the missing-node message quotes "a".
ShortestQuery shortest(std::string from, std::string to) {
  ShortestQuery q;
  q.start_key = "n/" + from;
  q.end_key = "n/" + to;
  q.start_var = "a";
  q.end_var = "b";
  q.path_var = "p";
  return q;
}

// Needs a row bound by a query whose path variable is "p", as shortest() sets it.
std::vector<std::string> path_nodes(const BoundRow& row) {
  std::vector<std::string> out;
  for (const JsonValue& v : row.at("p").get("nodes").as_array()) out.push_back(v.as_string());
  return out;
}

// Two routes lead from a to d: a-e-c-d with three edges and a-b-d with two. The longer one is
// linked first, so a search that followed edges depth first in link order would return it and fail
// here.
TEST(MatchShortest, FindsFewestEdgesPreferringFirstDiscovered) {
  QueryGraph g;
  for (auto n : {"a", "b", "c", "d", "e"}) g.node(n);
  g.edge("a", "e");
  g.edge("e", "c");
  g.edge("c", "d");  // a longer route a-e-c-d is discovered too, but later
  g.edge("a", "b");
  g.edge("b", "d");
  auto row = match_shortest_path(*g.db, shortest("a", "d"));
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(path_nodes(*row), (std::vector<std::string>{"n/a", "n/b", "n/d"}));
  EXPECT_EQ(row->at("p").get("length"), JsonValue(2));
  EXPECT_TRUE(row->at("a").is_object());
  EXPECT_TRUE(row->at("b").is_object());
}

// Both edges give a path of length 1, so only the relationships member tells which was taken; the
// one linked first, type x, has to appear.
TEST(MatchShortest, ParallelEdgesRecordTheFirstEntry) {
  QueryGraph g;
  g.node("a");
  g.node("b");
  g.edge("a", "b", "x", R"({"w":"first"})");
  g.edge("a", "b", "y", R"({"w":"second"})");
  auto row = match_shortest_path(*g.db, shortest("a", "b"));
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->at("p").get("relationships"),
            json::parse(R"([{"attrs":{"w":"first"},"from":"n/a","to":"n/b","type":"x"}])"));
}

// The self loop would offer a walk of one edge, but with the default limits equal endpoints give
// the path with no edges.
TEST(MatchShortest, SameNodeIsAPathOfLengthZeroEvenWithSelfLoop) {
  QueryGraph g;
  g.node("a");
  g.edge("a", "a");
  auto row = match_shortest_path(*g.db, shortest("a", "a"));
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->at("p"), json::parse(R"({"length":0,"nodes":["n/a"],"relationships":[]})"));
}

TEST(MatchShortest, NoPathAgainstDirectionOrTypeOrBeyondDepth) {
  QueryGraph g;
  for (auto n : {"a", "b", "c"}) g.node(n);
  g.edge("b", "a");
  g.edge("b", "c", "other");
  EXPECT_FALSE(match_shortest_path(*g.db, shortest("a", "b")).has_value());
  // The only edge between the two is stored b->a, so going from a to b works once the search
  // follows edges against their direction.
  ShortestQuery back = shortest("a", "b");
  back.backward = true;
  EXPECT_TRUE(match_shortest_path(*g.db, back).has_value());
  ShortestQuery typed = shortest("b", "c");
  // A type is matched by the id of its name. The one edge from b to c has type "other", so
  // restricting the search to "t" leaves no path.
  typed.edge_type_hash = g.db->id_of("t");
  EXPECT_FALSE(match_shortest_path(*g.db, typed).has_value());
  // Added only after the typed search above; the undirected search below needs it as its second
  // step from a to c.
  g.edge("c", "a");
  ShortestQuery shallow = shortest("b", "a");
  shallow.undirected = true;
  shallow.max_hops = 1;
  EXPECT_TRUE(match_shortest_path(*g.db, shallow).has_value());
  ShortestQuery two = shortest("b", "c");
  two.edge_type_hash = g.db->id_of("t");
  two.undirected = true;  // b-a (stored b->a), a-c (stored c->a)
  auto row = match_shortest_path(*g.db, two);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(path_nodes(*row), (std::vector<std::string>{"n/b", "n/a", "n/c"}));
  const JsonValue& second = row->at("p").get("relationships").as_array()[1];
  EXPECT_EQ(second.get("from"), JsonValue("n/c"));  // the stored direction
  // The route b-a-c needs two steps, and the direct edge b->c is ruled out by its type, so a limit
  // of one leaves nothing.
  two.max_hops = 1;
  EXPECT_FALSE(match_shortest_path(*g.db, two).has_value());
}

// With both endpoints absent the start is reported and the end is not mentioned; the end gets its
// own message once the start exists. Each capture is read back before the next begins, since
// GoogleTest allows one stderr capture at a time.
TEST(MatchShortest, MissingEndpointsReportTheFirstOnly) {
  QueryGraph g;
  g.node("a");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(match_shortest_path(*g.db, shortest("x", "y")).has_value());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("MATCH SHORTEST: start node 'n/x' not found"), std::string::npos);
  EXPECT_NE(err.find("(a:collection)"), std::string::npos);
  EXPECT_EQ(err.find("end node"), std::string::npos);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(match_shortest_path(*g.db, shortest("a", "y")).has_value());
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("MATCH SHORTEST: end node 'n/y' not found"), std::string::npos);
}

// A minimum changes the search from shortest path to shortest walk within min..max, so nodes may
// repeat. From b back to b the only cycle is b-c-a-b with three edges: the range 2..3 finds it and
// 2..2 finds nothing. For a to c in exactly four steps both a-b-c-a-c and a-c-a-b-c would fit; the
// expected one starts with the edge of a that was linked first.
TEST(MatchShortest, MinimumDepthGivesTheShortestWalkOfAtLeastThatLength) {
  // a->b->c, a->c, c->a
  QueryGraph g;
  for (auto n : {"a", "b", "c"}) g.node(n);
  g.edge("a", "b");
  g.edge("b", "c");
  g.edge("a", "c");
  g.edge("c", "a");
  using Nodes = std::vector<std::string>;
  struct Case {
    const char* from;
    const char* to;
    uint32_t min, max;
    std::optional<Nodes> nodes;
  };
  const Case cases[] = {
      {"a", "c", 1, kMaxHopDepth, Nodes{"n/a", "n/c"}},
      {"a", "c", 0, kMaxHopDepth, Nodes{"n/a", "n/c"}},
      {"a", "c", 2, kMaxHopDepth, Nodes{"n/a", "n/b", "n/c"}},
      // Walks may pass a node again to make up the minimum.
      {"a", "c", 3, 3, Nodes{"n/a", "n/c", "n/a", "n/c"}},
      {"a", "c", 4, 4, Nodes{"n/a", "n/b", "n/c", "n/a", "n/c"}},
      // Start equal to end is the one-node path only when a minimum allows no steps.
      {"a", "a", 1, kMaxHopDepth, Nodes{"n/a"}},
      {"a", "a", 2, kMaxHopDepth, Nodes{"n/a", "n/c", "n/a"}},
      {"b", "b", 2, 3, Nodes{"n/b", "n/c", "n/a", "n/b"}},
      {"b", "b", 2, 2, std::nullopt},
  };
  for (const Case& c : cases) {
    ShortestQuery q = shortest(c.from, c.to);
    q.min_hops = c.min;
    q.max_hops = c.max;
    const auto row = match_shortest_path(*g.db, q);
    const std::string label = std::string(c.from) + "->" + c.to + " *" + std::to_string(c.min) +
                              ".." + std::to_string(c.max);
    ASSERT_EQ(row.has_value(), c.nodes.has_value()) << label;
    // The assertion above has already matched absence with expectation, so this skips the cases
    // without a path before the row is dereferenced.
    if (!row) continue;
    EXPECT_EQ(path_nodes(*row), *c.nodes) << label;
    EXPECT_EQ(row->at("p").get("length"), JsonValue(uint64_t{c.nodes->size() - 1})) << label;
    EXPECT_EQ(row->at("p").get("relationships").as_array().size(), c.nodes->size() - 1) << label;
  }

  // An undirected walk never steps straight back over the edge it came by.
  QueryGraph h;
  h.node("x");
  h.node("y");
  h.edge("x", "y");
  ShortestQuery back = shortest("x", "x");
  // Returning to x in two steps would mean using the single edge x-y twice in a row, so a minimum
  // of 2 cannot be met.
  back.undirected = true;
  back.min_hops = 2;
  EXPECT_FALSE(match_shortest_path(*h.db, back).has_value());
}

// ---- ordering -------------------------------------------------------------------------

std::vector<ResultRow> keyed_rows(std::initializer_list<const char*> payloads) {
  std::vector<ResultRow> rows;
  for (const char* p : payloads) {
    ResultRow r;
    r.payload = json::parse(p);
    rows.push_back(std::move(r));
  }
  return rows;
}

// Dereferences the payload unchecked, so each row handed in must have one.
std::vector<std::string> texts(const std::vector<ResultRow>& rows) {
  std::vector<std::string> out;
  for (const ResultRow& r : rows) out.push_back(r.payload->dump());
  return out;
}

// Ascending order puts the row without the key first, then texts by byte value ("B" before "a"),
// then numbers. 2 and 2.0 compare equal and keep their incoming order in both directions, so
// descending is a reversal except among ties.
TEST(RowOrder, NonNumbersBeforeNumbersAndDescendingIsTheReverse) {
  auto rows = keyed_rows({R"({"s":10})", R"({"s":2})", R"({"s":"x"})", R"({})",
                          R"({"s":"B"})", R"({"s":"a"})", R"({"s":2.0,"i":1})"});
  sort_rows_by_key(rows, "s", true);
  EXPECT_EQ(texts(rows), (std::vector<std::string>{R"({})", R"({"s":"B"})", R"({"s":"a"})",
                                                   R"({"s":"x"})", R"({"s":2})",
                                                   R"({"i":1,"s":2.0})", R"({"s":10})"}));
  sort_rows_by_key(rows, "s", false);
  EXPECT_EQ(texts(rows), (std::vector<std::string>{R"({"s":10})", R"({"s":2})",
                                                   R"({"i":1,"s":2.0})", R"({"s":"x"})",
                                                   R"({"s":"a"})", R"({"s":"B"})", R"({})"}));
}

TEST(RowOrder, OrderLimitAndOffset) {
  std::vector<JsonValue> rows{json::parse(R"({"k":3})"), json::parse(R"({"k":1})"),
                              json::parse(R"({"k":2})")};
  auto out = order_limit_to_hits(rows, RowOrder{"k", true}, 2);
  EXPECT_EQ(texts(out), (std::vector<std::string>{R"({"k":1})", R"({"k":2})"}));
  EXPECT_TRUE(order_limit_to_hits(rows, RowOrder{"k", true}, 0).empty());
  // Without an order the offset skips the first row as given, k=3, leaving 1 and 2. This also
  // shows that the earlier sorted calls left the input alone: sorted in place, it would now give 2
  // and 3.
  out = order_limit_to_hits(rows, std::nullopt, 5, 1);
  EXPECT_EQ(texts(out), (std::vector<std::string>{R"({"k":1})", R"({"k":2})"}));
  EXPECT_EQ(out[0].slug, "");
}

// The first two rows differ only in __pp_key__, so the second counts as a repeat. The insert
// returns true when the key is new to the set.
TEST(RowOrder, DistinctKeyIgnoresHiddenMembers) {
  auto rows = keyed_rows({R"({"a":1,"__pp_key__":"x"})", R"({"a":1,"__pp_key__":"y"})",
                          R"({"a":2})"});
  absl::flat_hash_set<std::string> seen;
  EXPECT_TRUE(insert_distinct_row_key(seen, rows[0]));
  EXPECT_FALSE(insert_distinct_row_key(seen, rows[1]));
  EXPECT_TRUE(insert_distinct_row_key(seen, rows[2]));
}

// ---- conditions on paths and count maps --------------------------------------------------

FieldCond cond(std::string var, std::string field, JsonValue v, CmpOp op) {
  return FieldCond{std::move(var), std::move(field), cond_value::Literal{std::move(v)}, op};
}

PatternHop query_hop(std::string target) {
  PatternHop h;
  h.target_var = std::move(target);
  return h;
}

// Paths from s to every node, filtered on b; the names of the surviving ends.
std::vector<uint64_t> surviving(QueryGraph& g, const std::vector<FieldCond>& conds) {
  // One hop from s with b as its target puts b at position 0, which is why the first node id of a
  // path is its end.
  const std::vector<PatternHop> hops{query_hop("b")};
  auto paths = walk_hops(*g.db, {g.id("s")}, hops, {}, false, false);
  paths = filter_paths_by_conditions(*g.db, std::move(paths), conds, build_hop_var_index(hops));
  std::vector<uint64_t> out;
  for (const PartialPath& p : paths) out.push_back(p.node_ids[0]);
  return out;
}

// The same conditions run twice, first against documents and then with an index on n.v, and must
// keep the same nodes in the same order. Creating the index before the first pass would leave
// nothing to compare.
TEST(FilterPaths, IndexAndDocumentsSelectTheSameNodes) {
  QueryGraph g;
  g.node("s");
  for (auto [name, v] : {std::pair{"n1", R"("v":5)"}, std::pair{"n2", R"("v":20)"},
                         std::pair{"n3", R"("v":"text")"}, std::pair{"n4", R"("w":1)"},
                         std::pair{"n5", R"("v":null)"}}) {
    g.node(name, v);
    g.edge("s", name);
  }
  const std::vector<std::vector<FieldCond>> cases{
      {cond("b", "v", JsonValue(10), CmpOp::Gt)},
      {cond("b", "v", JsonValue(10), CmpOp::Lte)},
      {cond("b", "v", JsonValue(5), CmpOp::Neq)},
      {cond("b", "v", JsonValue(5), CmpOp::Eq)},
      {cond("b", "v", JsonValue("TE%"), CmpOp::ILike)},
      {cond("b", "v", JsonValue(), CmpOp::Eq)},
      {cond("b", "v", JsonValue(1), CmpOp::Gte), cond("b", "v", JsonValue(5), CmpOp::Lte)},
  };
  std::vector<std::vector<uint64_t>> by_documents;
  for (const auto& c : cases) by_documents.push_back(surviving(g, c));
  EXPECT_EQ(by_documents[0], (std::vector<uint64_t>{g.id("n2")}));
  // null differs from 5; a text and a missing field neither equal nor differ
  EXPECT_EQ(by_documents[2], (std::vector<uint64_t>{g.id("n2"), g.id("n5")}));
  // A stored null equals null, but n4, which lacks the field, does not match.
  EXPECT_EQ(by_documents[5], (std::vector<uint64_t>{g.id("n5")}));
  EXPECT_EQ(by_documents[4], (std::vector<uint64_t>{g.id("n3")}));
  g.db->create_btree_index("n", "v");
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(surviving(g, cases[i]), by_documents[i]) << i;
}

// m/o has v=1 but lies outside the indexed collection n. Treating its absence from that index as a
// mismatch would drop it, so it has to be judged by its document.
TEST(FilterPaths, AnIndexDecidesOnlyForItsOwnCollection) {
  QueryGraph g;
  g.node("s");
  g.node("n1", R"("v":1)");
  g.node("n2", R"("v":2)");
  g.db->put("m/o", R"({"_collection":"m","v":1})");
  g.edge("s", "n1");
  g.edge("s", "n2");
  g.db->link("n/s", "m/o", "t");
  g.db->create_btree_index("n", "v");
  EXPECT_EQ(surviving(g, {cond("b", "v", JsonValue(1), CmpOp::Eq)}),
            (std::vector<uint64_t>{g.id("n1"), g.db->id_of("m/o")}));
}

// A condition on a variable that is no hop target, or one whose value refers to another row, is
// passed over and the path stays. A literal compared with a missing field does remove it, even for
// "not equal".
TEST(FilterPaths, ConditionsOffHopsAndRowReferencesRemoveNothing) {
  QueryGraph g;
  g.node("s");
  g.node("n1", R"("v":1)");
  g.edge("s", "n1");
  EXPECT_EQ(surviving(g, {cond("a", "v", JsonValue(99), CmpOp::Eq)}).size(), 1u);
  FieldCond ref{"b", "v", cond_value::RowRef{"x"}, CmpOp::Eq};
  EXPECT_EQ(surviving(g, {ref}).size(), 1u);
  EXPECT_TRUE(surviving(g, {cond("b", "missing", JsonValue(1), CmpOp::Neq)}).empty());
}

TEST(CountFilters, RetainTestsHopConditionsAndKeepCounts) {
  QueryGraph g;
  const uint64_t a = g.node("a", R"("v":1)");
  const uint64_t b = g.node("b", R"("v":2)");
  DocCache docs;
  // The repeated a is loaded once and the id without a document is skipped, hence two entries.
  load_documents(*g.db, {a, b, a, g.id("gone")}, docs);
  EXPECT_EQ(docs.size(), 2u);
  HopVarIndex vars{{"x", 0}, {"y", 1}};
  TupleCountMap tuples{{{a, b}, {3, 0}}, {{b, a}, {1, 1}}, {{a}, {5, 2}}};
  // Variable y is position 1 of the tuple. {a, b} stays because b has v=2, {b, a} fails on v=1,
  // and {a} has no position 1 and goes too.
  retain_rows_matching(tuples, {cond("y", "v", JsonValue(2), CmpOp::Eq)}, vars, docs);
  ASSERT_EQ(tuples.size(), 1u);
  EXPECT_EQ(tuples.begin()->second.count, 3u);
  NodeCountMap ends{{a, 2}, {b, 4}};
  // Here the map key itself stands for y, the last hop: a with v=1 fails, b with v=2 stays with
  // its count of 4.
  retain_end_nodes_matching(ends, {cond("y", "v", JsonValue(1), CmpOp::Gt)}, vars, docs);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[b], 4u);
  // Not a hop variable: the count filters pass it over, the row filter tests it.
  NodeCountMap all{{a, 1}};
  retain_end_nodes_matching(all, {cond("z", "v", JsonValue(7), CmpOp::Eq)}, vars, docs);
  EXPECT_EQ(all.size(), 1u);
  std::vector<BoundRow> rows(1);
  rows[0]["x"] = docs[a];
  EXPECT_TRUE(filter_match_rows(rows, {cond("z", "v", JsonValue(7), CmpOp::Eq)}, vars).empty());
  // The bound document has v=1, yet the row stays: x is a hop variable, and the row filter leaves
  // those conditions to the other filters. Using both kinds of filter is what covers all
  // conditions.
  EXPECT_EQ(filter_match_rows(rows, {cond("x", "v", JsonValue(7), CmpOp::Eq)}, vars).size(), 1u);
}

TEST(DistinctTexts, KeepTheFirstOfEach) {
  std::vector<std::string> list;
  for (auto t : {"b", "a", "b"}) push_distinct_text(list, t);
  EXPECT_EQ(list, (std::vector<std::string>{"b", "a"}));
}

}  // namespace
}  // namespace quvelon
