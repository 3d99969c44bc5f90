// The parser cursor and the primitives every SQL parser is built from.
//
// A `Parser` owns one token list (ending in `Eof`, as `tokenize` makes it) and
// the bound parameter values of one parse, and a position into the list. It is
// made by an entry point (`parse_query`, `parse_select`, the statement entry),
// used by one thread for one parse, and dropped when the parse ends. The
// position never passes the final `Eof`: consuming at `Eof` stays there, so
// `peek()` is always valid.
//
// Errors: every primitive throws `EngineError` (util/error.h) and the first
// error ends the whole parse; nothing is restored. The shared conventions:
//   - "Expected/End with X": at `Eof` the error is UnexpectedEnd(X), otherwise
//     Expected(X, fmt_token(current)). Use `fail_expected(X)` to raise it.
//   - "Expected with X" (no end case): Expected(X, fmt_token(current)), also at
//     `Eof` (found text "Eof"). Use `fail_expected_token(X)`.
// Each primitive's comment says whether the current token is consumed when it
// fails; on success it always is.
//
// Parameters ($1, $2, ...) are bound while parsing, by the primitive that
// reads the value, which checks the JSON kind it needs there. `param(n)` is the
// one place that resolves $n (ParamOutOfRange beyond the list). Bound values
// are data: a primitive never re-reads a parameter's text as SQL or JSON.
//
// Recursion: grammar rules that can nest (parenthesised groups, NOT, unary
// minus, ...) take a `NestingGuard` from `nest()` before recursing, so deep
// input fails with InvalidValue("query nesting too deep (> 512 levels of
// nested expressions)") instead of exhausting the stack. Read queries are also
// checked for bracket depth before parsing (sql/query.h); the guard is what
// protects every other entry (prepared queries, statements).
//
// How a grammar function is written on top of this:
//   Cond parse_x(Parser& p) {
//     auto guard = p.nest();                  // only if it can recurse
//     p.expect_lparen();                      // Expected/End "("
//     std::string field = p.expect_ident();   // Ident, Str or keyword text
//     if (p.eat(TokenKind::Comma)) { ... }    // optional token
//     double x = p.parse_number_or_param();   // Num or $n bound to a number
//     p.expect_rparen();
//   }
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "plan/case_cond.h"
#include "sql/token.h"
#include "util/json/value.h"
#include "util/unicode.h"

namespace quvelon {

class Parser {
 public:
  // Deepest recursion of nested grammar rules in one parse.
  static constexpr int kMaxNesting = 512;

  // `tokens` must end with `Eof` (asserted).
  Parser(std::vector<Token> tokens, std::vector<JsonValue> params);

  // ---- the cursor -----------------------------------------------------------
  const Token& peek() const noexcept { return tokens_[pos_]; }
  // The token `ahead` places after the current one; `Eof` past the end.
  const Token& peek_at(size_t ahead) const noexcept {
    size_t i = pos_ + ahead;
    return i < tokens_.size() ? tokens_[i] : tokens_.back();
  }
  bool at(TokenKind k) const noexcept { return peek().kind == k; }
  bool at_keyword(Keyword k) const noexcept { return peek().is_keyword(k); }
  bool at_eof() const noexcept { return at(TokenKind::Eof); }
  // Consumes the current token (no-op at Eof).
  void advance() noexcept {
    if (pos_ + 1 < tokens_.size()) ++pos_;
  }
  // Consumes the current token when it is of kind `k` / keyword `k`.
  bool eat(TokenKind k) noexcept {
    if (!at(k)) return false;
    advance();
    return true;
  }
  bool eat_keyword(Keyword k) noexcept {
    if (!at_keyword(k)) return false;
    advance();
    return true;
  }
  // Position, for the few rules that look back (a function name re-read as a
  // score expression). Only positions this parser handed out are valid.
  size_t pos() const noexcept { return pos_; }
  void set_pos(size_t pos) noexcept;
  const std::vector<Token>& tokens() const noexcept { return tokens_; }

