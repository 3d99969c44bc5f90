/*
 * Checks, prepares and evaluates score expressions by recursing over the expression tree. The
 * check comes first and lets through only trees of literals, fields and arithmetic; the fill step
 * then gathers the ranking leaves and refuses any it finds. Evaluation reads the tables and the
 * node's document without changing them, so one set of tables serves all nodes of a query.
 */
#include "query/score_eval.h"

#include <limits>
#include <string>

#include "engine/error.h"
#include "query/value_order.h"

namespace quvelon {
namespace {

[[noreturn]] void refuse(ScoreExprKind k) {
  throw EngineError::invalid_value("score expression " +
                                   std::string(score_expr_kind_name(k)) +
                                   " is not supported yet");
}

}  // namespace

// Visits operands left to right and throws at the first refused leaf, so one such leaf anywhere
// rejects the whole expression.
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
      // New kinds land here and are refused until they get a case of their own.
      refuse(expr.kind());
  }
}

void fill_score_tables(const Engine&, const ScoreExpr& expr, std::span<const uint64_t>,
                       ScoreTables&) {
  ScoreLeaves leaves;
  collect_score_leaves(expr, leaves);
  // With both sorts of leaf present, BM25 is the one reported. When neither is present the tables
  // stay as they were.
  if (!leaves.bm25.empty()) refuse(ScoreExprKind::Bm25);
  if (!leaves.vectors.empty()) refuse(ScoreExprKind::VectorCosine);
}

double eval_score_expr(const ScoreExpr& expr, uint64_t id, const JsonValue& doc,
                       const Engine& engine, const ScoreTables& tables) {
  switch (expr.kind()) {
    case ScoreExprKind::Lit:
      return std::get<score::Lit>(expr).value;
    case ScoreExprKind::Field: {
      // A document that is not an object, such as JSON null, has no fields, and a value that is
      // not a number counts like a missing one.
      const JsonValue* v = doc.is_object() ? doc.find(std::get<score::Field>(expr).name) : nullptr;
      return v != nullptr && v->is_number() ? number_as_f64(*v) : 0.0;
    }
    case ScoreExprKind::Bm25: {
      const auto& x = std::get<score::Bm25>(expr);
      return tables.bm25.score(x.field, x.query, id);
    }
    case ScoreExprKind::Bm25Norm: {
      const auto& x = std::get<score::Bm25Norm>(expr);
      double c = tables.bm25.score(x.field, x.query, id);
      // Squeezes a positive score into the range below 1 for positive k: a score of 6 with k = 2
      // gives 6 / 8 = 0.75. The guard also avoids 0 / 0 when both are zero.
      return c > 0 ? c / (c + x.k) : 0.0;
    }
    case ScoreExprKind::VectorCosine:
    case ScoreExprKind::VectorL2:
    case ScoreExprKind::VectorDot:
    case ScoreExprKind::VectorL1: {
      // The four vector kinds share one lookup, keyed by the leaf that as_vector_leaf extracts.
      auto leaf = as_vector_leaf(expr);
      return leaf ? tables.vectors.score(*leaf, id) : 0.0;
    }
    case ScoreExprKind::SearchScore:
      return 0.0;  // refused by check_score_expr_supported until search indexes exist
    case ScoreExprKind::StDistance:
      // The largest finite double ranks as farthest when distances are compared.
      return std::numeric_limits<double>::max();  // likewise, until geodesy exists
    case ScoreExprKind::Add: {
      const auto& x = std::get<score::Add>(expr);
      return eval_score_expr(*x.left, id, doc, engine, tables) +
             eval_score_expr(*x.right, id, doc, engine, tables);
    }
    case ScoreExprKind::Sub: {
      const auto& x = std::get<score::Sub>(expr);
      return eval_score_expr(*x.left, id, doc, engine, tables) -
             eval_score_expr(*x.right, id, doc, engine, tables);
    }
    case ScoreExprKind::Mul: {
      const auto& x = std::get<score::Mul>(expr);
      return eval_score_expr(*x.left, id, doc, engine, tables) *
             eval_score_expr(*x.right, id, doc, engine, tables);
    }
    case ScoreExprKind::Div: {
      const auto& x = std::get<score::Div>(expr);
      // The divisor is evaluated first: for 6 / (2 - 2) it is 0, and the result is 0.0. A NaN
      // divisor is not equal to 0.0, so it passes on to the division.
      double d = eval_score_expr(*x.right, id, doc, engine, tables);
      if (d == 0.0) return 0.0;
      return eval_score_expr(*x.left, id, doc, engine, tables) / d;
    }
    case ScoreExprKind::Neg:
      return -eval_score_expr(*std::get<score::Neg>(expr).operand, id, doc, engine, tables);
  }
  return 0.0;
}

}  // namespace quvelon
