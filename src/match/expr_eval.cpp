/*
 * Turns one output item of a MATCH query and the bound rows of one group into one JSON value.
 * eval_group_expr picks the first row once through first_row, then dispatches on the kind of item:
 * aggregates walk the whole group, while field, path and age items go through row_value and
 * row_field, where a null row simply becomes a missing value. String items are built by a
 * recursion that appends to one output text. Floating-point folds end in float_or_null, so an
 * overflow to infinity or a NaN leaves as null. Nothing is kept between calls.
 */
#include "match/expr_eval.h"

#include <cmath>
#include <limits>
#include <type_traits>
#include <variant>

#include "absl/container/flat_hash_set.h"
#include "match/expr_arith.h"
#include "scalar/timestamp.h"
#include "scalar/value_order.h"
#include "util/unicode.h"

namespace quvelon {

namespace {

// row0 of a group, or nullptr when the group is empty or its first row holds nothing.
const BoundRow* first_row(std::span<const BoundRow> group) noexcept {
  // A first row without entries is folded into the empty-group case here, so the helpers below
  // need a single nullptr test for both.
  if (group.empty() || group.front().empty()) return nullptr;
  return &group.front();
}

// The result points into the row itself, so it is valid only while the row is alive and unchanged;
// copy_or_null makes the copy that leaves this file.
const JsonValue* row_value(const BoundRow* row, std::string_view name) noexcept {
  if (row == nullptr) return nullptr;
  auto it = row->find(name);
  return it == row->end() ? nullptr : &it->second;
}

const JsonValue* row_field(const BoundRow* row, std::string_view var,
                           std::string_view field) noexcept {
  const JsonValue* v = row_value(row, var);
  // An unbound variable and an absent field both end as nullptr, whereas a stored null gives a
  // real pointer. CountDistinct relies on that difference.
  return v == nullptr ? nullptr : v->find(field);
}

JsonValue copy_or_null(const JsonValue* v) { return v ? *v : JsonValue(); }

// The age of row0[var].field in whole `unit`s, truncated toward zero.
JsonValue age_in(const BoundRow* row, std::string_view var, std::string_view field,
                 int64_t unit) {
  const JsonValue* v = row_field(row, var, field);
  std::optional<int64_t> t = v ? value_to_unix_seconds(*v) : std::nullopt;
  if (!t) return JsonValue();
  int64_t diff;
  // A stored time near the ends of the i64 range would overflow the subtraction.
  if (__builtin_sub_overflow(unix_now_seconds(), *t, &diff))
    diff = *t < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  // Integer division drops the remainder toward zero: 90000 seconds are 1 day or 25 hours, and a
  // time 3600 seconds ahead of now is 0 days, not -1.
  return JsonValue(diff / unit);
}

enum class Fold { Min, Max };

// MIN or MAX of eval_row_arith over the group; NaN values are skipped.
JsonValue fold_extreme(const ArithExpr& arg, std::span<const BoundRow> group, Fold fold) {
  // Starting from the infinity that any finite value beats means no flag for the first row is
  // needed. If no row replaces it, because the group is empty or every value is NaN, float_or_null
  // turns the leftover infinity into null.
  double acc = fold == Fold::Min ? std::numeric_limits<double>::infinity()
                                 : -std::numeric_limits<double>::infinity();
  for (const BoundRow& row : group) {
    double v = eval_row_arith(arg, row);
    // Skipping is explicit so that NaN handling does not hang on the comparison below, which would
    // be false for a NaN in either direction.
    if (std::isnan(v)) continue;
    if (fold == Fold::Min ? v < acc : v > acc) acc = v;
  }
  return float_or_null(acc);
}

// A row lacking the field adds 0 but still belongs to the group, so Avg, which divides this sum by
// the group size, counts it: 10, missing and 20 average to 30 / 3 = 10.
double sum_rows(const ArithExpr& arg, std::span<const BoundRow> group) noexcept {
  double sum = 0.0;  // an empty sum is 0.0 on every road, never -0.0
  for (const BoundRow& row : group) sum += eval_row_arith(arg, row);
  return sum;
}

enum class PathFold { Avg, Sum, Min, Max, Product };

// Folds the array held by the first row alone; other rows of the group play no part. Avg divides
// by the count of numbers kept, not by the array length, so [1, "x", 3] averages to 4 / 2 = 2.
JsonValue path_fold(const BoundRow* row, std::string_view var, std::string_view field,
                    PathFold fold) {
  std::vector<double> values = collect_path_values(row, var, field);
  // This return also protects the code below: front() needs an element, and Avg would otherwise
  // divide by zero.
  if (values.empty()) return JsonValue();
  double acc;
  switch (fold) {
    case PathFold::Avg:
    case PathFold::Sum:
      acc = 0.0;
      for (double v : values) acc += v;
      if (fold == PathFold::Avg) acc /= static_cast<double>(values.size());
      break;
    case PathFold::Min:
      acc = values.front();
      for (double v : values) acc = std::fmin(acc, v);
      break;
    case PathFold::Max:
      acc = values.front();
      for (double v : values) acc = std::fmax(acc, v);
      break;
    case PathFold::Product:
      acc = 1.0;
      for (double v : values) acc *= v;
      break;
  }
  return float_or_null(acc);
}

JsonValue path_end(const BoundRow* row, std::string_view var, std::string_view field,
                   bool last) {
  const JsonValue* v = row_field(row, var, field);
  // The emptiness test must precede front() and back(), which are undefined on an empty array. The
  // element is copied whatever its kind, unlike in path_fold, which sees numbers only.
  if (v == nullptr || !v->is_array() || v->as_array().empty()) return JsonValue();
  return last ? v->as_array().back() : v->as_array().front();
}

JsonValue eval_case(const PlainCase& c, std::span<const BoundRow> group) {
  // An empty group takes the ELSE value without testing any branch. A group whose first row has no
  // entries goes on instead: its subjects are null, and a branch may still match null.
  if (group.empty()) return c.else_val;
  const BoundRow* row = first_row(group);
  // Branches are tried in written order and the first match returns, so overlapping tests depend
  // on that order.
  for (const CaseBranch& b : c.branches) {
    const JsonValue* subject = row_field(row, b.cond.var, b.cond.field);
    if (cmp_op_matches(subject ? *subject : JsonValue::null_value(), b.cond.op, b.cond.val))
      return b.then;
  }
  return c.else_val;
}

std::string_view path_fn_key(PathFnKind f) noexcept {
  switch (f) {
    case PathFnKind::Length: return "length";
    case PathFnKind::Nodes: return "nodes";
    case PathFnKind::Relationships: return "relationships";
  }
  return "length";
}

void append_value_text(std::string& out, const JsonValue* v) {
  if (v == nullptr || v->is_null()) return;
  if (v->is_string())
    out += v->as_string();
  else
    json::write(out, *v);
}

// Declared ahead because string_of and append_string_expr call each other.
void append_string_expr(std::string& out, const StrExpr& expr, const BoundRow& row);

std::string string_of(const StrExpr& expr, const BoundRow& row) {
  std::string s;
  append_string_expr(s, expr, row);
  return s;
}

// Appends to whatever the caller has already collected, so Concat needs no temporary strings.
// Parts whose own text must be examined or changed first are rendered separately through
// string_of.
void append_string_expr(std::string& out, const StrExpr& expr, const BoundRow& row) {
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, str_expr::Field>) {
          append_value_text(out, row_field(&row, n.var, n.field));
        } else if constexpr (std::is_same_v<T, str_expr::Lit>) {
          out += n.text;
        } else if constexpr (std::is_same_v<T, str_expr::Concat>) {
          for (const StrExpr& part : n.parts) append_string_expr(out, part, row);
        } else if constexpr (std::is_same_v<T, str_expr::ConcatWs>) {
          // The flag belongs to this node. Testing whether out is empty would go wrong inside a
          // Concat, where out may already hold text from an earlier part.
          bool first = true;
          for (const StrExpr& part : n.parts) {
            std::string s = string_of(part, row);
            // An empty part loses its separator too: "a", "" and "b" joined by "-" give "a-b".
            // Leaving first untouched keeps a leading empty part from producing a leading
            // separator.
            if (s.empty()) continue;
            if (!first) out += n.sep;
            out += s;
            first = false;
          }
        } else if constexpr (std::is_same_v<T, str_expr::Lower>) {
          // The argument gets its own string, so text already in out keeps its case.
          out += unicode_lower(string_of(*n.arg, row));
        } else {
          // Makes a newly added kind of string expression a compile error instead of treating it
          // as Coalesce.
          static_assert(std::is_same_v<T, str_expr::Coalesce>);
          for (const StrExpr& part : n.parts) {
            std::string s = string_of(part, row);
            if (!s.empty()) {
              out += s;
              // Leaves only the visitor of this node; an enclosing Concat carries on with its next
              // part.
              return;
            }
          }
        }
      },
      static_cast<const StrExprVariant&>(expr));
}

