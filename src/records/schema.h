// The table schema model: a collection's declared columns (`FieldDef`), their
// types (`FieldType`), generated-column expressions (`GenExpr`), the index
// declarations (`IndexHint`) and one ALTER TABLE change (`AlterTableOp`).
//
// CREATE TABLE, CREATE INDEX and ALTER TABLE build these records (sql/statement.h);
// the statement executor applies them, the write-ahead log carries them as JSON
// text (create_table `schema_json`, alter_table `op_json`) and the snapshot
// stores the resulting schemas. Every record owns all it holds; copies are deep.
//
// JSON form (compact, the shared record writer of util/json/writer.h):
//   TableSchema  {"collection":s,"fields":[FieldDef...],"indexes":IndexHint}
//   IndexHint    {"hash":[..],"range":[..],"fulltext":[..],"bm25":[..],"spatial":[..]
//                 [,"vector":[..]][,"search":[[..]..]][,"build_versions":{k:u32}]}
//                 (the last three left out when empty)
//   FieldDef     all eight keys always; absent optionals are null
//   FieldType    the variant name as a string ("Text")
//   GenExpr      externally tagged: {"Field":s} {"Concat":[..]} {"ConcatWs":[sep,[..]]}
//   AlterTableOp internally tagged by "op": {"op":"drop_column","name":s,"if_exists":b}
//
// The enums are stored (by name in JSON, by number where a record pins it):
// never renumber them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "plan/box.h"
#include "util/json/reader.h"

namespace quvelon {

enum class FieldType : uint8_t {
  Text = 0,
  Integer = 1,
  Real = 2,
  Bool = 3,
  Timestamptz = 4,
  Geo = 5,
  Vector = 6,
  Json = 7,
};

// "Text", "Integer", ... : the JSON name of the variant.
std::string_view field_type_name(FieldType t) noexcept;

struct GenExpr;

namespace gen {
struct Field { std::string name; };
struct Lit { std::string text; };
struct Concat { std::vector<GenExpr> parts; };
struct ConcatWs { std::string separator; std::vector<GenExpr> parts; };
struct Lower { Box<GenExpr> inner; };
struct Upper { Box<GenExpr> inner; };
struct Coalesce { std::vector<GenExpr> parts; };
bool operator==(const Field& a, const Field& b);
bool operator==(const Lit& a, const Lit& b);
bool operator==(const Concat& a, const Concat& b);
bool operator==(const ConcatWs& a, const ConcatWs& b);
bool operator==(const Lower& a, const Lower& b);
bool operator==(const Upper& a, const Upper& b);
bool operator==(const Coalesce& a, const Coalesce& b);
}  // namespace gen

enum class GenExprKind : uint8_t {
  Field = 0, Lit = 1, Concat = 2, ConcatWs = 3, Lower = 4, Upper = 5, Coalesce = 6,
};

using GenExprVariant = std::variant<gen::Field, gen::Lit, gen::Concat, gen::ConcatWs, gen::Lower,
                                    gen::Upper, gen::Coalesce>;

struct GenExpr : GenExprVariant {
  using VariantBase = GenExprVariant;
  using GenExprVariant::GenExprVariant;
  using GenExprVariant::operator=;
  GenExprKind kind() const noexcept { return static_cast<GenExprKind>(index()); }
};

bool operator==(const GenExpr& a, const GenExpr& b);

// Open JSON arrays and objects the expression's form needs (a Field is 1, a
// Concat of Fields 3). Readers refuse records nested past 127 levels, so the
// parser bounds this where an expression is created.
int gen_expr_json_depth(const GenExpr& e);

struct FieldDef {
  std::string name;
  FieldType ty = FieldType::Text;
  bool is_primary_key = false;
  bool is_timestamptz = false;
  bool default_now = false;
  bool default_uuid4 = false;
  // (namespace, name)
  std::optional<std::pair<std::string, std::string>> default_uuid5;
  std::optional<GenExpr> generated;

  friend bool operator==(const FieldDef&, const FieldDef&) = default;
};

// Index method of CREATE INDEX, DROP INDEX and REINDEX, and of the declarations
// below; numbers pinned (log entries carry them).
enum class IndexMethod : uint8_t {
  Btree = 0, Hash = 1, Gin = 2, Gist = 3, Bm25 = 4, Spatial = 5, Hnsw = 6, Search = 7,
};

struct IndexHint {
  std::vector<std::string> hash;
  std::vector<std::string> range;
  std::vector<std::string> fulltext;
  std::vector<std::string> bm25;
  std::vector<std::string> spatial;
  std::vector<std::string> vector;
  std::vector<std::vector<std::string>> search;
  // "{kind}:{field}" -> index format version. Ordered, so writes are stable.
  std::map<std::string, uint32_t> build_versions;

  friend bool operator==(const IndexHint&, const IndexHint&) = default;
};

// The declarations of a new table: hash = ["_key"], everything else empty.
IndexHint index_hint_with_key();

struct TableSchema {
  std::string collection;
  std::vector<FieldDef> fields;
  IndexHint indexes;

  friend bool operator==(const TableSchema&, const TableSchema&) = default;
};

namespace alter {
struct AddColumn { FieldDef def; friend bool operator==(const AddColumn&, const AddColumn&) = default; };
struct DropColumn {
  std::string name;
  bool if_exists = false;
  friend bool operator==(const DropColumn&, const DropColumn&) = default;
};
struct RenameColumn {
  std::string old_name;
  std::string new_name;
  friend bool operator==(const RenameColumn&, const RenameColumn&) = default;
};
struct RenameTable { std::string new_name; friend bool operator==(const RenameTable&, const RenameTable&) = default; };
struct AlterColumnType {
  std::string name;
  FieldType ty = FieldType::Text;
  friend bool operator==(const AlterColumnType&, const AlterColumnType&) = default;
};
}  // namespace alter

enum class AlterTableOpKind : uint8_t {
  AddColumn = 0, DropColumn = 1, RenameColumn = 2, RenameTable = 3, AlterColumnType = 4,
};

using AlterTableOpVariant = std::variant<alter::AddColumn, alter::DropColumn, alter::RenameColumn,
                                         alter::RenameTable, alter::AlterColumnType>;

struct AlterTableOp : AlterTableOpVariant {
  using VariantBase = AlterTableOpVariant;
  using AlterTableOpVariant::AlterTableOpVariant;
  using AlterTableOpVariant::operator=;
  AlterTableOpKind kind() const noexcept { return static_cast<AlterTableOpKind>(index()); }
};

// ---- writers: append compact JSON to `out`; they cannot fail ----------------
void serialize_gen_expr(std::string& out, const GenExpr& e);
void serialize_field_def(std::string& out, const FieldDef& f);
void serialize_index_hint(std::string& out, const IndexHint& h);
void serialize_table_schema(std::string& out, const TableSchema& s);
// The `op_json` text of an alter_table log entry.
std::string alter_table_op_json(const AlterTableOp& op);

// ---- readers: object or array form; throw json::Error ---------------------------
// Positioned in a larger document (a snapshot's schema list, a buffered
// ALTER TABLE member): read one value and leave the reader after it.
FieldType read_field_type(json::Reader& r);
GenExpr read_gen_expr(json::Reader& r);
FieldDef read_field_def(json::Reader& r);
IndexHint read_index_hint(json::Reader& r);
TableSchema read_table_schema(json::Reader& r);
// Whole documents (a create_table `schema_json`, an alter_table `op_json`):
// nothing but whitespace may follow the record.
TableSchema parse_table_schema(std::string_view text);
AlterTableOp parse_alter_table_op(std::string_view text);

}  // namespace quvelon
