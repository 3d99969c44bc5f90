// The working records of the graph pattern executor: what a walk of a MATCH pattern
// produces, how a match is bound to names, and the per-query caches and count maps that
// the stage runner, the counting shortcuts and the expression side share.
//
//   PartialPath   one completed walk of a pattern's hops, node ids only (match_walk.h)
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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/hash/hash.h"
#include "query/select.h"
#include "sql/match_records.h"
#include "util/json/value.h"

namespace quvelon {

// A metadata slot as a walk records it: the edge store's slot for an in-memory edge, -1
// for no metadata, for a paged edge and for the steps of a repeated hop.
inline constexpr int32_t kNoEdgeSlot = -1;

// One completed walk of a pattern's hops.
//
// Invariants of a returned path: `node_ids` and `end_positions` hold one entry per hop;
// `edge_slots` holds one per hop or none (only patterns with a single-step hop that names
// an edge variable record them); `end_positions` is strictly increasing; when slugs were
// asked for, the last end position is the last index of `slugs`.
struct PartialPath {
  std::vector<uint64_t> node_ids;      // the node where each hop ended; no start node
  std::vector<std::string> slugs;      // every node passed, start first (when asked for)
  std::vector<uint32_t> end_positions; // per hop, the index of its end node in the node list
  std::vector<int32_t> edge_slots;     // per hop, the slot of the edge a single step took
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
using NodeCountMap = absl::flat_hash_map<uint64_t, uint64_t>;

struct TupleCount {
  uint64_t count = 0;
  uint64_t first_index = 0;  // position of the first path with this tuple
};
using TupleCountMap = absl::flat_hash_map<std::vector<uint64_t>, TupleCount>;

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
