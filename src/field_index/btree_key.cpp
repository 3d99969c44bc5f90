/*
 * Orders index keys, converts them from and to JSON, and runs the in-memory index. The map in
 * `BtreeIndex` sorts with btree_key_less, so lookups, range ends and key equality follow that one
 * order. A JSON value becomes a key through field_key_from_value; add_id and remove_id then keep
 * ids under it, and the queries read them back.
 */
#include "field_index/btree_key.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace quvelon {
namespace {

// The IEEE-754 total order as a signed integer order.
int64_t total_order_key(double d) {
  int64_t bits = std::bit_cast<int64_t>(d);
  // Among negative doubles a larger magnitude has larger raw bits, so the bits below the sign are
  // flipped to reverse them. -0.0 starts as the smallest int64 and becomes -1, just below +0.0 at
  // 0.
  if (bits < 0) bits ^= std::numeric_limits<int64_t>::max();
  return bits;
}

}  // namespace

bool btree_key_less(const BtreeKey& a, const BtreeKey& b) noexcept {
  // Past this line both keys hold the same alternative, which the std::get calls below rely on: a
  // throw here would end the program.
  if (a.v.index() != b.v.index()) return a.v.index() < b.v.index();
  switch (a.kind()) {
    case BtreeKey::Kind::Null:
      return false;
    case BtreeKey::Kind::Bool:
      return !std::get<bool>(a.v) && std::get<bool>(b.v);
    case BtreeKey::Kind::Number:
      return total_order_key(std::get<double>(a.v)) < total_order_key(std::get<double>(b.v));
    case BtreeKey::Kind::Str:
      // std::string compares with char_traits<char>, which is unsigned byte order.
      return std::get<std::string>(a.v) < std::get<std::string>(b.v);
  }
  return false;
}

std::optional<BtreeKey> field_key_from_value(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null:
      return BtreeKey::null();
    case json::Kind::Bool:
      return BtreeKey::boolean(v.as_bool());
    case json::Kind::U64:
    case json::Kind::I64:
    case json::Kind::F64:
      return BtreeKey::number(*v.to_f64());
    case json::Kind::String:
      return BtreeKey::str(v.as_string());
    case json::Kind::Array:
    case json::Kind::Object:
      return std::nullopt;
  }
  return std::nullopt;
}

json::Value btree_key_to_json(const BtreeKey& k) {
  switch (k.kind()) {
    case BtreeKey::Kind::Null:
      return json::Value("Null");
    case BtreeKey::Kind::Bool:
      return json::Value::object({{"Bool", json::Value(std::get<bool>(k.v))}});
    case BtreeKey::Kind::Number: {
      const double d = std::get<double>(k.v);
      return json::Value::object({{"Number", std::isfinite(d) ? json::Value(d) : json::Value()}});
    }
    case BtreeKey::Kind::Str:
      return json::Value::object({{"Str", json::Value(std::get<std::string>(k.v))}});
  }
  return json::Value();
}

std::optional<BtreeKey> btree_key_from_json(const json::Value& v) {
  if (v.is_string()) {
    // A string key is wrapped in an object, so the text Null is stored as {"Str":"Null"} and does
    // not collide with the Null key.
    if (v.as_string() == "Null") return BtreeKey::null();
    return std::nullopt;
  }
  if (!v.is_object() || v.size() != 1) return std::nullopt;
  const auto& [name, inner] = v.as_object()[0];
  if (name == "Bool" && inner.is_bool()) return BtreeKey::boolean(inner.as_bool());
  if (name == "Number" && inner.is_number()) return BtreeKey::number(*inner.to_f64());
  if (name == "Str" && inner.is_string()) return BtreeKey::str(inner.as_string());
  return std::nullopt;
}

const std::vector<uint64_t>* BtreeIndex::query_eq(const BtreeKey& key) const {
  const auto it = entries.find(key);
  return it == entries.end() ? nullptr : &it->second;
}

std::vector<uint64_t> BtreeIndex::query_range(const KeyBound& lower, const KeyBound& upper) const {
  std::vector<uint64_t> out;
  using K = KeyBound::Kind;
  // An inverted range must not reach the iterator walk: begin past end is UB.
  if (lower.kind != K::Unbounded && upper.kind != K::Unbounded) {
    if (btree_key_less(upper.key, lower.key)) return out;
    // With 5 excluded on both sides and 5 in the map, `first` would stand after 5 and `last` at 5,
    // so the walk would begin past its end.
    if (btree_key_equal(lower.key, upper.key) &&
        (lower.kind == K::Excluded || upper.kind == K::Excluded))
      return out;
  }
  auto first = lower.kind == K::Unbounded  ? entries.begin()
               : lower.kind == K::Included ? entries.lower_bound(lower.key)
                                           : entries.upper_bound(lower.key);
  // `last` is one past the final match: with keys 1, 3, 5 an upper bound of 3 stops at 5 when
  // included and at 3 when excluded.
  auto last = upper.kind == K::Unbounded  ? entries.end()
              : upper.kind == K::Included ? entries.upper_bound(upper.key)
                                          : entries.lower_bound(upper.key);
  for (auto it = first; it != last && it != entries.end(); ++it)
    out.insert(out.end(), it->second.begin(), it->second.end());
  return out;
}

std::vector<std::pair<BtreeKey, std::vector<uint64_t>>> BtreeIndex::entries_ordered(
    bool descending) const {
  std::vector<std::pair<BtreeKey, std::vector<uint64_t>>> out(entries.begin(), entries.end());
  if (descending) std::reverse(out.begin(), out.end());
  return out;
}

void BtreeIndex::add_id(const BtreeKey& key, uint64_t id) {
  // Creates an empty list for a new key, which the push_back below fills. The search covers this
  // key's list alone, so a caller that moves an id to another key must also remove it from the old
  // one.
  auto& list = entries[key];
  if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
}

void BtreeIndex::remove_id(const BtreeKey& key, uint64_t id) {
  const auto it = entries.find(key);
  if (it == entries.end()) return;
  auto& list = it->second;
  list.erase(std::remove(list.begin(), list.end(), id), list.end());
  // An empty list left behind would make query_eq return a list where a missing key gives nullptr.
  if (list.empty()) entries.erase(it);
}

}  // namespace quvelon
