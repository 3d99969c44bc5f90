/*
 * Drives the SQL read path from text to serialized plan at three levels: score expressions, single
 * SELECT items and whole queries. Text is tokenized into a Parser, one parse function runs on it,
 * and the result is compared as exact JSON, as a key string or as the exact message of the thrown
 * EngineError. The expression and item parsers may stop before the end of the text, so some tests
 * inspect the token left behind, while parse_query has to consume everything. Because whole
 * strings are compared, a change in a serializer fails here just as a change in the grammar does.
 */
#include <gtest/gtest.h>

#include "plan/plan_json.h"
#include "plan/projection_key.h"
#include "sql/query.h"
#include "sql/score.h"
#include "sql/select.h"
#include "sql/select_item.h"
#include "sql_test_util.h"
#include "util/seahash.h"

namespace quvelon {
namespace {

using sqltest::error_of;
using sqltest::parser;

// Returns the serialized tree of one score expression. The end-of-input check is needed because
// parse_score_expr can stop early without an error, so a half-read text could otherwise still
// match its expected JSON.
std::string score_json(std::string_view sql, std::vector<JsonValue> params = {}) {
  auto p = parser(sql, std::move(params));
  ScoreExpr e = parse_score_expr(p);
  EXPECT_TRUE(p.at_eof()) << sql;
  std::string out;
  serialize_score_expr(out, e);
  return out;
}

// Tree shape is what pins precedence and associativity. `a - b - c` must nest to the left: with 5,
// 2 and 1 that gives 2, while nesting to the right would give 4. A sign binds tighter than `*`,
// BM25_NORM without a third argument gets k = 1.0, and POINT takes longitude before latitude
// although the JSON lists lat first.
TEST(SqlScore, GrammarBuildsTrees) {
  const struct {
    const char* sql;
    const char* json;
  } cases[] = {
      {"1 + 2 * 3", R"({"Add":[{"Lit":1.0},{"Mul":[{"Lit":2.0},{"Lit":3.0}]}]})"},
      {"(1 + 2) * 3", R"({"Mul":[{"Add":[{"Lit":1.0},{"Lit":2.0}]},{"Lit":3.0}]})"},
      {"-a * b", R"({"Mul":[{"Neg":{"Field":"a"}},{"Field":"b"}]})"},
      {"a - b - c", R"({"Sub":[{"Sub":[{"Field":"a"},{"Field":"b"}]},{"Field":"c"}]})"},
      {"a / b * c", R"({"Mul":[{"Div":[{"Field":"a"},{"Field":"b"}]},{"Field":"c"}]})"},
      {"- - a", R"({"Neg":{"Neg":{"Field":"a"}}})"},
      {"BM25(body, 'x') - 1", R"({"Sub":[{"Bm25":{"field":"body","query":"x"}},{"Lit":1.0}]})"},
      {"bm25(t.body, 'x')", R"({"Bm25":{"field":"body","query":"x"}})"},
      {"BM25_NORM(body, 'x')", R"({"Bm25Norm":{"field":"body","query":"x","k":1.0}})"},
      {"BM25_NORM(body, 'x', 0.5)", R"({"Bm25Norm":{"field":"body","query":"x","k":0.5}})"},
      {"SEARCH_SCORE('q')", R"({"SearchScore":{"query":"q"}})"},
      {"meta->>'rank'", R"({"Field":"__JP_TEXT__meta__rank"})"},
      {"ST_DISTANCE(geo, POINT(115.2 -8.6))", R"({"StDistance":{"field":"geo","lat":-8.6,"lon":115.2}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(score_json(c.sql), c.json) << c.sql;
  // Parameter numbers count from one, so in the second check `$2` picks 2.5 and the 0 bound to
  // `$1` goes unused. An integer parameter comes out as the float 3.0, like a literal.
  EXPECT_EQ(score_json("$1", {JsonValue(3)}), R"({"Lit":3.0})");
  EXPECT_EQ(score_json("BM25_NORM(body, 'x', $2)", {JsonValue(0), JsonValue(2.5)}),
            R"({"Bm25Norm":{"field":"body","query":"x","k":2.5}})");

  auto v = parser("VECTOR_COSINE(emb, [0.1, 0.2])");
  ScoreExpr e = parse_score_expr(v);
  // The vector is compared as floats, hence the f suffixes. The ASSERT ends the test on a wrong
  // variant alternative, before the pointer is dereferenced.
  auto* cos = std::get_if<score::VectorCosine>(&e);
  ASSERT_NE(cos, nullptr);
  EXPECT_EQ(cos->query, (std::vector<float>{0.1f, 0.2f}));

  auto joined = parser("BM25(body, 'x')-1");  // -1 is a number: the expression ends first
  parse_score_expr(joined);
  // The spaced form `BM25(body, 'x') - 1` in the table yields a Sub node. Here the parser returns
  // after the call and leaves the number unread, without raising an error.
  EXPECT_TRUE(joined.at(TokenKind::Num));
}

TEST(SqlScore, Errors) {
  // Shared opening of the messages raised where an operand must start, so those cases differ only
  // in the token reported. End of input shows up there as `Eof`, but as "unexpected end of input"
  // where one specific token such as `(` is required.
  const std::string primary =
      "expected score expression (number, field, BM25, SEARCH_SCORE, VECTOR_COSINE, VECTOR_L2, "
      "VECTOR_DOT, VECTOR_L1, ST_DISTANCE, or parentheses), got ";
  const struct {
    std::string sql;
    std::string message;
  } cases[] = {
      {"bm25 + 1", "expected (, got `Plus`"},
      {"BM25", "unexpected end of input, expected ("},
      {"BM25(body)", "expected ,, got `RParen`"},
      {"BM25(meta->'body', 'x')", "expected ,, got `Arrow`"},
      {"ST_DISTANCE(geo, POINT(115.2, -8.6))", "expected number, got `Comma`"},
      {"count", primary + "`Kw(Count)`"},
      {"key", primary + "`Kw(Key)`"},
      {"'x'", primary + "`Str(\"x\")`"},
      {"", primary + "`Eof`"},
      {"+a", primary + "`Plus`"},
      {"$1", "parameter $1 out of range (only 0 parameter(s) provided)"},
  };
  for (const auto& c : cases) {
    auto p = parser(c.sql);
    EXPECT_EQ(error_of([&] { parse_score_expr(p); }).message(), c.message) << c.sql;
  }
  // The parameter exists but holds a string, so this is a type error, unlike the out-of-range case
  // in the table where nothing is bound.
  auto s = parser("$1", {JsonValue("x")});
  EXPECT_EQ(error_of([&] { parse_score_expr(s); }).message(), "parameter $1: expected number");
  std::string minus;
  // Each spaced minus adds one Neg level, as in the `- - a` case, so this text asks for 100000
  // levels. The parser must give up with an error instead of recursing that far and exhausting the
  // stack.
  for (int i = 0; i < 100000; ++i) minus += "- ";
  auto deep = parser(minus + "a");
  EXPECT_EQ(error_of([&] { parse_score_expr(deep); }).kind(), EngineErrorKind::InvalidValue);
  // Operator chains are read in loops but make left-deep trees: their depth
  // is bounded too, so the tree can be copied and freed without deep recursion.
  std::string chain = "a";
  for (int i = 0; i < 100000; ++i) chain += " + a";
  auto longchain = parser(chain);
  EXPECT_EQ(error_of([&] { parse_score_expr(longchain); }).message(),
            "invalid value: query nesting too deep (> 512 levels of nested expressions)");
  std::string ok = "a";
  // Adds 250 of each operator, starting with minus. Since `*` binds tighter, the result is a
  // left-deep chain of 250 Sub nodes, each with `a * a` on its right, and it has to be accepted in
  // full.
  for (int i = 0; i < 500; ++i) ok += i % 2 ? " * a" : " - a";
  auto fine = parser(ok);
  parse_score_expr(fine);
  EXPECT_TRUE(fine.at_eof());
}

// ---- SELECT items ------------------------------------------------------------

std::string item_key(std::string_view sql, std::vector<JsonValue> params = {}) {
  auto p = parser(sql, std::move(params));
  SelectItem item = parse_select_expr(p);
  // Any other alternative, such as a score item, is recorded as a non-fatal failure and gives an
  // empty key, so the calling loop still goes on to its next case.
  auto* key = std::get_if<select_item::Key>(&item);
  if (!key) {
    ADD_FAILURE() << sql << " is not a key item";
    return {};
  }
  return key->key;
}

// A plain item is folded into one string: a prefix for its kind, then its parts joined by `__`. An
// alias goes in front as `__AS__`, the name and U+0001, so `year(created) AS y` becomes `__AS__y`,
// the separator byte, then `__FUNC__YEAR__created`. JSON paths take their prefix from the last
// arrow: `->>` gives JP_TEXT and `->` gives JP_OBJ.
TEST(SqlSelectItem, ProjectionKeys) {
  // SUBSTRING numbers are cut to whole ones, so 2.9 becomes 2, and 100000000 is still accepted
  // while one more is refused in the error table further down. With two ELSE arms the last one is
  // kept, and with none else_val is null.
  const struct {
    const char* sql;
    std::string key;
  } cases[] = {
      {"COUNT(*)", "__AGG__COUNT__*"},
      {"count(DISTINCT city) AS n", std::string("__AS__n\x01__AGG__COUNTD__city")},
      {"sum(price)", "__AGG__SUM__price"},
      {"t.name", "name"},
      {"LOWER('Name')", "__FUNC__LOWER__Name"},
      {"year(created) AS y", std::string("__AS__y\x01__FUNC__YEAR__created")},
      {"NOW()", "__FUNC__NOW__"},
      {"NOW() AS t", std::string("__AS__t\x01__FUNC__NOW__")},
      {"UUIDV4()", "__FUNC__UUIDV4__"},
      {"UUIDV5('ns', 'k')", "__FUNC__UUIDV5__ns__k"},
      {"CONCAT(a, '!')", "__FUNC__CONCAT__a__!"},
      {"REPLACE(s, 'a', '-')", "__FUNC__REPLACE__s__a__-"},
      {"SUBSTRING(name, 2.9, 3)", "__FUNC__SUBSTRING__name__2_3"},
      {"SUBSTRING(name, 0, 100000000)", "__FUNC__SUBSTRING__name__0_100000000"},
      {"DATE_TRUNC('month', ts) AS m", std::string("__AS__m\x01__FUNC__DATE_TRUNC__month__ts")},
      {"ST_CENTROID(geo)", "__ST_Centroid__geo"},
      {"ST_ASGEOJSON(geo) AS g", std::string("__AS__g\x01__ST_AsGeoJSON__geo")},
      {"data->'address'->>'city'", "__JP_TEXT__data__address__city"},
      {"data->'tags' AS t", std::string("__AS__t\x01__JP_OBJ__data__tags")},
      {"count", "count"},
      {"CASE WHEN age > 18 THEN 'adult' ELSE 'minor' END",
       R"(__CASE__{"branches":[[{"var":"","field":"age","op":"Gt","val":18.0},"adult"]],"else_val":"minor"})"},
      {"CASE WHEN a = 1 THEN 'x' END",
       R"(__CASE__{"branches":[[{"var":"","field":"a","op":"Eq","val":1.0},"x"]],"else_val":null})"},
      {"CASE WHEN a = 1 THEN 'x' ELSE 'y' ELSE 'z' END AS c",
       std::string("__AS__c\x01") +
           R"(__CASE__{"branches":[[{"var":"","field":"a","op":"Eq","val":1.0},"x"]],"else_val":"z"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(item_key(c.sql), c.key) << c.sql;
}

TEST(SqlSelectItem, TextsThatWouldSplitAKeyAreEscaped) {
  // Texts holding the part separator, or ending in "_" before another part,
  // are hex-escaped behind 0x02 so the key splits back exactly.
  EXPECT_EQ(item_key("REPLACE(s, '_', '-')"), std::string("__FUNC__REPLACE__s__\x02") + "5f__-");
  // The whole text is encoded, not just its underscores: x, _, _, y are the bytes 78 5f 5f 79. The
  // expected literal is split after `\x02` because a C++ hex escape swallows every hex digit that
  // follows it.
  EXPECT_EQ(item_key("CONCAT(a, $1)", {JsonValue("x__y")}),
            std::string("__FUNC__CONCAT__a__\x02") + "785f5f79");
  // A quoted identifier passes through the same escaping as a string literal.
  EXPECT_EQ(item_key("LOWER(\"a__b\")"), std::string("__FUNC__LOWER__\x02") + "615f5f62");
  // Joined without escaping, these three arguments would read as `f` followed by eight
  // underscores, which has no unique split.
  const std::string key = item_key("REPLACE(\"f_\", '__', '_')");
  ASSERT_TRUE(key.starts_with("__FUNC__"));
  // The offset 8 is the length of `__FUNC__`; split_key_parts takes the text after that prefix and
  // must undo the escaping.
  EXPECT_EQ(split_key_parts(std::string_view(key).substr(8)),
            (std::vector<std::string>{"REPLACE", "f_", "__", "_"}));
  // Aggregate arguments are read whole, so they stay as written.
  EXPECT_EQ(item_key("COUNT(\"a__b\")"), "__AGG__COUNT__a__b");
  // An alias holding the alias separator cannot be encoded.
  auto p = parser("name AS \"a\x01z\"");
  EXPECT_EQ(error_of([&] { parse_select_expr(p); }).message(),
            "invalid value: alias cannot contain the character U+0001");
}

TEST(SqlSelectItem, ScoreItemsAndErrors) {
  auto p = parser("BM25(body, 'x')");
  // A bare BM25 call has its own item type and needs no alias, whereas `BM25(body, 'x') + 1` is
  // refused without one. std::get throws if the parser picks another alternative, which fails the
  // test.
  auto bm = std::get<select_item::Bm25>(parse_select_expr(p));
  EXPECT_EQ(bm.field, "body");
  EXPECT_EQ(bm.query, "x");
  auto q = parser("BM25_NORM(body, 'x') AS s");
  EXPECT_EQ(std::get<select_item::Score>(parse_select_expr(q)).alias, "s");
  auto f = parser("foo(x)");
  // Calling rfind with position 0 tests for a prefix only, so the list of known functions after
  // COUNT can grow without touching this check.
  EXPECT_EQ(error_of([&] { parse_select_expr(f); }).message().rfind(
                "invalid value: unknown function `foo` in the SELECT list; known: COUNT, ", 0),
            0u);
  // One case for each group of function keys. The prefix shows that the alias was stored, and the
  // Eof check shows that AS and the name were consumed rather than left for the caller.
  for (const char* sql : {"LOWER(name) AS n", "CONCAT(name, 'x') AS n", "UUIDV4() AS n",
                          "ST_CENTROID(geo) AS n"}) {
    auto aliased = parser(sql);
    const std::string key = std::get<select_item::Key>(parse_select_expr(aliased)).key;
    EXPECT_EQ(key.rfind(std::string("__AS__n\x01"), 0), 0u) << sql;
    EXPECT_TRUE(aliased.at(TokenKind::Eof)) << sql;
  }
  // `count` is a keyword token and is not taken as a name after a dot. The item therefore ends at
  // `t` with the dot unread, unlike `t.name`, which gives `name`, and a lone `count`, which gives
  // `count`.
  auto dotted = parser("t.count");
  EXPECT_EQ(std::get<select_item::Key>(parse_select_expr(dotted)).key, "t");
  EXPECT_TRUE(dotted.at(TokenKind::Dot));

  // The cases pin limits that the accepted items above leave open: the star is taken by COUNT but
  // not by SUM, NOW takes no argument, LOWER takes exactly one, and CASE needs a WHEN branch and
  // its END.
  const struct {
    const char* sql;
    const char* message;
  } cases[] = {
      {"BM25(body, 'x') + 1", "invalid value: score expression in SELECT requires AS alias"},
      {"CASE END", "invalid value: CASE requires at least one WHEN branch"},
      {"CASE WHEN a = 1 'x' END", "expected THEN, got `Str(\"x\")`"},
      {"CASE WHEN a = 1 THEN 'x'", "unexpected end of input, expected END"},
      {"SUBSTRING(name, 0, 100000001)",
       "invalid value: SUBSTRING start/length must be finite, non-negative, and bounded"},
      {"SUBSTRING(name, -1, 3)",
       "invalid value: SUBSTRING start/length must be finite, non-negative, and bounded"},
      {"NOW(x)", "expected ), got `Ident(\"x\")`"},
      {"LOWER(a, b)", "expected ), got `Comma`"},
      {"SUM(*)", "expected identifier, got `Star`"},
      {"1", "expected identifier, got `Num(1.0)`"},
  };
  for (const auto& c : cases) {
    auto e = parser(c.sql);
    EXPECT_EQ(error_of([&] { parse_select_expr(e); }).message(), c.message) << c.sql;
  }
}

// ---- whole SELECTs -----------------------------------------------------------

std::string pipeline(std::string_view sql, std::vector<JsonValue> params = {}) {
  ParsedQuery q = parse_query(sql, std::move(params));
  // Checks the form first, so a text classified as one of the MATCH forms is reported as such and
  // not merely as a difference in steps.
  EXPECT_EQ(q.form, ReadForm::Pipeline);
  return sqltest::steps_json(q.pipeline);
}

std::string query_error(std::string_view sql, std::vector<JsonValue> params = {}) {
  // The lambda moves params out, so it is good for a single call, which is all error_of makes.
  return error_of([&] { parse_query(sql, std::move(params)); }).message();
}

// The first step says where rows come from and the later ones filter them. A string `_key` in a
// named collection becomes a direct One lookup; under ALL, or with the number 5, it stays a
// WhereEq filter. ST_DWITHIN and VECTOR_NEAR move to the front even when written last in WHERE,
// and the collection then turns into a `_collection` filter behind them.
TEST(SqlSelect, SourceStep) {
  // The ids are computed with the engine's own functions, so the cases pin which text gets hashed,
  // such as `users/u42`, and not the hash values.
  const std::string users_u42 = std::to_string(node_id("users/u42"));
  const std::string users = std::to_string(seahash("users"));
  const struct {
    const char* sql;
    std::string steps;
  } cases[] = {
      {"SELECT * FROM users WHERE _key = 'u42'", "[{\"One\":" + users_u42 + "}]"},
      {"SELECT * FROM public.users WHERE _key='u42' AND age > 3",
       "[{\"One\":" + users_u42 + "},{\"WhereGt\":[\"age\",3.0]}]"},
      {"SELECT * FROM ALL WHERE _key = 'u42'", R"(["All",{"WhereEq":["_key","u42"]}])"},
      {"SELECT * FROM users WHERE _key = 5",
       "[{\"Collection\":" + users + "},{\"WhereEq\":[\"_key\",5.0]}]"},
      {"SELECT * FROM Public.users", "[{\"Collection\":" + users + "}]"},
      {"SELECT * FROM users WHERE age > 3 AND ST_DWITHIN(geo, POINT(1 2), 5)",
       R"([{"StDWithin":[2.0,1.0,5.0]},{"WhereEq":["_collection","users"]},{"WhereGt":["age",3.0]}])"},
      {"SELECT * FROM users WHERE age > 3 AND VECTOR_NEAR(emb, [1], 2)",
       R"([{"VectorNear":{"field":"emb","query":[1.0],"k":2}},{"WhereEq":["_collection","users"]},{"WhereGt":["age",3.0]}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(pipeline(c.sql), c.steps) << c.sql;
  // A bound string must take the same One route as a literal, so the parameter has to be resolved
  // by the time the source is chosen.
  EXPECT_EQ(pipeline("SELECT * FROM users WHERE _key = $1", {JsonValue("u42")}),
            "[{\"One\":" + users_u42 + "}]");
}

// The step order is fixed, whatever order the clauses were written in. Skip must precede Take:
// OFFSET 5 LIMIT 10 keeps rows 6 to 15, while taking 10 first and then skipping 5 would leave only
// five. Grouping and HAVING come before Distinct and Select.
TEST(SqlSelect, TailStepsInTheirFixedOrder) {
  const std::string c = "{\"Collection\":" + std::to_string(seahash("c")) + "}";
  // A repeated LIMIT overrides the earlier one, 2.9 is cut to 2, and LIMIT 0 still emits a Take
  // step. Sorting directly by a score expression defaults to descending, but sorting by a field or
  // by a score alias defaults to ascending. The alias is replaced by its expression, since
  // SortByExpr comes before the ScoreProject that produces `s`.
  const struct {
    const char* sql;
    std::string steps;
  } cases[] = {
      {"SELECT * FROM c", "[" + c + "]"},
      {"SELECT a, b FROM c", "[" + c + R"(,{"Select":["a","b"]}])"},
      {"SELECT t.* FROM c", "[" + c + "]"},
      {"SELECT * FROM c OFFSET 5 LIMIT 10", "[" + c + R"(,{"Skip":5},{"Take":10}])"},
      {"SELECT * FROM c LIMIT 10 OFFSET 5", "[" + c + R"(,{"Skip":5},{"Take":10}])"},
      {"SELECT * FROM c LIMIT 3 LIMIT 4", "[" + c + R"(,{"Take":4}])"},
      {"SELECT * FROM c LIMIT 2.9", "[" + c + R"(,{"Take":2}])"},
      {"SELECT * FROM c LIMIT 0", "[" + c + R"(,{"Take":0}])"},
      {"SELECT * FROM c ORDER BY name", "[" + c + R"(,{"Sort":[["name",true]]}])"},
      {"SELECT * FROM c ORDER BY name DESC, age",
       "[" + c + R"(,{"Sort":[["name",false],["age",true]]}])"},
      {"SELECT * FROM c ORDER BY name, data->>'x' DESC",
       "[" + c + R"(,{"Sort":[["name",true],["__JP_TEXT__data__x",false]]}])"},
      {"SELECT * FROM c ORDER BY BM25(body, 'q')",
       "[" + c + R"(,{"SortByExpr":{"expr":{"Bm25":{"field":"body","query":"q"}},"ascending":false}}])"},
      {"SELECT * FROM c ORDER BY BM25(body, 'q') ASC",
       "[" + c + R"(,{"SortByExpr":{"expr":{"Bm25":{"field":"body","query":"q"}},"ascending":true}}])"},
      {"SELECT * FROM c ORDER BY emb <=> [1, 0]",
       "[" + c + R"(,{"SortByVector":{"field":"emb","query":[1.0,0.0],"metric":"Cosine"}}])"},
      {"SELECT * FROM c ORDER BY emb <#> [1, 0]",
       "[" + c + R"(,{"SortByVector":{"field":"emb","query":[1.0,0.0],"metric":"Dot"}}])"},
      {"SELECT *, BM25(body, 'q') AS s FROM c ORDER BY s",
       "[" + c +
           R"(,{"SortByExpr":{"expr":{"Bm25":{"field":"body","query":"q"}},"ascending":true}},{"ScoreProject":[[{"Bm25":{"field":"body","query":"q"}},"s"]]}])"},
      {"SELECT *, BM25(body, 'q') AS s FROM c ORDER BY s DESC",
       "[" + c +
           R"(,{"SortByExpr":{"expr":{"Bm25":{"field":"body","query":"q"}},"ascending":false}},{"ScoreProject":[[{"Bm25":{"field":"body","query":"q"}},"s"]]}])"},
      {"SELECT *, BM25(body, 'x') FROM c",
       "[" + c + R"(,{"ScoreProject":[[{"Bm25":{"field":"body","query":"x"}},"_bm25_body_score"]]}])"},
      {"SELECT DISTINCT city FROM c GROUP BY city HAVING COUNT(*) > 1",
       "[" + c +
           R"(,{"GroupBy":["city"]},{"Having":[{"WhereGt":["__AGG__COUNT__*",1.0]}]},"Distinct",{"Select":["city"]}])"},
      {"SELECT name AS n FROM c GROUP BY name",
       "[" + c + R"(,{"GroupBy":["name"]},{"Select":["__AS__n\u0001name"]}])"},
      {"SELECT COUNT(*) FROM c GROUP BY city",
       "[" + c + R"(,{"GroupBy":["city"]},{"Select":["__AGG__COUNT__*"]}])"},
      {"SELECT * FROM c HAVING COUNT(*) > 1",
       "[" + c + R"(,{"Having":[{"WhereGt":["__AGG__COUNT__*",1.0]}]}])"},
  };
  for (const auto& k : cases) EXPECT_EQ(pipeline(k.sql), k.steps) << k.sql;
  EXPECT_EQ(pipeline("SELECT * FROM c LIMIT $1", {JsonValue(3)}), "[" + c + R"(,{"Take":3}])");
}

TEST(SqlSelect, Errors) {
  const struct {
    const char* sql;
    const char* message;
  } cases[] = {
      {"SELECT *, name FROM c",
       "invalid value: cannot mix * with plain fields; use score functions with AS alias after *"},
      {"SELECT * FROM", "unexpected end of input, expected collection name or ALL"},
      {"SELECT * FROM 'users'", "expected collection name or ALL, got `Str(\"users\")`"},
      {"SELECT * FROM other.users", "schema \"other\" does not exist"},
      {"SELECT name FROM c GROUP BY city",
       "column \"name\" must appear in the GROUP BY clause or be used in an aggregate function"},
      {"SELECT * FROM c LIMIT -1", "invalid value: expected non-negative integer, got -1"},
      {"SELECT * FROM c UNION SELECT * FROM d",
       "expected end of query, got `UNION \xE2\x80\x94 plain `SELECT \xE2\x80\xA6 UNION SELECT "
       "\xE2\x80\xA6` is not supported; use `SELECT \xE2\x80\xA6 FROM MATCH \xE2\x80\xA6 UNION "
       "SELECT \xE2\x80\xA6 FROM MATCH \xE2\x80\xA6`, or run the two SELECTs separately and "
       "merge`"},
      // Whole-text consumption: leftovers are refused, not dropped.
      {"SELECT * FROM c LIMIT 5 garbage", "expected end of query, got `Ident(\"garbage\")`"},
      {"SELECT * FROM c WHERE a = 1 GROUP BY a WHERE b = 2", "expected end of query, got `Kw(Where)`"},
      {"INSERT INTO c", "expected SELECT, got `Kw(Insert)`"},
      {"MATCH (a) RETURN a",
       "expected SELECT ... FROM MATCH (...), got `bare MATCH statement \xE2\x80\x94 write it as "
       "`SELECT ... FROM MATCH (...)``"},
      {"SELECT * FROM c WHERE age > '30'",
       "invalid value: `age` > \"30\": a range comparison needs a number"},
  };
  for (const auto& c : cases) EXPECT_EQ(query_error(c.sql), c.message) << c.sql;
  // The message alone does not reveal the error's kind, so the separate NotGrouped kind needs its
  // own check.
  EXPECT_EQ(error_of([&] { parse_query("SELECT name FROM c GROUP BY city", {}); }).kind(),
            EngineErrorKind::NotGrouped);
}

TEST(SqlSelect, BracketNestingLimit) {
  auto nested = [](int n) {
    return "SELECT * FROM c WHERE " + std::string(n, '(') + "a = 1" + std::string(n, ')');
  };
  // Exactly 256 pairs are accepted and leave no trace in the plan, which equals that of a bare `a
  // = 1`.
  EXPECT_EQ(pipeline(nested(256)),
            "[{\"Collection\":" + std::to_string(seahash("c")) + R"(},{"WhereEq":["a",1.0]}])");
  EXPECT_EQ(query_error(nested(257)),
            "invalid value: query nesting too deep (> 256 levels of parentheses/brackets)");
  // Closers without openers do not go below zero; braces are not counted.
  auto t = tokenize(std::string(10, ')') + std::string(256, '[') + std::string(300, '{'));
  // The check reports by throwing, so returning normally is the pass. The square brackets bring
  // the depth to exactly 256, and a single counted brace would push it over.
  check_query_nesting(t);
  // This text does not even start with SELECT, yet the nesting error is the one reported, so the
  // depth check has to come before the grammar.
  EXPECT_EQ(query_error(std::string(257, '[')),
            "invalid value: query nesting too deep (> 256 levels of parentheses/brackets)");
}

// Only the classifier runs here, on tokens and without parsing. A comma between FROM sources
// selects MatchAggregateUnion even for plain names, while commas inside parentheses, as in `IN (1,
// 2)` or `f(a, b)`, do not count. SHORTEST is matched regardless of case.
TEST(SqlSelect, ReadFormIsChosenFromTheTokens) {
  const struct {
    const char* sql;
    ReadForm form;
  } cases[] = {
      {"SELECT * FROM users", ReadForm::Pipeline},
      {"SELECT * FROM a, b", ReadForm::MatchAggregateUnion},
      {"SELECT * FROM MATCH (a), MATCH (b)", ReadForm::MatchAggregateUnion},
      {"SELECT * FROM c WHERE x IN (1, 2)", ReadForm::Pipeline},
      {"SELECT * FROM f(a, b)", ReadForm::Pipeline},
      {"SELECT a.x FROM MATCH (a:c)", ReadForm::Match},
      {"SELECT * FROM MATCH ShOrTeSt (a)", ReadForm::MatchShortest},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_read_query(tokenize(c.sql)), c.form) << c.sql;
}

}  // namespace
}  // namespace quvelon
