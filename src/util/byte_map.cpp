#include "util/byte_map.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "util/byte_map_format.h"
#include "util/coding.h"

namespace quvelon {

namespace fmt = byte_map_format;

bool ByteMapBuilder::insert(std::string_view key, uint64_t value) {
  if (count_ > 0 && !(std::string_view(last_) < key)) return false;
  keys_.append(key);
  put_u64(entries_, keys_.size());
  put_u64(entries_, value);
  last_.assign(key);
  ++count_;
  return true;
}

bool ByteMapBuilder::append(ByteMapBuilder&& part, uint64_t value_base) {
  if (part.count_ == 0) return true;
  if (count_ > 0) {
    const auto first_end = static_cast<size_t>(load_le<uint64_t>(part.entries_.data()));
    if (!(std::string_view(last_) < std::string_view(part.keys_).substr(0, first_end))) return false;
  }
  const uint64_t key_base = keys_.size();
  entries_.reserve(entries_.size() + part.entries_.size());
  for (size_t at = 0; at < part.entries_.size(); at += fmt::kEntrySize) {
    put_u64(entries_, key_base + load_le<uint64_t>(part.entries_.data() + at));
    put_u64(entries_, value_base + load_le<uint64_t>(part.entries_.data() + at + 8));
  }
  keys_.append(part.keys_);
  last_.swap(part.last_);
  count_ += part.count_;
  part = ByteMapBuilder();
  return true;
}

std::string ByteMapBuilder::finish() {
  std::string out;
  out.reserve(fmt::kHeaderSize + entries_.size() + keys_.size());
  out.append(fmt::kMagic, sizeof fmt::kMagic);
  put_u64(out, count_);
  out.append(entries_);
  out.append(keys_);
  entries_.clear();
  keys_.clear();
  last_.clear();
  count_ = 0;
  return out;
}

std::optional<ByteMap> ByteMap::open(std::string_view bytes) {
  if (bytes.size() < fmt::kHeaderSize) return std::nullopt;
  if (std::memcmp(bytes.data(), fmt::kMagic, sizeof fmt::kMagic) != 0) return std::nullopt;
  const uint64_t count = load_le<uint64_t>(bytes.data() + 4);
  const size_t room = bytes.size() - fmt::kHeaderSize;
  if (count > room / fmt::kEntrySize) return std::nullopt;
  const size_t table = static_cast<size_t>(count) * fmt::kEntrySize;
  return ByteMap(bytes.substr(fmt::kHeaderSize + table), bytes.data() + fmt::kHeaderSize, count);
}

std::optional<std::string_view> ByteMap::key_at(uint64_t i) const {
  const uint64_t end = load_le<uint64_t>(entries_ + i * fmt::kEntrySize);
  const uint64_t start = i == 0 ? 0 : load_le<uint64_t>(entries_ + (i - 1) * fmt::kEntrySize);
  if (start > end || end > keys_.size()) return std::nullopt;
  return keys_.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

uint64_t ByteMap::value_at(uint64_t i) const {
  return load_le<uint64_t>(entries_ + i * fmt::kEntrySize + 8);
}

// std::string_view compares char as unsigned bytes (char_traits<char>::compare
// is memcmp), which is the map's order.
uint64_t ByteMap::lower_bound(std::string_view key) const {
  uint64_t lo = 0, hi = count_;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    const auto k = key_at(mid);
    if (k && *k < key) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

std::optional<uint64_t> ByteMap::get(std::string_view key) const {
  const uint64_t i = lower_bound(key);
  if (i >= count_) return std::nullopt;
  const auto k = key_at(i);
  if (!k || *k != key) return std::nullopt;
  return value_at(i);
}

void ByteMap::range_from(std::string_view lower,
                         const std::function<bool(std::string_view, uint64_t)>& fn) const {
  for (uint64_t i = lower_bound(lower); i < count_; ++i) {
    const auto k = key_at(i);
    if (!k) return;
    if (!fn(*k, value_at(i))) return;
  }
}

namespace {

// One character of a key or term: a Unicode scalar value, or a lone byte that
// is not part of a well-formed sequence (given a value above U+10FFFF so that
// it equals only itself).
struct Char {
  uint32_t value;
  uint32_t length;
};

Char next_char(std::string_view s, size_t at) {
  const auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t c0 = b(at);
  const Char lone{0x110000u + c0, 1};
  if (c0 < 0x80) return {c0, 1};
  size_t n;
  uint32_t cp, min;
  if (c0 >= 0xC2 && c0 <= 0xDF) n = 2, cp = c0 & 0x1F, min = 0x80;
  else if (c0 >= 0xE0 && c0 <= 0xEF) n = 3, cp = c0 & 0x0F, min = 0x800;
  else if (c0 >= 0xF0 && c0 <= 0xF4) n = 4, cp = c0 & 0x07, min = 0x10000;
  else return lone;
  if (s.size() - at < n) return lone;
  for (size_t i = 1; i < n; ++i) {
    if ((b(at + i) & 0xC0) != 0x80) return lone;
    cp = (cp << 6) | (b(at + i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return lone;
  return {cp, static_cast<uint32_t>(n)};
}

std::vector<uint32_t> chars_of(std::string_view s) {
  std::vector<uint32_t> out;
  for (size_t at = 0; at < s.size();) {
    const Char c = next_char(s, at);
    out.push_back(c.value);
    at += c.length;
  }
  return out;
}

}  // namespace

bool within_edit_distance(std::string_view a, std::string_view b, uint32_t max_distance) {
  const std::vector<uint32_t> x = chars_of(a);
  const std::vector<uint32_t> y = chars_of(b);
  const size_t gap = x.size() > y.size() ? x.size() - y.size() : y.size() - x.size();
  if (gap > max_distance) return false;
  std::vector<uint32_t> row(y.size() + 1);
  for (size_t j = 0; j <= y.size(); ++j) row[j] = static_cast<uint32_t>(j);
  for (size_t i = 1; i <= x.size(); ++i) {
    uint32_t diag = row[0];
    row[0] = static_cast<uint32_t>(i);
    uint32_t best = row[0];
    for (size_t j = 1; j <= y.size(); ++j) {
      const uint32_t up = row[j];
      row[j] = std::min({up + 1, row[j - 1] + 1, diag + (x[i - 1] == y[j - 1] ? 0u : 1u)});
      diag = up;
      best = std::min(best, row[j]);
    }
    if (best > max_distance) return false;
  }
  return row[y.size()] <= max_distance;
}

// A walk over the sorted keys that shares the edit-distance rows of a common
// prefix between neighbouring keys, and skips every key under a prefix whose
// row already exceeds the distance (no completion can come back under it).
void ByteMap::fuzzy(std::string_view term, uint32_t max_distance,
                    const std::function<void(std::string_view, uint64_t)>& fn) const {
  std::vector<uint32_t> q;
  for (size_t at = 0; at < term.size();) {
    const Char c = next_char(term, at);
    q.push_back(c.value);
    at += c.length;
  }
  const size_t m = q.size();
  const size_t width = m + 1;
  // rows[t * width + j]: distance between the first t characters of the
  // current prefix and the first j characters of the term.
  std::vector<uint32_t> rows(width);
  for (size_t j = 0; j <= m; ++j) rows[j] = static_cast<uint32_t>(j);
  std::vector<size_t> byte_end{0};  // byte length of the prefix of depth t
  std::string_view prev;            // the key whose prefix the rows describe
  size_t valid = 0;                 // rows 0..valid describe prev's prefix

  uint64_t i = 0;
  while (i < count_) {
    const auto key_opt = key_at(i);
    if (!key_opt) return;
    const std::string_view key = *key_opt;
    // Depth (in characters) shared with the rows already computed: the
    // characters that lie wholly inside the bytes `key` shares with `prev`.
    const size_t limit = std::min(key.size(), byte_end[valid]);
    size_t common = 0;
    while (common < limit && key[common] == prev[common]) ++common;
    size_t t = 0;
    while (t < valid && byte_end[t + 1] <= common) ++t;
    bool pruned = false;
    while (byte_end[t] < key.size()) {
      const Char c = next_char(key, byte_end[t]);
      if (byte_end.size() <= t + 1) byte_end.resize(t + 2);
      byte_end[t + 1] = byte_end[t] + c.length;
      if (rows.size() < (t + 2) * width) rows.resize((t + 2) * width);
      const uint32_t* up = &rows[t * width];
      uint32_t* row = &rows[(t + 1) * width];
      row[0] = static_cast<uint32_t>(t + 1);
      uint32_t best = row[0];
      for (size_t j = 1; j <= m; ++j) {
        const uint32_t sub = up[j - 1] + (q[j - 1] == c.value ? 0u : 1u);
        row[j] = std::min({up[j] + 1, row[j - 1] + 1, sub});
        best = std::min(best, row[j]);
      }
      ++t;
      if (best > max_distance) {
        pruned = true;
        break;
      }
    }
    prev = key;
    valid = t;
    if (!pruned) {
      if (rows[t * width + m] <= max_distance) fn(key, value_at(i));
      ++i;
      continue;
    }
    // Skip every following key that starts with the pruned prefix: gallop to
    // a key past them (the skipped run is usually short), then bisect.
    const std::string_view prefix = key.substr(0, byte_end[t]);
    auto under_prefix = [&](uint64_t at) {
      const auto k = key_at(at);
      return k && k->starts_with(prefix);
    };
    uint64_t lo = i + 1, hi = count_;
    for (uint64_t step = 1; lo < count_; step *= 2) {
      const uint64_t probe = std::min(count_ - 1, lo + step - 1);
      if (!under_prefix(probe)) {
        hi = probe;
        break;
      }
      lo = probe + 1;
    }
    while (lo < hi) {
      const uint64_t mid = lo + (hi - lo) / 2;
      if (under_prefix(mid)) lo = mid + 1;
      else hi = mid;
    }
    i = lo;
  }
}

}  // namespace quvelon
