#include "match/shortest.h"

#include <cstdio>
#include <algorithm>
#include <deque>
#include <functional>
#include <span>
#include <string>

#include "engine/store_view.h"
#include "util/error.h"
#include "match/expr_eval.h"
#include "match/order.h"
#include "match/staged_prefetch.h"
#include "match/value.h"
#include "match/walk.h"
#include "scalar/value_order.h"
#include "storage/edgestore.h"

namespace quvelon {
namespace {

// A search state: a node reached after `layer` steps, where layers stop counting at the
// hop's minimum depth. Below the minimum a node may be passed again at a later layer (a
// walk may revisit nodes to make up the minimum, as the hop walk does); from the minimum
// on, each node is entered once.
struct StateKey {
  uint64_t node = 0;
  uint32_t layer = 0;
  bool operator==(const StateKey&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const StateKey& k) {
    return H::combine(std::move(h), k.node, k.layer);
  }
};

// How a state was discovered: from `parent` over `entry`, walked forward (the entry is an
// out-entry of the parent's node) or against the stored direction (an in-entry).
struct ParentLink {
  StateKey parent;
  AdjEntry entry;
  bool forward = true;
  uint32_t depth = 0;
};

struct SearchResult {
  std::vector<uint64_t> ids;        // start first, end last
  std::vector<ParentLink> steps;    // the link that reached ids[i + 1]
};

void report_missing(const char* which, const std::string& slug, const std::string& var) {
  std::fprintf(stderr,
               "MATCH SHORTEST: %s node '%s' not found — did you specify the collection? e.g. "
               "(%s:collection)\n",
               which, slug.c_str(), var.c_str());
}

// About the walk memory budget of the hop walk, at ~64 bytes a state with the queue.
constexpr size_t kMaxStates = kWalkMemoryBudget / 64;

// Tells whether a shortest path is acceptable (its path predicates hold).
using PathTest = std::function<bool(const SearchResult&)>;

// Every shortest path to `found`, in the order the search discovered their links (the
// first is the path of first-discovered parents), until `accept` takes one. The links of
// a state are its first parent then the later ones of the same depth, in discovery order.
std::optional<SearchResult> first_accepted(
    const absl::flat_hash_map<StateKey, ParentLink>& links,
    const absl::flat_hash_map<StateKey, std::vector<ParentLink>>& more, StateKey found,
    const PathTest& accept) {
  auto parent_count = [&](StateKey k) {
    const auto it = more.find(k);
    return 1 + (it == more.end() ? 0 : it->second.size());
  };
  auto parent = [&](StateKey k, size_t i) -> const ParentLink& {
    return i == 0 ? links.at(k) : more.at(k)[i - 1];
  };
  // A depth-first walk back from the end: stack[d] is the state at distance d from the
  // end and the index of the parent link being followed from it.
  std::vector<std::pair<StateKey, size_t>> stack{{found, 0}};
  size_t steps_tried = 0;
  while (!stack.empty()) {
    auto& [key, index] = stack.back();
    const ParentLink& first = links.at(key);
    if (first.parent == key) {  // the origin: a whole path
      SearchResult r;
      for (auto it = stack.rbegin(); it != stack.rend(); ++it) r.ids.push_back(it->first.node);
      for (auto it = stack.rbegin() + 1; it != stack.rend(); ++it)
        r.steps.push_back(parent(it->first, it->second - 1));
      if (accept(r)) return r;
      stack.pop_back();
      continue;
    }
    if (index == parent_count(key)) {
      stack.pop_back();
      continue;
    }
    const StateKey up = parent(key, index).parent;
    ++index;
    // Shortest paths can be exponentially many; their enumeration is held to the same
    // bound as the search's states.
    if (++steps_tried > kMaxStates)
      throw EngineError::invalid_value("MATCH SHORTEST path conditions tested on more than " +
                                       std::to_string(kMaxStates) +
                                       " steps of shortest paths; narrow the hop");
    stack.emplace_back(up, 0);
  }
  return std::nullopt;
}

// The nodes that lie on a shortest path from start to end, each with its depth, worked out
// by a breadth-first search from both ends; `search` enters only these.
//
// The full search's path is, among the shortest, the one whose sequence of adjacency
// positions is lexicographically first: within a layer the queue holds nodes in the order
// of their first-discovered paths. Restricting it to nodes that lie on some shortest path
// keeps that order among them (the first-discovered path to such a node runs through such
// nodes only), so the restricted search returns the same path, and with path predicates
// enumerates the same shortest paths in the same order.
class ShortestBand {
 public:
  // Both searches expand a whole layer at a time, the side with the smaller frontier
  // first, until the frontiers meet. Nothing when the end is not reachable within
  // `max_hops` steps. For a walk with a minimum depth of at most 1 and start != end.
  static std::optional<ShortestBand> find(const StoreView& engine, const ShortestQuery& q,
                                          uint64_t start, uint64_t end) {
    ShortestBand band;
    Side fwd{{{start, 0}}, {start}, 0};
    Side bwd{{{end, 0}}, {end}, 0};
    // Whether a node exists, asked only of the nodes a side expands and of the nodes where
    // the sides meet: most nodes are reached on a side's last layer and never expanded.
    absl::flat_hash_map<uint64_t, bool> known{{start, true}, {end, true}};
    auto alive = [&](uint64_t id) {
      auto [it, fresh] = known.try_emplace(id, false);
      if (fresh) it->second = engine.node_collection(id).has_value() && !walks_skip(engine.undecodable_nodes(), id);
      return it->second;
    };
    std::vector<uint64_t> next;
    std::vector<uint64_t> meets;
    while (true) {
      if (fwd.frontier.empty() || bwd.frontier.empty()) return std::nullopt;
      if (fwd.depth + bwd.depth >= q.max_hops) return std::nullopt;
      const bool forward = fwd.frontier.size() <= bwd.frontier.size();
      Side& side = forward ? fwd : bwd;
      const Side& other = forward ? bwd : fwd;
      // The lookups of a layer's nodes, then the reads of their lists, overlap their
      // cache misses.
      std::vector<uint64_t>& frontier = side.frontier;
      size_t kept = 0;
      staged_prefetch_loop(
          frontier.size(),
          [&](size_t i) {
            if (!known.contains(frontier[i])) engine.prefetch_node(frontier[i]);
          },
          [&](size_t i) {
            if (!known.contains(frontier[i])) engine.prefetch_node_slot(frontier[i]);
          },
          [&](size_t i) {
            if (alive(frontier[i])) frontier[kept++] = frontier[i];
          });
      frontier.resize(kept);
      const bool out = q.undirected || (q.backward != forward);
      const bool in = q.undirected || (q.backward == forward);
      const EdgeStore& store = engine.edge_store();
      next.clear();
      meets.clear();
      staged_prefetch_loop(
          frontier.size(),
          [&](size_t i) {
            if (out) store.prefetch_out_list(frontier[i]);
            if (in) store.prefetch_in_list(frontier[i]);
          },
          [&](size_t i) {
            if (out) store.prefetch_out_entries(frontier[i]);
            if (in) store.prefetch_in_entries(frontier[i]);
          },
          [&](size_t i) {
            for_each_step(engine, q, frontier[i], forward, [&](uint64_t w) {
              if (!side.dist.emplace(w, side.depth + 1).second) return;
              next.push_back(w);
              if (other.dist.contains(w)) meets.push_back(w);
            });
          });
      ++side.depth;
      std::swap(side.frontier, next);
      if (std::any_of(meets.begin(), meets.end(), alive)) break;
    }
    band.split_ = fwd.depth;
    band.length_ = fwd.depth + bwd.depth;
    // The meeting nodes: the forward frontier's nodes at the backward depth from the end.
    // Then back from them towards the start: the nodes of each forward layer with a step
    // into the layer above that lies on a shortest path (every node of those layers was
    // expanded, so `known` tells whether it exists).
    std::vector<uint64_t> layer;
    for (const uint64_t w : fwd.frontier)
      if (const auto it = bwd.dist.find(w);
          it != bwd.dist.end() && it->second == bwd.depth && alive(w))
        layer.push_back(w);
    for (const uint64_t w : layer) band.good_.emplace(w, fwd.depth);
    std::vector<uint64_t> below;
    for (uint32_t k = fwd.depth; k > 1; --k) {
      below.clear();
      for (const uint64_t w : layer) {
        for_each_step(engine, q, w, false, [&](uint64_t u) {
          const auto it = fwd.dist.find(u);
          if (it != fwd.dist.end() && it->second == k - 1 && alive(u) &&
              band.good_.emplace(u, k - 1).second)
            below.push_back(u);
        });
      }
      std::swap(layer, below);
    }
    band.to_end_ = std::move(bwd.dist);
    return band;
  }

