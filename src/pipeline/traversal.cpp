// Source steps (One, Many, All) and graph traversals (Forward, Backward, Hops, HopsTyped,
// Leaves, Roots).
//
// Traversals expand every listed id whether or not it is a stored node and check existence
// only on the final list, so edges into deleted nodes are followed but those nodes never
// come out. The order of their results is discovery order (the first time a node is met),
// which is deterministic for a given store.
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "engine/store_view.h"
#include "pipeline/graph_access.h"
#include "pipeline/morsels.h"
#include "pipeline/step_run.h"

namespace quvelon {
namespace {

// Keeps the ids that name stored nodes.
void keep_existing(const StoreView& engine, IdList& ids) {
  retain_ids_in_morsels(engine, ids,
                        [&] { return [&](uint64_t id) { return node_exists(engine, id); }; });
}

// Forward / Backward: the distinct neighbours over edges of one type, existing ones only.
IdList neighbours_of_type(const StoreView& engine, const IdList& from, uint64_t type, bool out) {
  absl::flat_hash_set<uint64_t> seen;
  IdList result;
  for (uint64_t x : from) {
    for_each_adjacent(engine, x, out, [&](const AdjEntry& e) {
      if (e.edge_type == type && seen.insert(e.neighbour).second) result.push_back(e.neighbour);
    });
  }
  keep_existing(engine, result);
  return result;
}

IdList hops(const StoreView& engine, const IdList& start, uint32_t levels) {
  absl::flat_hash_set<uint64_t> visited;
  IdList order;  // every visited id once, in discovery order
  for (uint64_t id : start)
    if (visited.insert(id).second) order.push_back(id);
  IdList frontier = start, next;
  for (uint32_t level = 1; level <= levels; ++level) {
    next.clear();
    for (uint64_t x : frontier) {
      for_each_adjacent(engine, x, true, [&](const AdjEntry& e) {
        if (visited.insert(e.neighbour).second) {
          next.push_back(e.neighbour);
          order.push_back(e.neighbour);
        }
      });
    }
    if (next.empty()) break;
    std::swap(frontier, next);
  }
  keep_existing(engine, order);
  return order;
}

IdList hops_typed(const StoreView& engine, const IdList& start, const step::HopsTyped& h) {
  // The starting ids are not marked visited: a start reached again over a path of at least
  // one edge enters the result at the level of that path.
  absl::flat_hash_set<uint64_t> visited;
  IdList result, frontier = start, next;
  for (uint32_t depth = 1; depth <= h.max_depth; ++depth) {
    next.clear();
    for (uint64_t x : frontier) {
      for_each_adjacent(engine, x, true, [&](const AdjEntry& e) {
        if (e.edge_type == h.type_hash && visited.insert(e.neighbour).second)
          next.push_back(e.neighbour);
      });
    }
    if (next.empty()) break;
    if (depth >= h.min_depth) result.insert(result.end(), next.begin(), next.end());
    std::swap(frontier, next);
  }
  keep_existing(engine, result);
  return result;
}

}  // namespace

void run_source_or_traversal(PipelineRun& run, size_t pos) {
  const Step& s = run.steps[pos];
  const StoreView& engine = run.engine;
  IdList& list = run.list;
  switch (s.kind()) {
    case StepKind::One: {
      uint64_t id = std::get<step::One>(s).id;
      list.clear();
      if (node_exists(engine, id)) list.push_back(id);
      run.started = true;
      return;
    }
    case StepKind::Many: {
      const auto& ids = std::get<step::Many>(s).ids;
      list.assign(ids.begin(), ids.end());
      keep_existing(engine, list);
      run.started = true;
      return;
    }
    case StepKind::All:
      list = engine.all_node_ids();
      run.started = true;
      return;
    case StepKind::Forward:
      list = neighbours_of_type(engine, list, std::get<step::Forward>(s).type_hash, true);
      run.started = true;
      return;
    case StepKind::Backward:
      list = neighbours_of_type(engine, list, std::get<step::Backward>(s).type_hash, false);
      run.started = true;
      return;
    case StepKind::Hops:
      list = hops(engine, list, std::get<step::Hops>(s).count);
      run.started = true;
      return;
    case StepKind::HopsTyped:
      list = hops_typed(engine, list, std::get<step::HopsTyped>(s));
      run.started = true;
      return;
    case StepKind::Leaves:
    case StepKind::Roots: {
      const bool out = s.kind() == StepKind::Leaves;
      retain_ids_in_morsels(engine, list, [&] {
        return [&engine, out](uint64_t id) { return !has_adjacent(engine, id, out); };
      });
      return;
    }
    default:
      return;
  }
}

}  // namespace quvelon
