/*
 * Converts table schemas, generated-column expressions and ALTER TABLE operations to JSON text and
 * back. Values are written, parsed and written again, and the texts must match exactly, since the
 * written form is part of what is tested. Readers also accept arrays that give the members by
 * position, but writers produce objects for schemas and operations. Refused input is checked
 * through the full json::Error message, including its column.
 */
#include <gtest/gtest.h>

#include "records/schema.h"
#include "sql/statement.h"
#include "util/json/error.h"
#include "util/json/record.h"

namespace quvelon {
namespace {

std::string schema_text(const TableSchema& s) {
  std::string out;
  serialize_table_schema(out, s);
  return out;
}

// The parsed schema is dropped, as only the message matters. Accepted text returns the marker at
// the end, which then fails the comparison with the expected message; exceptions of other types
// pass through to the test.
std::string read_error(std::string_view text) {
  try {
    parse_table_schema(text);
  } catch (const json::Error& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(SchemaRecord, StatementSchemasRoundTripByteForByte) {
  const char* sqls[] = {
      "CREATE TABLE users (name TEXT, email TEXT)",
      "CREATE TABLE t (_key TEXT PRIMARY KEY, v VECTOR, at_time TIMESTAMPTZ DEFAULT UUIDV5('n\"s', 'x'), "
      "g TEXT GENERATED ALWAYS AS (CONCAT_WS(' ', lower(a), coalesce(b, 'q\\t'), a || b)) STORED)",
  };
  for (const char* sql : sqls) {
    TableSchema s = std::get<stmt::CreateTable>(parse_statement(sql, {})).schema;
    // These names are set on both schemas although users has no column v or a, so reading a record
    // must not check index names against the fields.
    s.indexes.vector = {"v"};
    s.indexes.search = {{"a", "b"}, {}};
    s.indexes.build_versions = {{"gin:title", 3}, {"btree:a", 1}};
    const std::string text = schema_text(s);
    const TableSchema back = parse_table_schema(text);
    EXPECT_EQ(back, s) << text;
    // Equal values alone would not fix the text, so the parsed schema is written again and
    // compared as well.
    EXPECT_EQ(schema_text(back), text);
  }
}

TEST(SchemaRecord, EmptyOptionalListsAreLeftOutAndReadBackEmpty) {
  TableSchema s{"c", {}, index_hint_with_key()};
  s.indexes.fulltext = {"title"};
  s.indexes.build_versions = {{"gin:title", 3}};
  // Empty range, bm25 and spatial lists are still written as [], while the empty vector and search
  // lists disappear.
  EXPECT_EQ(schema_text(s),
            R"({"collection":"c","fields":[],"indexes":{"hash":["_key"],"range":[],"fulltext":["title"],"bm25":[],"spatial":[],"build_versions":{"gin:title":3}}})");
  // In the positional form the five inner lists are the required ones, beginning with hash; the
  // optional lists that follow may be absent and read as empty.
  const TableSchema arr = parse_table_schema(R"(["c",[],[["_key"],[],[],[],[]]])");
  EXPECT_EQ(arr, (TableSchema{"c", {}, index_hint_with_key()}));
}

// Columns count from 1 and point at the last character consumed. A missing field is known only at
// the closing brace, column 30 in the first case, whereas a short array is reported just before
// its closing bracket: column 7 of the 8 characters in the fourth.
TEST(SchemaRecord, RefusedTexts) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"collection":"c","fields":[]})", "missing field `indexes` at line 1 column 30"},
      {R"({"collection":"c","fields":[],"indexes":{"hash":[],"range":[],"fulltext":[],"bm25":[]}})",
       "missing field `spatial` at line 1 column 86"},
      {R"({"collection":"c","fields":[],"indexes":null})",
       "invalid type: null, expected struct IndexHint at line 1 column 44"},
      {R"(["c",[]])", "invalid length 2, expected struct TableSchema with 3 elements at line 1 column 7"},
      {R"({"collection":"c","fields":[{"name":"a","ty":"text","is_primary_key":false,"is_timestamptz":false,"default_now":false}],"indexes":[[],[],[],[],[]]})",
       "unknown variant `text`, expected one of `Text`, `Integer`, `Real`, `Bool`, `Timestamptz`, "
       "`Geo`, `Vector`, `Json` at line 1 column 51"},
      {R"({"collection":"c","fields":[],"indexes":[[],[],[],[],[]]} x)", "trailing characters at line 1 column 59"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.text;
}

TEST(GenExprRecord, EveryVariantRoundTripsAndRefusedTextsKeepTheirMessages) {
  auto read = [](std::string_view text) {
    return json::read_document(text, [](json::Reader& r) { return read_gen_expr(r); });
  };
  // Nests all seven variants in one text, together with an escaped quote and an empty Concat list.
  // ConcatWs differs from Concat in holding a pair, the separator and then the list.
  const std::string every =
      R"({"ConcatWs":[" ",[{"Upper":{"Field":"a"}},{"Lower":{"Lit":"x\"y"}},{"Coalesce":[{"Field":"b"}]},{"Concat":[]}]]})";
  std::string out;
  serialize_gen_expr(out, read(every));
  EXPECT_EQ(out, every);

  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"ConcatWs":["-"]})",
       "invalid length 1, expected tuple variant GenExpr::ConcatWs with 2 elements at line 1 column 16"},
      {R"({"ConcatWs":"-"})", "invalid type: string \"-\", expected tuple variant GenExpr::ConcatWs at line 1 column 15"},
      {R"("Field")", "invalid type: unit variant, expected newtype variant at line 1 column 7"},
      {R"({"field":"a"})",
       "unknown variant `field`, expected one of `Field`, `Lit`, `Concat`, `ConcatWs`, `Lower`, `Upper`, "
       "`Coalesce` at line 1 column 8"},
      {R"({"Upper":{"Field":2}})", "invalid type: integer `2`, expected a string at line 1 column 19"},
  };
  for (const auto& c : cases) {
    // Reset for each case, so that a text accepted by mistake shows the marker and not the
    // previous case's message.
    std::string message = "<no error>";
    try {
      read(c.text);
    } catch (const json::Error& e) {
      message = e.what();
    }
    EXPECT_EQ(message, c.message) << c.text;
  }
}

