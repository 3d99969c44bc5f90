// The GIN trigram index of one text field: trigram hash -> Roaring bitmap of
// dense document numbers, with the node id of each document number.
//
// Contract:
// - A document is a node whose text gave at least one trigram; numbers run
//   from 0 in the order of addition (at most 2^32 documents).
// - For every document and every trigram of its text, the bitmap of the
//   trigram's hash holds the document's number, and the bitmaps hold nothing
//   else. Hash collisions share a bitmap, so lookups give a superset that the
//   caller verifies.
// - Bitmaps are never run-optimised: the stored form must stay the plain
//   portable serialization.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <roaring/roaring.hh>

#include "absl/container/flat_hash_map.h"

namespace quvelon {

// FNV-1a 32-bit over the UTF-8 bytes.
uint32_t trigram_hash(std::string_view trigram);

// Padded trigrams of a field value: the lower-cased characters with one space
// on each side, every window of 3 characters; none below 3 characters.
std::vector<std::string> trigrams(std::string_view text);

class GinIndex {
 public:
  static GinIndex build(const std::vector<std::pair<uint64_t, std::string>>& documents,
                        std::string_view field);
  // Adds one node the index does not hold yet; no-op for a text without trigrams.
  void add_document(uint64_t node_id, std::string_view text);

  // Node ids of the documents whose trigram set may satisfy `distinct_trigrams`
  // (already deduplicated), ascending by document number. nullopt when the list
  // is empty: the index cannot narrow the search.
  std::optional<std::vector<uint64_t>> candidates(
      const std::vector<std::string>& distinct_trigrams) const;

  std::vector<uint64_t> node_ids;
  std::string field;
  absl::flat_hash_map<uint32_t, Roaring> trigram_bitmaps;
  uint64_t doc_count = 0;
};

}  // namespace quvelon
