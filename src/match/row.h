// The working records of the graph pattern executor: what a walk of a MATCH pattern
// produces, how a match is bound to names, and the per-query caches and count maps that
// the stage runner, the counting shortcuts and the expression side share.
//
//   PartialPath   one completed walk of a pattern's hops, node ids only (match/walk.h)
//   BoundRow      one match as name -> JSON value (node documents, edge attribute
//                 objects, path objects, WITH aliases)
//   HopVarIndex   hop target variable -> hop position (the later hop wins on a repeat);
//                 the start variable is never in it
//   DocCache      node id -> decoded document (or an object of index-read fields)
//   NodeCountMap  node id -> number of walks ending there
//   TupleCountMap hop-target id tuple -> (walk count, index of the first path with it)
//   ResultRow     what the MATCH forms hand back: empty slug, an object payload
//
// Everything here lives for one query call and is owned by the stage that built it; no
// record points into the engine, so they stay valid whatever the engine's views do. The
// iteration order of the hash maps never reaches the output unless a caller says so.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/hash/hash.h"
#include "plan/match_records.h"
#include "select/select.h"
#include "util/json/value.h"

namespace quvelon {

// The stored edge one step of a walk took: its type and metadata slot as the adjacency
// entry holds them (in-memory or paged), and whether the step went against the stored
// direction (over an in-edge). Parallel edges between two nodes differ in type or slot,
// so the step's own attributes are found again, not those of the first parallel edge.
// `known` is false where no single edge stands behind the step (a repeated hop's whole
// stretch when its steps are not kept).
struct StepEdge {
  uint64_t edge_type = 0;
  uint32_t slot = 0xFFFFFFFFu;  // kNoMetaSlot: the edge has no metadata
  bool against = false;
  bool known = false;
};

// One completed walk of a pattern's hops.
//
// Invariants of a returned path: `node_ids` and `end_positions` hold one entry per hop;
// `hop_edges` holds one per hop or none (only patterns with a single-step hop that names
// an edge variable record them; a repeated hop's entry is not `known`); `step_edges`
// holds one per step of the node list or none (recorded when the walk keeps steps and
// slugs, for path objects); `end_positions` is strictly increasing; when slugs were asked
// for, the last end position is the last index of `slugs`.
struct PartialPath {
  std::vector<uint64_t> node_ids;      // the node where each hop ended; no start node
  std::vector<std::string> slugs;      // every node passed, start first (when asked for)
  std::vector<uint32_t> end_positions; // per hop, the index of its end node in the node list
  std::vector<StepEdge> hop_edges;     // per hop, the edge a single step took
  std::vector<StepEdge> step_edges;    // per step of the node list, the edge taken
  uint64_t start_id = 0;
};

// Hash and equality of the name-keyed maps, so that a std::string_view finds a key
// without building a std::string.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return absl::Hash<std::string_view>{}(s); }
};
struct NameEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

using BoundRow = absl::flat_hash_map<std::string, JsonValue, NameHash, NameEq>;
using HopVarIndex = absl::flat_hash_map<std::string, size_t, NameHash, NameEq>;
using DocCache = absl::flat_hash_map<uint64_t, JsonValue>;

// A hash map that iterates in insertion order: the count tables of the counting shortcuts
// are walked to form groups, and groups come out in the order their first match is met,
// whatever the process's hash seed.
template <class K, class V>
class InsertionOrderedMap {
 public:
  using value_type = std::pair<K, V>;

  InsertionOrderedMap() = default;
  InsertionOrderedMap(std::initializer_list<value_type> init) {
    for (const value_type& e : init) (*this)[e.first] = e.second;
  }

  // The entry of `key`, appended with a default value when absent.
  V& operator[](const K& key) { return try_emplace(key, V{}).first->second; }
  // Appends (key, value) unless the key is present; (the entry, inserted).
  std::pair<value_type*, bool> try_emplace(const K& key, V value) {
    auto [it, fresh] = index_.try_emplace(key, entries_.size());
    if (fresh) entries_.emplace_back(key, std::move(value));
    return {&entries_[it->second], fresh};
  }
  const V* find(const K& key) const {
    const auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  bool contains(const K& key) const { return index_.contains(key); }
  size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  auto begin() noexcept { return entries_.begin(); }
  auto end() noexcept { return entries_.end(); }
  auto begin() const noexcept { return entries_.begin(); }
  auto end() const noexcept { return entries_.end(); }

  // Removes the entries for which pred(entry) holds; the rest keep their order.
  template <class Pred>
  void erase_if(Pred pred) {
    std::erase_if(entries_, pred);
    index_.clear();
    for (size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
  }

 private:
  std::vector<value_type> entries_;
  absl::flat_hash_map<K, size_t> index_;
};

// Node id -> walks ending there, in the order the walk first reaches each node.
using NodeCountMap = InsertionOrderedMap<uint64_t, uint64_t>;

struct TupleCount {
  uint64_t count = 0;
  uint64_t first_index = 0;  // position of the first path with this tuple
};
// Hop-target tuple -> count, in the order of the first path with each tuple.
using TupleCountMap = InsertionOrderedMap<std::vector<uint64_t>, TupleCount>;

// A row of a MATCH form: empty slug, node id 0, the output object as payload.
using ResultRow = Hit;

// Hop target variable -> position; a variable named by several hops maps to the last.
HopVarIndex build_hop_var_index(const std::vector<PatternHop>& hops);

// The node id `path` holds for `var`: the start id is not reachable through the index,
// a variable that is no hop target or a position past the path's ids gives nothing.
std::optional<uint64_t> path_node_for(const PartialPath& path, const HopVarIndex& index,
                                      std::string_view var);

// Wraps output objects as result rows, in order.
std::vector<ResultRow> objects_to_rows(std::vector<JsonValue> objects);

}  // namespace quvelon
