// Ordering and comparison of JSON values for ORDER BY, filters and CASE tests.
//
// Every comparator here that a sort is given is a strict weak order, so std::sort and
// std::stable_sort never see an inconsistent order. Values that the plain comparisons leave
// unordered are placed explicitly:
//
//   compare_json_order   absent < null < bool < number < string < array < object.
//                        Within a kind: false < true; numbers by value as f64 with every
//                        NaN after every other number (NaNs equal to each other); strings
//                        by their bytes (a prefix first). All nulls are equal to each
//                        other, as are all arrays and all objects, so rows holding them
//                        keep their input order in a stable sort.
//   cmp_by_display       every non-number (absent included) before every number.
//                        Non-numbers by their compact JSON text (absent as the empty text);
//                        numbers by value as f64, NaN after every other number.
//
// Equality comes in two strengths. Strict JSON equality requires the same kind and, for
// numbers, the same representation (u64, i64 or f64) with equal values, so 1 and 1.0 differ
// (also inside arrays and objects). Filter equality (`json_filter_equal`) compares two
// top-level numbers by their f64 values and everything else strictly.
//
// `cmp_op_matches` is the CASE / MATCH test of one `CmpOp`; it never converts between
// kinds. No comparison here allocates beyond the JSON texts that `cmp_by_display` renders.
#pragma once

#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "plan/case_cond.h"
#include "plan/step.h"
#include "util/json/value.h"

namespace quvelon {

// Strict JSON equality (same kind, same number representation, recursively).
bool strict_json_equal(const JsonValue& a, const JsonValue& b) noexcept;

// Equality of the field filters: two numbers by their f64 values, anything else strictly.
bool json_filter_equal(const JsonValue& v, const JsonValue& w) noexcept;

// ORDER BY order of two optional values (nullptr = absent); see the table above.
std::weak_ordering compare_json_order(const JsonValue* a, const JsonValue* b) noexcept;

// A value's place in the order of compare_json_order, held flat for sorts that compare
// many values: its kind's rank and its bool, number (as f64) or string bytes. Two keys
// compare as the values they were made from compare.
struct JsonOrderKey {
  uint8_t rank = 0;  // absent 0, null 1, bool 2, number 3, string 4, array 5, object 6
  bool flag = false;
  double number = 0;
  std::string text;

  static JsonOrderKey of(const JsonValue* v);  // nullptr: absent
  static JsonOrderKey null_value() { return JsonOrderKey{1, false, 0, {}}; }
  static JsonOrderKey of_bool(bool b) { return JsonOrderKey{2, b, 0, {}}; }
  static JsonOrderKey of_number(double x) { return JsonOrderKey{3, false, x, {}}; }
  static JsonOrderKey of_string(std::string s) { return JsonOrderKey{4, false, 0, std::move(s)}; }
};

inline std::weak_ordering compare_order_keys(const JsonOrderKey& a,
                                             const JsonOrderKey& b) noexcept;

// True when the row payload `a` sorts strictly before `b` under `keys`. A key's value is
// the payload's top-level member of exactly that name (absent when the payload is absent,
// not an object, or lacks it); a descending key reverses the order, so absent values come
// last. Rows equal on every key are not before each other.
bool cmp_payloads_order_by(std::span<const step::SortKey> keys, const JsonValue* a,
                           const JsonValue* b) noexcept;

// The ORDER BY comparator of the grouped-index shape: true when object `a` sorts strictly
// before object `b`. See the table above for the order of one key.
bool cmp_by_display(std::span<const step::SortKey> keys, const JsonValue& a,
                    const JsonValue& b);

// The test of one CASE condition: `left` is the row's value, `right` the literal.
bool cmp_op_matches(const JsonValue& left, CmpOp op, const JsonValue& right);

// The f64 view of a number (u64 and i64 rounded to nearest); assumes is_number().
inline double number_as_f64(const JsonValue& v) noexcept {
  switch (v.kind()) {
    case json::Kind::U64: return static_cast<double>(v.as_u64());
    case json::Kind::I64: return static_cast<double>(v.as_i64());
    default: return v.as_f64();
  }
}

// Three-way order of two f64 values with every NaN after every number.
inline std::weak_ordering compare_f64_nan_last(double a, double b) noexcept {
  bool an = a != a, bn = b != b;
  if (an || bn) {
    if (an && bn) return std::weak_ordering::equivalent;
    return an ? std::weak_ordering::greater : std::weak_ordering::less;
  }
  if (a < b) return std::weak_ordering::less;
  if (b < a) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

inline std::weak_ordering compare_order_keys(const JsonOrderKey& a,
                                             const JsonOrderKey& b) noexcept {
  if (a.rank != b.rank)
    return a.rank < b.rank ? std::weak_ordering::less : std::weak_ordering::greater;
  switch (a.rank) {
    case 2:
      if (a.flag == b.flag) return std::weak_ordering::equivalent;
      return a.flag ? std::weak_ordering::greater : std::weak_ordering::less;
    case 3: return compare_f64_nan_last(a.number, b.number);
    case 4: {
      const int c = a.text.compare(b.text);
      return c < 0 ? std::weak_ordering::less
                   : c > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent;
    }
    default: return std::weak_ordering::equivalent;
  }
}

}  // namespace quvelon
