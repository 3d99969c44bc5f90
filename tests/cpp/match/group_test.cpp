/*
 * Checks how matched rows, id tuples and edges become result objects, with or without GROUP BY.
 * Bound rows are projected one by one or grouped by a text key first; the materialised and staged
 * paths differ in how a field missing from a bound value is read and in whether v.* is spread. The
 * later tests reach grouped results without bound rows: StreamingAggregator folds id rows one at a
 * time, the node and tuple helpers add up counts made beforehand, and the edge accumulators are
 * created, folded per edge and then finished. Keys within an object are printed sorted, while the
 * order of objects is part of the expectation.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "match/group.h"
#include "match/project.h"
#include "test_util.h"

namespace quvelon {
namespace {

using matchtest::dump;
using matchtest::items;
using matchtest::J;
using matchtest::row;

// ---- projection styles -----------------------------------------------------------------

TEST(MatchProjectTest, ColumnAndValueStylesPerRow) {
  // Returns new rows on each call, so both projections start from the same input. The three names
  // are bound to an object, a number and a text, the cases in which the two styles part.
  auto rows = [] {
    std::vector<BoundRow> r;
    r.push_back(row({{"v", R"({"_key":"k1","name":"Ann","n":1})"}, {"alias", "7"},
                     {"t", R"("txt")"}}));
    return r;
  };
  auto its = items("v.*, v.missing AS vm, alias.f AS af, t.f AS tf, SUM(alias.f) AS s, v");
  // Here v.* is spread into the object, and a field that is missing or asked of a number or text
  // is null, or 0.0 inside SUM.
  EXPECT_EQ(dump(project_match_rows_to_objects(rows(), its)),
            R"({"_key":"k1","af":null,"n":1,"name":"Ann","s":0.0,"tf":null,"v":{"_key":"k1","n":1,"name":"Ann"},"vm":null})"
            "\n");
  // In this style a missing field falls back to the whole bound value: af is 7, tf the text, vm
  // the full document, and SUM(alias.f) adds 7. The spread is stored under v instead, the same key
  // the last item writes.
  EXPECT_EQ(dump(extend_row_object(rows(), its)),
            R"({"af":7,"s":7.0,"tf":"txt","v":{"_key":"k1","n":1,"name":"Ann"},"vm":{"_key":"k1","n":1,"name":"Ann"}})"
            "\n");
}

TEST(MatchProjectTest, LaterItemsReplaceEarlierKeys) {
  std::vector<BoundRow> r;
  r.push_back(row({{"v", R"({"_key":"k1","n":"doc"})"}}));
  // the spread document's _key is replaced by the later item; a spread after an item
  // replaces the item's value
  EXPECT_EQ(dump(project_match_rows_to_objects(r, items("v.*, v.n AS _key"))),
            R"({"_key":"doc","n":"doc"})" "\n");
  EXPECT_EQ(dump(project_match_rows_to_objects(r, items("COUNT(*) AS n, v.*"))),
            R"({"_key":"k1","n":"doc"})" "\n");
  // COUNT(*) and COUNT(DISTINCT) are both "count": the later one survives
  EXPECT_EQ(dump(project_match_rows_to_objects(r, items("COUNT(*), COUNT(DISTINCT v.x)"))),
            R"({"count":0})" "\n");
}

TEST(MatchProjectTest, ValueStyleAggregatesOverRows) {
  // The text "s" counts as 0 but still divides the average: (2 + 4 + 0) / 3 = 2, with a minimum of
  // 0. The plain a.x is read from the first row and keeps its integer form.
  std::vector<BoundRow> g{row({{"a", R"({"x":2})"}}), row({{"a", R"({"x":4})"}}),
                          row({{"a", R"({"x":"s"})"}})};
  auto its = items("AVG(a.x), COUNT(*), MIN(a.x), MAX(a.x), SUM(a.x), a.x");
  JsonValue obj = JsonValue::object({});
  for (const MatchItem& it : its) obj.set(it.alias, eval_item_over_rows(it, g));
  EXPECT_EQ(obj.dump(), R"({"a.x":2,"avg":2.0,"count":3,"max":4.0,"min":0.0,"sum":6.0})");
  JsonValue empty = JsonValue::object({});
  // The same items over no rows: COUNT and SUM have a starting value, the others none and give
  // null.
  for (const MatchItem& it : its) empty.set(it.alias, eval_item_over_rows(it, {}));
  EXPECT_EQ(empty.dump(), R"({"a.x":null,"avg":null,"count":0,"max":null,"min":null,"sum":0.0})");
}

// ---- grouping of rows ------------------------------------------------------------------

std::vector<BoundRow> people() {
  std::vector<BoundRow> r;
  r.push_back(row({{"v", R"({"k":1,"name":"a","n":100})"}}));
  r.push_back(row({{"v", R"({"k":"1","name":"b"})"}}));
  r.push_back(row({{"v", R"({"k":null,"name":"c"})"}}));
  r.push_back(row({{"v", R"({"k":1,"name":"d"})"}}));
  r.push_back(row({{"v", R"({"name":"e"})"}}));
  return r;
}

GroupByList by(std::vector<GroupByEntry> entries) { return entries; }

TEST(MatchGroupRowsTest, KeysSeparateKindsAndShareNullWithMissing) {
  // Rows a and d share key 1, b stands alone with the text "1", and c and e share null. In the
  // first group the spread overwrites the count 2 with the document's 100; the documents of b and
  // c have no n, so their counts stay.
  auto out = project_materialised_rows(people(), by({{"v", "k"}}),
                                       items("v.k, COUNT(*) AS n, v.*"));
  // groups in first-appearance order; the spread comes last, so the document's n wins
  EXPECT_EQ(dump(out),
            R"({"k":1,"n":100,"name":"a","v.k":1})" "\n"
            R"({"k":"1","n":1,"name":"b","v.k":"1"})" "\n"
            R"({"k":null,"n":2,"name":"c","v.k":null})" "\n");
  // With the items swapped the count is written last and replaces the document's n.
  out = project_materialised_rows(people(), by({{"v", "k"}}), items("v.*, COUNT(*) AS n"));
  EXPECT_EQ(out[0].dump(), R"({"k":1,"n":2,"name":"a"})");
  // the staged road stores the document under its name instead of spreading it
  out = project_staged_rows(people(), by({{"v", "k"}}), items("v.*, COUNT(*) AS n"));
  EXPECT_EQ(out[0].dump(), R"({"n":2,"v":{"k":1,"n":100,"name":"a"}})");
}

TEST(MatchGroupRowsTest, KeyJoinsPartsWithNul) {
  std::vector<BoundRow> r;
  r.push_back(row({{"v", R"({"a":7,"b":"x"})"}}));
  r.push_back(row({{"v", R"({"a":7.0,"b":"x\u0000"})"}}));
  // The separator keeps neighbouring parts from running together, and a NUL inside a text is
  // escaped by its JSON form, so it cannot pass for a separator. Parts keep their number form too:
  // 7 and 7.0 give different keys.
  GroupTable t = group_rows(std::move(r), std::vector<GroupByEntry>{{"v", "a"}, {"v", "b"}},
                            RowKeyRule::Materialised);
  ASSERT_EQ(t.keys.size(), 2u);
  // The explicit length is needed because the literal contains a NUL, at which the one-argument
  // string constructor would stop. It is 1 + 1 + 3 = 5 here and 3 + 1 + 9 = 13 below, where the
  // escaped NUL takes six characters.
  EXPECT_EQ(t.keys[0], std::string("7\0\"x\"", 5));
  EXPECT_EQ(t.keys[1], std::string("7.0\0\"x\\u0000\"", 13));
}

TEST(MatchGroupRowsTest, StagedKeyFallsBackToTheBoundValue) {
  std::vector<BoundRow> r;
  r.push_back(row({{"c", "3"}}));
  r.push_back(row({{"c", R"({"f":3})"}}));
  r.push_back(row({{"c", "3"}}));
  GroupTable staged =
      group_rows(r, std::vector<GroupByEntry>{{"c", "f"}}, RowKeyRule::Staged);
  EXPECT_EQ(staged.keys.size(), 1u);  // 3 and {"f":3} give the same key
  GroupTable mat = group_rows(r, std::vector<GroupByEntry>{{"c", "f"}}, RowKeyRule::Materialised);
  EXPECT_EQ(mat.keys.size(), 2u);  // the bare 3 has no field: null
}

TEST(MatchGroupRowsTest, UngroupedAggregatesAndNoRows) {
  // A list with an aggregate always gives one object when there is no GROUP BY; a list without one
  // gives an object per row, so no rows give none.
  auto its = items("COUNT(*), SUM(v.n) AS s, AVG(v.n) AS a, MIN(v.n) AS mi, "
                   "COUNT(DISTINCT v.k) AS d, v.name, v.*");
  // An aggregate over no rows is one row on both roads, its SUM 0.0.
  EXPECT_EQ(dump(project_materialised_rows({}, std::nullopt, its)),
            R"({"a":null,"count":0,"d":0,"mi":null,"s":0.0,"v.name":null})" "\n");
  // The staged path has a v column even without rows, set to null, where the materialised path has
  // no document to spread and adds no key.
  EXPECT_EQ(dump(project_staged_rows({}, std::nullopt, its)),
            R"({"a":null,"count":0,"d":0,"mi":null,"s":0.0,"v":null,"v.name":null})" "\n");
  EXPECT_EQ(dump(project_staged_rows({}, std::nullopt, items("v.name"))), "");
  EXPECT_EQ(dump(project_materialised_rows({}, std::nullopt, items("v.name"))), "");
  auto one = project_materialised_rows(people(), std::nullopt, its);
  ASSERT_EQ(one.size(), 1u);
  // Only the first of the five rows has n = 100: the sum is 100, the average 100 / 5 = 20 and the
  // minimum 0. The distinct k values are 1, "1" and null; the row without k adds none.
  EXPECT_EQ(one[0].dump(),
            R"({"a":20.0,"count":5,"d":3,"k":1,"mi":0.0,"n":100,"name":"a","s":100.0,"v.name":"a"})");
  EXPECT_EQ(project_materialised_rows(people(), std::nullopt, items("v.name")).size(), 5u);
  // With GROUP BY, no rows mean no groups, so even COUNT(*) gives no object.
  EXPECT_EQ(project_materialised_rows({}, by({{"v", "k"}}), items("COUNT(*)")).size(), 0u);
}

// ---- streaming aggregation ---------------------------------------------------------------

TEST(MatchStreamingTest, FoldsIdRowsIntoGroups) {
  HopVarIndex hops{{"b", 0}, {"c", 1}};
  DocCache docs{{1, J(R"({"city":"X","w":2})")}, {2, J(R"({"city":"Y","w":3})")},
                {3, J(R"({"w":10,"t":"a"})")}, {4, J(R"({"w":"nan","t":"b"})")}};
  GroupByList g = by({{"b", "city"}});
  auto its = items("b.city, COUNT(*) AS n, SUM(c.w * b.w) AS s, AVG(c.w) AS a, "
                   "MIN(c.w) AS mi, MAX(c.w) AS ma, COUNT(DISTINCT c.t) AS d, c.w AS other, "
                   "b, COUNT(DISTINCT c) AS dc");
  StreamingAggregator agg(its, g, hops, docs);
  // The pairs are ids for b and c. Group X gets 2 * 10, then 0 for the text w of node 4, then 2 *
  // 10 again and 0 for node 99, which has no document: sum 40 over 4 matches, average 20 / 4 = 5.
  // Group Y has the one match 3 * 10.
  std::vector<std::vector<uint64_t>> matches{{1, 3}, {2, 3}, {1, 4}, {1, 3}, {1, 99}};
  for (const auto& m : matches) agg.add(m);
  // Plain items that are not grouping keys, here c.w and b, come out null. Node 99 raises n and
  // lowers the average but adds nothing to the distinct counts, so d and dc stay at 2.
  EXPECT_EQ(dump(agg.finish()),
            R"({"a":5.0,"b":null,"b.city":"X","d":2,"dc":2,"ma":10.0,"mi":0.0,"n":4,"other":null,"s":40.0})"
            "\n"
            R"({"a":10.0,"b":null,"b.city":"Y","d":1,"dc":1,"ma":10.0,"mi":10.0,"n":1,"other":null,"s":30.0})"
            "\n");
}

TEST(MatchStreamingTest, NoMatchesGiveOneObjectOnlyWithoutGroupBy) {
  HopVarIndex hops{{"b", 0}};
  DocCache docs;
  auto its = items("COUNT(*), SUM(b.w) AS s, AVG(b.w) AS a, MIN(b.w) AS mi");
  // Without GROUP BY the one group exists from the start, so finish gives an object though add was
  // never called; with GROUP BY a group appears only with its first match.
  StreamingAggregator ungrouped(its, std::nullopt, hops, docs);
  EXPECT_EQ(dump(ungrouped.finish()), R"({"a":null,"count":0,"mi":null,"s":0.0})" "\n");
  StreamingAggregator grouped(its, by({{"b", "k"}}), hops, docs);
  EXPECT_EQ(dump(grouped.finish()), "");
}

TEST(MatchStreamingTest, DeferredNowIsWholeSeconds) {
  HopVarIndex hops{{"b", 0}};
  DocCache docs{{1, J("{}")}};
  auto its = items("COUNT(*), NOW() AS t");
  StreamingAggregator agg(its, std::nullopt, hops, docs);
  agg.add(std::vector<uint64_t>{1});
  auto out = agg.finish();
  ASSERT_EQ(out.size(), 1u);
  // The value changes with the clock, so the test checks its kind and not the number.
  EXPECT_TRUE(out[0].find("t")->is_u64());
}

// ---- counting groupings ------------------------------------------------------------------

TEST(MatchNodeGroupsTest, EndNodeCountsSumPerKey) {
  // Nodes 1 and 2 share key x: 2 + 3 = 5. Node 3 lacks the field and node 4 the document; both
  // fall under null with 4 + 1 = 5.
  NodeCountMap counts{{1, 2}, {2, 3}, {3, 4}, {4, 1}};
  DocCache docs{{1, J(R"({"g":"x","name":"a"})")}, {2, J(R"({"g":"x","name":"b"})")},
                {3, J(R"({"name":"c"})")}};  // node 4 has no document: key null
  NodeGroups groups = group_node_counts(counts, std::vector<GroupByEntry>{{"b", "g"}}, docs);
  ASSERT_EQ(groups.keys.size(), 2u);
  auto out = group_collect_node_counts(groups, "b", docs, items("b.g, COUNT(*) AS n"));
  // groups in the order their first node was counted
  EXPECT_EQ(dump(out), R"({"b.g":"x","n":5})" "\n" R"({"b.g":null,"n":5})" "\n");
}

TEST(MatchNodeGroupsTest, StartNodeFieldsReadTheGroupNode) {
  NodeCountMap counts{{1, 2}};
  DocCache docs{{1, J(R"({"g":"x"})")}};
  NodeGroups groups = group_node_counts(counts, std::vector<GroupByEntry>{{"a", "g"}}, docs);
  // Fields are read from the node that represents the group whatever variable the item names, and
  // SUM has no rows to fold here and gives null.
  auto out = group_collect_node_fields(groups, items("a.g, zz.g AS other, COUNT(*), NOW() AS t, "
                                                     "SUM(a.g) AS s"),
                                       docs);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].find("a.g")->dump(), R"("x")");
  EXPECT_EQ(out[0].find("other")->dump(), R"("x")");  // the variable is not consulted
  EXPECT_EQ(out[0].find("count")->dump(), "2");
  EXPECT_EQ(out[0].find("s")->dump(), "null");
  ASSERT_TRUE(out[0].find("t")->is_u64());  // whole Unix seconds, as on every road
  EXPECT_GT(out[0].find("t")->as_u64(), 1'600'000'000u);
}

TEST(MatchNodeGroupsTest, TupleGroupsUseHopPositions) {
  std::vector<PartialPath> paths(3);
  paths[0].node_ids = {1, 2};
  paths[1].node_ids = {1, 3};
  paths[2].node_ids = {4, 2};
  TupleCountMap counts;
  // Each value holds the number of walks and the index in paths of one that stands for them, so
  // plain fields can be read later without keeping every walk.
  counts[{1, 2}] = {2, 0};
  counts[{1, 3}] = {1, 1};
  counts[{4, 2}] = {5, 2};
  DocCache docs{{1, J(R"({"c":"p"})")}, {2, J(R"({"c":"q"})")}, {3, J(R"({"c":"r"})")},
                {4, J(R"({"c":"s"})")}};
  HopVarIndex hops{{"b", 0}, {"c", 1}};
  // a grouping variable of no hop has no value: every tuple falls into the group of null,
  // represented by the first path
  TupleGroups groups = group_tuple_counts(counts, std::vector<GroupByEntry>{{"zz", "c"}}, hops, docs);
  // The names follow the order of node_ids: position 0 of a path is b and position 1 is c,
  // matching the hop index.
  std::vector<std::string> names{"b", "c"};
  auto out = group_collect_tuple_counts(groups, paths, names, items("b.c, COUNT(*) AS n"), docs);
  EXPECT_EQ(dump(out), R"({"b.c":"p","n":8})" "\n");
  // groups in the order their first tuple was counted
  groups = group_tuple_counts(counts, std::vector<GroupByEntry>{{"b", "c"}}, hops, docs);
  out = group_collect_tuple_counts(groups, paths, names, items("b.c, COUNT(*) AS n"), docs);
  EXPECT_EQ(dump(out), R"({"b.c":"p","n":3})" "\n" R"({"b.c":"s","n":5})" "\n");
  // Grouping by the second position joins tuples that are not neighbours: {1,2} and {4,2} both end
  // on node 2, giving 2 + 5 = 7.
  groups = group_tuple_counts(counts, std::vector<GroupByEntry>{{"c", "c"}}, hops, docs);
  out = group_collect_tuple_counts(groups, paths, names, items("c.c, COUNT(*) AS n"), docs);
  EXPECT_EQ(dump(out), R"({"c.c":"q","n":7})" "\n" R"({"c.c":"r","n":1})" "\n");
}

// ---- edge accumulators -----------------------------------------------------------------

TEST(MatchEdgeAggregateTest, AccumulatorsOverEdges) {
  auto its = items("COUNT(*), SUM(e.w) AS s, AVG(e.w) AS a, MIN(e.w) AS mi, MAX(e.w) AS ma, "
                   "NOW() AS t");
  auto accs = edge_aggregate_accumulators(its);
  // Finishing with 0 edges gives the empty values and leaves the accumulators usable for the folds
  // that follow.
  JsonValue none = finish_edge_accumulators(accs, its, 0);
  // The time differs from run to run and would spoil the comparison of the whole object.
  none.erase("t");
  EXPECT_EQ(none.dump(), R"({"a":null,"count":0,"ma":null,"mi":null,"s":0.0})");
  using Fields = std::vector<std::pair<std::string, double>>;
  fold_edge_accumulators(accs, its, "e", Fields{{"w", 2.0}});
  fold_edge_accumulators(accs, its, "e", Fields{});  // lacks the field: counts as 0
  fold_edge_accumulators(accs, its, "e", Fields{{"w", std::nan("")}});
  // The edge count is passed in by the caller and not kept by the accumulators. The sum 2 + 0 +
  // NaN is NaN and becomes null, while MIN and MAX pass over the NaN and keep 0 and 2.
  JsonValue obj = finish_edge_accumulators(accs, its, 3);
  EXPECT_EQ(obj.find("count")->dump(), "3");
  EXPECT_EQ(obj.find("s")->dump(), "null");  // NaN sum
  EXPECT_EQ(obj.find("mi")->dump(), "0.0");
  EXPECT_EQ(obj.find("ma")->dump(), "2.0");
  // If NaN is the sole value, MIN has seen nothing to keep and gives null, as with no edges.
  auto only_nan = edge_aggregate_accumulators(its);
  fold_edge_accumulators(only_nan, its, "e", Fields{{"w", std::nan("")}});
  EXPECT_EQ(finish_edge_accumulators(only_nan, its, 1).find("mi")->dump(), "null");
}

TEST(MatchEdgeAggregateTest, ForeignReferences) {
  using Refs = std::vector<std::pair<std::string, std::string>>;
  // A reference is foreign if it names another variable, or if its field is a system name such as
  // _key; an empty field, meaning the variable alone, is not.
  EXPECT_FALSE(has_foreign_field_ref(Refs{{"e", "w"}, {"e", "x"}}, "e"));
  EXPECT_TRUE(has_foreign_field_ref(Refs{{"e", "w"}, {"b", "w"}}, "e"));
  EXPECT_TRUE(has_foreign_field_ref(Refs{{"e", "_key"}}, "e"));
  EXPECT_FALSE(has_foreign_field_ref(Refs{{"e", ""}}, "e"));
}

}  // namespace
}  // namespace quvelon
