// MATCH SHORTEST: one shortest path between two nodes named by their slugs.
//
// The search is breadth-first from the start node over the hop the query wrote: its edge
// type (0: every type), its direction (out-edges; in-edges for <-[]-; both for -[]-) and
// its depth bounds. Below the minimum depth a walk may pass a node again (as the hop walk
// does) but never steps straight back over an undirected edge; from the minimum on, each
// node is entered once. With a minimum of 0 or 1, start == end is the one-node path; with
// a higher minimum it is the shortest closed walk of that length or more. Nodes are
// expanded in discovery order and adjacency lists in stored order; a node keeps the parent
// it was first discovered from, so of several shortest paths the one discovered first wins.
// The search stops the moment the end node is discovered. With a minimum of 0 or 1 a
// breadth-first search from both ends first marks the nodes that lie on a shortest path,
// and the search from the start enters only those: the same path, found in time about
// the square root of the one-sided search's on graphs that branch. Adjacency and nodes are
// read through the engine (paged topology included).
//
// A missing endpoint is not an error: a line on standard error, and no row.
#pragma once

#include <optional>
#include <vector>

#include "match/row.h"
#include "plan/match_records.h"
#include "plan/road.h"

namespace quvelon {

class StoreView;

// The bound row of the shortest path: start_var and end_var bound to their documents
// (when readable; the end document wins when both names are equal), and path_var, when
// named, to {"length", "nodes", "relationships"}. Nothing when there is no path.
std::optional<BoundRow> match_shortest_path(const StoreView& engine, const ShortestQuery& query);

// The whole MATCH SHORTEST query: the fast route for items that need only the hop count
// and the endpoint slugs, otherwise the path, its predicates and conditions, projection,
// ORDER BY and LIMIT. Path predicates (ALL/ANY/NONE/SINGLE over nodes(p)) choose among
// the shortest paths: the first, in the search's discovery order, on which they all hold;
// no row when none of them does.
std::vector<ResultRow> run_match_shortest(const StoreView& engine, const ShortestQuery& query);

// The road run_match_shortest takes: the path's ends alone when the items read only the
// path's length and the ends' keys and nothing filters the path, else the path bound into
// a row; `general_only` keeps to the latter.
Road shortest_road(const ShortestQuery& query, bool general_only);

}  // namespace quvelon
