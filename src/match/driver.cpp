// The MATCH query driver: road choice, and the post-processing of the stage runner's rows
// (DISTINCT, ordering by key or by score, OFFSET, LIMIT, hidden keys).
#include <algorithm>
#include <string>
#include <utility>

#include "engine/store_view.h"
#include "match/graph.h"
#include "match/order.h"
#include "match/runner.h"
#include "pipeline/score_fill.h"
#include "plan/score_eval.h"

namespace quvelon {
namespace {

constexpr std::string_view kPpKey = "__pp_key__";
constexpr std::string_view kOrderKey = "__order_key__";

// The end node of a row: the node whose slug (its document's "_id") the row carries under
// "__pp_key__"; 0 without one.
uint64_t row_node_id(const StoreView& engine, const ResultRow& row) {
  if (!row.payload || !row.payload->is_object()) return 0;
  const JsonValue* slug = row.payload->find(kPpKey);
  if (slug == nullptr || !slug->is_string()) return 0;
  return engine.id_of(slug->as_string());
}

void order_by_score(const StoreView& engine, std::vector<ResultRow>& rows, const ScoreExpr& expr,
                    bool ascending) {
  check_score_expr_supported(expr);
  std::vector<uint64_t> ids;
  ids.reserve(rows.size());
  for (const ResultRow& r : rows) ids.push_back(row_node_id(engine, r));
  ScoreTables tables;
  fill_score_tables(engine, expr, ids, tables);
  const ScoreProgram program(expr, tables);
  const EngineScoreEnv env(engine);
  std::vector<std::pair<double, size_t>> scored;
  scored.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::optional<JsonValue> doc = ids[i] != 0 ? engine.node_value(ids[i]) : std::nullopt;
    scored.emplace_back(program.eval(ids[i], doc ? *doc : JsonValue(), &env), i);
  }
  // NaN scores sort after every number in both directions, so the order stays strict weak.
  std::stable_sort(scored.begin(), scored.end(), [&](const auto& a, const auto& b) {
    const double x = a.first, y = b.first;
    if (std::isnan(x) || std::isnan(y)) return !std::isnan(x) && std::isnan(y);
    return ascending ? x < y : x > y;
  });
  std::vector<ResultRow> sorted;
  sorted.reserve(rows.size());
  for (const auto& s : scored) sorted.push_back(std::move(rows[s.second]));
  rows = std::move(sorted);
}

bool has_item_named(const MatchQuery& q, std::string_view name) {
  return std::any_of(q.returns.begin(), q.returns.end(),
                     [&](const MatchItem& i) { return i.alias == name; });
}

// What the driver takes out of a query before it hands the query to the stage runner.
struct PostProcessing {
  std::optional<std::pair<ScoreExpr, bool>> score;
  std::optional<std::string> sort_column;
  std::optional<uint64_t> limit, offset;
  bool distinct = false;
  bool added_pp = false, added_order = false;
};

PostProcessing take_post_processing(MatchQuery& q) {
  PostProcessing pp;
  pp.score = std::move(q.order_score);
  q.order_score.reset();
  std::optional<std::string> order_key = std::move(q.order_key);
  q.order_key.reset();
  pp.limit = q.limit;
  pp.offset = q.offset;
  q.limit.reset();
  q.offset.reset();
  pp.distinct = q.distinct;

  // The node a score order scores: the variable its fields name, else the pattern's last
  // node, with or without a collection.
  const std::optional<std::string> scored_var =
      q.order_score_var ? q.order_score_var
      : q.hops.empty()  ? q.start_var
                        : std::optional<std::string>(q.hops.back().target_var);
  if (scored_var && pp.score && !has_item_named(q, kPpKey)) {
    q.returns.push_back(MatchItem{match_expr::Field{*scored_var, "_id"}, std::string(kPpKey)});
    pp.added_pp = true;
  }
  if (order_key) {
    const size_t dot = order_key->find('.');
    if (dot != std::string::npos) {
      const std::string var = order_key->substr(0, dot), field = order_key->substr(dot + 1);
      for (const MatchItem& item : q.returns) {
        const auto* f = std::get_if<match_expr::Field>(&item.expr);
        if (f != nullptr && f->var == var && f->field == field) {
          pp.sort_column = item.alias;
          break;
        }
      }
      if (!pp.sort_column) {
        q.returns.push_back(MatchItem{match_expr::Field{var, field}, std::string(kOrderKey)});
        pp.sort_column = std::string(kOrderKey);
        pp.added_order = true;
      }
    } else {
      pp.sort_column = *order_key;
    }
  }
  return pp;
}

bool needs_post_processing(const MatchQuery& q) {
  return q.order_score || q.order_key || q.distinct || q.offset;
}

std::vector<ResultRow> post_processed(const StoreView& engine, MatchQuery q) {
  PostProcessing pp = take_post_processing(q);
  const auto& score = pp.score;
  const auto& sort_column = pp.sort_column;
  const auto limit = pp.limit, offset = pp.offset;
  const bool distinct = pp.distinct, added_pp = pp.added_pp, added_order = pp.added_order;
  q.road = choose_walk_road(q, engine.general_roads());

  std::vector<ResultRow> rows = run_match(engine, q);
  // The distinct walk's rows are distinct already (match/count.h).
  if (distinct && q.road.road != Road::DistinctWalk) {
    absl::flat_hash_set<std::string> seen;
    std::erase_if(rows, [&](const ResultRow& r) { return !insert_distinct_row_key(seen, r); });
  }
  if (score) {
    order_by_score(engine, rows, score->first, score->second);
  } else if (sort_column) {
    sort_rows_by_key(rows, *sort_column, q.order_asc);
  }
  skip_and_limit(rows, offset, limit);
  if (added_pp || added_order) {
    for (ResultRow& r : rows) {
      if (!r.payload || !r.payload->is_object()) continue;
      if (added_pp) r.payload->erase(kPpKey);
      if (added_order) r.payload->erase(kOrderKey);
      r.payload_text.clear();
    }
  }
  return rows;
}

}  // namespace

RoadChoice match_road(const MatchQuery& query, bool general_only) {
  if (query.graph) return {Road::Subgraph, Road::None};
  if (!needs_post_processing(query)) return choose_walk_road(query, general_only);
  MatchQuery handed_on = query;
  take_post_processing(handed_on);
  return choose_walk_road(handed_on, general_only);
}

std::vector<ResultRow> match_query(const StoreView& engine, MatchQuery query) {
  if (query.graph) return graph_result(engine, query);
  // The WHERE filters stay with the stage runner, which tests each on the walks where its
  // variable is bound, before any aggregate or stage.
  if (!needs_post_processing(query)) {
    query.road = choose_walk_road(query, engine.general_roads());
    return run_match(engine, query);
  }
  return post_processed(engine, std::move(query));
}

}  // namespace quvelon
