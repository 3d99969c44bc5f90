/*
 * Reads score expressions by recursive descent and builds the tree bottom-up. Each internal reader
 * returns the tree together with its depth, so a join can refuse an overly deep result without
 * walking it again. Sums and products are read by shared chain helpers that call back into
 * parse_unary_sized for operands and join_sized for nodes, while parentheses lead back to the full
 * expression. The public entry points drop the depth and return only the tree.
 */
#include "sql/score.h"

#include "sql/arith_chain.h"
#include "sql/literal.h"
#include "sql/spatial.h"

namespace quvelon {

namespace {

constexpr std::string_view kScorePrimary =
    "score expression (number, field, BM25, SEARCH_SCORE, VECTOR_COSINE, VECTOR_L2, VECTOR_DOT, "
    "VECTOR_L1, ST_DISTANCE, or parentheses)";

// The call of a score function whose name (upper-cased) was consumed; false
// when `upper` names no score function.
bool parse_score_call(Parser& p, std::string_view upper, ScoreExpr* out) {
  // In each branch the arguments go into locals first, so *out is written only after the closing
  // parenthesis has been accepted.
  if (upper == "BM25") {
    p.expect_lparen();
    std::string field = parse_field_ref(p);
    p.expect_comma();
    std::string query = p.parse_string_literal();
    p.expect_rparen();
    *out = score::Bm25{std::move(field), std::move(query)};
    return true;
  }
  if (upper == "BM25_NORM") {
    p.expect_lparen();
    std::string field = parse_field_ref(p);
    p.expect_comma();
    std::string query = p.parse_string_literal();
    // The third argument is optional: BM25_NORM(body, 'cat') keeps k at 1.0, while BM25_NORM(body,
    // 'cat', 2) sets it to 2.
    double k = 1.0;
    if (p.eat(TokenKind::Comma)) k = p.parse_number_or_param();
    p.expect_rparen();
    *out = score::Bm25Norm{std::move(field), std::move(query), k};
    return true;
  }
  if (upper == "SEARCH_SCORE") {
    p.expect_lparen();
    std::string query = p.parse_string_literal();
    p.expect_rparen();
    *out = score::SearchScore{std::move(query)};
    return true;
  }
  // The four vector functions share one argument list, and the name matters only when the node is
  // chosen at the end.
  if (upper == "VECTOR_COSINE" || upper == "VECTOR_L2" || upper == "VECTOR_DOT" ||
      upper == "VECTOR_L1") {
    p.expect_lparen();
    std::string field = parse_field_ref(p);
    p.expect_comma();
    std::vector<float> q = parse_vector_literal(p);
    p.expect_rparen();
    if (upper == "VECTOR_COSINE") *out = score::VectorCosine{std::move(field), std::move(q)};
    else if (upper == "VECTOR_L2") *out = score::VectorL2{std::move(field), std::move(q)};
    else if (upper == "VECTOR_DOT") *out = score::VectorDot{std::move(field), std::move(q)};
    else *out = score::VectorL1{std::move(field), std::move(q)};
    return true;
  }
  if (upper == "ST_DISTANCE") {
    p.expect_lparen();
    std::string field = parse_field_ref(p);
    p.expect_comma();
    // The point is read as x, y but the node is built with y before x; keep that swap when
    // touching either side.
    auto [x, y] = parse_point_arg(p);
    p.expect_rparen();
    *out = score::StDistance{std::move(field), y, x};
    return true;
  }
  // No token has been consumed at this point, so the caller can still treat the name as a field.
  return false;
}

}  // namespace

void fail_unknown_score_function(std::string_view name) {
  // Read as a field, the name would leave its "(" to fail the query far from
  // the cause.
  throw EngineError::invalid_value("function `" + std::string(name) +
                                   "` cannot be used in a score or ORDER BY expression; it calls "
                                   "BM25, BM25_NORM, SEARCH_SCORE, VECTOR_COSINE, VECTOR_L2, "
                                   "VECTOR_DOT, VECTOR_L1 and ST_DISTANCE");
}

// Compares exactly, so the caller must pass the name in upper case. The list has to stay in step
// with the names parse_score_call handles.
bool is_score_function(std::string_view n) noexcept {
  return n == "BM25" || n == "BM25_NORM" || n == "SEARCH_SCORE" || n == "VECTOR_COSINE" ||
         n == "VECTOR_L2" || n == "VECTOR_DOT" || n == "VECTOR_L1" || n == "ST_DISTANCE";
}

// Reads at most one qualifier: docs.title gives "title", and in a.b.c the second dot is left for
// the caller, whose expected comma then fails.
std::string parse_field_ref(Parser& p) {
  std::string name = p.expect_ident();
  if (p.eat(TokenKind::Dot)) name = p.expect_ident();
  return name;
}

namespace {

// An expression and the depth of its tree. Chains of + - * / are read in
// loops but build left-deep trees, which are later copied, written and freed
// recursively; their depth is held to the parser's nesting bound.
struct Sized {
  ScoreExpr expr;
  // A leaf counts as 1, and score function calls are leaves too because their arguments are not
  // score expressions.
  int depth = 1;
};

Sized parse_expr_sized(Parser& p);

// Depth of a node over two subtrees: a + b gives 2 and a + b + c gives 3, so a flat chain of n
// leaves reaches depth n. It throws before the node that would exceed the limit is built.
int combined_depth(int left, int right) {
  int d = (left > right ? left : right) + 1;
  if (d > Parser::kMaxNesting) throw Parser::nesting_too_deep();
  return d;
}

template <class Node>
Sized binary(Sized l, Sized r) {
  int d = combined_depth(l.depth, r.depth);
  return Sized{Node{std::move(l.expr), std::move(r.expr)}, d};
}

Sized parse_primary_sized(Parser& p) {
  const Token& t = p.peek();
  switch (t.kind) {
    case TokenKind::Num: {
      // The value is copied out before advancing, so nothing relies on the token reference once
      // the parser has moved on.
      double x = t.num;
      p.advance();
      return {score::Lit{x}, 1};
    }
    case TokenKind::Param:
      return {score::Lit{p.parse_number_or_param()}, 1};
    case TokenKind::LParen:
      // Re-enters at the lowest precedence level, which is why the sum in (a + b) * c is complete
      // before the product sees it.
      return parse_parenthesized(p, [](Parser& q) { return parse_expr_sized(q); });
    case TokenKind::Ident: {
      // The name is needed after the token is consumed, both for the error message and as the
      // start of a field path.
      std::string name = t.text;
      p.advance();
      ScoreExpr call;
      if (parse_score_call(p, ascii_upper(name), &call)) return {std::move(call), 1};
      // The order matters: known functions have been handled above, so a parenthesis here means an
      // unknown call, and only what remains is a field.
      if (p.at(TokenKind::LParen)) fail_unknown_score_function(name);
      return {score::Field{parse_json_path(p, std::move(name))}, 1};
    }
    default:
      p.fail_expected_token(kScorePrimary);
  }
}

// Each sign costs one level of recursion and one Neg node: - - 5 becomes Neg(Neg(5)) with depth 3.
// The guard bounds the recursion while combined_depth bounds the tree.
Sized parse_unary_sized(Parser& p) {
  if (!p.at(TokenKind::Dash)) return parse_primary_sized(p);
  auto guard = p.nest();
  p.advance();
  Sized inner = parse_unary_sized(p);
  // A single operand is expressed by passing 0 for the other side, which yields the inner depth
  // plus one.
  int d = combined_depth(inner.depth, 0);
  return {score::Neg{std::move(inner.expr)}, d};
}

Sized join_sized(ArithOp op, Sized l, Sized r) {
  switch (op) {
    case ArithOp::Add: return binary<score::Add>(std::move(l), std::move(r));
    case ArithOp::Sub: return binary<score::Sub>(std::move(l), std::move(r));
    case ArithOp::Mul: return binary<score::Mul>(std::move(l), std::move(r));
    // Division is built after the switch so that the function returns a value on every path.
    case ArithOp::Div: break;
  }
  return binary<score::Div>(std::move(l), std::move(r));
}

Sized parse_term_sized(Parser& p) {
  // The chain's depth is limited in join_sized, where every new node goes through combined_depth.
  return parse_product(p, Nesting::ByJoin, parse_unary_sized, join_sized);
}

Sized parse_expr_sized(Parser& p) {
  // The operand reader is the unary one, not parse_term_sized, so parse_sum itself has to group *
  // and / ahead of + and -.
  return parse_sum(p, Nesting::ByJoin, parse_unary_sized, join_sized);
}

}  // namespace

ScoreExpr parse_score_expr(Parser& p) { return parse_expr_sized(p).expr; }
// Reads no further than a product: given a * b + c it stops before the plus and leaves it to the
// caller.
ScoreExpr parse_score_term(Parser& p) { return parse_term_sized(p).expr; }
ScoreExpr parse_score_unary(Parser& p) { return parse_unary_sized(p).expr; }
ScoreExpr parse_score_primary(Parser& p) { return parse_primary_sized(p).expr; }

}  // namespace quvelon