  // ---- primitives -----------------------------------------------------------
  // A copy of the current token; always consumes.
  Token advance_token();
  // Kw(k); Expected/End with `expected` (the keyword's spelling, "FROM");
  // not consumed on failure.
  void expect_keyword(Keyword k, std::string_view expected);
  // Ident(s) and Str(s) give s; Kw(k) gives keyword_text(k) ("count");
  // Expected/End with "identifier"; consumed on failure (except at Eof).
  std::string expect_ident();
  // The punctuation family: Expected/End with the text shown; not consumed on
  // failure.
  void expect_lparen() { expect_token(TokenKind::LParen, "("); }
  void expect_rparen() { expect_token(TokenKind::RParen, ")"); }
  void expect_lbracket() { expect_token(TokenKind::LBracket, "["); }
  void expect_rbracket() { expect_token(TokenKind::RBracket, "]"); }
  void expect_dot() { expect_token(TokenKind::Dot, "."); }
  void expect_comma() { expect_token(TokenKind::Comma, ","); }
  void expect_colon() { expect_token(TokenKind::Colon, ":"); }
  void expect_token(TokenKind k, std::string_view expected);
  // Any token of kind `k`; always Expected with `expected` (no end case); not
  // consumed on failure.
  void expect_token_kind(TokenKind k, std::string_view expected);
  // Num(x), or $n bound to a JSON number (integers rounded to nearest);
  // Expected/End with "number", ParamType {n, "number"}; consumed on failure.
  double parse_number_or_param();
  // A number as above that is not negative, NaN or infinite, truncated toward
  // zero and saturated at 2^64-1 (2.7 gives 2); else InvalidValue("expected
  // non-negative integer, got {x}").
  uint64_t parse_uint();
  // Str(s), or $n bound to a JSON string (a copy); Expected/End with "string
  // literal", ParamType {n, "string"}; consumed on failure.
  std::string parse_string_literal();
  // = != <> < > <= >= ILIKE; always Expected with "comparison operator (=, !=,
  // <>, <, >, <=, >=, ILIKE)"; not consumed on failure.
  CmpOp parse_comparison_op();
  // The statement must end here: Expected(`expected`, fmt_token) unless the
  // current token is Eof.
  void expect_end(std::string_view expected = "end of query");

  // ---- parameters -----------------------------------------------------------
  size_t param_count() const noexcept { return params_.size(); }
  // The value bound to $n (n counts from 1); ParamOutOfRange {n, count}.
  const JsonValue& param(uint64_t n) const;

  // ---- errors at the current token ------------------------------------------
  [[noreturn]] void fail_expected(std::string_view expected) const;
  [[noreturn]] void fail_expected_token(std::string_view expected) const;

  // ---- recursion bound ------------------------------------------------------
  class NestingGuard {
   public:
    explicit NestingGuard(Parser& p);
    ~NestingGuard() { --p_.depth_; }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;

   private:
    Parser& p_;
  };
  [[nodiscard]] NestingGuard nest() { return NestingGuard(*this); }
  // The error of exceeding kMaxNesting, also for trees built in loops whose
  // depth a rule tracks itself.
  static EngineError nesting_too_deep();

 private:
  std::vector<Token> tokens_;
  std::vector<JsonValue> params_;
  size_t pos_ = 0;
  int depth_ = 0;
};

// The function and geometry names of the dialect are compared in their
// `unicode_upper` form (util/unicode.h).
// ASCII-only upper-casing (other bytes unchanged).
std::string ascii_upper(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;

// The nearest 32-bit float to `x`; magnitudes beyond the f32 range become
// infinities of the same sign, NaN stays NaN.
float f64_to_f32(double x) noexcept;

// `x` truncated toward zero as an unsigned 64-bit integer, saturating at
// 2^64-1; the caller has ruled out NaN and negative values.
uint64_t f64_to_u64_saturating(double x) noexcept;

}  // namespace quvelon
