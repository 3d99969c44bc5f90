// Ranking over a BM25 index: the scores of every node sharing a term with a
// query (terms summed in query order, so that the sums are reproducible), and
// the best of them with the ties at the cut kept whole, for callers that
// order equal scores their own way.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "bm25/bm25_index.h"

namespace quvelon {

// visit(id, score) for every node sharing a term with `query`, ascending by id.
void bm25_score_each(const Bm25Index& ix, std::string_view query,
                     const std::function<void(uint64_t, double)>& visit);

// visit(id, score) for every node sharing a term with `query` whose score is
// not below `floor`, in no set order, with the score bm25_score_each gives it;
// nodes below `floor` may be visited too. The visitor may raise `floor` (a
// top-k cut), which lets the walk step over blocks of postings that cannot
// reach it.
void bm25_score_above(const Bm25Index& ix, std::string_view query, const double& floor,
                      const std::function<void(uint64_t, double)>& visit);

// The nodes `accept` takes that score above `min_score` and at least the
// `k`-th best such score: the best k with every node tied with the k-th.
// Ordered by score descending, then id ascending. Empty for k = 0.
std::vector<std::pair<uint64_t, double>> bm25_best_with_ties(
    const Bm25Index& ix, std::string_view query, uint64_t k, double min_score,
    const std::function<bool(uint64_t)>& accept);

}  // namespace quvelon
