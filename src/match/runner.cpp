// The MATCH stage runner: the pattern road and the staged road (WITH stages).
#include "match/runner.h"

#include <algorithm>
#include <span>
#include <string>
#include <utility>

#include "engine/store_view.h"
#include "match/count.h"
#include "match/docs.h"
#include "match/expr_arith.h"
#include "match/expr_eval.h"
#include "match/filters.h"
#include "match/graph.h"
#include "match/group.h"
#include "match/memory.h"
#include "match/value.h"
#include "match/walk.h"
#include "storage/edgestore.h"
#include "util/interrupt.h"

namespace quvelon {
namespace {

bool is_literal(const FieldCond& c) { return std::holds_alternative<cond_value::Literal>(c.value); }

// What the road choice needs to know of a query, computed once.
struct Facts {
  HopVarIndex hop_vars;
  // True when a return item, a condition or a group key reads a variable that a hop gives its
  // edge; the rows must then carry the edge attributes.
  bool edge_var_referenced = false;
  // The walk must keep its steps: set for a path variable, or when hop_vars_referenced finds a
  // use.
  bool keep_steps = false;
  // A return item, group key or condition names the start variable. The start node is not among a
  // path's node_ids, so such a query needs it bound into the row.
  bool start_needed = false;
  bool has_aggregate = false;
  // Starts true, so a query without conditions keeps it. One condition on the start variable or an
  // edge variable clears it, and filtering then has to wait for bound rows.
  bool all_conditions_on_hops = true;
  // Some condition compares with another variable's value and not with a literal, so it can be
  // tested only where that variable is bound too.
  bool has_row_ref = false;
};

bool arith_mentions(const ArithExpr& e, const std::vector<std::string>& names) {
  return arith_mentions_any(e, std::span<const std::string>(names));
}

// The argument of SUM, AVG, MIN or MAX, as a pointer into `e` that lives no longer than `e` does.
// Other kinds, COUNT and COUNT DISTINCT among them, give nullptr.
const ArithExpr* aggregate_arith(const MatchExpr& e) {
  if (const auto* s = std::get_if<match_expr::Sum>(&e)) return &s->arg;
  if (const auto* a = std::get_if<match_expr::Avg>(&e)) return &a->arg;
  if (const auto* m = std::get_if<match_expr::Min>(&e)) return &m->arg;
  if (const auto* x = std::get_if<match_expr::Max>(&e)) return &x->arg;
  return nullptr;
}

// The variable an item of the kinds field, PATH_AVG, PATH_SUM, PATH_MIN, PATH_MAX reads.
const std::string* item_field_var(const MatchExpr& e) {
  switch (e.kind()) {
    case MatchExprKind::Field: return &std::get<match_expr::Field>(e).var;
    case MatchExprKind::PathAvg: return &std::get<match_expr::PathAvg>(e).var;
    case MatchExprKind::PathSum: return &std::get<match_expr::PathSum>(e).var;
    case MatchExprKind::PathMin: return &std::get<match_expr::PathMin>(e).var;
    case MatchExprKind::PathMax: return &std::get<match_expr::PathMax>(e).var;
    default: return nullptr;
  }
}

// Makes one pass over the items, conditions and group keys for each fact. The hop index is built
// first because the condition loop at the end looks names up in it.
Facts derive_facts(const MatchQuery& q) {
  Facts f;
  f.hop_vars = build_hop_var_index(q.hops);
  std::vector<std::string> edge_vars;
  for (const PatternHop& h : q.hops)
    if (h.edge_var) edge_vars.push_back(*h.edge_var);
  auto is_edge_var = [&](std::string_view v) {
    return std::find(edge_vars.begin(), edge_vars.end(), v) != edge_vars.end();
  };
  if (!edge_vars.empty()) {
    for (const MatchItem& item : q.returns) {
      if (const std::string* v = item_field_var(item.expr); v && is_edge_var(*v))
        f.edge_var_referenced = true;
      if (const ArithExpr* a = aggregate_arith(item.expr); a && arith_mentions(*a, edge_vars))
        f.edge_var_referenced = true;
    }
    for (const FieldCond& c : q.conditions)
      if (is_edge_var(c.var)) f.edge_var_referenced = true;
    if (q.group_by)
      for (const auto& [var, field] : *q.group_by)
        if (is_edge_var(var)) f.edge_var_referenced = true;
  }
  f.keep_steps = hop_vars_referenced(q) || q.path_var.has_value();
  if (q.start_var) {
    const std::string& s = *q.start_var;
    for (const MatchItem& item : q.returns)
      if (expr_mentions_var(item.expr, s)) f.start_needed = true;
    if (q.group_by)
      for (const auto& [var, field] : *q.group_by)
        if (var == s) f.start_needed = true;
    for (const FieldCond& c : q.conditions)
      if (c.var == s) f.start_needed = true;
  }
  f.has_aggregate = has_aggregate_item(q.returns);
  for (const FieldCond& c : q.conditions) {
    if (!f.hop_vars.contains(c.var)) f.all_conditions_on_hops = false;
    if (!is_literal(c)) f.has_row_ref = true;
  }
  return f;
}

CountingFacts counting_facts(const Facts& f) {
  return {f.hop_vars, f.edge_var_referenced, f.all_conditions_on_hops, f.keep_steps};
}

// Without a limit the list is left alone. A limit of 0 empties it, and one at or above the size
// changes nothing.
void cut(std::vector<JsonValue>& objects, std::optional<uint64_t> limit) {
  if (limit && objects.size() > *limit) objects.resize(static_cast<size_t>(*limit));
}

std::vector<ResultRow> finish(std::vector<JsonValue> objects, std::optional<uint64_t> limit) {
  cut(objects, limit);
  return objects_to_rows(std::move(objects));
}

// The streaming aggregation folds paths into groups without binding rows; it serves
// queries whose items and groups read only hop variables' fields.
bool streaming_applies(const MatchQuery& q, const Facts& f) {
  // The aggregator is handed hop target ids and their documents, nothing else. A row reference, a
  // condition still open after the path filters, or a use of the start variable needs a bound row,
  // and a query without an aggregate has nothing to fold.
  if (f.has_row_ref || !f.all_conditions_on_hops || f.start_needed || !f.has_aggregate)
    return false;
  if (q.group_by) {
    for (const auto& [var, field] : *q.group_by)
      if (!f.hop_vars.contains(var)) return false;
  }
  for (const MatchItem& item : q.returns) {
    const MatchExpr& e = item.expr;
    switch (e.kind()) {
      case MatchExprKind::Field: {
        const auto& fe = std::get<match_expr::Field>(e);
        bool grouped = false;
        if (q.group_by)
          for (const auto& [var, field] : *q.group_by)
            if (var == fe.var && field == fe.field) grouped = true;
        // A plain field has one value per group only if it is itself a group key. Grouped by
        // b.city, the item b.city streams, while b.name sends the query to the materialised rows;
        // without GROUP BY any plain field does.
        if (!grouped) return false;
        break;
      }
      case MatchExprKind::CountDistinct:
        if (!f.hop_vars.contains(std::get<match_expr::CountDistinct>(e).var)) return false;
        break;
      case MatchExprKind::Sum:
      case MatchExprKind::Avg:
      case MatchExprKind::Min:
      case MatchExprKind::Max: {
        std::vector<std::pair<std::string, std::string>> refs;
        collect_arith_fields(*aggregate_arith(e), refs);
        for (const auto& [var, field] : refs)
          if (!f.hop_vars.contains(var)) return false;
        break;
      }
      case MatchExprKind::Count:
      case MatchExprKind::Now:
        break;
      // The remaining kinds, such as the PATH_ aggregates, need more than the hop ends and take
      // the materialised rows.
      default:
        return false;
    }
  }
  return true;
}

// Works in three steps: collect the variables that the keys and aggregates read, load the
// documents those hops ended at, then fold the paths one by one. A node that many paths share is
// loaded once, because its id enters `wanted` once.
std::vector<JsonValue> stream_aggregate(const StoreView& engine, const MatchQuery& q, const Facts& f,
                                        const std::vector<PartialPath>& paths) {
  std::vector<std::string> names;
  if (q.group_by)
    for (const auto& [var, field] : *q.group_by) push_distinct_text(names, var);
  for (const MatchItem& item : q.returns) {
    if (const auto* cd = std::get_if<match_expr::CountDistinct>(&item.expr)) push_distinct_text(names, cd->var);
    if (const ArithExpr* a = aggregate_arith(item.expr)) {
      std::vector<std::pair<std::string, std::string>> refs;
      collect_arith_fields(*a, refs);
      for (const auto& [var, field] : refs) push_distinct_text(names, var);
    }
  }
  // Hop positions of the collected variables. COUNT(*) alone leaves this empty, so no document is
  // requested and the paths are merely counted.
  std::vector<size_t> positions;
  for (const std::string& n : names) {
    if (const auto it = f.hop_vars.find(n); it != f.hop_vars.end()) positions.push_back(it->second);
  }
  absl::flat_hash_set<uint64_t> wanted;
  for (const PartialPath& p : paths)
    for (const size_t pos : positions)
      if (pos < p.node_ids.size()) wanted.insert(p.node_ids[pos]);
  DocCache docs;
  load_documents(engine, std::vector<uint64_t>(wanted.begin(), wanted.end()), docs);
  StreamingAggregator agg(q.returns, q.group_by, f.hop_vars, docs);
  // Aggregating only reads: a call asked to stop stops between blocks of paths.
  constexpr size_t kPathsPerPoint = 16384;
  for (size_t i = 0; i < paths.size(); ++i) {
    // The first check comes before any path is folded: 40000 paths pass the check at indices 0,
    // 16384 and 32768.
    if (i % kPathsPerPoint == 0) interrupt_point();
    agg.add(paths[i].node_ids);
  }
  return agg.finish();
}

// ---- pattern road -------------------------------------------------------------------

std::vector<ResultRow> pattern_road(const StoreView& engine, const MatchQuery& q, Road road) {
  // The front hop is read without a check because choose_walk_road sends a pattern without hops to
  // the staged road.
  if (q.start_kind == StartKind::ById) {
    // The start node's lookup and the read of its first hop's list overlap their misses.
    const PatternHop& first = q.hops.front();
    engine.prefetch_node(q.start_hash);
    if (first.undirected || !first.backward) engine.edge_store().prefetch_out_list(q.start_hash);
    if (first.undirected || first.backward) engine.edge_store().prefetch_in_list(q.start_hash);
  }
  const std::vector<uint64_t> start_ids = resolve_start_nodes(engine, q.start_kind, q.start_hash);
  const Facts f = derive_facts(q);
  // An aggregate without GROUP BY answers with one row even when nothing matched, so the early
  // returns below must let it through to the projection.
  const bool empty_aggregate_row = !q.group_by && f.has_aggregate;
  if (road == Road::DistinctWalk) return distinct_end_rows(engine, start_ids, q);
  if (road != Road::GeneralWalk) {
    // A counting road may decline by returning nothing; the query then falls through to the
    // general walk below, which must therefore be able to answer it in full.
    if (auto answer = run_counting_road(road, engine, start_ids, q, counting_facts(f)))
      return objects_to_rows(std::move(*answer));
  }

  std::optional<uint64_t> walk_limit;
  // The walk may stop early only when each path is sure to count towards LIMIT. With LIMIT 10 and
  // a condition that rejects the first ten paths, an early stop would return nothing although
  // later paths match; groups and aggregates need all paths for their values.
  if (q.limit && !q.group_by && q.conditions.empty() && q.filters.empty() && !f.has_aggregate)
    walk_limit = q.limit;
  const bool streaming = streaming_applies(q, f);

  std::vector<PartialPath> paths;
  // The anchored lookup is tried first and the full walk runs only if it gives nothing back. Both
  // results pass through the same condition and filter steps below. Slugs are left out when
  // streaming, since the aggregator reads node ids alone.
  if (auto anchored = key_anchored_hop(engine, start_ids, q.hops, q.conditions)) {
    paths = std::move(*anchored);
  } else {
    paths = walk_hops(engine, start_ids, q.hops, walk_limit, f.keep_steps, !streaming);
  }
  // This pass sees paths, not bound rows. If a condition names a variable that is no hop target,
  // filter_match_rows tests the conditions once more after binding.
  if (!q.conditions.empty() && !paths.empty())
    paths = filter_paths_by_conditions(engine, std::move(paths), q.conditions, f.hop_vars);
  // The filters are built once and shared by all paths; building them inside the loop would repeat
  // that work for each path.
  if (!q.filters.empty() && !paths.empty()) {
    const EndNodeFilters filters(engine, q.filters);
    std::erase_if(paths, [&](const PartialPath& p) {
      return !filters.passes_path(p, q.start_var, f.hop_vars);
    });
  }
  if (paths.empty() && !empty_aggregate_row) return {};
  // With no grouping or aggregate a path stands for one output row, so paths past LIMIT are
  // dropped before their documents are read: LIMIT 10 over 5000 paths binds 10. A condition
  // outside the hop variables forbids this, because it may still reject some of the paths kept
  // here.
  if (!q.group_by && f.all_conditions_on_hops && q.limit && !f.has_aggregate &&
      paths.size() > *q.limit)
    paths.resize(static_cast<size_t>(*q.limit));

  if (streaming) return finish(stream_aggregate(engine, q, f, paths), q.limit);

  // Materialised rows: bind the start variable when needed and only the needed hops.
  NeededVars needed;
  // The loop below looks at the left variable of a condition but not at the one a row reference
  // names. With such a reference present all hops are bound, or the comparison could miss its
  // operand.
  bool bind_all = f.has_row_ref;
  if (!bind_all) {
    // A hop target that no item, group key or condition reads stays out of `needed`, which saves
    // reading its document.
    for (const PatternHop& h : q.hops) {
      const std::string& v = h.target_var;
      bool use = false;
      for (const MatchItem& item : q.returns)
        if (expr_mentions_var(item.expr, v)) use = true;
      if (q.group_by)
        for (const auto& [var, field] : *q.group_by)
          if (var == v) use = true;
      for (const FieldCond& c : q.conditions)
        if (c.var == v) use = true;
      if (use) needed.insert(v);
    }
  }
  // The rows share the walk's budget with the paths, which are held until they are bound.
  const size_t held_by_paths = paths_bytes(paths);
  // The remaining budget is unsigned, so paths that already hold all of it or more must give 0; a
  // plain subtraction would wrap to a huge allowance. Paths holding three quarters leave one
  // quarter to the rows.
  std::vector<BoundRow> rows =
      paths_to_rows(engine, paths, q.hops, f.start_needed ? q.start_var : std::nullopt,
                    f.edge_var_referenced, bind_all ? nullptr : &needed, q.path_var,
                    held_by_paths < kWalkMemoryBudget ? kWalkMemoryBudget - held_by_paths : 0);
  // The rows own their values, so the node lists and slugs can go before the projection allocates
  // its output.
  paths.clear();
  if (!f.all_conditions_on_hops) rows = filter_match_rows(std::move(rows), q.conditions, f.hop_vars);
  if (rows.empty() && !empty_aggregate_row) return {};
  // LIMIT is applied after the projection, so in a grouped query it counts groups, not matches.
  return finish(project_materialised_rows(std::move(rows), q.group_by, q.returns), q.limit);
}

// ---- staged road --------------------------------------------------------------------

// Replaces or groups the rows by the stage's items.
std::vector<BoundRow> apply_with_items(std::vector<BoundRow> rows, const WithStage& stage) {
  // A stage without items keeps the rows as they are, with all variables still bound.
  if (stage.items.empty()) return rows;
  bool aggregate = false;
  for (const WithItem& item : stage.items)
    if (!std::holds_alternative<with_value::Expr>(item.value)) aggregate = true;
  // Without an aggregate each row is rebuilt from its aliases alone, and variables not listed are
  // gone afterwards. All expressions read the old row, which is replaced last, so a new alias may
  // reuse the name of a variable that a later item still reads.
  if (!aggregate) {
    for (BoundRow& row : rows) {
      BoundRow next;
      for (const WithItem& item : stage.items)
        next.insert_or_assign(item.alias, eval_numeric_expr(std::get<with_value::Expr>(item.value).expr, row));
      row = std::move(next);
    }
    return rows;
  }
  // Grouped by the values of the plain items, in first-appearance order.
  std::vector<std::string> keys;
  absl::flat_hash_map<std::string, std::vector<size_t>> groups;
  for (size_t r = 0; r < rows.size(); ++r) {
    // Only plain items add to the key, each with its own part number. If the stage has none, all
    // rows share one key: COUNT(*) over 7 rows gives a single row holding 7.
    std::string key;
    size_t part = 0;
    for (const WithItem& item : stage.items) {
      const auto* e = std::get_if<with_value::Expr>(&item.value);
      if (e == nullptr) continue;
      const JsonValue v = eval_numeric_expr(e->expr, rows[r]);
      append_group_key_part(key, part++, &v);
    }
    // The hash map's iteration order is arbitrary, so `keys` records each key when it is first met
    // and the output loop follows that list.
    auto [it, fresh] = groups.try_emplace(key);
    if (fresh) keys.push_back(key);
    it->second.push_back(r);
  }
  std::vector<BoundRow> out;
  out.reserve(keys.size());
  for (const std::string& key : keys) {
    // A group is created together with its first row, so `members` is never empty; reading
    // members[0] and dividing by the size below rely on that.
    const std::vector<size_t>& members = groups.at(key);
    BoundRow next;
    for (const WithItem& item : stage.items) {
      JsonValue value;
      // Folds one numeric expression over the group in row order. Members are indices into `rows`,
      // which must stay unchanged until all groups are written.
      auto fold = [&](const WithExpr& e, auto step, double init) {
        double acc = init;
        for (const size_t r : members) acc = step(acc, eval_numeric_node(e, rows[r]));
        return acc;
      };
      switch (static_cast<WithValueKind>(item.value.index())) {
        // The plain items formed the key, so the group's first row stands for all its members.
        case WithValueKind::Expr:
          value = eval_numeric_expr(std::get<with_value::Expr>(item.value).expr, rows[members[0]]);
          break;
        case WithValueKind::Sum:
          value = float_or_null(fold(std::get<with_value::Sum>(item.value).expr,
                                     [](double a, double x) { return a + x; }, 0.0));
          break;
        case WithValueKind::Avg:
          value = float_or_null(fold(std::get<with_value::Avg>(item.value).expr,
                                     [](double a, double x) { return a + x; }, 0.0) /
                                static_cast<double>(members.size()));
          break;
        // A NaN compares false and leaves the accumulator as it was, for MIN and MAX alike,
        // whereas in SUM and AVG one NaN makes the whole result NaN. A group with nothing but NaN
        // passes its starting infinity to float_or_null.
        case WithValueKind::Min:
          value = float_or_null(fold(std::get<with_value::Min>(item.value).expr,
                                     [](double a, double x) { return x < a ? x : a; },
                                     std::numeric_limits<double>::infinity()));
          break;
        case WithValueKind::Max:
          value = float_or_null(fold(std::get<with_value::Max>(item.value).expr,
                                     [](double a, double x) { return x > a ? x : a; },
                                     -std::numeric_limits<double>::infinity()));
          break;
        case WithValueKind::CountStar:
          value = JsonValue(uint64_t{members.size()});
          break;
      }
      next.insert_or_assign(item.alias, std::move(value));
    }
    out.push_back(std::move(next));
  }
  return out;
}

// The start node a row gives a stage: the node document bound to the stage's start
// variable, as its slug's id.
std::optional<uint64_t> node_of_document(const StoreView& engine, const JsonValue& doc) {
  const JsonValue* c = doc.find("_collection");
  const JsonValue* k = doc.find("_key");
  if (c == nullptr || k == nullptr || !c->is_string() || !k->is_string()) return std::nullopt;
  // The slug is collection, slash, key: "users" and "42" look up "users/42".
  return engine.id_of(c->as_string() + "/" + k->as_string());
}

// The value a stage condition compares with: its literal, or the incoming row's value of the
// variable it names; nullptr when the row lacks it, and the condition fails.
const JsonValue* condition_operand(const FieldCond& c, const BoundRow& row) {
  if (const auto* lit = std::get_if<cond_value::Literal>(&c.value)) return &lit->value;
  const auto it = row.find(std::get<cond_value::RowRef>(c.value).name);
  return it == row.end() ? nullptr : &it->second;
}

// The stage's conditions on its start variable, against the start node's document; a row
// reference reads the incoming row.
bool stage_start_passes(const WithStage& stage, const JsonValue& doc, const BoundRow& row) {
  // Needs stage.start_var to be set, which apply_with_pattern checks before the call. Conditions
  // on other variables are skipped here and left to stage_hops_pass, and with none on the start
  // variable even an empty document passes.
  for (const FieldCond& c : stage.conditions) {
    if (c.var != *stage.start_var) continue;
    if (!doc.is_object() || doc.size() == 0) return false;
    const JsonValue* v = doc.find(c.field);
    // A missing field fails the condition whatever its operator, so a "not equal" test does not
    // match a node that lacks the field.
    if (v == nullptr) return false;
    const JsonValue* operand = condition_operand(c, row);
    if (operand == nullptr || !cmp_op_test(c.op, *v, *operand)) return false;
  }
  return true;
}

// The stage's conditions on the variables its pattern binds (hop targets and edge
// variables), against the bound match; a row reference reads the incoming row.
bool stage_hops_pass(const WithStage& stage, const HopVarIndex& hop_vars, const BoundRow& match,
                     const BoundRow& row) {
  auto is_edge_var = [&](std::string_view v) {
    return std::any_of(stage.hops.begin(), stage.hops.end(),
                       [&](const PatternHop& h) { return h.edge_var && *h.edge_var == v; });
  };
  for (const FieldCond& c : stage.conditions) {
    // A condition on neither a hop target nor an edge variable is passed over; those on the start
    // variable were settled before the walk began.
    if (!hop_vars.contains(c.var) && !is_edge_var(c.var)) continue;
    const auto m = match.find(c.var);
    if (m == match.end() || !m->second.is_object()) return false;
    const JsonValue* v = m->second.find(c.field);
    if (v == nullptr) return false;
    const JsonValue* operand = condition_operand(c, row);
    if (operand == nullptr || !cmp_op_test(c.op, *v, *operand)) return false;
  }
  return true;
}

// The walk of a pattern without hops: its start node alone.
PartialPath start_only_path(uint64_t id) {
  // node_ids stays empty, so no hop variable resolves on this path and a filter can reach the
  // start node alone.
  PartialPath p;
  p.start_id = id;
  return p;
}

// Joins each row with the matches of the stage's own pattern.
std::vector<BoundRow> apply_with_pattern(const StoreView& engine, std::vector<BoundRow> rows,
                                         const WithStage& stage,
                                         const std::vector<MatchFilter>& filters,
                                         size_t memory_budget) {
  // A stage with neither hops nor a start variable has nothing to join, so its projected rows are
  // the result.
  if (stage.hops.empty() && !stage.start_var) return rows;
  // A stage multiplies the rows by its matches, and stages multiply in turn: the output
  // rows are held to the walk's budget by their real blocks.
  size_t held = 0;
  // Charges a row before storing it and fails the query on crossing the budget. The count starts
  // at 0 in each call, so it covers this stage's output and not the incoming rows.
  auto keep = [&](std::vector<BoundRow>& out, BoundRow row) {
    held += sizeof(BoundRow) + row_heap_bytes(row);
    if (held > memory_budget) fail_walk_budget(memory_budget);
    out.push_back(std::move(row));
  };
  const HopVarIndex hop_vars = build_hop_var_index(stage.hops);
  bool edge_vars = false;
  for (const PatternHop& h : stage.hops)
    if (h.edge_var) edge_vars = true;
  const EndNodeFilters end_filters(engine, filters);
  // Starts that do not depend on the row are resolved at most once, on the first row that needs
  // them. If all rows carry the start variable, the lookup never happens.
  std::optional<std::vector<uint64_t>> shared_starts;
  std::vector<BoundRow> out;
  for (const BoundRow& row : rows) {
    std::vector<uint64_t> starts;
    bool from_row = false;
    if (stage.start_var && !row.empty()) {
      if (const auto it = row.find(*stage.start_var); it != row.end()) {
        // Set as soon as the row has the name, even if its value is no node document. Such a row
        // then has no start and drops out; leaving the flag false would join it with all start
        // nodes of the stage.
        from_row = true;
        if (std::optional<uint64_t> id = node_of_document(engine, it->second)) starts.push_back(*id);
      }
    }
    if (!from_row) {
      if (!shared_starts) shared_starts = resolve_start_nodes(engine, stage.start_kind, stage.start_hash);
      starts = *shared_starts;
    }
    for (const uint64_t start : starts) {
      BoundRow bindings;
      // Without hops the filters can be decided from the start id, before its document is read.
      // With hops they wait for the walked paths.
      if (stage.hops.empty() && !end_filters.empty() &&
          !end_filters.passes_path(start_only_path(start), stage.start_var, hop_vars))
        continue;
      if (stage.start_var) {
        std::optional<JsonValue> doc = engine.node_value(start);
        // A start whose document cannot be read or fails its conditions ends here, which saves the
        // walk from it.
        if (!doc || !stage_start_passes(stage, *doc, row)) continue;
        bindings.emplace(*stage.start_var, std::move(*doc));
      }
      // Without hops the join adds just the start document to a copy of the row, replacing an
      // incoming value of the same name.
      if (stage.hops.empty()) {
        BoundRow next = row;
        for (auto& [k, v] : bindings) next.insert_or_assign(k, v);
        keep(out, std::move(next));
        continue;
      }
      // One walk per row and start, without a limit because filters and conditions may still
      // reject paths. Steps and slugs are not requested, as a stage binds no path variable.
      std::vector<PartialPath> paths = walk_hops(engine, {start}, stage.hops, std::nullopt, false, false);
      if (!end_filters.empty())
        std::erase_if(paths, [&](const PartialPath& p) {
          return !end_filters.passes_path(p, stage.start_var, hop_vars);
        });
      // The null `needed` list binds all hop targets, which the readability test below depends on:
      // it takes an absent target as a failed match.
      std::vector<BoundRow> matches =
          paths_to_rows(engine, paths, stage.hops, std::nullopt, edge_vars, nullptr, std::nullopt);
      for (BoundRow& m : matches) {
        bool readable = true;
        for (const PatternHop& h : stage.hops)
          if (const auto it = m.find(h.target_var); it == m.end() || it->second.is_null()) readable = false;
        if (!readable || !stage_hops_pass(stage, hop_vars, m, row)) continue;
        // Later stores win: a matched variable replaces a start binding, which replaces an
        // incoming one. `bindings` is copied because the next match from this start uses it again,
        // while each match is used once and can be moved from.
        BoundRow next = row;
        for (auto& [k, v] : bindings) next.insert_or_assign(k, v);
        for (auto& [k, v] : m) next.insert_or_assign(k, std::move(v));
        keep(out, std::move(next));
      }
    }
  }
  return out;
}

// Edge variables do not count as bound here; only the start variable and hop targets do.
bool pattern_binds(const std::string& var, const std::optional<std::string>& start_var,
                   const std::vector<PatternHop>& hops) {
  if (start_var && *start_var == var) return true;
  return std::any_of(hops.begin(), hops.end(),
                     [&](const PatternHop& h) { return h.target_var == var; });
}

// The WHERE filters by the pattern that first binds their variable, where they are
// tested (a later stage may not carry the variable on): entry 0 is the query's own
// pattern, which also takes bare fields and variables that no pattern binds; entry k the
// k-th WITH stage.
std::vector<std::vector<MatchFilter>> filters_by_pattern(const MatchQuery& q) {
  const size_t stages = q.with_stages ? q.with_stages->size() : 0;
  std::vector<std::vector<MatchFilter>> out(stages + 1);
  for (const MatchFilter& f : q.filters) {
    const std::string& var = filter_var(f);
    size_t at = 0;
    if (!var.empty() && !pattern_binds(var, q.start_var, q.hops)) {
      // The first stage that binds the variable takes the filter. If stages 0 and 2 both bind c,
      // its filter goes to entry 1 and stage 2 does not test it again.
      for (size_t k = 0; k < stages; ++k) {
        const WithStage& stage = (*q.with_stages)[k];
        if (pattern_binds(var, stage.start_var, stage.hops)) {
          at = k + 1;
          break;
        }
      }
    }
    out[at].push_back(f);
  }
  return out;
}

std::vector<ResultRow> staged_road(const StoreView& engine, const MatchQuery& q,
                                   size_t memory_budget) {
  const std::vector<uint64_t> start_ids = resolve_start_nodes(engine, q.start_kind, q.start_hash);
  const std::vector<std::vector<MatchFilter>> filters = filters_by_pattern(q);
  const EndNodeFilters own_filters(engine, filters[0]);
  const HopVarIndex hop_vars = build_hop_var_index(q.hops);
  std::vector<BoundRow> rows;
  if (!q.hops.empty()) {
    // No limit is passed to the walk, since filters, conditions and stages may still drop, merge
    // or multiply the rows.
    std::vector<PartialPath> paths =
        walk_hops(engine, start_ids, q.hops, std::nullopt,
                  hop_vars_referenced(q) || q.path_var.has_value(), /*with_slugs=*/true);
    if (!own_filters.empty())
      std::erase_if(paths, [&](const PartialPath& p) {
        return !own_filters.passes_path(p, q.start_var, hop_vars);
      });
    rows = paths_to_rows(engine, paths, q.hops, q.start_var, /*bind_edge_attrs=*/true, nullptr,
                         q.path_var);
  } else {
    rows.reserve(start_ids.size());
    for (const uint64_t id : start_ids) {
      if (!own_filters.empty() &&
          !own_filters.passes_path(start_only_path(id), q.start_var, hop_vars))
        continue;
      // A start node that yields no row is left out. It is bound under the start variable, the
      // form in which a later stage or item looks it up.
      if (std::optional<BoundRow> r = bind_node_row(engine, q.start_var, id)) rows.push_back(std::move(*r));
    }
  }
  // The query's own conditions are tested before the first stage, while the variables they name
  // are still bound; a stage's items may drop them.
  if (!q.conditions.empty())
    std::erase_if(rows, [&](const BoundRow& r) { return !doc_matches_conditions(q.conditions, r); });
  if (q.with_stages) {
    for (size_t k = 0; k < q.with_stages->size(); ++k) {
      // Stages only project, group or join the rows they receive, so an empty list stays empty and
      // the remaining stages can be skipped.
      if (rows.empty()) break;
      const WithStage& stage = (*q.with_stages)[k];
      // Items go before the pattern: the pattern starts from the aliases the items leave, and what
      // it binds is added to them. Entry 0 of `filters` belongs to the query's own pattern, hence
      // k + 1.
      rows = apply_with_items(std::move(rows), stage);
      rows = apply_with_pattern(engine, std::move(rows), stage, filters[k + 1], memory_budget);
    }
  }
  // No rows still give the one row of an aggregate without GROUP BY (COUNT(*) 0).
  return finish(project_staged_rows(std::move(rows), q.group_by, q.returns), q.limit);
}

}  // namespace

// The order of the tests matters. Stages and patterns without hops come first because the pattern
// road cannot serve them, even when only general roads are allowed. The counting roads are then
// asked before the distinct walk, and the general walk takes what is left.
RoadChoice choose_walk_road(const MatchQuery& q, bool general_only) {
  if (q.with_stages || q.hops.empty()) return {Road::StagedWalk, Road::None};
  if (general_only) return {Road::GeneralWalk, Road::None};
  const Facts f = derive_facts(q);
  const CountingFacts facts = counting_facts(f);
  if (const Road road = counting_road(q, facts); road != Road::None) return {road, Road::None};
  if (distinct_walk_applies(q, facts)) return {Road::DistinctWalk, Road::None};
  return {Road::GeneralWalk, Road::None};
}

std::vector<ResultRow> run_match(const StoreView& engine, const MatchQuery& query,
                                 size_t memory_budget) {
  // A road already stored in the query is used as it stands, so a prepared plan does not derive
  // its facts again on each run.
  const RoadChoice road =
      query.road.chosen() ? query.road : choose_walk_road(query, engine.general_roads());
  if (road.road == Road::StagedWalk) return staged_road(engine, query, memory_budget);
  return pattern_road(engine, query, road.road);
}

KeyedMatch::KeyedMatch(MatchQuery plan, bool general_only) : plan_(std::move(plan)) {
  // The road is chosen once, from the member, since the parameter has been moved from. Later runs
  // change the start id alone and keep this choice.
  plan_.road = choose_walk_road(plan_, general_only);
  // count_walks counts the last of its hops from each node it reaches, and with one hop
  // the start is the only such node.
  one_step_count_ = plan_.road.road == Road::CountWalks && plan_.start_kind == StartKind::ById &&
                    plan_.hops.size() == 1 && plan_.hops[0].max_hops == 1 &&
                    plan_.hops[0].min_hops <= 1;
}

// Writes the start id into the stored plan, so two calls on the same object must not overlap.
std::vector<ResultRow> KeyedMatch::run(const StoreView& engine, uint64_t start_id) {
  plan_.start_hash = start_id;
  if (!one_step_count_) return run_match(engine, plan_);
  const PatternHop& hop = plan_.hops[0];
  // The start's lookup and the reads of its list overlap their cache misses: the table
  // bucket and the list's entry are asked for together, then the slot and the entries.
  const EdgeStore& store = engine.edge_store();
  engine.prefetch_node(start_id);
  if (hop.backward) {
    store.prefetch_in_list(start_id);
    store.prefetch_in_entries(start_id);
  } else {
    store.prefetch_out_list(start_id);
    store.prefetch_out_entries(start_id);
  }
  engine.prefetch_node_slot(start_id);
  uint64_t total = 0;
  // A start that is not found or is to be skipped leaves the total at 0, and the row is still
  // built with that count.
  if (engine.node_collection(start_id) && !walks_skip(engine.undecodable_nodes(), start_id))
    add_step_walks(engine, start_id, 1, hop, engine.neighbour_test(hop.target_collection), total);
  // The one row of walk_count_answer, built in place: LIMIT 0 leaves none.
  std::vector<ResultRow> rows;
  if (plan_.limit && *plan_.limit == 0) return rows;
  rows.emplace_back().payload = walk_count_object(plan_, total);
  return rows;
}

}  // namespace quvelon
