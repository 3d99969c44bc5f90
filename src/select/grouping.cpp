/*
 * Takes aggregate keys apart, accumulates the values of an aggregate and tests filter steps
 * against a JSON row. find_agg_marker yields the view that parse_aggregate_key splits into a spec,
 * and an AggregateState made from a spec takes values through `add` or `add_raw` until `finish`
 * renders the result. States filled separately in deferred mode are joined through `merge` before
 * that. walk_expr_alt stands apart from this state and looks its values up by name in the row it
 * is given.
 */
#include "select/grouping.h"

#include <cmath>

#include "access/projection.h"
#include "plan/projection_key.h"
#include "scalar/value_order.h"
#include "sql/parser.h"
#include "util/unicode.h"

namespace quvelon {

// The key must start with kAggPrefix, as find_agg_marker ensures: the prefix is cut off by length
// alone, and substr throws on a shorter key.
AggregateSpec parse_aggregate_key(std::string_view key) {
  std::string_view spec = key.substr(kAggPrefix.size());
  size_t sep = spec.find(kKeySeparator);
  AggregateSpec out;
  // Upper-cased because the constructor and `finish` compare against upper-case names.
  out.function = unicode_upper(spec.substr(0, sep));
  out.argument = sep == std::string_view::npos ? "*" : std::string(spec.substr(sep + 2));
  return out;
}

// The answer is a view into `column` and lives no longer than its buffer. For an aliased column it
// starts after the alias separator.
std::optional<std::string_view> find_agg_marker(std::string_view column) noexcept {
  if (column.size() < kAsPrefix.size()) return std::nullopt;
  std::string_view cand = column;
  if (column.starts_with(kAsPrefix)) {
    size_t sep = column.find(kAliasSeparator, kAsPrefix.size());
    if (sep == std::string_view::npos) return std::nullopt;
    cand = column.substr(sep + 1);
  }
  if (cand.size() < kAggPrefix.size() || !cand.starts_with(kAggPrefix)) return std::nullopt;
  return cand;
}

AggregateState::AggregateState(const AggregateSpec& spec)
    : function(spec.function), argument(spec.argument) {
  // Whether `texts` exists is what marks a distinct count in the other methods.
  if (function == "COUNTD") texts.emplace();
}

void AggregateState::add(const JsonValue* member) {
  // Counted before any return, so a document without the member still counts for a star argument.
  ++documents;
  if (star() || member == nullptr) return;
  if (!member->is_null()) {
    ++present;
    if (texts) {
      texts->insert(member->dump());
      return;
    }
  }
  if (member->is_number()) take_number(number_as_f64(*member));
}

void AggregateState::take_number(double x) {
  // Floating-point addition depends on order: (1e16 + 1) + 1 gives 1e16, while 1e16 + (1 + 1)
  // gives 1e16 + 2. Keeping the values lets `merge` add them one by one, so joining parts in
  // document order gives the sum of a single pass.
  if (deferred) {
    pending.push_back(x);
    return;
  }
  ++numbers;
  total += x;
  if (!minimum || *minimum > x) minimum = x;
  if (!maximum || *maximum < x) maximum = x;
}

// `part` must have collected its numbers in deferred mode: its pending values are replayed, while
// its own total, count and extremes are not read.
void AggregateState::merge(AggregateState&& part) {
  documents += part.documents;
  present += part.present;
  if (texts && part.texts) {
    if (texts->empty()) texts = std::move(part.texts);
    else texts->merge(*part.texts);
  }
  for (double x : part.pending) take_number(x);
}

// The counterpart of `add` for a value already taken apart. For a distinct count, `text` must be
// spelled as `dump` would spell it, or one value would count twice when both ways are used.
void AggregateState::add_raw(std::optional<double> number, bool present_not_null,
                             std::string_view text) {
  ++documents;
  if (star() || !present_not_null) return;
  ++present;
  if (texts) {
    texts->emplace(text);
    return;
  }
  if (number) take_number(*number);
}

// Numbers still pending are not included, so a deferred state has to be merged into a non-deferred
// one first. A result that overflowed to infinity becomes a default JsonValue, as does an average
// or extreme over no numbers.
JsonValue AggregateState::finish() const {
  auto finite = [](double d) { return std::isfinite(d) ? JsonValue(d) : JsonValue(); };
  if (function == "SUM") return finite(total);
  if (function == "AVG") return numbers == 0 ? JsonValue() : finite(total / static_cast<double>(numbers));
  if (function == "MIN") return minimum ? finite(*minimum) : JsonValue();
  if (function == "MAX") return maximum ? finite(*maximum) : JsonValue();
  if (function == "COUNT") return JsonValue(star() ? documents : present);
  if (function == "COUNTD") return JsonValue(static_cast<uint64_t>(texts ? texts->size() : 0));
  return JsonValue();
}

namespace {

std::optional<JsonValue> having_value(std::string_view field, const JsonValue& row) {
  if (field.size() >= 8 && field.starts_with(kFuncPrefix)) return eval_function_key(field, row);
  if (field.starts_with(kJpTextPrefix) || field.starts_with(kJpObjPrefix))
    return eval_projection_key(field, row);
  // Anything else, aggregate keys included, is the row's member of exactly that name.
  const JsonValue* v = row.find(field);
  // An absent member gives nothing, which the tests below keep apart from a member holding null.
  if (v == nullptr) return std::nullopt;
  return *v;
}

bool both_numbers(const JsonValue& a, const JsonValue& b) {
  return a.is_number() && b.is_number();
}

template <class Cmp>
bool numeric_test(const std::optional<JsonValue>& v, double t, Cmp cmp) {
  // Absent and non-numeric values fail the comparison, so a surrounding WhereNot turns them into a
  // match.
  return v && v->is_number() && cmp(number_as_f64(*v), t);
}

}  // namespace

bool walk_expr_alt(const Step& outer, const JsonValue& row) {
  const Step* s = &outer;
  bool negate = false;
  // Nested negations are peeled off here and only their parity is kept: two cancel out.
  while (auto* n = std::get_if<step::WhereNot>(s)) {
    s = &*n->inner;
    negate = !negate;
  }
  bool r = true;
  std::visit(
      [&](const auto& st) {
        using T = std::decay_t<decltype(st)>;
        if constexpr (std::is_same_v<T, step::WhereEq>) {
          auto v = having_value(st.field, row);
          r = v && (both_numbers(*v, st.value) ? number_as_f64(*v) == number_as_f64(st.value)
                                               : strict_json_equal(*v, st.value));
        } else if constexpr (std::is_same_v<T, step::WhereNeq>) {
          auto v = having_value(st.field, row);
          // An absent field passes, which keeps this the exact opposite of WhereEq.
          r = !v || (both_numbers(*v, st.value) ? number_as_f64(*v) != number_as_f64(st.value)
                                                : !strict_json_equal(*v, st.value));
        } else if constexpr (std::is_same_v<T, step::WhereGt>) {
          r = numeric_test(having_value(st.field, row), st.bound, std::greater<>());
        } else if constexpr (std::is_same_v<T, step::WhereLt>) {
          r = numeric_test(having_value(st.field, row), st.bound, std::less<>());
        } else if constexpr (std::is_same_v<T, step::WhereGte>) {
          r = numeric_test(having_value(st.field, row), st.bound, std::greater_equal<>());
        } else if constexpr (std::is_same_v<T, step::WhereLte>) {
          r = numeric_test(having_value(st.field, row), st.bound, std::less_equal<>());
        } else if constexpr (std::is_same_v<T, step::WhereBetween>) {
          auto v = having_value(st.field, row);
          r = v && v->is_number() && number_as_f64(*v) >= st.low && number_as_f64(*v) <= st.high;
        } else if constexpr (std::is_same_v<T, step::WhereIn>) {
          auto v = having_value(st.field, row);
          r = false;
          if (v)
            for (const JsonValue& x : st.values)
              if (json_filter_equal(*v, x)) r = true;
        } else if constexpr (std::is_same_v<T, step::ArrayContains>) {
          auto v = having_value(st.field, row);
          r = false;
          if (v && v->is_array()) {
            // Starts true, so an empty list of wanted values matches any array; [1, 2, 3] passes
            // for 1 and 3 but fails for 1 and 4.
            r = true;
            for (const JsonValue& want : st.values) {
              bool found = false;
              for (const JsonValue& have : v->as_array())
                if (strict_json_equal(have, want)) found = true;
              if (!found) r = false;
            }
          }
        } else if constexpr (std::is_same_v<T, step::WhereIsNull>) {
          auto v = having_value(st.field, row);
          // An absent field is treated like null.
          if (!v) r = !st.negated;
          else r = st.negated ? !v->is_null() : v->is_null();
        } else if constexpr (std::is_same_v<T, step::WhereOr>) {
          r = false;
          // A branch holds when all its steps do, so an empty branch matches, while no branches at
          // all leaves the result false.
          for (const Pipeline& branch : st.branches) {
            bool all = true;
            for (const Step& b : branch)
              if (!walk_expr_alt(b, row)) {
                all = false;
                break;
              }
            if (all) {
              r = true;
              break;
            }
          }
        } else {
          // Other kinds of step do not filter and let the row through, though under an odd number
          // of negations they reject it.
          r = true;
        }
      },
      static_cast<const StepVariant&>(*s));
  return negate ? !r : r;
}

std::string distinct_text(const std::optional<JsonValue>& payload) {
  // A missing payload gets the text of JSON null, so the two count as one distinct value.
  return payload ? payload->dump() : std::string("null");
}

}  // namespace quvelon