  // Whether the search may enter `node` at `depth` steps from the start.
  bool admits(uint64_t node, uint32_t depth) const {
    if (depth <= split_) {
      const auto it = good_.find(node);
      return it != good_.end() && it->second == depth;
    }
    const auto it = to_end_.find(node);
    return it != to_end_.end() && it->second == length_ - depth;
  }

 private:
  struct Side {
    absl::flat_hash_map<uint64_t, uint32_t> dist;
    std::vector<uint64_t> frontier;
    uint32_t depth = 0;
  };

  // Calls fn(neighbour) for the steps of the hop from `id`: as written when `forward`,
  // against it otherwise (the steps that lead into `id`).
  template <typename Fn>
  static void for_each_step(const StoreView& engine, const ShortestQuery& q, uint64_t id,
                            bool forward, Fn&& fn) {
    const bool out = q.undirected || (q.backward != forward);
    const bool in = q.undirected || (q.backward == forward);
    auto walk = [&](const AdjListView& list) {
      for (const AdjEntry& e : list)
        if (q.edge_type_hash == 0 || e.edge_type == q.edge_type_hash) fn(e.neighbour);
    };
    if (out) walk(engine.out_edges(id));
    if (in) walk(engine.in_edges(id));
  }

  // Nodes of the layers up to the split that lie on a shortest path, by depth.
  absl::flat_hash_map<uint64_t, uint32_t> good_;
  // Distance to the end of every node the backward search reached.
  absl::flat_hash_map<uint64_t, uint32_t> to_end_;
  uint32_t split_ = 0;
  uint32_t length_ = 0;
};

// Breadth-first search from start to end over walks of at least the hop's minimum depth
// and at most its maximum; nothing when the end is not reached within them. A minimum of
// 0 or 1 makes start == end the one-node path. With `accept`, the search finishes the
// layer at which the end is found, keeping every link of equal depth, and returns the
// first shortest path that `accept` takes (nothing when it takes none).
std::optional<SearchResult> search(const StoreView& engine, const ShortestQuery& q, uint64_t start,
                                   uint64_t end, const PathTest* accept = nullptr) {
  SearchResult r;
  const uint32_t min_depth = std::max<uint32_t>(q.min_hops, 1);
  if (start == end && min_depth == 1) {
    r.ids.push_back(start);
    if (accept != nullptr && !(*accept)(r)) return std::nullopt;
    return r;
  }
  // With a minimum depth of 1 the shortest paths are plain shortest paths, found from
  // both ends; the search below then only picks among them.
  std::optional<ShortestBand> band;
  if (min_depth == 1) {
    band = ShortestBand::find(engine, q, start, end);
    if (!band) return std::nullopt;
  }
  absl::flat_hash_map<StateKey, ParentLink> links;
  absl::flat_hash_map<StateKey, std::vector<ParentLink>> more;  // with `accept` only
  const StateKey origin{start, 0};
  links.emplace(origin, ParentLink{origin, AdjEntry{}, true, 0});
  std::deque<StateKey> queue{origin};
  std::optional<StateKey> found;
  bool done = false;  // no further link can lead to the end by a shortest path
  while (!queue.empty() && !done) {
    const StateKey current = queue.front();
    queue.pop_front();
    const ParentLink& here = links.at(current);
    const uint32_t depth = here.depth;
    const uint64_t came_from = here.parent.node;
    if (found && depth + 1 > links.at(*found).depth) break;  // the end's layer is complete
    if (depth >= q.max_hops) continue;
    const StateKey next_key_base{0, std::min(depth + 1, min_depth)};
    auto visit = [&](const AdjEntry& e, bool forward) {
      if (done) return;
      if (q.edge_type_hash != 0 && e.edge_type != q.edge_type_hash) return;
      // As in the hop walk, an undirected walk does not step straight back.
      if (q.undirected && depth > 0 && e.neighbour == came_from) return;
      if (band && !band->admits(e.neighbour, depth + 1)) return;
      const StateKey key{e.neighbour, next_key_base.layer};
      if (const auto seen = links.find(key); seen != links.end()) {
        if (accept != nullptr && seen->second.depth == depth + 1 && seen->second.parent != key)
          more[key].push_back(ParentLink{current, e, forward, depth + 1});
        return;
      }
      if (!engine.node_collection(e.neighbour) || walks_skip(engine.undecodable_nodes(), e.neighbour)) return;
      links.emplace(key, ParentLink{current, e, forward, depth + 1});
      // Each node can be entered once per layer below the minimum: a large minimum over a
      // large graph could otherwise exhaust memory.
      if (links.size() > kMaxStates)
        throw EngineError::invalid_value(
            "MATCH SHORTEST search exceeds " + std::to_string(kMaxStates) +
            " states; lower the hop's minimum depth");
      if (e.neighbour == end && key.layer == min_depth) {
        found = key;
        done = accept == nullptr;
        return;
      }
      queue.push_back(key);
    };
    if (q.undirected || !q.backward) {
      const AdjListView out = engine.out_edges(current.node);
      for (const AdjEntry& e : out) visit(e, true);
    }
    if (q.undirected || q.backward) {
      const AdjListView in = engine.in_edges(current.node);
      for (const AdjEntry& e : in) visit(e, false);
    }
  }
  if (!found) return std::nullopt;
  if (accept != nullptr) return first_accepted(links, more, *found, *accept);
  for (StateKey key = *found;;) {
    r.ids.push_back(key.node);
    const ParentLink& link = links.at(key);
    if (link.parent == key) break;
    r.steps.push_back(link);
    key = link.parent;
  }
  std::reverse(r.ids.begin(), r.ids.end());
  std::reverse(r.steps.begin(), r.steps.end());
  return r;
}

// The start and end ids when both endpoints exist; otherwise the message of the first
// missing one.
std::optional<std::pair<uint64_t, uint64_t>> endpoints(const StoreView& engine,
                                                       const ShortestQuery& q) {
  const uint64_t start = engine.id_of(q.start_key);
  const uint64_t end = engine.id_of(q.end_key);
  if (!engine.node_collection(start) || walks_skip(engine.undecodable_nodes(), start)) {
    report_missing("start", q.start_key, q.start_var);
    return std::nullopt;
  }
  if (!engine.node_collection(end) || walks_skip(engine.undecodable_nodes(), end)) {
    report_missing("end", q.end_key, q.end_var);
    return std::nullopt;
  }
  return std::pair{start, end};
}

JsonValue slug_or_null(const StoreView& engine, uint64_t id) {
  const std::optional<NodeData> n = engine.node_by_id(id);
  return n ? JsonValue(n->slug) : JsonValue();
}

JsonValue path_object(const StoreView& engine, const SearchResult& r) {
  json::Array nodes;
  for (const uint64_t id : r.ids) {
    if (const std::optional<NodeData> n = engine.node_by_id(id)) nodes.emplace_back(n->slug);
  }
  json::Array rels;
  for (size_t i = 1; i < r.ids.size(); ++i) {
    const ParentLink& link = r.steps[i - 1];
    // The stored direction of the edge walked.
    const uint64_t from = link.forward ? r.ids[i - 1] : r.ids[i];
    const uint64_t to = link.forward ? r.ids[i] : r.ids[i - 1];
    const std::string* name = engine.edge_store().type_name(link.entry.edge_type);
    json::Object edge;
    if (std::optional<JsonValue> attrs = engine.edge_attributes(link.entry))
      edge.emplace_back("attrs", std::move(*attrs));
    edge.emplace_back("from", slug_or_null(engine, from));
    edge.emplace_back("to", slug_or_null(engine, to));
    edge.emplace_back("type", name ? JsonValue(*name) : JsonValue());
    rels.push_back(JsonValue::object_sorted(std::move(edge)));
  }
  const uint64_t length = rels.size();
  return JsonValue::object({{"length", JsonValue(length)},
                            {"nodes", JsonValue(std::move(nodes))},
                            {"relationships", JsonValue(std::move(rels))}});
}

// The fast route serves items that need only the hop count and the endpoint slugs.
bool fast_route_applies(const ShortestQuery& q) {
  if (!q.predicates.empty() || !q.conditions.empty()) return false;
  for (const MatchItem& item : q.items) {
    if (const auto* fn = std::get_if<match_expr::PathFn>(&item.expr)) {
      if (fn->func != PathFnKind::Length || !q.path_var || fn->var != *q.path_var) return false;
      continue;
    }
    const auto* f = std::get_if<match_expr::Field>(&item.expr);
    if (f == nullptr || (f->var != q.start_var && f->var != q.end_var) ||
        (f->field != "_key" && f->field != "_id"))
      return false;
  }
  return true;
}

}  // namespace

Road shortest_road(const ShortestQuery& q, bool general_only) {
  return !general_only && fast_route_applies(q) ? Road::ShortestEnds : Road::ShortestPath;
}

namespace {

std::string_view key_of_slug(std::string_view slug) {
  const size_t slash = slug.rfind('/');
  return slash == std::string_view::npos ? slug : slug.substr(slash + 1);
}

// A predicate over the nodes of a found path (`ids`, start first); a predicate naming
// another variable than the path sees no nodes.
bool predicate_holds(const StoreView& engine, const ShortestQuery& q, const PathPredicate& pred,
                     std::span<const uint64_t> ids) {
  std::vector<bool> flags;
  if (q.path_var && pred.path_var == *q.path_var) {
    for (const uint64_t id : ids) {
      const std::optional<JsonValue> doc = engine.node_value(id);
      flags.push_back(doc && cmp_op_matches(doc->get(pred.field), pred.op, pred.value));
    }
  }
  size_t hits = 0;
  for (const bool f : flags) hits += f ? 1 : 0;
  switch (pred.quantifier) {
    case PathQuantifier::Any: return hits > 0;
    case PathQuantifier::All: return !flags.empty() && hits == flags.size();
    case PathQuantifier::None: return hits == 0;
    case PathQuantifier::Single: return hits == 1;
  }
  return false;
}

std::optional<RowOrder> order_of(const ShortestQuery& q) {
  if (!q.order_key) return std::nullopt;
  return RowOrder{*q.order_key, q.ascending};
}

BoundRow bind_path_row(const StoreView& engine, const ShortestQuery& q,
                       std::pair<uint64_t, uint64_t> ends, const SearchResult& r) {
  BoundRow row;
  if (std::optional<JsonValue> doc = engine.node_value(ends.first)) row[q.start_var] = std::move(*doc);
  if (std::optional<JsonValue> doc = engine.node_value(ends.second)) row[q.end_var] = std::move(*doc);
  if (q.path_var) row[*q.path_var] = path_object(engine, r);
  return row;
}

}  // namespace

std::optional<BoundRow> match_shortest_path(const StoreView& engine, const ShortestQuery& q) {
  const auto ends = endpoints(engine, q);
  if (!ends) return std::nullopt;
  const std::optional<SearchResult> r = search(engine, q, ends->first, ends->second);
  if (!r) return std::nullopt;
  return bind_path_row(engine, q, *ends, *r);
}

std::vector<ResultRow> run_match_shortest(const StoreView& engine, const ShortestQuery& q) {
  std::vector<JsonValue> objects;
  if (shortest_road(q, engine.general_roads()) == Road::ShortestEnds) {
    const auto ends = endpoints(engine, q);
    if (!ends) return {};
    const std::optional<SearchResult> r = search(engine, q, ends->first, ends->second);
    if (!r) return {};
    JsonValue obj = JsonValue::object(json::Object{});
    for (const MatchItem& item : q.items) {
      if (std::holds_alternative<match_expr::PathFn>(item.expr)) {
        obj.set(item.alias, JsonValue(uint64_t{r->ids.size() - 1}));
        continue;
      }
      const auto& f = std::get<match_expr::Field>(item.expr);
      // The end variable wins over the start variable of the same name, as in binding.
      const std::string& slug = f.var == q.end_var ? q.end_key : q.start_key;
      obj.set(item.alias, f.field == "_id" ? JsonValue(slug) : JsonValue(key_of_slug(slug)));
    }
    objects.push_back(std::move(obj));
    return order_limit_to_hits(std::move(objects), order_of(q), q.limit);
  }

  std::optional<BoundRow> row;
  if (q.predicates.empty()) {
    row = match_shortest_path(engine, q);
  } else {
    // The first shortest path, in the search's order, on which every predicate holds.
    const auto ends = endpoints(engine, q);
    if (!ends) return {};
    const PathTest accept = [&](const SearchResult& r) {
      return std::all_of(q.predicates.begin(), q.predicates.end(), [&](const PathPredicate& p) {
        return predicate_holds(engine, q, p, r.ids);
      });
    };
    if (const std::optional<SearchResult> r = search(engine, q, ends->first, ends->second, &accept))
      row = bind_path_row(engine, q, *ends, *r);
  }
  if (!row) return {};
  if (!q.conditions.empty() && !doc_matches_conditions(q.conditions, *row)) return {};
  JsonValue obj = JsonValue::object(json::Object{});
  const std::span<const BoundRow> group(&*row, 1);
  for (const MatchItem& item : q.items) obj.set(item.alias, eval_group_expr(item.expr, group));
  objects.push_back(std::move(obj));
  return order_limit_to_hits(std::move(objects), order_of(q), q.limit);
}

}  // namespace quvelon
