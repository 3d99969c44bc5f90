// Preparing score tables for a sort by score expression.
//
// The costly parts of scoring (one BM25 search per (field, query), one vector pass per
// vector leaf) are done once per step into the score tables (plan/score_tables.h) by
// `fill_score_tables`; a `ScoreProgram` (plan/score_eval.h) then evaluates each node with a
// table lookup per ranking leaf.
//
// Leaves whose index or geometry subsystem has not been built yet (BM25, search score,
// vectors, geodesic distance) are refused with EngineError "... not supported yet" by
// `check_score_expr_supported`, which callers run once per query before evaluating.
#pragma once

#include <cstdint>
#include <span>

#include "plan/score_expr.h"
#include "plan/score_tables.h"

namespace quvelon {

class Engine;

// Throws EngineError for a leaf this build cannot evaluate.
void check_score_expr_supported(const ScoreExpr& expr);

// Fills the tables that the leaves of `expr` read, for the nodes `ids` (the working list).
void fill_score_tables(const Engine& engine, const ScoreExpr& expr, std::span<const uint64_t> ids,
                       ScoreTables& tables);

}  // namespace quvelon
