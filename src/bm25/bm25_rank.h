// Ranking over a BM25 index: the scores of every node sharing a term with a
// query (terms summed in query order, so that the sums are reproducible), and
// the best of them with the ties at the cut kept whole, for callers that
// order equal scores their own way.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "bm25/bm25_index.h"

namespace quvelon {

// A query's terms weighed against an index once, for walks over ranges of node ids. The
// walk of a range visits the nodes of that range that bm25_score_each visits, ascending by
// id, with the same scores to the bit (each document's terms summed in query order), so
// walks over consecutive ranges give bm25_score_each's visits in order, and ranges may be
// walked on different threads at once. The index must not change while the walk lives.
class Bm25TermWalk {
 public:
  Bm25TermWalk(const Bm25Index& ix, std::string_view query);
  ~Bm25TermWalk();
  Bm25TermWalk(const Bm25TermWalk&) = delete;
  Bm25TermWalk& operator=(const Bm25TermWalk&) = delete;

  // The counted (node, term) pairs of the query's terms.
  size_t pairs() const { return pairs_; }
  // At most `parts` - 1 ascending ids, none 0, that cut the ids into ranges of about equal
  // pair counts: ids below cuts[0], then [cuts[i], cuts[i + 1]), then from the last cut up.
  std::vector<uint64_t> cuts(size_t parts) const;
  // visit(id, score) for every node sharing a term with the query whose id is at least
  // `lo` and below `hi` (no upper end when `hi` is empty), ascending by id.
  void each_in(uint64_t lo, std::optional<uint64_t> hi,
               const std::function<void(uint64_t, double)>& visit) const;

 private:
  struct Weighed;
  std::vector<Weighed> weighed_;  // the terms with a counted pair, in query order
  double avg_ = 1.0;
  size_t pairs_ = 0;
};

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
