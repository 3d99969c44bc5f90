// The counting shortcuts of the MATCH stage runner: query shapes that only count walks,
// count them per node or per tuple of nodes, or aggregate one hop's edge attributes, are
// answered without binding rows (and mostly without building paths at all).
//
//   count_walks_shortcut      COUNT(*) items only: the number of walks, one object
//   edge_aggregate_shortcut   one single-step hop with an edge variable; items COUNT(*),
//                             NOW and SUM/AVG/MIN/MAX over that edge's own fields:
//                             folded over the edges leaving (entering) the start nodes
//   start_node_grouping       every GROUP BY entry names the start variable
//   end_node_grouping         every GROUP BY entry names the last hop's target
//   tuple_grouping            any other grouping the runner lets through
//
// counting_road names the one that applies (plan/road.h); each, once taken, produces the whole
// answer, cut to the query's LIMIT. The groupings read the documents of the nodes they
// group (never the field indexes, whose keys lose a number's kind). Groups come out in the
// order the walk first meets a match of each, as on every other road.
//
// Nothing is reported: missing nodes, documents, columns and indexes give 0, null or no
// entry. Counts are unsigned 64-bit sums and wrap beyond that range.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "match/row.h"
#include "plan/match_records.h"
#include "plan/road.h"
#include "util/json/value.h"

namespace quvelon {

class StoreView;

// What the runner knows of the query that the shortcut choice needs.
struct CountingFacts {
  const HopVarIndex& hop_vars;
  bool edge_var_referenced = false;    // an item, condition or grouping reads an edge variable
  bool all_conditions_on_hops = true;  // every condition's variable is a hop target
  bool keep_steps = false;             // the walk keeps the steps of repeated hops
};

// The counting road of a query of the pattern road (hops, no WITH stages), from its shape
// alone: count walks, edge aggregate, distinct end count, then the groupings, the first
// that serves it; Road::None when none does.
Road counting_road(const MatchQuery& query, const CountingFacts& facts);

// Runs the road counting_road chose and gives its whole answer.
// Only edge aggregate can decline, on a shape counting_road already ruled out; nothing
// for a road that is not a counting road.
std::optional<std::vector<JsonValue>> run_counting_road(Road road, const StoreView& engine,
                                                        const std::vector<uint64_t>& start_ids,
                                                        const MatchQuery& query,
                                                        const CountingFacts& facts);

// COUNT(DISTINCT v) and COUNT(DISTINCT v.f) items over the pattern's last node, conditions
// on that node alone: each distinct end is tested and aggregated once.
bool distinct_end_count_applies(const MatchQuery& query, const CountingFacts& facts);

// SELECT DISTINCT of fields of the pattern's last node, conditions on that node alone:
// the rows projected from the distinct ends in the order of each end's first walk, which
// are the walks' rows in walk order with repeats of a node dropped, and of those the
// first of each DISTINCT key (insert_distinct_row_key's), so the rows are already
// distinct: the driver's DISTINCT pass is not run over them. Each row carries its text
// (Hit::payload_text). Cut to the query's LIMIT after DISTINCT.
bool distinct_walk_applies(const MatchQuery& query, const CountingFacts& facts);
std::vector<ResultRow> distinct_end_rows(const StoreView& engine,
                                         const std::vector<uint64_t>& start_ids,
                                         const MatchQuery& query);

// One single-step directed hop with an edge variable; items COUNT(*), NOW and
// SUM/AVG/MIN/MAX over that edge's own fields whose names do not begin with "_".
bool edge_aggregate_applies(const MatchQuery& query);

std::vector<JsonValue> count_walks_shortcut(const StoreView& engine,
                                            const std::vector<uint64_t>& start_ids,
                                            const MatchQuery& query);

// The answer of count_walks_shortcut once the walks are counted: one object giving every
// item `total` (walk_count_object), cut to the query's LIMIT.
std::vector<JsonValue> walk_count_answer(const MatchQuery& query, uint64_t total);
JsonValue walk_count_object(const MatchQuery& query, uint64_t total);

// Whether counting_road answers `query` with count walks; the choice reads the query's
// shape only, never the start nodes.
bool counts_walks_only(const MatchQuery& query);

// Nothing when some SUM/AVG/MIN/MAX reads a variable other than the hop's edge variable
// or a field whose name begins with "_" (the general road then runs).
std::optional<std::vector<JsonValue>> edge_aggregate_shortcut(
    const StoreView& engine, const std::vector<uint64_t>& start_ids, const MatchQuery& query);

// `keep_steps` is the walk's flag for repeated hops, as the runner derives it.
std::vector<JsonValue> start_node_grouping(const StoreView& engine,
                                           const std::vector<uint64_t>& start_ids,
                                           const MatchQuery& query, const HopVarIndex& hop_vars,
                                           bool keep_steps);
std::vector<JsonValue> end_node_grouping(const StoreView& engine,
                                         const std::vector<uint64_t>& start_ids,
                                         const MatchQuery& query, const HopVarIndex& hop_vars);
std::vector<JsonValue> tuple_grouping(const StoreView& engine, const std::vector<uint64_t>& start_ids,
                                      const MatchQuery& query, const HopVarIndex& hop_vars,
                                      bool keep_steps);

}  // namespace quvelon
