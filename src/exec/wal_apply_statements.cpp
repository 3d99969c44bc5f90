// Replay of the log entries whose operations belong to the statement
// executor: tables, indexes, ALTER TABLE and the logical UPDATE. Replay calls
// these with `replaying` set and no log sink installed, and drops whatever
// they throw (engine/files/wal_replay.h); each reads its JSON texts whole (only
// whitespace may follow) and skips the entry when they do not read.
#include <string>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "exec/execute.h"
#include "plan/plan_json.h"
#include "records/schema.h"
#include "sql/statement.h"
#include "engine/files/wal_replay.h"
#include "util/json/value.h"

namespace quvelon {

void replay_create_table(Engine& engine, wal::CreateTable& entry) {
  TableSchema schema = parse_table_schema(entry.schema_json);
  // Stored under the name inside the schema; the entry's own name is not used.
  std::string name = schema.collection;
  engine.set_table_schema(std::move(name), std::move(schema));
}

void replay_create_index(Engine& engine, wal::CreateIndex& entry, uint8_t method) {
  engine.create_index(entry.collection, static_cast<IndexMethod>(method), entry.fields);
}

void replay_drop_table(Engine& engine, wal::DropTable& entry) {
  apply_drop_table(engine, entry.collection);
}

void replay_drop_index(Engine& engine, wal::DropIndex& entry, uint8_t method) {
  engine.drop_index(entry.collection, static_cast<IndexMethod>(method), entry.field);
}

void replay_alter_table(Engine& engine, wal::AlterTable& entry) {
  apply_alter_table(engine, entry.collection, parse_alter_table_op(entry.op_json));
}

void replay_update(Engine& engine, wal::Update& entry) {
  const Pipeline steps = parse_pipeline(entry.steps_json);
  json::Value pairs = json::parse(entry.updates_json);
  if (!pairs.is_array()) return;
  std::vector<Assignment> assignments;
  assignments.reserve(pairs.as_array().size());
  for (json::Value& pair : pairs.as_array()) {
    if (!pair.is_array() || pair.as_array().size() != 2 || !pair.as_array()[0].is_string()) return;
    assignments.push_back(
        Assignment{std::move(pair.as_array()[0].as_string()), std::move(pair.as_array()[1])});
  }
  // The logged time: the nodes get the stamps the UPDATE first gave them.
  apply_update(engine, steps, assignments, entry.now_ms);
}

}  // namespace quvelon
