// EdgeStore: every typed, directed edge of an in-memory engine.
//
// An edge is a pair of adjacency entries, one in the out-list of its source
// and one in the in-list of its target, both naming the same edge type hash
// and the same metadata slot. Edges have no identity beyond that; the store
// never checks that either end is a stored node, and the same (source,
// target, type) may be listed any number of times.
//
// Attributes live in two places. Numbers and booleans go to the fast lane, one
// f64 column per (edge type, attribute name), NaN where a slot has no value,
// so that filters and aggregates over many edges read contiguous numbers.
// Everything else rides the JSON bag of the slot. A column keeps the kind of
// its first value (boolean or number); a value of the other kind, or an
// integer the column could not give back unchanged (magnitude 2^53 or more),
// goes to the bag instead, so every attribute reads back as it was written.
// An attribute lives in exactly one of the two places: writing it into one
// clears it from the other.
//
// Slots are dense, allocated by appending to the bags, never reused or freed.
// In-memory slots stay below bit 31, which marks entries read from the paged
// topology files (their low 31 bits index `edgemeta.bin`); allocating a slot
// that would reach bit 31 is refused. 0xFFFFFFFF marks an edge without
// metadata.
//
// Keyed edges (metadata objects whose `_key` is a string) are registered by
// (source, type, SeaHash of the key) so that a second keyed insertion updates
// the first edge in place. Removing an edge forgets exactly the registration
// of its own slot.
//
// Not thread-safe: writers hold the engine exclusively, readers at least
// shared. Pointers and views handed out by the readers stay valid only until
// the next write.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "util/io_error.h"
#include "util/json/value.h"

namespace quvelon {

// Slot encoding of an adjacency entry.
inline constexpr uint32_t kNoMetaSlot = 0xFFFFFFFFu;
inline constexpr uint32_t kPagedSlotBit = 0x80000000u;
// The most slots the store allocates: one more would need bit 31.
inline constexpr uint32_t kMaxMetaSlots = 0x7FFFFFFFu;
// The paged place of an entry that comes after all of the paged entries.
inline constexpr uint32_t kAfterPaged = 0xFFFFFFFFu;

// True for slots that index the store's own bags and columns.
inline bool is_memory_slot(uint32_t slot) { return (slot & kPagedSlotBit) == 0; }
// True for entries read from the paged topology files.
inline bool is_paged_slot(uint32_t slot) { return slot != kNoMetaSlot && (slot & kPagedSlotBit) != 0; }

struct AdjEntry {
  uint64_t neighbour = 0;  // the target in an out-list, the source in an in-list
  uint64_t edge_type = 0;  // SeaHash of the edge type name
  uint32_t slot = kNoMetaSlot;
  // Where the neighbour's record was when the entry was written, as the
  // engine's node map numbers its slots (number + 1; 0 unknown), so that a
  // reader can go to the record without probing the map. Only a hint: the
  // record may have moved or gone since, so a reader checks the id it finds
  // there. It sits in what would be padding and is not part of the edge.
  uint32_t node_hint = 0;

