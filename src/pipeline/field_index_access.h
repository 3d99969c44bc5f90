// The executor's seam to the secondary indexes: field (btree) indexes per (collection,
// field) and the trigram indexes of LIKE.
//
// The step handlers ask these questions and fall back to their scan paths whenever the
// answer is "no index". The scan paths are the reference for which ids survive: an index
// path keeps exactly the ids the scan keeps, never drops a listed node and never brings in
// one. The order may differ where the scan's order is not defined by the query:
// - filters answered from an index hand on their ids in the collection's order, as the scan
//   does (paged members first, in file order, then those of the node map);
// - an ORDER BY answered from an index gives exactly the order of the sort over the
//   documents, ties in collection order (index_order.h: the Null cell is split into absent
//   and null members, both zeros are one value, arrays and objects are placed after the
//   strings).
//
// Every index path is used only while the working list holds members of the context's
// collection alone (`CollectionContext::members_only`): a node another step brought in is
// not in the collection's index, and its own field decides for it on the scan path.
//
// The index keys a document without the field under Null, so a condition on null (x = null,
// x IN (null)) is never answered from an index: the scan tells a null value from an absent
// one. Equality of numbers is by f64 value, so a key of 0 also finds -0.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "pipeline/pipeline.h"
#include "plan/step.h"

namespace quvelon {

class IndexSet;

class LikePattern;

// True when the engine holds a field index for (collection hash, field name).
bool has_field_index(const IndexSet& engine, uint64_t collection_hash, std::string_view field);

// The nodes a trigram index of the field (GIN, else gist) offers for a LIKE pattern: a
// superset of the nodes whose field the pattern accepts, in the index's order. Nothing when
// no index of the field can narrow the pattern (like_step.cpp).
std::optional<IdList> like_candidates(const StoreView& engine, std::string_view field,
                                      const LikePattern& pattern);

// The first `n` members of the collection ordered by `field` (descending when `ascending`
// is false), from the collection's index on `field`; nothing when there is no such index.
std::optional<IdList> ordered_index_top_n(const StoreView& engine, uint64_t collection_hash,
                                          std::string_view field, bool ascending, uint64_t n);

// The ids that a field index of the collection names for one filter step (`WhereEq` with a
// value that converts to a non-null index key, the numeric ranges, `WhereIn` over such
// values), for the in-collection index path of the field predicates; nothing when the step
// has no such index. The caller keeps the listed ids that the set holds.
std::optional<absl::flat_hash_set<uint64_t>> field_index_filter_ids(const StoreView& engine,
                                                                   uint64_t collection_hash,
                                                                   const Step& step);

// `list` (members of the collection, each once) ordered by the collection's index on
// `field` (descending when `ascending` is false), for a one-key `Sort`; nothing when there
// is no such index. Every listed id is kept. When `prefix` is given only the first `prefix`
// ids of that order are returned (the later steps cut the rest).
std::optional<IdList> sort_by_field_index(const StoreView& engine, uint64_t collection_hash,
                                          std::string_view field, bool ascending,
                                          const IdList& list, std::optional<uint64_t> prefix);

// What a `Collection` step answered from the indexes in place of listing its members: the
// ids, and the positions (relative to the first step after the `Collection` step) of the
// later steps it answered, which the driver then passes over.
struct CollectionIndexAnswer {
  IdList ids;
  std::vector<size_t> answered;
};

// Tries the index paths of a `Collection` step over the steps that follow it, in their
// fixed order (multi-field numeric ranges, one indexed condition, one-key ORDER BY).
// Nothing when none applies; the step then lists the collection's members. A path only
// answers filters of the leading run of per-node filters right after the `Collection`
// step, and a `Sort` only when nothing but row-shaping steps stands between: the steps
// after them see a different list.
std::optional<CollectionIndexAnswer> answer_collection_from_indexes(
    const StoreView& engine, uint64_t collection_hash, std::span<const Step> after);

// How many leading ids of a sorted list can survive the steps `after` it: n when the next
// steps that touch the list are Take(n), or Skip(k) then Take(n) (k + n); nothing
// otherwise.
std::optional<uint64_t> surviving_prefix(std::span<const Step> after);

}  // namespace quvelon
