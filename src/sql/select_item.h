// One item of a SELECT list over collections: a projection key
// (plan/projection_key.h) or a score column.
//
//   name, t.name, data->'a'->>'b'     plain field / JSON path [AS alias]
//   COUNT(*) COUNT(x) COUNT(DISTINCT x) SUM|AVG|MIN|MAX(x)   [AS alias]
//   LOWER|UPPER|TRIM|LTRIM|RTRIM|LEN|LENGTH(x)               (no alias)
//   YEAR|...|AGE_DAYS|AGE_HOURS|JSON_ARRAY_LENGTH(x), NOW()  [AS alias]
//   DATE_TRUNC('unit', x)                                    [AS alias]
//   UUIDV4() UUIDV5('ns', 'name') CONCAT(x, 't') REPLACE(x, 'a', 'b')
//   SUBSTRING(x, start, len)                                 (no alias)
//   ST_CENTROID(x) (no alias), ST_ASGEOJSON(x) [AS alias]
//   CASE WHEN f op lit THEN lit ... [ELSE lit] END           [AS alias]
//   BM25(f, 'q') [AS alias] and score expressions AS alias   -> score columns
// An unknown name followed by "(" becomes a plain field key; the "(" stays
// current for the caller to refuse.
#pragma once

#include <string>
#include <variant>

#include "plan/score_expr.h"
#include "sql/parser.h"

namespace quvelon {

namespace select_item {
struct Key { std::string key; };
// A bare BM25(field, 'query') without an alias.
struct Bm25 { std::string field; std::string query; };
struct Score { std::string alias; ScoreExpr expr; };
}  // namespace select_item

using SelectItem = std::variant<select_item::Key, select_item::Bm25, select_item::Score>;

// Reads one item; commas and FROM belong to the caller.
SelectItem parse_select_expr(Parser& p);

// Largest SUBSTRING length accepted.
inline constexpr double kMaxSubstringLength = 100000000.0;

}  // namespace quvelon
