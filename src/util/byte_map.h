// An immutable ordered map from byte strings to u64, kept as one byte buffer,
// with exact, range and edit-distance lookups over the buffer in place.
//
// `ByteMapBuilder` takes keys in strictly ascending byte order (unsigned
// bytes; a proper prefix sorts first) and produces the buffer. `ByteMap` is a
// view over such a buffer; it borrows the bytes, which must outlive it.
// Buffers may come from files: `ByteMap::open` checks the header, and every
// later read checks its own key span, so a damaged buffer gives wrong or
// missing answers but never a read outside it. The layout is in
// util/byte_map_format.h.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quvelon {

class ByteMapBuilder {
 public:
  // Returns false (and adds nothing) when `key` does not sort strictly after
  // the previous key.
  bool insert(std::string_view key, uint64_t value);
  // Adds every key of `part` in its order, `value_base` added to each value
  // (so parts built side by side over their own buffers join into one map);
  // false (adding nothing, `part` unchanged) when part's first key does not
  // sort strictly after the last key here. Else `part` is left empty.
  bool append(ByteMapBuilder&& part, uint64_t value_base);
  size_t size() const { return count_; }
  // The finished buffer; the builder is left empty.
  std::string finish();

 private:
  std::string entries_;
  std::string keys_;
  std::string last_;
  size_t count_ = 0;
};

class ByteMap {
 public:
  // A view over `bytes`, or nothing when the header is not that of a map or
  // the entry table does not fit.
  static std::optional<ByteMap> open(std::string_view bytes);

  uint64_t size() const { return count_; }
  std::optional<uint64_t> get(std::string_view key) const;

  // Visits (key, value) for every key >= `lower`, ascending, until `fn`
  // returns false. A damaged key ends the walk.
  void range_from(std::string_view lower,
                  const std::function<bool(std::string_view, uint64_t)>& fn) const;

  // Visits every key within `max_distance` edits of `term`, ascending. Edits
  // are insertions, deletions and substitutions of one Unicode scalar value
  // (bytes that are not UTF-8 count one each); the whole key must match.
  void fuzzy(std::string_view term, uint32_t max_distance,
             const std::function<void(std::string_view, uint64_t)>& fn) const;

 private:
  ByteMap(std::string_view keys, const char* entries, uint64_t count)
      : keys_(keys), entries_(entries), count_(count) {}
  // The key of entry i, or nothing when its span leaves the key area.
  std::optional<std::string_view> key_at(uint64_t i) const;
  uint64_t value_at(uint64_t i) const;
  // The first entry whose key is >= `key` (by binary search).
  uint64_t lower_bound(std::string_view key) const;

  std::string_view keys_;
  const char* entries_ = nullptr;
  uint64_t count_ = 0;
};

// Whether `a` and `b` are within `max_distance` edits of each other, edits
// counted as ByteMap::fuzzy counts them.
bool within_edit_distance(std::string_view a, std::string_view b, uint32_t max_distance);

}  // namespace quvelon
