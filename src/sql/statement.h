// Statements: what `execute` text becomes. `parse_statement` is the one entry
// for mutating SQL; the statement executor runs the `Statement` it returns.
//
//   CREATE MATERIALIZED VIEW v [AUTOINDEX] AS query    (recognised on raw words)
//   REFRESH [MATERIALIZED] VIEW v
//   INSERT INTO t (cols) VALUES (...), ...             node rows      statement_node.cpp
//   UPDATE t SET f = v, ... [WHERE ...]                node update
//   DELETE FROM t|ALL [WHERE ...]                      node delete
//   INSERT ('a')-[:t {k: v}]->('b'), ...               edges          statement_edge.cpp
//   DELETE ('a')-[:t {k: v}]->('b'), ...
//   UPDATE ('a')-[:t]->('b') SET k = v, ... [WHERE k = v AND ...]
//   MATCH (p:c) [WHERE p.f op v AND ...] INSERT (p)-[:t {..}]->(c/k)
//   CREATE TABLE / CREATE INDEX / ALTER TABLE         schemas        statement_ddl.cpp
//   DROP TABLE|INDEX, REINDEX, SET WAL_*, BEGIN, COMMIT, ROLLBACK, COMPACT
//                                                      statement.cpp
//
// Every statement parsed from tokens must consume its whole text: a word left
// over (a misspelt WHERE, a missing comma between edges) is an error, never a
// shorter statement that does more than was asked. The first error ends the
// parse; nothing partial is returned. Bound parameters are data: a string
// parameter is stored as the string it is.
//
// The variant order of `Statement` is pinned: the executor queues variants
// 0..15 (data statements) inside a transaction and runs 16..22 (control) at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "plan/step.h"
#include "records/schema.h"
#include "storage/wal_options.h"
#include "util/json/value.h"

namespace quvelon {

// `IndexMethod`, the method of CREATE INDEX, DROP INDEX and REINDEX: records/schema.h.

// One inserted node, ready for the executor.
struct NodeRow {
  // "{collection}/{_key}"; empty when the row had no _key column (the
  // executor refuses such a row).
  std::string slug;
  // Compact JSON object, keys sorted.
  std::string payload;
  // Columns whose value was a list of numbers, in column order; not in payload.
  std::vector<std::pair<std::string, std::vector<float>>> vectors;
};

// One SET item of a node UPDATE.
struct Assignment {
  std::string field;
  JsonValue value;
};

struct EdgeInsert {
  std::string from;
  std::string to;
  std::string edge_type;
  // Compact JSON object text; absent when no block or an empty one was written.
  std::optional<std::string> meta;
};

struct EdgeDelete {
  std::string from;
  std::string to;
  std::string edge_type;
  // The property block as an object; present whenever a block was written.
  std::optional<JsonValue> props;
};

namespace stmt {
struct Insert { std::string collection; NodeRow row; };
struct Delete { Pipeline steps; };
struct Update { Pipeline steps; std::vector<Assignment> assignments; };
struct InsertMany { std::string collection; std::vector<NodeRow> rows; };
struct InsertEdges { std::vector<EdgeInsert> edges; };
struct DeleteEdges { std::vector<EdgeDelete> edges; };
struct UpdateEdges {
  std::string from;
  std::string to;
  std::string edge_type;
  std::vector<std::pair<std::string, JsonValue>> sets;
  std::optional<JsonValue> props;
};
struct MatchInsertEdges {
  Pipeline steps;
  std::string to;
  std::string edge_type;
  std::optional<std::string> meta;
};
struct CreateTable { std::string collection; TableSchema schema; };
struct CreateIndex {
  std::string collection;
  std::vector<std::string> fields;
  std::optional<std::string> index_name;
  IndexMethod method = IndexMethod::Btree;
};
struct CreateMaterializedView { std::string name; std::string query; bool autoindex = false; };
struct RefreshMaterializedView { std::string name; };
struct DropTable { std::string collection; bool if_exists = false; };
struct DropIndex {
  std::string collection;
  std::string field;
  bool if_exists = false;
  IndexMethod method = IndexMethod::Btree;
};
struct AlterTable { std::string collection; AlterTableOp op; };
struct Reindex { std::string collection; std::vector<std::string> fields; IndexMethod method = IndexMethod::Btree; };
struct Begin {};
struct Commit {};
struct Rollback {};
struct Compact {};
struct SetWalFormat { WalFormat format = WalFormat::Json; };
struct SetWalMode { WalMode mode = WalMode::Physical; };
struct SetWalSync { WalSync sync = WalSync::Full; };
}  // namespace stmt

enum class StatementKind : uint8_t {
  Insert = 0, Delete = 1, Update = 2, InsertMany = 3, InsertEdges = 4, DeleteEdges = 5,
  UpdateEdges = 6, MatchInsertEdges = 7, CreateTable = 8, CreateIndex = 9,
  CreateMaterializedView = 10, RefreshMaterializedView = 11, DropTable = 12, DropIndex = 13,
  AlterTable = 14, Reindex = 15, Begin = 16, Commit = 17, Rollback = 18, Compact = 19,
  SetWalFormat = 20, SetWalMode = 21, SetWalSync = 22,
};

using StatementVariant =
    std::variant<stmt::Insert, stmt::Delete, stmt::Update, stmt::InsertMany, stmt::InsertEdges,
                 stmt::DeleteEdges, stmt::UpdateEdges, stmt::MatchInsertEdges, stmt::CreateTable,
                 stmt::CreateIndex, stmt::CreateMaterializedView, stmt::RefreshMaterializedView,
                 stmt::DropTable, stmt::DropIndex, stmt::AlterTable, stmt::Reindex, stmt::Begin,
                 stmt::Commit, stmt::Rollback, stmt::Compact, stmt::SetWalFormat,
                 stmt::SetWalMode, stmt::SetWalSync>;

struct Statement : StatementVariant {
  using VariantBase = StatementVariant;
  using StatementVariant::StatementVariant;
  using StatementVariant::operator=;
  StatementKind kind() const noexcept { return static_cast<StatementKind>(index()); }
  // Variants 0..15 change data or schemas and are queued inside a transaction.
  bool is_data() const noexcept { return index() <= 15; }
};

static_assert(std::variant_size_v<StatementVariant> == 23);

// ---- the entry ---------------------------------------------------------------
Statement parse_statement(std::string_view sql, std::vector<JsonValue> params);

// The collection (or variable) of the first node pattern after the word MATCH
// in a view's query text; nullopt when there is none. Never fails.
std::optional<std::string> sniff_match_var(std::string_view text);

// Byte position of the first whole-word occurrence of `word` in `text` at or
// after `from` (ASCII letters and digits are word characters).
std::optional<size_t> find_word(std::string_view text, std::string_view word, size_t from = 0);

// Whether `text` holds the word "autoindex" (ASCII case ignored) as a whole word.
bool detect_autoindex(std::string_view text);

// The SQL word of an index method, lower case ("btree").
std::string_view index_method_name(IndexMethod m) noexcept;

}  // namespace quvelon
