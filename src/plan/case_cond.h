// CASE WHEN ... THEN ... ELSE ... END of a SELECT list: the records and their comparison.
//
// The parser builds a PlainCase, writes it as compact JSON (plan_json.h) and puts the text
// behind kCaseKeyPrefix into the item's projection key; the select executor reads it back
// from the key (read_case_projection_key, once per query, not per row) and evaluates it for
// each row with eval_plain_case. CmpOp is also the comparison operator of the
// MATCH filters (same variants, same JSON names).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json/value.h"

namespace quvelon {

// The projection key of a CASE item is this prefix followed by the PlainCase JSON text.
inline constexpr std::string_view kCaseKeyPrefix = "__CASE__";

enum class CmpOp : uint8_t {
  Eq = 0,    // =
  Neq = 1,   // != or <>
  Lt = 2,    // <
  Gt = 3,    // >
  Lte = 4,   // <=
  Gte = 5,   // >=
  ILike = 6, // ILIKE
};

inline constexpr int kCmpOpCount = 7;

// The JSON name ("Eq", "Neq", ..., "ILike").
std::string_view cmp_op_name(CmpOp op) noexcept;

// Exact, case-sensitive lookup of a JSON name.
std::optional<CmpOp> cmp_op_from_name(std::string_view name) noexcept;

// One WHEN test.
struct CaseCond {
  // A pattern variable's name; the parser writes it empty and evaluation ignores it.
  std::string var;
  // The member tested, exactly as written (a dotted name such as d.protein_g stays whole).
  std::string field;
  CmpOp op = CmpOp::Eq;
  // The literal the member's value is compared with.
  JsonValue val;
};

struct CaseBranch {
  CaseCond cond;
  JsonValue then;
};

struct PlainCase {
  // In the order written; never empty when built by the parser.
  std::vector<CaseBranch> branches;
  // Null when the CASE has no ELSE.
  JsonValue else_val;
};

// Case-insensitive LIKE matcher (text, pattern) for the ILike operator; the executors pass
// their own so that CASE, WHERE and MATCH agree on LIKE.
using IlikeMatcher = bool (*)(std::string_view text, std::string_view pattern);

// The comparison of a CASE condition or MATCH filter:
//   both numbers (compared as f64):  Eq/Neq/Lt/Gt/Lte/Gte as usual (1 == 1.0); ILike never
//   both strings (bytewise, a proper prefix first): as usual; ILike = ilike(left, right)
//   any other pair: Eq holds only for equal JSON values (null == null), Neq is its negation,
//   the orderings and ILike never hold.
bool cmp_op_matches(CmpOp op, const JsonValue& left, const JsonValue& right,
                    IlikeMatcher ilike);

// The value of a CASE for one row: the THEN value of the first branch whose condition
// holds, else `else_val`. The tested value is the row's member named by `field` when the
// row is a non-empty object that has it, else null. The result refers into `c`.
const JsonValue& eval_plain_case(const PlainCase& c, const JsonValue& row, IlikeMatcher ilike);

}  // namespace quvelon
