// The engine's entry for read queries: SQL text (with or without parameters) to the
// `SelectInput` that `execute_select` (select.h) finishes into rows.
//
// A SELECT over collections is handed on unrun. The MATCH forms (MATCH, MATCH UNION with
// its rows deduplicated, MATCH SHORTEST) run here, in the graph pattern executor, and their
// finished rows travel in the `SelectInput`; a FROM list of several sources runs as a join
// (match/join.h). SHOW text goes to `run_show` (statement_show.h).
#pragma once

#include <string_view>
#include <vector>

#include "select/select.h"
#include "sql/query.h"
#include "util/json/value.h"

namespace quvelon {

class Engine;

// `DB.query` without parameters: the SHOW test on the first word, then parse and dispatch.
SelectInput run_query_sql(const Engine& engine, std::string_view sql);

// `DB.query` with parameters: parse with the list bound to $1, $2, ...; no SHOW test.
SelectInput query_with_params(const Engine& engine, std::string_view sql,
                              std::vector<JsonValue> params);

// Turns a parsed query into the select executor's input.
SelectInput run_parsed_query(const Engine& engine, ParsedQuery query);

// True when the first word of `sql` (after leading white space) is SHOW in any case.
bool is_show_text(std::string_view sql) noexcept;

}  // namespace quvelon
