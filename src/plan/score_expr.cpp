/*
 * Maps variant kinds to their names and back through one array indexed by the kind's number, so
 * both directions agree as long as the array keeps the enum's order.
 */
#include "plan/score_expr.h"

#include <cstddef>

namespace quvelon {

namespace {

constexpr std::string_view kScoreExprNames[kScoreExprKindCount] = {
    "Lit",       "Field",    "Bm25",      "Bm25Norm", "SearchScore",
    "VectorCosine", "VectorL2", "VectorDot", "VectorL1", "StDistance",
    "Add",       "Sub",      "Mul",       "Div",      "Neg",
};

}  // namespace

std::string_view score_expr_kind_name(ScoreExprKind kind) noexcept {
  auto i = static_cast<size_t>(kind);
  // Kind 14 gives "Neg"; 15 or above gives an empty view instead of reading past the array.
  return i < kScoreExprKindCount ? kScoreExprNames[i] : std::string_view();
}

std::optional<ScoreExprKind> score_expr_kind_from_name(std::string_view name) noexcept {
  for (int i = 0; i < kScoreExprKindCount; ++i) {
    if (kScoreExprNames[i] == name) return static_cast<ScoreExprKind>(i);
  }
  return std::nullopt;
}

}  // namespace quvelon
