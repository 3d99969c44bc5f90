// The WHERE filters of a MATCH query written as function calls, each tested on the node
// of its own variable: BM25(v.field, 'query') op threshold and ST_DWITHIN(v.field,
// POINT(lon, lat), metres). A filter on a bare field tests the node the pattern ends in.
//
// A BM25 score is the node's score in the search of (field, query) over the field's BM25
// index, 0 when the search does not reach it or the field has no index; each distinct
// (field, query) is searched once per query. A distance test needs the node's geometry:
// a node without one fails, and the node passes when its centroid lies within the radius
// (geodesic distance on the WGS-84 ellipsoid).
#pragma once

#include <cstdint>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "match/row.h"
#include "plan/match_records.h"

namespace quvelon {

class StoreView;

// The variable a filter tests.
const std::string& filter_var(const MatchFilter& f);

class EndNodeFilters {
 public:
  // `filters` must outlive this object.
  EndNodeFilters(const StoreView& engine, const std::vector<MatchFilter>& filters);
  // True when the node passes every filter (id 0: no node, every score 0).
  bool passes(uint64_t node) const;
  // True when every filter passes on the node its variable binds in one walk of the
  // pattern (`start_var`, `hop_vars`); a variable the pattern does not bind is node 0.
  bool passes_path(const PartialPath& path, const std::optional<std::string>& start_var,
                   const HopVarIndex& hop_vars) const;
  bool empty() const { return filters_.empty(); }

 private:
  const StoreView& engine_;
  const std::vector<MatchFilter>& filters_;
  // One score table per BM25 filter, in filter order (shared by equal (field, query)).
  std::vector<const absl::flat_hash_map<uint64_t, double>*> bm25_;
  std::vector<absl::flat_hash_map<uint64_t, double>> tables_;

  bool passes_one(size_t i, uint64_t node) const;
};

}  // namespace quvelon
