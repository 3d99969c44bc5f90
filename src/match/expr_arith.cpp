/*
 * Evaluates the arithmetic trees of MATCH items and WITH stages as doubles. One recursive walk,
 * eval_tree, handles literals and operators for both tree types, and each public evaluator
 * supplies a leaf function that says where a name's value comes from: a bound row, a tuple of node
 * ids with a document cache, a grouped row, or a list of named numbers. A leaf that finds no
 * number counts as 0, so a missing field does not make the result null. eval_numeric_expr alone
 * returns JSON, and it keeps a lone leaf's value as it is.
 */
#include "match/expr_arith.h"

#include <cmath>
#include <optional>
#include <type_traits>
#include <variant>

#include "plan/arith_op.h"
#include "scalar/value_order.h"

namespace quvelon {

namespace {

// The operator of an operator node of either tree; nothing for any other node.
template <class T>
constexpr std::optional<ArithOp> arith_op_of() {
  // Both trees map onto one ArithOp, and the choice is made from the node's type at compile time,
  // so eval_tree needs a single operator branch.
  if constexpr (std::is_same_v<T, arith::Add> || std::is_same_v<T, with_expr::Add>) {
    return ArithOp::Add;
  } else if constexpr (std::is_same_v<T, arith::Sub> || std::is_same_v<T, with_expr::Sub>) {
    return ArithOp::Sub;
  } else if constexpr (std::is_same_v<T, arith::Mul> || std::is_same_v<T, with_expr::Mul>) {
    return ArithOp::Mul;
  } else if constexpr (std::is_same_v<T, arith::Div> || std::is_same_v<T, with_expr::Div>) {
    return ArithOp::Div;
  } else {
    return std::nullopt;
  }
}

// The operator walk shared by every evaluator; `leaf` resolves every node that is not a
// literal or an operator (a v.f of either tree, a bare name of a WITH tree).
template <class Tree, class Leaf>
double eval_tree(const Tree& expr, const Leaf& leaf) noexcept {
  // The cast hands std::visit the variant base of the tree type, which is the part that holds the
  // node.
  return std::visit(
      [&](const auto& n) -> double {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, arith::Num> || std::is_same_v<T, with_expr::Num>) {
          return n.value;
        } else if constexpr (constexpr auto op = arith_op_of<T>(); op.has_value()) {
          // The left operand is evaluated first and passed first, which matters for Sub and Div.
          const double l = eval_tree(*n.left, leaf);
          return apply_arith(*op, l, eval_tree(*n.right, leaf));
        } else {
          // Only node types that are neither literal nor operator are compiled into this branch,
          // so a leaf function need accept no others.
          return leaf(n);
        }
      },
      static_cast<const typename Tree::VariantBase&>(expr));
}

// The pointer refers into the row and lasts only while that entry does.
const JsonValue* row_value(const BoundRow& row, std::string_view name) noexcept {
  auto it = row.find(name);
  return it == row.end() ? nullptr : &it->second;
}

// row[var].field when row[var] is an object holding it.
const JsonValue* row_field(const BoundRow& row, std::string_view var,
                           std::string_view field) noexcept {
  const JsonValue* v = row_value(row, var);
  return v == nullptr ? nullptr : v->find(field);
}

}  // namespace

// Strings are not parsed: a stored "7" counts as 0, the same as null or a missing field.
double json_number_or_zero(const JsonValue* v) noexcept {
  return v != nullptr && v->is_number() ? number_as_f64(*v) : 0.0;
}

// NaN and infinity have no JSON form, so they become null.
JsonValue float_or_null(double d) {
  if (!std::isfinite(d)) return JsonValue();
  return JsonValue(d);
}

// Appends in left-to-right order without clearing `out` or dropping repeats: a.x + b.y * a.x adds
// (a,x), (b,y), (a,x).
void collect_arith_fields(const ArithExpr& expr,
                          std::vector<std::pair<std::string, std::string>>& out) {
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, arith::Field>) {
          out.emplace_back(n.var, n.field);
        } else if constexpr (!std::is_same_v<T, arith::Num>) {
          collect_arith_fields(*n.left, out);
          collect_arith_fields(*n.right, out);
        }
      },
      static_cast<const ArithVariant&>(expr));
}

