/*
 * Checks how the text of a graph pattern becomes a node pattern or a chain of hops, and the exact
 * wording of the errors when it cannot. Parsing takes two calls on one parser object:
 * parse_node_pattern reads the first node, then parse_hop_pattern carries on from the same cursor
 * and reads the hops with their target nodes. The helpers keep that order and also expect the
 * cursor to stand at end of input after a successful parse. Tables of cases pass their SQL into
 * the failure message so that a failing row can be found.
 */
#include <gtest/gtest.h>

#include "sql/match_pattern.h"
#include "sql_test_util.h"
#include "util/seahash.h"

namespace quvelon {
namespace {

using sqltest::error_of;
using sqltest::parser;

// The first node is parsed just to move the cursor past it; its result is thrown away, so a
// property map on that node would not show up in the returned chain. The end-of-input check
// catches text left over after the last hop, which would otherwise go unnoticed.
HopChain chain(std::string_view sql, std::vector<JsonValue> params = {}) {
  auto p = parser(sql, std::move(params));
  parse_node_pattern(p);
  HopChain c = parse_hop_pattern(p);
  EXPECT_TRUE(p.at_eof()) << sql;
  return c;
}

std::string chain_error(std::string_view sql) {
  return error_of([&] { chain(sql); }).message();
}

TEST(MatchPattern, NodePatterns) {
  auto node = [](std::string_view sql, std::vector<JsonValue> params = {}) {
    auto p = parser(sql, std::move(params));
    NodePattern n = parse_node_pattern(p);
    EXPECT_TRUE(p.at_eof()) << sql;
    return n;
  };
  NodePattern a = node("(p:places)");
  EXPECT_EQ(a.var, "p");
  EXPECT_EQ(a.collection, "places");
  EXPECT_FALSE(node("(:places)").var);
  EXPECT_FALSE(node("()").collection);
  // A quoted string or a bound string parameter lands in var, slash included, and is not split
  // into collection and key here.
  EXPECT_EQ(node("('places/old-town')").var, "places/old-town");
  EXPECT_EQ(node("(\"places/old-town\")").var, "places/old-town");
  EXPECT_EQ(node("($1)", {JsonValue("places/x")}).var, "places/x");
  // There is no comma between the two properties: both are still read, and props keeps them in
  // written order.
  NodePattern m = node("(p:places {city: 'Rome' stars: 4})");
  ASSERT_EQ(m.props.size(), 2u);
  EXPECT_EQ(m.props[1].first, "stars");
  EXPECT_EQ(m.props[1].second, JsonValue(4.0));

  auto err = [](std::string_view sql, std::vector<JsonValue> params = {}) {
    return error_of([&] {
             auto p = parser(sql, std::move(params));
             parse_node_pattern(p);
           })
        .message();
  };
  EXPECT_EQ(err("($1)", {JsonValue(5)}), "parameter $1: expected string");
  EXPECT_EQ(err("($3)", {JsonValue("a"), JsonValue("b")}),
            "parameter $3 out of range (only 2 parameter(s) provided)");
  EXPECT_EQ(err("($1:places)", {JsonValue("a")}), "expected ), got `Colon`");
  // An empty node is legal, so a keyword in the variable's place is reported as a missing closing
  // parenthesis rather than as a bad name.
  EXPECT_EQ(err("(match)"), "expected ), got `Kw(Match)`");
  EXPECT_EQ(err("(p {city 'Rome'})"), "expected :, got `Str(\"Rome\")`");
  EXPECT_EQ(err("(p {city: 'Rome'"), "unexpected end of input, expected }");
}

TEST(MatchPattern, HopShapesAndDirections) {
  HopChain c = chain("(a)-->(b)<--(c)-[:x]-(d)");
  ASSERT_EQ(c.hops.size(), 3u);
  EXPECT_EQ(c.hops[0].target_var, "b");
  EXPECT_FALSE(c.hops[0].backward || c.hops[0].undirected || c.hops[0].edge_var);
  EXPECT_EQ(c.hops[0].edge_type_hash, 0u);
  EXPECT_TRUE(c.hops[1].backward);
  EXPECT_TRUE(c.hops[2].undirected);
  EXPECT_EQ(c.hops[2].edge_type_hash, seahash("x"));

  HopChain r = chain("(a)-[r:knows*1..3]->(b)");
  EXPECT_EQ(r.hops[0].edge_var, "r");
  EXPECT_EQ(r.hops[0].edge_type_hash, seahash("knows"));
  EXPECT_EQ(r.hops[0].min_hops, 1u);
  EXPECT_EQ(r.hops[0].max_hops, 3u);
  EXPECT_TRUE(chain("(a)<-[r]-(b)").hops[0].backward);
  EXPECT_TRUE(chain("(a)-[r]-(b)").hops[0].undirected);
  EXPECT_TRUE(chain("(a)--(b)").hops.empty());  // "--" starts a comment
}

TEST(MatchPattern, DepthRanges) {
  // A missing lower bound becomes 1. A missing upper bound after a comma becomes 100000, while an
  // empty range, `*` or `{}`, means exactly one hop. Fractions are cut off, so `*2.7..3.2` gives 2
  // to 3, and a negative lower bound is raised to 0. When both forms are written, the braces win:
  // `*1..2` followed by `{3,4}` gives 3 to 4.
  const struct {
    const char* sql;
    uint32_t lo, hi;
  } cases[] = {
      {"(a)-[*]->(b)", 1, 1},          {"(a)-[*2]->(b)", 2, 2},
      {"(a)-[*0..4]->(b)", 0, 4},      {"(a)-[*..3]->(b)", 1, 3},
      {"(a)-[*2.7..3.2]->(b)", 2, 3},  {"(a)-[*-1..2]->(b)", 0, 2},
      {"(a)-->{2,3}(b)", 2, 3},        {"(a)-->{2,}(b)", 2, 100000},
      {"(a)-->{,3}(b)", 1, 3},         {"(a)-->{3}(b)", 3, 3},
      {"(a)-->{}(b)", 1, 1},           {"(a)-->{,}(b)", 1, 100000},
      {"(a)-[:knows*1..2]->{3,4}(b)", 3, 4},
      {"(a)-[*1..100000]->(b)", 1, 100000},
  };
  for (const auto& c : cases) {
    HopChain h = chain(c.sql);
    ASSERT_EQ(h.hops.size(), 1u) << c.sql;
    EXPECT_EQ(h.hops[0].min_hops, c.lo) << c.sql;
    EXPECT_EQ(h.hops[0].max_hops, c.hi) << c.sql;
  }
  HopChain param = [] {
    auto p = parser("(a)-[*1..$1]->(b)", {JsonValue(4)});
    parse_node_pattern(p);
    return parse_hop_pattern(p);
  }();
  EXPECT_EQ(param.hops[0].max_hops, 4u);
}

TEST(MatchPattern, PropertyMapsBecomeConditions) {
  HopChain c = chain("(a)-->({x: 1})-->(c {y: 2})");
  // Conditions refer to their target by variable name, so an unnamed node that carries a property
  // map is given a generated one.
  EXPECT_EQ(c.hops[0].target_var, "__anon_hop0");
  ASSERT_EQ(c.conditions.size(), 2u);
  EXPECT_EQ(c.conditions[0].var, "__anon_hop0");
  EXPECT_EQ(c.conditions[0].field, "x");
  EXPECT_EQ(std::get<cond_value::Literal>(c.conditions[0].value).value, JsonValue(1.0));
  EXPECT_EQ(c.conditions[1].var, "c");

  HopChain e = chain("(a)-[{since: 2020}]->(b)");
  EXPECT_EQ(e.hops[0].edge_var, "__anon_edge0");
  ASSERT_EQ(e.conditions.size(), 1u);
  EXPECT_EQ(e.conditions[0].var, "__anon_edge0");

  // The edge is written first, yet the target node's conditions come before the edge's in the
  // list.
  HopChain order = chain("(a)-[e {since: 2020}]->(b {k: 1})");
  ASSERT_EQ(order.conditions.size(), 2u);
  EXPECT_EQ(order.conditions[0].var, "b");
  EXPECT_EQ(order.conditions[1].var, "e");
}

TEST(MatchPattern, Errors) {
  // The depth limit is inclusive: DepthRanges accepts 100000, while 100001 is refused here in both
  // the star and the brace form. A reversed range such as `*5..2` is an error and is not swapped.
  const struct {
    const char* sql;
    const char* message;
  } cases[] = {
      {"(a)-[*1..100001]->(b)", "invalid value: graph hop depth exceeds the maximum (100000)"},
      {"(a)-->{100001}(b)", "invalid value: graph hop depth exceeds the maximum (100000)"},
      {"(a)-[*5..2]->(b)", "invalid value: graph hop range invalid: min 5 > max 2"},
      {"(a)<-[r]->(b)",
       "expected -, got `Arrow (expected `-` to close backward `<-[\u2026]-` hop)`"},
      {"(a)-[r]=(b)",
       "expected -> or -, got `Eq (expected `->` for a directed hop or `-` for an undirected "
       "`-[\u2026]-` hop)`"},
      {"(a)- (b)", "expected [ or `->` to close `-->`, got `LParen`"},
      {"(a)<-->(b)", "expected [ or `-` to close `<--`, got `Arrow`"},
      {"(a)-[r:knows (b)", "expected ], got `LParen`"},
      {"(a)-[r:knows", "unexpected end of input, expected ]"},
      {"(a)-->{2,3(b)", "expected }, got `LParen`"},
      {"(a)-[{since 1}]->(b)", "expected :, got `Num(1.0)`"},
      // Text the grammar does not take inside the brackets is refused, not skipped.
      {"(a)-[:knows :likes]->(b)", "expected ], got `Colon`"},
      {"(a)-['r']->(b)", "expected ], got `Str(\"r\")`"},
  };
  for (const auto& c : cases) EXPECT_EQ(chain_error(c.sql), c.message) << c.sql;
}

}  // namespace
}  // namespace quvelon
