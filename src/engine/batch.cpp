// Batch writes: the rows of a multi-row INSERT and `link_many` (`put_many`
// has a file of its own, put_many.cpp), and the closing work of batch and
// bulk writes (one log sync per batch and the index upkeep that the batch
// queued).
#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/files/open.h"
#include "engine/write_calls.h"
#include "storage/wal_entry.h"
#include "util/interrupt.h"
#include "util/json/value.h"
#include "util/prefetch.h"
#include "util/seahash.h"

namespace quvelon {

namespace {

int64_t stamp_now(const std::optional<int64_t>& batch_time) {
  return batch_time ? *batch_time : wall_clock_ms();
}

// The places of a batch's distinct link ends by node id: linear probing over a table at
// most half full. (A hash map of the library would do, but its prefetch does not survive
// the compiler, and the table is the cost of a long batch.)
class EndPlaces {
 public:
  EndPlaces() : cells_(kFirstSize) {}

  void prefetch(uint64_t id) const { prefetch_line(&cells_[index_of(id)]); }

  // The place of `id` and false, or, for an id not met before, `next` (now its place)
  // and true.
  std::pair<uint32_t, bool> find_or_add(uint64_t id, uint32_t next) {
    if (2 * (count_ + 1) > cells_.size()) grow();
    for (size_t i = index_of(id);; i = (i + 1) & (cells_.size() - 1)) {
      Cell& c = cells_[i];
      if (c.place == kEmpty) {
        c = Cell{id, next};
        ++count_;
        return {next, true};
      }
      if (c.id == id) return {c.place, false};
    }
  }

  void clear() {
    std::fill(cells_.begin(), cells_.end(), Cell{});
    count_ = 0;
  }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  static constexpr size_t kFirstSize = 1024;  // a power of two, as every size after it
  struct Cell {
    uint64_t id = 0;
    uint32_t place = kEmpty;
  };

  // The ids are hashes, but an engine may be given a weaker id function: the id is mixed.
  size_t index_of(uint64_t id) const {
    return static_cast<size_t>((id * 0x9E3779B97F4A7C15ull) >> 32) & (cells_.size() - 1);
  }

  void grow() {
    std::vector<Cell> old(cells_.size() * 2);
    old.swap(cells_);
    for (const Cell& c : old) {
      if (c.place == kEmpty) continue;
      size_t i = index_of(c.id);
      while (cells_[i].place != kEmpty) i = (i + 1) & (cells_.size() - 1);
      cells_[i] = c;
    }
  }

