// The closing work of batch and bulk writes: one log sync per batch and the
// index upkeep that the batch queued.
#include <string>
#include <utility>
#include <vector>

#include "engine/engine.h"

namespace quvelon {

void WalSink::sync() { throw Panic("quvelon: WAL fsync failed — this log cannot sync"); }

void Engine::sync_wal() {
  if (!wal || skip_log_sync) return;
  wal->sync();
}

void Engine::flush_index_upkeep() {
  // Take the queues first: a rebuild may itself look at `defer_index`.
  std::vector<std::string> bm25(pending_bm25_fields.begin(), pending_bm25_fields.end());
  std::vector<std::string> gin(pending_gin_fields.begin(), pending_gin_fields.end());
  std::vector<std::string> search(pending_search_collections.begin(),
                                  pending_search_collections.end());
  pending_bm25_fields.clear();
  pending_gin_fields.clear();
  pending_search_collections.clear();
  defer_index = 0;
  for (const std::string& field : bm25) create_bm25_index(field);
  for (const std::string& field : gin) create_gin_index(field);
  for (const std::string& collection : search) rebuild_collection_search(collection);
}

}  // namespace quvelon