  friend bool operator==(const AdjEntry& a, const AdjEntry& b) {
    return a.neighbour == b.neighbour && a.edge_type == b.edge_type && a.slot == b.slot;
  }
};
static_assert(sizeof(AdjEntry) == 24, "the hint must not grow adjacency lists");

// The node hints of a new edge's two entries: `to` for the source's out-list
// entry (whose neighbour is the target), `from` for the target's in-list entry.
struct EdgeEndHints {
  uint32_t from = 0;
  uint32_t to = 0;
};

// One fast-lane column: a cell per slot, NaN where the slot has no value.
// A column shorter than a slot also means "no value".
struct MetaColumn {
  std::vector<double> cells;
  bool is_bool = false;  // fixed at creation from the first value's kind
};

// One primitive attribute of a metadata object. `value` borrows the entry of
// the object that was split; it must outlive the PrimAttr.
struct PrimAttr {
  std::string_view attr_name;
  uint8_t is_bool = 0;
  uint8_t bool_value = 0;
  double num_value = 0.0;  // meaningful only when is_bool is 0
  const json::Value* value = nullptr;
};

// A metadata object split into fast-lane candidates and the rest.
struct EdgeMetaSplit {
  std::vector<PrimAttr> prims;  // in key order
  json::Value rest;             // object of the other entries, or null when there are none
};

// Splits an object's entries (in key order): booleans and numbers a column
// can give back unchanged become PrimAttrs, everything else goes to `rest`.
// `meta` must be an object and must outlive the result.
EdgeMetaSplit split_edge_meta(const json::Value& meta);

// One cell as JSON: nothing for a missing, NaN or infinite cell; a boolean in a
// boolean column; an integer when integral and below 2^53 in magnitude (unsigned
// unless negative); else a float.
std::optional<json::Value> meta_column_value(const MetaColumn& column, uint32_t slot);

// One cell paired with a copy of its attribute name, or nothing when the cell
// gives nothing.
std::optional<std::pair<std::string, json::Value>> meta_column_entry(uint32_t slot,
                                                                     std::string_view name,
                                                                     const MetaColumn& column);

// The equality of one condition of a conditional edge write: numbers compare
// as f64 at the top level; anything else must be the same JSON value, with
// nested numbers equal only when of the same kind.
bool edge_condition_holds(const json::Value& stored, const json::Value& wanted);

class EdgeStore {
 public:
  using AdjList = std::vector<AdjEntry>;

  EdgeStore() = default;
  EdgeStore(const EdgeStore&) = delete;
  EdgeStore& operator=(const EdgeStore&) = delete;
  EdgeStore(EdgeStore&&) = default;
  EdgeStore& operator=(EdgeStore&&) = default;

  // ---- writes ----------------------------------------------------------------

  // Names a type that has no name yet (the types of a paged view, whose
  // entries no insertion here has named); a recorded name is kept.
  void name_type(uint64_t type, std::string_view name) { type_names_.try_emplace(type, name); }

  // Records the type name and appends an entry without metadata to both lists.
  void add_edge(uint64_t from, uint64_t to, uint64_t type, std::string_view type_name,
                EdgeEndHints hints = {});
  // Records a type's name; a different name for the same hash replaces the first.
  void note_type_name(uint64_t type, std::string_view name);

  // The distinct ends of a batch of edges: a node id and the hint that the entries naming
  // it carry (numbered as in EdgeEndHints).
  struct BatchEnd {
    uint64_t id = 0;
    uint32_t hint = 0;
  };
  // One edge of a batch: its two ends as places in the batch's ends, and its type.
  struct BatchEdge {
    uint32_t from = 0;
    uint32_t to = 0;
    uint64_t type = 0;
  };
  // Appends edges without metadata, in order, leaving every list, place and count as
  // add_edge would edge by edge; but each list is found once and grows once for the whole
  // batch. The caller names the types (note_type_name). Every edge's ends index `ends`.
  // Throws std::bad_alloc having changed nothing.
  void append_edges(std::span<const BatchEnd> ends, std::span<const BatchEdge> edges);
  // Start loading the place of one node's out-list or in-list, for a coming read of it.
  // Change nothing.
  void prefetch_out_list(uint64_t id) const { out_lists_.prefetch(id); }
  void prefetch_in_list(uint64_t id) const { in_lists_.prefetch(id); }
  // The second stage of a coming read, once the list's place has arrived: asks for the
  // first lines of the list's entries.
  void prefetch_out_entries(uint64_t id) const { prefetch_entries(out_lists_, id); }
  void prefetch_in_entries(uint64_t id) const { prefetch_entries(in_lists_, id); }

  // Removes every (from, to, type) entry from both lists, keeping the order of
  // the rest, and forgets the keyed registrations of the removed slots.
  // Returns the number of edges removed (out-list entries).
  uint64_t remove_edge(uint64_t from, uint64_t to, uint64_t type);

  // Stores an edge with parsed metadata. An object with a string `_key`
  // already registered for (from, type) rewrites that edge's attributes and
  // keeps its target; otherwise a new slot is allocated. Throws IoError,
  // changing nothing, when a new slot is needed and none is left.
  void insert_edge(uint64_t from, uint64_t to, uint64_t type, std::string_view type_name,
                   const json::Value& meta, EdgeEndHints hints = {});