// Midnight UTC of a 10-byte "y-m-d" text with signed integer pieces, by the day-number
// formula of the proleptic Gregorian calendar (month and day not range-checked).
std::optional<int64_t> loose_date_seconds(std::string_view s) noexcept {
  if (s.size() != 10) return std::nullopt;
  int64_t part[3];
  size_t count = 0, start = 0;
  // Runs one step past the last byte so that the end of the text closes the final piece just as a
  // "-" closes the others.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i < s.size() && s[i] != '-') continue;
    // Refuses a fourth piece before it could be written past the end of part.
    if (count == 3) return std::nullopt;
    std::string_view piece = s.substr(start, i - start);
    size_t p = 0;
    bool neg = false;
    if (p < piece.size() && (piece[p] == '+' || piece[p] == '-')) neg = piece[p++] == '-';
    // Rejects a piece with no digits, such as the one between two adjacent dashes or a lone "+".
    if (p == piece.size()) return std::nullopt;
    int64_t v = 0;
    for (; p < piece.size(); ++p) {
      if (piece[p] < '0' || piece[p] > '9') return std::nullopt;
      v = v * 10 + (piece[p] - '0');  // at most 10 digits: no overflow
    }
    part[count++] = neg ? -v : v;
    start = i + 1;
  }
  if (count != 3) return std::nullopt;
  const int64_t year = part[0], month = part[1], day = part[2];
  // January and February count as months of the previous year, which puts the leap day at the end
  // of the counted year: (1 - 14) / 12 is -1, while (3 - 14) / 12 truncates to 0.
  const int64_t a = year + (month - 14) / 12;
  const int64_t day_number = (1461 * a + 7012800) / 4 + day +
                             (367 * ((month - 14) % 12) + 4404) / 12 -
                             (3 * ((a + 4900) / 100)) / 4;
  // The constant is 2472663 * 86400, where 2472663 is what the formula yields for 1970-01-01:
  // 2472377 + 1 + 336 - 51. That date therefore maps to 0, and "2024-01-32" maps to 1706745600,
  // midnight of 1 February.
  return day_number * 86400 - 213638083200;
}

}  // namespace

