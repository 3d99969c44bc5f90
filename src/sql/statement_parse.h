// The statement sub-parsers behind `parse_statement` (sql/statement.h), shared
// by the entry and its tests. Each takes the parser cursor at the token its
// comment names, reads its statement's clauses and leaves the cursor on the
// first token it did not use; the entry then requires the end of the text.
// All throw EngineError; nothing partial is returned.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sql/condition.h"
#include "sql/literal.h"
#include "sql/parser.h"
#include "sql/statement.h"

namespace quvelon {

// Most rows of one INSERT.
inline constexpr size_t kMaxInsertRows = 1000000;

// Open arrays and objects a stored pipeline may need: the plan JSON reader that
// reads a logged UPDATE back refuses deeper text.
inline constexpr int kMaxStoredPipelineDepth = 127;

// ---- node statements (statement_node.cpp) -------------------------------------
// name | public.name (schema compared ASCII case-insensitively); SchemaNotFound.
std::string parse_table_name(Parser& p);

// One INSERT value with where it came from: JSON-looking strings are read as
// JSON only when written in the SQL text.
struct InsertValue {
  JsonValue value;
  LiteralOrigin origin = LiteralOrigin::Text;
};

struct InsertValues {
  std::string collection;
  std::vector<std::string> columns;
  std::vector<std::vector<InsertValue>> rows;
};

// At INTO (INSERT consumed).
InsertValues parse_insert(Parser& p);
Statement build_insert_statement(InsertValues v);
NodeRow build_node_row(std::string_view collection, const std::vector<std::string>& columns,
                       std::vector<InsertValue> values);

struct ParsedDelete {
  bool all = false;
  std::string collection;
  std::vector<Cond> conditions;
};
// At FROM (DELETE consumed).
ParsedDelete parse_delete(Parser& p);
Pipeline build_delete_steps(ParsedDelete d);

struct ParsedUpdate {
  std::string collection;
  std::vector<Assignment> assignments;
  std::vector<Cond> conditions;
};
// At UPDATE.
ParsedUpdate parse_update(Parser& p);
Statement build_update_statement(ParsedUpdate u);

// One (the node of collection/_key) when a top-level condition is _key = 'text',
// else Collection; then every other condition compiled in order.
Pipeline target_steps(std::string_view collection, std::vector<Cond> conditions);

// InvalidValue when `steps` written as JSON would open more than
// kMaxStoredPipelineDepth arrays and objects.
void check_stored_pipeline_depth(const Pipeline& steps);

// ---- edge statements (statement_edge.cpp) -------------------------------------
// At the "(" after INSERT / DELETE.
std::vector<EdgeInsert> parse_insert_edge(Parser& p);
std::vector<EdgeDelete> parse_delete_edge(Parser& p);
// At UPDATE.
stmt::UpdateEdges parse_update_edge(Parser& p);

// ---- schemas (statement_ddl.cpp) ----------------------------------------------
// At the token after CREATE.
TableSchema parse_create_table(Parser& p);
// At INDEX.
stmt::CreateIndex parse_create_index(Parser& p);
// At the token after ALTER.
stmt::AlterTable parse_alter_table(Parser& p);
FieldType parse_column_type(Parser& p);
// The SQL words, matched as the Parts of the dialect say: upper-cased for
// DROP INDEX, lower-cased for CREATE INDEX and REINDEX.
IndexMethod parse_index_method_lower(Parser& p);
IndexMethod parse_index_method_upper(Parser& p);

// ---- MATCH ... INSERT (statement_match.cpp) -----------------------------------
// At MATCH.
stmt::MatchInsertEdges parse_match_insert(Parser& p);

}  // namespace quvelon
