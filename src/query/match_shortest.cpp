/*
 * Finds one shortest path between two nodes named by slug and turns it into at most one result
 * row. A breadth-first search records the link by which each node was first discovered, and the
 * path is rebuilt by following those links back from the end. When the items need only the hop
 * count and the endpoint slugs, the row is made straight from the search result. Otherwise the
 * endpoint documents and a path object are bound to names, and the predicates, conditions and item
 * expressions are evaluated on that row.
 */
#include "query/match_shortest.h"

#include <cstdio>
#include <deque>
#include <span>
#include <string>

#include "engine/engine.h"
#include "query/match_expr_eval.h"
#include "query/match_order.h"
#include "query/match_value.h"
#include "query/value_order.h"

namespace quvelon {
namespace {

// How a node was discovered: from `parent` over `entry`, walked forward (the entry is an
// out-entry of the parent) or against the stored direction (an in-entry of the parent).
struct ParentLink {
  // The start node is its own parent, which is how the walk back from the end knows where to stop.
  uint64_t parent = 0;
  AdjEntry entry;
  bool forward = true;
  uint32_t depth = 0;
};

struct SearchResult {
  std::vector<uint64_t> ids;  // start first, end last
  // Keyed by the discovered node, so it doubles as the visited set. It stays empty when start and
  // end are the same node.
  absl::flat_hash_map<uint64_t, ParentLink> links;
};

void report_missing(const char* which, const std::string& slug, const std::string& var) {
  std::fprintf(stderr,
               "MATCH SHORTEST: %s node '%s' not found — did you specify the collection? e.g. "
               "(%s:collection)\n",
               which, slug.c_str(), var.c_str());
}

// Breadth-first search from start to end; nothing when the end is not reached within the
// hop's depth bound.
std::optional<SearchResult> search(const Engine& engine, const ShortestQuery& q, uint64_t start,
                                   uint64_t end) {
  SearchResult r;
  // A zero-hop path is found without looking at any edge or at the depth bound.
  if (start == end) {
    r.ids.push_back(start);
    return r;
  }
  r.links.emplace(start, ParentLink{start, AdjEntry{}, true, 0});
  std::deque<uint64_t> queue{start};
  bool found = false;
  while (!queue.empty() && !found) {
    const uint64_t current = queue.front();
    queue.pop_front();
    // Taken by value because visit inserts into links, and a rehash would invalidate a reference
    // into the map.
    const uint32_t depth = r.links.at(current).depth;
    // Nodes at the bound are not expanded. With max_hops 2, nodes at depth 0 and 1 are, so an end
    // two hops away is still found while one three hops away is not.
    if (depth >= q.max_hops) continue;
    auto visit = [&](const AdjEntry& e, bool forward) {
      // The entry loops below do not break off, so the entries left after the end was met are
      // passed over here.
      if (found) return;
      // A type hash of 0 lets edges of every type through.
      if (q.edge_type_hash != 0 && e.edge_type != q.edge_type_hash) return;
      // The first discovery stands. Nodes leave the queue in order of depth, so a later link could
      // not give a shorter path.
      if (r.links.contains(e.neighbour)) return;
      if (!engine.node_by_id(e.neighbour)) return;
      r.links.emplace(e.neighbour, ParentLink{current, e, forward, depth + 1});
      if (e.neighbour == end) {
        found = true;
        return;
      }
      queue.push_back(e.neighbour);
    };
    // In an undirected search the out-entries come first, so a neighbour joined to the current
    // node both ways is recorded as a forward step.
    if (q.undirected || !q.backward) {
      const AdjListView out = engine.out_edges(current);
      for (const AdjEntry& e : out) visit(e, true);
    }
    if (q.undirected || q.backward) {
      const AdjListView in = engine.in_edges(current);
      for (const AdjEntry& e : in) visit(e, false);
    }
  }
  if (!found) return std::nullopt;
  // Collects the ids from the end to the start, whose parent is itself, and then reverses them.
  for (uint64_t id = end;;) {
    r.ids.push_back(id);
    const ParentLink& link = r.links.at(id);
    if (link.parent == id) break;
    id = link.parent;
  }
  std::reverse(r.ids.begin(), r.ids.end());
  return r;
}

// The start and end ids when both endpoints exist; otherwise the message of the first
// missing one.
std::optional<std::pair<uint64_t, uint64_t>> endpoints(const Engine& engine,
                                                       const ShortestQuery& q) {
  const uint64_t start = engine.id_of(q.start_key);
  const uint64_t end = engine.id_of(q.end_key);
  // The start is checked first, so when both nodes are missing only the start is reported. The
  // message goes to stderr and the query yields no row instead of an error.
  if (!engine.node_by_id(start)) {
    report_missing("start", q.start_key, q.start_var);
    return std::nullopt;
  }
  if (!engine.node_by_id(end)) {
    report_missing("end", q.end_key, q.end_var);
    return std::nullopt;
  }
  return std::pair{start, end};
}

JsonValue slug_or_null(const Engine& engine, uint64_t id) {
  const std::optional<NodeData> n = engine.node_by_id(id);
  return n ? JsonValue(n->slug) : JsonValue();
}

JsonValue path_object(const Engine& engine, const SearchResult& r) {
  json::Array nodes;
  for (const uint64_t id : r.ids) {
    if (const std::optional<NodeData> n = engine.node_by_id(id)) nodes.emplace_back(n->slug);
  }
  json::Array rels;
  for (size_t i = 1; i < r.ids.size(); ++i) {
    // The link of node i describes the step from node i-1 to it. If the path goes A, B over an
    // edge stored as B to A, forward is false and the object says from B, to A.
    const ParentLink& link = r.links.at(r.ids[i]);
    // The stored direction of the edge walked.
    const uint64_t from = link.forward ? r.ids[i - 1] : r.ids[i];
    const uint64_t to = link.forward ? r.ids[i] : r.ids[i - 1];
    const std::string* name = engine.edge_store.type_name(link.entry.edge_type);
    json::Object edge;
    if (std::optional<JsonValue> attrs = engine.edge_attributes(link.entry))
      edge.emplace_back("attrs", std::move(*attrs));
    edge.emplace_back("from", slug_or_null(engine, from));
    edge.emplace_back("to", slug_or_null(engine, to));
    edge.emplace_back("type", name ? JsonValue(*name) : JsonValue());
    rels.push_back(JsonValue::object_sorted(std::move(edge)));
  }
  // Length counts the steps, one less than the ids on the path, and is 0 when start and end
  // coincide.
  const uint64_t length = rels.size();
  return JsonValue::object({{"length", JsonValue(length)},
                            {"nodes", JsonValue(std::move(nodes))},
                            {"relationships", JsonValue(std::move(rels))}});
}

// The fast route serves items that need only the hop count and the endpoint slugs.
bool fast_route_applies(const ShortestQuery& q) {
  // Predicates and conditions need the bound row, which the fast route does not build.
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

// Gives the part after the last slash: "users/42" becomes "42", and a slug without a slash is
// returned whole.
std::string_view key_of_slug(std::string_view slug) {
  const size_t slash = slug.rfind('/');
  return slash == std::string_view::npos ? slug : slug.substr(slash + 1);
}

// Tests the field on each node of the path, reading the documents through the slugs in the bound
// path object. A path name that is not bound gives no flags, so None holds and the other
// quantifiers fail.
bool predicate_holds(const Engine& engine, const PathPredicate& pred, const BoundRow& row) {
  std::vector<bool> flags;
  const auto it = row.find(pred.path_var);
  const JsonValue* nodes = it != row.end() ? it->second.find("nodes") : nullptr;
  if (nodes != nullptr && nodes->is_array()) {
    for (const JsonValue& s : nodes->as_array()) {
      if (!s.is_string()) continue;
      const std::optional<JsonValue> doc = engine.node_value(engine.id_of(s.as_string()));
      if (!doc) {
        // A node without a document still counts, as one that does not match, so it makes All
        // fail.
        flags.push_back(false);
        continue;
      }
      flags.push_back(cmp_op_matches(doc->get(pred.field), pred.op, pred.value));
    }
  }
  // Flags of true, false, true give 2 hits out of 3: Any holds, while All, None and Single do not.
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

}  // namespace

std::optional<BoundRow> match_shortest_path(const Engine& engine, const ShortestQuery& q) {
  const auto ends = endpoints(engine, q);
  if (!ends) return std::nullopt;
  const std::optional<SearchResult> r = search(engine, q, ends->first, ends->second);
  if (!r) return std::nullopt;
  BoundRow row;
  if (std::optional<JsonValue> doc = engine.node_value(ends->first)) row[q.start_var] = std::move(*doc);
  // Bound after the start, so the end's document replaces the start's when both use one variable
  // name; the path object comes last and would replace either.
  if (std::optional<JsonValue> doc = engine.node_value(ends->second)) row[q.end_var] = std::move(*doc);
  if (q.path_var) row[*q.path_var] = path_object(engine, *r);
  return row;
}

std::vector<ResultRow> run_match_shortest(const Engine& engine, const ShortestQuery& q) {
  std::vector<JsonValue> objects;
  if (fast_route_applies(q)) {
    const auto ends = endpoints(engine, q);
    if (!ends) return {};
    const std::optional<SearchResult> r = search(engine, q, ends->first, ends->second);
    if (!r) return {};
    JsonValue obj = JsonValue::object(json::Object{});
    for (const MatchItem& item : q.items) {
      if (std::holds_alternative<match_expr::PathFn>(item.expr)) {
        // The ids include the start node, so 4 ids make a length of 3.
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

  std::optional<BoundRow> row = match_shortest_path(engine, q);
  if (!row) return {};
  for (const PathPredicate& p : q.predicates) {
    // Predicates are combined with AND, and the first that fails leaves the query without a row.
    if (!predicate_holds(engine, p, *row)) return {};
  }
  if (!q.conditions.empty() && !doc_matches_conditions(q.conditions, *row)) return {};
  JsonValue obj = JsonValue::object(json::Object{});
  const std::span<const BoundRow> group(&*row, 1);
  for (const MatchItem& item : q.items) obj.set(item.alias, eval_group_expr(item.expr, group));
  objects.push_back(std::move(obj));
  return order_limit_to_hits(std::move(objects), order_of(q), q.limit);
}

}  // namespace quvelon
