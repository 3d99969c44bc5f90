// Engine construction and the node store's reads.
#include "engine/engine.h"

#include <algorithm>
#include <utility>

#include "util/seahash.h"

namespace quvelon {

void note_changed_name(std::vector<std::string>& list, std::string_view name) {
  if (std::find(list.begin(), list.end(), name) == list.end()) list.emplace_back(name);
}

Engine::Engine() : id_fn_(&node_id), scan_parallelism_(scan_parallelism_from_environment()) {}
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

void Engine::apply_options(const EngineOptions& o) {
  wal_compact_bytes_ = o.wal_compact_bytes;
  overlay_compact_count_ = o.overlay_compact_count;
  auto_compaction_mode_ = o.auto_compact;
  skip_log_sync_ = o.sync_deferred;
  compact_on_close_ = o.compact_on_close;
  read_only_ = o.read_only;
  payload_store.persist_field_table = o.persist_field_table != 0;
}

void Engine::throw_read_only_refusal() const {
  throw IoError(IoErrorKind::InvalidInput, payload_store.kind() == PayloadStore::Kind::Remote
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
  if (!paged_topology || paged_tombstones.contains(id)) return std::nullopt;
  const auto rec_no = paged_topology->lookup_id(id);
  if (!rec_no) return std::nullopt;
  const auto rec = paged_topology->node_record(*rec_no);
  if (!rec) return std::nullopt;
  const auto slug = paged_topology->slug_at(*rec_no);
  if (!slug) return std::nullopt;
  NodeData d;
  d.slug = *slug;
  d.collection = paged_topology->collection_name(rec->collection_index).value_or(std::string_view());
  d.spatial_meta = paged_topology->spatial_meta(*rec_no);
  d.payload_offset = rec->payload_offset;
  d.payload_len = rec->payload_len;
  return d;
}

std::optional<std::string_view> Engine::node_collection(uint64_t id) const {
  if (const NodeSlot* s = node_map_.find(id)) return collection_text(s->collection);
  if (const std::optional<NodeData> n = node_by_id(id)) return n->collection;
  return std::nullopt;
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
      node_map_.find_hinted(id, [&](uint64_t offset) { payload_store.prefetch(offset); });
  if (s) return PayloadLocation{s->payload_offset, s->payload_len};
  if (!paged_topology || paged_tombstones.contains(id)) return std::nullopt;
  const auto rec_no = paged_topology->lookup_id(id);
  if (!rec_no) return std::nullopt;
  const auto rec = paged_topology->node_record(*rec_no);
  if (!rec) return std::nullopt;
  return PayloadLocation{rec->payload_offset, rec->payload_len};
}

std::vector<uint64_t> Engine::all_node_ids() const {
  std::vector<uint64_t> ids;
  if (!paged_topology) {
    ids.reserve(node_map_.size());
    node_map_.for_each([&](const NodeSlot& s) { ids.push_back(s.id); });
    return ids;
  }
  // Paged nodes in record order, then the in-memory ones not among them in node order:
  // a fixed order, never the set's hash order.
  absl::flat_hash_set<uint64_t> seen;
  const uint64_t count = paged_topology->node_count();
  for (uint64_t r = 0; r < count; ++r) {
    const auto id = paged_topology->id_at(r);
    if (id && !paged_tombstones.contains(*id) && seen.insert(*id).second) ids.push_back(*id);
  }
  node_map_.for_each([&](const NodeSlot& s) {
    if (seen.insert(s.id).second) ids.push_back(s.id);
  });
  return ids;
}

uint64_t Engine::stored_node_count() const {
  if (!paged_topology) return node_map_.size();
  // The paged records, less those deleted or replaced since the files were
  // written, plus the overlay.
  uint64_t hidden = 0;
  for (const uint64_t id : paged_tombstones)
    if (paged_topology->lookup_id(id)) ++hidden;
  node_map_.for_each([&](const NodeSlot& s) {
    if (!paged_tombstones.contains(s.id) && paged_topology->lookup_id(s.id)) ++hidden;
  });
  const uint64_t paged = paged_topology->node_count();
  return (paged > hidden ? paged - hidden : 0) + node_map_.size();
}

bool Engine::contains(std::string_view slug) const {
  const uint64_t id = id_of(slug);
  if (node_map_.find(id)) return true;
  if (!paged_topology || paged_tombstones.contains(id)) return false;
  return paged_topology->lookup_id(id).has_value();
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
  store_record(node_map_.find(id), id, slug, collection, spatial, where, in_slug_index);
}

void Engine::store_record(NodeSlot* s, uint64_t id, std::string_view slug, std::string_view collection,
                          const std::optional<SpatialMeta>& spatial, PayloadLocation where,
                          bool in_slug_index) {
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
  if (paged_topology) paged_tombstones.erase(id);
}

}  // namespace quvelon