  std::vector<Cell> cells_;
  size_t count_ = 0;
};

}  // namespace

void Engine::link_batch(std::span<const std::string_view> from_to_type) {
  const size_t n = from_to_type.size() / 3;
  if (n == 0) return;
  refuse_if_read_only();
  // Every triple is logged before any is stored; a refused entry stops the batch there,
  // and the links logged before it are stored as `link` would have stored them.
  size_t logged = n;
  std::exception_ptr refusal;
  if (WalSink* sink = wal()) {
    for (size_t i = 0; i < n; ++i) {
      try {
        sink->append_link(from_to_type[3 * i], from_to_type[3 * i + 1], from_to_type[3 * i + 2]);
      } catch (const Panic&) {
        throw;  // the batch call takes the whole call back
      } catch (...) {
        refusal = std::current_exception();
        logged = i;
        break;
      }
    }
  }
  // Each distinct end is resolved once (its id, its node hint, the note of an end that is
  // no stored node), in the order `link` meets them: the from end, then the to end, of
  // each triple in turn. A type's name is noted each time the name changes, which leaves
  // the names (and the changed types) as noting it for every link would. A very long
  // batch goes to the store in parts, so that an end's place fits its field.
  constexpr size_t kPart = size_t{1} << 24;
  // An end's id is computed some triples ahead, and its cell in the table of places
  // asked for then.
  EndPlaces place_of;
  std::vector<EdgeStore::BatchEnd> ends;
  std::vector<EdgeStore::BatchEdge> edges;
  auto end_of = [&](std::string_view slug, uint64_t id) {
    const auto [place, fresh] = place_of.find_or_add(id, static_cast<uint32_t>(ends.size()));
    if (fresh) ends.push_back(EdgeStore::BatchEnd{id, link_end(slug, id)});
    return place;
  };
  constexpr size_t kAhead = 8;
  std::array<std::pair<uint64_t, uint64_t>, kAhead> ahead{};
  auto look_ahead = [&](size_t i) {
    auto& slot = ahead[i % kAhead];
    slot = {id_of(from_to_type[3 * i]), id_of(from_to_type[3 * i + 1])};
    place_of.prefetch(slot.first);
    place_of.prefetch(slot.second);
  };
  std::optional<std::string_view> last_name;
  uint64_t last_type = 0;
  for (size_t begin = 0; begin < logged; begin += kPart) {
    const size_t end = std::min(logged, begin + kPart);
    place_of.clear();
    ends.clear();
    edges.resize(end - begin);
    for (size_t i = begin; i < std::min(end, begin + kAhead); ++i) look_ahead(i);
    for (size_t i = begin; i < end; ++i) {
      const auto [from_id, to_id] = ahead[i % kAhead];
      if (i + 2 * kAhead < end) {
        prefetch_line(from_to_type[3 * (i + 2 * kAhead)].data());
        prefetch_line(from_to_type[3 * (i + 2 * kAhead) + 1].data());
      }
      if (i + kAhead < end) look_ahead(i + kAhead);
      const std::string_view name = from_to_type[3 * i + 2];
      if (name != last_name) {
        last_name = name;
        last_type = edge_type_hash(name);
        edge_store_.note_type_name(last_type, name);
        if (!listeners_.empty()) note_changed_name(change_set_.edge_types, name);
      }
      const uint32_t from = end_of(from_to_type[3 * i], from_id);
      edges[i - begin] = EdgeStore::BatchEdge{from, end_of(from_to_type[3 * i + 1], to_id), last_type};
    }
    edge_store_.append_edges(ends, edges);
  }
  if (refusal) std::rethrow_exception(refusal);
}

void Engine::link_many(std::span<const std::string_view> from_to_type) {
  // A link_many is a bulk scope of its own, nested in any open one; its
  // batch call ends before the after-write step.
  std::optional<BatchCall> call(std::in_place, *this);
  begin_bulk();
  hold_writes();
  bool released = false;
  std::exception_ptr failure;
  try {
    try {
      link_batch(from_to_type);
    } catch (const Panic&) {
      throw;
    } catch (...) {
      failure = std::current_exception();  // the edges before it stay stored
    }
    released = true;
    release_writes();
  } catch (const Panic&) {
    if (!released) abandon_writes(*this);
    leave_bulk();
    throw;
  }
  close_bulk();
  call.reset();
  after_write();
  if (failure) std::rethrow_exception(failure);
}

uint64_t Engine::insert_rows(std::vector<std::pair<std::string, json::Value>> rows) {
  refuse_if_read_only();
  if (rows.empty()) return 0;
  const json::Value stamp(static_cast<long long>(stamp_now(batch_time_)));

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
    if (text.size() > kMaxPayloadLen)
      throw IoError(IoErrorKind::InvalidInput, payload_too_large_message(text.size()));
    puts.emplace_back(wal::Put{slug, std::move(text)});
  }

  // Payloads first (unreferenced bytes until the records point there; a
  // failed write poisons the engine before anything is logged), then the log,
  // then memory.
  std::vector<PayloadLocation> places;
  places.reserve(puts.size());
  payload_store_.hold_appends();
  try {
    for (const WalEntry& put : puts) places.push_back(store_payload(std::get<wal::Put>(put).payload));
    payload_store_.release_appends();
  } catch (...) {
    // A failed write poisons the engine (store_payload, or here for the
    // release); a scope left early still closes.
    if (places.size() == puts.size()) poison();
    else {
      try {
        payload_store_.release_appends();
      } catch (const Panic&) {
        poison();  // the first failure is the one reported
      }
    }
    throw;
  }
  // The batch is forced to disk by the sink unless a bulk scope is open.
  if (WalSink* sink = wal()) sink->append_batch(puts, "quvelon: WAL batch append failed");
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& put = std::get<wal::Put>(puts[i]);
    put_node(rows[i].first, put.payload, rows[i].second, StampMode::Keep, places[i]);
  }
  return rows.size();
}

