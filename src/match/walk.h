// The walk of a MATCH pattern over the adjacency lists, and the binding of its walks into
// rows.
//
// `walk_hops` extends every start node over the hops breadth-first: all paths over hop 1,
// then the survivors over hop 2, and so on; a repeated hop (*min..max) is walked level by
// level. It enumerates walks, not simple paths: no visited set is kept, so a walk may pass
// a node or an edge more than once (only an undirected repeated hop refuses to step
// straight back to the node it just left). The walk reads no document; a hop that names a
// collection keeps only the walks whose hop ends in a node of that collection.
//
// Directions of a hop, in the order tried: undirected gives out-edges then in-edges;
// otherwise `backward` gives in-edges, a plain hop out-edges.
//
// `paths_to_rows` binds walks into `BoundRow`s: the start variable and hop targets to
// their node documents (read once per node, in payload-offset order), edge variables to
// their attribute objects, the path variable to a path object
//   {"length": n, "nodes": [slug, ...], "relationships": [edge, ...]}
//   edge := {"attrs": {...}, "from": slug, "to": slug, "type": name}
// where each edge is the stored edge behind one step, in its stored direction.
//
// Everything here reads the engine only; nothing reports an error: missing nodes, lists
// and documents remove walks or bind null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "access/node_doc.h"
#include "engine/node_map.h"
#include "match/memory.h"
#include "match/row.h"
#include "plan/match_records.h"
#include "util/json/value.h"

