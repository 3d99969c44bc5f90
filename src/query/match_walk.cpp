// The hop walk: partial paths from start ids and a hop list.
#include "query/match_walk.h"

#include <utility>

#include "engine/engine.h"

namespace quvelon {
namespace {

// A path while it is being walked: the node it has reached and the length of its node
// list (start node included) ride along and are dropped when it is returned.
struct WalkState {
  // Every hop adds one entry to node_ids and one to end_positions, so both stay parallel to the
  // hop list.
  PartialPath path;
  uint64_t current = 0;
  // Also the position the next node will take: a path holding just its start node has count 1, and
  // its first hop ends at position 1.
  uint32_t node_count = 1;
};

// Calls fn(const AdjEntry&) over the hop's directions in order: out then in for an
// undirected hop, in for a backward one, out otherwise.
template <class Fn>
void for_each_hop_entry(const Engine& engine, const PatternHop& hop, uint64_t id, Fn&& fn) {
  // An undirected hop enters both branches, so an edge present in both lists reaches fn twice.
  if (hop.undirected || !hop.backward) {
    const AdjListView out = engine.out_edges(id);
    for (const AdjEntry& e : out) fn(e);
  }
  if (hop.undirected || hop.backward) {
    const AdjListView in = engine.in_edges(id);
    for (const AdjEntry& e : in) fn(e);
  }
}

// An id without a node gives nullopt and walk_hops drops it. The start node's slug takes position
// 0, from which end_positions count.
std::optional<WalkState> start_path(const Engine& engine, bool with_slugs, uint64_t id) {
  const std::optional<NodeData> node = engine.node_by_id(id);
  if (!node) return std::nullopt;
  WalkState s;
  s.path.start_id = id;
  s.current = id;
  if (with_slugs) s.path.slugs.emplace_back(node->slug);
  return s;
}

// A slot above INT32_MAX turns negative in the cast and is recorded as kNoEdgeSlot, so a wrapped
// number never reaches edge_slots.
int32_t recorded_slot(uint32_t slot) {
  const int32_t s = static_cast<int32_t>(slot);
  return s < 0 ? kNoEdgeSlot : s;
}

// Extends every path one step over the hop.
std::vector<WalkState> single_step(const Engine& engine, std::vector<WalkState>& paths,
                                   const PatternHop& hop, std::optional<uint64_t> limit,
                                   bool with_slugs, bool record_slots) {
  std::vector<WalkState> next;
  bool full = false;
  for (WalkState& w : paths) {
    for_each_hop_entry(engine, hop, w.current, [&](const AdjEntry& e) {
      // The callback cannot stop for_each_hop_entry, so once the limit is met it ignores the
      // remaining entries, and the outer loop breaks afterwards.
      if (full) return;
      // A hash of 0 in the hop accepts edges of any type.
      if (hop.edge_type_hash != 0 && e.edge_type != hop.edge_type_hash) return;
      const std::optional<NodeData> node = engine.node_by_id(e.neighbour);
      if (!node) return;
      // Copied rather than moved, because w may be extended again by its next adjacency entry.
      WalkState s = w;
      s.path.node_ids.push_back(e.neighbour);
      if (with_slugs) s.path.slugs.emplace_back(node->slug);
      s.path.end_positions.push_back(w.node_count);
      if (record_slots) s.path.edge_slots.push_back(recorded_slot(e.slot));
      s.current = e.neighbour;
      s.node_count = w.node_count + 1;
      next.push_back(std::move(s));
      if (limit && next.size() >= *limit) full = true;
    });
    if (full) break;
  }
  return next;
}

struct LevelEntry {
  size_t origin = 0;
  uint64_t current = 0;
  // The node left by the last step. At depth 1 it equals current, since nothing has been walked
  // yet.
  uint64_t previous = 0;
  std::vector<uint64_t> steps;  // with keep_steps: the nodes passed, end node last
};

// Extends every path over a repeated hop, level by level; the result is ordered by depth,
// then by origin path and adjacency order.
std::vector<WalkState> repeated_hop(const Engine& engine, const std::vector<WalkState>& paths,
                                    const PatternHop& hop, std::optional<uint64_t> limit,
                                    bool keep_steps, bool with_slugs, bool record_slots) {
  std::vector<LevelEntry> level;
  level.reserve(paths.size());
  for (size_t i = 0; i < paths.size(); ++i)
    level.push_back(LevelEntry{i, paths[i].current, paths[i].current, {}});

  std::vector<LevelEntry> result;
  for (uint32_t depth = 1; depth <= hop.max_hops; ++depth) {
    std::vector<LevelEntry> next;
    for (const LevelEntry& le : level) {
      for_each_hop_entry(engine, hop, le.current, [&](const AdjEntry& e) {
        if (hop.edge_type_hash != 0 && e.edge_type != hop.edge_type_hash) return;
        // An undirected edge is visible from both ends, so this stops a step from going straight
        // back: after a to b, the edge to a is skipped. Longer cycles may still revisit a node,
        // and max_hops bounds them.
        if (hop.undirected && e.neighbour == le.previous) return;
        if (!engine.node_by_id(e.neighbour)) return;
        LevelEntry n{le.origin, e.neighbour, le.current, {}};
        if (keep_steps) {
          n.steps.reserve(le.steps.size() + 1);
          n.steps = le.steps;
          n.steps.push_back(e.neighbour);
        }
        next.push_back(std::move(n));
      });
    }
    if (depth >= hop.min_hops) {
      // Copied, not moved, because the same entries are the starting level of the next depth.
      // Depths below min_hops are walked but not collected.
      result.insert(result.end(), next.begin(), next.end());
      if (limit && result.size() >= *limit) {
        result.resize(*limit);
        break;
      }
    }
    if (next.empty()) break;
    level = std::move(next);
  }

  std::vector<WalkState> out;
  out.reserve(result.size());
  for (LevelEntry& le : result) {
    // Several results can share one origin, so the origin path is copied for each.
    WalkState s = paths[le.origin];
    s.path.node_ids.push_back(le.current);
    // Without keep_steps the whole repeated hop counts as one node in the node list, however deep
    // it went.
    const uint32_t steps = keep_steps ? static_cast<uint32_t>(le.steps.size()) : 1;
    if (with_slugs) {
      auto add_slug = [&](uint64_t id) {
        const std::optional<NodeData> node = engine.node_by_id(id);
        // A node that can no longer be found still adds an empty slug, so later positions do not
        // shift.
        s.path.slugs.emplace_back(node ? node->slug : std::string_view());
      };
      if (keep_steps) {
        for (const uint64_t id : le.steps) add_slug(id);
      } else {
        add_slug(le.current);
      }
    }
    // The hop ends at its last added node. With node_count 2 and 3 kept steps the new nodes take
    // positions 2, 3 and 4, so the end is 2 + 3 - 1 = 4 and node_count becomes 5.
    s.path.end_positions.push_back(s.node_count + steps - 1);
    // A repeated hop has no single edge to name, but it still adds an entry so that edge_slots
    // keeps one per hop.
    if (record_slots) s.path.edge_slots.push_back(kNoEdgeSlot);
    s.current = le.current;
    s.node_count += steps;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

std::vector<PartialPath> walk_hops(const Engine& engine, const std::vector<uint64_t>& start_ids,
                                   const std::vector<PatternHop>& hops,
                                   std::optional<uint64_t> limit, bool keep_steps,
                                   bool with_slugs) {
  if (start_ids.empty() || hops.empty()) return {};
  // Decided once for the whole walk: if one single-step hop has an edge variable, every hop
  // records a slot, and a hop's index finds its slot.
  bool record_slots = false;
  for (const PatternHop& h : hops)
    if (h.edge_var && h.max_hops == 1) record_slots = true;

  std::vector<WalkState> paths;
  paths.reserve(start_ids.size());
  for (const uint64_t id : start_ids) {
    if (std::optional<WalkState> s = start_path(engine, with_slugs, id)) paths.push_back(std::move(*s));
  }
  for (const PatternHop& hop : hops) {
    if (paths.empty()) break;
    paths = hop.max_hops == 1
                ? single_step(engine, paths, hop, limit, with_slugs, record_slots)
                : repeated_hop(engine, paths, hop, limit, keep_steps, with_slugs, record_slots);
  }
  std::vector<PartialPath> out;
  out.reserve(paths.size());
  for (WalkState& w : paths) {
    // Each hop adds exactly one node id, so a complete path has as many ids as there are hops.
    if (w.path.node_ids.size() == hops.size()) out.push_back(std::move(w.path));
  }
  return out;
}

// ---- counting ---------------------------------------------------------------------------

NodeCountMap count_paths_by_end(const Engine& engine, const std::vector<uint64_t>& start_ids,
                                const std::vector<PatternHop>& hops) {
  NodeCountMap frontier;
  if (start_ids.empty() || hops.empty()) return frontier;
  for (const uint64_t id : start_ids) {
    // Assigned, not added, so a start id given twice counts once. Ids without a node are left out.
    if (engine.node_by_id(id)) frontier[id] = 1;
  }
  for (const PatternHop& hop : hops) {
    // The frontier maps an end node to the number of paths reaching it. The level walk advances
    // this copy while acc sums the depths from min_hops on.
    NodeCountMap current = frontier;
    NodeCountMap acc;
    for (uint32_t depth = 1; depth <= hop.max_hops; ++depth) {
      NodeCountMap next;
      for (const auto& [node, count] : current) {
        const AdjListView list = hop.backward ? engine.in_edges(node) : engine.out_edges(node);
        for (const AdjEntry& e : list) {
          if (hop.edge_type_hash != 0 && e.edge_type != hop.edge_type_hash) continue;
          if (!engine.node_by_id(e.neighbour)) continue;
          // Paths are multiplied without being built: if 2 paths reach a node with 3 matching
          // edges to the same neighbour, that neighbour gains 2 + 2 + 2 = 6.
          next[e.neighbour] += count;
        }
      }
      if (depth >= hop.min_hops) {
        for (const auto& [node, count] : next) acc[node] += count;
      }
      if (next.empty()) break;
      current = std::move(next);
    }
    frontier = std::move(acc);
  }
  return frontier;
}

// Walks a single forward hop from its far end when a condition fixes the target's key. A nullopt
// means the query does not have this shape; an empty vector means it does, but nothing matches.
std::optional<std::vector<PartialPath>> key_anchored_hop(const Engine& engine,
                                                        const std::vector<uint64_t>& start_ids,
                                                        const std::vector<PatternHop>& hops,
                                                        const std::vector<FieldCond>& conditions) {
  if (hops.size() != 1) return std::nullopt;
  const PatternHop& hop = hops[0];
  if (hop.max_hops != 1 || hop.backward || hop.undirected) return std::nullopt;
  const std::string* key = nullptr;
  for (const FieldCond& c : conditions) {
    if (c.var != hop.target_var || c.field != "_key" || c.op != CmpOp::Eq) continue;
    const auto* lit = std::get_if<cond_value::Literal>(&c.value);
    if (lit == nullptr || !lit->value.is_string()) continue;
    // Points into the conditions, which outlive this use. The first usable key condition wins, and
    // the others are not checked here.
    key = &lit->value.as_string();
    break;
  }
  if (key == nullptr) return std::nullopt;

  // With collection "users" and key "42" the slug is "users/42"; without a collection the key is
  // the slug.
  const std::string slug =
      hop.target_collection ? *hop.target_collection + "/" + *key : *key;
  const uint64_t target = engine.id_of(slug);
  std::vector<PartialPath> out;
  const std::optional<NodeData> node = engine.node_by_id(target);
  if (!node) return out;
  // Gives one hash lookup per incoming edge, and folds repeated start ids together.
  const absl::flat_hash_set<uint64_t> starts(start_ids.begin(), start_ids.end());
  const std::string target_slug(node->slug);
  const AdjListView in = engine.in_edges(target);
  // Results follow the target's incoming list, not the order of start_ids. Parallel edges from one
  // start give one path each.
  for (const AdjEntry& e : in) {
    if (hop.edge_type_hash != 0 && e.edge_type != hop.edge_type_hash) continue;
    if (!starts.contains(e.neighbour)) continue;
    const std::optional<NodeData> source = engine.node_by_id(e.neighbour);
    if (!source) continue;
    PartialPath p;
    p.start_id = e.neighbour;
    p.node_ids = {target};
    // Slugs and the edge slot are filled unconditionally, in the layout single_step gives with
    // both switched on: start at position 0, target at 1.
    p.slugs = {std::string(source->slug), target_slug};
    p.end_positions = {1};
    p.edge_slots = {recorded_slot(e.slot)};
    out.push_back(std::move(p));
  }
  return out;
}

// Count and Now items name no variable and pass. A field must belong to var, and any other kind
// answers false, so a new kind is rejected until it is added here.
bool projections_on_var_only(const std::vector<MatchItem>& items, std::string_view var) {
  for (const MatchItem& item : items) {
    switch (item.expr.kind()) {
      case MatchExprKind::Count:
      case MatchExprKind::Now:
        break;
      case MatchExprKind::Field:
        if (std::get<match_expr::Field>(item.expr).var != var) return false;
        break;
      default:
        return false;
    }
  }
  return true;
}

bool conditions_on_position_only(const std::vector<FieldCond>& conditions,
                                 const HopVarIndex& index, size_t position) {
  if (index.empty()) return true;
  for (const FieldCond& c : conditions) {
    const auto it = index.find(c.var);
    // A variable absent from the index does not count against the answer; only one known to sit at
    // another position does.
    if (it != index.end() && it->second != position) return false;
  }
  return true;
}

}  // namespace quvelon
