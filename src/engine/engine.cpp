// Engine construction, and the state the opening code installs.
#include "engine/engine.h"

#include <algorithm>
#include <utility>

#include "plan/road.h"
#include "util/seahash.h"

namespace quvelon {

// Builds and closes an engine, takes in what the opening code installs (payload store, schemas,
// indexes, options), and keeps node records and collection lists in step. The index installers
// replace by key, while the HNSW ones must also settle which graph the field's vectors are lent
// to. Node records pass from `store_node_record` to `store_record`, which unlists the old record,
// changes the node map and spatial summary, then interns the collection and lists the node again.
// Nothing on that path writes a log entry or touches a content index, so callers do both.
void note_changed_name(std::vector<std::string>& list, std::string_view name) {
  // A linear search keeps the order of first appearance: the names a, b, a leave a, b.
  if (std::find(list.begin(), list.end(), name) == list.end()) list.emplace_back(name);
}

StoreView::StoreView()
    : scan_parallelism_(scan_parallelism_from_environment()),
      general_roads_(general_roads_from_environment()) {}

Engine::Engine() = default;
Engine::~Engine() {
  // A bulk scope never ended left its writes unsynced: closing must not
  // leave them to the page cache.
  if (bulk_depth() != 0) {
    // An exception leaving a destructor would end the process, so a failed sync is swallowed here.
    try {
      sync_wal();
    } catch (...) {
      // nothing to report to: the engine is going away
    }
  }
  // Runs while the log is still attached, because it decides by the log's size and folds the log
  // into the files.
  compact_on_close_now();
  // The log closes before the payload store and the rest of the state, as
  // it did when the engine held it; the lock goes last, with Durability.
  set_wal(nullptr);
}

std::unique_ptr<Engine> Engine::new_empty() { return std::unique_ptr<Engine>(new Engine()); }

const TableSchema* IndexSet::table_schema(std::string_view collection) const {
  const auto it = table_schemas_.find(collection);
  return it == table_schemas_.end() ? nullptr : &it->second;
}
// The pointer leads into the map's own entry, so it must not be used after `drop_table_schema` has
// erased that entry.
TableSchema* Engine::mutable_table_schema(std::string_view collection) {
  const auto it = table_schemas_.find(collection);
  return it == table_schemas_.end() ? nullptr : &it->second;
}
void Engine::set_table_schema(std::string collection, TableSchema schema) {
  table_schemas_.insert_or_assign(std::move(collection), std::move(schema));
}
bool Engine::drop_table_schema(std::string_view collection) {
  const auto it = table_schemas_.find(collection);
  if (it == table_schemas_.end()) return false;
  table_schemas_.erase(it);
  return true;
}
// The answer is not per table: a field that one schema declares counts for every collection, just
// as vectors and graphs are kept by field name alone.
bool IndexSet::vector_field_declared(std::string_view field) const {
  for (const auto& [name, schema] : table_schemas_)
    for (const std::string& f : schema.indexes.vector)
      if (f == field) return true;
  return false;
}

void Engine::set_payload_store(PayloadStore store) {
  // Documents read from files (and the paged view's nodes) were not stored by this
  // engine's puts.
  ids_maybe_foreign_ = true;
  // The flag vouches for the previous store's payloads only, so `set_payloads_checked` has to be
  // called after this method, not before.
  payloads_checked_ = false;
  payload_store_ = std::move(store);
}
void Engine::truncate_payloads(uint64_t extent) { payload_store_.truncate_to(extent); }
void Engine::reuse_payload_tail(uint64_t extent) { payload_store_.reuse_tail_from(extent); }
void Engine::end_payload_reuse() { payload_store_.end_reuse(); }

void Engine::hold_writes() noexcept {
  payload_store_.hold_appends();
  if (WalSink* sink = wal()) sink->hold_writes();
}

void Engine::release_writes() {
  try {
    // Payloads go out before the log frames, so that no frame reaches the log ahead of the payload
    // written for it.
    payload_store_.release_appends();
  } catch (const Panic&) {
    // Poisoning comes before the sink's release: in the other order the sink would write frames
    // for puts whose payloads failed.
    poison();
    if (WalSink* sink = wal()) sink->release_writes();  // drops: the engine is poisoned
    throw;
  }
  if (WalSink* sink = wal()) sink->release_writes();
}

bool Engine::drop_field_index(uint64_t collection_id, const std::string& field) {
  return field_indexes_.erase(std::make_pair(collection_id, field)) > 0;
}
void Engine::drop_field_indexes_of(uint64_t collection_id) {
  absl::erase_if(field_indexes_, [&](const auto& entry) { return entry.first.first == collection_id; });
}

void Engine::name_edge_type(uint64_t type_hash, std::string_view name) {
  edge_store_.name_type(type_hash, name);
}
// Unlike `link`, this passes no end hints and remembers no unstored slugs; the topology files hold
// edges between stored nodes only.
void Engine::load_edge(std::string_view from, std::string_view to, std::string_view edge_type) {
  if (!listeners_.empty()) note_changed_name(change_set_.edge_types, edge_type);
  edge_store_.add_edge(seahash(from), seahash(to), seahash(edge_type), edge_type);
}

void Engine::set_hnsw_graph(std::string field, HnswGraph graph) {
  // Looked up before `field` is moved into the graph map; the iterator then serves both the taking
  // back and the lending.
  const auto vs = vector_store_.find(field_key(field));
  // The vectors must leave the current graph before `insert_or_assign` overwrites it, or they
  // would be lost with it.
  if (vs != vector_store_.end()) vs->second.take_back();
  const auto g = hnsw_graphs_.insert_or_assign(std::move(field), std::move(graph)).first;
  // Lends to the graph at its place in the map, not to the parameter, which has been moved from.
  if (vs != vector_store_.end()) vs->second.lend_all(g->second);
}
void Engine::drop_hnsw_graph(std::string_view field) {
  const auto it = hnsw_graphs_.find(field_key(field));
  if (it == hnsw_graphs_.end()) return;
  // As in `set_hnsw_graph`, the store takes its vectors back before the graph is destroyed. The
  // field's parameters and metric stay recorded.
  if (const auto vs = vector_store_.find(field_key(field)); vs != vector_store_.end())
    vs->second.take_back();
  hnsw_graphs_.erase(it);
}
void Engine::set_hnsw_params(std::string field, HnswParams params) {
  hnsw_params_.insert_or_assign(std::move(field), params);
}
void Engine::set_hnsw_metric(std::string field, Metric metric) {
  hnsw_metrics_.insert_or_assign(std::move(field), metric);
}
void Engine::set_compact_vector_index(std::string field, CompactVectorIndex index) {
  compact_vector_indexes_.insert_or_assign(std::move(field), std::move(index));
}

void Engine::set_bm25_index(std::string field, Bm25Index index) {
  bm25_indexes_.insert_or_assign(std::move(field), std::move(index));
}
void Engine::drop_bm25_index(std::string_view field) {
  if (const auto it = bm25_indexes_.find(field_key(field)); it != bm25_indexes_.end()) bm25_indexes_.erase(it);
}
void Engine::set_gin_index(std::string field, GinIndex index) {
  gin_indexes_.insert_or_assign(std::move(field), std::move(index));
}
void Engine::drop_gin_index(std::string_view field) {
  if (const auto it = gin_indexes_.find(field); it != gin_indexes_.end()) gin_indexes_.erase(it);
}
void Engine::set_search_index(std::string collection, SearchIndex index) {
  search_indexes_.insert_or_assign(std::move(collection), std::move(index));
}
void Engine::forget_pending_search(std::string_view collection) {
  if (const auto it = pending_search_collections_.find(field_key(collection)); it != pending_search_collections_.end())
    pending_search_collections_.erase(it);
}

void Engine::apply_options(const EngineOptions& o) {
  set_compaction_options(o.wal_compact_bytes, o.overlay_compact_count, o.auto_compact,
                         o.compact_on_close);
  set_log_options(o.sync_deferred != 0, o.read_only != 0);
  // This is set on the store held now, so a store installed later brings its own value.
  payload_store_.persist_field_table = o.persist_field_table != 0;
}

void Engine::throw_read_only_refusal() const {
  throw IoError(IoErrorKind::InvalidInput, payload_store_.kind() == PayloadStore::Kind::Remote
                                               ? kReadOnlyRefusal
                                               : kReadOnlyOpenRefusal);
}

// Only clears the mark, and only when no member is left. The entry itself stays, because
// `collection_index_` and the node slots refer to collections by position in `collections_`.
void Engine::forget_collection_name(uint64_t collection_id) {
  const auto it = collection_index_.find(collection_id);
  if (it == collection_index_.end()) return;
  CollectionEntry& c = collections_[it->second];
  if (c.members.size() == 0) c.named = false;
}

// ---- record upkeep -------------------------------------------------------------

uint32_t Engine::intern_collection(std::string_view name) {
  // Entries are only ever appended and keep their name, so a name equal to
  // the last one's is still interned at that index.
  if (last_interned_ < collections_.size() && collections_[last_interned_].name == name)
    return last_interned_;
  const uint64_t cid = seahash(name);
  // The position is reserved before the entry exists: with three collections a new name gets 3,
  // and the `push_back` below must follow at once to make that true.
  auto [it, fresh] = collection_index_.try_emplace(cid, static_cast<uint32_t>(collections_.size()));
  if (fresh) {
    CollectionEntry e;
    e.id = cid;
    e.name = std::string(name);
    collections_.push_back(std::move(e));
  }
  // Lets a run of nodes of one collection skip the hash and the lookup.
  last_interned_ = it->second;
  return it->second;
}

void Engine::unlist_node(NodeSlot& s) {
  // Makes a second call harmless, and keeps a slot without a collection, whose `collection` is
  // `kNoCollection`, from being used as an index.
  if (!(s.flags & NodeSlot::kListed)) return;
  s.flags &= ~NodeSlot::kListed;
  CollectionMembers& members = collections_[s.collection].members;
  // When `kill` asks for compaction the surviving members move, so each one's new position is
  // written back to its slot; a stale `collection_pos` would make a later unlisting kill the wrong
  // member.
  if (members.kill(s.collection_pos)) {
    members.compact([&](uint64_t id, uint32_t pos) {
      if (NodeSlot* m = node_map_.find(id)) m->collection_pos = pos;
    });
  }
}

// Expects `s.collection` to be set and the slot to be unlisted; listing it twice would leave an
// entry that no slot points to.
void Engine::list_node(NodeSlot& s) {
  CollectionEntry& c = collections_[s.collection];
  s.collection_pos = c.members.append(s.id);
  s.flags |= NodeSlot::kListed;
  c.named = true;
}

void Engine::store_node_record(uint64_t id, std::string_view slug, std::string_view collection,
                               const std::optional<SpatialMeta>& spatial, PayloadLocation where,
                               bool in_slug_index) {
  ids_maybe_foreign_ = true;
  store_record(node_map_.find(id), id, slug, collection, spatial, where, in_slug_index);
  // A stored record may point at any payload: found again when next asked.
  undecodable_known_.store(false, std::memory_order_relaxed);
}

void Engine::store_record(NodeSlot* s, uint64_t id, std::string_view slug, std::string_view collection,
                          const std::optional<SpatialMeta>& spatial, PayloadLocation where,
                          bool in_slug_index) {
  undecodable_.erase(id);  // a put stores text that reads
  if (s) {
    // Must precede the change of `s->collection` below, since unlisting uses the old collection. A
    // replaced node therefore moves to the end even within one collection: a, b, c becomes b, c, a
    // when a is stored again.
    unlist_node(*s);
    node_map_.set_payload(*s, where.offset, where.length);
  } else {
    s = &node_map_.insert(id, slug, where.offset, where.length);
  }
  // The flag is only ever set here; passing false leaves a replaced node's earlier flag as it was.
  if (in_slug_index) s->flags |= NodeSlot::kInSlugIndex;
  if (spatial) {
    spatial_[id] = *spatial;
    // The flag mirrors presence in `spatial_`, so a node that never had a summary costs no erase
    // when it is replaced.
    s->flags |= NodeSlot::kHasSpatial;
  } else if (s->flags & NodeSlot::kHasSpatial) {
    spatial_.erase(id);
    s->flags &= ~NodeSlot::kHasSpatial;
  }
  if (collection.empty()) {
    // The slot is already unlisted here, being either new or unlisted above, so no list still
    // names it.
    s->collection = kNoCollection;
  } else {
    s->collection = intern_collection(collection);
    list_node(*s);
  }
}

}  // namespace quvelon
