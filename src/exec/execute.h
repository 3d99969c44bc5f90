// The statement executor's shared pieces: the column rules of table schemas,
// the error conversions of the statement arms, and the arms themselves as the
// dispatcher (execute.cpp) calls them.
//
// Every arm runs under the caller's exclusive use of the engine, consumes its
// statement, and answers the rows affected or throws EngineError. The arms of
// multi-item statements open a bulk scope (and defer the index upkeep) for
// their duration and give back the state they found on every way out, as
// `BatchFrame` does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/index_declarations.h"
#include "util/error.h"
#include "records/schema.h"
#include "sql/statement.h"
#include "storage/wal_entry.h"
#include "util/json/value.h"

namespace quvelon {

// ---- column rules (exec/statement_columns.cpp) --------------------------------

// The type names of messages ("Integer") and of DDL text and SHOW ("INTEGER").
std::string_view field_type_message_name(FieldType t) noexcept;
std::string_view field_type_sql_name(FieldType t) noexcept;

// Refuses the first declared column whose non-null value in `doc` has a kind
// the column's type does not accept: "field '{}': expected {}, got {}". A
// document that is not an object passes.
void check_doc_types(const std::vector<FieldDef>& columns, const JsonValue& doc);
// The same rule for assignments; names that are not columns pass.
void check_row_types(const std::vector<FieldDef>& columns,
                     const std::vector<std::pair<std::string, JsonValue>>& assignments);
void check_row_types(const std::vector<FieldDef>& columns, const std::vector<Assignment>& sets);

// The value to store under column `name`: a whole number held as a float
// becomes an integer in an INTEGER column (number literals read as floats,
// and 1965 must stay 1965 on every write road); anything else is unchanged.
JsonValue column_value(const std::vector<FieldDef>& columns, std::string_view name, JsonValue v);

// The text of a generated column over a document.
std::string evaluate_gen_expr(const GenExpr& e, const JsonValue& doc);

// Each element as an f32, or nothing at the first non-number.
std::optional<std::vector<float>> collect_f32_vector(const json::Array& values);
// A non-empty array of numbers only.
bool is_vector_like(const JsonValue& v);

// EngineError::InvalidValue from a JSON reader error ("{} at line {} column {}")
// or from a refusal of the store (its text).
EngineError json_error_to_engine_error(const json::Error& e);
EngineError store_error_to_engine_error(const std::exception& e);

// The column rules of one INSERT row against a schema: GEO arrays back into
// the document, UUID defaults, generated columns (when `generated`), the key
// from `_key` when the slug is empty, then the type check and the integers of
// INTEGER columns (`column_value`). `doc_text` is the
// parser's document; the result is the document to store.
JsonValue apply_column_rules(const TableSchema& schema, std::string_view collection,
                             std::string& slug, std::string_view doc_text,
                             std::vector<std::pair<std::string, std::vector<float>>>& vectors,
                             bool generated);

// ---- batch frame -----------------------------------------------------------------

// Opens a bulk scope (and, for the full form, defers the index upkeep) for
// a multi-item statement or a COMMIT. Closing it, by `finish` on success or
// by the destructor after an error, closes the scope (the outermost one
// forces the log to disk once, so what was applied before an error is
// durable too; a failed sync on the error path has poisoned the engine and
// the error on its way out is the one reported) and runs the deferred upkeep
// unless an enclosing frame deferred it already. The flags end as the frame
// found them. The frame is a batch call: a failed write or sync of the files
// inside it, the closing sync included, takes the whole statement back
// (BatchCall), except inside or as a COMMIT.
class BatchFrame {
 public:
  // `take_back` false: a COMMIT, whose statements stay as they ran when one
  // fails (see BatchCall).
  BatchFrame(Engine& engine, bool full, bool take_back = true);
  ~BatchFrame();
  void finish();
  BatchFrame(const BatchFrame&) = delete;
  BatchFrame& operator=(const BatchFrame&) = delete;

