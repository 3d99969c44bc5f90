// Grouping and aggregating from field indexes instead of documents.
//
// The select driver hands over the ids its pipeline produced; these functions produce the
// same groups and accumulators that reading each id's document would, so that the driver's
// HAVING, ordering, paging and DISTINCT run unchanged after them. Equality with the
// document road is the contract, not an approximation, so only what the keys determine
// exactly is taken from them:
// - COUNT(*), COUNT(x), MIN(x) and MAX(x) without GROUP BY: the index's Null entry (a
//   missing member and a null one alike) and its first and last numbers. A zero at an end
//   declines: its sign is the document's spelling. SUM and AVG decline: a sum's last bits
//   depend on the order the documents are added in.
// - GROUP BY g with COUNT(*) only, over the whole collection: one group per key, counted
//   by its id list, met in the order of the ids (their first documents are read for the
//   group member's exact value). A Number key that is integral declines (1 and 1.0 are
//   different groups that share a key), as does a member the index does not file.
// Every member of the collection is taken to have a readable document (the index files
// every such member; a payload that does not decode is a damaged database).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "plan/step.h"
#include "query/grouping.h"
#include "util/json/value.h"

namespace quvelon {

class Engine;

// One group as the driver builds it: the present group-key members of its first document,
// that document when asked for, and the group's accumulators.
struct IndexedGroup {
  std::vector<std::pair<std::string, JsonValue>> key_values;
  std::optional<JsonValue> first_doc;
  std::vector<AggregateState> accs;
};

// Both take the pipeline `steps` that produced `ids` and decline unless it lists members of
// its first `Collection` step only (filters and row-shaping steps after it), whose indexes
// then stand for the documents.
//
// GROUP BY `group_field` over `ids`, with one accumulator per entry of `specs`;
// `with_first_doc` asks for each group's first document (an empty object when it cannot
// be read, as the driver does).
std::optional<std::vector<IndexedGroup>> group_from_indexes(const Engine& engine,
                                                            std::span<const Step> steps,
                                                            const std::string& group_field,
                                                            std::span<const AggregateSpec> specs,
                                                            std::span<const uint64_t> ids,
                                                            bool with_first_doc);

// The accumulators of an aggregate query without GROUP BY over `ids`. COUNT, MIN and MAX
// come from the index's Null entry and its ends without a look at each id.
std::optional<std::vector<AggregateState>> aggregate_from_indexes(
    const Engine& engine, std::span<const Step> steps, std::span<const AggregateSpec> specs,
    std::span<const uint64_t> ids);

}  // namespace quvelon
