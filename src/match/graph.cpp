/*
 * Answers a MATCH query with one graph, a single row whose payload lists nodes and edges without
 * repeats. graph_result resolves the start nodes, thins them by the start variable's conditions,
 * applies the limit, and then either adds those nodes directly or walks the hops from them. Walks
 * failing the conditions or filters are dropped before anything reaches GraphBuilder, so a node
 * seen only on a rejected walk does not appear.
 */
#include "match/graph.h"

#include <string>
#include <tuple>

#include "engine/store_view.h"
#include "match/docs.h"
#include "match/filters.h"
#include "match/value.h"
#include "match/walk.h"
#include "pipeline/pipeline.h"

namespace quvelon {
namespace {

// Collects the graph in order of first appearance; the two sets remember what has been added, the
// two arrays become the payload.
struct GraphBuilder {
  absl::flat_hash_set<std::string> slugs;
  // (from, type, to, slot): parallel edges of one type are distinct edges.
  absl::flat_hash_set<std::tuple<std::string, std::string, std::string, uint32_t>> edge_keys;
  json::Array nodes;
  json::Array edges;

  void add_node(const StoreView& engine, std::string_view slug) {
    if (!slugs.emplace(slug).second) return;
    // Only the first slash splits: "a/b/c" gives collection "a" and key "b/c", and a slug without
    // a slash has an empty collection and is all key.
    const size_t slash = slug.find('/');
    const std::string_view collection = slash == std::string_view::npos ? "" : slug.substr(0, slash);
    const std::string_view key = slash == std::string_view::npos ? slug : slug.substr(slash + 1);
    std::optional<JsonValue> doc = engine.node_value(engine.id_of(slug));
    nodes.push_back(JsonValue::object({{"collection", JsonValue(collection)},
                                       {"key", JsonValue(key)},
                                       {"payload", doc ? std::move(*doc) : JsonValue()},
                                       {"slug", JsonValue(slug)}}));
  }

  void add_edge(HopEdge edge) {
    // The key is copied from the edge before the edge is moved into the array, so these two steps
    // cannot be swapped.
    if (!edge_keys.emplace(edge.from, edge.type, edge.to, edge.slot).second) return;
    edges.push_back(edge_object(std::move(edge)));
  }
};

// The start variable's conditions with literal operands; a row reference passes.
bool start_passes(const StoreView& engine, uint64_t id, const std::vector<const FieldCond*>& conds) {
  const std::optional<JsonValue> doc = engine.node_value(id);
  // A node without a document, or with an empty one, fails outright.
  if (!doc || !doc->is_object() || doc->size() == 0) return false;
  for (const FieldCond* c : conds) {
    const JsonValue* v = doc->find(c->field);
    // A missing field fails every operator, even "not equal", and also a row reference, whose
    // value is not compared here.
    if (v == nullptr) return false;
    const auto* lit = std::get_if<cond_value::Literal>(&c->value);
    if (lit != nullptr && !cmp_op_test(c->op, *v, lit->value)) return false;
  }
  return true;
}

}  // namespace

// The meaning of hash depends on kind: a node id for ById, a collection for Collection, unused for
// AnyNode. An id the store has no collection for gives an empty list.
std::vector<uint64_t> resolve_start_nodes(const NodeStore& engine, StartKind kind, uint64_t hash) {
  std::vector<uint64_t> ids;
  switch (kind) {
    case StartKind::ById:
      if (engine.node_collection(hash)) ids = {hash};
      break;
    case StartKind::Collection:
      ids = engine.collection_node_ids(hash).ids();
      break;
    case StartKind::AnyNode:
      ids = engine.all_node_ids();
      break;
  }
  drop_undecodable(engine, ids);  // no rows: nothing starts from them
  return ids;
}

std::vector<ResultRow> graph_result(const StoreView& engine, const MatchQuery& q) {
  std::vector<uint64_t> ids = resolve_start_nodes(engine, q.start_kind, q.start_hash);
  if (q.start_var) {
    std::vector<const FieldCond*> conds;
    for (const FieldCond& c : q.conditions)
      if (c.var == *q.start_var) conds.push_back(&c);
    if (!conds.empty()) {
      std::erase_if(ids, [&](uint64_t id) { return !start_passes(engine, id, conds); });
    }
  }
  const HopVarIndex hop_vars = build_hop_var_index(q.hops);
  const EndNodeFilters filters(engine, q.filters);
  // Without hops the filters run here, ahead of the limit, so that the limit counts only nodes
  // that pass. The temporary path has no hops, so a filter on a bare field falls back to its start
  // node.
  if (q.hops.empty() && !filters.empty()) {
    std::erase_if(ids, [&](uint64_t id) {
      PartialPath start;
      start.start_id = id;
      return !filters.passes_path(start, q.start_var, hop_vars);
    });
  }
  // Cuts the start nodes, not the walks: with hops, a limit of 2 keeps all matching walks from the
  // first two start nodes.
  if (q.limit && ids.size() > *q.limit) ids.resize(static_cast<size_t>(*q.limit));

  GraphBuilder g;
  if (q.hops.empty()) {
    for (const uint64_t id : ids) {
      if (const std::optional<NodeData> n = engine.node_by_id(id)) g.add_node(engine, n->slug);
    }
  } else {
    // The graph holds the walks the query matches: its conditions on hop variables and
    // its filters hold on every walk kept (the walk itself keeps hop collections).
    std::vector<PartialPath> paths = walk_hops(engine, ids, q.hops, std::nullopt, true, true);
    if (!q.conditions.empty() && !paths.empty())
      paths = filter_paths_by_conditions(engine, std::move(paths), q.conditions, hop_vars);
    if (!filters.empty())
      std::erase_if(paths, [&](const PartialPath& p) {
        return !filters.passes_path(p, q.start_var, hop_vars);
      });
    for (const PartialPath& p : paths) {
      for (const std::string& s : p.slugs) g.add_node(engine, s);
      if (p.slugs.empty()) continue;
      // Also the number of steps, as n slugs are joined by n - 1 edges; a walk of one slug adds a
      // node and no edge.
      const size_t last = p.slugs.size() - 1;
      size_t pos = 0;
      for (size_t i = 0; i < q.hops.size(); ++i) {
        // A repeated hop covers several steps, and end_positions tells where it stops. With ends 2
        // and 3 over four slugs, steps 0 and 1 belong to the first hop and step 2 to the second.
        // Without a recorded end, a hop takes one step.
        size_t end = i < p.end_positions.size() ? p.end_positions[i] : pos + 1;
        // Keeps pos below last, so that each step has a slug after it even when the walk is
        // shorter than its hops suggest.
        end = std::min(end, last);
        for (; pos < end; ++pos) g.add_edge(path_step_edge(engine, p, pos, q.hops[i]));
      }
    }
  }
  // The row is returned even when nothing matched, with both arrays empty.
  ResultRow row;
  row.payload = JsonValue::object({{"edges", JsonValue(std::move(g.edges))},
                                   {"nodes", JsonValue(std::move(g.nodes))}});
  std::vector<ResultRow> out;
  out.push_back(std::move(row));
  return out;
}

}  // namespace quvelon
