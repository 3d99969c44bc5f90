// Tokens of the SQL dialect and their text forms.
//
// `tokenize` (sql/lexer.h) turns SQL text into a flat std::vector<Token> that
// always ends with exactly one `Eof`. Tokens carry no source position. A token
// owns its text (Ident, Str), so a token list can be copied (a prepared query
// keeps one) and dropped on its own.
//
// The Debug text of a token (`fmt_token`) is what every "expected {}, got `{}`"
// error prints as the found text; it is part of the user-visible messages and
// must stay exactly as it is: Kw(Select), Ident("age"), Str("it's"), Num(5.0),
// Num(1e16), Param(2), Comma, Eof ...
//
// Token kinds and keywords have pinned numbers (their order in the dialect's
// definition); never renumber them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quvelon {

enum class TokenKind : uint8_t {
  Kw = 0,
  Ident = 1,
  Str = 2,
  Num = 3,
  Star = 4,
  Comma = 5,
  Eq = 6,
  Neq = 7,
  Gt = 8,
  Lt = 9,
  Gte = 10,
  Lte = 11,
  LParen = 12,
  RParen = 13,
  LBrace = 14,
  RBrace = 15,
  Arrow = 16,      // ->
  LongArrow = 17,  // ->>
  BackArrow = 18,  // <-
  Colon = 19,
  LBracket = 20,
  RBracket = 21,
  Dot = 22,
  DotDot = 23,
  Dash = 24,
  Plus = 25,
  Slash = 26,
  Concat = 27,       // ||
  VecCosineOp = 28,  // <=>
  VecL2Op = 29,      // <->
  VecDotOp = 30,     // <#>
  VecL1Op = 31,      // <+>
  ArrayContains = 32,  // @>
  Param = 33,          // $n, n >= 1
  Eof = 34,
};

enum class Keyword : uint8_t {
  Select = 0, From, Where, And, Order, By, Asc, Desc, Limit, Offset,
  All = 10, Between, In, Like, ILike, Null, True, False, Insert, Into,
  Values = 20, Delete, Update, Set, Match, Return, Union, Create, Table, Index,
  On = 30, Using, Primary, Key, With, VectorNear, Not, Or, Is, As,
  Count = 40, Sum, Avg, Min, Max, Distinct, Group, Having, Show, Drop,
  If = 50, Exists, Alter, Column, Rename, To, Add, Default, Reindex, Case,
  When = 60, Then, Else, End, Explain, Analyze, Any, None_, Single, Begin,
  Commit = 70, Rollback, Compact,
};

inline constexpr int kKeywordCount = 73;

// The keyword's name as the Debug text shows it: "Select", "VectorNear", "None_".
std::string_view fmt_keyword(Keyword k) noexcept;

// The keyword's lower-case spelling ("select", "vector_near", "none"): the name
// a keyword stands for where a field, alias or other name is expected.
std::string_view keyword_text(Keyword k) noexcept;

// The keyword whose upper-case spelling is exactly `upper` ("SELECT",
// "VECTOR_NEAR"), or false. Only ASCII upper-case input can match.
bool keyword_from_upper(std::string_view upper, Keyword* out) noexcept;

struct Token {
  TokenKind kind = TokenKind::Eof;
  Keyword kw = Keyword::Select;  // Kw only
  double num = 0.0;              // Num only
  uint64_t param = 0;            // Param only
  std::string text;              // Ident and Str only

  static Token make(TokenKind k) {
    Token t;
    t.kind = k;
    return t;
  }
  static Token keyword(Keyword k) {
    Token t;
    t.kind = TokenKind::Kw;
    t.kw = k;
    return t;
  }
  static Token ident(std::string s) {
    Token t;
    t.kind = TokenKind::Ident;
    t.text = std::move(s);
    return t;
  }
  static Token str(std::string s) {
    Token t;
    t.kind = TokenKind::Str;
    t.text = std::move(s);
    return t;
  }
  static Token number(double x) {
    Token t;
    t.kind = TokenKind::Num;
    t.num = x;
    return t;
  }
  static Token parameter(uint64_t n) {
    Token t;
    t.kind = TokenKind::Param;
    t.param = n;
    return t;
  }

  // An independent copy (the text is duplicated).
  Token clone() const { return *this; }

  bool is(TokenKind k) const noexcept { return kind == k; }
  bool is_keyword(Keyword k) const noexcept { return kind == TokenKind::Kw && kw == k; }

  // Same kind and same payload (for tests and look-ahead comparisons).
  friend bool operator==(const Token& a, const Token& b) noexcept;
};

// The kind's name alone ("Comma", "LParen", "Eof").
std::string_view token_kind_name(TokenKind k) noexcept;

// The Debug text of a token, as printed in "expected {}, got `{}`".
std::string fmt_token(const Token& t);

// A double as a Num token shows it: shortest round-trip digits, ".0" kept on
// whole numbers, exponent form at magnitudes >= 1e16 or (non-zero) < 1e-4:
// 5.0, -3.0, 123.25, 0.0001, 1e-5, 1e16, 1.5e-5, -2.5e20, inf, -inf, NaN.
std::string format_f64_debug(double x);

// A double in plain decimal notation: shortest round-trip digits, no exponent,
// no ".0" on whole numbers: -1, 2.5, 100000000000000000000, 0.0000001, inf, NaN.
std::string format_f64_plain(double x);

}  // namespace quvelon
