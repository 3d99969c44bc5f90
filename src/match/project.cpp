/*
 * Turns bound rows into result objects. There are two roads: project_match_rows_to_objects spreads
 * a bare variable's members straight into the object, while extend_row_object puts each item under
 * its alias and computes the common aggregates here. Both treat each row as a group of one and
 * free it once projected, so input documents and output objects do not pile up together. When two
 * items write the same key, the later one wins.
 */
#include "match/project.h"

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "match/expr_arith.h"
#include "match/expr_eval.h"
#include "scalar/timestamp.h"

namespace quvelon {

namespace {

double sum_group(const ArithExpr& arg, std::span<const BoundRow> rows) noexcept {
  double sum = 0.0;  // an empty sum is 0.0 on every road, never -0.0
  for (const BoundRow& row : rows) sum += eval_numeric_expr_group(arg, row);
  return sum;
}

// NaN values are skipped, so one of them cannot decide the result. If no value remains, acc is
// still the starting infinity when it reaches float_or_null.
JsonValue extreme_group(const ArithExpr& arg, std::span<const BoundRow> rows, bool min) {
  double acc = min ? std::numeric_limits<double>::infinity()
                   : -std::numeric_limits<double>::infinity();
  for (const BoundRow& row : rows) {
    double v = eval_numeric_expr_group(arg, row);
    if (std::isnan(v)) continue;
    if (min ? v < acc : v > acc) acc = v;
  }
  return float_or_null(acc);
}

JsonValue field_over_rows(const match_expr::Field& f, std::span<const BoundRow> rows) {
  if (rows.empty()) return JsonValue();
  const BoundRow& row0 = rows.front();
  auto it = row0.find(f.var);
  if (f.field == "*") return it == row0.end() ? JsonValue() : it->second;
  if (row0.empty() || it == row0.end()) return JsonValue();
  if (const JsonValue* member = it->second.find(f.field)) return *member;
  return it->second;
}

// Stores `entries` of a spread document into `out`, each replacing a present key.
void spread_into(JsonValue& out, const JsonValue& doc) {
  // An empty target takes the whole document in one copy; otherwise members are merged one by one.
  // With a and b present, spreading b and c replaces b and adds c.
  if (out.size() == 0) {
    out = doc;
    return;
  }
  for (const auto& [key, value] : doc.as_object()) out.set(key, value);
}

}  // namespace

JsonValue eval_item_over_rows(const MatchItem& item, std::span<const BoundRow> rows) {
  switch (item.expr.kind()) {
    case MatchExprKind::Field:
      return field_over_rows(std::get<match_expr::Field>(item.expr), rows);
    case MatchExprKind::Sum:
      return float_or_null(sum_group(std::get<match_expr::Sum>(item.expr).arg, rows));
    case MatchExprKind::Count:
      return JsonValue(static_cast<uint64_t>(rows.size()));
    case MatchExprKind::Avg: {
      // Tested first because the division below would be 0 / 0. Values 2 and 4 over two rows give
      // 6 / 2 = 3; a row counts in the divisor whatever its value.
      if (rows.empty()) return JsonValue();
      double sum = sum_group(std::get<match_expr::Avg>(item.expr).arg, rows);
      return float_or_null(sum / static_cast<double>(rows.size()));
    }
    case MatchExprKind::Min:
      return extreme_group(std::get<match_expr::Min>(item.expr).arg, rows, true);
    case MatchExprKind::Max:
      return extreme_group(std::get<match_expr::Max>(item.expr).arg, rows, false);
    case MatchExprKind::Now:
      return JsonValue(static_cast<uint64_t>(unix_now_seconds()));
    default:
      return eval_group_expr(item.expr, rows);
  }
}

// A variable item ignores name and adds nothing if the group is empty, the variable is unbound or
// its value is not an object; other items are set under name.
void project_group_column(JsonValue& out, const MatchItem& item, std::string_view name,
                          std::span<const BoundRow> rows) {
  if (const auto* v = std::get_if<match_expr::Var>(&item.expr)) {
    if (rows.empty()) return;
    auto it = rows.front().find(v->var);
    if (it != rows.front().end() && it->second.is_object()) spread_into(out, it->second);
    return;
  }
  out.set(std::string(name), eval_group_expr(item.expr, rows));
}

std::vector<JsonValue> project_match_rows_to_objects(std::vector<BoundRow> rows,
                                                     std::span<const MatchItem> items) {
  std::vector<JsonValue> out;
  out.reserve(rows.size());
  for (BoundRow& row : rows) {
    JsonValue obj = JsonValue::object({});
    for (const MatchItem& item : items)
      project_group_column(obj, item, item.alias, std::span<const BoundRow>(&row, 1));
    out.push_back(std::move(obj));
    BoundRow().swap(row);  // release the row's documents as soon as it is projected
  }
  return out;
}

// As each row is its own group, Count gives 1 and Avg the row's own value.
std::vector<JsonValue> extend_row_object(std::vector<BoundRow> rows,
                                         std::span<const MatchItem> items) {
  std::vector<JsonValue> out;
  out.reserve(rows.size());
  for (BoundRow& row : rows) {
    JsonValue obj = JsonValue::object({});
    for (const MatchItem& item : items)
      obj.set(item.alias, eval_item_over_rows(item, std::span<const BoundRow>(&row, 1)));
    out.push_back(std::move(obj));
    BoundRow().swap(row);
  }
  return out;
}

}  // namespace quvelon
