/*
 * Pins how SQL text is cut into tokens and how tokens and doubles are printed. The token table
 * goes through lex, which joins the fmt_token text of each token, so a change in printing breaks
 * that table as well as the printing tests. Number values and errors are checked on what tokenize
 * returns or throws, and the printing tests build tokens by hand to reach odd characters. Parser
 * error messages quote these same token texts, so a change here shows up there too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "util/error.h"
#include "sql/lexer.h"

namespace quvelon {
namespace {

// The Debug texts of the tokens of `sql`, without the final Eof, joined by " ".
std::string lex(std::string_view sql) {
  // The result ends in an Eof token even for empty text, which is what lets a parser look ahead
  // without a bounds check of its own.
  auto toks = tokenize(sql);
  EXPECT_FALSE(toks.empty());
  EXPECT_TRUE(toks.back().is(TokenKind::Eof));
  std::string out;
  // Stops one short of the end to leave out the final Eof. An Eof anywhere earlier is a failure.
  for (size_t i = 0; i + 1 < toks.size(); ++i) {
    EXPECT_FALSE(toks[i].is(TokenKind::Eof));
    if (!out.empty()) out += ' ';
    out += fmt_token(toks[i]);
  }
  return out;
}

TEST(SqlLexer, TokenTable) {
  // A minus directly before a digit belongs to the number, even after an operand: `x-1` is x and
  // -1.0, while `x - 1` has a Dash. `1..5` keeps its DotDot, but the lone dot in `1.` is
  // swallowed. Exponents are not read, so 1e5 is 1.0 followed by the name e5.
  const struct {
    const char* sql;
    // Keywords match in any case, while names keep theirs. A slash directly after a name joins it,
    // as in cls/math. Semicolons vanish, and $18446744073709551615 is the largest 64-bit index.
    const char* tokens;
  } cases[] = {
      {"", ""},
      {"  ;; \t\r\n\f -- just a comment", ""},
      {"/* only a block */", ""},
      {"select SELECT SeLeCt", "Kw(Select) Kw(Select) Kw(Select)"},
      {"vector_near none NONE rollback", "Kw(VectorNear) Kw(None_) Kw(None_) Kw(Rollback)"},
      {"Age", "Ident(\"Age\")"},
      {"s\xC3\xA9lect", "Ident(\"s\xC3\xA9lect\")"},
      {"cls/math", "Ident(\"cls/math\")"},
      {"a/ b", "Ident(\"a/\") Ident(\"b\")"},
      {"a / b", "Ident(\"a\") Slash Ident(\"b\")"},
      {"x-1", "Ident(\"x\") Num(-1.0)"},
      {"x - 1", "Ident(\"x\") Dash Num(1.0)"},
      {"- 1", "Dash Num(1.0)"},
      {"5-3", "Num(5.0) Num(-3.0)"},
      {"1..5", "Num(1.0) DotDot Num(5.0)"},
      {"1.", "Num(1.0)"},
      {".5", "Dot Num(5.0)"},
      {"1e5", "Num(1.0) Ident(\"e5\")"},
      {"2x", "Num(2.0) Ident(\"x\")"},
      {"'it''s'", "Str(\"it's\")"},
      {"\"say \"\"hi\"\"\"", "Str(\"say \\\"hi\\\"\")"},
      {"'a\"b'", "Str(\"a\\\"b\")"},
      {"\"it's\"", "Str(\"it's\")"},
      {"'abc", "Str(\"abc\")"},
      {"'tab\there\\'", "Str(\"tab\\there\\\\\")"},
      {"a -- c\nb", "Ident(\"a\") Ident(\"b\")"},
      {"-->", "Dash Arrow"},
      {"--->", ""},
      {"<--", "BackArrow Dash"},
      {"->>", "LongArrow"},
      {"->", "Arrow"},
      {"/**/x", "Ident(\"x\")"},
      {"/*/ x */y", "Ident(\"y\")"},
      {"/* never closed", ""},
      {"$1 $01 $18446744073709551615", "Param(1) Param(1) Param(18446744073709551615)"},
      {"a;b", "Ident(\"a\") Ident(\"b\")"},
      {"<=> <-> <#> <+> <- <= <> < >= > != = @> ||",
       "VecCosineOp VecL2Op VecDotOp VecL1Op BackArrow Lte Neq Lt Gte Gt Neq Eq ArrayContains "
       "Concat"},
      {"<=", "Lte"},
      {"( ) { } [ ] , : * + . ..",
       "LParen RParen LBrace RBrace LBracket RBracket Comma Colon Star Plus Dot DotDot"},
      {"_x1 x\xC2\xB2", "Ident(\"_x1\") Ident(\"x\xC2\xB2\")"},
      {"\xC3\xA9t\xC3\xA9", "Ident(\"\xC3\xA9t\xC3\xA9\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(lex(c.sql), c.tokens) << c.sql;
}

