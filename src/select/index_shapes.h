// SELECT shapes answered from field indexes instead of documents.
//
// Equality with the document road is the contract, not an approximation: every answer here
// has the rows, values, value types and order that reading the documents gives (the same
// query on a database without the index), and a shape that cannot promise that declines
// (returns nothing) before it has changed anything. The index keys decide only what they
// determine exactly; where they do not, the one member is read raw from the payload or the
// shape declines:
// - a Number key holds a double, so 5 and 5.0 share a key, integers above 2^53 share keys
//   with their neighbours, and -0.0 and 0 are two keys of one value;
// - the Null key files a missing member and a null one alike;
// - a member holding an array or an object is not filed at all.
// Number keys are the f64 views the aggregates use (integers to the nearest double, -0
// read as -0.0 by every reader), so sums, extremes and counts computed from them in the
// pipeline's id order are the document road's, bit for bit.
// Every member of the collection is taken to have a readable document (the index files
// every such member; a payload that does not decode is a damaged database).
//
// The shapes:
// - ORDER BY one indexed field with LIMIT, returning only that field, "_id", "_key" and
//   "_collection" (`rows_in_index_order`): rows built from the index walk; a payload is read
//   only for a member the key does not give exactly (an integral or zero number, a Null
//   key) and for "_id" and "_key" (stamped from the slug, unless the document brought its
//   own). Stops after LIMIT rows (distinct rows under DISTINCT).
// - GROUP BY one indexed field with COUNT, SUM, AVG, MIN and MAX over indexed fields
//   (`group_from_indexes`): groups in the order of their first id, accumulated in id order;
//   one document per group is read for its exact member. Integral Number group keys
//   decline (1 and 1.0 are two groups under one key).
// - Aggregates without GROUP BY over indexed fields (`aggregate_from_indexes`): COUNT,
//   MIN and MAX from the Null entry and the index's ends; SUM and AVG (and extremes that
//   land on a zero) summed over the pipeline's ids in order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "field_index/field_index_ref.h"
#include "plan/step.h"
#include "select/grouping.h"
#include "select/select.h"
#include "util/json/value.h"

namespace quvelon {

class StoreView;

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
std::optional<std::vector<IndexedGroup>> group_from_indexes(const StoreView& engine,
                                                            std::span<const Step> steps,
                                                            const std::string& group_field,
                                                            std::span<const AggregateSpec> specs,
                                                            std::span<const uint64_t> ids,
                                                            bool with_first_doc);

// The index of (collection, field) the shapes answer from: in paged mode only a field index
// file, which holds the paged nodes as the topology files list them (an in-memory index
// there may not).
FieldIndexRef shape_index(const StoreView& engine, uint64_t collection_hash, std::string_view field);

// The rows of a pipeline `Collection`(c), one one-key `Sort` on an indexed field, then
// `Take`, `Distinct` and `Select` steps only, whose columns are the sort field, "_id",
// "_key" and "_collection" (aliases allowed). Nothing when the pipeline has another shape
// or the index cannot give the document road's rows.
std::optional<std::vector<Hit>> rows_in_index_order(const StoreView& engine,
                                                    std::span<const Step> steps);

// Whether the steps have the shape of rows_in_index_order and the sort field its index;
// the walk may still decline on the data.
bool index_order_applies(const StoreView& engine, std::span<const Step> steps);

// The accumulators of an aggregate query without GROUP BY over `ids`. COUNT, MIN and MAX
// come from the index's Null entry and its ends without a look at each id; SUM and AVG
// from the numbers filed for the ids, added in id order.
std::optional<std::vector<AggregateState>> aggregate_from_indexes(
    const StoreView& engine, std::span<const Step> steps, std::span<const AggregateSpec> specs,
    std::span<const uint64_t> ids);

}  // namespace quvelon