  // Throws what insert_edge would throw for this metadata, changing nothing:
  // lets a caller refuse before it logs the write.
  void check_insert(uint64_t from, uint64_t type, const json::Value& meta) const;

  // Writes each primitive at the slot: into its column when the column takes
  // its kind (the attribute's bag entry is cleared), else into the bag (the
  // column cell is cleared).
  void set_edge_meta(uint64_t type, uint32_t slot, std::span<const PrimAttr> prims);

  // Assigns `sets` (an object) on every (from, to, type) edge with metadata
  // whose attributes satisfy `conds` (an object; empty matches all). Returns
  // the number of edges updated.
  uint64_t update_edges(uint64_t from, uint64_t to, uint64_t type, const json::Value& conds,
                        const json::Value& sets);

  // With a non-empty `conds` object, removes the (from, to, type) edges with
  // metadata that satisfy it; with an empty one, every (from, to, type) edge.
  // Returns the number of edges removed.
  uint64_t remove_edges_where(uint64_t from, uint64_t to, uint64_t type, const json::Value& conds);

  // A slot for an edge whose entries the store does not hold (a paged edge
  // that a write changes): `meta` (an object) is split as insert_edge splits
  // it, and a string `_key` is registered for (from, type) unless registered
  // already. No entry is added and the edge count stays. Throws IoError,
  // changing nothing, when no slot is left.
  uint32_t add_detached_slot(uint64_t from, uint64_t type, std::string_view type_name,
                             const json::Value& meta);
  // Assigns `sets` (an object) on one slot, as update_edges does on each edge it selects.
  void assign_edge_meta(uint64_t type, uint32_t slot, const json::Value& sets);
  // Whether the metadata of a slot satisfies `conds` (an object; empty matches all).
  bool slot_matches(uint64_t type, uint32_t slot, const json::Value& conds) const;
  // Whether `meta` has a string `_key` that is registered for (from, type).
  bool is_key_registered(uint64_t from, uint64_t type, const json::Value& meta) const;
  // Forgets the keyed registration of a slot whose edge went, when it has one.
  void forget_key_of(uint32_t slot) { forget_keyed_slot(slot); }

  // Paged places. In a paged open a node's list reads as the entries of the
  // paged files merged with the store's; an entry's place is how many of the
  // files' entries (all of them, listed or not) come before it. A list keeps
  // places only once one of its entries was placed, one per entry, never
  // decreasing; an entry added later, like every entry of a list without
  // places, has kAfterPaged: it comes after all of them.
  //
  // Orders the entries of one node's out-list (`out`) or in-list among the
  // paged ones: moves[i] = (index of the entry now, the place it had in the
  // whole list when written). The entries named come first, in ascending
  // place order, each with the paged place that follows from it; the rest
  // keep their order after them. Indexes past the list are ignored.
  void place_among_paged(uint64_t id, bool out, std::vector<std::pair<size_t, uint64_t>> moves);
  const std::vector<uint32_t>* out_places(uint64_t id) const;
  const std::vector<uint32_t>* in_places(uint64_t id) const;

  // Moves entries of one node's out-list (`out`) or in-list to given places:
  // moves[i] = (index of the entry now, the place it had when written).
  // The entries named are taken out, the rest keep their order, and the taken
  // ones go back in ascending place order, each at its place (or at the end,
  // when the list is shorter by then). Indexes past the list are ignored.
  void place_entries(uint64_t id, bool out, std::vector<std::pair<size_t, uint64_t>> moves);

  // Removes every edge that starts or ends at the node: its own lists go, and
  // the entries naming it leave its neighbours' lists. Returns the number of
  // edges removed.
  uint64_t remove_node(uint64_t id);

  // ---- reads -----------------------------------------------------------------

  const AdjList* out_list(uint64_t id) const;
  const AdjList* in_list(uint64_t id) const;
  const std::string* type_name(uint64_t type) const;

