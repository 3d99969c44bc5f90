// The select list of the MATCH read forms: items read into MatchItem records
// (plan/match_records.h).
//
//   list  := item {"," item}
//   item  := (SUM|AVG|MIN|MAX) "(" arith ")" | COUNT "(" [DISTINCT] ("*" | v[.f]) ")"
//          | CASE {WHEN v.f op literal THEN literal | ELSE literal} END
//          | PATH_xxx|AGE_DAYS|AGE_HOURS|JSON_ARRAY_LENGTH "(" v.f ")" | NOW "(" ")"
//          | LENGTH|NODES|RELATIONSHIPS "(" p ")" | LOWER|CONCAT|COALESCE|CONCAT_WS "(" ... ")"
//          | v | v.* | v.f | v.f "||" str {"||" str}
//          ) [AS name]
//   arith := term {(+|-) term};  term := operand {(*|/) operand}
//   operand := v[.f] | number | $n (a number) | "(" arith ")"
//
// Function names are recognised in any ASCII case whatever follows them (a variable named
// now or length cannot be projected). Default output names: "v.f", "v", "count", "sum",
// "avg", "min", "max", "path_avg", ..., "case", "age_days", "age_hours", "now",
// "json_array_length", "length"/"nodes"/"relationships", "text".
// Errors are EngineError; nesting of parentheses is bounded by the parser's guard.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "plan/match_records.h"
#include "sql/parser.h"

namespace quvelon {

std::vector<MatchItem> parse_select_list(Parser& p);
MatchItem parse_projection_expr(Parser& p);
ArithExpr parse_arith_expr(Parser& p);
ArithExpr parse_arith_operand(Parser& p);
StrExpr parse_string_expr(Parser& p);
StrExpr parse_string_concat(Parser& p);
// The upper-cased name (LOWER, CONCAT, COALESCE, CONCAT_WS) is consumed; cursor on "(".
StrExpr parse_string_function(Parser& p, std::string_view upper_name);
// PATH_*, AGE_DAYS, AGE_HOURS, JSON_ARRAY_LENGTH by upper-cased name; else
// Expected("known PATH_* or time function", name).
MatchExpr resolve_field_function(std::string_view upper_name, std::string var, std::string field);

}  // namespace quvelon
