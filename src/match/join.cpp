/*
 * Answers a query over several comma-joined sources in three stages: each arm is turned into a
 * list of bound rows, an odometer of row indices steps through their cross product, and the
 * surviving objects go through ordering, offset and limit. A combination is merged, tested and
 * projected before the next one is looked at, so a rejected one costs no lasting memory. The
 * sources must all be loaded and known to be non-empty before the product starts, because the
 * odometer begins at row 0 of each.
 */
#include "match/join.h"

#include <algorithm>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "engine/store_view.h"
#include "match/docs.h"
#include "match/expr_eval.h"
#include "match/graph.h"
#include "match/memory.h"
#include "match/order.h"
#include "match/shortest.h"
#include "match/value.h"
#include "match/walk.h"

namespace quvelon {

namespace {

// Takes the rows by value so that survivors are moved out rather than copied; without conditions
// the input is handed straight back. Input order is kept.
std::vector<BoundRow> keep_matching(std::vector<BoundRow> rows,
                                    const std::vector<FieldCond>& conds) {
  if (conds.empty()) return rows;
  std::vector<BoundRow> kept;
  kept.reserve(rows.size());
  for (BoundRow& r : rows)
    if (doc_matches_conditions(conds, r)) kept.push_back(std::move(r));
  return kept;
}

std::vector<BoundRow> source_rows(const StoreView& engine, const MatchArm& arm) {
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
            // The walk records its steps when hop_vars_referenced(q) says so; expand_hops also
            // turns that on by itself when there is a path variable.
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

// v.f op w.g over the merged row: both variables bound to objects holding the fields, and
// cmp_op_test of the two values (v.f as the stored value).
bool join_conditions_hold(std::span<const JoinCond> conds, const BoundRow& row) {
  auto field_of = [&](const std::string& var, const std::string& field) -> const JsonValue* {
    const auto it = row.find(var);
    return it == row.end() || !it->second.is_object() ? nullptr : it->second.find(field);
  };
  for (const JoinCond& c : conds) {
    const JsonValue* left = field_of(c.var, c.field);
    const JsonValue* right = field_of(c.other_var, c.other_field);
    // A missing side fails the condition whatever the operator is, so no comparison can hold
    // against an unbound variable or an absent field.
    if (left == nullptr || right == nullptr || !cmp_op_test(c.op, *left, *right)) return false;
  }
  return true;
}

}  // namespace

std::vector<ResultRow> run_multi_from_join(const StoreView& engine, const AggregateUnionQuery& query,
                                           size_t memory_budget) {
  std::vector<std::vector<BoundRow>> sources;
  sources.reserve(query.arms.size());
  for (const MatchArm& arm : query.arms) {
    sources.push_back(source_rows(engine, arm));
    // Stops before the remaining arms are evaluated, and guarantees that sources[i][0] exists for
    // the loop below.
    if (sources.back().empty()) return {};
  }

  // Without ORDER BY the first offset + limit survivors are the answer.
  std::optional<uint64_t> wanted;
  if (!query.order_key && query.limit) {
    const uint64_t offset = query.offset.value_or(0);
    // The sum saturates instead of wrapping: limit 10 with offset 5 wants 15 objects, while limit
    // UINT64_MAX with offset 5 stays at UINT64_MAX, where wrapping would give 4.
    wanted = *query.limit > UINT64_MAX - offset ? UINT64_MAX : *query.limit + offset;
  }
  std::vector<JsonValue> objects;
  size_t held = 0;
  // One combination at a time, the later sources varying fastest: picks[i] is the row of
  // source i. Combinations that fail the WHERE are never kept.
  std::vector<size_t> picks(sources.size(), 0);
  while (!wanted || objects.size() < *wanted) {
    BoundRow row;
    for (size_t i = 0; i < sources.size(); ++i)
      for (const auto& [name, value] : sources[i][picks[i]]) row.insert_or_assign(name, value);
    if (doc_matches_conditions(query.conditions, row) &&
        join_conditions_hold(query.join_conditions, row)) {
      JsonValue obj = JsonValue::object({});
      const std::span<const BoundRow> group(&row, 1);
      for (const MatchItem& item : query.returns)
        obj.set(item.alias, eval_group_expr(item.expr, group));
      held += sizeof(JsonValue) + json_heap_bytes(obj);
      if (held > memory_budget) fail_walk_budget(memory_budget);
      objects.push_back(std::move(obj));
    }
    // Advances the odometer from the last source, resetting each exhausted index and carrying to
    // the one before it. With two sources of 2 and 3 rows the picks run (0,0), (0,1), (0,2), (1,0)
    // and so on; after (1,2) both wrap, i reaches 0 and the product is finished.
    size_t i = sources.size();
    while (i > 0 && ++picks[i - 1] == sources[i - 1].size()) picks[--i] = 0;
    if (i == 0) break;
  }
  std::optional<RowOrder> order;
  if (query.order_key) order = RowOrder(*query.order_key, query.order_asc);
  return order_limit_to_hits(std::move(objects), order, query.limit, query.offset);
}

}  // namespace quvelon
