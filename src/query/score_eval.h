// Evaluation of score expressions (`ScoreExpr`) for one node.
//
// The costly parts of scoring (one BM25 search per (field, query), one vector pass per
// vector leaf) are done once per query into the score tables (plan/score_tables.h) by
// `fill_score_tables`; evaluating a node then costs a table lookup per ranking leaf.
//
// `eval_score_expr` is pure and never fails: a missing field is 0.0, a missing table entry
// reads as the table says, `Div` by +-0 gives 0.0 without evaluating the dividend, and
// NaN and infinities otherwise propagate.
//
// Leaves whose index or geometry subsystem has not been built yet (BM25, search score,
// vectors, geodesic distance) are refused with EngineError "... not supported yet" by
// `check_score_expr_supported`, which callers run once per query before evaluating.
#pragma once

#include <cstdint>
#include <span>

#include "plan/score_expr.h"
#include "plan/score_tables.h"
#include "util/json/value.h"

namespace quvelon {

class Engine;

// Throws EngineError for a leaf this build cannot evaluate.
void check_score_expr_supported(const ScoreExpr& expr);

// Fills the tables that the leaves of `expr` read, for the nodes `ids` (the working list).
void fill_score_tables(const Engine& engine, const ScoreExpr& expr, std::span<const uint64_t> ids,
                       ScoreTables& tables);

// The expression's value for node `id` whose decoded document is `doc` (JSON null when the
// node has none).
double eval_score_expr(const ScoreExpr& expr, uint64_t id, const JsonValue& doc,
                       const Engine& engine, const ScoreTables& tables);

}  // namespace quvelon
