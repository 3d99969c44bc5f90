// The JSON value: the in-memory form of payloads, rows, edge metadata and
// parameters, shared by every subsystem.
//
// Contract:
// - A `Value` is one of null, bool, u64, i64, f64, string, array, object
//   (`Kind`, pinned numbers). It owns everything it holds; copying is a deep
//   copy, moving is cheap (no allocation).
// - Numbers keep their kind. Non-negative integers are always `U64`; `I64` holds
//   only negative integers (the integer constructors normalise), so equal
//   integers have equal representations. `F64` holds everything else. The
//   reader gives an integer beyond the 64-bit range, and `-0`, as `F64`.
// - Strings are UTF-8 bytes in a std::string. The reader guarantees valid
//   UTF-8; values built in code are taken as given.
// - An object is a flat `std::vector<Member>` sorted by key bytes (memcmp order,
//   shorter prefix first) with unique keys, so lookup is a binary search and
//   the writer emits keys in order without sorting. Code that edits
//   `as_object()` directly must keep that invariant; `set`, `erase` and
//   `Value::object` keep it for you. When a key repeats on input, the later
//   value wins.
// - Equality is structural: same kind and equal content. U64 1 and F64 1.0 are
//   different values; NaN is unequal to itself. Callers that want numeric
//   comparison across kinds use `to_f64` or their own order.
// - Accessors `as_*` assert the kind: calling one on the wrong kind is a
//   programmer error. `find` and `get` return nullptr or null for absent keys
//   and never throw.
// - `parse` reads exactly one JSON document (whitespace around it allowed) and
//   throws `json::Error` with the reader's exact message and its position
//   (" at line {} column {}"). Nesting deeper than 127 arrays/objects is
//   refused with "recursion limit exceeded". See reader.h for reading from
//   bytes or a file, and record.h for typed records.
// - `write` appends compact JSON (no whitespace, keys in order, floats in the
//   shortest round-trip form with a fraction kept: `1.0`, non-finite as null);
//   see writer.h for the pieces.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/json/error.h"

namespace quvelon::json {

enum class Kind : uint8_t {
  Null = 0,
  Bool = 1,
  U64 = 2,
  I64 = 3,
  F64 = 4,
  String = 5,
  Array = 6,
  Object = 7,
};

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;

class Value {
 public:
  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : v_(b) {}
  Value(int i) noexcept { set_int(i); }
  Value(long i) noexcept { set_int(i); }
  Value(long long i) noexcept { set_int(i); }
  Value(unsigned u) noexcept : v_(uint64_t{u}) {}
  Value(unsigned long u) noexcept : v_(uint64_t{u}) {}
  Value(unsigned long long u) noexcept : v_(uint64_t{u}) {}
  Value(double d) noexcept : v_(d) {}
  Value(float f) noexcept : v_(double{f}) {}
  Value(std::string s) noexcept : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) noexcept : v_(std::move(a)) {}
  // Takes members in any order; sorts them by key, and keeps the later of
  // repeated keys.
  static Value object(Object members);
  static Value object(std::initializer_list<Member> members) { return object(Object(members)); }
  // Trusts `members` to be sorted and unique already (asserted in debug builds).
  static Value object_sorted(Object members);
  static Value array(Array elems = {}) { return Value(std::move(elems)); }

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_null() const noexcept { return kind() == Kind::Null; }
  bool is_bool() const noexcept { return kind() == Kind::Bool; }
  bool is_u64() const noexcept { return kind() == Kind::U64; }
  bool is_i64() const noexcept { return kind() == Kind::I64; }
  bool is_f64() const noexcept { return kind() == Kind::F64; }
  bool is_integer() const noexcept { return is_u64() || is_i64(); }
  bool is_number() const noexcept { return is_u64() || is_i64() || is_f64(); }
  bool is_string() const noexcept { return kind() == Kind::String; }
  bool is_array() const noexcept { return kind() == Kind::Array; }
  bool is_object() const noexcept { return kind() == Kind::Object; }

  bool as_bool() const { return get<bool>(); }
  uint64_t as_u64() const { return get<uint64_t>(); }
  int64_t as_i64() const { return get<int64_t>(); }
  double as_f64() const { return get<double>(); }
  const std::string& as_string() const { return get<std::string>(); }
  std::string& as_string() { return get<std::string>(); }
  const Array& as_array() const { return get<Array>(); }
  Array& as_array() { return get<Array>(); }
  const Object& as_object() const { return get<Object>(); }
  Object& as_object() { return get<Object>(); }

  // Any number as a double (u64/i64 rounded to nearest); nullopt otherwise.
  std::optional<double> to_f64() const noexcept;
  // The exact integer when this is an integer that fits; floats are not
  // converted.
  std::optional<int64_t> to_i64() const noexcept;
  std::optional<uint64_t> to_u64() const noexcept;
  // The string's bytes, or nullopt for any other kind.
  std::optional<std::string_view> to_string_view() const noexcept;

  // Element or member count of an array or object; 0 for every other kind.
  size_t size() const noexcept;

  // Object lookup by exact key bytes (binary search); nullptr when this is not
  // an object or has no such key.
  const Value* find(std::string_view key) const noexcept;
  Value* find(std::string_view key) noexcept;
  bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }
  // Like find, but gives a null value for a missing key or a non-object.
  const Value& get(std::string_view key) const noexcept;
  // Inserts or replaces, keeping the order. Turns a null into an empty object
  // first; asserts on other kinds.
  Value& set(std::string key, Value v);
  // Removes a member; false when there was none (or this is not an object).
  bool erase(std::string_view key);

  friend bool operator==(const Value& a, const Value& b) noexcept;

  // Compact JSON text of the value (writer.h).
  std::string dump() const;

  static const Value& null_value() noexcept;

 private:
  template <typename T>
  const T& get() const {
    assert(std::holds_alternative<T>(v_));
    return *std::get_if<T>(&v_);
  }
  template <typename T>
  T& get() {
    assert(std::holds_alternative<T>(v_));
    return *std::get_if<T>(&v_);
  }
  template <typename I>
  void set_int(I i) noexcept {
    if (i < 0)
      v_ = int64_t{i};
    else
      v_ = static_cast<uint64_t>(i);
  }

  std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, Array, Object> v_;
};

// Byte order of keys (memcmp, shorter prefix first): the order of objects.
inline bool key_less(std::string_view a, std::string_view b) noexcept { return a < b; }

// Reads one JSON document (whitespace around it allowed); throws json::Error.
Value parse(std::string_view text);
// Appends the compact text of `v` to `out`.
void write(std::string& out, const Value& v);
inline std::string to_string(const Value& v) {
  std::string out;
  write(out, v);
  return out;
}
inline std::string Value::dump() const { return to_string(*this); }

}  // namespace quvelon::json

namespace quvelon {
using JsonValue = json::Value;
using JsonError = json::Error;
}  // namespace quvelon