 private:
  Engine& engine_;
  // Ends last: a failure the closing sync meets is taken back too.
  BatchCall call_;
  std::optional<DeferredIndexUpkeep> upkeep_;
  bool done_ = false;
};

// Rebuilds the HNSW graph of every touched field that some table schema
// declares under `vector` (Cosine, the field's recorded parameters or the
// defaults); results dropped.
void rebuild_declared_hnsw(Engine& engine, const std::vector<std::string>& fields);
// Refuses a row's vector values when one holds a NaN or infinite component
// (EngineError::InvalidValue, the text of `non_finite_vector_error`). The arms
// call it before they log or store anything of the row.
void check_finite_vectors(const std::vector<std::pair<std::string, std::vector<float>>>& vectors);
// Stores a vector of a multi-row statement: logged, kept in the store, no
// graph work (the statement rebuilds once at its end).
void store_batch_vector(Engine& engine, std::string_view slug, std::string_view field,
                        const std::vector<float>& data);

// ---- dispatch and arms ----------------------------------------------------------------

// The one dispatcher of statements (execute.cpp): control statements run at
// once, the others are queued while a transaction is open (answering 0) and
// run through their arm otherwise.
uint64_t exec_statement(Engine& engine, Statement statement);

uint64_t exec_insert(Engine& engine, stmt::Insert s);
uint64_t exec_insert_many(Engine& engine, stmt::InsertMany s);
uint64_t exec_update(Engine& engine, stmt::Update s);
uint64_t exec_delete(Engine& engine, stmt::Delete s);
uint64_t exec_insert_edges(Engine& engine, stmt::InsertEdges s);
uint64_t exec_delete_edges(Engine& engine, stmt::DeleteEdges s);
uint64_t exec_update_edges(Engine& engine, stmt::UpdateEdges s);
uint64_t exec_match_insert_edges(Engine& engine, stmt::MatchInsertEdges s);
uint64_t exec_create_table(Engine& engine, stmt::CreateTable s);
uint64_t exec_drop_table(Engine& engine, stmt::DropTable s);
uint64_t exec_alter_table(Engine& engine, stmt::AlterTable s);
uint64_t exec_create_index(Engine& engine, stmt::CreateIndex s);
uint64_t exec_reindex(Engine& engine, stmt::Reindex s);
uint64_t exec_drop_index(Engine& engine, stmt::DropIndex s);
uint64_t exec_create_view(Engine& engine, stmt::CreateMaterializedView s);
uint64_t exec_refresh_view(Engine& engine, stmt::RefreshMaterializedView s);

// ---- the unlogged halves that log replay calls too ----------------------------------

// Deletes every node of the collection with its schema, search index and
// field indexes; answers the number of nodes deleted. Logs nothing.
uint64_t apply_drop_table(Engine& engine, std::string_view table);
// Applies one ALTER TABLE change; answers the rows affected. Logs nothing.
uint64_t apply_alter_table(Engine& engine, std::string_view table, const AlterTableOp& op);
// The fast path of UPDATE: splices the assignments and `_updated_unix` into
// each selected node's stored text, stores, then logs (by `wal_mode`).
uint64_t apply_update(Engine& engine, const Pipeline& steps,
                      const std::vector<Assignment>& assignments, int64_t now_ms);

// Index rebuilds over the tables that still declare the field: engine/index_declarations.h.

// ---- the replay of the statement entries of the log (exec/wal_apply_statements.cpp) ----
// The engine's log replay reaches them through the statement layer's entries
// (engine/statement_entries.h). Each may throw; the replay drops the error.
// `method` is the number wal_index_method gave.
void replay_create_table(Engine& engine, wal::CreateTable& entry);
void replay_create_index(Engine& engine, wal::CreateIndex& entry, uint8_t method);
void replay_drop_table(Engine& engine, wal::DropTable& entry);
void replay_drop_index(Engine& engine, wal::DropIndex& entry, uint8_t method);
void replay_alter_table(Engine& engine, wal::AlterTable& entry);
void replay_update(Engine& engine, wal::Update& entry);

// ---- descriptions (exec/statement_show.cpp) -----------------------------------------

// The one-line CREATE TABLE text of a declared schema, or nothing.
std::optional<std::string> schema_ddl_text(const Engine& engine, std::string_view collection);

}  // namespace quvelon
