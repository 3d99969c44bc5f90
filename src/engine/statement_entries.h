// The statement layer as the engine reaches it: the read entries
// (`Engine::query`, `explain`, `show`, `schema_ddl`), `Engine::execute`, and
// the replay of the log's statement entries (schemas, indexes, updates).
//
// The engine knows no SQL. The layer above it (exec/) implements this
// interface once, as a static object, and installs it when the program
// starts; the engine's members of those names are thin calls through it, so
// the engine's folders call nothing above them by name. Every program that
// links the engine links the installing file too (a link option of the
// engine's library names its anchor), so an engine never runs without it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/wal_entry.h"
#include "util/hit.h"
#include "util/json/value.h"

namespace quvelon {

class Engine;
struct Token;        // sql/token.h
class PreparedRead;  // exec/prepared_read.h

class StatementEntries {
 public:
  virtual ~StatementEntries() = default;

  // The read entries, as the engine's members of the same names document them.
  virtual std::vector<Hit> query(const Engine& engine, std::string_view sql) const = 0;
  virtual std::vector<Hit> query(const Engine& engine, std::string_view sql,
                                 std::vector<json::Value> params) const = 0;
  virtual std::vector<Hit> query_tokens(const Engine& engine, std::vector<Token>&& tokens,
                                        std::vector<json::Value> params) const = 0;
  virtual std::vector<Hit> query_prepared(const Engine& engine, const PreparedRead& stmt,
                                          std::vector<json::Value> params) const = 0;
  virtual std::vector<Hit> explain(const Engine& engine, std::string_view sql,
                                   bool analyze) const = 0;
  virtual std::vector<Hit> show(const Engine& engine, std::string_view sql) const = 0;
  virtual std::optional<std::string> schema_ddl(const Engine& engine,
                                                std::string_view collection) const = 0;

  // `Engine::execute`: parses one statement and runs it.
  virtual uint64_t execute(Engine& engine, std::string_view sql,
                           std::vector<json::Value> params) const = 0;

  // The replay of the statement entries of the log (engine/files/wal_replay.cpp):
  // each applies its entry without logging it again. `method` is the index
  // method's stored number.
  virtual void replay_create_table(Engine& engine, wal::CreateTable& entry) const = 0;
  virtual void replay_create_index(Engine& engine, wal::CreateIndex& entry,
                                   uint8_t method) const = 0;
  virtual void replay_drop_table(Engine& engine, wal::DropTable& entry) const = 0;
  virtual void replay_drop_index(Engine& engine, wal::DropIndex& entry, uint8_t method) const = 0;
  virtual void replay_alter_table(Engine& engine, wal::AlterTable& entry) const = 0;
  virtual void replay_update(Engine& engine, wal::Update& entry) const = 0;
};

// Installs the statement layer (`entries` must outlive every engine: a static
// object). Called once, during the start of the program.
void install_statement_entries(const StatementEntries* entries) noexcept;

// The installed statement layer. Throws Panic when none is installed.
const StatementEntries& statement_entries();

}  // namespace quvelon
