/*
 * Builds, searches and edits JSON objects held as key-sorted vectors, and converts numbers between
 * kinds without silently changing an integer. The factories establish the key order, and lookup,
 * insertion and removal all rest on it through one shared binary search. An object whose order is
 * broken therefore loses members to lookup and can gain a second copy of a key.
 */
#include "util/json/value.h"

#include <algorithm>

namespace quvelon::json {

namespace {

bool member_less(const Member& a, const Member& b) { return key_less(a.first, b.first); }

Object::const_iterator lower(const Object& o, std::string_view key) {
  return std::lower_bound(o.begin(), o.end(), key,
                          [](const Member& m, std::string_view k) { return key_less(m.first, k); });
}

}  // namespace

Value Value::object(Object members) {
  bool sorted = true;
  for (size_t i = 1; i < members.size(); ++i) {
    // Negating the strict comparison catches equal neighbours as well as misordered ones, so input
    // that skips the sort has no duplicates either.
    if (!key_less(members[i - 1].first, members[i].first)) {
      sorted = false;
      break;
    }
  }
  if (!sorted) {
    // Stable, so among equal keys the input order survives and the last one
    // of each run is the later value.
    if (members.size() <= 24) {
      // Small objects (most payloads): insertion sort, stable and without the
      // temporary buffer stable_sort allocates.
      for (size_t i = 1; i < members.size(); ++i) {
        if (!member_less(members[i], members[i - 1])) continue;
        Member m = std::move(members[i]);
        size_t j = i;
        // Shifts larger keys right until the gap fits `m`: for b, c, a at i = 2, c moves to slot
        // 2, b to slot 1, and a lands in slot 0.
        for (; j > 0 && member_less(m, members[j - 1]); --j) members[j] = std::move(members[j - 1]);
        members[j] = std::move(m);
      }
    } else {
      std::stable_sort(members.begin(), members.end(), member_less);
    }
    size_t out = 0;
    for (size_t i = 0; i < members.size(); ++i) {
      // Drops a member whose right neighbour has the same key. With a=1, a=2, b=3 the first is
      // skipped, a=2 goes to slot 0, b=3 to slot 1, and the size becomes 2.
      if (i + 1 < members.size() && members[i].first == members[i + 1].first) continue;
      // The guard avoids moving a member onto itself, which could lose its contents.
      if (out != i) members[out] = std::move(members[i]);
      ++out;
    }
    members.resize(out);
  }
  Value v;
  v.v_ = std::move(members);
  return v;
}

Value Value::object_sorted(Object members) {
#ifndef NDEBUG
  for (size_t i = 1; i < members.size(); ++i) assert(key_less(members[i - 1].first, members[i].first));
#endif
  Value v;
  v.v_ = std::move(members);
  return v;
}

std::optional<double> Value::to_f64() const noexcept {
  switch (kind()) {
    case Kind::U64: return static_cast<double>(*std::get_if<uint64_t>(&v_));
    case Kind::I64: return static_cast<double>(*std::get_if<int64_t>(&v_));
    case Kind::F64: return *std::get_if<double>(&v_);
    default: return std::nullopt;
  }
}

std::optional<int64_t> Value::to_i64() const noexcept {
  if (const auto* u = std::get_if<uint64_t>(&v_)) {
    // Checked before the cast: 9223372036854775807 converts, one more gives nullopt.
    if (*u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(*u);
  }
  if (const auto* i = std::get_if<int64_t>(&v_)) return *i;
  return std::nullopt;
}

std::optional<uint64_t> Value::to_u64() const noexcept {
  if (const auto* u = std::get_if<uint64_t>(&v_)) return *u;
  if (const auto* i = std::get_if<int64_t>(&v_)) {
    if (*i < 0) return std::nullopt;
    return static_cast<uint64_t>(*i);
  }
  return std::nullopt;
}

std::optional<std::string_view> Value::to_string_view() const noexcept {
  // The view borrows this value's string, so it must not outlive the value or a change to it.
  if (const auto* s = std::get_if<std::string>(&v_)) return std::string_view(*s);
  return std::nullopt;
}

size_t Value::size() const noexcept {
  if (const auto* a = std::get_if<Array>(&v_)) return a->size();
  if (const auto* o = std::get_if<Object>(&v_)) return o->size();
  return 0;
}

const Value* Value::find(std::string_view key) const noexcept {
  const auto* o = std::get_if<Object>(&v_);
  if (o == nullptr) return nullptr;
  auto it = lower(*o, key);
  // The search yields the first key not less than `key`, perhaps a different one: looking for b
  // among a, c stops at c.
  if (it == o->end() || it->first != key) return nullptr;
  return &it->second;
}

Value* Value::find(std::string_view key) noexcept {
  return const_cast<Value*>(static_cast<const Value*>(this)->find(key));
}

const Value& Value::get(std::string_view key) const noexcept {
  const Value* v = find(key);
  return v != nullptr ? *v : null_value();
}

Value& Value::set(std::string key, Value v) {
  if (is_null()) v_ = Object{};
  Object& o = as_object();
  // `lower` returns a const iterator; its offset from the start gives the mutable one needed
  // below.
  auto it = o.begin() + (lower(o, key) - o.cbegin());
  if (it != o.end() && it->first == key) {
    it->second = std::move(v);
    return it->second;
  }
  // Inserting shifts later members and may reallocate, so references and pointers to members
  // obtained earlier can become invalid.
  it = o.emplace(it, std::move(key), std::move(v));
  return it->second;
}

bool Value::erase(std::string_view key) {
  auto* o = std::get_if<Object>(&v_);
  if (o == nullptr) return false;
  auto it = lower(*o, key);
  if (it == o->end() || it->first != key) return false;
  o->erase(it);
  return true;
}

bool operator==(const Value& a, const Value& b) noexcept { return a.v_ == b.v_; }

const Value& Value::null_value() noexcept {
  static const Value null;
  return null;
}

}  // namespace quvelon::json
