#include "text_index/gin.h"

#include <unicode/utf8.h>

#include <cassert>
#include <limits>

#include "bm25/tokenize.h"

namespace quvelon {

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
  b.push_back(s.size());
  return b;
}

std::vector<std::string> trigrams(std::string_view text) {
  std::vector<std::string> out;
  const std::string lower = lower_case_full(text);
  const std::string padded = " " + lower + " ";
  const std::vector<size_t> b = char_bounds(padded);
  const size_t chars = b.size() - 1;  // padded characters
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
  // Document numbers are u32 in the bitmaps; a further document cannot be
  // numbered, and silently wrapping would hand out wrong candidates.
  if (node_ids.size() > std::numeric_limits<uint32_t>::max()) return;
  const auto number = static_cast<uint32_t>(node_ids.size());
  node_ids.push_back(node_id);
  for (const std::string& t : tri) trigram_bitmaps[trigram_hash(t)].add(number);
  ++doc_count;
}

std::optional<std::vector<uint64_t>> GinIndex::candidates(
    const std::vector<std::string>& distinct_trigrams) const {
  if (distinct_trigrams.empty()) return std::nullopt;
  std::vector<uint64_t> out;
  std::vector<const Roaring*> maps;
  maps.reserve(distinct_trigrams.size());
  for (const std::string& t : distinct_trigrams) {
    const auto it = trigram_bitmaps.find(trigram_hash(t));
    if (it == trigram_bitmaps.end()) return out;
    maps.push_back(&it->second);
  }
  Roaring acc = *maps[0];
  for (size_t i = 1; i < maps.size() && !acc.isEmpty(); ++i) acc &= *maps[i];
  out.reserve(acc.cardinality());
  for (uint32_t d : acc)
    if (d < node_ids.size()) out.push_back(node_ids[d]);
  return out;
}

}  // namespace quvelon