TEST(SqlLexer, NumberValues) {
  // The 38 nines round to 1e38, and the 400 nines are too large for a double. Both are accepted:
  // an overflow gives infinity, not an error.
  auto t = tokenize("123.25 -0.5 0.1 99999999999999999999999999999999999999 " + std::string(400, '9'));
  EXPECT_EQ(t[0].num, 123.25);
  EXPECT_EQ(t[1].num, -0.5);
  EXPECT_EQ(t[2].num, 0.1);
  EXPECT_EQ(t[3].num, 1e38);
  EXPECT_TRUE(std::isinf(t[4].num) && t[4].num > 0);
  // Too small a value underflows to zero, again without an error.
  auto z = tokenize("0." + std::string(400, '0') + "1");
  EXPECT_EQ(z[0].num, 0.0);
  // The sign survives the overflow.
  auto neg = tokenize("-" + std::string(400, '9'));
  EXPECT_TRUE(std::isinf(neg[0].num) && neg[0].num < 0);
}

TEST(SqlLexer, ErrorsNameTheOffendingText) {
  // The quoted text is a whole UTF-8 character, not a byte, as the two-byte case shows. Bytes that
  // are not valid UTF-8 are shown as the replacement character EF BF BD, also when they stand
  // inside a string literal.
  const struct {
    // \v is refused although \f counts as white space in the token table. Leading zeros don't help
    // $000, which is still index 0, and 18446744073709551616 is one more than 64 bits can hold.
    const char* sql;
    EngineErrorKind kind;
    const char* message;
  } cases[] = {
      {"a # b", EngineErrorKind::Expected, "expected valid SQL token, got `#`"},
      {"a ? b", EngineErrorKind::Expected, "expected valid SQL token, got `?`"},
      {"\xC2\xA9", EngineErrorKind::Expected, "expected valid SQL token, got `\xC2\xA9`"},
      {"a \v b", EngineErrorKind::Expected, "expected valid SQL token, got `\v`"},
      {"!", EngineErrorKind::Expected, "expected =, got `end`"},
      {"!x", EngineErrorKind::Expected, "expected =, got `x`"},
      {"!\xC3\xA9", EngineErrorKind::Expected, "expected =, got `\xC3\xA9`"},
      {"@", EngineErrorKind::Expected, "expected > after @, got `end`"},
      {"@x", EngineErrorKind::Expected, "expected > after @, got `x`"},
      {"a | b", EngineErrorKind::Expected, "expected valid SQL token, got `|`"},
      {"$", EngineErrorKind::Expected, "expected parameter index after $, got `$`"},
      {"$x", EngineErrorKind::Expected, "expected parameter index after $, got `$`"},
      {"$0", EngineErrorKind::InvalidValue,
       "invalid value: parameter index starts at $1, not $0"},
      {"$000", EngineErrorKind::InvalidValue,
       "invalid value: parameter index starts at $1, not $0"},
      {"$18446744073709551616", EngineErrorKind::InvalidNumber,
       "invalid number: `18446744073709551616`"},
      {"1.2.3", EngineErrorKind::InvalidNumber, "invalid number: `1.2.3`"},
      {"x -4.5.6", EngineErrorKind::InvalidNumber, "invalid number: `-4.5.6`"},
      {"'ok' \xFF", EngineErrorKind::Expected, "expected valid SQL token, got `\xEF\xBF\xBD`"},
      {"'\xC3'", EngineErrorKind::Expected, "expected valid SQL token, got `\xEF\xBF\xBD`"},
  };
  for (const auto& c : cases) {
    try {
      tokenize(c.sql);
      // Reached just when tokenize returns normally. It records a failure but lets the loop go on
      // to the remaining cases.
      ADD_FAILURE() << "no error for " << c.sql;
    } catch (const EngineError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.sql;
      EXPECT_EQ(e.message(), c.message) << c.sql;
    }
  }
}

