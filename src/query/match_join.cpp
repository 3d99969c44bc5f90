/*
 * Joins the arms of a multi-source query by turning each arm into a list of bound rows and
 * building their cross product one arm at a time. An arm's own conditions filter its rows before
 * they are multiplied, while the query's conditions run on the merged rows, where the names of
 * every arm are visible. Rows that pass are projected to objects, and ordering, offset and limit
 * come last. The product is held in memory, so its size is the arms' row counts multiplied
 * together.
 */
#include "query/match_join.h"

#include <algorithm>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "engine/engine.h"
#include "query/match_docs.h"
#include "query/match_expr_eval.h"
#include "query/match_graph.h"
#include "query/match_order.h"
#include "query/match_shortest.h"
#include "query/match_value.h"
#include "query/match_walk.h"

namespace quvelon {

namespace {

std::vector<BoundRow> keep_matching(std::vector<BoundRow> rows,
                                    const std::vector<FieldCond>& conds) {
  // Without conditions the list goes back as it came; otherwise the kept rows stay in their input
  // order.
  if (conds.empty()) return rows;
  std::vector<BoundRow> kept;
  kept.reserve(rows.size());
  for (BoundRow& r : rows)
    if (doc_matches_conditions(conds, r)) kept.push_back(std::move(r));
  return kept;
}

std::vector<BoundRow> source_rows(const Engine& engine, const MatchArm& arm) {
  return std::visit(
      [&](const auto& a) -> std::vector<BoundRow> {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, match_arm::Pattern>) {
          const MatchQuery& q = a.query;
          std::vector<uint64_t> ids = resolve_start_nodes(engine, q.start_kind, q.start_hash);
          std::vector<BoundRow> rows;
          if (q.hops.empty()) {
            // A lone node pattern: one row per start node (the walk yields none).
            for (uint64_t id : ids)
              if (std::optional<BoundRow> r = bind_node_row(engine, q.start_var, id))
                rows.push_back(std::move(*r));
          } else {
            rows = expand_hops(engine, ids, q.hops, q.start_var, hop_vars_referenced(q),
                               q.path_var);
          }
          return keep_matching(std::move(rows), q.conditions);
        } else if constexpr (std::is_same_v<T, match_arm::Shortest>) {
          std::vector<BoundRow> rows;
          if (std::optional<BoundRow> r = match_shortest_path(engine, a.query))
            rows.push_back(std::move(*r));
          return keep_matching(std::move(rows), a.query.conditions);
        } else {
          // A collection arm lists every member and filters nothing here; the query's conditions
          // sort that out after the join.
          std::vector<BoundRow> rows;
          const std::optional<std::string> var = a.alias;
          engine.collection_node_ids(a.collection_hash).for_each([&](uint64_t id) {
            if (std::optional<BoundRow> r = bind_node_row(engine, var, id))
              rows.push_back(std::move(*r));
          });
          return rows;
        }
      },
      arm);
}

}  // namespace

std::vector<ResultRow> run_multi_from_join(const Engine& engine,
                                           const AggregateUnionQuery& query) {
  // One empty row is the neutral start: merged with the first arm's rows it yields just those
  // rows, whereas an empty list would keep the product empty. Arms of 3 and 4 rows grow it from 1
  // to 3 to 12.
  std::vector<BoundRow> product(1);
  for (const MatchArm& arm : query.arms) {
    std::vector<BoundRow> rows = source_rows(engine, arm);
    // An arm without rows empties the whole product, so the later arms need not be read.
    if (rows.empty()) return {};
    std::vector<BoundRow> next;
    next.reserve(std::max(product.size(), product.size() * rows.size()));
    for (const BoundRow& left : product) {
      for (const BoundRow& right : rows) {
        BoundRow merged = left;
        // A name bound on both sides takes the later arm's value.
        for (const auto& [name, value] : right) merged.insert_or_assign(name, value);
        next.push_back(std::move(merged));
      }
    }
    product = std::move(next);
  }

  std::vector<JsonValue> objects;
  for (const BoundRow& row : product) {
    if (!doc_matches_conditions(query.conditions, row)) continue;
    JsonValue obj = JsonValue::object({});
    // The item expressions work on groups, so each row is passed as a group of one.
    std::span<const BoundRow> group(&row, 1);
    for (const MatchItem& item : query.returns)
      obj.set(item.alias, eval_group_expr(item.expr, group));
    objects.push_back(std::move(obj));
  }
  std::optional<RowOrder> order;
  if (query.order_key) order = RowOrder(*query.order_key, query.order_asc);
  return order_limit_to_hits(std::move(objects), order, query.limit, query.offset);
}

}  // namespace quvelon
