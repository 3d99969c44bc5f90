/*
 * Flattens a score expression into postfix instructions and runs them on a small stack of doubles.
 * The constructor calls compile, which walks the tree once, looks up the score table of each
 * ranking leaf and records the deepest stack needed. eval then replays the list for one node:
 * leaves push a value, negation rewrites the top, and arithmetic folds two values into one. Its
 * stack is local, so one program can be evaluated for many nodes in turn.
 */
#include "plan/score_eval.h"

#include <array>
#include <cassert>
#include <type_traits>

namespace quvelon {

// Each subtree leaves one value, so it needs at least one slot above `depth`. For (a + b) * c the
// leaves see depths 0, 1 and 1, giving 2; for a + (b + c) they see 0, 1 and 2, giving 3.
void ScoreProgram::compile(const ScoreExpr& e, const ScoreTables& tables, size_t depth) {
  // `depth` is the number of values on the stack before this subtree runs; it bounds the
  // stack that evaluation needs.
  if (depth + 1 > max_stack_) max_stack_ = depth + 1;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        Op op{};
        if constexpr (std::is_same_v<T, score::Lit>) {
          op.code = Code::Lit;
          op.a = v.value;
        } else if constexpr (std::is_same_v<T, score::Field>) {
          op.code = Code::Field;
          op.text = v.name;
        } else if constexpr (std::is_same_v<T, score::Bm25>) {
          op.code = Code::Bm25;
          // The lookup by field and query is done here, once; eval tests the pointer for null
          // before using it.
          op.bm25 = tables.bm25.find(v.field, v.query);
        } else if constexpr (std::is_same_v<T, score::Bm25Norm>) {
          op.code = Code::Bm25Norm;
          op.a = v.k;
          op.bm25 = tables.bm25.find(v.field, v.query);
        } else if constexpr (std::is_same_v<T, score::SearchScore>) {
          op.code = Code::SearchScore;
          op.text = v.query;
        } else if constexpr (std::is_same_v<T, score::VectorCosine> ||
                             std::is_same_v<T, score::VectorL2> ||
                             std::is_same_v<T, score::VectorDot> ||
                             std::is_same_v<T, score::VectorL1>) {
          op.code = Code::Vector;
          // The four vector leaves share one instruction, so the metric is kept to choose the
          // table and the value of a node without a score.
          op.metric = vector_leaf_metric(e.kind());
          op.vectors = tables.vectors.find(v.field, op.metric, v.query);
        } else if constexpr (std::is_same_v<T, score::StDistance>) {
          op.code = Code::StDistance;
          op.text = v.field;
          op.a = v.lat;
          op.b = v.lon;
        } else if constexpr (std::is_same_v<T, score::Neg>) {
          compile(*v.operand, tables, depth);
          op.code = Code::Neg;
        } else {
          compile(*v.left, tables, depth);
          // The left value is already on the stack while the right side runs, hence one more in
          // depth.
          compile(*v.right, tables, depth + 1);
          op.code = Code::Arith;
          if constexpr (std::is_same_v<T, score::Add>) op.arith = ArithOp::Add;
          if constexpr (std::is_same_v<T, score::Sub>) op.arith = ArithOp::Sub;
          if constexpr (std::is_same_v<T, score::Mul>) op.arith = ArithOp::Mul;
          if constexpr (std::is_same_v<T, score::Div>) op.arith = ArithOp::Div;
        }
        // Appending after the recursive calls puts operands before their operator, the order eval
        // relies on.
        ops_.push_back(op);
      },
      static_cast<const ScoreExprVariant&>(e));
}

ScoreProgram::ScoreProgram(const ScoreExpr& expr, const ScoreTables& tables) {
  compile(expr, tables, 0);
}

double ScoreProgram::eval(uint64_t node, const JsonValue& doc, const ScoreEnv* env) const {
  // Expressions are shallow in practice; a deep one spills to the heap.
  std::array<double, 32> small;
  std::vector<double> large;
  double* stack = small.data();
  // Up to 32 slots use the array; from 33 on the vector holds the stack, sized once so that
  // `stack` stays valid.
  if (max_stack_ > small.size()) {
    large.resize(max_stack_);
    stack = large.data();
  }
  size_t sp = 0;
  for (const Op& op : ops_) {
    switch (op.code) {
      case Code::Lit:
        stack[sp++] = op.a;
        break;
      case Code::Field: {
        const JsonValue* m = doc.find(op.text);
        // An absent field and a value with no f64 form both count as 0.0.
        stack[sp++] = m != nullptr ? m->to_f64().value_or(0.0) : 0.0;
        break;
      }
      case Code::Bm25:
      case Code::Bm25Norm: {
        double s = 0.0;
        if (op.bm25 != nullptr) {
          auto it = op.bm25->find(node);
          if (it != op.bm25->end()) s = it->second;
        }
        // Maps a positive score into a fraction: with k = 2, a score of 6 gives 6 / 8 = 0.75. The
        // test for a positive score also avoids 0 / 0 when k is 0.
        if (op.code == Code::Bm25Norm) s = s > 0.0 ? s / (op.a + s) : 0.0;
        stack[sp++] = s;
        break;
      }
      case Code::SearchScore:
        stack[sp++] = env != nullptr ? env->search_score(op.text, node) : 0.0;
        break;
      case Code::Vector: {
        // The default depends on the metric and stays when either the table or the node's entry is
        // absent.
        double s = missing_vector_score(op.metric);
        if (op.vectors != nullptr) {
          auto it = op.vectors->find(node);
          if (it != op.vectors->end()) s = static_cast<double>(it->second);
        }
        stack[sp++] = s;
        break;
      }
      case Code::StDistance: {
        // Kept when the field is absent, there is no environment, or the value yields no distance.
        double d = kMissingGeoDistance;
        const JsonValue* m = doc.find(op.text);
        if (m != nullptr && env != nullptr) {
          if (auto metres = env->st_distance(*m, op.a, op.b)) d = *metres;
        }
        stack[sp++] = d;
        break;
      }
      case Code::Neg:
        stack[sp - 1] = -stack[sp - 1];
        break;
      case Code::Arith: {
        // The right operand was pushed last, so it comes off first. For 7 - 2 the stack holds 7,
        // 2; the 2 is popped and 5 overwrites the 7.
        const double right = stack[--sp];
        stack[sp - 1] = apply_arith(op.arith, stack[sp - 1], right);
        break;
      }
    }
  }
  assert(sp == 1);  // a well-formed tree leaves exactly its value
  return stack[0];
}

// The temporary program lives until the call returns, so its views into `expr` and pointers into
// `tables` stay valid throughout.
double eval_score_expr(const ScoreExpr& expr, uint64_t node, const JsonValue& doc,
                       const ScoreTables& tables, const ScoreEnv* env) {
  return ScoreProgram(expr, tables).eval(node, doc, env);
}

}  // namespace quvelon
