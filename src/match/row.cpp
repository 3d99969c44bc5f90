/*
 * Carries names and results across the edges of a walk: the index built from a pattern's hops
 * later turns a variable into a node id on any path of that pattern, and finished objects are
 * moved, not copied, into result rows.
 */
#include "match/row.h"

namespace quvelon {

HopVarIndex build_hop_var_index(const std::vector<PatternHop>& hops) {
  HopVarIndex index;
  index.reserve(hops.size());
  for (size_t i = 0; i < hops.size(); ++i) index[hops[i].target_var] = i;
  return index;
}

std::optional<uint64_t> path_node_for(const PartialPath& path, const HopVarIndex& index,
                                      std::string_view var) {
  const auto it = index.find(var);
  if (it == index.end() || it->second >= path.node_ids.size()) return std::nullopt;
  return path.node_ids[it->second];
}

std::vector<ResultRow> objects_to_rows(std::vector<JsonValue> objects) {
  std::vector<ResultRow> rows;
  rows.reserve(objects.size());
  for (JsonValue& o : objects) {
    ResultRow r;
    r.payload = std::move(o);
    rows.push_back(std::move(r));
  }
  return rows;
}

}  // namespace quvelon
