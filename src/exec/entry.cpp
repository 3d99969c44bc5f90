// The engine's read entries: `DB.query`, `DB.query_prepared`, `DB.explain`,
// `DB.show` and `DB.schema_ddl`, each one call that parses, dispatches and
// finishes the rows. Reads only: they run under the caller's shared use of
// the engine.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "exec/execute.h"
#include "exec/explain.h"
#include "exec/prepared_read.h"
#include "exec/read_query.h"
#include "exec/statement_show.h"
#include "select/select.h"
#include "sql/query.h"
#include "sql/token.h"
#include "util/json/value.h"

namespace quvelon {

std::vector<Hit> Engine::query(std::string_view sql) const {
  return execute_select(*this, run_query_sql(*this, sql));
}

std::vector<Hit> Engine::query(std::string_view sql, std::vector<json::Value> params) const {
  return execute_select(*this, query_with_params(*this, sql, std::move(params)));
}

std::vector<Hit> Engine::query_tokens(std::vector<Token> tokens,
                                      std::vector<json::Value> params) const {
  return execute_select(*this,
                        run_parsed_query(*this, parse_select(std::move(tokens), std::move(params))));
}

std::vector<Hit> Engine::query_prepared(const PreparedRead& stmt,
                                        std::vector<json::Value> params) const {
  return execute_select(*this, stmt.run(*this, std::move(params)));
}

std::vector<Hit> Engine::explain(std::string_view sql, bool analyze) const {
  return analyze ? explain_query(*this, sql) : render_plan(*this, sql);
}

std::vector<Hit> Engine::show(std::string_view sql) const { return run_show(*this, sql); }

std::optional<std::string> Engine::schema_ddl(std::string_view collection) const {
  return schema_ddl_text(*this, collection);
}

}  // namespace quvelon
