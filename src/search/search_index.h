// The fuzzy search index of one collection: the terms of a declared list of
// text fields, with exact and typo-tolerant term lookup and the SEARCH_SCORE
// ranking of one document against a query.
//
// Layout. Documents are the indexed nodes, numbered densely in build order.
// Three ordered byte maps (util/byte_map.h) map keys to offsets of postings
// records in their own buffers:
//   term_map:   term                         -> term_postings
//   field_map:  term 0x00 field_ordinal:u8   -> field_postings
//   bucket_map: term 0x00 bucket:u16 (BE)    -> bucket_postings
//   record := length:u32 bitmap              (portable Roaring, no run containers)
// A term is a lower-cased alphanumeric run of at least 3 bytes; a token's
// bucket is its document-wide ordinal (over all fields, in field order) / 8,
// capped at 65535.
//
// Contract. An index is immutable once built or loaded and is replaced whole.
// The maps and buffers may come from search.bin unchecked: every lookup
// validates what it reads, and a damaged map, an out-of-range record or a
// bitmap that does not decode reads as "no documents". Document numbers read
// from a bitmap may therefore exceed `node_ids`; callers skip those.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"

class Roaring;  // roaring/roaring.hh; include it to call the bitmap lookups

namespace quvelon {

class Engine;

// Terms of a text in order with their positions (number of kept terms
// before them); repeats kept.
std::vector<std::pair<std::string, uint64_t>> search_tokenize(std::string_view text);
// text 0x00
std::string search_key(std::string_view text);
// text 0x00 tag
std::string search_key_u8(std::string_view text, uint8_t tag);
// text 0x00 tag_hi tag_lo
std::string search_key_u16(std::string_view text, uint16_t tag);

// One (map, postings buffer) pair of an index.
struct SearchMapPart {
  std::string_view map;
  std::string_view postings;
};

// The documents of the terms that a fuzzy lookup matched, and those terms
// (valid UTF-8 keys only) in ascending key order.
struct FuzzyMatch;

// The default typo budget of a term: 0 below 5 bytes, 1 up to 8, 2 from 9.
uint32_t search_typo_budget(std::string_view term);

class SearchIndex {
 public:
  // Indexes the nodes `ids` (in order; ids without a stored, decodable
  // payload are skipped) over `fields` of `engine`.
  static SearchIndex build(const std::vector<std::string>& fields, std::span<const uint64_t> ids,
                           const Engine& engine);

  static std::vector<std::string> query_terms(std::string_view query);
  std::optional<Roaring> lookup_term(std::string_view term) const;
  static std::optional<Roaring> lookup_tagged(SearchMapPart part, std::string_view key);
  FuzzyMatch lookup_fuzzy(std::string_view term, uint32_t distance) const;
  static std::vector<std::pair<std::string, Roaring>> stream_range(SearchMapPart part,
                                                                   std::string_view prefix);
  std::vector<uint16_t> term_buckets(const std::vector<std::string>& variants, uint32_t doc) const;
  // SEARCH_SCORE of document `doc` for `query` (0 when no term matches).
  double evaluate(std::string_view query, uint32_t doc) const;

  // The node ids of the documents matching every term of `query`, each term
  // exactly or else within its typo budget (`typo`, or the default budget);
  // ascending by document number. Empty for a query without terms.
  std::vector<uint64_t> matching_ids(std::string_view query, std::optional<uint32_t> typo) const;

  std::optional<uint32_t> doc_number(uint64_t node_id) const;
  // The document's token count per field, or an empty span when it has none.
  std::span<const uint16_t> token_row(uint32_t doc) const;

  SearchMapPart terms() const { return {term_map, term_postings}; }
  SearchMapPart field_part() const { return {field_map, field_postings}; }
  SearchMapPart bucket_part() const { return {bucket_map, bucket_postings}; }

  std::vector<uint64_t> node_ids;
  std::string term_map;
  std::string term_postings;
  std::string field_map;
  std::string field_postings;
  std::string bucket_map;
  std::string bucket_postings;
  std::vector<std::string> fields;
  absl::flat_hash_map<uint64_t, uint32_t> doc_of;
  // Per document, one count per field (row stride = fields.size()).
  std::vector<uint16_t> token_counts;
  uint32_t doc_count = 0;
};

}  // namespace quvelon
