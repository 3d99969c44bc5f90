// The comma-joined FROM of the MATCH forms:
//
//   SELECT items FROM MATCH (a)-[:t]->(b), MATCH SHORTEST (x)-[*]->(y) WHERE ...,
//                     places p WHERE ... ORDER BY key LIMIT n
//
// Every source yields its own rows (a pattern: one row per walk, binding its start and
// hop variables; a SHORTEST: its one path row, if any; a collection: one row per readable
// document, bound under its alias), each filtered by the comparisons written inside it
// (property maps, a SHORTEST's extra WHERE comparisons). The rows are combined by cross
// product in FROM order (the later sources vary fastest; a name bound by two sources keeps
// the later source's value), the combinations that fail the query's WHERE are dropped (a
// comparison with a literal, or a join condition v.f op w.g between two variables, whose
// both sides must be bound objects holding their fields), and
// every survivor is projected on its own: an aggregate sees one row, so COUNT(*) is 1.
// ORDER BY, OFFSET and LIMIT come last. A source without rows empties the answer.
//
// The product is walked one combination at a time and only the survivors' objects are
// kept, so memory follows the sources and the answer, not the product of the sources'
// row counts; without ORDER BY the walk stops once OFFSET + LIMIT objects are kept. The
// kept objects are held to the walk's memory budget (match/walk.h): past it the query
// fails with EngineError InvalidValue. Nothing else is reported; the only side effect is
// the message a SHORTEST source writes to standard error for a missing endpoint.
#pragma once

#include <cstddef>
#include <vector>

#include "match/row.h"
#include "match/walk.h"
#include "plan/match_records.h"

namespace quvelon {

class StoreView;

std::vector<ResultRow> run_multi_from_join(const StoreView& engine, const AggregateUnionQuery& query,
                                           size_t memory_budget = kWalkMemoryBudget);

}  // namespace quvelon
