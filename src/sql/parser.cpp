/*
 * Implements the cursor moves, token checks and value conversions that grammar readers call. A
 * typical read looks at the current token, copies what it needs, steps forward and returns, or
 * throws an EngineError naming what was expected and what was found. Parameters are resolved at
 * the moment a value is read, and their kind is checked against that use. The number helpers at
 * the end test the range before they cast, since an out-of-range floating-point conversion is
 * undefined.
 */
#include "sql/parser.h"

#include <cassert>
#include <cmath>
#include <limits>
#include <memory>

namespace quvelon {

Parser::Parser(std::vector<Token> tokens, std::vector<JsonValue> params)
    : tokens_(std::move(tokens)), params_(std::move(params)) {
  // The cursor relies on a final Eof to always have a current token.
  assert(!tokens_.empty() && tokens_.back().is(TokenKind::Eof));
  // Keeps the rule in builds where assert is compiled out: peek() indexes without a check and
  // needs at least one token.
  if (tokens_.empty() || !tokens_.back().is(TokenKind::Eof))
    tokens_.push_back(Token::make(TokenKind::Eof));
}

void Parser::set_pos(size_t pos) noexcept {
  assert(pos < tokens_.size());
  // With assert compiled out, a position past the end lands on the final Eof.
  pos_ = pos < tokens_.size() ? pos : tokens_.size() - 1;
}

Token Parser::advance_token() {
  Token t = peek();
  advance();
  return t;
}

void Parser::fail_expected(std::string_view expected) const {
  if (at_eof()) throw EngineError::unexpected_end(expected);
  throw EngineError::expected(expected, fmt_token(peek()));
}

void Parser::fail_expected_token(std::string_view expected) const {
  throw EngineError::expected(expected, fmt_token(peek()));
}

void Parser::expect_keyword(Keyword k, std::string_view expected) {
  if (!eat_keyword(k)) fail_expected(expected);
}

std::string Parser::expect_ident() {
  const Token& t = peek();
  switch (t.kind) {
    case TokenKind::Ident:
    case TokenKind::Str: {
      std::string s = t.text;
      advance();
      return s;
    }
    // Lets keywords serve as names, so a field may be called `count`. The result is the keyword's
    // fixed spelling, not the text as typed.
    case TokenKind::Kw: {
      std::string s(keyword_text(t.kw));
      advance();
      return s;
    }
    case TokenKind::Eof:
      throw EngineError::unexpected_end("identifier");
    default: {
      // Formatted before advance, so the message names the offending token and not the one after
      // it.
      std::string found = fmt_token(t);
      advance();
      throw EngineError::expected("identifier", found);
    }
  }
}

void Parser::expect_token(TokenKind k, std::string_view expected) {
  if (!eat(k)) fail_expected(expected);
}

void Parser::expect_token_kind(TokenKind k, std::string_view expected) {
  if (!eat(k)) fail_expected_token(expected);
}

const JsonValue& Parser::param(uint64_t n) const {
  // Zero is refused first, because n - 1 would wrap around. With two bound values, $1 and $2 pass
  // and $3 throws.
  if (n == 0 || n > params_.size()) throw EngineError::param_out_of_range(n, params_.size());
  return params_[n - 1];
}

double Parser::parse_number_or_param() {
  const Token& t = peek();
  if (t.is(TokenKind::Num)) {
    double x = t.num;
    advance();
    return x;
  }
  if (t.is(TokenKind::Param)) {
    // Copied first because the errors below need the number. The token is already consumed when
    // they are thrown.
    uint64_t n = t.param;
    advance();
    auto x = param(n).to_f64();
    if (!x) throw EngineError::param_type(n, "number");
    return *x;
  }
  if (t.is(TokenKind::Eof)) throw EngineError::unexpected_end("number");
  std::string found = fmt_token(t);
  advance();
  throw EngineError::expected("number", found);
}

uint64_t Parser::parse_uint() {
  double x = parse_number_or_param();
  // NaN needs its own test, since `x < 0` is false for it. -0.0 passes and gives 0.
  if (std::isnan(x) || std::isinf(x) || x < 0)
    throw EngineError::invalid_value("expected non-negative integer, got " + format_f64_plain(x));
  return f64_to_u64_saturating(x);
}

std::string Parser::parse_string_literal() {
  const Token& t = peek();
  if (t.is(TokenKind::Str)) {
    std::string s = t.text;
    advance();
    return s;
  }
  if (t.is(TokenKind::Param)) {
    uint64_t n = t.param;
    advance();
    const JsonValue& v = param(n);
    if (!v.is_string()) throw EngineError::param_type(n, "string");
    return v.as_string();
  }
  if (t.is(TokenKind::Eof)) throw EngineError::unexpected_end("string literal");
  std::string found = fmt_token(t);
  advance();
  throw EngineError::expected("string literal", found);
}

CmpOp Parser::parse_comparison_op() {
  CmpOp op;
  switch (peek().kind) {
    case TokenKind::Eq: op = CmpOp::Eq; break;
    case TokenKind::Neq: op = CmpOp::Neq; break;
    case TokenKind::Lt: op = CmpOp::Lt; break;
    case TokenKind::Gt: op = CmpOp::Gt; break;
    case TokenKind::Lte: op = CmpOp::Lte; break;
    case TokenKind::Gte: op = CmpOp::Gte; break;
    case TokenKind::Kw:
      // ILIKE is the one operator that comes as a keyword; other keywords fall through to the
      // error, which does not return, so op is set after the switch.
      if (peek().kw == Keyword::ILike) {
        op = CmpOp::ILike;
        break;
      }
      [[fallthrough]];
    default:
      fail_expected_token("comparison operator (=, !=, <>, <, >, <=, >=, ILIKE)");
  }
  advance();
  return op;
}

void Parser::expect_end(std::string_view expected) {
  if (!at_eof()) fail_expected_token(expected);
}

EngineError Parser::nesting_too_deep() {
  return EngineError::invalid_value("query nesting too deep (> " + std::to_string(kMaxNesting) +
                                    " levels of nested expressions)");
}

Parser::NestingGuard::NestingGuard(Parser& p) : p_(p) {
  if (++p_.depth_ > kMaxNesting) {
    // Undone by hand, because the destructor does not run for an object whose constructor throws.
    // Otherwise the depth would stay one too high.
    --p_.depth_;
    throw nesting_too_deep();
  }
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

float f64_to_f32(double x) noexcept {
  // Halfway between FLT_MAX and the next power of two: from here on,
  // round-to-nearest gives infinity. Below it the cast is defined.
  constexpr double kOverflow = 0x1.ffffffp+127;
  // Tested first, because both comparisons below are false for NaN.
  if (std::isnan(x)) return std::numeric_limits<float>::quiet_NaN();
  if (x >= kOverflow) return std::numeric_limits<float>::infinity();
  if (x <= -kOverflow) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(x);
}

uint64_t f64_to_u64_saturating(double x) noexcept {
  // 2^64 is exact as a double, while 2^64-1 is not and would round up to it. Comparing with `>=`
  // therefore sends each value that does not fit to the maximum.
  constexpr double kTwo64 = 18446744073709551616.0;
  if (!(x > 0)) return 0;  // also -0.0 and NaN
  if (x >= kTwo64) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(x);
}

}  // namespace quvelon
