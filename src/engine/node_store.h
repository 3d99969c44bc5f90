// NodeStore: the engine's nodes, as every reader of them sees them.
//
// It holds the node map (the overlay of a paged engine), the collections and
// their member lists, the payload store with its field table, the paged
// topology view with its tombstones, and the geometry summaries. Its public
// methods are reads (const, no locks: see engine/engine.h on threads); the
// engine's write path, which derives from it, changes the state below. A
// reader that needs nodes alone (raw payload access, a node filter) takes a
// `const NodeStore&`, which an `Engine` is. Views it hands out (`NodeData`,
// `CollectionMembers*`, payload views) stay valid until the next write.
//
// Paged mode: every read looks in the node map first, then the paged view,
// skipping the ids in `paged_tombstones` (the Engine header's "Paged mode").
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "engine/edge_reads.h"
#include "engine/node_map.h"
#include "storage/paged_topology.h"
#include "storage/payload_store.h"
#include "storage/qvbin.h"
#include "util/node_data.h"

namespace quvelon {

namespace json {
class Value;
}

class NodeStore {
 public:
  NodeStore(const NodeStore&) = delete;
  NodeStore& operator=(const NodeStore&) = delete;

  // The node's record: the overlay first, then the paged view.
  std::optional<NodeData> node_by_id(uint64_t id) const;
  // The collection of the node (`node_by_id(id)->collection`), without reading
  // its slug: what a walk asks of every node it passes. Nothing without a node.
  std::optional<std::string_view> node_collection(uint64_t id) const;
  // The same with the node's payload location, from the one lookup.
  std::optional<std::string_view> node_collection(uint64_t id, PayloadLocation* where) const;
  // What a walk asks of each neighbour it counts (see NeighbourTest), resolved once for
  // the walk: the test for `collection` (nothing: any stored node). `neighbour_passes`
  // answers what comparing `node_collection(e.neighbour)` with the name answers, but
  // compares interned collection numbers and goes straight to the record the entry's
  // node hint names. The name must outlive the test.
  NeighbourTest neighbour_test(const std::optional<std::string>& collection) const;
  bool neighbour_passes(const AdjEntry& e, const NeighbourTest& t) const {
    const NodeSlot* s = node_map_.at_hint(e.node_hint, e.neighbour);
    if (s == nullptr) s = node_map_.find(e.neighbour);
    if (s != nullptr) return t.passes(s->collection);
    return paged_topology_ != nullptr && paged_neighbour_passes(e.neighbour, t);
  }
  // node_collection(id, where), going first to the record a node hint names (see
  // AdjEntry::node_hint; any hint is safe to pass).
  std::optional<std::string_view> node_collection(uint64_t id, uint32_t hint,
                                                  PayloadLocation* where) const;
  // The two stages of loading ahead what a coming lookup of `id` with its node hint
  // (neighbour_passes, node_collection) reads: the hinted slot, else the node map's
  // bucket; then, without a hint, the slot the bucket names.
  void prefetch_node_hinted(uint64_t id, uint32_t hint) const {
    if (!node_map_.prefetch_hinted(hint)) node_map_.prefetch(id);
  }
  void prefetch_node_slot_hinted(uint64_t id, uint32_t hint) const {
    if (hint == 0) node_map_.prefetch_slot(id);
  }
  // Starts loading the memory a coming `node_by_id(id)` reads first, so that
  // a reader resolving many ids overlaps their cache misses.
  void prefetch_node(uint64_t id) const { node_map_.prefetch(id); }
  // As prefetch_node, for a put that may insert the node.
  void prefetch_node_insert(uint64_t id) const { node_map_.prefetch_insert(id); }
  // After prefetch_node: asks for the node's slot, which a lookup reads after the table.
  void prefetch_node_slot(uint64_t id) const { node_map_.prefetch_slot(id); }
  // False while every stored document is known to hold its own slug as its `_id` (each
  // was put with the `_id` stamp, under the id of its slug), so that distinct nodes hold
  // distinct documents. Any store the engine cannot vouch for (a writer's own `_id`, a
  // text stored as given, records loaded from files, payloads moved by compaction) makes
  // it true for the rest of the engine's life.
  bool ids_maybe_foreign() const { return ids_maybe_foreign_; }

