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
// - Writes keep the index current without a rebuild: a node that changes or
//   goes has its document number put in `dead` (and out of `doc_of`), and a
//   changed node comes back as a new document. Lookups leave dead documents
//   out; `compact` renumbers the live ones once the dead outweigh them.
//   `doc_of` maps each node of a live document to its number.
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
  // Retires the node's document, if it has one.
  void remove_document(uint64_t node_id);
  // The node's text is now `text` (nullptr: it holds none).
  void replace_document(uint64_t node_id, const std::string* text);
  // Drops the dead documents and renumbers the live ones in their order.
  void compact();
  // True when the dead documents are many enough that `compact` pays.
  bool wants_compaction() const;
  uint64_t live_count() const { return doc_of.size(); }

  // Node ids of the live documents whose trigram set may satisfy
  // `distinct_trigrams` (already deduplicated), ascending by document number,
  // each node once. nullopt when the list is empty: the index cannot narrow
  // the search.
  std::optional<std::vector<uint64_t>> candidates(
      const std::vector<std::string>& distinct_trigrams) const;

  std::vector<uint64_t> node_ids;
  std::string field;
  absl::flat_hash_map<uint32_t, Roaring> trigram_bitmaps;
  uint64_t doc_count = 0;
  absl::flat_hash_map<uint64_t, uint32_t> doc_of;
  Roaring dead;
  bool overflowed = false;  // a document could not be numbered: lookups cannot narrow
};

}  // namespace quvelon