TEST(AlterTableOpRecord, EveryVariantRoundTrips) {
  // Carries a generated expression, so the AddColumn round trip also covers a GenExpr nested
  // inside a field definition.
  FieldDef def{"id", FieldType::Text, true, false, false, true, std::nullopt, GenExpr(gen::Field{"a"})};
  const AlterTableOp ops[] = {alter::AddColumn{def}, alter::DropColumn{"age", false},
                              alter::RenameColumn{"a", "b"}, alter::RenameTable{"people"},
                              alter::AlterColumnType{"a", FieldType::Real}};
  for (const AlterTableOp& op : ops) {
    const std::string text = alter_table_op_json(op);
    const AlterTableOp back = parse_alter_table_op(text);
    EXPECT_EQ(alter_table_op_json(back), text);
  }
  // The op tag may come after the other members when read, but it is written first.
  EXPECT_EQ(alter_table_op_json(parse_alter_table_op(R"({"name":"age","if_exists":true,"op":"drop_column"})")),
            R"({"op":"drop_column","name":"age","if_exists":true})");
  // In the array form the tag comes first and the members follow by position.
  EXPECT_EQ(alter_table_op_json(parse_alter_table_op(R"(["rename_table","people"])")),
            R"({"op":"rename_table","new_name":"people"})");
  // if_exists has no default: leaving it out is an error, not false.
  EXPECT_THROW(parse_alter_table_op(R"({"op":"drop_column","name":"age"})"), json::Error);
  EXPECT_THROW(parse_alter_table_op(R"({"op":"AddColumn"})"), json::Error);
}

}  // namespace
}  // namespace quvelon
