// Helpers shared by the tests of the MATCH expression side: rows from JSON texts and
// records parsed from SQL fragments.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "match/row.h"
#include "sql/lexer.h"
#include "sql/match_clauses.h"
#include "sql/match_expr.h"
#include "sql/parser.h"
#include "util/json/value.h"

namespace quvelon::matchtest {

inline JsonValue J(std::string_view text) { return json::parse(text); }

// A bound row from (name, JSON text) pairs.
inline BoundRow row(std::initializer_list<std::pair<std::string, std::string_view>> entries) {
  BoundRow r;
  for (const auto& [name, text] : entries) r.insert_or_assign(name, J(text));
  return r;
}

// The SELECT list of a MATCH query, e.g. "a.x, SUM(a.y * 2) AS s".
inline std::vector<MatchItem> items(std::string_view sql) {
  Parser p(tokenize(sql), {});
  std::vector<MatchItem> out = parse_select_list(p);
  EXPECT_TRUE(p.at_eof()) << sql;
  return out;
}

inline MatchItem item(std::string_view sql) { return items(sql).at(0); }

// The argument tree of a SUM item, e.g. arith("a.x / b.y").
inline ArithExpr arith(std::string_view sql) {
  Parser p(tokenize(sql), {});
  ArithExpr e = parse_arith_expr(p);
  EXPECT_TRUE(p.at_eof()) << sql;
  return e;
}

// The expression of a WITH item, e.g. with_expr("a.x + 1").
inline WithExpr with_expr(std::string_view sql) {
  Parser p(tokenize(sql), {});
  WithExpr e = parse_with_additive(p);
  EXPECT_TRUE(p.at_eof()) << sql;
  return e;
}

inline std::string dump(const std::vector<JsonValue>& objs) {
  std::string s;
  for (const JsonValue& o : objs) s += o.dump() + "\n";
  return s;
}

}  // namespace quvelon::matchtest