void Engine::take_back_batch(uint64_t mark) noexcept {
  if (WalSink* sink = wal()) sink->take_back(mark);
  if (!directory()) return;
  try {
    EngineOptions options = EngineOptions::read_only_open();
    options.paged = paged_topology_ ? 1 : 0;
    std::unique_ptr<Engine> disk = open_existing(*directory(), options);
    // What the directory holds replaces what memory held; the lock, the
    // log, the settings and the state of the call on its way out stay.
    // The old contents go with `disk`.
    using std::swap;
    swap(table_schemas_, disk->table_schemas_);
    swap(views_, disk->views_);
    swap(gist_indexes_, disk->gist_indexes_);
    swap(payload_store_, disk->payload_store_);
    swap(field_table_, disk->field_table_);
    swap(paged_topology_, disk->paged_topology_);
    swap(paged_tombstones_, disk->paged_tombstones_);
    swap(pending_bm25_fields_, disk->pending_bm25_fields_);
    swap(pending_gin_fields_, disk->pending_gin_fields_);
    swap(pending_search_collections_, disk->pending_search_collections_);
    swap(spatial_grid_, disk->spatial_grid_);
    swap(field_indexes_, disk->field_indexes_);
    swap(field_index_files_, disk->field_index_files_);
    swap(field_indexes_to_rebuild_, disk->field_indexes_to_rebuild_);
    swap(edge_store_, disk->edge_store_);
    swap(paged_edge_drops_, disk->paged_edge_drops_);
    swap(paged_unlinked_, disk->paged_unlinked_);
    swap(paged_unlinked_records_, disk->paged_unlinked_records_);
    swap(paged_meta_slots_, disk->paged_meta_slots_);  // slots of the store swapped above
    swap(unstored_slugs_, disk->unstored_slugs_);
    swap(vector_store_, disk->vector_store_);
    swap(hnsw_graphs_, disk->hnsw_graphs_);
    swap(hnsw_params_, disk->hnsw_params_);
    swap(hnsw_metrics_, disk->hnsw_metrics_);
    swap(compact_vector_indexes_, disk->compact_vector_indexes_);
    swap(bm25_indexes_, disk->bm25_indexes_);
    swap(gin_indexes_, disk->gin_indexes_);
    swap(search_indexes_, disk->search_indexes_);
    swap(node_map_, disk->node_map_);
    swap(ids_maybe_foreign_, disk->ids_maybe_foreign_);
    swap(payloads_checked_, disk->payloads_checked_);
    swap(collections_, disk->collections_);
    swap(collection_index_, disk->collection_index_);
    swap(last_interned_, disk->last_interned_);
    swap(spatial_, disk->spatial_);
  } catch (...) {
    // Memory keeps what the call left; the engine refuses every write.
  }
}

void Engine::sync_wal() {
  WalSink* sink = wal();
  if (sink == nullptr || skip_log_sync()) return;
  sink->sync();
}

void Engine::flush_index_upkeep() {
  // The writes the upkeep follows are made: it runs to its end.
  const InterruptShield shield;
  // Take the queues first: a rebuild may itself look at the deferral.
  std::vector<std::string> bm25(pending_bm25_fields_.begin(), pending_bm25_fields_.end());
  std::vector<std::string> gin(pending_gin_fields_.begin(), pending_gin_fields_.end());
  std::vector<std::string> search(pending_search_collections_.begin(),
                                  pending_search_collections_.end());
  pending_bm25_fields_.clear();
  pending_gin_fields_.clear();
  pending_search_collections_.clear();
  defer_index_ = 0;
  for (const std::string& field : bm25) create_bm25_index(field);
  for (const std::string& field : gin) create_gin_index(field);
  for (const std::string& collection : search) rebuild_collection_search(collection);
}

}  // namespace quvelon
