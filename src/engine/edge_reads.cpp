// The engine's edge, collection and spatial reads: the in-memory store merged
// with the paged topology files, and the edge listings of the Python API.
//
// In paged mode the files hold what was compacted; memory holds what was
// written since. Readers list paged entries in file order (slot bit 31 set)
// and the in-memory ones after them, but for those the store gave a paged
// place (the edges compaction kept beside the files, whose end is no stored
// node): they stand where they stood in the list. Edges of a node deleted
// since the files were written (`paged_edge_drops`) are skipped at both
// ends, and so are paged edges unlinked since (`paged_unlinked`) and paged
// collection members whose node was deleted (`paged_tombstones`). A paged
// edge whose metadata a write changed names the edge store's slot that holds
// it (`paged_meta_slots`).
#include <algorithm>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "engine/edge_set.h"
#include "util/json/value.h"
#include "util/seahash.h"

namespace quvelon {

namespace {

// A paged meta record number as a slot: bit 31 marks it paged. Record numbers
// that need bit 31 themselves cannot be told apart from it and are read as
// "no metadata" rather than as some other record.
uint32_t paged_slot(uint32_t meta_record) {
  if (meta_record == kTopoNone || (meta_record & kPagedSlotBit) != 0) return kNoMetaSlot;
  return meta_record | kPagedSlotBit;
}

}  // namespace

// ---- adjacency -------------------------------------------------------------------

namespace {

// Calls start(n) with the length n of the node's paged list, then
// fn(entry, record, k) for each entry k of it that the readers list, in file
// order: entries that resolve (neighbour index within the node count and
// readable, type number within the type list; damaged ones are skipped,
// never read past) and are neither dropped nor unlinked.
// `record` is the entry's edgemeta.bin record (kTopoNone for none); an entry
// whose metadata a write changed names the store's slot for it. False when
// the node has no paged list the readers read.
template <typename Start, typename Fn>
bool for_each_paged_edge(const EdgeSet& e, uint64_t id, bool forward, Start&& start, Fn&& fn) {
  const PagedTopology* topo = e.paged_topology();
  if (topo == nullptr || e.paged_edge_drops().contains(id)) return false;
  const std::optional<uint64_t> record = topo->lookup_id(id);
  if (!record) return false;
  const std::optional<std::vector<TopoAdjEntry>> raw = topo->adjacency(*record, forward);
  if (!raw) return false;
  const uint64_t count = topo->node_count();
  const std::span<const uint64_t> types = topo->edge_type_hashes();
  const bool unlinked = !e.paged_unlinked().empty() || !e.paged_unlinked_records().empty();
  const auto& meta_slots = e.paged_meta_slots();
  start(raw->size());
  for (size_t k = 0; k < raw->size(); ++k) {
    const TopoAdjEntry& r = (*raw)[k];
    if (r.node_index >= count || r.type_number >= types.size()) continue;
    const std::optional<uint64_t> neighbour = topo->id_at(r.node_index);
    if (!neighbour || e.paged_edge_drops().contains(*neighbour)) continue;
    AdjEntry entry{*neighbour, types[r.type_number], paged_slot(r.meta_record)};
    const uint32_t meta = is_paged_slot(entry.slot) ? entry.slot & ~kPagedSlotBit : kTopoNone;
    if (unlinked) {
      if (meta != kTopoNone && e.paged_unlinked_records().contains(meta)) continue;
      const uint64_t from = forward ? id : entry.neighbour, to = forward ? entry.neighbour : id;
      if (e.paged_unlinked().contains(EdgeSet::EdgeTriple{from, to, entry.edge_type})) continue;
    }
    if (meta != kTopoNone && !meta_slots.empty()) {
      if (const auto it = meta_slots.find(meta); it != meta_slots.end()) entry.slot = it->second;
    }
    fn(entry, meta, k);
  }
  return true;
}

AdjListView merged_edges(const EdgeSet& e, uint64_t id, const EdgeStore::AdjList* memory,
                         const std::vector<uint32_t>* places, bool forward) {
  // The store keeps a list in its merged order: alone, it lists as it is.
  std::vector<AdjEntry> out;
  if (places != nullptr && (memory == nullptr || places->size() != memory->size())) places = nullptr;
  size_t next = 0;  // the next in-memory entry
  const bool paged = for_each_paged_edge(
      e, id, forward, [&](size_t n) { out.reserve(n + (memory ? memory->size() : 0)); },
      [&](const AdjEntry& entry, uint32_t, size_t k) {
        if (places != nullptr) {
          while (next < places->size() && (*places)[next] <= k) out.push_back((*memory)[next++]);
        }
        out.push_back(entry);
      });
  if (!paged) return memory ? AdjListView::borrowed(*memory) : AdjListView();
  if (memory) out.insert(out.end(), memory->begin() + static_cast<std::ptrdiff_t>(next), memory->end());
  return AdjListView::owned(std::move(out));
}

}  // namespace

AdjListView EdgeSet::out_edges(uint64_t id) const {
  return merged_edges(*this, id, edge_store_.out_list(id), edge_store_.out_places(id), true);
}

AdjListView EdgeSet::in_edges(uint64_t id) const {
  return merged_edges(*this, id, edge_store_.in_list(id), edge_store_.in_places(id), false);
}

std::vector<EdgeSet::PagedEdge> EdgeSet::visible_paged_edges(uint64_t id, bool forward) const {
  std::vector<PagedEdge> out;
  for_each_paged_edge(
      *this, id, forward, [&](size_t n) { out.reserve(n); },
      [&](const AdjEntry& entry, uint32_t record, size_t) { out.push_back(PagedEdge{entry, record}); });
  return out;
}

std::vector<uint64_t> EdgeSet::memory_edge_sources() const {
  const auto& lists = edge_store_.out_lists();
  std::vector<uint64_t> sources;
  sources.reserve(lists.size());
  for_each_node([&](uint64_t id, const NodeData&) {
    if (lists.contains(id)) sources.push_back(id);
  });
  if (sources.size() < lists.size()) {
    const absl::flat_hash_set<uint64_t> listed(sources.begin(), sources.end());
    std::vector<uint64_t> rest;
    for (const auto& [from, list] : lists)
      if (!listed.contains(from)) rest.push_back(from);
    std::sort(rest.begin(), rest.end());
    sources.insert(sources.end(), rest.begin(), rest.end());
  }
  return sources;
}

uint64_t EdgeSet::stored_edge_count() const {
  uint64_t count = edge_store_.edge_count();
  if (!paged_topology_) return count;
  // The paged entries the readers list: each node's merged list less its
  // in-memory part, so every rule that hides a paged edge applies here too.
  const uint64_t records = paged_topology_->node_count();
  for (uint64_t r = 0; r < records; ++r) {
    const std::optional<uint64_t> id = paged_topology_->id_at(r);
    if (!id) continue;
    const EdgeStore::AdjList* memory = edge_store_.out_list(*id);
    const size_t in_memory = memory ? memory->size() : 0;
    const size_t listed = out_edges(*id).size();
    if (listed > in_memory) count += listed - in_memory;
  }
  return count;
}

std::optional<json::Value> EdgeSet::edge_attributes(const AdjEntry& entry) const {
  if (entry.slot == kNoMetaSlot) return std::nullopt;
  if (is_memory_slot(entry.slot)) return edge_store_.slot_attributes(entry.edge_type, entry.slot);
  if (!paged_topology_) return std::nullopt;
  const std::optional<std::string_view> text =
      paged_topology_->edge_meta_text(entry.slot & ~kPagedSlotBit);
  if (!text) return std::nullopt;
  try {
    json::Value v = json::parse(*text);
    if (v.is_object() && v.size() > 0) return v;
  } catch (const json::Error&) {
    // An unreadable record reads as no attributes.
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, json::Value>> EdgeSet::edge_meta(uint64_t from, uint64_t to,
                                                                     uint64_t edge_type) const {
  const AdjListView list = out_edges(from);
  for (const AdjEntry& e : list) {
    if (e.neighbour != to || (edge_type != 0 && e.edge_type != edge_type)) continue;
    const std::string* name = edge_store_.type_name(e.edge_type);
    std::optional<json::Value> attrs = edge_attributes(e);
    return std::pair<std::string, json::Value>(
        name ? *name : std::string(),
        attrs ? std::move(*attrs) : json::Value::object(json::Object{}));
  }
  return std::nullopt;
}

// ---- collections and spatial summaries ------------------------------------------

CollectionIdsView NodeStore::collection_node_ids(uint64_t collection_id) const {
  const CollectionMembers* memory = collection_members(collection_id);
  std::optional<std::vector<uint64_t>> paged;
  if (paged_topology_) paged = paged_topology_->collection_ids(collection_id);
  if (!paged) return memory ? CollectionIdsView::borrowed(*memory) : CollectionIdsView();

  // A paged member stored again since the files were written is in the node
  // map, listed where the store put it (last, as a put of a node held in
  // memory does), not at its place in the files.
  std::vector<uint64_t> ids;
  ids.reserve(paged->size() + (memory ? memory->size() : 0));
  for (const uint64_t id : *paged) {
    if (!paged_tombstones_.contains(id) && !node_map_.find(id)) ids.push_back(id);
  }
  if (memory) memory->for_each([&](uint64_t id) { ids.push_back(id); });
  return CollectionIdsView::owned(std::move(ids));
}

void NodeStore::sort_in_collection_order(uint64_t collection_id, std::vector<uint64_t>& ids) const {
  if (ids.size() < 2) return;
  const auto listed = collection_index_.find(collection_id);
  // Paged members come first, in file order, then the node map's members by their place
  // in the member list (collection_node_ids).
  absl::flat_hash_map<uint64_t, uint64_t> paged_place;
  bool paged_read = false;
  struct Placed {
    uint32_t tier;  // 0 paged, 1 in memory, 2 not listed
    uint64_t place;
    uint64_t id;
  };
  std::vector<Placed> placed;
  placed.reserve(ids.size());
  for (const uint64_t id : ids) {
    Placed p{2, 0, id};
    if (const NodeSlot* s = node_map_.find(id)) {
      if ((s->flags & NodeSlot::kListed) && listed != collection_index_.end() &&
          s->collection == listed->second)
        p = {1, s->collection_pos, id};
    } else if (paged_topology_ && !paged_tombstones_.contains(id)) {
      if (!paged_read) {
        paged_read = true;
        if (const auto members = paged_topology_->collection_ids(collection_id))
          for (size_t i = 0; i < members->size(); ++i) paged_place.try_emplace((*members)[i], i);
      }
      if (const auto it = paged_place.find(id); it != paged_place.end()) p = {0, it->second, id};
    }
    placed.push_back(p);
  }
  std::stable_sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) {
    return a.tier != b.tier ? a.tier < b.tier : a.place < b.place;
  });
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = placed[i].id;
}

std::vector<std::pair<uint64_t, SpatialMeta>> NodeStore::spatial_entries() const {
  std::vector<std::pair<uint64_t, SpatialMeta>> out;
  // Only nodes with an entry in spatial_ have a summary in memory.
  if (!paged_topology_ && spatial_.empty()) return out;
  absl::flat_hash_set<uint64_t> in_memory;
  for_each_node([&](uint64_t id, const NodeData& d) {
    if (paged_topology_) in_memory.insert(id);
    if (d.spatial_meta) out.emplace_back(id, *d.spatial_meta);
  });
  if (!paged_topology_ || !paged_topology_->has_spatial()) return out;
  const uint64_t count = paged_topology_->node_count();
  for (uint64_t r = 0; r < count; ++r) {
    const std::optional<SpatialMeta> meta = paged_topology_->spatial_meta(r);
    if (!meta) continue;
    const std::optional<uint64_t> id = paged_topology_->id_at(r);
    if (!id || in_memory.contains(*id) || paged_tombstones_.contains(*id)) continue;
    out.emplace_back(*id, *meta);
  }
  return out;
}

// ---- listings ----------------------------------------------------------------------

namespace {

std::optional<std::string> type_name_of(const EdgeSet& e, uint64_t type) {
  if (const std::string* name = e.edge_store().type_name(type)) return *name;
  return std::nullopt;
}

}  // namespace

namespace {

// Rows of one node's list. The neighbours are resolved in a first pass of its
// own: each lookup is a chain of dependent cache misses, and with nothing else
// in the loop the processor overlaps the chains of several entries.
std::vector<EdgeRow> listing_rows(const EdgeSet& e, std::string_view key, const AdjListView& list,
                                  bool outgoing) {
  std::vector<EdgeRow> rows;
  const std::span<const AdjEntry> entries = list.entries();
  if (entries.empty()) return rows;
  for (const AdjEntry& a : entries) e.prefetch_node(a.neighbour);
  std::vector<std::optional<NodeData>> ends(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) ends[i] = e.node_by_id(entries[i].neighbour);

  rows.resize(entries.size());
  uint64_t last_type = 0;
  const std::string* last_name = nullptr;
  for (size_t i = 0; i < entries.size(); ++i) {
    const AdjEntry& a = entries[i];
    EdgeRow& r = rows[i];
    std::optional<std::string>& here = outgoing ? r.from_slug : r.to_slug;
    std::optional<std::string>& there = outgoing ? r.to_slug : r.from_slug;
    here.emplace(key);
    if (ends[i]) there.emplace(ends[i]->slug);
    if (i == 0 || a.edge_type != last_type) {
      last_type = a.edge_type;
      last_name = e.edge_store().type_name(a.edge_type);
    }
    if (last_name != nullptr) r.edge_type.emplace(*last_name);
    r.meta = e.edge_attributes(a);
  }
  return rows;
}

}  // namespace

std::vector<EdgeRow> EdgeSet::edges_from(std::string_view key) const {
  return listing_rows(*this, key, out_edges(id_of(key)), true);
}

std::vector<EdgeRow> EdgeSet::edges_to(std::string_view key) const {
  return listing_rows(*this, key, in_edges(id_of(key)), false);
}

std::vector<EdgeRow> EdgeSet::edges_between(std::string_view from_collection,
                                           std::string_view to_collection) const {
  const uint64_t hf = seahash(from_collection);
  const uint64_t ht = seahash(to_collection);
  // Collections are compared by hash; a node's collection text is shared with
  // every other member, so the hash of the last text seen is reused.
  struct HashCache {
    const char* data = nullptr;
    size_t size = 0;
    uint64_t hash = 0;
    uint64_t of(std::string_view text) {
      if (text.data() != data || text.size() != size) {
        data = text.data();
        size = text.size();
        hash = seahash(text);
      }
      return hash;
    }
  } src_hash, dst_hash;
  std::vector<EdgeRow> rows;
  for_each_node([&](uint64_t id, const NodeData& src) {
    if (src.collection.empty() || src_hash.of(src.collection) != hf) return;
    const EdgeStore::AdjList* list = edge_store_.out_list(id);
    if (list == nullptr) return;
    for (const AdjEntry& e : *list) {
      // Only stored targets of the second collection, found through the slug index.
      const std::optional<NodeData> dst = node_by_id(e.neighbour);
      if (!dst) continue;
      const std::optional<uint64_t> dst_id = slug_index_find(dst->slug);
      if (!dst_id || *dst_id != e.neighbour) continue;
      if (dst->collection.empty() || dst_hash.of(dst->collection) != ht) continue;
      rows.push_back(EdgeRow{std::string(src.slug), std::string(dst->slug),
                             type_name_of(*this, e.edge_type), edge_attributes(e)});
    }
  });
  return rows;
}

}  // namespace quvelon
