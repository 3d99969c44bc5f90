#include "sql/score.h"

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
    auto [x, y] = parse_point_arg(p);
    p.expect_rparen();
    *out = score::StDistance{std::move(field), y, x};
    return true;
  }
  return false;
}

}  // namespace

bool is_score_function(std::string_view n) noexcept {
  return n == "BM25" || n == "BM25_NORM" || n == "SEARCH_SCORE" || n == "VECTOR_COSINE" ||
         n == "VECTOR_L2" || n == "VECTOR_DOT" || n == "VECTOR_L1" || n == "ST_DISTANCE";
}

std::string parse_field_ref(Parser& p) {
  std::string name = p.expect_ident();
  if (p.eat(TokenKind::Dot)) name = p.expect_ident();
  return name;
}

ScoreExpr parse_score_expr(Parser& p) {
  ScoreExpr e = parse_score_term(p);
  while (true) {
    if (p.eat(TokenKind::Plus)) {
      ScoreExpr r = parse_score_term(p);
      e = score::Add{std::move(e), std::move(r)};
    } else if (p.eat(TokenKind::Dash)) {
      ScoreExpr r = parse_score_term(p);
      e = score::Sub{std::move(e), std::move(r)};
    } else {
      return e;
    }
  }
}

ScoreExpr parse_score_term(Parser& p) {
  ScoreExpr e = parse_score_unary(p);
  while (true) {
    if (p.eat(TokenKind::Star)) {
      ScoreExpr r = parse_score_unary(p);
      e = score::Mul{std::move(e), std::move(r)};
    } else if (p.eat(TokenKind::Slash)) {
      ScoreExpr r = parse_score_unary(p);
      e = score::Div{std::move(e), std::move(r)};
    } else {
      return e;
    }
  }
}

ScoreExpr parse_score_unary(Parser& p) {
  if (!p.at(TokenKind::Dash)) return parse_score_primary(p);
  auto guard = p.nest();
  p.advance();
  return score::Neg{parse_score_unary(p)};
}

ScoreExpr parse_score_primary(Parser& p) {
  const Token& t = p.peek();
  switch (t.kind) {
    case TokenKind::Num: {
      double x = t.num;
      p.advance();
      return score::Lit{x};
    }
    case TokenKind::Param:
      return score::Lit{p.parse_number_or_param()};
    case TokenKind::LParen: {
      auto guard = p.nest();
      p.advance();
      ScoreExpr e = parse_score_expr(p);
      p.expect_rparen();
      return e;
    }
    case TokenKind::Ident: {
      std::string name = t.text;
      p.advance();
      ScoreExpr call;
      if (parse_score_call(p, ascii_upper(name), &call)) return call;
      return score::Field{parse_json_path(p, std::move(name))};
    }
    default:
      p.fail_expected_token(kScorePrimary);
  }
}

}  // namespace quvelon
