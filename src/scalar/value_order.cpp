/*
 * Compares JSON values for equality, sorting and condition tests. The two row comparators walk
 * their sort keys in order, fetch each key's member from both rows through member_of, and stop at
 * the first key whose values differ. A null pointer stands for an absent value throughout.
 * order_rank places the kinds for compare_json_order and for JsonOrderKey::of alike, so a flat key
 * and the value it came from sort the same way. Nothing here keeps state between calls.
 */
#include "scalar/value_order.h"

#include <string_view>

#include "text_index/like.h"

namespace quvelon {
namespace {

// Rank of a kind in the ORDER BY order; absent is 0.
int order_rank(const JsonValue* v) noexcept {
  if (v == nullptr) return 0;
  switch (v->kind()) {
    case json::Kind::Null: return 1;
    case json::Kind::Bool: return 2;
    // The three number kinds share one rank, so an integer and a float are ordered by value and
    // not by representation.
    case json::Kind::U64:
    case json::Kind::I64:
    case json::Kind::F64: return 3;
    case json::Kind::String: return 4;
    case json::Kind::Array: return 5;
    case json::Kind::Object: return 6;
  }
  return 7;
}

// string_view compares chars as unsigned bytes, so UTF-8 text sorts by code point and "ab" comes
// before "abc".
std::weak_ordering compare_bytes(std::string_view a, std::string_view b) noexcept {
  int c = a.compare(b);
  if (c < 0) return std::weak_ordering::less;
  if (c > 0) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

const JsonValue* member_of(const JsonValue* row, std::string_view key) noexcept {
  if (row == nullptr || !row->is_object()) return nullptr;
  return row->find(key);
}

}  // namespace

bool strict_json_equal(const JsonValue& a, const JsonValue& b) noexcept {
  // Past this test both values have one kind, so the accessor picked by a's kind fits b as well.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case json::Kind::Null: return true;
    case json::Kind::Bool: return a.as_bool() == b.as_bool();
    case json::Kind::U64: return a.as_u64() == b.as_u64();
    case json::Kind::I64: return a.as_i64() == b.as_i64();
    // Plain f64 equality: NaN differs even from itself, and 0.0 equals -0.0.
    case json::Kind::F64: return a.as_f64() == b.as_f64();
    case json::Kind::String: return a.as_string() == b.as_string();
    case json::Kind::Array: {
      const auto& x = a.as_array();
      const auto& y = b.as_array();
      // The sizes must match before the loop, which indexes y by x's positions.
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (!strict_json_equal(x[i], y[i])) return false;
      return true;
    }
    case json::Kind::Object: {
      // Members are sorted and unique, so equal objects list equal members in one order.
      const auto& x = a.as_object();
      const auto& y = b.as_object();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (x[i].first != y[i].first || !strict_json_equal(x[i].second, y[i].second))
          return false;
      return true;
    }
  }
  return false;
}

bool json_filter_equal(const JsonValue& v, const JsonValue& w) noexcept {
  // Integers are rounded to f64 first, so 9007199254740993 equals 9007199254740992 here, though
  // not under strict equality.
  if (v.is_number() && w.is_number()) return number_as_f64(v) == number_as_f64(w);
  return strict_json_equal(v, w);
}

std::weak_ordering compare_json_order(const JsonValue* a, const JsonValue* b) noexcept {
  int ra = order_rank(a), rb = order_rank(b);
  if (ra != rb) return ra < rb ? std::weak_ordering::less : std::weak_ordering::greater;
  // Only absent has rank 0, so with equal ranks b is null too. Below this line neither pointer is
  // null.
  if (a == nullptr) return std::weak_ordering::equivalent;
  // Equal ranks make a's kind enough to choose the case. Two numbers may still differ in kind,
  // hence the f64 view of both.
  switch (a->kind()) {
    case json::Kind::Bool:
      if (a->as_bool() == b->as_bool()) return std::weak_ordering::equivalent;
      return a->as_bool() ? std::weak_ordering::greater : std::weak_ordering::less;
    case json::Kind::U64:
    case json::Kind::I64:
    case json::Kind::F64:
      return compare_f64_nan_last(number_as_f64(*a), number_as_f64(*b));
    case json::Kind::String:
      return compare_bytes(a->as_string(), b->as_string());
    default:
      return std::weak_ordering::equivalent;  // null, arrays, objects: one class each
  }
}

JsonOrderKey JsonOrderKey::of(const JsonValue* v) {
  JsonOrderKey k;
  k.rank = static_cast<uint8_t>(order_rank(v));
  if (v == nullptr) return k;
  switch (v->kind()) {
    case json::Kind::Bool: k.flag = v->as_bool(); break;
    case json::Kind::U64:
    case json::Kind::I64:
    case json::Kind::F64: k.number = number_as_f64(*v); break;
    // The bytes are copied into the key's own string, so the key does not depend on v staying
    // alive.
    case json::Kind::String: k.text = v->as_string(); break;
    default: break;
  }
  return k;
}

bool cmp_payloads_order_by(std::span<const step::SortKey> keys, const JsonValue* a,
                           const JsonValue* b) noexcept {
  for (const auto& k : keys) {
    std::weak_ordering o = compare_json_order(member_of(a, k.key), member_of(b, k.key));
    if (o == 0) continue;
    // Descending tests o > 0 rather than negating o < 0, and ties have already moved on to the
    // next key, so the order stays strict.
    return k.ascending ? o < 0 : o > 0;
  }
  return false;
}

bool cmp_by_display(std::span<const step::SortKey> keys, const JsonValue& a,
                    const JsonValue& b) {
  // Declared outside the loop so that later keys reuse the buffers' capacity.
  std::string ta, tb;
  for (const auto& k : keys) {
    const JsonValue* va = member_of(&a, k.key);
    const JsonValue* vb = member_of(&b, k.key);
    bool na = va != nullptr && va->is_number();
    bool nb = vb != nullptr && vb->is_number();
    std::weak_ordering o = std::weak_ordering::equivalent;
    if (na && nb) {
      o = compare_f64_nan_last(number_as_f64(*va), number_as_f64(*vb));
    } else if (na != nb) {
      o = na ? std::weak_ordering::greater : std::weak_ordering::less;
    } else {
      // An absent member leaves its text empty and so sorts first. Others sort by their first JSON
      // byte: a string's quote comes before the n of null, which comes before an object's brace.
      ta.clear();
      tb.clear();
      if (va) json::write(ta, *va);
      if (vb) json::write(tb, *vb);
      o = compare_bytes(ta, tb);
    }
    if (o == 0) continue;
    return k.ascending ? o < 0 : o > 0;
  }
  return false;
}

bool cmp_op_matches(const JsonValue& left, CmpOp op, const JsonValue& right) {
  switch (op) {
    case CmpOp::Eq:
    case CmpOp::Neq: {
      bool eq;
      if (strict_json_equal(left, right))
        eq = true;
      else if (right.is_number())
        eq = left.is_number() && number_as_f64(left) == number_as_f64(right);
      else if (left.is_string() && right.is_string())
        eq = left.as_string() == right.as_string();
      else
        eq = false;
      // Neq is the exact negation of Eq, so values of different kinds, such as "a" and 1, satisfy
      // Neq, while the four ordering operators give false for them.
      return op == CmpOp::Eq ? eq : !eq;
    }
    case CmpOp::Lt:
    case CmpOp::Gt:
    case CmpOp::Lte:
    case CmpOp::Gte: {
      // A partial ordering is needed for NaN: its result is unordered, which makes all four tests
      // below false.
      std::partial_ordering o = std::partial_ordering::unordered;
      if (right.is_number()) {
        if (!left.is_number()) return false;
        o = number_as_f64(left) <=> number_as_f64(right);
      } else if (left.is_string() && right.is_string()) {
        o = left.as_string().compare(right.as_string()) <=> 0;
      } else {
        return false;
      }
      switch (op) {
        case CmpOp::Lt: return o < 0;
        case CmpOp::Gt: return o > 0;
        case CmpOp::Lte: return o <= 0;
        default: return o >= 0;
      }
    }
    case CmpOp::ILike:
      return left.is_string() && right.is_string() &&
             ilike_match(left.as_string(), right.as_string());
  }
  return false;
}

}  // namespace quvelon