std::optional<int64_t> value_to_unix_seconds(const JsonValue& value) noexcept {
  if (value.is_number()) return parse_timestamp_text(value);
  if (!value.is_string()) return std::nullopt;
  // The strict formats go first; the loose split is a fallback for texts they reject.
  if (auto t = parse_timestamp_text(value)) return t;
  return loose_date_seconds(value.as_string());
}

std::vector<double> collect_path_values(const BoundRow* first, std::string_view var,
                                        std::string_view field) {
  std::vector<double> out;
  if (first == nullptr || first->empty()) return out;
  const JsonValue* v = row_field(first, var, field);
  if (v == nullptr || !v->is_array()) return out;
  // Reserves for the full array length, an upper bound, since elements that are not numbers are
  // dropped.
  out.reserve(v->as_array().size());
  for (const JsonValue& e : v->as_array())
    if (e.is_number()) out.push_back(number_as_f64(e));
  return out;
}

std::string eval_string_expr(const StrExpr& expr, const BoundRow& row) {
  return string_of(expr, row);
}

// The branches are chosen at compile time per alternative, and the closing static_assert stops the
// build when a new kind of item is added without a branch.
JsonValue eval_group_expr(const MatchExpr& expr, std::span<const BoundRow> group) {
  const BoundRow* row0 = first_row(group);
  return std::visit(
      [&](const auto& n) -> JsonValue {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, match_expr::Field>) {
          // A bare v names the bound value as a whole.
          if (n.field == "*") return copy_or_null(row_value(row0, n.var));
          return copy_or_null(row_field(row0, n.var, n.field));
        } else if constexpr (std::is_same_v<T, match_expr::Var>) {
          return copy_or_null(row_value(row0, n.var));
        } else if constexpr (std::is_same_v<T, match_expr::CountDistinct>) {
          // Values are compared by their JSON text. Rows holding 5, 5 and nothing count as 1.
          absl::flat_hash_set<std::string> seen;
          // COUNT(DISTINCT v) counts the distinct values bound to v themselves.
          const bool whole = n.field == "*";
          for (const BoundRow& row : group) {
            const JsonValue* v =
                whole ? row_value(&row, n.var) : row_field(&row, n.var, n.field);
            if (v != nullptr) seen.insert(json::to_string(*v));
          }
          return JsonValue(static_cast<uint64_t>(seen.size()));
        } else if constexpr (std::is_same_v<T, match_expr::Count>) {
          return JsonValue(static_cast<uint64_t>(group.size()));
        } else if constexpr (std::is_same_v<T, match_expr::Sum>) {
          return float_or_null(sum_rows(n.arg, group));
        } else if constexpr (std::is_same_v<T, match_expr::Avg>) {
          // Avoids 0 / 0; Sum has no such guard, so it gives 0 for an empty group where Avg gives
          // null.
          if (group.empty()) return JsonValue();
          return float_or_null(sum_rows(n.arg, group) / static_cast<double>(group.size()));
        } else if constexpr (std::is_same_v<T, match_expr::Min>) {
          return fold_extreme(n.arg, group, Fold::Min);
        } else if constexpr (std::is_same_v<T, match_expr::Max>) {
          return fold_extreme(n.arg, group, Fold::Max);
        } else if constexpr (std::is_same_v<T, match_expr::PathAvg>) {
          return path_fold(row0, n.var, n.field, PathFold::Avg);
        } else if constexpr (std::is_same_v<T, match_expr::PathSum>) {
          return path_fold(row0, n.var, n.field, PathFold::Sum);
        } else if constexpr (std::is_same_v<T, match_expr::PathMin>) {
          return path_fold(row0, n.var, n.field, PathFold::Min);
        } else if constexpr (std::is_same_v<T, match_expr::PathMax>) {
          return path_fold(row0, n.var, n.field, PathFold::Max);
        } else if constexpr (std::is_same_v<T, match_expr::PathProduct>) {
          return path_fold(row0, n.var, n.field, PathFold::Product);
        } else if constexpr (std::is_same_v<T, match_expr::PathFirst>) {
          return path_end(row0, n.var, n.field, false);
        } else if constexpr (std::is_same_v<T, match_expr::PathLast>) {
          return path_end(row0, n.var, n.field, true);
        } else if constexpr (std::is_same_v<T, match_expr::Case>) {
          return eval_case(n.c, group);
        } else if constexpr (std::is_same_v<T, match_expr::AgeDays>) {
          return age_in(row0, n.var, n.field, 86400);
        } else if constexpr (std::is_same_v<T, match_expr::AgeHours>) {
          return age_in(row0, n.var, n.field, 3600);
        } else if constexpr (std::is_same_v<T, match_expr::Now>) {
          return JsonValue(static_cast<uint64_t>(unix_now_seconds()));
        } else if constexpr (std::is_same_v<T, match_expr::JsonArrayLength>) {
          const JsonValue* v = row_field(row0, n.var, n.field);
          if (v == nullptr || !v->is_array()) return JsonValue();
          return JsonValue(static_cast<uint64_t>(v->as_array().size()));
        } else if constexpr (std::is_same_v<T, match_expr::PathFn>) {
          return copy_or_null(row_field(row0, n.var, path_fn_key(n.func)));
        } else {
          static_assert(std::is_same_v<T, match_expr::Str>);
          // Tests the group rather than row0, so a first row without entries still yields text,
          // for example that of a literal.
          if (group.empty()) return JsonValue();
          return JsonValue(eval_string_expr(n.expr, group.front()));
        }
      },
      static_cast<const MatchExprVariant&>(expr));
}

bool hop_vars_referenced(const MatchQuery& query) noexcept {
  for (const PatternHop& hop : query.hops) {
    // Hops of depth 1 are passed over even when their variable is read, so false does not mean
    // that no edge variable is used.
    if (hop.max_hops < 2 || !hop.edge_var) continue;
    const std::string& name = *hop.edge_var;
    for (const MatchItem& item : query.returns)
      if (expr_mentions_var(item.expr, name)) return true;
    for (const FieldCond& c : query.conditions)
      if (c.var == name) return true;
    if (query.group_by)
      for (const auto& [var, field] : *query.group_by)
        if (var == name) return true;
    if (query.order_key) {
      std::string_view key = *query.order_key;
      // Without a dot, find gives npos and substr keeps the whole key, so both "r" and "r.w" match
      // the variable r.
      if (key.substr(0, key.find('.')) == name) return true;
    }
  }
  return false;
}

}  // namespace quvelon
