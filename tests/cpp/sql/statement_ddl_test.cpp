/*
 * Checks how CREATE TABLE, CREATE INDEX and ALTER TABLE texts become statements, and which texts
 * are refused. Each one goes through parse_statement, whose variant result is opened with std::get
 * and compared by field or as serialized JSON. Many checks reach columns by position, so they
 * depend on the implicit `_key` coming first and the implicit timestamp columns last. Refusals are
 * compared by their exact message.
 */
#include <gtest/gtest.h>

#include "records/schema.h"
#include "sql/statement.h"
#include "sql_test_util.h"

namespace quvelon {
namespace {

using sqltest::error_of;

std::string ddl_error(std::string_view sql) {
  return error_of([&] { parse_statement(sql, {}); }).message();
}

// The collection name is held both in the statement and in its schema, and the two must agree. The
// schema is returned by value because `ct` refers into the local statement.
TableSchema table(std::string_view sql) {
  Statement s = parse_statement(sql, {});
  const auto& ct = std::get<stmt::CreateTable>(s);
  EXPECT_EQ(ct.collection, ct.schema.collection);
  return ct.schema;
}

// Writes one JSON object per line in column order, so a comparison covers the order as well as
// every flag. The newline after the last column is why the expected raw string ends on a line of
// its own.
std::string fields_json(const TableSchema& s) {
  std::string out;
  for (const FieldDef& f : s.fields) {
    serialize_field_def(out, f);
    out.push_back('\n');
  }
  return out;
}

// Two declared columns become five: `_key` in front, with a UUIDv4 default, and two Integer
// timestamps at the end that have default_now set but is_timestamptz clear.
TEST(CreateTable, ImplicitColumnsWithTheirExactFlags) {
  TableSchema s = table("CREATE TABLE users (name TEXT, email TEXT)");
  EXPECT_EQ(s.collection, "users");
  EXPECT_EQ(fields_json(s),
            R"({"name":"_key","ty":"Text","is_primary_key":true,"is_timestamptz":false,"default_now":false,"default_uuid4":true,"default_uuid5":null,"generated":null}
{"name":"name","ty":"Text","is_primary_key":false,"is_timestamptz":false,"default_now":false,"default_uuid4":false,"default_uuid5":null,"generated":null}
{"name":"email","ty":"Text","is_primary_key":false,"is_timestamptz":false,"default_now":false,"default_uuid4":false,"default_uuid5":null,"generated":null}
{"name":"_created_unix","ty":"Integer","is_primary_key":false,"is_timestamptz":false,"default_now":true,"default_uuid4":false,"default_uuid5":null,"generated":null}
{"name":"_updated_unix","ty":"Integer","is_primary_key":false,"is_timestamptz":false,"default_now":true,"default_uuid4":false,"default_uuid5":null,"generated":null}
)");
  // Even with no index declared, the hint lists `_key` under hash and leaves the other kinds
  // empty.
  std::string hint;
  serialize_index_hint(hint, s.indexes);
  EXPECT_EQ(hint, R"({"hash":["_key"],"range":[],"fulltext":[],"bm25":[],"spatial":[]})");
}

TEST(CreateTable, DeclaredColumns) {
  TableSchema k = table("CREATE TABLE t (_key TEXT PRIMARY KEY, n INTEGER)");
  // The four are `_key`, `n` and the two implicit timestamps. Declaring `_key` replaces the
  // implicit column along with its UUID default.
  ASSERT_EQ(k.fields.size(), 4u);
  EXPECT_TRUE(k.fields[0].is_primary_key);
  EXPECT_FALSE(k.fields[0].default_uuid4);

  // Without PRIMARY KEY in the text, a declared `_key` is not flagged as one.
  TableSchema ik = table("CREATE TABLE t (_key INTEGER)");
  EXPECT_EQ(ik.fields[0].ty, FieldType::Integer);
  EXPECT_FALSE(ik.fields[0].is_primary_key);

  // Declared timestamp columns stand in for the implicit ones: never twice.
  TableSchema ts = table("CREATE TABLE t (a TEXT, _created_unix INTEGER)");
  std::vector<std::string> names;
  for (const auto& f : ts.fields) names.push_back(f.name);
  // The declared timestamp keeps the place where it was written, and only the missing one is
  // appended.
  EXPECT_EQ(names, (std::vector<std::string>{"_key", "a", "_created_unix", "_updated_unix"}));

  TableSchema flags = table(
      "CREATE TABLE public.t (created_at INTEGER, start_time TEXT, CREATED_AT TEXT, at TEXT, "
      "ts TIMESTAMPTZ, b bool, u TEXT DEFAULT uuidv4(), v TEXT DEFAULT UUIDV5('ns', 'x'))");
  EXPECT_EQ(flags.collection, "t");
  // Both flags follow the column name as spelled, not the declared type: created_at INTEGER and
  // start_time TEXT get them, while CREATED_AT, at and ts TIMESTAMPTZ do not.
  const bool stamp[] = {true, true, false, false, false};
  for (size_t i = 0; i < 5; ++i) {
    // The offset of one skips the implicit `_key` at index 0, which also puts `b`, `u` and `v` at
    // 6, 7 and 8 below.
    EXPECT_EQ(flags.fields[i + 1].is_timestamptz, stamp[i]) << flags.fields[i + 1].name;
    EXPECT_EQ(flags.fields[i + 1].default_now, stamp[i]) << flags.fields[i + 1].name;
  }
  EXPECT_EQ(flags.fields[6].ty, FieldType::Bool);
  EXPECT_TRUE(flags.fields[7].default_uuid4);
  EXPECT_EQ(flags.fields[8].default_uuid5, (std::pair<std::string, std::string>{"ns", "x"}));
}

TEST(CreateTable, GeneratedColumns) {
  auto gen_json = [](const char* expr) {
    TableSchema s = table(std::string("CREATE TABLE t (g TEXT GENERATED ALWAYS AS (") + expr + ") STORED)");
    std::string out;
    // Column `g` sits at index 1, behind the implicit `_key`.
    serialize_gen_expr(out, *s.fields.at(1).generated);
    return out;
  };
  // A chain of `||` is flattened into one Concat list, three parts here, while the parentheses in
  // the next check keep the inner pair as a nested Concat.
  EXPECT_EQ(gen_json("first || ' ' || last"),
            R"({"Concat":[{"Field":"first"},{"Lit":" "},{"Field":"last"}]})");
  EXPECT_EQ(gen_json("(a || b) || c"),
            R"({"Concat":[{"Concat":[{"Field":"a"},{"Field":"b"}]},{"Field":"c"}]})");
  EXPECT_EQ(gen_json("lower(name)"), R"({"Lower":{"Field":"name"}})");
  // A separator with no values is accepted and gives an empty list.
  EXPECT_EQ(gen_json("concat_ws('-')"), R"({"ConcatWs":["-",[]]})");
  EXPECT_EQ(gen_json("CONCAT_WS(' ', UPPER(a), coalesce(b, 'x'))"),
            R"({"ConcatWs":[" ",[{"Upper":{"Field":"a"}},{"Coalesce":[{"Field":"b"},{"Lit":"x"}]}]]})");
  EXPECT_EQ(gen_json("concat(a, b)"), R"({"Concat":[{"Field":"a"},{"Field":"b"}]})");

  // An expression whose stored form could not be read back is refused.
  std::string deep;
  // Builds 120 nested calls, 20 past the limit of 100 levels.
  for (int i = 0; i < 120; ++i) deep += "lower(";
  deep += "a";
  for (int i = 0; i < 120; ++i) deep += ")";
  EXPECT_EQ(ddl_error("CREATE TABLE t (g TEXT GENERATED AS (" + deep + "))"),
            "invalid value: generated expression nesting too deep (> 100 levels); write a "
            "shallower expression");
}

TEST(CreateIndex, NamesMethodsAndFields) {
  // Returns a copy, since the parsed statement is a temporary that ends with the lambda.
  auto ci = [](const char* sql) { return std::get<stmt::CreateIndex>(parse_statement(sql, {})); };
  stmt::CreateIndex a = ci("CREATE INDEX ON docs USING HNSW (emb)");
  EXPECT_EQ(a.method, IndexMethod::Hnsw);
  EXPECT_EQ(a.fields, std::vector<std::string>{"emb"});
  // An omitted name stays empty instead of being made up from the table and fields.
  EXPECT_EQ(a.index_name, std::nullopt);
  stmt::CreateIndex b = ci("CREATE INDEX by_ab ON docs USING btree (a, b)");
  EXPECT_EQ(b.fields, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(b.index_name, "by_ab");
  EXPECT_EQ(b.collection, "docs");
}

// COLUMN may be left out after DROP and ALTER, but RENAME needs either COLUMN or TO, as the
// refusal of `RENAME a TO b` below shows.
TEST(AlterTable, EachOperation) {
  auto op_json = [](const char* sql) {
    Statement s = parse_statement(sql, {});
    const auto& a = std::get<stmt::AlterTable>(s);
    EXPECT_EQ(a.collection, "t");
    return alter_table_op_json(a.op);
  };
  EXPECT_EQ(op_json("ALTER TABLE t DROP COLUMN IF EXISTS n"),
            R"({"op":"drop_column","name":"n","if_exists":true})");
  EXPECT_EQ(op_json("ALTER TABLE t DROP n"), R"({"op":"drop_column","name":"n","if_exists":false})");
  EXPECT_EQ(op_json("ALTER TABLE t RENAME TO u"), R"({"op":"rename_table","new_name":"u"})");
  EXPECT_EQ(op_json("ALTER TABLE t RENAME COLUMN a TO b"),
            R"({"op":"rename_column","old_name":"a","new_name":"b"})");
  EXPECT_EQ(op_json("ALTER TABLE t ALTER a type real"),
            R"({"op":"alter_column_type","name":"a","ty":"Real"})");
  // ADD COLUMN takes PRIMARY KEY on a column named `id`, which CREATE TABLE refuses in the table
  // below.
  EXPECT_EQ(op_json("ALTER TABLE t ADD COLUMN id TEXT PRIMARY KEY DEFAULT UUIDV4()"),
            R"({"op":"add_column","def":{"name":"id","ty":"Text","is_primary_key":true,"is_timestamptz":false,"default_now":false,"default_uuid4":true,"default_uuid5":null,"generated":null}})");
}

TEST(Ddl, RefusedTexts) {
  // Duplicate columns are found by name even when their types differ, but names differing only in
  // case, like created_at and CREATED_AT above, are distinct. An unknown function such as
  // `nope(x)` is read as a field name, so the complaint is about the parenthesis after it. NOT
  // NULL is a plain syntax error in CREATE TABLE, while ALTER TABLE explains the refusal.
  const struct {
    const char* sql;
    const char* message;
  } cases[] = {
      {"CREATE TABLE t (a STRING)",
       "expected TEXT, INTEGER, REAL, BOOLEAN, TIMESTAMPTZ, GEO, VECTOR, or JSON, got `STRING`"},
      {"CREATE TABLE t (id TEXT PRIMARY KEY)", "expected ), got `Kw(Primary)`"},
      {"CREATE TABLE t (a TEXT NOT NULL)", "expected ), got `Kw(Not)`"},
      {"CREATE TABLE t (v VECTOR(3))", "expected ), got `LParen`"},
      {"CREATE TABLE t (a TEXT,)", "expected identifier, got `RParen`"},
      {"CREATE TABLE app.t (a TEXT)", "schema \"app\" does not exist"},
      {"CREATE TABLE t (a TEXT, a INTEGER)", "invalid value: column `a` declared twice; declare each column once"},
      {"CREATE TABLE t (a TEXT DEFAULT 'x')",
       "expected UUIDV4() or UUIDV5('namespace', 'name'), got `Str(\"x\")`"},
      {"CREATE TABLE t (a INTEGER DEFAULT NOW())",
       "expected UUIDV4() or UUIDV5('namespace', 'name'), got `Ident(\"NOW\")`"},
      {"CREATE TABLE t (g TEXT GENERATED AS (nope(x)))", "expected ), got `LParen`"},
      {"CREATE TABLE t (g TEXT GENERATED AS (1))",
       "expected generated expression (field, string, ||, concat_ws, lower, upper, coalesce), got "
       "`Num(1.0)`"},
      {"CREATE TABLE t (a TEXT) extra", "expected end of statement, got `Ident(\"extra\")`"},
      {"CREATE INDEX ON docs USING Ivf (emb)",
       "expected btree, hash, gin, gist, bm25, spatial, hnsw, or search, got `ivf`"},
      // Accepted and then forgotten before; refused now.
      {"ALTER TABLE t ADD a TEXT DEFAULT 'x'",
       "expected UUIDV4() or UUIDV5('namespace', 'name'), got `Str(\"x\")`"},
      {"ALTER TABLE t ADD COLUMN id TEXT NOT NULL",
       "invalid value: column `id`: NOT NULL is not supported, as columns record no nullability; "
       "add the column without it"},
      {"ALTER TABLE t RENAME a TO b", "expected COLUMN or TO, got `Ident(\"a\")`"},
      {"ALTER TABLE t ALTER a SET x", "expected TYPE, got `set`"},
      {"ALTER TABLE t", "expected ADD, DROP, RENAME, or ALTER, got `Eof`"},
  };
  for (const auto& c : cases) EXPECT_EQ(ddl_error(c.sql), c.message) << c.sql;
}

}  // namespace
}  // namespace quvelon
