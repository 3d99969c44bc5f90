// The binary operators of arithmetic, read once for every expression form
// that has them (score and ORDER BY expressions, MATCH aggregate arguments,
// WITH expressions):
//
//   sum     := product { ("+" | "-") product }
//   product := operand { ("*" | "/") operand }
//
// Both levels are left-associative and build left-deep trees. The caller
// gives the operand reader and `join(op, left, right)`, which builds the node
// of one operator.
//
// Depth: a chain is read in a loop, but the tree it builds is later copied,
// written and freed recursively. With `Nesting::PerOperator` each operator
// built holds one parser nesting level until its chain ends, so chains and
// parentheses together stay within the parser's bound; with
// `Nesting::ByJoin` the caller's `join` bounds the depth of what it builds.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

#include "plan/arith_op.h"
#include "sql/parser.h"

namespace quvelon {

enum class Nesting : uint8_t { PerOperator, ByJoin };

namespace arith_chain_detail {

template <class Operand, class Join>
auto parse_level(Parser& p, TokenKind first_token, ArithOp first_op, TokenKind second_token,
                 ArithOp second_op, Nesting nesting, Operand& operand, Join& join) {
  auto left = operand(p);
  std::optional<std::deque<Parser::NestingGuard>> levels;  // made at the first operator
  for (;;) {
    ArithOp op;
    if (p.at(first_token)) {
      op = first_op;
    } else if (p.at(second_token)) {
      op = second_op;
    } else {
      return left;
    }
    if (nesting == Nesting::PerOperator) {
      if (!levels) levels.emplace();
      levels->emplace_back(p);
    }
    p.advance();
    auto right = operand(p);
    left = join(op, std::move(left), std::move(right));
  }
}

}  // namespace arith_chain_detail

// The parenthesised operand of a chain, the cursor on its "(": `read(p)`
// reads the inner expression, which holds one parser nesting level; then ")".
template <class Read>
auto parse_parenthesized(Parser& p, Read&& read) {
  auto guard = p.nest();
  p.advance();
  auto inner = read(p);
  p.expect_rparen();
  return inner;
}

template <class Operand, class Join>
auto parse_product(Parser& p, Nesting nesting, Operand&& operand, Join&& join) {
  return arith_chain_detail::parse_level(p, TokenKind::Star, ArithOp::Mul, TokenKind::Slash,
                                         ArithOp::Div, nesting, operand, join);
}

template <class Operand, class Join>
auto parse_sum(Parser& p, Nesting nesting, Operand&& operand, Join&& join) {
  auto product = [&](Parser& q) { return parse_product(q, nesting, operand, join); };
  return arith_chain_detail::parse_level(p, TokenKind::Plus, ArithOp::Add, TokenKind::Dash,
                                         ArithOp::Sub, nesting, product, join);
}

// The node of `op` for a tree whose operator nodes are Add, Sub, Mul and Div,
// each { left, right }.
template <class Tree, class Add, class Sub, class Mul, class Div>
Tree arith_node(ArithOp op, Tree left, Tree right) {
  switch (op) {
    case ArithOp::Add: return Add{std::move(left), std::move(right)};
    case ArithOp::Sub: return Sub{std::move(left), std::move(right)};
    case ArithOp::Mul: return Mul{std::move(left), std::move(right)};
    case ArithOp::Div: break;
  }
  return Div{std::move(left), std::move(right)};
}

}  // namespace quvelon
