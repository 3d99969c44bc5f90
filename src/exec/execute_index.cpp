// CREATE INDEX, REINDEX and DROP INDEX: each logs its entry and changes the
// declarations through the engine (engine/index_declarations.cpp), which
// builds, drops or rebuilds the structures behind them.
#include "exec/execute.h"

namespace quvelon {

uint64_t exec_create_index(Engine& engine, stmt::CreateIndex s) {
  if (engine.wal())
    engine.wal()->append_create_index(s.collection, index_method_name(s.method), s.fields);
  engine.create_index(s.collection, s.method, s.fields);
  return 1;
}

uint64_t exec_reindex(Engine& engine, stmt::Reindex s) {
  engine.create_index(s.collection, s.method, s.fields);
  return 1;
}

uint64_t exec_drop_index(Engine& engine, stmt::DropIndex s) {
  if (engine.drop_index(s.collection, s.method, s.field)) {
    if (engine.wal()) engine.wal()->append_drop_index(s.collection, index_method_name(s.method), s.field);
    return 1;
  }
  if (s.if_exists) return 0;
  throw EngineError::invalid_value("index on '" + s.field + "' does not exist for table '" +
                                   s.collection + "'");
}

}  // namespace quvelon
