#include "match/join.h"

#include <algorithm>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "engine/engine.h"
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

// The bytes the join holds for its sources' rows and its kept objects, against the walk's
// budget; the walk of a pattern source is charged on top of them.
class Held {
 public:
  explicit Held(size_t budget) : budget_(budget) {}
  void charge(size_t bytes) {
    bytes_ += bytes;
    if (bytes_ > budget_) fail_walk_budget(budget_);
  }
  size_t bytes() const { return bytes_; }
  size_t budget() const { return budget_; }

 private:
  size_t budget_;
  size_t bytes_ = 0;
};

// A row in a list that grows by doubling: its own blocks and its object twice over.
size_t listed_row_bytes(const BoundRow& row) { return 2 * sizeof(BoundRow) + row_heap_bytes(row); }

// The names a source's rows bind: `always` in every row, `sometimes` in some rows only.
struct SourceNames {
  std::vector<std::string> always;
  std::vector<std::string> sometimes;

  bool always_binds(std::string_view name) const {
    return std::find(always.begin(), always.end(), name) != always.end();
  }
  bool may_bind(std::string_view name) const {
    return always_binds(name) ||
           std::find(sometimes.begin(), sometimes.end(), name) != sometimes.end();
  }
};

SourceNames source_names(const MatchArm& arm) {
  SourceNames n;
  std::visit(
      [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, match_arm::Pattern>) {
          // The walk binds the start, every hop target and edge variable and the path in
          // every row (null for a node without a document); a lone node pattern yields
          // rows only for nodes with documents.
          const MatchQuery& q = a.query;
          if (q.start_var) n.always.push_back(*q.start_var);
          for (const PatternHop& h : q.hops) {
            n.always.push_back(h.target_var);
            if (h.edge_var) n.always.push_back(*h.edge_var);
          }
          if (q.path_var && !q.hops.empty()) n.always.push_back(*q.path_var);
        } else if constexpr (std::is_same_v<T, match_arm::Shortest>) {
          // An endpoint without a readable document is left unbound.
          n.sometimes = {a.query.start_var, a.query.end_var};
          if (a.query.path_var) n.always.push_back(*a.query.path_var);
        } else {
          n.always.push_back(a.alias);
        }
      },
      arm);
  return n;
}

// The WHERE comparisons that one source's row decides, and those left to the combined
// rows.
struct ConditionPlacement {
  std::vector<std::vector<FieldCond>> source_conds;
  std::vector<std::vector<JoinCond>> source_joins;
  std::vector<FieldCond> product_conds;
  std::vector<JoinCond> product_joins;
};

// A comparison on a name belongs to the last source that may bind the name, as the merged
// row takes a name's value from the last source whose row binds it: that source decides
// alone when it binds the name in every row, or when no earlier source may bind it. A
// name no source binds stays with the combined rows.
ConditionPlacement place_conditions(const AggregateUnionQuery& query) {
  std::vector<SourceNames> names;
  names.reserve(query.arms.size());
  for (const MatchArm& arm : query.arms) names.push_back(source_names(arm));
  auto home = [&](std::string_view name) -> std::optional<size_t> {
    size_t i = names.size();
    while (i > 0 && !names[i - 1].may_bind(name)) --i;
    if (i == 0) return std::nullopt;
    const size_t last = i - 1;
    if (names[last].always_binds(name)) return last;
    for (size_t j = 0; j < last; ++j)
      if (names[j].may_bind(name)) return std::nullopt;
    return last;
  };
  ConditionPlacement out;
  out.source_conds.resize(names.size());
  out.source_joins.resize(names.size());
  for (const FieldCond& c : query.conditions) {
    if (const std::optional<size_t> i = home(c.var)) out.source_conds[*i].push_back(c);
    else out.product_conds.push_back(c);
  }
  for (const JoinCond& j : query.join_conditions) {
    const std::optional<size_t> a = home(j.var);
    if (a && a == home(j.other_var)) out.source_joins[*a].push_back(j);
    else out.product_joins.push_back(j);
  }
  return out;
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
    if (left == nullptr || right == nullptr || !cmp_op_test(c.op, *left, *right)) return false;
  }
  return true;
}

// The tests one source's rows pass before they join the product: the comparisons written
// inside the source and the query's comparisons that this source alone decides.
struct SourceFilter {
  const std::vector<FieldCond>* inside = nullptr;
  const std::vector<FieldCond>* conds = nullptr;
  const std::vector<JoinCond>* joins = nullptr;

