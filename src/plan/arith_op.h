// The four binary operators of arithmetic expressions and what they compute,
// shared by every expression form that has them: score and ORDER BY
// expressions (score_eval), MATCH aggregate arguments and WITH expressions
// (match/expr_arith), and the parser that reads their chains
// (sql/arith_chain.h).
#pragma once

#include <cstdint>

namespace quvelon {

enum class ArithOp : uint8_t { Add, Sub, Mul, Div };

// `left op right` in f64; a zero divisor gives 0.
constexpr double apply_arith(ArithOp op, double left, double right) noexcept {
  switch (op) {
    case ArithOp::Add: return left + right;
    case ArithOp::Sub: return left - right;
    case ArithOp::Mul: return left * right;
    case ArithOp::Div: break;
  }
  return right == 0.0 ? 0.0 : left / right;
}

}  // namespace quvelon
