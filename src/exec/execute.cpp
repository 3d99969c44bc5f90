// The statement entry: parsing, the dispatcher over the statement variants,
// the transaction queue (BEGIN, COMMIT, ROLLBACK), the control statements
// (COMPACT, SET WAL_*), and the batch frame of multi-item statements.
//
// A transaction is a queue in memory: statements wait there unexecuted until
// COMMIT runs them in order between a `txn_begin` and a `txn_end` entry. A
// statement that fails at COMMIT ends it: the statements before it stay
// applied and logged inside the closed bracket, the ones after it are
// dropped, and the error is returned. A crash before `txn_end` reaches the
// log leaves an open bracket, which replay discards whole.
#include "exec/execute.h"

#include <exception>
#include <utility>

namespace quvelon {

// The queue of the open transaction, kept by the engine (`Engine::transaction`).
struct TxnQueue final : EngineAttachment {
  std::vector<Statement> statements;
};

namespace {

// Ends the open transaction and hands over its queued statements in order;
// nothing when no transaction is open.
std::optional<std::vector<Statement>> take_transaction(Engine& engine) {
  std::unique_ptr<EngineAttachment> queue = engine.take_transaction();
  if (!queue) return std::nullopt;
  return std::move(static_cast<TxnQueue&>(*queue).statements);
}

}  // namespace

// ---- batch frame ---------------------------------------------------------------------

BatchFrame::BatchFrame(Engine& engine, bool full, bool take_back)
    : engine_(engine), call_(engine, take_back) {
  engine_.begin_bulk();
  if (full) upkeep_.emplace(engine_);
}

void BatchFrame::finish() {
  done_ = true;
  engine_.close_bulk();
  if (upkeep_) upkeep_->finish();
}

BatchFrame::~BatchFrame() {
  if (done_) return;
  // The error path ends like success: what was applied before the error is
  // forced to disk too. A failed sync has poisoned the engine by now; the
  // error on its way out is the one reported.
  done_ = true;
  try {
    engine_.close_bulk();
  } catch (...) {
  }
  // `upkeep_` runs the queued upkeep as it goes.
}

// ---- entry and dispatch -----------------------------------------------------------------

namespace {

uint64_t exec_commit(Engine& engine) {
  std::optional<std::vector<Statement>> taken = take_transaction(engine);
  if (!taken) throw EngineError::transaction("COMMIT without an active transaction");
  std::vector<Statement> queued = std::move(*taken);
  // The frame keeps the whole COMMIT one bulk scope (one sync, no automatic
  // compaction between its statements) and gives back the flags it found on
  // every way out.
  BatchFrame frame(engine, true, false);
  if (engine.wal()) engine.wal()->append_txn_begin();
  uint64_t sum = 0;
  std::exception_ptr failure;
  for (Statement& st : queued) {
    try {
      sum += exec_statement(engine, std::move(st));
    } catch (...) {
      failure = std::current_exception();
      break;
    }
  }
  // Every way out closes the bracket, or a later write would fall inside it
  // and be dropped by the next replay. A poisoned engine can write nothing
  // more; its open bracket is discarded by the replay that the reopen runs.
  if (engine.poisoned() && failure) std::rethrow_exception(failure);
  if (engine.wal()) engine.wal()->append_txn_end();
  frame.finish();
  if (failure) std::rethrow_exception(failure);
  return sum;
}

uint64_t exec_compact(Engine& engine, std::string_view what) {
  try {
    engine.compact();
  } catch (const IoError& e) {
    throw EngineError::transaction(std::string(what) + " failed: " + e.what());
  }
  return 0;
}

}  // namespace

uint64_t exec_statement(Engine& engine, Statement statement) {
  if (statement.is_data()) engine.refuse_if_read_only();
  if (statement.is_data() && engine.in_transaction()) {
    static_cast<TxnQueue*>(engine.transaction())->statements.push_back(std::move(statement));
    return 0;
  }
  switch (statement.kind()) {
    case StatementKind::Insert:
      return exec_insert(engine, std::get<stmt::Insert>(std::move(statement)));
    case StatementKind::Delete:
      return exec_delete(engine, std::get<stmt::Delete>(std::move(statement)));
    case StatementKind::Update:
      return exec_update(engine, std::get<stmt::Update>(std::move(statement)));
    case StatementKind::InsertMany:
      return exec_insert_many(engine, std::get<stmt::InsertMany>(std::move(statement)));
    case StatementKind::InsertEdges:
      return exec_insert_edges(engine, std::get<stmt::InsertEdges>(std::move(statement)));
    case StatementKind::DeleteEdges:
      return exec_delete_edges(engine, std::get<stmt::DeleteEdges>(std::move(statement)));
    case StatementKind::UpdateEdges:
      return exec_update_edges(engine, std::get<stmt::UpdateEdges>(std::move(statement)));
    case StatementKind::MatchInsertEdges:
      return exec_match_insert_edges(engine,
                                     std::get<stmt::MatchInsertEdges>(std::move(statement)));
    case StatementKind::CreateTable:
      return exec_create_table(engine, std::get<stmt::CreateTable>(std::move(statement)));
    case StatementKind::CreateIndex:
      return exec_create_index(engine, std::get<stmt::CreateIndex>(std::move(statement)));
    case StatementKind::CreateMaterializedView:
      return exec_create_view(engine,
                              std::get<stmt::CreateMaterializedView>(std::move(statement)));
    case StatementKind::RefreshMaterializedView:
      return exec_refresh_view(engine,
                               std::get<stmt::RefreshMaterializedView>(std::move(statement)));
    case StatementKind::DropTable:
      return exec_drop_table(engine, std::get<stmt::DropTable>(std::move(statement)));
    case StatementKind::DropIndex:
      return exec_drop_index(engine, std::get<stmt::DropIndex>(std::move(statement)));
    case StatementKind::AlterTable:
      return exec_alter_table(engine, std::get<stmt::AlterTable>(std::move(statement)));
    case StatementKind::Reindex:
      return exec_reindex(engine, std::get<stmt::Reindex>(std::move(statement)));
    case StatementKind::Begin:
      if (engine.in_transaction())
        throw EngineError::transaction(
            "BEGIN inside an active transaction (nested BEGIN not supported)");
      engine.set_transaction(std::make_unique<TxnQueue>());
      return 0;
    case StatementKind::Commit:
      return exec_commit(engine);
    case StatementKind::Rollback:
      if (!engine.in_transaction())
        throw EngineError::transaction("ROLLBACK without an active transaction");
      engine.set_transaction(nullptr);
      return 0;
    case StatementKind::Compact:
      return exec_compact(engine, "COMPACT");
    case StatementKind::SetWalFormat:
      engine.set_wal_format(static_cast<uint8_t>(std::get<stmt::SetWalFormat>(statement).format));
      return exec_compact(engine, "SET WAL_FORMAT");
    case StatementKind::SetWalMode:
      engine.set_wal_mode(static_cast<uint8_t>(std::get<stmt::SetWalMode>(statement).mode));
      return 0;
    case StatementKind::SetWalSync:
      engine.set_wal_sync(static_cast<uint8_t>(std::get<stmt::SetWalSync>(statement).sync));
      return 0;
  }
  throw Panic("statement variant out of range");
}

// ---- pieces shared by the multi-row arms ---------------------------------------------------

void check_finite_vectors(const std::vector<std::pair<std::string, std::vector<float>>>& vectors) {
  for (const auto& [field, data] : vectors)
    if (auto refusal = non_finite_vector_error(field, data))
      throw EngineError::invalid_value(std::move(*refusal));
}

void store_batch_vector(Engine& engine, std::string_view slug, std::string_view field,
                        const std::vector<float>& data) {
  if (engine.wal()) engine.wal()->append_put_vector(slug, field, data);
  const uint64_t id = engine.id_of(slug);
  engine.note_unstored_end(slug, id);
  engine.store_vector(field, id, data);
}

void rebuild_declared_hnsw(Engine& engine, const std::vector<std::string>& fields) {
  for (const std::string& field : fields) {
    if (!engine.vector_field_declared(field)) continue;
    Engine::HnswParams params;
    if (const auto it = engine.hnsw_params().find(field); it != engine.hnsw_params().end())
      params = it->second;
    (void)engine.hnsw_build(field, params.m, params.ef_construction, engine.hnsw_metric_of(field));
  }
}

}  // namespace quvelon
