// Output objects of the MATCH forms: how projection items turn bound rows into the JSON
// objects that become result rows.
//
// Two styles, not interchangeable:
//   column style (the pattern road's materialised rows): `project_group_column`,
//     `project_match_rows_to_objects`. A v.* item spreads v's document into the object
//     (its fields become top-level keys, the item's name unused); every other item stores
//     `eval_group_expr` (match/expr_eval.h) under its output name.
//   value style (WITH stages, patterns without hops): `eval_item_over_rows`,
//     `extend_row_object`. Every item stores one value under its output name: a field
//     reference that does not resolve falls back to the variable's whole value (so an
//     alias holding a number or text stands for any field of it), and SUM/AVG/MIN/MAX read
//     their leaves with `eval_numeric_expr_group`.
//
// Output objects keep their keys sorted; a later store under a present key replaces the
// earlier value (a later item beats an earlier item or a spread document field of the same
// name). The per-row projections consume the row list and release each row once its
// object is built.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "match/row.h"
#include "plan/match_records.h"
#include "util/json/value.h"

namespace quvelon {

// The value style's value of one item over a group of rows (possibly empty):
//   Field v.f    null for no rows or an empty first row; f "*": row0[v]; row0[v].f when
//                row0[v] is an object holding f; otherwise row0[v] itself; null unbound
//   Sum          sum of eval_numeric_expr_group from -0.0, a float (non-finite: null)
//   Count        the row count
//   Avg          null for no rows, else the sum over the row count
//   Min, Max     NaN skipped; null when nothing finite was folded
//   Now          whole Unix seconds
//   others       eval_group_expr
JsonValue eval_item_over_rows(const MatchItem& item, std::span<const BoundRow> rows);

// Adds one item to `out` in the column style, under `name` (a v.* item spreads row0[v]
// when it is an object and ignores `name`).
void project_group_column(JsonValue& out, const MatchItem& item, std::string_view name,
                          std::span<const BoundRow> rows);

// One object per row, in row order: column style / value style.
std::vector<JsonValue> project_match_rows_to_objects(std::vector<BoundRow> rows,
                                                     std::span<const MatchItem> items);
std::vector<JsonValue> extend_row_object(std::vector<BoundRow> rows,
                                         std::span<const MatchItem> items);

}  // namespace quvelon
