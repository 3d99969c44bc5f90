/*
 * Pins how WHERE text turns into pipeline steps and which errors it raises. where_steps parses the
 * text, compiles each top-level condition and dumps the steps as JSON, while where_error stops
 * after parsing, so the errors expected here arise in parse_where and not in compile_cond. Tables
 * of SQL and expected text cover the grammar; the later tests cover bound parameters, range
 * operands, the IN list limit and nesting depth. Numbers written in the SQL print as doubles such
 * as 1.0, which tells them apart from integer parameters, which print as 7.
 */
#include <gtest/gtest.h>

#include "sql/condition.h"
#include "sql/spatial.h"
#include "sql_test_util.h"

namespace quvelon {
namespace {

using sqltest::error_of;
using sqltest::parser;

// The WHERE text parsed whole and compiled, as the JSON of its steps.
std::string where_steps(std::string_view sql, std::vector<JsonValue> params = {}) {
  // The parameters are moved into the parser because each case builds its own list.
  auto p = parser(sql, std::move(params));
  std::vector<Cond> conds = parse_where(p);
  // parse_where may stop early at a token it can't use, so without this check a half-read text
  // could still match its expected steps. The token where it stopped is printed.
  EXPECT_TRUE(p.at_eof()) << sql << " stopped at " << fmt_token(p.peek());
  Pipeline steps;
  // Each top-level AND member becomes a step of its own, in text order. compile_cond takes the
  // condition over, so conds must not be read afterwards.
  for (Cond& c : conds) steps.push_back(compile_cond(std::move(c)));
  return sqltest::steps_json(steps);
}

EngineError where_error(std::string_view sql, std::vector<JsonValue> params = {}) {
  // The parser is built outside error_of, so just what parse_where throws is captured; a text that
  // fails while the parser is being built doesn't belong in these tables.
  auto p = parser(sql, std::move(params));
  return error_of([&] { parse_where(p); });
}

TEST(SqlWhere, ConditionsCompileToSteps) {
  // Grouping rules in the first rows: AND binds tighter than OR, so `a = 1 AND b = 2 OR c = 3` is
  // one WhereOr with the branches [a, b] and [c]. Parentheses around a single condition vanish,
  // while around an AND group they leave a WhereOr with one branch. NOT covers just the next
  // condition, and the AND inside BETWEEN is not taken for a connective.
  const struct {
    // Function calls and aggregates on the left become reserved keys, such as __FUNC__HOUR__ts for
    // hour(ts), but hour without parentheses stays a plain field. Empty places in a list are
    // dropped, so [1,,2] gives two values. A negative typo is raised to 0, and a missing one is
    // null.
    const char* sql;
    // Points are written x then y but come out swapped: POINT(115.26 -8.65) gives -8.65 first.
    // BM25 with > and with >= compile to the same filter. In WhereIsNull the flag is false for IS
    // NULL and true for IS NOT NULL.
    const char* steps;
  } cases[] = {
      {"a = 1 AND b = 2 OR c = 3",
       R"([{"WhereOr":[[{"WhereEq":["a",1.0]},{"WhereEq":["b",2.0]}],[{"WhereEq":["c",3.0]}]]}])"},
      {"a = 1 AND (b = 2 OR c = 3)",
       R"([{"WhereEq":["a",1.0]},{"WhereOr":[[{"WhereEq":["b",2.0]}],[{"WhereEq":["c",3.0]}]]}])"},
      {"(a = 1)", R"([{"WhereEq":["a",1.0]}])"},
      {"(a = 1 AND b = 2)", R"([{"WhereOr":[[{"WhereEq":["a",1.0]},{"WhereEq":["b",2.0]}]]}])"},
      {"NOT a = 1 AND b = 2", R"([{"WhereNot":{"WhereEq":["a",1.0]}},{"WhereEq":["b",2.0]}])"},
      {"NOT NOT a = 1", R"([{"WhereNot":{"WhereNot":{"WhereEq":["a",1.0]}}}])"},
      {"NOT (a = 1 OR b = 2)",
       R"([{"WhereNot":{"WhereOr":[[{"WhereEq":["a",1.0]}],[{"WhereEq":["b",2.0]}]]}}])"},
      {"x BETWEEN 1 AND 5 AND y = 2", R"([{"WhereBetween":["x",1.0,5.0]},{"WhereEq":["y",2.0]}])"},
      {"a IS NULL AND a IS NOT NULL",
       R"([{"WhereIsNull":["a",false]},{"WhereIsNull":["a",true]}])"},
      {"data->'k' IS NULL", R"([{"WhereIsNull":["__JP_OBJ__data__k",false]}])"},
      {"age > 30", R"([{"WhereGt":["age",30.0]}])"},
      {"age < 1 AND age >= 2 AND age <= 3 AND age != 'x'",
       R"([{"WhereLt":["age",1.0]},{"WhereGte":["age",2.0]},{"WhereLte":["age",3.0]},)"
       R"({"WhereNeq":["age","x"]}])"},
      {"name = 'bo' AND x = NULL", R"([{"WhereEq":["name","bo"]},{"WhereEq":["x",null]}])"},
      {"a ILIKE 'x%' AND b LIKE 'y'",
       R"([{"Like":["a","x%",true]},{"Like":["b","y",false]}])"},
      {"a NOT IN (1, 2)", R"([{"WhereNot":{"WhereIn":["a",[1.0,2.0]]}}])"},
      {"x = ANY([1,,2])", R"([{"WhereIn":["x",[1.0,2.0]]}])"},
      {"tags @> 'red'", R"([{"ArrayContains":["tags",["red"]]}])"},
      {"tags @> ['a', 'b']", R"([{"ArrayContains":["tags",["a","b"]]}])"},
      {"COUNT(*) > 5", R"([{"WhereGt":["__AGG__COUNT__*",5.0]}])"},
      {"count(distinct city) = 3", R"([{"WhereEq":["__AGG__COUNTD__city",3.0]}])"},
      {"hour(ts) = 9 AND hour = 9",
       R"([{"WhereEq":["__FUNC__HOUR__ts",9.0]},{"WhereEq":["hour",9.0]}])"},
      {"hour(ts) BETWEEN 9 AND 17", R"([{"WhereBetween":["__FUNC__HOUR__ts",9.0,17.0]}])"},
      {"DATE_TRUNC('month', ts) = '2024-01'",
       R"([{"WhereEq":["__FUNC__DATE_TRUNC__month__ts","2024-01"]}])"},
      {"BM25(body, 'graph') > 1.5 AND BM25(body, 'graph') >= 1.5",
       R"([{"Bm25Filter":["body","graph",1.5]},{"Bm25Filter":["body","graph",1.5]}])"},
      {"SEARCH('helo', typo => 2) AND SEARCH('helo', TYPO = 2)",
       R"([{"SearchFilter":["helo",2]},{"SearchFilter":["helo",2]}])"},
      {"SEARCH('helo', typo => -3) AND SEARCH('helo')",
       R"([{"SearchFilter":["helo",0]},{"SearchFilter":["helo",null]}])"},
      {"VECTOR_NEAR(emb, [0.5, 0.25], 1000000)",
       R"([{"VectorNear":{"field":"emb","query":[0.5,0.25],"k":1000000}}])"},
      {"ST_DWITHIN(geo, POINT(115.26 -8.65), 500)",
       R"([{"StDWithin":[-8.65,115.26,500.0]}])"},
      {"ST_CONTAINS(geo, point(1 2))", R"([{"StContainsPoint":[2.0,1.0]}])"},
      {"ST_CONTAINS(geo, POLYGON((0 0, 10 0, 10 5, 0 0)))",
       R"([{"StContains":[[0.0,0.0],[0.0,10.0],[5.0,10.0],[0.0,0.0]]}])"},
      {"ST_WITHIN(geo, POLYGON((1 2)))", R"([{"StWithin":[[2.0,1.0]]}])"},
      {"ST_INTERSECTS(geo, POLYGON((1 2, 3 4)))",
       R"([{"StIntersects":[[2.0,1.0],[4.0,3.0]]}])"},
      {"ST_DISTANCE(geo, POINT(1 2), 1000)", R"([{"StDistance":["geo",2.0,1.0,1000.0]}])"},
      {"ST_AREA(geo, 1000) AND st_length(g, 1) AND ST_PERIMETER(g, 2)",
       R"([{"StArea":["geo",1000.0]},{"StLength":["g",1.0]},{"StPerimeter":["g",2.0]}])"},
  };
  // The SQL is added to the message because the compared strings hold just the steps.
  for (const auto& c : cases) EXPECT_EQ(where_steps(c.sql), c.steps) << c.sql;
}

TEST(SqlWhere, ParametersBindWhereValuesAreRead) {
  // Integer values, so an unchanged parameter prints as 7 and a converted one as 7.0.
  json::Array one{JsonValue(7)}, two{JsonValue(1), JsonValue(2)};
  // ANY looks at the bound value: one element becomes a plain equality, two become WhereIn, an
  // empty array stays a WhereIn over nothing, and a scalar is treated like a list of one.
  EXPECT_EQ(where_steps("x = ANY($1)", {JsonValue(one)}), R"([{"WhereEq":["x",7]}])");
  EXPECT_EQ(where_steps("x = ANY($1)", {JsonValue(two)}), R"([{"WhereIn":["x",[1,2]]}])");
  EXPECT_EQ(where_steps("x = ANY($1)", {JsonValue(json::Array{})}), R"([{"WhereIn":["x",[]]}])");
  EXPECT_EQ(where_steps("x = ANY($1)", {JsonValue(5)}), R"([{"WhereEq":["x",5]}])");
  // An array parameter is used as the list itself, while a scalar is wrapped into a list of one.
  EXPECT_EQ(where_steps("tags @> $1", {JsonValue(two)}), R"([{"ArrayContains":["tags",[1,2]]}])");
  EXPECT_EQ(where_steps("tags @> $1", {JsonValue("red")}),
            R"([{"ArrayContains":["tags",["red"]]}])");
  // A string parameter stays a string even when it reads like JSON.
  EXPECT_EQ(where_steps("tags @> $1", {JsonValue("[1,2]")}),
            R"([{"ArrayContains":["tags",["[1,2]"]]}])");
  // A distance must be a number, so the integer 250 is converted and prints as 250.0. The range
  // comparison below does the same with 30.
  EXPECT_EQ(where_steps("ST_DWITHIN(geo, POINT(1 2), $1)", {JsonValue(250)}),
            R"([{"StDWithin":[2.0,1.0,250.0]}])");
  EXPECT_EQ(where_steps("age > $1", {JsonValue(30)}), R"([{"WhereGt":["age",30.0]}])");
  // VECTOR_NEAR's query vector keeps the place of the parameter it was read from.
  json::Array vec{JsonValue(0.5), JsonValue(2)};
  // param is the zero-based place, so $2 gives 1. The elements become doubles (2 prints as 2.0). A
  // vector written in the SQL carries no param member, as the table of steps above shows.
  EXPECT_EQ(where_steps("VECTOR_NEAR(emb, $2, 3)", {JsonValue(1), JsonValue(vec)}),
            R"([{"VectorNear":{"field":"emb","query":[0.5,2.0],"k":3,"param":1}}])");
}

TEST(SqlWhere, RangeComparisonsRefuseNonNumbers) {
  // One operand for each refused type: string, boolean, null and array. The last case shows that
  // the rule also holds for an aggregate on the left.
  const char* cases[] = {"age > '30'", "flag >= true", "x < NULL", "x <= [1]",
                         "COUNT(*) > 'many'"};
  for (const char* sql : cases) {
    EngineError e = where_error(sql);
    EXPECT_EQ(e.kind(), EngineErrorKind::InvalidValue) << sql;
    EXPECT_NE(e.message().find("a range comparison needs a number"), std::string::npos)
        << e.message();
  }
  // The message names the field, the operator and the refused value, with the string in double
  // quotes although the SQL had single ones.
  EXPECT_EQ(where_error("age > '30'").message(),
            "invalid value: `age` > \"30\": a range comparison needs a number");
  // A bound string is not turned into a number either, even when it reads like one.
  EXPECT_EQ(where_error("age > $1", {JsonValue("30")}).kind(), EngineErrorKind::InvalidValue);
}

TEST(SqlWhere, Errors) {
  // Each message quotes the token where parsing stopped, in the text fmt_token gives it, so
  // renaming a token changes these strings. A bare `x` reports an unexpected end, but an
  // unfinished SEARCH option reports `Eof` as the token it got.
  const struct {
    // Unlike hour, the name st_area can't stand as a field and must be followed by a parenthesis.
    // `1 - 2` fails inside POINT because a spaced minus is a token of its own, while -8.65 above
    // is one number. A POLYGON takes a single ring, so the comma after the first one is refused.
    const char* sql;
    EngineErrorKind kind;
    // k = 1000001 is one past the largest accepted value, which the table of steps uses. The
    // quoted name in the last case is refused because keys of that form are what function calls
    // such as hour(ts) compile to.
    const char* message;
  } cases[] = {
      {"x <=> [1, 2]", EngineErrorKind::Expected,
       "expected comparison operator (=, !=, <>, >, <, >=, <=, BETWEEN, IN, NOT IN, LIKE, "
       "ILIKE), got `VecCosineOp`"},
      {"x", EngineErrorKind::UnexpectedEnd, "unexpected end of input, expected comparison operator"},
      {"x NOT LIKE 'a'", EngineErrorKind::Expected, "expected IN, got `Kw(Like)`"},
      {"COUNT(*) BETWEEN 1 AND 2", EngineErrorKind::Expected,
       "expected comparison operator after aggregate function, got `Kw(Between)`"},
      {"SUM(*) > 1", EngineErrorKind::Expected, "expected identifier, got `Star`"},
      {"BM25(body, 'graph') = 1", EngineErrorKind::Expected,
       "expected > or >= after BM25(...), got `Eq`"},
      {"SEARCH('helo', fuzz => 2)", EngineErrorKind::Expected, "expected typo, got `fuzz`"},
      {"SEARCH('helo', typo", EngineErrorKind::Expected, "expected => or =, got `Eof`"},
      {"VECTOR_NEAR(emb, [0.1], 1000001)", EngineErrorKind::InvalidValue,
       "invalid value: VECTOR_NEAR k too large (> 1000000)"},
      {"VECTOR_NEAR(emb, [0.1], -1)", EngineErrorKind::InvalidValue,
       "invalid value: expected non-negative integer, got -1"},
      {"st_area = 5", EngineErrorKind::Expected, "expected (, got `Eq`"},
      {"ST_AREA(t.geo, 5)", EngineErrorKind::Expected, "expected ,, got `Dot`"},
      {"ST_DWITHIN(geo, POINT(1, 2), 5)", EngineErrorKind::Expected,
       "expected number, got `Comma`"},
      {"ST_DWITHIN(geo, POINT(1 - 2), 5)", EngineErrorKind::Expected,
       "expected number, got `Dash`"},
      {"ST_CONTAINS(geo, LINESTRING(1 2))", EngineErrorKind::Expected,
       "expected POINT or POLYGON, got `LINESTRING`"},
      {"ST_WITHIN(geo, POINT(1 2))", EngineErrorKind::Expected, "expected POLYGON, got `POINT`"},
      {"ST_WITHIN(geo, POLYGON((1 2,)))", EngineErrorKind::Expected,
       "expected number, got `RParen`"},
      {"ST_WITHIN(geo, POLYGON(()))", EngineErrorKind::Expected, "expected number, got `RParen`"},
      {"ST_WITHIN(geo, POLYGON(1 2))", EngineErrorKind::Expected, "expected (, got `Num(1.0)`"},
      {"ST_WITHIN(geo, POLYGON((1 2), (3 4)))", EngineErrorKind::Expected,
       "expected ), got `Comma`"},
      {"x = ANY($2)", EngineErrorKind::ParamOutOfRange,
       "parameter $2 out of range (only 0 parameter(s) provided)"},
      {"tags @> $1", EngineErrorKind::ParamOutOfRange,
       "parameter $1 out of range (only 0 parameter(s) provided)"},
      {"\"__FUNC__LOWER__x\" = 'a'", EngineErrorKind::InvalidValue,
       "invalid value: field name `__FUNC__LOWER__x` is reserved (names beginning with \"__\" "
       "are internal)"},
  };
  for (const auto& c : cases) {
    EngineError e = where_error(c.sql);
    // The kind is checked apart from the message, and a mismatch prints the message so the cause
    // can be seen.
    EXPECT_EQ(e.kind(), c.kind) << c.sql << ": " << e.message();
    EXPECT_EQ(e.message(), c.message) << c.sql;
  }
}

TEST(SqlWhere, InListHoldsAtMostAMillionValues) {
  std::string sql = "x IN (1";
  // Each further value adds the two characters ",1", so this reserves the whole text at once; the
  // 16 covers the start and the closing part.
  sql.reserve(2 * kMaxInList + 16);
  // Counting starts at 1 because the text already holds one value, so the list ends up with
  // exactly kMaxInList of them.
  for (size_t i = 1; i < kMaxInList; ++i) sql += ",1";
  auto p = parser(sql + ")");
  auto conds = parse_where(p);
  // The assert stops the test before conds[0] is read from an empty vector.
  ASSERT_EQ(conds.size(), 1u);
  EXPECT_EQ(std::get<cond::In>(conds[0]).values.size(), kMaxInList);
  // One value more than the list above crosses the limit.
  EngineError e = where_error(sql + ",1)");
  EXPECT_EQ(e.message(), "invalid value: IN list too large (> 1000000)");
  // substr(2) cuts off "x ", which gives "x NOT IN (1,1,...": the limit also holds for the negated
  // form.
  EXPECT_EQ(where_error("x NOT " + sql.substr(2) + ",1)").message(),
            "invalid value: IN list too large (> 1000000)");
}

TEST(SqlWhere, DeepNestingIsAnErrorNotACrash) {
  std::string nots;
  // The text is valid apart from its depth, so the error can come from nothing but the nesting
  // bound, which has to act before recursion uses up the stack.
  for (int i = 0; i < 100000; ++i) nots += "NOT ";
  EXPECT_EQ(where_error(nots + "a = 1").kind(), EngineErrorKind::InvalidValue);
  // These parentheses are never closed. The kind InvalidValue, not Expected, shows that depth is
  // refused on the way in, before a missing `)` could be noticed.
  std::string parens(100000, '(');
  EXPECT_EQ(where_error(parens + "a = 1").kind(), EngineErrorKind::InvalidValue);
  // 200 levels are within the bound, and each redundant pair vanishes, which leaves the same step
  // as a bare `a = 1`.
  std::string ok(200, '(');
  EXPECT_EQ(where_steps(ok + "a = 1" + std::string(200, ')')), R"([{"WhereEq":["a",1.0]}])");
}

}  // namespace
}  // namespace quvelon
