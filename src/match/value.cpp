/*
 * Decides a comparison by the kinds of its two values: null is settled first, then number, string
 * and boolean pairs, and what is left is false. The row test looks up each literal condition's
 * variable and field, then hands the stored value to that comparison.
 */
#include "match/value.h"

#include <compare>
#include <variant>

#include "scalar/value_order.h"
#include "text_index/like.h"

namespace quvelon {

namespace {

// ILike gets here only with two numbers, because the string branch handles it before calling.
template <class T>
bool apply_order(CmpOp op, const T& a, const T& b) {
  switch (op) {
    case CmpOp::Eq: return a == b;
    case CmpOp::Neq: return a != b;
    case CmpOp::Lt: return a < b;
    case CmpOp::Gt: return a > b;
    case CmpOp::Lte: return a <= b;
    case CmpOp::Gte: return a >= b;
    case CmpOp::ILike: return false;
  }
  return false;
}

}  // namespace

bool cmp_op_test(CmpOp op, const JsonValue& left, const JsonValue& right) {
  const bool ln = left.is_null(), rn = right.is_null();
  // Must come before the kind tests: null against 5 under Neq is true here but would fall through
  // to false.
  if (ln || rn) {
    if (ln && rn) return op == CmpOp::Eq;
    return op == CmpOp::Neq;
  }
  if (left.is_number() && right.is_number())
    return apply_order(op, number_as_f64(left), number_as_f64(right));
  if (left.is_string() && right.is_string()) {
    if (op == CmpOp::ILike) return ilike_match(left.as_string(), right.as_string());
    // std::string's operators are bytewise (char_traits<char>::compare is memcmp-like
    // over unsigned bytes), a prefix ordering first.
    return apply_order(op, left.as_string(), right.as_string());
  }
  // Booleans have no order, so false Lt true is false.
  if (left.is_bool() && right.is_bool()) {
    if (op == CmpOp::Eq) return left.as_bool() == right.as_bool();
    if (op == CmpOp::Neq) return left.as_bool() != right.as_bool();
    return false;
  }
  return false;
}

bool doc_matches_conditions(std::span<const FieldCond> conds, const BoundRow& row) {
  if (conds.empty()) return true;
  if (row.empty()) {
    for (const FieldCond& c : conds)
      if (!std::holds_alternative<cond_value::RowRef>(c.value)) return false;
    return true;
  }
  for (const FieldCond& c : conds) {
    const auto* lit = std::get_if<cond_value::Literal>(&c.value);
    if (lit == nullptr) continue;
    auto it = row.find(c.var);
    if (it == row.end()) return false;
    const JsonValue* stored = it->second.find(c.field);  // nullptr for a non-object too
    // A missing field is not a stored null: under Neq 5 a stored null passes, a missing field
    // fails.
    if (stored == nullptr) return false;
    if (!cmp_op_test(c.op, *stored, lit->value)) return false;
  }
  return true;
}

}  // namespace quvelon
