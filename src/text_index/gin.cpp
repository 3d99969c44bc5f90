/*
 * Cuts text into three-character windows, hashes them and keeps a bitmap of document numbers for
 * each hash. A number is a position in `node_ids`, so that vector only grows until `compact`
 * rewrites it together with the bitmaps and `doc_of`. Removal merely marks a number in `dead`, and
 * `candidates` subtracts those marks after intersecting the bitmaps. `wants_compaction` only
 * reports; apart from `add_document` running out of numbers, starting `compact` is left to the
 * caller.
 */
#include "text_index/gin.h"

#include <unicode/utf8.h>

#include <cassert>
#include <limits>

#include "util/unicode.h"

namespace quvelon {

// These values are the directory keys in `gin.bin`, so a changed hash would no longer find stored
// trigrams. Bytes are read unsigned, because a sign-extended byte from 0x80 up would alter the
// upper bits. The product wraps modulo 2^32.
uint32_t trigram_hash(std::string_view trigram) {
  uint32_t h = 2166136261u;
  for (unsigned char c : trigram) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

// Byte offsets of each character of `s` plus the end offset.
static std::vector<size_t> char_bounds(std::string_view s) {
  std::vector<size_t> b;
  b.reserve(s.size() + 1);
  const int32_t n = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < n;) {
    b.push_back(static_cast<size_t>(i));
    U8_FWD_1(s.data(), i, n);
  }
  // The closing offset lets the last window take its end from `b[i + 3]` like the others.
  b.push_back(s.size());
  return b;
}

std::vector<std::string> trigrams(std::string_view text) {
  std::vector<std::string> out;
  const std::string lower = unicode_lower(text);
  const std::string padded = " " + lower + " ";
  const std::vector<size_t> b = char_bounds(padded);
  const size_t chars = b.size() - 1;  // padded characters
  // "ab" pads to 4 characters and gives nothing; "abc" pads to 5 and gives " ab", "abc" and "bc ".
  if (chars < 5) return out;          // fewer than 3 characters before padding
  out.reserve(chars - 2);
  for (size_t i = 0; i + 3 <= chars; ++i) out.emplace_back(padded.substr(b[i], b[i + 3] - b[i]));
  return out;
}

GinIndex GinIndex::build(const std::vector<std::pair<uint64_t, std::string>>& documents,
                         std::string_view field) {
  GinIndex ix;
  ix.field = std::string(field);
  for (const auto& [id, text] : documents) ix.add_document(id, text);
  return ix;
}

void GinIndex::add_document(uint64_t node_id, std::string_view text) {
  const std::vector<std::string> tri = trigrams(text);
  if (tri.empty()) return;
  // Document numbers are u32 in the bitmaps (the largest value is kept free).
  // A document that cannot be numbered would be missing from lookups, so the
  // index stops answering instead.
  if (node_ids.size() >= std::numeric_limits<uint32_t>::max()) compact();
  if (node_ids.size() >= std::numeric_limits<uint32_t>::max()) {
    // From here on `candidates` answers nullopt, even for trigrams it holds.
    overflowed = true;
    return;
  }
  const auto number = static_cast<uint32_t>(node_ids.size());
  node_ids.push_back(node_id);
  doc_of.insert_or_assign(node_id, number);
  // A trigram that occurs twice in the text adds the same number again, which leaves the bitmap as
  // it was.
  for (const std::string& t : tri) trigram_bitmaps[trigram_hash(t)].add(number);
  ++doc_count;
}

std::optional<std::vector<uint64_t>> GinIndex::candidates(
    const std::vector<std::string>& distinct_trigrams) const {
  // nullopt means the index cannot narrow the search, while an empty vector means that no live
  // document can match.
  if (distinct_trigrams.empty() || overflowed) return std::nullopt;
  std::vector<uint64_t> out;
  std::vector<const Roaring*> maps;
  maps.reserve(distinct_trigrams.size());
  for (const std::string& t : distinct_trigrams) {
    const auto it = trigram_bitmaps.find(trigram_hash(t));
    if (it == trigram_bitmaps.end()) return out;
    maps.push_back(&it->second);
  }
  // A copy, since the intersection below works in place and must not alter the stored bitmap.
  Roaring acc = *maps[0];
  for (size_t i = 1; i < maps.size() && !acc.isEmpty(); ++i) acc &= *maps[i];
  if (!dead.isEmpty()) acc -= dead;
  out.reserve(acc.cardinality());
  for (uint32_t d : acc)
    if (d < node_ids.size()) out.push_back(node_ids[d]);
  return out;
}

void GinIndex::remove_document(uint64_t node_id) {
  const auto it = doc_of.find(node_id);
  if (it == doc_of.end()) return;
  // The number stays set in its trigram bitmaps until `compact` filters it out.
  dead.add(it->second);
  doc_of.erase(it);
}

void GinIndex::replace_document(uint64_t node_id, const std::string* text) {
  // Must come before the add: `add_document` would overwrite the node's entry in `doc_of`, and the
  // old number could then no longer be found and marked dead.
  remove_document(node_id);
  if (text != nullptr) add_document(node_id, *text);
}

bool GinIndex::wants_compaction() const {
  const uint64_t d = dead.cardinality();
  // With 1500 live documents, 1500 dead are not enough but 1501 are; below 1024 dead the answer is
  // false however few are live.
  return d >= 1024 && d > live_count();
}

void GinIndex::compact() {
  if (dead.isEmpty()) return;
  constexpr uint32_t kGone = std::numeric_limits<uint32_t>::max();
  // Old number to new. With numbers 0 to 3 and 1 dead, it holds 0, `kGone`, 1, 2.
  std::vector<uint32_t> renumber(node_ids.size(), kGone);
  std::vector<uint64_t> kept;
  kept.reserve(doc_of.size());
  for (size_t d = 0; d < node_ids.size(); ++d) {
    if (dead.contains(static_cast<uint32_t>(d))) continue;
    renumber[d] = static_cast<uint32_t>(kept.size());
    kept.push_back(node_ids[d]);
  }
  absl::flat_hash_map<uint32_t, Roaring> fresh;
  fresh.reserve(trigram_bitmaps.size());
  std::vector<uint32_t> buf;
  for (const auto& [hash, bitmap] : trigram_bitmaps) {
    buf.clear();
    for (uint32_t d : bitmap)
      if (d < renumber.size() && renumber[d] != kGone) buf.push_back(renumber[d]);
    // A trigram held only by dead documents loses its entry, so a lookup for it ends at the failed
    // find.
    if (buf.empty()) continue;
    // Ascending in, ascending out: renumbering keeps the order.
    fresh.emplace(hash, Roaring(buf.size(), buf.data()));
  }
  trigram_bitmaps = std::move(fresh);
  node_ids = std::move(kept);
  doc_of.clear();
  doc_of.reserve(node_ids.size());
  for (size_t d = 0; d < node_ids.size(); ++d) doc_of.insert_or_assign(node_ids[d], static_cast<uint32_t>(d));
  // Until this point the count still included dead documents, as removal does not lower it.
  doc_count = node_ids.size();
  dead = Roaring();
}

}  // namespace quvelon