// Stops at the first match; an empty `names` gives false.
bool arith_mentions_any(const ArithExpr& expr, std::span<const std::string> names) noexcept {
  return std::visit(
      [&](const auto& n) -> bool {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, arith::Num>) {
          return false;
        } else if constexpr (std::is_same_v<T, arith::Field>) {
          for (const std::string& name : names)
            if (n.var == name) return true;
          return false;
        } else {
          return arith_mentions_any(*n.left, names) || arith_mentions_any(*n.right, names);
        }
      },
      static_cast<const ArithVariant&>(expr));
}

// With no x in the row's a, a.x + 3 is evaluated as 0 + 3.
double eval_row_arith(const ArithExpr& expr, const BoundRow& row) noexcept {
  return eval_tree(expr, [&](const arith::Field& f) {
    return json_number_or_zero(row_field(row, f.var, f.field));
  });
}

// A Prop leaf reads a field of a bound variable, and the other leaf kind reads a whole row entry
// by its name.
double eval_numeric_node(const WithExpr& expr, const BoundRow& row) noexcept {
  return eval_tree(expr, [&](const auto& leaf) -> double {
    using T = std::decay_t<decltype(leaf)>;
    if constexpr (std::is_same_v<T, with_expr::Prop>)
      return json_number_or_zero(row_field(row, leaf.var, leaf.field));
    else
      return json_number_or_zero(row_value(row, leaf.name));
  });
}

// A lone leaf is copied with its type kept and gives null when missing; under an operator the same
// leaf is a number or 0. With s bound to "hi", s gives "hi" but s + 1 starts from 0.
JsonValue eval_numeric_expr(const WithExpr& expr, const BoundRow& row) {
  if (const auto* p = std::get_if<with_expr::Prop>(&expr)) {
    const JsonValue* v = row_field(row, p->var, p->field);
    return v ? *v : JsonValue();
  }
  if (const auto* id = std::get_if<with_expr::Ident>(&expr)) {
    const JsonValue* v = row_value(row, id->name);
    return v ? *v : JsonValue();
  }
  return float_or_null(eval_numeric_node(expr, row));
}

// Follows variable to position, position to node id, and id to cached document; a break at any
// step gives null. The result points into `docs`, so it must not be kept past a change to that
// cache.
const JsonValue* lookup_bound_field(const HopVarIndex& hop_vars, const DocCache& docs,
                                    std::span<const uint64_t> ids, std::string_view var,
                                    std::string_view field) noexcept {
  auto pos = hop_vars.find(var);
  if (pos == hop_vars.end() || pos->second >= ids.size()) return nullptr;
  auto doc = docs.find(ids[pos->second]);
  if (doc == docs.end()) return nullptr;
  return doc->second.find(field);
}

// The counterpart of eval_row_arith for a tuple of ids, which spares building a row.
double eval_numeric_expr_bound(const ArithExpr& expr, std::span<const uint64_t> ids,
                               const HopVarIndex& hop_vars, const DocCache& docs) noexcept {
  return eval_tree(expr, [&](const arith::Field& f) {
    return json_number_or_zero(lookup_bound_field(hop_vars, docs, ids, f.var, f.field));
  });
}

double eval_numeric_expr_group(const ArithExpr& expr, const BoundRow& row) noexcept {
  return eval_tree(expr, [&](const arith::Field& f) {
    const JsonValue* v = row_value(row, f.var);
    // The row entry may be an object or a plain number. A numeric member wins; otherwise the entry
    // itself is used. With t bound to {x: 3}, t.x is 3 and t.y is 0, since the object is no
    // number; with t bound to 5, t.* is 5.
    if (f.field != "*" && v != nullptr) {
      const JsonValue* member = v->find(f.field);
      if (member != nullptr && member->is_number()) return number_as_f64(*member);
    }
    return json_number_or_zero(v);
  });
}

// Only fields of `var` are resolved; another variable or an unlisted name counts as 0. If a name
// is listed twice, the first pair is used.
double eval_arith_fields(const ArithExpr& expr, std::string_view var,
                         std::span<const std::pair<std::string, double>> fields) noexcept {
  return eval_tree(expr, [&](const arith::Field& f) {
    if (f.var != var) return 0.0;
    for (const auto& [name, value] : fields)
      if (name == f.field) return value;
    return 0.0;
  });
}

}  // namespace quvelon
