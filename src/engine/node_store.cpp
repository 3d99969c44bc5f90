// The node store's reads: the node map first, then the paged view.
#include "engine/node_store.h"

#include <algorithm>
#include <utility>

#include "util/seahash.h"

namespace quvelon {

// Answers reads about stored nodes. A single-node read tries the in-memory node map, and on a miss
// goes to the paged topology, where a tombstoned id counts as absent. A paged lookup turns the id
// into a record number, then the record number into the record. Collections are stored once and
// slots refer to them by index, with collection_index_ leading from a name's hash to that index.
// Whole-store reads must merge the two sources so that a node held in both is listed or counted
// once.
NodeStore::NodeStore() : id_fn_(&node_id) {}

// ---- helpers -------------------------------------------------------------------

std::string_view NodeStore::collection_text(uint32_t index) const {
  // kNoCollection is a marker, not an index, so it must be caught before collections_ is
  // subscripted. Such a node reads as having the empty name.
  return index == kNoCollection ? std::string_view() : std::string_view(collections_[index].name);
}

NodeData NodeStore::view_of(const NodeSlot& s) const {
  NodeData d;
  d.slug = s.slug_text();
  d.collection = collection_text(s.collection);
  // The flag spares nodes without a summary a hash probe. If the flag is set but no entry is
  // found, spatial_meta keeps its default.
  if (s.flags & NodeSlot::kHasSpatial) {
    auto it = spatial_.find(s.id);
    if (it != spatial_.end()) d.spatial_meta = it->second;
  }
  d.payload_offset = s.payload_offset;
  d.payload_len = s.payload_len;
  return d;
}

// ---- reads ---------------------------------------------------------------------

std::optional<uint32_t> NodeStore::collection_position(uint64_t id) const {
  const NodeSlot* s = node_map_.find(id);
  if (s == nullptr || !(s->flags & NodeSlot::kListed)) return std::nullopt;
  return s->collection_pos;
}

std::optional<uint32_t> NodeStore::member_position(uint64_t collection_id, uint64_t id) const {
  const NodeSlot* s = node_map_.find(id);
  if (s == nullptr || !(s->flags & NodeSlot::kListed)) return std::nullopt;
  const auto it = collection_index_.find(collection_id);
  // The slot holds an interned index while the caller passes a name hash, so the hash is
  // translated before the two are compared.
  if (it == collection_index_.end() || it->second != s->collection) return std::nullopt;
  return s->collection_pos;
}

std::optional<NodeData> NodeStore::node_by_id(uint64_t id) const {
  // A node map hit wins even when the id is tombstoned: the tombstone hides only the paged record,
  // not a node put again since.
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
  // An unresolved collection name becomes the empty name, whereas a missing record or slug above
  // means no node at all.
  d.collection = paged_topology_->collection_name(rec->collection_index).value_or(std::string_view());
  d.spatial_meta = paged_topology_->spatial_meta(*rec_no);
  d.payload_offset = rec->payload_offset;
  d.payload_len = rec->payload_len;
  return d;
}

std::optional<std::string_view> NodeStore::node_collection(uint64_t id) const {
  if (const NodeSlot* s = node_map_.find(id)) return collection_text(s->collection);
  if (const std::optional<NodeData> n = node_by_id(id)) return n->collection;
  return std::nullopt;
}

NeighbourTest NodeStore::neighbour_test(const std::optional<std::string>& collection) const {
  NeighbourTest t;
  if (!collection) return t;
  t.any_ = false;
  t.name_ = *collection;
  // Nodes without a collection read as the empty name, so a test for "" has to let them pass too.
  t.unnamed_pass_ = collection->empty();
  // Interned entries keep their name and are found by its hash; two names of one hash
  // share the first one's entry, whose members then all carry that first name.
  const auto it = collection_index_.find(seahash(*collection));
  // If "a" was interned first and "b" has the same hash, the entry found for "b" is named "a". Its
  // members report "a", so member_ stays unset and the test for "b" does not accept them.
  if (it != collection_index_.end() && collections_[it->second].name == *collection)
    t.member_ = it->second;
  return t;
}

std::optional<std::string_view> NodeStore::node_collection(uint64_t id, uint32_t hint,
                                                        PayloadLocation* where) const {
  // A hint that does not lead to this id costs only the attempt; the full lookup below still
  // decides the answer.
  if (const NodeSlot* s = node_map_.at_hint(hint, id)) {
    *where = PayloadLocation{s->payload_offset, s->payload_len};
    return collection_text(s->collection);
  }
  return node_collection(id, where);
}

bool NodeStore::paged_neighbour_passes(uint64_t id, const NeighbourTest& t) const {
  const std::optional<NodeData> n = node_by_id(id);
  // Paged nodes are compared by name because a paged record's collection index belongs to the
  // files, not to collections_. A missing node fails even when any collection is accepted.
  return n && (t.any_ || n->collection == t.name_);
}

std::optional<std::string_view> NodeStore::node_collection(uint64_t id, PayloadLocation* where) const {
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

std::optional<PayloadLocation> NodeStore::payload_location(uint64_t id) const {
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
  // Neither slug nor collection is resolved here, so this succeeds for a record whose slug cannot
  // be read, where node_by_id gives nothing.
  return PayloadLocation{rec->payload_offset, rec->payload_len};
}

std::vector<uint64_t> NodeStore::all_node_ids() const {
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
    // With paged ids 1, 2, 3, a tombstone on 2 and a node map holding 3 and 4, this loop gives 1,
    // 3 and the next adds only 4. Node 3 keeps its paged place although the node map also holds
    // it.
    if (id && !paged_tombstones_.contains(*id) && seen.insert(*id).second) ids.push_back(*id);
  }
  node_map_.for_each([&](const NodeSlot& s) {
    if (seen.insert(s.id).second) ids.push_back(s.id);
  });
  return ids;
}

void NodeStore::sort_in_node_order(std::vector<uint64_t>& ids) const {
  if (ids.size() < 2) return;
  // Node map slots are numbered after the paged places. With 100 paged records, place 7 stays 7
  // and slot 3 becomes 103.
  const uint64_t paged = paged_topology_ ? paged_topology_->node_count() : 0;
  std::vector<std::pair<uint64_t, uint64_t>> placed;  // (place, id)
  placed.reserve(ids.size());
  for (const uint64_t id : ids) {
    uint64_t place = UINT64_MAX;
    std::optional<uint64_t> record;
    // A tombstoned id that was put again must take its slot's place, as in all_node_ids, so its
    // old record is not looked up.
    if (paged_topology_ && !paged_tombstones_.contains(id)) record = paged_topology_->lookup_id(id);
    if (record && *record < paged) {
      place = paged_topology_->place_of_record(*record);
    } else if (const std::optional<uint32_t> slot = node_map_.slot_number(id)) {
      place = paged + *slot;
    }
    placed.emplace_back(place, id);
  }
  // Unknown ids all share the place UINT64_MAX, and only a stable sort keeps them in the order
  // they came.
  std::stable_sort(placed.begin(), placed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = placed[i].second;
}

uint64_t NodeStore::stored_node_count() const {
  if (!paged_topology_) return node_map_.size();
  // The paged records, less those deleted or replaced since the files were
  // written, plus the overlay.
  uint64_t hidden = 0;
  // A tombstone counts only if the files hold its id; otherwise it hides nothing.
  for (const uint64_t id : paged_tombstones_)
    if (paged_topology_->lookup_id(id)) ++hidden;
  node_map_.for_each([&](const NodeSlot& s) {
    // Tombstoned ids were counted above, so they are left out here. With 10 paged nodes, 2
    // tombstoned and a node map of 2, 3 and 11, hidden is 2 and the total is 8 + 3 = 11.
    if (!paged_tombstones_.contains(s.id) && paged_topology_->lookup_id(s.id)) ++hidden;
  });
  const uint64_t paged = paged_topology_->node_count();
  // The subtraction is unsigned, so without the guard a hidden count above the paged count would
  // wrap to a huge number.
  return (paged > hidden ? paged - hidden : 0) + node_map_.size();
}

bool NodeStore::contains(std::string_view slug) const {
  const uint64_t id = id_of(slug);
  if (node_map_.find(id)) return true;
  if (!paged_topology_ || paged_tombstones_.contains(id)) return false;
  return paged_topology_->lookup_id(id).has_value();
}

std::optional<std::string> NodeStore::get(std::string_view slug) const {
  const auto where = payload_location(id_of(slug));
  if (!where) return std::nullopt;
  return node_json(where->offset, where->length);
}

std::optional<uint64_t> NodeStore::slug_index_find(std::string_view slug) const {
  const uint64_t id = id_of(slug);
  const NodeSlot* s = node_map_.find(id);
  // The id is only a hash, so the slug text is compared as well; another slug with the same id
  // gives nothing. Nodes held only in the paged view are not found here.
  if (!s || !(s->flags & NodeSlot::kInSlugIndex) || s->slug_text() != slug) return std::nullopt;
  return id;
}

const CollectionMembers* NodeStore::collection_members(uint64_t collection_id) const {
  auto it = collection_index_.find(collection_id);
  // The pointer leads into an element of the collections_ vector, which may move when the vector
  // grows. Unlike collection_name, this also answers for an entry that is not named.
  return it == collection_index_.end() ? nullptr : &collections_[it->second].members;
}

std::optional<std::string_view> NodeStore::collection_name(uint64_t collection_id) const {
  auto it = collection_index_.find(collection_id);
  // An entry can stay in collections_ without being named, so finding the id is not enough to
  // report a name.
  if (it == collection_index_.end() || !collections_[it->second].named) return std::nullopt;
  return std::string_view(collections_[it->second].name);
}

std::vector<std::pair<uint64_t, std::string_view>> NodeStore::collection_names() const {
  std::vector<std::pair<uint64_t, std::string_view>> out;
  for (const CollectionEntry& c : collections_)
    if (c.named) out.emplace_back(c.id, c.name);
  return out;
}

}  // namespace quvelon