TEST(SqlTokenText, NumbersPrintShortestWithExponentAtTheEdges) {
  // The debug form switches to an exponent at 1e16 and below 1e-4: 9999999999999998, the last
  // double before 1e16, is still written out, and 0.0001 is too, but 0.00001 becomes 1e-5. The
  // plain form writes out all digits instead.
  const struct {
    double x;
    // The debug form marks whole numbers with ".0"; the plain form leaves it off. Both keep the
    // sign of negative zero.
    const char* debug;
    const char* plain;
  } cases[] = {
      {5.0, "5.0", "5"},
      {-3.0, "-3.0", "-3"},
      {1e16, "1e16", "10000000000000000"},
      {9999999999999998.0, "9999999999999998.0", "9999999999999998"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001, "1e-5", "0.00001"},
      {1.5e-5, "1.5e-5", "0.000015"},
      {-2.5e20, "-2.5e20", "-250000000000000000000"},
      {123.25, "123.25", "123.25"},
      {0.1, "0.1", "0.1"},
      {0.0, "0.0", "0"},
      {-0.0, "-0.0", "-0"},
      {2.7, "2.7", "2.7"},
      {std::numeric_limits<double>::infinity(), "inf", "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf", "-inf"},
      {std::nan(""), "NaN", "NaN"},
  };
  for (const auto& c : cases) {
    // Comparing text also works for NaN, which is unequal to itself as a number.
    EXPECT_EQ(format_f64_debug(c.x), c.debug);
    EXPECT_EQ(format_f64_plain(c.x), c.plain);
  }
  EXPECT_EQ(fmt_token(Token::number(1e16)), "Num(1e16)");
}

TEST(SqlTokenText, IdentAndStrEscapeLikeDebugText) {
  const struct {
    // A std::string, not a char pointer, because one case holds a NUL: its explicit length of 8
    // keeps the final \0, where a pointer would end the text.
    std::string text;
    const char* debug;
  } cases[] = {
      {"age", "Ident(\"age\")"},
      {"a\"b\\c'd", "Ident(\"a\\\"b\\\\c'd\")"},
      {std::string("t\tr\rn\nz\0", 8), "Ident(\"t\\tr\\rn\\nz\\0\")"},
      {"\x01\x7f", "Ident(\"\\u{1}\\u{7f}\")"},
      {"e\xCC\x81", "Ident(\"e\\u{301}\")"},         // combining acute
      {"a\xC2\xA0" "b", "Ident(\"a\\u{a0}b\")"},      // no-break space
      {"\xE6\x97\xA5\xE6\x9C\xAC", "Ident(\"\xE6\x97\xA5\xE6\x9C\xAC\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt_token(Token::ident(c.text)), c.debug);
  EXPECT_EQ(fmt_token(Token::str("x")), "Str(\"x\")");
  EXPECT_EQ(fmt_token(Token::parameter(2)), "Param(2)");
  EXPECT_EQ(fmt_token(Token::keyword(Keyword::ILike)), "Kw(ILike)");
  EXPECT_EQ(fmt_token(Token::make(TokenKind::Eof)), "Eof");
}

TEST(SqlTokenText, EveryKeywordRoundTripsThroughItsSpelling) {
  // Relies on the Keyword values running from 0 to kKeywordCount - 1 without gaps, since each
  // number is cast straight to the enum.
  for (int i = 0; i < kKeywordCount; ++i) {
    auto k = static_cast<Keyword>(i);
    std::string spelled(keyword_text(k));
    auto toks = tokenize(spelled);
    // Two tokens: the keyword itself and the Eof. A spelling that the lexer cut in pieces would
    // give more.
    ASSERT_EQ(toks.size(), 2u) << spelled;
    EXPECT_TRUE(toks[0].is_keyword(k)) << spelled;
  }
  // The spelling is the lower-case SQL word with its underscore, while fmt_keyword gives the
  // enumerator's name, as in None_.
  EXPECT_EQ(keyword_text(Keyword::VectorNear), "vector_near");
  EXPECT_EQ(fmt_keyword(Keyword::None_), "None_");
}

}  // namespace
}  // namespace quvelon