  bool passes(const BoundRow& row) const {
    return (inside == nullptr || doc_matches_conditions(*inside, row)) &&
           doc_matches_conditions(*conds, row) && join_conditions_hold(*joins, row);
  }
};

// The rows of one source that pass its filter, in source order, charged to `held` as
// they are kept (a pattern's walk and rows on top of what is already held).
std::vector<BoundRow> source_rows(const Engine& engine, const MatchArm& arm, SourceFilter filter,
                                  Held& held) {
  std::vector<BoundRow> rows;
  auto keep = [&](BoundRow row) {
    if (!filter.passes(row)) return;
    held.charge(listed_row_bytes(row));
    rows.push_back(std::move(row));
  };
  std::visit(
      [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, match_arm::Pattern>) {
          const MatchQuery& q = a.query;
          filter.inside = &q.conditions;
          std::vector<uint64_t> ids = resolve_start_nodes(engine, q.start_kind, q.start_hash);
          if (q.hops.empty()) {
            // A lone node pattern: one row per start node (the walk yields none).
            for (uint64_t id : ids)
              if (std::optional<BoundRow> r = bind_node_row(engine, q.start_var, id))
                keep(std::move(*r));
            return;
          }
          std::vector<BoundRow> walked =
              expand_hops(engine, ids, q.hops, q.start_var, hop_vars_referenced(q), q.path_var,
                          held.budget(), held.bytes());
          // The walk's rows were held to the budget as they were bound; the survivors stay.
          for (BoundRow& r : walked) keep(std::move(r));
        } else if constexpr (std::is_same_v<T, match_arm::Shortest>) {
          filter.inside = &a.query.conditions;
          if (std::optional<BoundRow> r = match_shortest_path(engine, a.query)) keep(std::move(*r));
        } else {
          const std::optional<std::string> var = a.alias;
          engine.collection_node_ids(a.collection_hash).for_each([&](uint64_t id) {
            if (std::optional<BoundRow> r = bind_node_row(engine, var, id)) keep(std::move(*r));
          });
        }
      },
      arm);
  return rows;
}

}  // namespace

std::vector<ResultRow> run_multi_from_join(const Engine& engine, const AggregateUnionQuery& query,
                                           size_t memory_budget, JoinStats* stats) {
  const ConditionPlacement placed = place_conditions(query);
  Held held(memory_budget);
  std::vector<std::vector<BoundRow>> sources;
  sources.reserve(query.arms.size());
  for (size_t i = 0; i < query.arms.size(); ++i) {
    const SourceFilter filter{nullptr, &placed.source_conds[i], &placed.source_joins[i]};
    sources.push_back(source_rows(engine, query.arms[i], filter, held));
    if (stats != nullptr) stats->source_rows.push_back(sources.back().size());
    if (sources.back().empty()) return {};
  }

  // Without ORDER BY the first offset + limit survivors are the answer.
  std::optional<uint64_t> wanted;
  if (!query.order_key && query.limit) {
    const uint64_t offset = query.offset.value_or(0);
    wanted = *query.limit > UINT64_MAX - offset ? UINT64_MAX : *query.limit + offset;
  }
  std::vector<JsonValue> objects;
  // One combination at a time, the later sources varying fastest: picks[i] is the row of
  // source i. Combinations that fail the WHERE are never kept.
  std::vector<size_t> picks(sources.size(), 0);
  while (!wanted || objects.size() < *wanted) {
    BoundRow row;
    for (size_t i = 0; i < sources.size(); ++i)
      for (const auto& [name, value] : sources[i][picks[i]]) row.insert_or_assign(name, value);
    if (stats != nullptr) ++stats->combinations;
    if (doc_matches_conditions(placed.product_conds, row) &&
        join_conditions_hold(placed.product_joins, row)) {
      JsonValue obj = JsonValue::object({});
      const std::span<const BoundRow> group(&row, 1);
      for (const MatchItem& item : query.returns)
        obj.set(item.alias, eval_group_expr(item.expr, group));
      held.charge(sizeof(JsonValue) + json_heap_bytes(obj));
      objects.push_back(std::move(obj));
    }
    size_t i = sources.size();
    while (i > 0 && ++picks[i - 1] == sources[i - 1].size()) picks[--i] = 0;
    if (i == 0) break;
  }
  std::optional<RowOrder> order;
  if (query.order_key) order = RowOrder(*query.order_key, query.order_asc);
  return order_limit_to_hits(std::move(objects), order, query.limit, query.offset);
}

}  // namespace quvelon