  // Where the node's payload lies, without materialising its slug.
  std::optional<PayloadLocation> payload_location(uint64_t id) const;
  // The node's place in its collection's member list (a later member has a larger
  // place), for a node of the node map; nothing otherwise.
  std::optional<uint32_t> collection_position(uint64_t id) const;
  // The same place, only when the node is listed in the collection `collection_id`.
  std::optional<uint32_t> member_position(uint64_t collection_id, uint64_t id) const;
  // Every node id once (paged nodes included), in the order `sort_in_node_order` gives.
  std::vector<uint64_t> all_node_ids() const;
  // Puts distinct node ids in the order all_node_ids() lists them: paged records in
  // the node order the files keep, then the node map's nodes in slot order. Unknown ids go last, in
  // their order.
  void sort_in_node_order(std::vector<uint64_t>& ids) const;
  // Puts distinct members of the collection in the order collection_node_ids() lists
  // them. Ids the scan does not list go last, in their order.
  void sort_in_collection_order(uint64_t collection_id, std::vector<uint64_t>& ids) const;
  // Nodes in the overlay node map (paged-only nodes are not counted).
  size_t node_count() const { return node_map_.size(); }
  // Every stored node (`DB.node_count`): the overlay and the paged view.
  uint64_t stored_node_count() const;
  // Calls fn(uint64_t id, const NodeData&) for every node of the node map.
  template <typename Fn>
  void for_each_node(Fn&& fn) const {
    node_map_.for_each([&](const NodeSlot& s) { fn(s.id, view_of(s)); });
  }
  // Calls fn(uint64_t id, const NodeData&) for the node `id` of the node map and each
  // node after it in for_each_node's order, while fn returns true. False when the node
  // map does not hold `id`.
  template <typename Fn>
  bool for_each_node_from(uint64_t id, Fn&& fn) const {
    return node_map_.for_each_from(id, [&](const NodeSlot& s) { return fn(s.id, view_of(s)); });
  }
  // Calls fn(uint64_t id, PayloadLocation) for every stored node, the paged
  // ones included: what an index build walks. The paged records come first,
  // in the node order the files keep, then the node map, so a build numbers
  // its documents the same way in every run.
  template <typename Fn>
  void for_each_stored_payload(Fn&& fn) const {
    if (paged_topology_) {
      const uint64_t records = paged_topology_->node_count();
      for (uint64_t k = 0; k < records; ++k) {
        const uint64_t r = paged_topology_->record_at_place(k);
        const std::optional<uint64_t> id = paged_topology_->id_at(r);
        if (!id || paged_tombstones_.contains(*id) || node_map_.find(*id) != nullptr) continue;
        if (const auto rec = paged_topology_->node_record(r)) fn(*id, PayloadLocation{rec->payload_offset, rec->payload_len});
      }
    }
    node_map_.for_each([&](const NodeSlot& s) { fn(s.id, PayloadLocation{s.payload_offset, s.payload_len}); });
  }

  // The id of a slug (SeaHash of its bytes).
  uint64_t id_of(std::string_view slug) const { return id_fn_(slug); }
  // Whether a node with this slug exists (overlay, then paged view).
  bool contains(std::string_view slug) const;
  // The stored text of a node, or nothing.
  std::optional<std::string> get(std::string_view slug) const;
  // The id recorded for a slug stored by put or batch insert, or nothing.
  std::optional<uint64_t> slug_index_find(std::string_view slug) const;

