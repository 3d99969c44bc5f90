// Arithmetic of the MATCH forms: the operand trees of SUM, AVG, MIN and MAX (`ArithExpr`)
// and the expressions of WITH items (`WithExpr`), evaluated over the row shapes the
// executor holds.
//
// Every evaluator shares these rules:
//   - a literal gives its number; *, + and - combine left then right in double arithmetic
//     (infinities and NaN propagate);
//   - a division evaluates its divisor first; a divisor of +0 or -0 gives 0 without
//     evaluating the dividend; a NaN divisor gives NaN;
//   - a leaf that does not resolve to a JSON number counts as 0 (texts holding digits are
//     not converted).
// They differ only in how a v.f leaf is resolved:
//
//   eval_row_arith, eval_numeric_node   row[v] is an object holding f: its number
//   eval_numeric_node (an Ident leaf)   the number of row[name]
//   eval_numeric_expr_bound             the document of the node at v's hop position in
//                                       an id row, through the DocCache
//   eval_numeric_expr_group             f == "*": the number of row[v]; an object holding
//                                       a number under f: that number; otherwise the
//                                       number of row[v] itself (an alias computed by an
//                                       earlier stage stands in for any field of it)
//   eval_arith_fields                   v must be the given variable; f is looked up in a
//                                       list of (field, number) pairs
//
// All functions are pure, read their inputs only and allocate nothing, except
// `eval_numeric_expr` (the value it returns) and `collect_arith_fields` (its output).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "match/row.h"
#include "plan/match_records.h"
#include "util/json/value.h"

namespace quvelon {

// The number of a JSON value: u64, i64 and f64 as the nearest double; anything else, and
// nullptr, give 0.
double json_number_or_zero(const JsonValue* v) noexcept;

// A double as a JSON float; NaN and the infinities become null.
JsonValue float_or_null(double d);

// ---- walks --------------------------------------------------------------------------

// Appends (var, field) of every v.f leaf, left to right, duplicates kept.
void collect_arith_fields(const ArithExpr& expr,
                          std::vector<std::pair<std::string, std::string>>& out);
// True when some v.f leaf names one of `names` (an empty list gives false).
bool arith_mentions_any(const ArithExpr& expr, std::span<const std::string> names) noexcept;
// (arith_mentions_var is declared with the records, plan/match_records.h.)

// ---- evaluators ---------------------------------------------------------------------

double eval_row_arith(const ArithExpr& expr, const BoundRow& row) noexcept;
double eval_numeric_node(const WithExpr& expr, const BoundRow& row) noexcept;
// The value a WITH item stores: a lone v.f leaf gives a copy of the stored value of any
// kind (null when missing), a lone name a copy of the row's value (null when unbound);
// any other tree its number as a float (an integral result stays a float; a non-finite
// one is null).
JsonValue eval_numeric_expr(const WithExpr& expr, const BoundRow& row);

// The stored value of `field` in the document of the node that `var` is bound to in an id
// row (one node id per hop, positions from `hop_vars`); nullptr when the variable has no
// position, the position is past the row, the node has no document, or the document
// lacks the field.
const JsonValue* lookup_bound_field(const HopVarIndex& hop_vars, const DocCache& docs,
                                    std::span<const uint64_t> ids, std::string_view var,
                                    std::string_view field) noexcept;
double eval_numeric_expr_bound(const ArithExpr& expr, std::span<const uint64_t> ids,
                               const HopVarIndex& hop_vars, const DocCache& docs) noexcept;

double eval_numeric_expr_group(const ArithExpr& expr, const BoundRow& row) noexcept;

// `fields` holds the numeric attributes of the variable `var` (an edge's, in practice).
double eval_arith_fields(const ArithExpr& expr, std::string_view var,
                         std::span<const std::pair<std::string, double>> fields) noexcept;

}  // namespace quvelon
