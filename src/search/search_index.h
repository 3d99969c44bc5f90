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
// Contract. The maps are immutable once built or loaded. Writes go to a
// layer on top (`layer`): a put gives the node a new document number past
// the maps, with its keys in the layer; a put or a remove retires the node's
// earlier number. Every lookup answers over maps and layer together, less the
// retired numbers, so an index with a layer matches, document for document,
// an index built afresh (only the numbering differs). The engine rebuilds an
// index whose layer has grown, and never writes a layer to a file.
// The maps and buffers may come from search.bin unchecked: every lookup
// validates what it reads, and a damaged map, an out-of-range record or a
// bitmap that does not decode reads as "no documents". Document numbers read
// from a bitmap may therefore exceed `node_ids`; callers skip those.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"

#include <memory>

class Roaring;  // roaring/roaring.hh; include it to call the bitmap lookups

namespace quvelon {

namespace json {
class Value;
}

// Fills `texts` (one per field, in field order) with node `id`'s texts of
// the fields, an empty text for a field the document lacks or holds as no
// string; false for a node without a stored, decodable payload: what an
// index build reads.
using SearchTextsFn = std::function<bool(uint64_t id, std::vector<std::string>& texts)>;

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
// The write layer of an index (search/search_bitmaps.h).
struct SearchLayer;
// A query's lookups in one index, done once for scoring many documents
// (search/search_bitmaps.h).
struct PreparedSearch;

// The default typo budget of a term: 0 below 5 bytes, 1 up to 8, 2 from 9.
uint32_t search_typo_budget(std::string_view term);

class SearchIndex {
 public:
  // Indexes the nodes `ids` (in order; ids for which `document` answers
  // false are skipped) over `fields` of their documents. The texts are split
  // and the maps written on up to `threads` threads (bm25/term_numbering.h),
  // the index the same whatever their number.
  static SearchIndex build(const std::vector<std::string>& fields, std::span<const uint64_t> ids,
                           const SearchTextsFn& document, unsigned threads = 0);

  // Node `id` (a member) now holds `texts`, one per field of `fields` (an
  // empty text for a field it lacks); replaces its earlier document.
  void put(uint64_t id, const std::vector<std::string_view>& texts);
  // Node `id` is no longer a member.
  void remove(uint64_t id);
  // Documents written or retired since the maps were built.
  uint64_t layer_weight() const;

  static std::vector<std::string> query_terms(std::string_view query);
  std::optional<Roaring> lookup_term(std::string_view term) const;
  // term 0x00 field_ordinal -> documents, maps and layer together.
  std::optional<Roaring> lookup_field(std::string_view key) const;
  static std::optional<Roaring> lookup_tagged(SearchMapPart part, std::string_view key);
  FuzzyMatch lookup_fuzzy(std::string_view term, uint32_t distance) const;
  static std::vector<std::pair<std::string, Roaring>> stream_range(SearchMapPart part,
                                                                   std::string_view prefix);
  std::vector<uint16_t> term_buckets(const std::vector<std::string>& variants, uint32_t doc) const;
  // SEARCH_SCORE of document `doc` for `query` (0 when no term matches).
  double evaluate(std::string_view query, uint32_t doc) const;
  // The same over the query's lookups done beforehand. `prepared` must come
  // from `prepare` on this index, unchanged since.
  std::unique_ptr<PreparedSearch> prepare(std::string_view query) const;
  double evaluate(const PreparedSearch& prepared, uint32_t doc) const;

  // The node ids of the documents matching every term of `query`, each term
  // exactly or else within its typo budget (`typo`, or the default budget);
  // ascending by document number. Empty for a query without terms.
  std::vector<uint64_t> matching_ids(std::string_view query, std::optional<uint32_t> typo) const;

  std::optional<uint32_t> doc_number(uint64_t node_id) const;
  // The same, trying `hint` first without a hash lookup: a caller walking
  // the members in build order asks for the number after the last one.
  std::optional<uint32_t> doc_number(uint64_t node_id, uint32_t hint) const;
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
  std::shared_ptr<SearchLayer> layer;  // none until the first write
};

}  // namespace quvelon
