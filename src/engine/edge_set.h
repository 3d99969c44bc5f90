// EdgeSet: the engine's edges, as every reader of them sees them.
//
// It holds the in-memory edge store and what a paged engine's writes did to
// the paged edges (drops, unlinks, moved metadata), and the slugs of edge
// ends that are no stored node. It derives from the node store because an
// edge list is read against the nodes: the paged view and the node hints of
// the entries are the node store's. Its public methods are reads; the
// engine's write path, which derives from it, changes the state below.
// Lists it hands out stay valid until the next write (engine/edge_reads.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "engine/edge_reads.h"
#include "engine/node_store.h"
#include "storage/edgestore.h"
#include "storage/paged_topology.h"

namespace quvelon {

class EdgeSet : public NodeStore {
 public:
  // A node's outgoing / incoming entries: paged entries first (slot bit 31
  // set), then the in-memory list.
  AdjListView out_edges(uint64_t id) const;
  AdjListView in_edges(uint64_t id) const;
  // The ids that have an in-memory out-list: the stored nodes in node order, then any
  // other source in ascending id order. Writers walk the edges in this order, never in the
  // lists' hash order, so that one state writes the same bytes in every process.
  std::vector<uint64_t> memory_edge_sources() const;
  // The attributes of one entry as a JSON object, or nothing.
  std::optional<json::Value> edge_attributes(const AdjEntry& entry) const;
  // Type name and attributes of the first edge from -> to (edge_type 0: any).
  std::optional<std::pair<std::string, json::Value>> edge_meta(uint64_t from, uint64_t to,
                                                                uint64_t edge_type) const;

  // The Python edge listings, over the in-memory lists and node map.
  std::vector<EdgeRow> edges_from(std::string_view key) const;
  std::vector<EdgeRow> edges_to(std::string_view key) const;
  std::vector<EdgeRow> edges_between(std::string_view from_collection,
                                     std::string_view to_collection) const;
  // The in-memory edges only; `stored_edge_count` adds the paged ones.
  uint64_t edge_count() const { return edge_store_.edge_count(); }
  // Every stored edge (`DB.edge_count`): the in-memory store and the paged
  // edges the readers still list.
  uint64_t stored_edge_count() const;

  // The in-memory edges (the paged ones are the paged view's).
  const EdgeStore& edge_store() const { return edge_store_; }

  // Paged nodes whose paged edges the readers skip at both ends: deleted with
  // the node. Storing the slug again does not bring the old edges back. Whoever replaces the paged view (compaction,
  // which writes the files from the readers' view) clears it.
  const absl::flat_hash_set<uint64_t>& paged_edge_drops() const { return paged_edge_drops_; }
  // Paged edges unlinked since the open (`unlink_paged`), which the readers
  // skip at both ends: every (from, to, type) edge of a triple, and single
  // edges by their edgemeta.bin record. Compaction clears them with the view.
  using EdgeTriple = std::tuple<uint64_t, uint64_t, uint64_t>;
  const absl::flat_hash_set<EdgeTriple>& paged_unlinked() const { return paged_unlinked_; }
  const absl::flat_hash_set<uint32_t>& paged_unlinked_records() const { return paged_unlinked_records_; }
  // Paged edges whose metadata a write changed since the open: edgemeta.bin
  // record -> the edge store's slot that holds the metadata now. The readers
  // give the slot in place of the record, at both ends; compaction clears it
  // with the view.
  const absl::flat_hash_map<uint32_t, uint32_t>& paged_meta_slots() const { return paged_meta_slots_; }
  // Slugs of ids that edges or vectors were written for while no node was
  // stored under them (see `note_unstored_end`); an entry whose id became a
  // node or lost its last edge and vector is pruned at compaction.
  const absl::flat_hash_map<uint64_t, std::string>& unstored_slugs() const { return unstored_slugs_; }

  // Paged mode: the paged edges of one node's out-list (`forward`) or
  // in-list that the readers list, in file order, each with its edgemeta.bin
  // record (kTopoNone for none). An entry whose metadata a write changed
  // names the store's slot for it (`paged_meta_slots`).
  struct PagedEdge {
    AdjEntry entry;
    uint32_t record = kTopoNone;
  };
  std::vector<PagedEdge> visible_paged_edges(uint64_t id, bool forward) const;

 protected:
  EdgeSet() = default;
  ~EdgeSet() = default;

  EdgeStore edge_store_;
  absl::flat_hash_set<uint64_t> paged_edge_drops_;
  absl::flat_hash_set<EdgeTriple> paged_unlinked_;
  absl::flat_hash_set<uint32_t> paged_unlinked_records_;
  absl::flat_hash_map<uint32_t, uint32_t> paged_meta_slots_;
  absl::flat_hash_map<uint64_t, std::string> unstored_slugs_;
};

}  // namespace quvelon
