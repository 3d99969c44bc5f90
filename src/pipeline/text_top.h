// The top of a text ranking read from the index: a collection's pipeline that
// orders its members by a BM25 score (possibly after keeping the nodes scoring
// above a threshold on it) or by SEARCH_SCORE, best first, and keeps the first
// n, answered from the documents the query's terms reach instead of a scan
// (and a filter) and a sort of the whole collection. Only those documents can
// score above 0; when fewer than n do, the members scoring 0 follow in
// collection order.
//
// The answer is the list the scan would give: the same nodes, scores and
// order, equal scores in collection order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "plan/step.h"

namespace quvelon {

class StoreView;
class SearchPreparations;

struct Bm25TopAnswer {
  std::vector<uint64_t> ids;   // the first n of the ordered list
  std::vector<double> scores;  // their BM25 scores
  std::string field;
  std::string query;
  size_t covered = 3;  // the leading steps answered: Collection, the filters, SortByExpr
};

// For `steps` = Collection, filters, SortByExpr(BM25(f, q), DESC), then only row-shaping
// and paging steps with a Take, where the filters are at most one Bm25Filter(f, q, min)
// and any node filter steps (step_run.h `is_node_filter`), in any order: the list after
// the sort, cut to what the paging keeps (Skip not applied). Nothing when the steps have
// another shape or the field has no index.
std::optional<Bm25TopAnswer> answer_bm25_top(const StoreView& engine, std::span<const Step> steps);

enum class TextTop : uint8_t { None = 0, Bm25 = 1, Search = 2 };

// Which of the two top-n shapes the steps have, from the steps alone: answer_bm25_top or
// answer_search_score_top may still decline (no index, documents that do not decode).
TextTop text_top_shape(std::span<const Step> steps);

struct SearchTopAnswer {
  std::vector<uint64_t> ids;  // the first n of the ordered list
  size_t covered = 2;         // the leading steps answered: Collection, the filters, SortByExpr
};

// The same for `steps` = Collection, any node filter steps, SortByExpr(SEARCH_SCORE(q),
// DESC), then only row-shaping and paging steps with a Take, over the collection's search
// index; the query's lookups are taken from (and left in) `preps`. Nothing when the steps
// have another shape, the collection has no search index, or a document scores below 0 and
// the list must reach past the documents above 0.
std::optional<SearchTopAnswer> answer_search_score_top(const StoreView& engine,
                                                      std::span<const Step> steps,
                                                      SearchPreparations& preps);

// For a collection's steps `after` that begin with a SearchFilter: the members the filter
// keeps, in collection order, read from the collection's search index instead of testing
// every member. Nothing when the first step is another one, the collection has no search
// index, or the engine serves nodes from paged files: the scan answers then.
std::optional<std::vector<uint64_t>> answer_search_first(const StoreView& engine, uint64_t collection_id,
                                                         std::span<const Step> after);

}  // namespace quvelon
