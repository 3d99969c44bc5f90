// The BM25 index of one text field: term postings in one compact buffer and
// the per-document lengths that the ranking needs.
//
// Contract:
// - Built whole by `build` and never changed afterwards; any change builds a
//   new index and replaces the old one.
// - Document numbers are positions in the build's input; each node id appears
//   at most once (callers pass each node once).
// - `postings` holds one entry per term, terms in byte order, each entry
//   starting at a multiple of 8 (zero padding):
//     entry := df:u32 (delta:varint tf:varint)*df   (node ids ascending, delta from 0)
// - Scores use k1 = 1.2 and b = 0.75 with the idf clamped to >= 0, so every
//   score is finite and non-negative and the result order (score descending,
//   node id ascending) is total.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"

namespace quvelon {

struct TermSpan {
  uint64_t offset = 0;
  uint32_t length = 0;
};

// The build version the table schemas record for a BM25 index
// ("bm25:{field}"); a restore rebuilds an index recorded under another.
inline constexpr uint32_t kBm25BuildVersion = 1;

class Bm25Index {
 public:
  static Bm25Index build(std::string_view field,
                         const std::vector<std::pair<uint64_t, std::string>>& documents);

  // Every node that shares a term with the query, best first.
  std::vector<std::pair<uint64_t, double>> search(std::string_view query) const;

  std::vector<uint32_t> doc_lens;
  std::string field;
  uint64_t doc_count = 0;
  double avg_doc_len = 1.0;
  std::string postings;
  absl::flat_hash_map<std::string, TermSpan> terms;
  absl::flat_hash_map<uint64_t, uint32_t> doc_numbers;
  uint64_t total_len = 0;
};

// The (node id, tf) pairs of the entry at [offset, offset + length); empty
// when the range leaves the buffer. A varint that does not decode (cut off
// by the entry's end, overlong, or past 64 bits; util/coding.h) ends the list
// there.
std::vector<std::pair<uint64_t, uint32_t>> decode_postings(std::string_view postings,
                                                           uint64_t offset, uint32_t length);

}  // namespace quvelon
