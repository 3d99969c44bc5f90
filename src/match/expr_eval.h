// Output expressions of the MATCH forms: one `MatchExpr` evaluated over the bound rows of
// one group (a list in arrival order, possibly empty; its first row is position 0).
//
// The aggregates fold over every row; everything else reads the first row:
//
//   Field v.f        copy of row0[v].f of any kind, null when missing; a field "*" (a
//                    bare v) gives a copy of row0[v] itself
//   Var v            copy of row0[v], null when unbound
//   CountDistinct    distinct compact JSON texts of v.f over the rows (1, 1.0 and "1" are
//                    three; a null counts as the text null; rows without it are skipped);
//                    COUNT(DISTINCT v) (field "*") counts the values bound to v
//   Count            the number of rows
//   Sum/Avg/Min/Max  over `eval_row_arith` of every row (a row without the field counts
//                    as 0); the sum starts at -0.0; AVG, MIN, MAX of no rows are null,
//                    MIN and MAX skip NaN; every float that is not finite is null
//   PATH_*           over the numbers of the array at row0[v].f (other elements skipped):
//                    null when there are none; FIRST/LAST copy the first or last element
//   Case             the THEN of the first branch whose test holds (`cmp_op_matches` of
//                    row0[v].f, null when missing, with the literal), else the ELSE value
//   AgeDays/Hours    (now - t) / 86400 or / 3600, truncated toward zero; t from
//                    `value_to_unix_seconds` of row0[v].f; null without a time
//   Now              whole Unix seconds, as an unsigned integer
//   JsonArrayLength  element count of the array at row0[v].f, else null
//   PathFn           the key "length", "nodes" or "relationships" of row0[v]
//   Str              the text of the string expression over row0, null for no rows
//
// The first row "has no value" when the group is empty or the first row holds no entries.
// Everything is pure except that Now and the ages read the wall clock once.
// (expr_mentions_var, arith_mentions_var and expr_tree_mentions_name, which the parser
// uses too, are declared with the records in plan/match_records.h.)
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "match/row.h"
#include "plan/match_records.h"
#include "util/json/value.h"

namespace quvelon {

JsonValue eval_group_expr(const MatchExpr& expr, std::span<const BoundRow> group);

// The text of a string expression over one row:
//   Field     row[v].f as text: null and missing give "", a text its characters, any
//             other value its compact JSON text (30, 2.5, true)
//   Lit       the literal
//   Concat    the parts concatenated
//   ConcatWs  the non-empty parts joined by the separator
//   Lower     full Unicode lower-casing
//   Coalesce  the first non-empty part, else ""
std::string eval_string_expr(const StrExpr& expr, const BoundRow& row);

// The numbers of the array at row0[var].field, in array order (elements that are not
// numbers are skipped); empty when there is no first row or no such array.
std::vector<double> collect_path_values(const BoundRow* first_row, std::string_view var,
                                        std::string_view field);

// A stored time as whole seconds since 1970-01-01 UTC: integers as they are (u64 beyond
// the i64 range saturates), floats truncated toward zero and clamped; texts as RFC 3339
// with an offset, as "%Y-%m-%dT%H:%M:%S", "%Y-%m-%dT%H:%M" or "%Y-%m-%d %H:%M:%S" in UTC,
// or, for a text of exactly 10 bytes, as three signed integers year-month-day split at
// every "-" (midnight UTC; month and day are not range-checked, so day 32 runs into the
// next month). Anything else gives nothing.
std::optional<int64_t> value_to_unix_seconds(const JsonValue& value) noexcept;

// Whether the edge variable of a repeated hop (maximum depth 2 or more) is read anywhere in
// the query: by an item, a condition, a GROUP BY entry, or the ORDER BY key (its part
// before the first "."). The walk keeps the steps of repeated hops only then.
bool hop_vars_referenced(const MatchQuery& query) noexcept;

}  // namespace quvelon
