// The executor's seam to the secondary indexes: field (btree) indexes per (collection,
// field) and the trigram indexes of LIKE.
//
// The step handlers ask these questions and fall back to their scan paths whenever the
// answer is "no index". The scan paths are the reference: whatever an index path returns
// must equal what the scan returns for the same steps, including documents that lack the
// field (they sort where absent values sort) and nodes of other collections that a
// traversal brought in. Until the index subsystem provides the indexes, every answer here
// is "no index" and every step runs its scan path.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "plan/step.h"
#include "query/pipeline.h"

namespace quvelon {

// True when the engine holds a field index for (collection hash, field name).
bool has_field_index(const Engine& engine, uint64_t collection_hash, std::string_view field);

// True when the field has a GIN or gist trigram index, which lets a `Like` step select
// from the whole database.
bool has_trigram_index(const Engine& engine, std::string_view field);

// The first `n` members of the collection ordered by `field` (descending when `ascending`
// is false), from the collection's index on `field`; nothing when there is no such index.
// The answer must equal the stable value sort of the collection's members followed by
// Take(n): members that lack the field, or whose value the index does not hold, sort where
// absent values sort (first ascending, last descending).
std::optional<IdList> ordered_index_top_n(const Engine& engine, uint64_t collection_hash,
                                          std::string_view field, bool ascending, uint64_t n);

// The ids that a field index of the collection names for one filter step (`WhereEq` with a
// value that converts to an index key, the numeric ranges, `WhereIn`), for the in-collection
// index path of the field predicates; nothing when the step has no such index. The caller
// keeps the listed ids that the set holds.
std::optional<absl::flat_hash_set<uint64_t>> field_index_filter_ids(const Engine& engine,
                                                                   uint64_t collection_hash,
                                                                   const Step& step);

// `list` ordered by the collection's index on `field` (descending when `ascending` is
// false), for a one-key `Sort` inside a collection; nothing when there is no such index.
// The result must equal the stable value sort of `list`: every listed id kept (duplicates
// included), ids without the field where absent values sort. When `prefix` is given only
// the first `prefix` ids of that order are needed.
std::optional<IdList> sort_by_field_index(const Engine& engine, uint64_t collection_hash,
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
// fixed order (nearest-first search, multi-field ranges, one indexed condition, one-key
// ORDER BY). Nothing when none applies; the step then lists the collection's members.
// A path may only answer filter steps that directly follow the `Collection` step: its walk
// stops at the first step that is not a per-node filter (a traversal, a set step, a sort,
// Skip, Take, another source), because the steps after it see a different list. The answer
// plus the steps left to run must give exactly what listing the members and running every
// step gives, and the answered positions must be filters of that leading run.
std::optional<CollectionIndexAnswer> answer_collection_from_indexes(
    const Engine& engine, uint64_t collection_hash, std::span<const Step> after);

}  // namespace quvelon