  // The payload at a place, decoded; nothing for a missing, empty, "no value"
  // or undecodable payload.
  std::optional<json::Value> decode_payload(uint64_t offset, uint32_t length) const;
  std::optional<json::Value> node_value(uint64_t id) const;
  // The nodes whose stored payload does not decode (a binary payload the codec refuses,
  // the empty payload, the no-value marker, bytes the store cannot serve). Such a node is
  // no row of any query: the pipeline drops it from every list it makes. Found by one pass
  // over the stored payloads the first time a reader asks (thread-safe), then kept as
  // puts and removes replace nodes. JSON text counts as decodable without being parsed:
  // the write path stores only text that reads, and the files carry checksums. The pass
  // is skipped for stores a compaction checked (`set_payloads_checked`).
  const absl::flat_hash_set<uint64_t>& undecodable_nodes() const;
  // Tests: the payloads undecodable_nodes' passes have read.
  uint64_t undecodable_pass_reads_for_testing() const { return undecodable_pass_reads_; }
  // The top-level members `fields` of the payload at a place, as the text
  // index builds read them: texts[i] holds the member fields[i] and present[i]
  // is 1 when it is a string; otherwise texts[i] is empty and present[i] 0.
  // False (nothing filled) when decode_payload would give nothing. A JSON-text
  // payload is scanned, not decoded; the answer is decode_payload's.
  bool payload_string_fields(PayloadLocation where, std::span<const std::string> fields,
                             std::vector<std::string>& texts, std::vector<uint8_t>& present,
                             std::string& scratch) const;
  // The payload at a place as JSON text: JSON-text payloads byte for byte,
  // binary ones rendered compactly.
  std::optional<std::string> node_json(uint64_t offset, uint32_t length) const;
  // As node_json, but borrowing when it can: a JSON-text payload in memory is
  // returned as a view into the store; otherwise the text is built in
  // `scratch`. Valid until the next write or the next use of `scratch`.
  std::optional<std::string_view> node_json_view(uint64_t offset, uint32_t length,
                                                 std::string& scratch) const;

  // Collections: members by collection id (SeaHash of the name), and the names.
  const CollectionMembers* collection_members(uint64_t collection_id) const;
  // The name behind a collection id while it has members (the collection-name
  // map), or nothing.
  std::optional<std::string_view> collection_name(uint64_t collection_id) const;
  // (collection id, name) of every named collection, in no defined order.
  std::vector<std::pair<uint64_t, std::string_view>> collection_names() const;

  // True when the node is deleted over the paged view.
  bool is_paged_tombstone(uint64_t id) const { return paged_tombstones_.contains(id); }

  // The payload store; an open installs it, and the write path appends to it
  // through `store_payload`.
  const PayloadStore& payload_store() const { return payload_store_; }

  // The field table of the binary payloads: loaded at open, never changed.
  const FieldTable& field_table() const { return field_table_; }

  // The paged view (see "Paged mode" above), or null.
  const PagedTopology* paged_topology() const { return paged_topology_.get(); }

  // Ids deleted over the paged view (see "Paged mode" above).
  const absl::flat_hash_set<uint64_t>& paged_tombstones() const { return paged_tombstones_; }

  // Members of a collection by id (SeaHash of its name), paged ones first.
  CollectionIdsView collection_node_ids(uint64_t collection_id) const;
  // (id, summary) of every node with a spatial summary, memory first.
  std::vector<std::pair<uint64_t, SpatialMeta>> spatial_entries() const;

 protected:
  NodeStore();
  ~NodeStore() = default;

  struct CollectionEntry {
    uint64_t id = 0;
    std::string name;
    CollectionMembers members;
    bool named = false;  // present in the collection-name map
  };

  NodeData view_of(const NodeSlot& s) const;
  std::string_view collection_text(uint32_t index) const;
  // neighbour_passes for a node the node map does not hold.
  bool paged_neighbour_passes(uint64_t id, const NeighbourTest& t) const;

  uint64_t (*id_fn_)(std::string_view) = nullptr;

  PayloadStore payload_store_;
  FieldTable field_table_;
  std::unique_ptr<PagedTopology> paged_topology_;
  absl::flat_hash_set<uint64_t> paged_tombstones_;

  NodeMap node_map_;
  bool ids_maybe_foreign_ = false;  // see ids_maybe_foreign()
  bool payloads_checked_ = false;   // see set_payloads_checked()
  // undecodable_nodes(): built under the mutex by the first reader that asks; a write
  // (which holds the engine alone) keeps it or drops it for a rebuild.
  mutable std::mutex undecodable_mu_;
  mutable std::atomic<bool> undecodable_known_{false};
  mutable absl::flat_hash_set<uint64_t> undecodable_;
  mutable uint64_t undecodable_pass_reads_ = 0;  // under the mutex
  // Collections by interned index; `collection_index_` maps ids to it.
  std::vector<CollectionEntry> collections_;
  absl::flat_hash_map<uint64_t, uint32_t> collection_index_;
  // The index `intern_collection` gave last: a batch mostly writes one
  // collection, and comparing the name is cheaper than hashing and probing.
  uint32_t last_interned_ = UINT32_MAX;
  // Geometry summaries of the nodes whose slot has kHasSpatial.
  absl::flat_hash_map<uint64_t, SpatialMeta> spatial_;
};

}  // namespace quvelon
