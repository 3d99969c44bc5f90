/*
 * Runs edge INSERT, DELETE and UPDATE texts through parse_statement and reads the typed record
 * back out of the Statement variant. Accepted texts are compared field by field, refused ones by
 * their full error message. The tests share no state and execute nothing against a store, so only
 * the parser's output is pinned here.
 */
#include <gtest/gtest.h>

#include "sql/statement.h"
#include "sql_test_util.h"

namespace quvelon {
namespace {

using sqltest::error_of;

// The whole message is compared, so rewording a parser error breaks the tables below. The empty
// braces bind no parameters.
std::string edge_error(std::string_view sql) {
  return error_of([&] { parse_statement(sql, {}); }).message();
}

// An empty block and a missing block both give a null meta. Otherwise meta is JSON text with
// sorted keys: a repeated key keeps its last value, 2020 is written as 2020.0, and commas may be
// absent or trailing. A keyword used as a type comes out in lower case (INDEX gives index), while
// Knows keeps its case.
TEST(EdgeInsert, PatternsAndPropertyBlocks) {
  const struct {
    const char* sql;
    const char* type;
    std::optional<std::string> meta;
  } cases[] = {
      {"INSERT ('a')-[:knows]->('b')", "knows", std::nullopt},
      {"INSERT ('a')-[:knows {}]->('b')", "knows", std::nullopt},
      {"INSERT ('a')-[:t {b: 'x', a: 'y'}]->('b')", "t", R"({"a":"y","b":"x"})"},
      {"INSERT ('a')-[:t {a: 'x', a: 'y'}]->('b')", "t", R"({"a":"y"})"},
      {"INSERT ('a')-[:t {a: 'x' b: 'y',}]->('b')", "t", R"({"a":"x","b":"y"})"},
      {"INSERT ('a')-[:t {since: 2020}]->('b')", "t", R"({"since":2020.0})"},
      {"INSERT ('a')-[:INDEX]->('b')", "index", std::nullopt},
      {"INSERT ('a')-[:Knows]->('b')", "Knows", std::nullopt},
      {"INSERT ('a')-[:'has part']->('b')", "has part", std::nullopt},
  };
  for (const auto& c : cases) {
    Statement s = parse_statement(c.sql, {});
    // A wrong kind has to stop the test here, because std::get would throw without naming the SQL
    // text.
    ASSERT_EQ(s.kind(), StatementKind::InsertEdges) << c.sql;
    const auto& e = std::get<stmt::InsertEdges>(s).edges;
    ASSERT_EQ(e.size(), 1u) << c.sql;
    EXPECT_EQ(e[0].from, "a");
    EXPECT_EQ(e[0].to, "b");
    EXPECT_EQ(e[0].edge_type, c.type) << c.sql;
    EXPECT_EQ(e[0].meta, c.meta) << c.sql;
  }
  Statement two = parse_statement("INSERT ('p1')-[:k]->('p2'), ($1)-[:k]->('p3')", {JsonValue("p2")});
  const auto& e = std::get<stmt::InsertEdges>(two).edges;
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[1].from, "p2");
  EXPECT_EQ(e[1].to, "p3");
}

TEST(EdgeDelete, PropsPresentWheneverABlockIsWritten) {
  // Returns a copy of props, since the Statement it is read from is a temporary that dies with the
  // call.
  auto props = [](const char* sql) {
    return std::get<stmt::DeleteEdges>(parse_statement(sql, {})).edges.at(0).props;
  };
  // Absent and empty stay distinct here, unlike in INSERT, where both end as a null meta.
  EXPECT_EQ(props("DELETE ('a')-[:t]->('b')"), std::nullopt);
  EXPECT_EQ(props("DELETE ('a')-[:t {}]->('b')"), JsonValue::object({}));
  EXPECT_EQ(props("DELETE ('a')-[:t {since: '2020'}]->('b')"),
            JsonValue::object({{"since", JsonValue("2020")}}));
}

TEST(EdgeUpdate, SetsAndMergedFilter) {
  Statement s = parse_statement(
      "UPDATE ('a')-[:t {w: 'p'}]->('b') SET e.x = 1, y = 'z' WHERE w = 'q' AND v = 'r'", {});
  const auto& u = std::get<stmt::UpdateEdges>(s);
  EXPECT_EQ(u.from, "a");
  EXPECT_EQ(u.to, "b");
  EXPECT_EQ(u.edge_type, "t");
  ASSERT_EQ(u.sets.size(), 2u);
  EXPECT_EQ(u.sets[0].first, "x");
  EXPECT_EQ(u.sets[1].second, JsonValue("z"));
  // The pattern block and the WHERE terms land in one object. Both give w, and the WHERE value 'q'
  // replaces the pattern's 'p'.
  EXPECT_EQ(u.props, JsonValue::object({{"v", JsonValue("r")}, {"w", JsonValue("q")}}));

  EXPECT_EQ(std::get<stmt::UpdateEdges>(parse_statement("UPDATE ('a')-[:t]->('b') SET x = 1", {})).props,
            std::nullopt);
  // The ban on assigning _key is case-sensitive, so _KEY passes as an ordinary field; _key itself
  // is still accepted as a filter.
  EXPECT_EQ(std::get<stmt::UpdateEdges>(
                parse_statement("UPDATE ('a')-[:t]->('b') SET _KEY = 1 WHERE _key = 'k'", {}))
                .props,
            JsonValue::object({{"_key", JsonValue("k")}}));
}

TEST(EdgeStatements, RefusedTexts) {
  // Text cut off inside the edge pattern is reported in two ways: INSERT says "unexpected end of
  // input", while DELETE and UPDATE name Eof as the token they got.
  const struct {
    const char* sql;
    const char* message;
  } cases[] = {
      // A missing comma used to insert the first edge and drop the rest.
      {"INSERT ('a')-[:t]->('b') ('c')-[:t]->('d')", "expected end of statement, got `LParen`"},
      {"DELETE ('a')-[:t]->('b') ('c')-[:t]->('d')", "expected end of statement, got `LParen`"},
      {"UPDATE ('a')-[:t]->('b') SET x = 1 extra", "expected end of statement, got `Ident(\"extra\")`"},
      {"INSERT ('a')-[knows]->('b')", "expected :, got `Ident(\"knows\")`"},
      {"INSERT ('a')->('b')", "expected -, got `Arrow`"},
      {"INSERT ('b')<-[:t]-('a')", "expected -, got `BackArrow`"},
      {"INSERT (n:users)-[:t]->('b')", "expected string literal, got `Ident(\"n\")`"},
      {"INSERT ('a')-[:t {x: 1", "unexpected end of input, expected }"},
      {"DELETE ('a')-[:t {x: 1", "expected }, got `Eof`"},
      {"UPDATE ('a')-[:t {x: 1", "expected }, got `Eof`"},
      {"INSERT ('a')-[:t", "unexpected end of input, expected ]"},
      {"UPDATE ('a')-[:t", "expected ], got `Eof`"},
      {"UPDATE ('a')-[:t]->('b') SET _key = 'x'",
       "invalid value: cannot UPDATE _key (edge identity); delete and re-insert instead"},
      {"UPDATE ('a')-[:t]->('b') SET e._key = 'x'",
       "invalid value: cannot UPDATE _key (edge identity); delete and re-insert instead"},
      {"UPDATE ('a')-[:t]->('b'), ('c')-[:t]->('d') SET x = 1", "expected SET, got `Comma`"},
      {"UPDATE ('a')-[:t]->('b') SET x 1", "expected =, got `Num(1.0)`"},
      {"UPDATE ('a')-[:t]->('b') SET", "unexpected end of input, expected identifier"},
  };
  for (const auto& c : cases) EXPECT_EQ(edge_error(c.sql), c.message) << c.sql;
}

}  // namespace
}  // namespace quvelon
