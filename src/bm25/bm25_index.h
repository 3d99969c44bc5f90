// The BM25 index of one text field: term postings in one compact buffer and
// the per-document lengths that the ranking needs, with a small write layer
// on top so that a write costs the terms of its own document.
//
// Contract:
// - `build` lays out the base: base document numbers follow ascending node
//   id, so a posting list (ascending ids) meets its documents in number
//   order; each node id appears at most once (callers pass each node once).
// - `put` and `remove` change one node's document. A changed or removed node
//   leaves its base pairs in place but no longer counts them (its document
//   number moves past `base_docs`); new text goes to the write layer. When the
//   layer outweighs a fraction of the base, the index folds both into a new
//   base. Every answer (N, df, lengths, scores, order) equals that of an index
//   built from the current documents.
// - `postings` holds one entry per base term, terms in byte order, each entry
//   starting at a multiple of 8 (zero padding):
//     entry := df:u32 (delta:varint tf:varint)*df   (node ids ascending, delta from 0)
// - `blocks` cuts every base entry into runs of `kBm25BlockPairs` pairs, each
//   with its peaks (Bm25Block): they bound every score in the run whatever N
//   and the average length have become, which lets a top-k ranking step over
//   runs that cannot reach its cut.
// - Scores use k1 = 1.2 and b = 0.75 with the idf clamped to >= 0, so every
//   score is finite and non-negative and the result order (score descending,
//   node id ascending) is total.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/btree_set.h"
#include "absl/container/flat_hash_map.h"

namespace quvelon {

struct TermSpan {
  uint64_t offset = 0;
  uint32_t length = 0;
  // The term's run in `Bm25Index::blocks`.
  uint32_t first_block = 0;
  uint32_t block_count = 0;
  // The peaks of all the term's pairs (as a block's, over the whole entry)
  // in `Bm25Index::peaks`: a ranking bounds the term without reading its
  // blocks.
  uint32_t peak_at = 0;
  uint32_t peak_count = 0;
};

// A run of up to `kBm25BlockPairs` consecutive pairs of one postings entry,
// described so that a ranking can bound the scores inside it, or step over
// it, without decoding it. Its peaks (`Bm25Index::peaks[peak_at ..
// peak_at + peak_count)`) are the pairs no other pair of the run beats on
// both tf (higher) and length (shorter): as a score rises with tf and falls
// with length, the best score in the run is a peak's, whatever N and the
// average length are.
inline constexpr uint32_t kBm25BlockPairs = 128;
struct Bm25Block {
  uint64_t id_before = 0;  // the id the block's first delta counts from
  uint64_t last_id = 0;
  uint32_t byte_at = 0;    // offset of the block's first pair from the entry's start
  uint32_t first_doc = 0;  // base document number of the block's first pair
  uint32_t peak_at = 0;
  uint32_t peak_count = 0;
};
struct Bm25Peak {
  uint32_t tf = 0;
  uint32_t dl = 0;
};

// The build version the table schemas record for a BM25 index
// ("bm25:{field}"); a restore rebuilds an index recorded under another.
inline constexpr uint32_t kBm25BuildVersion = 1;

class Bm25Index {
 public:
  static Bm25Index build(std::string_view field,
                         const std::vector<std::pair<uint64_t, std::string>>& documents);
  // The same over the nodes `ids` (each once, any order), `text(i)` giving
  // the text of ids[i]; the texts are split on up to `threads` threads
  // (bm25/term_numbering.h), the index the same whatever their number.
  static Bm25Index build(std::string_view field, std::span<const uint64_t> ids,
                         const std::function<std::string_view(size_t)>& text, unsigned threads);

  // Every node that shares a term with the query, best first.
  std::vector<std::pair<uint64_t, double>> search(std::string_view query) const;
  // The best `k` of `search(query)` among the nodes `keep` accepts, in the
  // same order.
  std::vector<std::pair<uint64_t, double>> search_top(
      std::string_view query, uint64_t k, const std::function<bool(uint64_t)>& keep) const;

  // Node `id`'s field now holds `text` (added or replaced).
  void put(uint64_t id, std::string_view text);
  // Node `id` no longer holds the field as text (nothing when it did not).
  void remove(uint64_t id);
  bool contains(uint64_t id) const { return doc_numbers.contains(id); }
  // An index with the same answers and no write layer.
  Bm25Index folded() const;
  bool has_write_layer() const { return base_docs != doc_lens.size() || live_base != base_docs; }

  std::vector<uint32_t> doc_lens;
  std::string field;
  uint64_t doc_count = 0;
  double avg_doc_len = 1.0;
  std::string postings;
  absl::flat_hash_map<std::string, TermSpan> terms;
  absl::flat_hash_map<uint64_t, uint32_t> doc_numbers;
  uint64_t total_len = 0;
  std::vector<Bm25Block> blocks;
  std::vector<Bm25Peak> peaks;

  // Write layer. Documents numbered below `base_docs` have their pairs in
  // `postings`; a base pair counts while its node's number is still below
  // `base_docs`. A written pair counts while its node's number is still `doc`.
  struct Written {
    uint64_t id;
    uint32_t tf;
    uint32_t doc;
  };
  uint64_t base_docs = 0;
  uint64_t live_base = 0;  // base documents still current
  // Per base document number: its node id (ascending) and whether its base
  // pairs still count (cleared when the node is retired).
  std::vector<uint64_t> base_ids;
  std::vector<uint8_t> base_current;
  // The base document numbers whose pairs no longer count, ascending: a
  // ranking lists them without walking `base_current`.
  absl::btree_set<uint32_t> retired_base;
  absl::flat_hash_map<std::string, std::vector<Written>> written;

 private:
  // Visits every node sharing a term with the query, ascending by id, with
  // its score (terms summed in query order).
  void score_each(std::string_view query,
                  const std::function<void(uint64_t, double)>& visit) const;
  void retire(uint64_t id);
  void maybe_fold();
};

// The first position at or after `from` whose id is not below `id` in the
// ascending `ids` (galloping, then bisecting): cheap when the answer is near.
size_t bm25_gallop(const std::vector<uint64_t>& ids, size_t from, uint64_t id);

// The (node id, tf) pairs of the entry at [offset, offset + length); empty
// when the range leaves the buffer. A varint that does not decode (cut off
// by the entry's end, overlong, or past 64 bits; util/coding.h) ends the list
// there.
std::vector<std::pair<uint64_t, uint32_t>> decode_postings(std::string_view postings,
                                                           uint64_t offset, uint32_t length);

}  // namespace quvelon