  // One attribute of an edge: the column cell first, then the bag. Nothing for
  // paged slots and edges without metadata.
  std::optional<json::Value> edge_meta_value(uint64_t type, uint32_t slot,
                                             std::string_view name) const;

  // The attributes of an in-memory slot: the bag's entries (when it is an
  // object) overlaid with the type's column cells. Nothing when no key results.
  std::optional<json::Value> slot_attributes(uint64_t type, uint32_t slot) const;

  // The bag of a slot, or null past the end.
  const json::Value* bag(uint32_t slot) const;
  const MetaColumn* column(uint64_t type, std::string_view name) const;

  uint64_t edge_count() const { return edge_count_; }
  size_t slot_count() const { return bags_.size(); }

  const absl::flat_hash_map<uint64_t, AdjList>& out_lists() const { return out_lists_; }
  const absl::flat_hash_map<uint64_t, AdjList>& in_lists() const { return in_lists_; }
  const absl::flat_hash_map<uint64_t, std::string>& type_names() const { return type_names_; }

  // "edge_adjacency" of the memory report: list capacities × 24 plus the slots
  // of both maps × 32.
  uint64_t adjacency_memory_estimate() const;

  // Lowers the slot limit so that tests can reach it.
  void set_slot_limit_for_testing(uint32_t limit) { slot_limit_ = limit; }

 private:
  struct NamedColumn {
    std::string name;
    MetaColumn column;
  };
  // The fast lane of one edge type.
  struct TypeColumns {
    std::vector<NamedColumn> columns;
    absl::flat_hash_map<std::string, uint32_t> by_name;
  };
  struct KeyedKey {
    uint64_t source = 0;
    uint64_t type = 0;
    uint64_t key_hash = 0;
    friend bool operator==(const KeyedKey&, const KeyedKey&) = default;
    template <typename H>
    friend H AbslHashValue(H h, const KeyedKey& k) {
      return H::combine(std::move(h), k.source, k.type, k.key_hash);
    }
  };

  static void prefetch_entries(const absl::flat_hash_map<uint64_t, AdjList>& lists, uint64_t id);
  // The paged places of a list, or null when it keeps none.
  std::vector<uint32_t>* places_of(bool out, uint64_t id);
  uint32_t allocate_slot(json::Value bag);
  [[noreturn]] void refuse_slot() const;
  // The registered key of a metadata object, when it is keyed.
  static std::optional<KeyedKey> key_of(uint64_t from, uint64_t type, const json::Value& meta);
  void append_entries(uint64_t from, uint64_t to, uint64_t type, uint32_t slot, EdgeEndHints hints);
  MetaColumn* find_column(uint64_t type, std::string_view name);
  MetaColumn& column_for(uint64_t type, std::string_view name, bool is_bool);
  void clear_cell(uint64_t type, uint32_t slot, std::string_view name);
  void clear_bag_entry(uint32_t slot, std::string_view name);
  void put_bag_entry(uint32_t slot, std::string_view name, const json::Value& value);
  bool matches(uint64_t type, uint32_t slot,
               std::span<const std::pair<std::string_view, const json::Value*>> conds) const;
  void forget_keyed_slot(uint32_t slot);

  std::vector<json::Value> bags_;
  absl::flat_hash_map<uint64_t, AdjList> out_lists_;
  absl::flat_hash_map<uint64_t, AdjList> in_lists_;
  // The paged places of the lists that keep them, each as long as its list.
  absl::flat_hash_map<uint64_t, std::vector<uint32_t>> out_places_;
  absl::flat_hash_map<uint64_t, std::vector<uint32_t>> in_places_;
  absl::flat_hash_map<uint64_t, std::string> type_names_;
  absl::flat_hash_map<uint64_t, TypeColumns> columns_;
  absl::flat_hash_map<KeyedKey, uint32_t> keyed_slots_;
  // The registration behind each keyed slot, so that removing an edge can
  // forget exactly its own.
  absl::flat_hash_map<uint32_t, KeyedKey> slot_keys_;
  uint64_t edge_count_ = 0;
  uint32_t slot_limit_ = kMaxMetaSlots;
};

}  // namespace quvelon
