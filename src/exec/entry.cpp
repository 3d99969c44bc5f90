// The statement layer's entries as the engine reaches them
// (engine/statement_entries.h): `DB.query`, `DB.query_prepared`, `DB.explain`,
// `DB.show`, `DB.schema_ddl` and `DB.execute`, each one call that parses,
// dispatches and finishes the rows, and the replay of the log's statement
// entries. The reads run under the caller's shared use of the engine.
//
// This file installs them when the program starts. The engine's library
// names `quvelon_statement_entries` in a link option (CMakeLists.txt), so
// every program that links the engine links this file.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/statement_entries.h"
#include "exec/execute.h"
#include "exec/explain.h"
#include "exec/prepared_read.h"
#include "exec/read_query.h"
#include "exec/statement_show.h"
#include "select/select.h"
#include "sql/query.h"
#include "sql/statement.h"
#include "sql/token.h"
#include "util/json/value.h"

namespace quvelon {

namespace {

class ExecEntries final : public StatementEntries {
 public:
  std::vector<Hit> query(const Engine& engine, std::string_view sql) const override {
    return execute_select(engine, run_query_sql(engine, sql));
  }
  std::vector<Hit> query(const Engine& engine, std::string_view sql,
                         std::vector<json::Value> params) const override {
    return execute_select(engine, query_with_params(engine, sql, std::move(params)));
  }
  std::vector<Hit> query_tokens(const Engine& engine, std::vector<Token>&& tokens,
                                std::vector<json::Value> params) const override {
    return execute_select(
        engine, run_parsed_query(engine, parse_select(std::move(tokens), std::move(params))));
  }
  std::vector<Hit> query_prepared(const Engine& engine, const PreparedRead& stmt,
                                  std::vector<json::Value> params) const override {
    return execute_select(engine, stmt.run(engine, std::move(params)));
  }
  std::vector<Hit> explain(const Engine& engine, std::string_view sql,
                           bool analyze) const override {
    return analyze ? explain_query(engine, sql) : render_plan(engine, sql);
  }
  std::vector<Hit> show(const Engine& engine, std::string_view sql) const override {
    return run_show(engine, sql);
  }
  std::optional<std::string> schema_ddl(const Engine& engine,
                                        std::string_view collection) const override {
    return schema_ddl_text(engine, collection);
  }

  uint64_t execute(Engine& engine, std::string_view sql,
                   std::vector<json::Value> params) const override {
    return exec_statement(engine, parse_statement(sql, std::move(params)));
  }

  void replay_create_table(Engine& engine, wal::CreateTable& entry) const override {
    quvelon::replay_create_table(engine, entry);
  }
  void replay_create_index(Engine& engine, wal::CreateIndex& entry,
                           uint8_t method) const override {
    quvelon::replay_create_index(engine, entry, method);
  }
  void replay_drop_table(Engine& engine, wal::DropTable& entry) const override {
    quvelon::replay_drop_table(engine, entry);
  }
  void replay_drop_index(Engine& engine, wal::DropIndex& entry, uint8_t method) const override {
    quvelon::replay_drop_index(engine, entry, method);
  }
  void replay_alter_table(Engine& engine, wal::AlterTable& entry) const override {
    quvelon::replay_alter_table(engine, entry);
  }
  void replay_update(Engine& engine, wal::Update& entry) const override {
    quvelon::replay_update(engine, entry);
  }
};

const ExecEntries exec_entries;

bool install() noexcept {
  install_statement_entries(&exec_entries);
  return true;
}

}  // namespace

// The anchor named by the engine library's link option; initialising it
// installs the entries.
extern "C" const bool quvelon_statement_entries = install();

}  // namespace quvelon
