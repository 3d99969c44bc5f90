// The SQL lexer: text in, a flat token list out.
//
// `tokenize` reads the whole text in one pass and returns the tokens, always
// ending with exactly one `Eof` (and `Eof` nowhere else). It is a pure
// function: no state survives a call. The first character it cannot use ends
// the call with an `EngineError` and no tokens are returned:
//   Expected("valid SQL token", <the character>)     #, %, ?, control chars ...
//   Expected("=", <next char or "end">)              ! not followed by =
//   Expected("> after @", <next char or "end">)      @ not followed by >
//   Expected("parameter index after $", "$")         $ without digits
//   InvalidNumber(<digits>)                          $n beyond 64 bits
//   InvalidValue("parameter index starts at $1, not $0")
//   InvalidNumber(<text>)                            1.2.3
// Text that is not valid UTF-8 is refused as Expected("valid SQL token",
// "\u{FFFD}") at the first bad byte. Unclosed strings and block comments end
// at the end of the text without error.
//
// Lexical rules in brief: keywords in any ASCII case; words keep their case
// and may hold "/" (cls/math is one word); a "-" touching a digit is part of
// the number (5-3 is Num(5), Num(-3)); numbers have no exponent (1e5 is
// Num(1), Ident(e5)); "--" starts a line comment unless ">" follows it (so
// "-->" is Dash, Arrow); ";" is skipped like white space.
#pragma once

#include <string_view>
#include <vector>

#include "sql/token.h"

namespace quvelon {

std::vector<Token> tokenize(std::string_view sql);

}  // namespace quvelon
