// Field index keys and the in-memory btree index of one (collection, field).
//
// Contract:
// - `BtreeKey` is Null | Bool | Number | Str (pinned variant order). Its order
//   is a strict total order: by variant first (Null < Bool < Number < Str),
//   false < true, numbers by the IEEE-754 total order (so -0.0 < +0.0 and each
//   NaN bit pattern has its own place), strings byte-wise unsigned.
// - A `BtreeIndex` maps keys (ascending) to non-empty id lists; an id stands
//   at most once in a list and under at most one key; lists keep insertion
//   order. `remove_id` and `add_id` keep these invariants for the write path.
// - Lookups never fail: a missing key gives nullopt, an empty or inverted
//   range an empty list.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "util/json/value.h"

namespace quvelon {

struct BtreeKey {
  enum class Kind : uint8_t { Null = 0, Bool = 1, Number = 2, Str = 3 };
  std::variant<std::monostate, bool, double, std::string> v;

  static BtreeKey null() { return {}; }
  static BtreeKey boolean(bool b) { return {b}; }
  static BtreeKey number(double d) { return {d}; }
  static BtreeKey str(std::string s) { return {std::move(s)}; }

  Kind kind() const { return static_cast<Kind>(v.index()); }
};

// Strict weak (indeed total) order of keys; equality is "neither is less".
bool btree_key_less(const BtreeKey& a, const BtreeKey& b) noexcept;
struct BtreeKeyLess {
  bool operator()(const BtreeKey& a, const BtreeKey& b) const noexcept {
    return btree_key_less(a, b);
  }
};
inline bool btree_key_equal(const BtreeKey& a, const BtreeKey& b) noexcept {
  return !btree_key_less(a, b) && !btree_key_less(b, a);
}

// The key a value stands for: null, bool, number (integers to the nearest
// double), string; nullopt for arrays and objects.
std::optional<BtreeKey> field_key_from_value(const json::Value& v);

// JSON form of the snapshot record: "Null", {"Bool":b}, {"Number":x} (null when
// not finite), {"Str":s}.
json::Value btree_key_to_json(const BtreeKey& k);
// The inverse; nullopt for any other shape (including {"Number":null}, whose
// value was lost when written).
std::optional<BtreeKey> btree_key_from_json(const json::Value& v);

struct KeyBound {
  enum class Kind : uint8_t { Included = 0, Excluded = 1, Unbounded = 2 };
  Kind kind = Kind::Unbounded;
  BtreeKey key;

  static KeyBound included(BtreeKey k) { return {Kind::Included, std::move(k)}; }
  static KeyBound excluded(BtreeKey k) { return {Kind::Excluded, std::move(k)}; }
  static KeyBound unbounded() { return {}; }
};

// The build version the table schemas record for a btree or hash index
// ("btree:{field}"); a restore rebuilds an index recorded under another.
inline constexpr uint32_t kBtreeBuildVersion = 1;

class BtreeIndex {
 public:
  using Map = std::map<BtreeKey, std::vector<uint64_t>, BtreeKeyLess>;

  // The stored list of the key equal to `key` (a view valid until the index
  // changes), or nullptr.
  const std::vector<uint64_t>* query_eq(const BtreeKey& key) const;
  // Lists of every key within the bounds, ascending keys, each list in order.
  std::vector<uint64_t> query_range(const KeyBound& lower, const KeyBound& upper) const;
  std::vector<std::pair<BtreeKey, std::vector<uint64_t>>> entries_ordered(bool descending) const;

  // Appends `id` under `key` unless it is already there.
  void add_id(const BtreeKey& key, uint64_t id);
  // Takes every occurrence of `id` out of `key`'s list; drops the key when its
  // list becomes empty.
  void remove_id(const BtreeKey& key, uint64_t id);

  Map entries;
};

}  // namespace quvelon
