/*
 * Checks the building blocks the larger SQL parsers rest on: the token cursor and its expect and
 * parse calls, literal values, and the encoding of JSON paths into flat keys. Many tests run
 * several calls on one parser, so they also show how far the cursor moves after success or
 * failure; reordering such calls changes what each one reads. Errors are captured with error_of
 * and compared by kind and full text. The path tests go on from the key to splitting it and
 * evaluating it against a document, so that writer and readers agree on the format.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "access/json_path.h"
#include "plan/projection_key.h"
#include "sql/literal.h"
#include "sql_test_util.h"

namespace quvelon {
namespace {

using sqltest::error_of;
using sqltest::parser;

// The message is added to the output of the kind check because a wrong kind alone does not tell
// which error was raised.
void expect_error(const EngineError& e, EngineErrorKind kind, std::string_view message) {
  EXPECT_EQ(e.kind(), kind) << e.message();
  EXPECT_EQ(e.message(), message);
}

TEST(SqlParser, ExpectKeywordLeavesTheTokenOnFailure) {
  auto p = parser("users");
  expect_error(error_of([&] { p.expect_keyword(Keyword::From, "FROM"); }),
               EngineErrorKind::Expected, "expected FROM, got `Ident(\"users\")`");
  // The refused token is still current, so a caller can try another alternative after the failure.
  // expect_ident behaves differently and consumes what it refuses.
  EXPECT_TRUE(p.at(TokenKind::Ident));
  auto end = parser("");
  expect_error(error_of([&] { end.expect_keyword(Keyword::From, "FROM"); }),
               EngineErrorKind::UnexpectedEnd, "unexpected end of input, expected FROM");
}

TEST(SqlParser, ExpectIdentTakesWordsStringsAndKeywordText) {
  auto p = parser("count 'my field' Age 1.0");
  EXPECT_EQ(p.expect_ident(), "count");
  EXPECT_EQ(p.expect_ident(), "my field");
  EXPECT_EQ(p.expect_ident(), "Age");
  expect_error(error_of([&] { p.expect_ident(); }), EngineErrorKind::Expected,
               "expected identifier, got `Num(1.0)`");
  EXPECT_TRUE(p.at_eof());  // the number was consumed
  expect_error(error_of([&] { p.expect_ident(); }), EngineErrorKind::UnexpectedEnd,
               "unexpected end of input, expected identifier");
  // A parameter cannot stand for an identifier even when it is bound to a string, so names always
  // come from the query text.
  auto q = parser("$1", {JsonValue("x")});
  expect_error(error_of([&] { q.expect_ident(); }), EngineErrorKind::Expected,
               "expected identifier, got `Param(1)`");
}

TEST(SqlParser, ComparisonOperators) {
  auto p = parser("= != <> < > <= >= ILIKE");
  const CmpOp want[] = {CmpOp::Eq, CmpOp::Neq, CmpOp::Neq, CmpOp::Lt,
                        CmpOp::Gt, CmpOp::Lte, CmpOp::Gte, CmpOp::ILike};
  for (CmpOp op : want) EXPECT_EQ(p.parse_comparison_op(), op);
  // At end of input this call names the Eof token under the Expected kind, unlike expect_keyword,
  // which reports UnexpectedEnd.
  const char* msg =
      "expected comparison operator (=, !=, <>, <, >, <=, >=, ILIKE), got `Eof`";
  expect_error(error_of([&] { p.parse_comparison_op(); }), EngineErrorKind::Expected, msg);
  auto like = parser("LIKE");
  expect_error(error_of([&] { like.parse_comparison_op(); }), EngineErrorKind::Expected,
               "expected comparison operator (=, !=, <>, <, >, <=, >=, ILIKE), got `Kw(Like)`");
}

TEST(SqlParser, NumbersAndParameters) {
  // Each call reads the next token, including calls that fail: the type error on $2 consumes it,
  // so the following call sees $3. parse_uint cuts 2.7 down to 2 and refuses -1, while
  // parse_number_or_param accepts the negative -4.
  auto p = parser("2.7 $1 $2 $3 -1", {JsonValue(10), JsonValue("s"), JsonValue(-4)});
  EXPECT_EQ(p.parse_uint(), 2u);
  EXPECT_EQ(p.parse_uint(), 10u);
  expect_error(error_of([&] { p.parse_uint(); }), EngineErrorKind::ParamType,
               "parameter $2: expected number");
  EXPECT_EQ(p.parse_number_or_param(), -4.0);
  expect_error(error_of([&] { p.parse_uint(); }), EngineErrorKind::InvalidValue,
               "invalid value: expected non-negative integer, got -1");

  // A number too large for 64 bits is held at the maximum instead of wrapping. Negative zero
  // counts as 0 and is not refused as negative.
  auto big = parser("99999999999999999999999 -0.0");
  EXPECT_EQ(big.parse_uint(), UINT64_MAX);
  EXPECT_EQ(big.parse_uint(), 0u);

  // With no parameters bound, every index is out of range. The second call reports $1, which shows
  // that the failed first call moved past $2.
  auto range = parser("$2 $1");
  expect_error(error_of([&] { range.parse_number_or_param(); }),
               EngineErrorKind::ParamOutOfRange,
               "parameter $2 out of range (only 0 parameter(s) provided)");
  expect_error(error_of([&] { range.parse_number_or_param(); }),
               EngineErrorKind::ParamOutOfRange,
               "parameter $1 out of range (only 0 parameter(s) provided)");
}

TEST(SqlParser, StringLiterals) {
  auto p = parser("'a' $1 $2 abc", {JsonValue("[1,2]"), JsonValue(5)});
  EXPECT_EQ(p.parse_string_literal(), "a");
  // A parameter holding text that looks like an array is returned as that text, unparsed.
  EXPECT_EQ(p.parse_string_literal(), "[1,2]");
  expect_error(error_of([&] { p.parse_string_literal(); }), EngineErrorKind::ParamType,
               "parameter $2: expected string");
  expect_error(error_of([&] { p.parse_string_literal(); }), EngineErrorKind::Expected,
               "expected string literal, got `Ident(\"abc\")`");
}

TEST(SqlParser, CursorStaysOnEof) {
  auto p = parser("x");
  // Five advances over a single word run past the end on purpose: the cursor must stop on the
  // final Eof token, and peek_at must give Eof for a distance beyond it.
  for (int i = 0; i < 5; ++i) p.advance_token();
  EXPECT_TRUE(p.at_eof());
  EXPECT_TRUE(p.peek_at(10).is(TokenKind::Eof));
  expect_error(error_of([&] { p.expect_token_kind(TokenKind::Arrow, "->"); }),
               EngineErrorKind::Expected, "expected ->, got `Eof`");
}

TEST(SqlParser, NestingGuardRefusesDeepRecursion) {
  auto p = parser("");
  // The lambda receives itself as an argument because it cannot refer to its own name. Each level
  // keeps its guard g alive during the deeper call, so n levels hold n guards at once. A guard
  // dropped early would keep the count from building up.
  auto deep = [&](auto&& self, int n) -> void {
    if (n == 0) return;
    auto g = p.nest();
    self(self, n - 1);
  };
  deep(deep, Parser::kMaxNesting);  // exactly the limit passes
  expect_error(error_of([&] { deep(deep, Parser::kMaxNesting + 1); }),
               EngineErrorKind::InvalidValue,
               "invalid value: query nesting too deep (> 512 levels of nested expressions)");
  deep(deep, Parser::kMaxNesting);  // the depth count recovered after the error
}

// ---- literals ----------------------------------------------------------------

TEST(SqlLiteral, Values) {
  // A number on its own is held as a double, while array elements pass through 32-bit floats,
  // which is why 0.1 comes back as 0.10000000149011612. Commas inside an array are optional and
  // repeated ones are skipped. A detached minus applies to the number after it, so `[1 - 2]` is
  // two elements, 1 and -2, and not a subtraction.
  const struct {
    const char* sql;
    const char* json;
  } cases[] = {
      {"NULL", "null"},
      {"true", "true"},
      {"False", "false"},
      {"'x'", "\"x\""},
      {"42", "42.0"},
      {"-2.5", "-2.5"},
      {"[1, 2.5, -3]", "[1.0,2.5,-3.0]"},
      {"[0.1]", "[0.10000000149011612]"},
      {"[1 - 2]", "[1.0,-2.0]"},
      {"[1 2 3]", "[1.0,2.0,3.0]"},
      {"[1,,2]", "[1.0,2.0]"},
      {"[,1]", "[1.0]"},
      {"[]", "[]"},
  };
  for (const auto& c : cases) {
    auto p = parser(c.sql);
    EXPECT_EQ(parse_literal(p).dump(), c.json) << c.sql;
    EXPECT_TRUE(p.at_eof()) << c.sql;
  }
  // Sixty digits still fit in a double, so the number itself is valid and overflows when narrowed
  // for the array. The 400 digits in the Failures table overflow the double too and are refused.
  auto huge = parser("[" + std::string(60, '9') + "]");
  EXPECT_EQ(parse_literal(huge).dump(), "[null]");  // beyond f32: infinity, written as null
}

TEST(SqlLiteral, Failures) {
  // Outside an array a minus separated by a space is not a sign, so `- 2.5` fails. An array that
  // is cut off reports the Eof token as Expected, while a missing single value reports
  // UnexpectedEnd. The text is a std::string so that the 400-digit row can be built in place.
  const struct {
    std::string sql;
    EngineErrorKind kind;
    std::string message;
  } cases[] = {
      {"- 2.5", EngineErrorKind::Expected, "expected value, got `Dash`"},
      {"", EngineErrorKind::UnexpectedEnd, "unexpected end of input, expected value"},
      {"{", EngineErrorKind::Expected, "expected value, got `LBrace`"},
      {"SELECT", EngineErrorKind::Expected, "expected value, got `Kw(Select)`"},
      {std::string(400, '9'), EngineErrorKind::InvalidNumber, "invalid number: `inf`"},
      {"NOW , x", EngineErrorKind::Expected, "expected (, got `Comma`"},
      {"NOW", EngineErrorKind::UnexpectedEnd, "unexpected end of input, expected ("},
      {"[1, 2", EngineErrorKind::Expected, "expected number or ], got `Eof`"},
      {"[$1]", EngineErrorKind::Expected, "expected number or ], got `Param(1)`"},
      {"[[1]]", EngineErrorKind::Expected, "expected number or ], got `LBracket`"},
      {"['a']", EngineErrorKind::Expected, "expected number or ], got `Str(\"a\")`"},
      {"[1 - x]", EngineErrorKind::Expected, "expected number after -, got `Ident(\"x\")`"},
      {"[1 -", EngineErrorKind::Expected, "expected number after -, got `Eof`"},
      {"$3", EngineErrorKind::ParamOutOfRange,
       "parameter $3 out of range (only 0 parameter(s) provided)"},
      {"ST_GeomFromGeoJSON('{\"type\":\"Point\"}')", EngineErrorKind::InvalidValue,
       "invalid value: ST_GeomFromGeoJSON: not a valid GeoJSON geometry (must have \"type\" and "
       "\"coordinates\" or \"geometries\")"},
      {"ST_GeomFromGeoJSON('[1,2]')", EngineErrorKind::InvalidValue,
       "invalid value: ST_GeomFromGeoJSON: not a valid GeoJSON geometry (must have \"type\" and "
       "\"coordinates\" or \"geometries\")"},
      {"ST_GeomFromGeoJSON(5)", EngineErrorKind::Expected,
       "expected string literal, got `Num(5.0)`"},
  };
  for (const auto& c : cases) {
    auto p = parser(c.sql);
    expect_error(error_of([&] { parse_literal(p); }), c.kind, c.message);
  }
  // The middle of this message carries the JSON parser's own detail, so only the prefix and the
  // presence of a position are checked.
  auto bad = parser("ST_GeomFromGeoJSON('{')");
  EngineError e = error_of([&] { parse_literal(bad); });
  EXPECT_EQ(e.kind(), EngineErrorKind::InvalidValue);
  EXPECT_TRUE(e.message().starts_with("invalid value: ST_GeomFromGeoJSON: invalid JSON: "))
      << e.message();
  EXPECT_NE(e.message().find(" at line 1 column "), std::string::npos) << e.message();
}

TEST(SqlLiteral, GeoJsonAndNow) {
  auto p = parser(
      "st_geomfromgeojson('{\"type\":\"Point\",\"coordinates\":[1,2]}') "
      "ST_GeomFromGeoJSON($1)",
      {JsonValue("{\"type\":\"GeometryCollection\",\"geometries\":[]}")});
  // Members are written out sorted by name, so coordinates comes before type although the input
  // has them the other way round. The coordinates stay integers, unlike the elements of an SQL
  // array.
  EXPECT_EQ(parse_literal(p).dump(), "{\"coordinates\":[1,2],\"type\":\"Point\"}");
  EXPECT_EQ(parse_literal(p).dump(), "{\"geometries\":[],\"type\":\"GeometryCollection\"}");

  using namespace std::chrono;
  // The clock is read before and after parsing, so the values from NOW can be bounded without
  // knowing the exact time. Parsing must stay between the two readings.
  auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  auto n = parser("now() NOW ( )");
  JsonValue a = parse_literal(n), b = parse_literal(n);
  auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(a.is_integer() && b.is_integer());
  EXPECT_GE(*a.to_i64(), before);
  EXPECT_LE(*b.to_i64(), after);
}

TEST(SqlLiteral, ParametersAreDataNotText) {
  json::Array arr;
  arr.emplace_back(1);
  auto p = parser("$1 $2 $3 $4", {JsonValue("[1,2]"), JsonValue("{\"a\":1}"), JsonValue(7),
                                  JsonValue(std::move(arr))});
  LiteralOrigin origin;
  // The origin is reported through the optional second argument. It lets a caller tell a bound
  // string from one written in the query, since both come back as the same JSON string.
  JsonValue s = parse_literal(p, &origin);
  EXPECT_TRUE(s.is_string());
  EXPECT_EQ(s.as_string(), "[1,2]");
  EXPECT_EQ(origin, LiteralOrigin::Param);
  EXPECT_TRUE(parse_literal(p).is_string());
  JsonValue i = parse_literal(p);
  EXPECT_TRUE(i.is_u64());  // an integer parameter stays an integer
  EXPECT_EQ(parse_literal(p).dump(), "[1]");
  auto t = parser("'[1,2]'");
  EXPECT_TRUE(parse_literal(t, &origin).is_string());
  EXPECT_EQ(origin, LiteralOrigin::Text);
}

TEST(SqlLiteral, VectorLiterals) {
  json::Array nums{JsonValue(1), JsonValue(-2), JsonValue(3.5)};
  json::Array mixed{JsonValue(1), JsonValue("x")};
  // The inputs are read in order: a bound array, a written array, an array containing a string, a
  // string and an empty array. The string "1,2" is refused and not split into numbers, while the
  // empty array gives an empty vector.
  auto p = parser("$1 [0.5, 0.25] $2 $3 $4",
                  {JsonValue(nums), JsonValue(mixed), JsonValue("1,2"), JsonValue(json::Array{})});
  EXPECT_EQ(parse_vector_literal(p), (std::vector<float>{1.0f, -2.0f, 3.5f}));
  EXPECT_EQ(parse_vector_literal(p), (std::vector<float>{0.5f, 0.25f}));
  expect_error(error_of([&] { parse_vector_literal(p); }), EngineErrorKind::ParamType,
               "parameter $2: expected array of numbers");
  expect_error(error_of([&] { parse_vector_literal(p); }), EngineErrorKind::ParamType,
               "parameter $3: expected array of numbers");
  EXPECT_TRUE(parse_vector_literal(p).empty());
  EXPECT_TRUE(std::isinf(f64_to_f32(1e39)));
  EXPECT_EQ(f64_to_f32(3.4028235e38), 3.4028234663852886e38f);  // rounds down to the max
  // This value lies exactly halfway between the largest float and 2^128, the next step a float
  // would take if its exponent allowed it.
  EXPECT_TRUE(std::isinf(f64_to_f32(3.4028235677973366e38)));  // the tie rounds to infinity
}

// ---- JSON path keys ----------------------------------------------------------

std::string path_of(std::string_view sql) {
  auto p = parser(sql);
  // The base name has to be consumed first, because parse_json_path starts at the arrow and
  // receives the base as an argument.
  std::string base = p.expect_ident();
  return parse_json_path(p, std::move(base));
}

TEST(SqlJsonPath, Keys) {
  // The last arrow picks the prefix: `->>` gives the text form and `->` the object form, and a
  // name without arrows is returned unchanged. Parts are joined by two underscores, so `x_` before
  // `y` would read as x and _y and is escaped; as the last part it is unambiguous and stays plain.
  // The expected strings are written in two pieces because a C++ hex escape would otherwise
  // swallow the hex digits after it.
  const struct {
    const char* sql;
    std::string key;
  } cases[] = {
      {"name", "name"},
      {"data->'address'->>'city'", "__JP_TEXT__data__address__city"},
      {"data->address", "__JP_OBJ__data__address"},
      {"data->'tags'", "__JP_OBJ__data__tags"},
      {"data->'select'", "__JP_OBJ__data__select"},
      {"data->select", "__JP_OBJ__data__select"},
      {"data->5", "__JP_OBJ__data__"},
      {"_meta->'_id'", "__JP_OBJ___meta___id"},
      // Parts that would split differently are escaped (0x02 + hex).
      {"data->'a__b'->>'c'", "__JP_TEXT__data__\x02" "615f5f62__c"},
      {"data->'x_'->'y'", "__JP_OBJ__data__\x02" "785f__y"},
      {"data->'y'->'x_'", "__JP_OBJ__data__y__x_"},
  };
  for (const auto& c : cases) EXPECT_EQ(path_of(c.sql), c.key) << c.sql;

  // A text arrow ends the path, so the second `->>` is left for the caller. In the same way, a
  // number after an arrow adds an empty part and remains unread.
  auto p = parser("data->>'a'->>'b'");
  p.advance();
  EXPECT_EQ(parse_json_path(p, "data"), "__JP_TEXT__data__a");
  EXPECT_TRUE(p.at(TokenKind::LongArrow));
  auto n = parser("data->5");
  n.advance();
  parse_json_path(n, "data");
  EXPECT_TRUE(n.at(TokenKind::Num));
}

TEST(SqlJsonPath, EscapedKeysSplitBackToTheirParts) {
  // These parts are the ones most likely to collide with the separator: embedded, trailing and
  // lone underscores, an empty part, and a part that already starts with the escape byte and must
  // come back unchanged.
  const std::vector<std::vector<std::string>> cases = {
      {"data", "a__b", "c"}, {"x_", "y"}, {"_", "_", "_"}, {"a", "", "b"},
      {"\x02" "61", "z"},    {"__", "___"},  {"plain", "parts"},
  };
  for (const auto& parts : cases) {
    std::string key;
    append_key_parts(key, parts);
    EXPECT_EQ(split_key_parts(key), parts) << key;
  }
}

TEST(SqlJsonPath, ExecutorWalksEscapedSegments) {
  // The document holds both a member named a__b and a member b nested in a, with different values.
  // A key split in the wrong place would therefore find 6 instead of 5, or nothing. The first path
  // ends in `->>` and returns the number as a string, while the second keeps it a number.
  JsonValue doc = json::parse(R"({"data":{"a__b":{"c_":{"d":5}},"a":{"b":{"c_":{"d":6}}}}})");
  auto v = eval_json_path_key(path_of("data->'a__b'->'c_'->>'d'"), doc);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->dump(), "\"5\"");
  v = eval_json_path_key(path_of("data->'a'->'b'->'c_'->'d'"), doc);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->dump(), "6");
}

TEST(SqlJsonPath, ReservedFieldNamesAreRefused) {
  // A quoted string is accepted as a field name, so it could spell out an internal key such as an
  // aggregate's. Refusing the leading double underscore keeps user fields apart from the generated
  // keys.
  expect_error(error_of([&] { path_of("\"__AGG__COUNT__*\""); }), EngineErrorKind::InvalidValue,
               "invalid value: field name `__AGG__COUNT__*` is reserved (names beginning with "
               "\"__\" are internal)");
}

}  // namespace
}  // namespace quvelon
