// Start nodes of a pattern, and the graph result of SELECT graph FROM MATCH (...).
//
// The graph result is one row {"edges": [...], "nodes": [...]}: every node a matched walk
// passes ({"collection", "key", "payload", "slug"}, each slug once, in first-met order) and
// every edge a step of a walk traversed ({"attrs", "from", "to", "type"}, each (from,
// type, to) once). It holds the walks that match the pattern (hop collections included)
// and pass the query's literal conditions and WHERE filters; LIMIT keeps the first start
// nodes.
#pragma once

#include <cstdint>
#include <vector>

#include "match/row.h"
#include "plan/match_records.h"

namespace quvelon {

class NodeStore;
class StoreView;

// The start node ids of a selector: the one node (when it exists), the collection's
// members in collection order, or every node.
std::vector<uint64_t> resolve_start_nodes(const NodeStore& engine, StartKind kind, uint64_t hash);

// The one row of the graph form.
std::vector<ResultRow> graph_result(const StoreView& engine, const MatchQuery& query);

}  // namespace quvelon
