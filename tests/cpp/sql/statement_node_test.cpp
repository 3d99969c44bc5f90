/*
 * Follows node INSERT, DELETE and UPDATE from SQL text to what the parser hands on: rows with
 * slug, JSON payload and separate vectors, or a pipeline of steps that picks the target nodes.
 * Payloads and pipelines are compared as exact text, so key order and number format are part of
 * the contract. Most cases go through parse_statement; the row limit test feeds tokens straight to
 * parse_insert. Size and depth limits are tested on both sides of the boundary.
 */
#include <gtest/gtest.h>

#include "sql/select.h"
#include "sql/statement.h"
#include "sql/statement_parse.h"
#include "sql_test_util.h"

namespace quvelon {
namespace {

using sqltest::error_of;
using sqltest::steps_json;

Statement parse(std::string_view sql, std::vector<JsonValue> params = {}) {
  return parse_statement(sql, std::move(params));
}

// The parameters are moved into the parse, which is fine because the lambda runs for a single
// parse.
std::string node_error(std::string_view sql, std::vector<JsonValue> params = {}) {
  return error_of([&] { parse(sql, std::move(params)); }).message();
}

// Payload keys are sorted, and _id is the collection and _key joined by a slash. Without a _key
// the slug is empty and both _id and _key are left out.
TEST(NodeInsert, RowsBecomeSortedDocumentsUnderTheirSlug) {
  // A quoted literal that holds a valid JSON object or array is stored as that value, even with
  // blanks around it; if it does not parse, as with '[1,2', it stays a string. Numbers inside such
  // text keep their form (1), while a bare SQL number becomes a float (30 gives 30.0). A column
  // listed twice keeps the last value, except _key, which is refused.
  const struct {
    const char* sql;
    const char* slug;
    const char* payload;
  } cases[] = {
      {"INSERT INTO users (_key, name, age) VALUES ('u1','Ann',30)", "users/u1",
       R"({"_collection":"users","_id":"users/u1","_key":"u1","age":30.0,"name":"Ann"})"},
      {"INSERT INTO public.users (_key) VALUES ('a')", "users/a",
       R"({"_collection":"users","_id":"users/a","_key":"a"})"},
      {"INSERT INTO c (name) VALUES ('x')", "", R"({"_collection":"c","name":"x"})"},
      {"INSERT INTO c (_key, o) VALUES ('a', '{\"x\": 1}')", "c/a",
       R"({"_collection":"c","_id":"c/a","_key":"a","o":{"x":1}})"},
      {"INSERT INTO c (_key, o) VALUES ('a', ' [1,2] ')", "c/a",
       R"({"_collection":"c","_id":"c/a","_key":"a","o":[1,2]})"},
      {"INSERT INTO c (_key, o) VALUES ('a', '[not json]')", "c/a",
       R"({"_collection":"c","_id":"c/a","_key":"a","o":"[not json]"})"},
      {"INSERT INTO c (_key, o) VALUES ('a', '[1,2')", "c/a",
       R"({"_collection":"c","_id":"c/a","_key":"a","o":"[1,2"})"},
      {"INSERT INTO c (_key, e) VALUES ('a', [])", "c/a",
       R"({"_collection":"c","_id":"c/a","_key":"a","e":[]})"},
      {"INSERT INTO c (_key, a, a) VALUES ('k', 1, 2)", "c/k",
       R"({"_collection":"c","_id":"c/k","_key":"k","a":2.0})"},
  };
  for (const auto& c : cases) {
    Statement s = parse(c.sql);
    ASSERT_EQ(s.kind(), StatementKind::Insert) << c.sql;
    const auto& ins = std::get<stmt::Insert>(s);
    EXPECT_EQ(ins.row.slug, c.slug) << c.sql;
    EXPECT_EQ(ins.row.payload, c.payload) << c.sql;
  }
}

TEST(NodeInsert, NumberListsBecomeVectorsOutsideThePayload) {
  Statement s = parse("INSERT INTO c (_key, emb) VALUES ('a', [0.5, 1, 2])");
  const NodeRow& row = std::get<stmt::Insert>(s).row;
  // The vector column must leave no trace in the payload. An empty list is different: it stays in
  // the payload as [].
  EXPECT_EQ(row.payload, R"({"_collection":"c","_id":"c/a","_key":"a"})");
  ASSERT_EQ(row.vectors.size(), 1u);
  EXPECT_EQ(row.vectors[0].first, "emb");
  // These values are exact in binary floating point, so comparing floats with == is sound.
  EXPECT_EQ(row.vectors[0].second, (std::vector<float>{0.5f, 1.0f, 2.0f}));

  // A mixed array can only come from a parameter; it stays in the payload.
  Statement m = parse("INSERT INTO c (_key, x) VALUES ('a', $1)",
                      {JsonValue(json::Array{JsonValue(1), JsonValue("s")})});
  // The integer parameter is written as 1, not 1.0, because it does not pass through the SQL
  // number literal.
  EXPECT_EQ(std::get<stmt::Insert>(m).row.payload,
            R"({"_collection":"c","_id":"c/a","_key":"a","x":[1,"s"]})");
}

// Only literals in the SQL text are read as JSON. A bound string is data from the caller and must
// come back as the same string, so the quotes inside doc are escaped in the payload instead of
// opening an object.
TEST(NodeInsert, StringParametersStayStrings) {
  Statement s = parse("INSERT INTO c (_key, doc, list) VALUES ($1, $2, $3)",
                      {JsonValue("k"), JsonValue(R"({"admin": true})"), JsonValue("[1,2]")});
  EXPECT_EQ(std::get<stmt::Insert>(s).row.payload,
            R"({"_collection":"c","_id":"c/k","_key":"k","doc":"{\"admin\": true}","list":"[1,2]"})");
}

// The kind depends on the row count: one row gives Insert, two give InsertMany, so code handling
// inserts has to cover both.
TEST(NodeInsert, SeveralRowsGiveInsertMany) {
  Statement s = parse("INSERT INTO c (_key, n) VALUES ('a', 1), ('b', 2)");
  ASSERT_EQ(s.kind(), StatementKind::InsertMany);
  const auto& many = std::get<stmt::InsertMany>(s);
  EXPECT_EQ(many.collection, "c");
  ASSERT_EQ(many.rows.size(), 2u);
  EXPECT_EQ(many.rows[1].slug, "c/b");
}

// The value count is checked for each row, not just the first: ('a') passes against one column and
// ('b', 1) then fails. _collection and _id are refused as columns because the parser derives them
// itself.
TEST(NodeInsert, RefusedRows) {
  const struct {
    const char* sql;
    const char* message;
  } cases[] = {
      {"INSERT INTO users VALUES ('u1')", "expected (, got `Kw(Values)`"},
      {"INSERT INTO c (_key) VALUES (5)", "invalid value: _key must be a string, got 5.0"},
      {"INSERT INTO c (_key) VALUES (NULL)", "invalid value: _key must be a string, got null"},
      {"INSERT INTO c (_key, a) VALUES ('k')", "field count (2) does not match value count (1)"},
      {"INSERT INTO c (_key) VALUES ('a'), ('b', 1)",
       "field count (1) does not match value count (2)"},
      {"INSERT INTO other.users (_key) VALUES ('a')", "schema \"other\" does not exist"},
      {"INSERT INTO c (_key) VALUES ('')", "invalid value: _key must not be empty; give each row a non-empty key"},
      {"INSERT INTO c (_key, _key) VALUES ('a', 'b')", "invalid value: INSERT lists the column `_key` twice; give each column once"},
      {"INSERT INTO c (_key, _collection) VALUES ('a', 'd')",
       "invalid value: INSERT cannot set `_collection`: it is derived from the table name and _key"},
      {"INSERT INTO c (_key, _id) VALUES ('a', 'd/a')",
       "invalid value: INSERT cannot set `_id`: it is derived from the table name and _key"},
      {"INSERT INTO c (_key) VALUES ('a') extra", "expected end of statement, got `Ident(\"extra\")`"},
      {"INSERT INTO c (_key) VALUES ('a') ('b')", "expected end of statement, got `LParen`"},
      {"INSERT users", "expected INTO or (, got `Ident(\"users\")`"},
      {"INSERT", "unexpected end of input, expected INTO or ("},
  };
  for (const auto& c : cases) EXPECT_EQ(node_error(c.sql), c.message) << c.sql;
}

TEST(NodeInsert, RowLimitIsAMillion) {
  // Builds the token list by hand, which avoids writing and tokenizing a text with a million rows.
  // The leading INSERT is left out because parse_insert starts after it.
  auto tokens_for = [](size_t rows) {
    std::vector<Token> t = tokenize("INTO c (n) VALUES");
    // Takes the end token off so that rows can be appended; a new Eof is pushed after the last
    // row.
    t.pop_back();
    // Four tokens a row covers comma, parenthesis, number and parenthesis. The first row has no
    // comma, so the reserve is one more than needed.
    t.reserve(t.size() + rows * 4 + 1);
    for (size_t i = 0; i < rows; ++i) {
      if (i) t.push_back(Token::make(TokenKind::Comma));
      t.push_back(Token::make(TokenKind::LParen));
      t.push_back(Token::number(1));
      t.push_back(Token::make(TokenKind::RParen));
    }
    t.push_back(Token::make(TokenKind::Eof));
    return t;
  };
  {
    // The inner block frees this parser and its roughly four million tokens before the second list
    // is built. Exactly the limit must be accepted.
    Parser p(tokens_for(kMaxInsertRows), {});
    EXPECT_EQ(parse_insert(p).rows.size(), kMaxInsertRows);
  }
  Parser p(tokens_for(kMaxInsertRows + 1), {});
  EXPECT_EQ(error_of([&] { parse_insert(p); }).message(),
            "invalid value: INSERT has too many rows (> 1000000)");
}

TEST(NodeDeleteUpdate, WhereBecomesTargetSteps) {
  const std::string users_u1 = std::to_string(collection_node_id("users", "u1"));
  const std::string users = std::to_string(collection_hash("users"));
  // With a named collection, the first _key = 'text' term replaces the Collection step by One, the
  // id of that single node. A second _key term stays as a WhereEq filter, so 'u1' AND 'u2' selects
  // nothing instead of two nodes. ALL names no collection to compute an id from, and a numeric key
  // cannot form one, so both keep the plain filter.
  const struct {
    const char* sql;
    std::string steps;
  } cases[] = {
      {"DELETE FROM users", "[{\"Collection\":" + users + "}]"},
      {"DELETE FROM ALL", "[\"All\"]"},
      {"DELETE FROM ALL WHERE age > 3", R"(["All",{"WhereGt":["age",3.0]}])"},
      {"DELETE FROM users WHERE _key = 'u1'", "[{\"One\":" + users_u1 + "}]"},
      {"DELETE FROM users WHERE _key = 'u1' AND age > 3",
       "[{\"One\":" + users_u1 + "},{\"WhereGt\":[\"age\",3.0]}]"},
      {"DELETE FROM users WHERE _key = 'u1' AND _key = 'u2'",
       "[{\"One\":" + users_u1 + "},{\"WhereEq\":[\"_key\",\"u2\"]}]"},
      {"DELETE FROM ALL WHERE _key = 'u1'", R"(["All",{"WhereEq":["_key","u1"]}])"},
      {"DELETE FROM users WHERE _key = 5",
       "[{\"Collection\":" + users + "},{\"WhereEq\":[\"_key\",5.0]}]"},
      {"DELETE FROM public.users WHERE _key = 'u1'", "[{\"One\":" + users_u1 + "}]"},
  };
  for (const auto& c : cases) {
    Statement s = parse(c.sql);
    ASSERT_EQ(s.kind(), StatementKind::Delete) << c.sql;
    EXPECT_EQ(steps_json(std::get<stmt::Delete>(s).steps), c.steps) << c.sql;
  }

  Statement u = parse("UPDATE users SET a = 1, b = 'x' WHERE _key = 'u1'");
  const auto& up = std::get<stmt::Update>(u);
  EXPECT_EQ(steps_json(up.steps), "[{\"One\":" + users_u1 + "}]");
  ASSERT_EQ(up.assignments.size(), 2u);
  EXPECT_EQ(up.assignments[0].field, "a");
  EXPECT_EQ(up.assignments[0].value, JsonValue(1.0));
  EXPECT_EQ(up.assignments[1].value, JsonValue("x"));

  // Under OR the key must not narrow the target to one node, since rows with a = 1 match too. The
  // whole collection stays as the start.
  Statement o = parse("UPDATE users SET x = 1 WHERE a = 1 OR _key = 'u1'");
  const std::string oj = steps_json(std::get<stmt::Update>(o).steps);
  // rfind with position 0 can match only at the start, so this is a prefix check; the content of
  // the WhereOr step is left open.
  EXPECT_EQ(oj.rfind("[{\"Collection\":" + users + "},{\"WhereOr\"", 0), 0u) << oj;
}

// A misspelt WHERE used to end the statement and select the whole collection.
TEST(NodeDeleteUpdate, LeftoverWordsAreRefusedNotIgnored) {
  // Each text is valid up to the stray word, so accepting it would run a wider statement than the
  // one written.
  const struct {
    const char* sql;
    const char* message;
  } cases[] = {
      {"DELETE FROM users WHRE _key='u1'", "expected end of statement, got `Ident(\"WHRE\")`"},
      {"DELETE FROM c WHERE a = 1 extra", "expected end of statement, got `Ident(\"extra\")`"},
      {"UPDATE c SET a = 1 extra", "expected end of statement, got `Ident(\"extra\")`"},
      {"UPDATE c SET a = 1 WHRE b = 2", "expected end of statement, got `Ident(\"WHRE\")`"},
      {"UPDATE users SET a 1", "expected =, got `Num(1.0)`"},
      {"UPDATE users SET a", "unexpected end of input, expected ="},
      {"DELETE users", "expected FROM or (, got `Ident(\"users\")`"},
      {"DELETE", "unexpected end of input, expected FROM or ("},
  };
  for (const auto& c : cases) EXPECT_EQ(node_error(c.sql), c.message) << c.sql;
}

TEST(NodeDeleteUpdate, StoredPipelineDepthIsBounded) {
  // Makes a DELETE with n nested NOTs around a single comparison.
  auto nots = [](int n) {
    std::string s = "DELETE FROM c WHERE ";
    for (int i = 0; i < n; ++i) s += "NOT ";
    return s + "a = 1";
  };
  // Each NOT opens one level around the inner step's object and array; the
  // pipeline's own array is one more.
  EXPECT_NO_THROW(parse(nots(124)));
  // 125 NOTs plus the inner object and array plus the outer array make 128 levels, one over the
  // limit; 124 make exactly 127.
  const std::string err = node_error(nots(125));
  EXPECT_EQ(err, "invalid value: query nesting too deep (> 127 levels of nested conditions and values)");
  const Statement ok = parse(nots(124));
  // The deepest pipeline the parser accepts must also survive being written as JSON and read back,
  // otherwise a stored one could not be loaded.
  EXPECT_NO_THROW(parse_pipeline(pipeline_json(std::get<stmt::Delete>(ok).steps)));

  // A nested parameter value counts as well.
  JsonValue deep = JsonValue(1);
  // 130 arrays around the number exceed 127 on their own, without help from the condition that
  // holds them.
  for (int i = 0; i < 130; ++i) deep = JsonValue(json::Array{std::move(deep)});
  // Checks the error kind only, so the wording for this path is not pinned.
  EXPECT_EQ(error_of([&] { parse("UPDATE c SET x = 1 WHERE a = $1", {deep}); }).kind(),
            EngineErrorKind::InvalidValue);
}

}  // namespace
}  // namespace quvelon
