/*
 * Decides whether a score expression can be used for a sort and prepares its tables. The check
 * recurses through arithmetic down to the leaves, and the fill step separately collects the
 * ranking leaves and throws if there are any. Expressions of literals, fields and arithmetic pass
 * both and need no table entries.
 */
#include "query/score_fill.h"

#include <string>

#include "engine/error.h"

namespace quvelon {
namespace {

[[noreturn]] void refuse(ScoreExprKind k) {
  throw EngineError::invalid_value("score expression " +
                                   std::string(score_expr_kind_name(k)) +
                                   " is not supported yet");
}

}  // namespace

// Returns normally only when every leaf is a literal or a field; the first other leaf met, going
// left to right, throws.
void check_score_expr_supported(const ScoreExpr& expr) {
  switch (expr.kind()) {
    case ScoreExprKind::Lit:
    case ScoreExprKind::Field:
      return;
    case ScoreExprKind::Add: {
      const auto& x = std::get<score::Add>(expr);
      check_score_expr_supported(*x.left);
      check_score_expr_supported(*x.right);
      return;
    }
    case ScoreExprKind::Sub: {
      const auto& x = std::get<score::Sub>(expr);
      check_score_expr_supported(*x.left);
      check_score_expr_supported(*x.right);
      return;
    }
    case ScoreExprKind::Mul: {
      const auto& x = std::get<score::Mul>(expr);
      check_score_expr_supported(*x.left);
      check_score_expr_supported(*x.right);
      return;
    }
    case ScoreExprKind::Div: {
      const auto& x = std::get<score::Div>(expr);
      check_score_expr_supported(*x.left);
      check_score_expr_supported(*x.right);
      return;
    }
    case ScoreExprKind::Neg:
      check_score_expr_supported(*std::get<score::Neg>(expr).operand);
      return;
    // Their indexes (BM25, search, vector store) and geodesy arrive with their subsystems.
    default:
      refuse(expr.kind());
  }
}

void fill_score_tables(const Engine&, const ScoreExpr& expr, std::span<const uint64_t>,
                       ScoreTables&) {
  // Gathered from the whole tree before either test, so nested ranking leaves are found too.
  ScoreLeaves leaves;
  collect_score_leaves(expr, leaves);
  if (!leaves.bm25.empty()) refuse(ScoreExprKind::Bm25);
  if (!leaves.vectors.empty()) refuse(ScoreExprKind::VectorCosine);
}

}  // namespace quvelon
