// The MATCH stage runner and the query driver.
//
// `match_query` runs one SELECT ... FROM MATCH query (or one arm of a MATCH UNION) and
// chooses one of three roads:
//   graph            SELECT graph: the matched subgraph as one row (match/graph.h)
//   direct           `run_match` gets the query as parsed; its rows are the answer
//   post-processed   ORDER BY, ORDER BY score, DISTINCT, OFFSET, or WHERE filters without
//                    GROUP BY: the driver takes ORDER BY, LIMIT, OFFSET and (without GROUP
//                    BY) the filters out, adds hidden items "__pp_key__" (the end node's
//                    key, for filters and scores) and "__order_key__" (an ORDER BY v.f no
//                    item projects), runs `run_match`, then filters, removes duplicates
//                    (unless the distinct walk gave its rows distinct), orders, skips,
//                    cuts and strips the hidden keys it added.
//
// `run_match` runs the road the query names (plan/road.h; `choose_walk_road` names it from
// the query's shape). The general walk (hops and no WITH stages) walks the pattern into
// partial paths, filters them by the hop variables' conditions (field indexes first) and
// the end-node filters, then either folds them straight into aggregates (streaming
// aggregation) or binds only the variables the query needs into rows, and projects or
// groups them. The counting roads and the distinct walk (match/count.h) answer the shapes
// they serve without binding rows. The staged walk (WITH stages, or no hops) binds every
// match into a row at once, tests the conditions and end-node filters on it, and lets
// each WITH stage replace, group and extend the rows.
//
// LIMIT is pushed into the walk only when nothing after the walk can change which rows
// come out (no GROUP BY, no conditions, no aggregate).
//
// No error is reported for data: missing nodes, payloads and indexes remove matches. A
// walk that outgrows its memory budget fails with EngineError InvalidValue (match/walk.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "match/row.h"
#include "match/walk.h"
#include "plan/match_records.h"
#include "plan/road.h"

namespace quvelon {

class StoreView;

// `memory_budget` holds the rows of the WITH stages (each stage multiplies the rows by its
// matches); the walks themselves keep to kWalkMemoryBudget.
std::vector<ResultRow> run_match(const StoreView& engine, const MatchQuery& query,
                                 size_t memory_budget = kWalkMemoryBudget);

// The road `run_match` takes for `query` (plan/road.h), from its shape alone: the staged
// walk for WITH stages or no hops, else a counting road (match/count.h), the distinct
// walk, or the general walk. `general_only` keeps to the staged and general walks.
// `run_match` runs `query.road` when it is chosen, else what this names.
RoadChoice choose_walk_road(const MatchQuery& query, bool general_only);

// The road `match_query` takes for `query`: the subgraph, or the road `run_match` takes
// for the query as the driver hands it on (ordering, DISTINCT and OFFSET taken out).
RoadChoice match_road(const MatchQuery& query, bool general_only);

std::vector<ResultRow> match_query(const StoreView& engine, MatchQuery query);

// A plan that `run_match` runs from one start node after another (a prepared query whose
// parameter is the start node's key). Each run answers exactly what run_match answers
// for the plan with `start_id` as its start id. What does not depend on the start is
// decided once: a plan whose answer is the walk count of one directed single-step hop is
// counted straight from the start's adjacency list, as the count shortcut counts it.
class KeyedMatch {
 public:
  // `plan.start_kind` must be StartKind::ById; the road is chosen here, once.
  KeyedMatch(MatchQuery plan, bool general_only);

  std::vector<ResultRow> run(const StoreView& engine, uint64_t start_id);

  const MatchQuery& plan() const noexcept { return plan_; }

 private:
  MatchQuery plan_;
  bool one_step_count_ = false;
};

}  // namespace quvelon
