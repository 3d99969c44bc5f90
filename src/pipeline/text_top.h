// The top of a BM25 ranking read from the index: a collection's pipeline that
// keeps the nodes scoring above a threshold on a field's BM25 index, orders
// them by that same score, best first, and keeps the first n, answered by one
// ranked pass over the query terms' postings instead of a scan, a filter and
// a sort of the collection.
//
// The answer is the list the scan would give: the same nodes, scores and
// order, equal scores in collection order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "plan/step.h"

namespace quvelon {

class Engine;

struct Bm25TopAnswer {
  std::vector<uint64_t> ids;   // the first n of the ordered list
  std::vector<double> scores;  // their BM25 scores
  std::string field;
  std::string query;
};

// For `steps` = Collection, Bm25Filter(f, q, min), SortByExpr(BM25(f, q), DESC), then only
// row-shaping and paging steps with a Take: the list after the sort, cut to what the paging
// keeps (Skip not applied). Nothing when the steps have another shape or the field has no
// index.
std::optional<Bm25TopAnswer> answer_bm25_top(const Engine& engine, std::span<const Step> steps);

// For a collection's steps `after` that begin with a SearchFilter: the members the filter
// keeps, in collection order, read from the collection's search index instead of testing
// every member. Nothing when the first step is another one, the collection has no search
// index, or the engine serves nodes from paged files: the scan answers then.
std::optional<std::vector<uint64_t>> answer_search_first(const Engine& engine, uint64_t collection_id,
                                                         std::span<const Step> after);

}  // namespace quvelon
