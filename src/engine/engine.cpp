// Engine construction and the node store's reads.
#include "engine/engine.h"

#include <algorithm>
#include <utility>

#include "plan/road.h"
#include "util/seahash.h"

namespace quvelon {

void note_changed_name(std::vector<std::string>& list, std::string_view name) {
  if (std::find(list.begin(), list.end(), name) == list.end()) list.emplace_back(name);
}

Engine::Engine()
    : id_fn_(&node_id),
      scan_parallelism_(scan_parallelism_from_environment()),
      general_roads_(general_roads_from_environment()) {}
Engine::~Engine() {
  // A bulk scope never ended left its writes unsynced: closing must not
  // leave them to the page cache.
  if (bulk_) {
    try {
      sync_wal();
    } catch (...) {
      // nothing to report to: the engine is going away
    }
  }
  compact_on_close_now();
}

std::unique_ptr<Engine> Engine::new_empty() { return std::unique_ptr<Engine>(new Engine()); }

const TableSchema* Engine::table_schema(std::string_view collection) const {
  const auto it = table_schemas_.find(collection);
  return it == table_schemas_.end() ? nullptr : &it->second;
}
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
bool Engine::vector_field_declared(std::string_view field) const {
  for (const auto& [name, schema] : table_schemas_)
    for (const std::string& f : schema.indexes.vector)
      if (f == field) return true;
  return false;
}

void Engine::set_payload_store(PayloadStore store) {
  // Documents read from files (and the paged view's nodes) were not stored by this
  // engine's puts.
  ids_maybe_foreign_ = true;
  payloads_checked_ = false;
  payload_store_ = std::move(store);
}
void Engine::truncate_payloads(uint64_t extent) { payload_store_.truncate_to(extent); }
void Engine::reuse_payload_tail(uint64_t extent) { payload_store_.reuse_tail_from(extent); }
void Engine::end_payload_reuse() { payload_store_.end_reuse(); }

void Engine::hold_writes() noexcept {
  payload_store_.hold_appends();
  if (wal_) wal_->hold_writes();
}

void Engine::release_writes() {
  try {
    payload_store_.release_appends();
  } catch (const Panic&) {
    poison();
    if (wal_) wal_->release_writes();  // drops: the engine is poisoned
    throw;
  }
  if (wal_) wal_->release_writes();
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
void Engine::load_edge(std::string_view from, std::string_view to, std::string_view edge_type) {
  if (!listeners_.empty()) note_changed_name(change_set_.edge_types, edge_type);
  edge_store_.add_edge(seahash(from), seahash(to), seahash(edge_type), edge_type);
}

void Engine::set_hnsw_graph(std::string field, HnswGraph graph) {
  const auto vs = vector_store_.find(field_key(field));
  if (vs != vector_store_.end()) vs->second.take_back();
  const auto g = hnsw_graphs_.insert_or_assign(std::move(field), std::move(graph)).first;
  if (vs != vector_store_.end()) vs->second.lend_all(g->second);
}
void Engine::drop_hnsw_graph(std::string_view field) {
  const auto it = hnsw_graphs_.find(field_key(field));
  if (it == hnsw_graphs_.end()) return;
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

void Engine::set_wal(std::unique_ptr<WalSink> sink) { wal_ = std::move(sink); }
std::unique_ptr<WalSink> Engine::take_wal() { return std::move(wal_); }

void Engine::apply_options(const EngineOptions& o) {
  wal_compact_bytes_ = o.wal_compact_bytes;
  overlay_compact_count_ = o.overlay_compact_count;
  auto_compaction_mode_ = o.auto_compact;
  skip_log_sync_ = o.sync_deferred;
  compact_on_close_ = o.compact_on_close;
  read_only_ = o.read_only;
  payload_store_.persist_field_table = o.persist_field_table != 0;
}

void Engine::throw_read_only_refusal() const {
  throw IoError(IoErrorKind::InvalidInput, payload_store_.kind() == PayloadStore::Kind::Remote
                                               ? kReadOnlyRefusal
                                               : kReadOnlyOpenRefusal);
}

// ---- helpers -------------------------------------------------------------------

std::string_view Engine::collection_text(uint32_t index) const {
  return index == kNoCollection ? std::string_view() : std::string_view(collections_[index].name);
}

NodeData Engine::view_of(const NodeSlot& s) const {
  NodeData d;
  d.slug = s.slug_text();
  d.collection = collection_text(s.collection);
  if (s.flags & NodeSlot::kHasSpatial) {
    auto it = spatial_.find(s.id);
    if (it != spatial_.end()) d.spatial_meta = it->second;
  }
  d.payload_offset = s.payload_offset;
  d.payload_len = s.payload_len;
  return d;
}

// ---- reads ---------------------------------------------------------------------

std::optional<uint32_t> Engine::collection_position(uint64_t id) const {
  const NodeSlot* s = node_map_.find(id);
  if (s == nullptr || !(s->flags & NodeSlot::kListed)) return std::nullopt;
  return s->collection_pos;
}

std::optional<uint32_t> Engine::member_position(uint64_t collection_id, uint64_t id) const {
  const NodeSlot* s = node_map_.find(id);
  if (s == nullptr || !(s->flags & NodeSlot::kListed)) return std::nullopt;
  const auto it = collection_index_.find(collection_id);
  if (it == collection_index_.end() || it->second != s->collection) return std::nullopt;
  return s->collection_pos;
}

std::optional<NodeData> Engine::node_by_id(uint64_t id) const {
  if (const NodeSlot* s = node_map_.find(id)) return view_of(*s);
  if (!paged_topology_ || paged_tombstones_.contains(id)) return std::nullopt;
  const auto rec_no = paged_topology_->lookup_id(id);
  if (!rec_no) return std::nullopt;
  const auto rec = paged_topology_->node_record(*rec_no);
  if (!rec) return std::nullopt;
  const auto slug = paged_topology_->slug_at(*rec_no);
  if (!slug) return std::nullopt;
  NodeData d;
  d.slug = *slug;
  d.collection = paged_topology_->collection_name(rec->collection_index).value_or(std::string_view());
  d.spatial_meta = paged_topology_->spatial_meta(*rec_no);
  d.payload_offset = rec->payload_offset;
  d.payload_len = rec->payload_len;
  return d;
}

std::optional<std::string_view> Engine::node_collection(uint64_t id) const {
  if (const NodeSlot* s = node_map_.find(id)) return collection_text(s->collection);
  if (const std::optional<NodeData> n = node_by_id(id)) return n->collection;
  return std::nullopt;
}

NeighbourTest Engine::neighbour_test(const std::optional<std::string>& collection) const {
  NeighbourTest t;
  if (!collection) return t;
  t.any_ = false;
  t.name_ = *collection;
  t.unnamed_pass_ = collection->empty();
  // Interned entries keep their name and are found by its hash; two names of one hash
  // share the first one's entry, whose members then all carry that first name.
  const auto it = collection_index_.find(seahash(*collection));
  if (it != collection_index_.end() && collections_[it->second].name == *collection)
    t.member_ = it->second;
  return t;
}

std::optional<std::string_view> Engine::node_collection(uint64_t id, uint32_t hint,
                                                        PayloadLocation* where) const {
  if (const NodeSlot* s = node_map_.at_hint(hint, id)) {
    *where = PayloadLocation{s->payload_offset, s->payload_len};
    return collection_text(s->collection);
  }
  return node_collection(id, where);
}

bool Engine::paged_neighbour_passes(uint64_t id, const NeighbourTest& t) const {
  const std::optional<NodeData> n = node_by_id(id);
  return n && (t.any_ || n->collection == t.name_);
}

std::optional<std::string_view> Engine::node_collection(uint64_t id, PayloadLocation* where) const {
  if (const NodeSlot* s = node_map_.find(id)) {
    *where = PayloadLocation{s->payload_offset, s->payload_len};
    return collection_text(s->collection);
  }
  if (const std::optional<NodeData> n = node_by_id(id)) {
    *where = n->location();
    return n->collection;
  }
  return std::nullopt;
}

std::optional<PayloadLocation> Engine::payload_location(uint64_t id) const {
  // The payload is asked for as soon as the table names it, while the slot
  // that confirms the id is still being loaded.
  const NodeSlot* s =
      node_map_.find_hinted(id, [&](uint64_t offset) { payload_store_.prefetch(offset); });
  if (s) return PayloadLocation{s->payload_offset, s->payload_len};
  if (!paged_topology_ || paged_tombstones_.contains(id)) return std::nullopt;
  const auto rec_no = paged_topology_->lookup_id(id);
  if (!rec_no) return std::nullopt;
  const auto rec = paged_topology_->node_record(*rec_no);
  if (!rec) return std::nullopt;
  return PayloadLocation{rec->payload_offset, rec->payload_len};
}

std::vector<uint64_t> Engine::all_node_ids() const {
  std::vector<uint64_t> ids;
  if (!paged_topology_) {
    ids.reserve(node_map_.size());
    node_map_.for_each([&](const NodeSlot& s) { ids.push_back(s.id); });
    return ids;
  }
  // Paged nodes in the node order the files keep, then the in-memory ones not among
  // them in node order: a fixed order, never the set's hash order.
  absl::flat_hash_set<uint64_t> seen;
  const uint64_t count = paged_topology_->node_count();
  for (uint64_t k = 0; k < count; ++k) {
    const auto id = paged_topology_->id_at(paged_topology_->record_at_place(k));
    if (id && !paged_tombstones_.contains(*id) && seen.insert(*id).second) ids.push_back(*id);
  }
  node_map_.for_each([&](const NodeSlot& s) {
    if (seen.insert(s.id).second) ids.push_back(s.id);
  });
  return ids;
}

void Engine::sort_in_node_order(std::vector<uint64_t>& ids) const {
  if (ids.size() < 2) return;
  const uint64_t paged = paged_topology_ ? paged_topology_->node_count() : 0;
  std::vector<std::pair<uint64_t, uint64_t>> placed;  // (place, id)
  placed.reserve(ids.size());
  for (const uint64_t id : ids) {
    uint64_t place = UINT64_MAX;
    std::optional<uint64_t> record;
    if (paged_topology_ && !paged_tombstones_.contains(id)) record = paged_topology_->lookup_id(id);
    if (record && *record < paged) {
      place = paged_topology_->place_of_record(*record);
    } else if (const std::optional<uint32_t> slot = node_map_.slot_number(id)) {
      place = paged + *slot;
    }
    placed.emplace_back(place, id);
  }
  std::stable_sort(placed.begin(), placed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = placed[i].second;
}

uint64_t Engine::stored_node_count() const {
  if (!paged_topology_) return node_map_.size();
  // The paged records, less those deleted or replaced since the files were
  // written, plus the overlay.
  uint64_t hidden = 0;
  for (const uint64_t id : paged_tombstones_)
    if (paged_topology_->lookup_id(id)) ++hidden;
  node_map_.for_each([&](const NodeSlot& s) {
    if (!paged_tombstones_.contains(s.id) && paged_topology_->lookup_id(s.id)) ++hidden;
  });
  const uint64_t paged = paged_topology_->node_count();
  return (paged > hidden ? paged - hidden : 0) + node_map_.size();
}

bool Engine::contains(std::string_view slug) const {
  const uint64_t id = id_of(slug);
  if (node_map_.find(id)) return true;
  if (!paged_topology_ || paged_tombstones_.contains(id)) return false;
  return paged_topology_->lookup_id(id).has_value();
}

std::optional<std::string> Engine::get(std::string_view slug) const {
  const auto where = payload_location(id_of(slug));
  if (!where) return std::nullopt;
  return node_json(where->offset, where->length);
}

std::optional<uint64_t> Engine::slug_index_find(std::string_view slug) const {
  const uint64_t id = id_of(slug);
  const NodeSlot* s = node_map_.find(id);
  if (!s || !(s->flags & NodeSlot::kInSlugIndex) || s->slug_text() != slug) return std::nullopt;
  return id;
}

const CollectionMembers* Engine::collection_members(uint64_t collection_id) const {
  auto it = collection_index_.find(collection_id);
  return it == collection_index_.end() ? nullptr : &collections_[it->second].members;
}

std::optional<std::string_view> Engine::collection_name(uint64_t collection_id) const {
  auto it = collection_index_.find(collection_id);
  if (it == collection_index_.end() || !collections_[it->second].named) return std::nullopt;
  return std::string_view(collections_[it->second].name);
}

std::vector<std::pair<uint64_t, std::string_view>> Engine::collection_names() const {
  std::vector<std::pair<uint64_t, std::string_view>> out;
  for (const CollectionEntry& c : collections_)
    if (c.named) out.emplace_back(c.id, c.name);
  return out;
}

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
  auto [it, fresh] = collection_index_.try_emplace(cid, static_cast<uint32_t>(collections_.size()));
  if (fresh) {
    CollectionEntry e;
    e.id = cid;
    e.name = std::string(name);
    collections_.push_back(std::move(e));
  }
  last_interned_ = it->second;
  return it->second;
}

void Engine::unlist_node(NodeSlot& s) {
  if (!(s.flags & NodeSlot::kListed)) return;
  s.flags &= ~NodeSlot::kListed;
  CollectionMembers& members = collections_[s.collection].members;
  if (members.kill(s.collection_pos)) {
    members.compact([&](uint64_t id, uint32_t pos) {
      if (NodeSlot* m = node_map_.find(id)) m->collection_pos = pos;
    });
  }
}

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
    unlist_node(*s);
    node_map_.set_payload(*s, where.offset, where.length);
  } else {
    s = &node_map_.insert(id, slug, where.offset, where.length);
  }
  if (in_slug_index) s->flags |= NodeSlot::kInSlugIndex;
  if (spatial) {
    spatial_[id] = *spatial;
    s->flags |= NodeSlot::kHasSpatial;
  } else if (s->flags & NodeSlot::kHasSpatial) {
    spatial_.erase(id);
    s->flags &= ~NodeSlot::kHasSpatial;
  }
  if (collection.empty()) {
    s->collection = kNoCollection;
  } else {
    s->collection = intern_collection(collection);
    list_node(*s);
  }
}

}  // namespace quvelon
