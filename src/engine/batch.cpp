// Batch writes: the rows of a multi-row INSERT, and the closing work of batch
// and bulk writes (one log sync per batch and the index upkeep that the batch
// queued).
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "storage/wal_entry.h"
#include "util/json/value.h"

namespace quvelon {

namespace {

int64_t stamp_now(const std::optional<int64_t>& batch_time) {
  if (batch_time) return *batch_time;
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

uint64_t Engine::insert_rows(std::vector<std::pair<std::string, json::Value>> rows) {
  refuse_if_read_only();
  if (rows.empty()) return 0;
  const json::Value stamp(static_cast<long long>(stamp_now(batch_time)));

  // Every row is checked and its final text built before anything is logged,
  // so a refused row leaves the whole call unwritten.
  std::vector<WalEntry> puts;
  puts.reserve(rows.size());
  // Two rows of the call may collide with each other as well as with a node.
  absl::flat_hash_map<uint64_t, std::string_view> batch_slugs;
  auto refuse_collision = [](std::string_view slug, std::string_view other, uint64_t id) {
    throw IoError(IoErrorKind::AlreadyExists, "hash collision: '" + std::string(slug) +
                                                  "' and existing '" + std::string(other) +
                                                  "' both hash to " + std::to_string(id));
  };
  for (auto& [slug, doc] : rows) {
    const uint64_t id = id_of(slug);
    if (const auto [it, fresh] = batch_slugs.try_emplace(id, slug); !fresh && it->second != slug)
      refuse_collision(slug, it->second, id);
    std::optional<json::Value> kept_created;
    if (const std::optional<NodeData> existing = node_by_id(id)) {
      if (existing->slug != slug) refuse_collision(slug, existing->slug, id);
      if (auto old = decode_payload(existing->payload_offset, existing->payload_len)) {
        if (const json::Value* c = old->find("_created_unix")) kept_created = *c;
      }
    }
    if (!doc.is_object()) throw IoError(IoErrorKind::InvalidData, "payload must be a JSON object");
    if (!doc.contains("_id")) doc.set("_id", json::Value(slug));
    if (!doc.contains("_key")) {
      const size_t slash = slug.find('/');
      doc.set("_key", json::Value(slash == std::string::npos ? slug : slug.substr(slash + 1)));
    }
    if (kept_created) doc.set("_created_unix", std::move(*kept_created));
    else if (!doc.contains("_created_unix")) doc.set("_created_unix", stamp);
    doc.set("_updated_unix", stamp);
    std::string text = payload_value_to_json(doc);
    if (text.size() > kMaxPayloadLen) {
      throw IoError(IoErrorKind::InvalidInput,
                    "payload of " + std::to_string(text.size()) + " bytes exceeds the limit of " +
                        std::to_string(kMaxPayloadLen) + " bytes");
    }
    puts.emplace_back(wal::Put{slug, std::move(text)});
  }

  // Payloads first (unreferenced bytes until the records point there; a
  // failed write poisons the engine before anything is logged), then the log,
  // then memory.
  std::vector<PayloadLocation> places;
  places.reserve(puts.size());
  for (const WalEntry& put : puts) places.push_back(store_payload(std::get<wal::Put>(put).payload));
  // The batch is forced to disk by the sink unless a bulk scope is open.
  if (wal) wal->append_batch(puts, "quvelon: WAL batch append failed");
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& put = std::get<wal::Put>(puts[i]);
    put_node(rows[i].first, put.payload, rows[i].second, StampMode::Keep, places[i]);
  }
  return rows.size();
}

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
