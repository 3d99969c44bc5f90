// Score expressions: arithmetic over numbers, fields and ranking functions,
// read into a `ScoreExpr` tree (plan/score_expr.h).
//
//   expr    := term { (+|-) term }          left-associative
//   term    := unary { (*|/) unary }        left-associative
//   unary   := - unary | primary            one Neg per sign
//   primary := number | $n | ( expr ) | field[->path]
//            | BM25(field, 'q') | BM25_NORM(field, 'q' [, k]) | SEARCH_SCORE('q')
//            | VECTOR_COSINE|VECTOR_L2|VECTOR_DOT|VECTOR_L1(field, vector)
//            | ST_DISTANCE(field, POINT(lon lat))
// Function names match in any ASCII case and must be called; a field of such
// a name cannot appear bare. A keyword, string or operator where a primary
// belongs fails with Expected("score expression (...)", token), also at Eof.
// Parentheses and unary minus recurse under the parser's NestingGuard, and
// the tree built is at most Parser::kMaxNesting deep (a long a + b + c ...
// chain is refused rather than built into a tree too deep to free safely).
#pragma once

#include <string>

#include "plan/score_expr.h"
#include "sql/parser.h"

namespace quvelon {

ScoreExpr parse_score_expr(Parser& p);
ScoreExpr parse_score_term(Parser& p);
ScoreExpr parse_score_unary(Parser& p);
ScoreExpr parse_score_primary(Parser& p);

// A field name, or qualifier "." name (only the name is kept). No JSON path.
std::string parse_field_ref(Parser& p);

// True for the score function names (upper-cased) that start a score
// expression where a SELECT item or ORDER BY term begins.
bool is_score_function(std::string_view upper_name) noexcept;
// Refuses a call of `name`, which names no score function, where a score
// expression or an ORDER BY term is read.
[[noreturn]] void fail_unknown_score_function(std::string_view name);

}  // namespace quvelon
