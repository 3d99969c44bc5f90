/*
 * Checks how MATCH expressions turn into numbers, text and JSON values, with rows and expressions
 * built from short texts by the helpers in test_util.h. The first half feeds arithmetic trees to
 * evaluators that differ in where a field comes from: a bound row, a document found by hop
 * position, or a list of named numbers. The second half evaluates whole return items over a group
 * of rows, where aggregates fold the group and other items read its first row. Through both halves
 * runs one distinction: a missing or non-numeric field counts as 0 in arithmetic, yet a plain read
 * of a missing field gives null.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "match/expr_arith.h"
#include "match/expr_eval.h"
#include "scalar/timestamp.h"
#include "test_util.h"

namespace quvelon {
namespace {

using matchtest::arith;
using matchtest::item;
using matchtest::J;
using matchtest::row;
using matchtest::with_expr;

// ---- arithmetic ----------------------------------------------------------------------

TEST(MatchArithTest, OperatorsNullsAndDivisionByZero) {
  // The values cover the kinds a leaf may meet: a fraction, an integer, both zeros, a text of
  // digits and a number near the top of the double range. The name n is bound to a bare number,
  // which has no fields.
  BoundRow r = row({{"o", R"({"price":2.5,"qty":4,"zero":0,"neg":-0.0,"txt":"3","big":1e308})"},
                    {"n", "7"}});
  struct Case { const char* expr; double want; };
  // Grouping from the left matters for o.qty - 1 - 1: (4 - 1) - 1 is 2, while 4 - (1 - 1) would be
  // 4. Precedence shows in o.qty + o.price * 2, which is 4 + 5 = 9.
  const Case cases[] = {
      {"o.price * o.qty", 10.0},
      {"o.price * o.missing", 0.0},   // a missing field counts as 0
      {"o.price * o.txt", 0.0},       // a text holding digits is not converted
      {"o.qty - 1 - 1", 2.0},         // left-associative
      {"o.qty / o.zero", 0.0},        // division by zero gives 0
      {"o.qty / o.neg", 0.0},         // also by negative zero
      {"o.qty / o.missing", 0.0},
      {"1 / 0.0", 0.0},
      {"0 / 5", 0.0},
      {"x.qty + 1", 1.0},             // unbound variable
      {"n.qty + 1", 1.0},             // bound to a number, not an object
      {"o.qty + o.price * 2", 9.0},
  };
  for (const Case& c : cases) EXPECT_EQ(eval_row_arith(arith(c.expr), r), c.want) << c.expr;
  // This evaluator returns the raw double, so an overflow stays infinite here; it becomes null
  // only when a result is turned into a JSON value.
  EXPECT_TRUE(std::isinf(eval_row_arith(arith("o.big * o.big"), r)));
}

TEST(MatchArithTest, DivisorIsEvaluatedFirstAndNaNDivisorPropagates) {
  BoundRow r = row({{"o", R"({"big":1e308})"}});
  // inf - inf is NaN: a NaN divisor is not zero, so the quotient is NaN.
  EXPECT_TRUE(std::isnan(eval_row_arith(arith("1 / (o.big * 10 - o.big * 10)"), r)));
}

TEST(MatchArithTest, WithItemValues) {
  BoundRow r = row({{"p", R"({"name":"Ann","age":30,"tags":[1]})"}, {"total", "12"},
                    {"big", R"({"v":1e308})"}});
  struct Case { const char* expr; const char* want; };
  // The wanted texts are JSON dumps, so they show the kind as well as the number: total alone
  // stays the integer 12, whereas total * 2 is the float 24.0.
  const Case cases[] = {
      {"p.name", R"("Ann")"},   // a lone field keeps its kind
      {"p.tags", "[1]"},
      {"p.missing", "null"},
      {"total", "12"},          // a lone name copies the row's value
      {"nobody", "null"},
      {"p.age + 0", "30.0"},    // arithmetic always gives a float
      {"total * 2", "24.0"},
      {"p.age / p.missing", "0.0"},
      {"big.v * 10", "null"},   // overflow to infinity is stored as null
  };
  for (const Case& c : cases)
    EXPECT_EQ(eval_numeric_expr(with_expr(c.expr), r).dump(), c.want) << c.expr;
  // eval_numeric_node returns a plain double. The text "Ann" counts as 0, leaving 0 + 12.
  EXPECT_EQ(eval_numeric_node(with_expr("p.name + total"), r), 12.0);
}

// In a group expression a leaf whose alias is bound to a number yields that number whatever field
// is asked for. An alias bound to an object or a text gets no such fallback and gives 0 when the
// field is not numeric.
TEST(MatchArithTest, GroupLeavesFallBackToTheAliasNumber) {
  BoundRow r = row({{"n", "5"}, {"d", R"({"x":2,"s":"t"})"}, {"s", R"("text")"}});
  EXPECT_EQ(eval_numeric_expr_group(arith("n"), r), 5.0);      // bare n is n.*
  EXPECT_EQ(eval_numeric_expr_group(arith("n.any"), r), 5.0);  // any field of a number alias
  EXPECT_EQ(eval_numeric_expr_group(arith("d.x"), r), 2.0);
  EXPECT_EQ(eval_numeric_expr_group(arith("d.s"), r), 0.0);    // d itself is no number
  EXPECT_EQ(eval_numeric_expr_group(arith("s.x"), r), 0.0);
  EXPECT_EQ(eval_numeric_expr_group(arith("zz.x"), r), 0.0);
  // the row-arith leaf has no such fallback
  EXPECT_EQ(eval_row_arith(arith("n.any"), r), 0.0);
}

TEST(MatchArithTest, BoundLeavesReadDocumentsByHopPosition) {
  // A variable maps to a position in the id row, the id there to a document, and the field is read
  // from that document: b goes to 0, 10 and w 3, c goes to 1, 20 and w 4, so the product is 12.
  // The position 5 of far lies beyond the two ids and must count as missing, not be read.
  HopVarIndex hops{{"b", 0}, {"c", 1}, {"far", 5}};
  DocCache docs{{10, J(R"({"w":3})")}, {20, J(R"({"w":4})")}};
  std::vector<uint64_t> ids{10, 20};
  EXPECT_EQ(eval_numeric_expr_bound(arith("b.w * c.w"), ids, hops, docs), 12.0);
  EXPECT_EQ(eval_numeric_expr_bound(arith("far.w + 1"), ids, hops, docs), 1.0);  // past the row
  EXPECT_EQ(eval_numeric_expr_bound(arith("a.w + 1"), ids, hops, docs), 1.0);    // no position
  // Id 99 has no entry in the cache, so the lookup gives a null pointer, which a caller must test
  // before reading the value.
  std::vector<uint64_t> unknown{99, 20};
  EXPECT_EQ(lookup_bound_field(hops, docs, unknown, "b", "w"), nullptr);  // no document
  ASSERT_NE(lookup_bound_field(hops, docs, ids, "c", "w"), nullptr);
  EXPECT_EQ(lookup_bound_field(hops, docs, ids, "c", "w")->dump(), "4");
}

TEST(MatchArithTest, FieldListLeavesReadOnlyTheirVariable) {
  // The repeated w shows that the search stops at the first match: 2 * 3 = 6, where the later pair
  // would give 9 * 3 = 27. A leaf with a variable other than e counts as 0 even though a field of
  // that name is in the list.
  std::vector<std::pair<std::string, double>> fields{{"w", 2.0}, {"w", 9.0}, {"d", 3.0}};
  EXPECT_EQ(eval_arith_fields(arith("e.w * e.d"), "e", fields), 6.0);  // the first pair wins
  EXPECT_EQ(eval_arith_fields(arith("x.w + 1"), "e", fields), 1.0);
  EXPECT_EQ(eval_arith_fields(arith("e.nope + 1"), "e", fields), 1.0);
}

TEST(MatchArithTest, Walks) {
  std::vector<std::pair<std::string, std::string>> refs;
  collect_arith_fields(arith("a.x + a.x * 2 - b.y"), refs);
  ASSERT_EQ(refs.size(), 3u);
  EXPECT_EQ(refs[0], std::make_pair(std::string("a"), std::string("x")));
  EXPECT_EQ(refs[1], refs[0]);
  EXPECT_EQ(refs[2], std::make_pair(std::string("b"), std::string("y")));
  std::vector<std::string> names{"c", "b"};
  EXPECT_TRUE(arith_mentions_any(arith("1 + b.y"), names));
  EXPECT_FALSE(arith_mentions_any(arith("1 + a.y"), names));
  EXPECT_FALSE(arith_mentions_any(arith("a.y"), {}));
  EXPECT_TRUE(arith_mentions_var(arith("2 * (1 + a.y)"), "a"));
}

// ---- group expressions ---------------------------------------------------------------

std::string eval(std::string_view sql, const std::vector<BoundRow>& group) {
  return eval_group_expr(item(sql).expr, group).dump();
}

TEST(MatchGroupExprTest, AggregatesOverGroups) {
  // The numeric aggregates see x as 2, 0, 4, 0, 0, since rows without the field still take part: 6
  // / 5 = 1.2 and the minimum is 0.
  std::vector<BoundRow> g{row({{"a", R"({"x":2,"k":1})"}}), row({{"a", R"({"k":1.0})"}}),
                          row({{"a", R"({"x":4,"k":"1"})"}}), row({{"a", R"({"k":null})"}}),
                          row({{"b", "{}"}})};
  EXPECT_EQ(eval("SUM(a.x)", g), "6.0");
  EXPECT_EQ(eval("AVG(a.x)", g), "1.2");  // rows without the field count as 0
  EXPECT_EQ(eval("MIN(a.x)", g), "0.0");
  EXPECT_EQ(eval("MAX(a.x * 2)", g), "8.0");
  EXPECT_EQ(eval("COUNT(*)", g), "5");
  EXPECT_EQ(eval("COUNT(DISTINCT a.k)", g), "4");  // 1, 1.0, "1" and null
  // COUNT(DISTINCT) differs from the sums: a row lacking the field adds nothing, so x gives just 2
  // and 4, whereas an explicit null in k is a value and is counted.
  EXPECT_EQ(eval("COUNT(DISTINCT a.x)", g), "2");
  std::vector<BoundRow> same{row({{"a", R"({"k":1})"}}), row({{"a", R"({"k":1})"}}),
                             row({{"a", "{}"}})};
  EXPECT_EQ(eval("COUNT(DISTINCT a.k)", same), "1");
  // COUNT(DISTINCT a) counts the distinct values bound to a
  EXPECT_EQ(eval("COUNT(DISTINCT a)", same), "2");
}

// With no rows there is no first row to read, so a plain field is null, and the CASE condition
// compares that null with 1, fails and takes the ELSE branch.
TEST(MatchGroupExprTest, EmptyGroup) {
  std::vector<BoundRow> none;
  EXPECT_EQ(eval("SUM(a.x)", none), "0.0");  // never -0.0
  EXPECT_EQ(eval("AVG(a.x)", none), "null");
  EXPECT_EQ(eval("MIN(a.x)", none), "null");
  EXPECT_EQ(eval("MAX(a.x)", none), "null");
  EXPECT_EQ(eval("COUNT(*)", none), "0");
  EXPECT_EQ(eval("COUNT(DISTINCT a.x)", none), "0");
  EXPECT_EQ(eval("a.x", none), "null");
  EXPECT_EQ(eval("CASE WHEN a.x = 1 THEN 'y' ELSE 'n' END", none), R"("n")");
  EXPECT_EQ(eval("CONCAT(a.x, 'z')", none), "null");
}

TEST(MatchGroupExprTest, NonFiniteAggregatesAreNull) {
  // Both inputs are finite, but their sum and the product by 10 exceed the double range. JSON has
  // no infinity, so the result is null.
  std::vector<BoundRow> g{row({{"a", R"({"x":1e308})"}}), row({{"a", R"({"x":1e308})"}})};
  EXPECT_EQ(eval("SUM(a.x)", g), "null");
  EXPECT_EQ(eval("MAX(a.x * 10)", g), "null");
}

TEST(MatchGroupExprTest, FirstRowReads) {
  std::vector<BoundRow> g{
      row({{"p", R"({"w":[1,"x",3],"n":5,"e":[],"name":"Ann"})"},
           {"path", R"({"length":2,"nodes":["a","b","c"],"relationships":[]})"}}),
      row({{"p", R"({"w":[100],"name":"Bob"})"}})};
  struct Case { const char* sql; const char* want; };
  // The second row exists to be ignored: including its 100 would make PATH_SUM 104. The text "x"
  // is left out of the average's divisor too, (1 + 3) / 2 = 2, yet it still counts in the length
  // 3. PATH_FIRST and PATH_LAST return the element itself, hence 1 and not 1.0. Conditions are
  // tried in order, so 5 > 9 fails and 5 > 3 gives mid. Unlike in standard SQL, = NULL holds for a
  // missing field.
  const Case cases[] = {
      {"PATH_SUM(p.w)", "4.0"},  // only the first row's array; the text is skipped
      {"PATH_AVG(p.w)", "2.0"},
      {"PATH_MIN(p.w)", "1.0"},
      {"PATH_MAX(p.w)", "3.0"},
      {"PATH_PRODUCT(p.w)", "3.0"},
      {"PATH_FIRST(p.w)", "1"},
      {"PATH_LAST(p.w)", "3"},
      {"JSON_ARRAY_LENGTH(p.w)", "3"},
      {"PATH_MIN(p.e)", "null"},
      {"PATH_FIRST(p.e)", "null"},
      {"PATH_SUM(p.n)", "null"},  // a number, not an array
      {"JSON_ARRAY_LENGTH(p.n)", "null"},
      {"p.name", R"("Ann")"},
      {"p.nope", "null"},
      {"length(path)", "2"},
      {"nodes(path)", R"(["a","b","c"])"},
      {"CASE WHEN p.n > 9 THEN 'big' WHEN p.n > 3 THEN 'mid' ELSE 'small' END", R"("mid")"},
      {"CASE WHEN p.n = 6 THEN 'y' END", "null"},
      {"CASE WHEN p.nope = NULL THEN 'isnull' ELSE 'x' END", R"("isnull")"},
  };
  for (const Case& c : cases) EXPECT_EQ(eval(c.sql, g), c.want) << c.sql;
}

TEST(MatchGroupExprTest, BareVariableAndStarNameTheWholeValue) {
  std::vector<BoundRow> g{row({{"p", R"({"k":1})"}, {"n", "3"}})};
  EXPECT_EQ(eval("p", g), R"({"k":1})");
  EXPECT_EQ(eval("n", g), "3");
  EXPECT_EQ(eval("p.*", g), R"({"k":1})");
  EXPECT_EQ(eval("q", g), "null");
}

TEST(MatchGroupExprTest, StringExpressions) {
  BoundRow r = row({{"p", R"({"a":"","n":30,"f":2.5,"b":true,"z":null,"s":"ÀB"})"}});
  struct Case { const char* sql; const char* want; };
  // CONCAT_WS drops missing and empty parts together with their separators, while COALESCE skips
  // null but accepts an empty text as its answer. A null joined with || adds nothing. Numbers and
  // booleans are written as text, and LOWER also maps letters outside ASCII.
  const Case cases[] = {
      {"CONCAT_WS('-', p.missing, 'x', p.a)", "x"},
      {"CONCAT_WS('-', p.n, 'x', p.a, p.b)", "30-x-true"},
      {"COALESCE(p.missing, 'x', p.a)", "x"},
      {"COALESCE(p.z, p.a)", ""},
      {"LOWER(p.n)", "30"},
      {"LOWER(p.s)", "àb"},
      {"p.s || '/' || p.f || p.z", "ÀB/2.5"},
  };
  for (const Case& c : cases) {
    MatchItem it = item(c.sql);
    // std::get throws unless the parser classified the item as a string expression, so a wrong
    // classification fails the test as well. The result is plain text without JSON quotes.
    EXPECT_EQ(eval_string_expr(std::get<match_expr::Str>(it.expr).expr, r), c.want) << c.sql;
  }
}

TEST(MatchGroupExprTest, TimesAndAges) {
  const int64_t midnight_2024 = 1704067200;
  struct Case { const char* json; std::optional<int64_t> want; };
  // Texts without an offset are read as UTC, and an offset is subtracted: 02:00 at +02:00 is
  // midnight. Fractional numbers are cut to whole seconds, and numbers outside the int64_t range
  // are clamped to its nearest end.
  const Case cases[] = {
      {R"("2024-01-01")", midnight_2024},
      {R"("2024-01-01T02:00:00+02:00")", midnight_2024},
      {R"("2024-01-01 00:00:00Z")", midnight_2024},
      {R"("2024-01-01T00:00:00")", midnight_2024},
      {R"("2024-01-01T00:00")", midnight_2024},
      {R"("2024-01-01 00:00:00")", midnight_2024},
      {R"("2023-12-32")", midnight_2024},        // the day runs into the next month
      {R"("+2024-1-01")", midnight_2024},        // signed pieces, no fixed widths
      {R"("2024-01-01T00:00:00.5")", std::nullopt},  // a fraction needs an offset
      {R"("2024-01-01-1")", std::nullopt},
      {R"("yesterday")", std::nullopt},
      {"1704067200", midnight_2024},
      {"1704067200.9", midnight_2024},
      {"-5", -5},
      {"18446744073709551615", INT64_MAX},
      {"-1e300", INT64_MIN},
      {"true", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(value_to_unix_seconds(J(c.json)), c.want) << c.json;

  // The ages are measured against a later reading of the clock than this one. The offsets leave
  // room for that: 36 hours plus a second is still 36 hours and 1 day, and 90 minutes ahead minus
  // a second still truncates to -1.
  const int64_t now = unix_now_seconds();
  std::vector<BoundRow> g{BoundRow{}};
  g[0].emplace("p", JsonValue::object({{"past", JsonValue(now - 36 * 3600)},
                                       {"future", JsonValue(now + 90 * 60)},
                                       {"ancient", J("-1e300")},
                                       {"b", JsonValue(true)}}));
  EXPECT_EQ(eval("AGE_DAYS(p.past)", g), "1");
  EXPECT_EQ(eval("AGE_HOURS(p.past)", g), "36");
  EXPECT_EQ(eval("AGE_HOURS(p.future)", g), "-1");  // truncated toward zero
  EXPECT_EQ(eval("AGE_DAYS(p.b)", g), "null");
  EXPECT_EQ(eval("AGE_DAYS(p.nope)", g), "null");
  // A time at the far end of the range saturates instead of overflowing.
  EXPECT_EQ(eval("AGE_DAYS(p.ancient)", g), std::to_string(INT64_MAX / 86400));
  // The clock may have advanced since now was taken, so the check is a lower bound and not
  // equality.
  JsonValue n = eval_group_expr(item("NOW()").expr, {});
  ASSERT_TRUE(n.is_u64());
  EXPECT_GE(n.as_u64(), static_cast<uint64_t>(now));
}

TEST(MatchGroupExprTest, HopVarsReferencedLooksAtEveryPlace) {
  // Builds a query with one hop to b. An empty name leaves edge_var unset, which is not the same
  // as an edge variable with an empty name.
  auto query = [](std::string hop_edge_var, uint32_t max_hops) {
    MatchQuery q;
    PatternHop h;
    h.target_var = "b";
    if (!hop_edge_var.empty()) h.edge_var = hop_edge_var;
    h.max_hops = max_hops;
    q.hops.push_back(h);
    return q;
  };
  // The query is rebuilt between most checks so that a reference set for one place cannot satisfy
  // the check for another.
  MatchQuery q = query("", 3);
  q.order_key = "e";
  EXPECT_FALSE(hop_vars_referenced(q));  // no edge variable on the repeated hop
  q = query("e", 3);
  EXPECT_FALSE(hop_vars_referenced(q));
  q.order_key = "e";
  EXPECT_TRUE(hop_vars_referenced(q));
  q.order_key = "e.weight";
  EXPECT_TRUE(hop_vars_referenced(q));
  // The name before the dot must match whole: ex merely starts with e and is another variable.
  q.order_key = "ex.weight";
  EXPECT_FALSE(hop_vars_referenced(q));
  q = query("e", 1);  // a single step is no repeated hop
  q.returns = matchtest::items("e.w");
  EXPECT_FALSE(hop_vars_referenced(q));
  q = query("e", 2);
  // The reference sits inside an aggregate's arithmetic, so the search has to descend into the
  // expression and not stop at the item.
  q.returns = matchtest::items("SUM(e.w * 2)");
  EXPECT_TRUE(hop_vars_referenced(q));
  q = query("e", 2);
  q.group_by = std::vector<std::pair<std::string, std::string>>{{"e", "k"}};
  EXPECT_TRUE(hop_vars_referenced(q));
  q = query("e", 2);
  q.conditions.push_back(FieldCond{"e", "w", cond_value::Literal{J("1")}, CmpOp::Eq});
  EXPECT_TRUE(hop_vars_referenced(q));
}

}  // namespace
}  // namespace quvelon
