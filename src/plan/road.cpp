/*
 * Turns a road choice into display text and reads the environment switch that asks for general
 * roads. road_text builds on road_name for both the chosen road and its fallback. Nothing is
 * cached.
 */
#include "plan/road.h"

#include <cstdlib>

namespace quvelon {

std::string_view road_name(Road road) {
  // There is no default case, so a compiler that checks enum switches can report a newly added
  // road without a name here.
  switch (road) {
    case Road::None: return "none";
    case Road::GeneralWalk: return "general walk";
    case Road::StagedWalk: return "staged walk";
    case Road::CountWalks: return "count walks";
    case Road::EdgeAggregate: return "edge aggregate";
    case Road::DistinctEndCount: return "distinct end count";
    case Road::DistinctWalk: return "distinct walk";
    case Road::StartGrouping: return "start grouping";
    case Road::EndGrouping: return "end grouping";
    case Road::TupleGrouping: return "tuple grouping";
    case Road::Subgraph: return "subgraph";
    case Road::ShortestEnds: return "shortest path ends";
    case Road::ShortestPath: return "shortest path";
    case Road::MultiFromJoin: return "multi-FROM join";
    case Road::IndexOrder: return "index order";
    case Road::IndexGrouping: return "index grouping";
    case Road::IndexAggregate: return "index aggregate";
    case Road::Bm25Top: return "bm25 top rows";
    case Road::SearchTop: return "search top rows";
    case Road::LimitedScan: return "limited scan";
    case Road::GroupedScan: return "grouped scan";
    case Road::AggregateScan: return "aggregate scan";
    case Road::PlainScan: return "plain scan";
    case Road::ScoredScan: return "scored scan";
  }
  // Reached only by a value that matches no enumerator.
  return "none";
}

std::string road_text(const RoadChoice& choice) {
  std::string text(road_name(choice.road));
  // None as the fallback means there is none, so the text stays a single name; LimitedScan with
  // PlainScan gives "limited scan, else plain scan".
  if (choice.fallback != Road::None) {
    text += ", else ";
    text += road_name(choice.fallback);
  }
  return text;
}

bool general_roads_from_environment() {
  const char* text = std::getenv("QUVELON_ROADS");
  // The null test must come first, as a string_view cannot be built from a null pointer. The match
  // is exact: an unset variable, "General" or an empty value gives false.
  return text != nullptr && std::string_view(text) == "general";
}

}  // namespace quvelon
