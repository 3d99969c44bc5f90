// The road a read query takes: which executor path answers it.
//
// Every road answers exactly what the general road of its kind answers (rows, values,
// types and order); a road changes only the speed. The choosers (match/road_choice.h for
// the MATCH forms, select/road_choice.h for a SELECT over collections) name the road from
// the query's shape and what the engine holds (its indexes), before anything runs; the
// executors run the road they are given. A road that can still decline once it sees the
// data (an index that cannot give the exact answer, documents that do not decode) names
// its fallback, the one road that then runs; EXPLAIN shows both.
//
// QUVELON_ROADS=general in the environment, read when an engine is made, makes that
// engine choose the general road of every kind (tests compare the roads with it).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quvelon {

enum class Road : uint8_t {
  None = 0,  // not chosen yet; as a fallback: none
  // MATCH patterns
  GeneralWalk,       // walk, filter and bind or fold the paths
  StagedWalk,        // WITH stages or no hops: every match bound into a row at once
  CountWalks,        // COUNT(*) items only: the walks counted, never built
  EdgeAggregate,     // one hop's edge attributes folded over the start nodes' lists
  DistinctEndCount,  // COUNT(DISTINCT) of the last node: each distinct end once
  DistinctWalk,      // SELECT DISTINCT of the last node's fields: the distinct ends
  StartGrouping,     // GROUP BY the start node: walks counted per start
  EndGrouping,       // GROUP BY the last node: walks counted per end
  TupleGrouping,     // other groupings of hop variables: walks counted per tuple
  Subgraph,          // SELECT graph: the matched subgraph as one row
  ShortestEnds,      // a shortest path whose items read only its length and end keys
  ShortestPath,      // a shortest path bound into a row
  MultiFromJoin,     // several FROM sources crossed
  // SELECT over collections
  IndexOrder,        // ORDER BY an indexed field with LIMIT, rows from the index walk
  IndexGrouping,     // GROUP BY an indexed field, accumulated from the indexes
  IndexAggregate,    // aggregates without GROUP BY from the indexes
  Bm25Top,           // a BM25 top n from the index's postings
  SearchTop,         // a SEARCH_SCORE top n from the search index
  LimitedScan,       // filters over growing slices until OFFSET + LIMIT ids passed
  GroupedScan,       // the pipeline's ids grouped from their documents
  AggregateScan,     // the pipeline's ids aggregated from their documents
  PlainScan,         // the pipeline's ids, plain fields read raw
  ScoredScan,        // the pipeline's ids, whole documents, scores and computed columns
};

// The road a query takes and, when it can decline at run time, the road that then runs.
struct RoadChoice {
  Road road = Road::None;
  Road fallback = Road::None;
  // Whether the road's scans split a long list (QUVELON_PARALLEL_MIN ids or more) in
  // morsels on the worker pool (pipeline/morsels.h), road and fallback alike; false: every
  // scan runs on the calling thread. The SELECT chooser names it from the engine's thread
  // setting and open mode; the MATCH walks split by their own rule (match/walk.h) and leave
  // it false. EXPLAIN shows a SELECT road that does not split as "split": "none".
  bool split = false;

  bool chosen() const noexcept { return road != Road::None; }
};

// The road's name as EXPLAIN shows it ("count walks").
std::string_view road_name(Road road);

// "bm25 top rows", or with a fallback "bm25 top rows, else scored scan".
std::string road_text(const RoadChoice& choice);

// The value of EXPLAIN's "split" key for a SELECT road whose scans do not split.
inline constexpr std::string_view kNoSplitText = "none";

// Whether QUVELON_ROADS asks for the general roads only.
bool general_roads_from_environment();

}  // namespace quvelon