namespace quvelon {

class EdgeSet;
class StoreView;

// Whether a walk passes over `id` as over a missing node: its stored payload does not
// decode, so it is no row (`bad` is Engine::undecodable_nodes, asked for once per walk).
inline bool walks_skip(const absl::flat_hash_set<uint64_t>& bad, uint64_t id) {
  return !bad.empty() && bad.contains(id);
}

// Every walk of `hops` from `start_ids` (in start order; an id without a node is skipped,
// a repeated id walks twice). `limit` caps the completed walks (the paths of the last hop;
// earlier hops are never cut). `keep_steps`
// puts every node a repeated hop passes into the path's node list; `with_slugs` records
// the slugs of the node list.
//
// Walks are enumerated without a visited set, so their number can grow exponentially.
// The bytes held at one time (the paths and level lists by their real heap blocks,
// match/memory.h) are capped by `memory_budget`; a walk that needs more fails with
// EngineError InvalidValue instead of exhausting memory.
inline constexpr size_t kWalkMemoryBudget = size_t{2} << 30;
std::vector<PartialPath> walk_hops(const StoreView& engine, const std::vector<uint64_t>& start_ids,
                                   const std::vector<PatternHop>& hops,
                                   std::optional<uint64_t> limit, bool keep_steps,
                                   bool with_slugs, size_t memory_budget = kWalkMemoryBudget);

// Names binding a walk leaves out: absent binds every hop target.
using NeededVars = absl::flat_hash_set<std::string, NameHash, NameEq>;

// One row per path, in path order. Edge variables get the attributes of the edge taken
// only with `bind_edge_attrs` (and only for single-step hops); otherwise an empty object.
// Each row holds its own copies of the documents, so the documents read and the rows (by
// their real heap blocks) are held to `memory_budget` as the walk is; past it,
// fail_walk_budget. A caller that still holds the paths passes the budget they leave.
std::vector<BoundRow> paths_to_rows(const StoreView& engine, const std::vector<PartialPath>& paths,
                                    const std::vector<PatternHop>& hops,
                                    const std::optional<std::string>& start_var,
                                    bool bind_edge_attrs, const NeededVars* needed_vars,
                                    const std::optional<std::string>& path_var,
                                    size_t memory_budget = kWalkMemoryBudget);

// walk_hops (no limit, with slugs; steps kept for a path variable) then paths_to_rows
// binding every hop target and the edge variables of single-step hops.
std::vector<BoundRow> expand_hops(const StoreView& engine, const std::vector<uint64_t>& start_ids,
                                  const std::vector<PatternHop>& hops,
                                  const std::optional<std::string>& start_var, bool keep_steps,
                                  const std::optional<std::string>& path_var);

// The stored edge behind one step of a path.
struct HopEdge {
  std::string from;
  std::string to;
  std::string type;  // empty when no stored edge was found
  JsonValue attrs;   // an object; empty when none was found or it has no metadata
  // The edge's metadata slot when the walk recorded the edge: tells parallel edges of one
  // type apart. kNoMetaSlot otherwise.
  uint32_t slot = 0xFFFFFFFFu;
};

// The edge between the node before a step (`first`) and the node after it, sought in the
// hop's direction (both directions for an undirected hop); the default edge
// (first, second, "", {}) when none is stored.
HopEdge lookup_hop_edge(const EdgeSet& engine, std::string_view first, std::string_view second,
                        const PatternHop& hop);

// The edge behind step `step` of a path's node list (slugs[step] to slugs[step + 1]) of
// `hop`: the very edge the walk took when it recorded it, else lookup_hop_edge. The path
// must hold slugs past `step`.
HopEdge path_step_edge(const StoreView& engine, const PartialPath& path, size_t step,
                       const PatternHop& hop);

// {"attrs", "from", "to", "type"} of an edge.
JsonValue edge_object(HopEdge edge);

// The metadata of an adjacency slot as stored: the in-memory JSON-bag entry (slot >= 0),
// or the paged entry of `edgemeta.bin` (bit 31 set); nothing for -1, a slot past the end,
// or an unreadable entry.
std::optional<JsonValue> edge_meta_by_slot(const EdgeSet& engine, int32_t slot);

// ---- counting without paths, and the key-anchored hop -------------------------------

// `total += n` for walk counts; a count past 2^64 - 1 (walks multiply with the depth of
// a repeated hop over cycles) fails with EngineError InvalidValue instead of wrapping.
void add_walk_count(uint64_t& total, uint64_t n);

// For every node the pattern can end in, the number of walks from the start set that end
// there (a repeated start id counts once). Directed hops only. Throws as add_walk_count.
NodeCountMap count_paths_by_end(const StoreView& engine, const std::vector<uint64_t>& start_ids,
                                const std::vector<PatternHop>& hops);

// The number of walks of `hops` from `start_ids`: the sum of `count_paths_by_end`. A
// last hop of one step is counted over the adjacency lists without a map of its ends, the
// nodes it leaves from split into morsels on the worker pool (pipeline/morsels.h) when
// they are many. Directed hops only. Throws as add_walk_count, where one thread would.
uint64_t count_walks(const StoreView& engine, const std::vector<uint64_t>& start_ids,
                     const std::vector<PatternHop>& hops);

// Adds to `total` the walks one step of `hop` takes from `node`, which `n` walks reach:
// `n` for every edge of the hop's type (its direction: in-edges when backward, else
// out-edges; `undirected` is not read) to a stored node of the hop's collection. The last
// hop of count_walks, from one node. `test` is `engine.neighbour_test(hop.target_collection)`,
// made once for all the nodes a hop is taken from. Throws as add_walk_count.
void add_step_walks(const StoreView& engine, uint64_t node, uint64_t n, const PatternHop& hop,
                    const NeighbourTest& test, uint64_t& total);

// The distinct nodes the walks of `hops` from `start_ids` end in, in no defined order:
// the ends `walk_hops` reaches, found from one set of nodes per level instead of walks
// (for a repeated undirected hop, each node with the one node its walks came from, or
// any). For directed hops, the nodes `count_paths_by_end` lists. With `where`, it
// receives the payload locations of the nodes returned, in their order (found from the
// lookups the walk makes anyway).
std::vector<uint64_t> distinct_walk_ends(const StoreView& engine, const std::vector<uint64_t>& start_ids,
                                         const std::vector<PatternHop>& hops,
                                         PayloadLocations* where = nullptr);

// The walks of a single forward one-step hop that names its target collection and whose
// target is fixed by an `Eq` `_key` condition with a text: read from the target's in-edges. Nothing when the pattern does
// not have that shape; an empty list when it has and nothing matches.
std::optional<std::vector<PartialPath>> key_anchored_hop(const StoreView& engine,
                                                        const std::vector<uint64_t>& start_ids,
                                                        const std::vector<PatternHop>& hops,
                                                        const std::vector<FieldCond>& conditions);

// True when every item is COUNT(*), NOW or a field of `var`.
bool projections_on_var_only(const std::vector<MatchItem>& items, std::string_view var);

// True when every condition on a hop variable is on the hop at `position`.
bool conditions_on_position_only(const std::vector<FieldCond>& conditions,
                                 const HopVarIndex& index, size_t position);

}  // namespace quvelon
