/*
 * Comparison operators are mapped to and from their JSON names through one table, and a CASE is
 * evaluated by running its branches through the same comparison that MATCH filters use. The
 * comparison first picks a rule by the kinds of both operands, then applies the operator; nothing
 * here keeps state between calls.
 */
#include "plan/case_cond.h"

#include <cstddef>

namespace quvelon {

namespace {

// Indexed by the enumerator's value, so the order must follow CmpOp; both name lookups depend on
// it.
constexpr std::string_view kCmpOpNames[kCmpOpCount] = {"Eq",  "Neq", "Lt",   "Gt",
                                                       "Lte", "Gte", "ILike"};

}  // namespace

std::string_view cmp_op_name(CmpOp op) noexcept {
  auto i = static_cast<size_t>(op);
  // A value outside the enum, such as 7, gives an empty view instead of reading past the table.
  return i < kCmpOpCount ? kCmpOpNames[i] : std::string_view();
}

std::optional<CmpOp> cmp_op_from_name(std::string_view name) noexcept {
  for (int i = 0; i < kCmpOpCount; ++i) {
    if (kCmpOpNames[i] == name) return static_cast<CmpOp>(i);
  }
  return std::nullopt;
}

bool cmp_op_matches(CmpOp op, const JsonValue& left, const JsonValue& right,
                    IlikeMatcher ilike) {
  if (left.is_number() && right.is_number()) {
    const double l = *left.to_f64();
    const double r = *right.to_f64();
    switch (op) {
      case CmpOp::Eq: return l == r;
      case CmpOp::Neq: return !(l == r);
      case CmpOp::Lt: return l < r;
      case CmpOp::Gt: return l > r;
      case CmpOp::Lte: return l <= r;
      case CmpOp::Gte: return l >= r;
      case CmpOp::ILike: return false;
    }
    return false;
  }
  if (left.is_string() && right.is_string()) {
    // std::string compares bytes as unsigned, a proper prefix first.
    const int c = left.as_string().compare(right.as_string());
    switch (op) {
      case CmpOp::Eq: return c == 0;
      case CmpOp::Neq: return c != 0;
      case CmpOp::Lt: return c < 0;
      case CmpOp::Gt: return c > 0;
      case CmpOp::Lte: return c <= 0;
      case CmpOp::Gte: return c >= 0;
      case CmpOp::ILike: return ilike != nullptr && ilike(left.as_string(), right.as_string());
    }
    return false;
  }
  // Mixed kinds are not converted: the string "5" against the number 5 fails Eq and Lt but passes
  // Neq.
  switch (op) {
    case CmpOp::Eq: return left == right;
    case CmpOp::Neq: return !(left == right);
    default: return false;
  }
}

const JsonValue& eval_plain_case(const PlainCase& c, const JsonValue& row, IlikeMatcher ilike) {
  for (const CaseBranch& b : c.branches) {
    const JsonValue* left = row.find(b.cond.field);  // null for a non-object row
    // An absent member is compared as null, so Neq 3 holds for a row without the field, while Lt 3
    // does not.
    if (cmp_op_matches(b.cond.op, left ? *left : JsonValue::null_value(), b.cond.val, ilike)) {
      return b.then;
    }
  }
  return c.else_val;
}

}  // namespace quvelon
