/*
 * Decides whether a node, or each node bound by a walk, satisfies the function-call filters of a
 * MATCH query. The constructor runs the BM25 searches up front and keeps their scores, so later
 * tests are table lookups; distance tests load the node from the store each time. passes applies
 * every filter to one node, while passes_path first works out which node each filter's variable
 * stands for, and both hand over to passes_one. The filter list and bm25_ run in parallel, and the
 * object holds references to the store and the filters, so both must outlive it.
 */
#include "match/filters.h"

#include <cmath>
#include <string>

#include "bm25/bm25_index.h"
#include "engine/store_view.h"
#include "geo/geometry.h"

namespace quvelon {
namespace {

bool compare_score(double s, CmpOp op, double t) {
  switch (op) {
    case CmpOp::Eq: return s == t;
    case CmpOp::Neq: return s != t;
    case CmpOp::Lt: return s < t;
    case CmpOp::Gt: return s > t;
    case CmpOp::Lte: return s <= t;
    case CmpOp::Gte: return s >= t;
    // A score is a number, so a text pattern never matches it.
    case CmpOp::ILike: return false;
  }
  return false;
}

// The BM25 scores of a search over the field's index (whatever the collection); an empty
// table without an index. A node listed twice keeps its last score.
absl::flat_hash_map<uint64_t, double> bm25_scores(const StoreView& engine, const std::string& field,
                                                  const std::string& query) {
  absl::flat_hash_map<uint64_t, double> table;
  const auto it = engine.bm25_indexes().find(field);
  if (it == engine.bm25_indexes().end()) return table;
  for (const auto& [id, score] : it->second.search(query)) table.insert_or_assign(id, score);
  return table;
}

}  // namespace

EndNodeFilters::EndNodeFilters(const StoreView& engine, const std::vector<MatchFilter>& filters)
    : engine_(engine), filters_(filters) {
  // Links each distinct search already run to its table, so that a repeated (field, query) can be
  // recognised.
  std::vector<std::pair<const match_filter::Bm25*, size_t>> seen;  // filter, table index
  std::vector<size_t> table_of;
  for (const MatchFilter& f : filters) {
    const auto* b = std::get_if<match_filter::Bm25>(&f);
    if (b == nullptr) {
      // A placeholder that keeps table_of aligned with the filters; it is not read, since a
      // distance filter gets a null pointer below.
      table_of.push_back(0);
      continue;
    }
    // Starts as the index a new table would get; if no earlier search lowers it, the search is
    // run.
    size_t index = tables_.size();
    for (const auto& [other, i] : seen) {
      if (other->field == b->field && other->query == b->query) index = i;
    }
    if (index == tables_.size()) {
      tables_.push_back(bm25_scores(engine, b->field, b->query));
      seen.emplace_back(b, index);
    }
    table_of.push_back(index);
  }
  // Pointers are taken only once tables_ has stopped growing, because a push_back may move its
  // elements. Two equal BM25 filters around a distance filter give table 0, null, table 0.
  for (size_t i = 0; i < filters.size(); ++i)
    bm25_.push_back(std::holds_alternative<match_filter::Bm25>(filters[i]) ? &tables_[table_of[i]]
                                                                           : nullptr);
}

// Returns a reference into the filter, so it lives no longer than the filter does.
const std::string& filter_var(const MatchFilter& f) {
  return std::visit([](const auto& x) -> const std::string& { return x.var; }, f);
}

bool EndNodeFilters::passes_one(size_t i, uint64_t node) const {
  if (const auto* b = std::get_if<match_filter::Bm25>(&filters_[i])) {
    const auto it = bm25_[i]->find(node);
    // A node the search did not reach is still compared, so it passes "< 1" but fails "> 0".
    const double score = it == bm25_[i]->end() ? 0.0 : it->second;
    return compare_score(score, b->op, b->threshold);
  }
  const auto& d = std::get<match_filter::StDWithin>(filters_[i]);
  const std::optional<NodeData> n = node != 0 ? engine_.node_by_id(node) : std::nullopt;
  if (!n || !n->spatial_meta) return false;
  const double metres =
      geo::vincenty_distance(n->spatial_meta->centroid_lat, n->spatial_meta->centroid_lon, d.lat, d.lon);
  return metres <= d.radius;
}

bool EndNodeFilters::passes(uint64_t node) const {
  for (size_t i = 0; i < filters_.size(); ++i)
    if (!passes_one(i, node)) return false;
  return true;
}

bool EndNodeFilters::passes_path(const PartialPath& path, const std::optional<std::string>& start_var,
                                 const HopVarIndex& hop_vars) const {
  for (size_t i = 0; i < filters_.size(); ++i) {
    const std::string& var = filter_var(filters_[i]);
    // Stays 0 when the variable is unbound or its position lies past this walk. A distance filter
    // then fails, and a BM25 filter compares a score of 0.
    uint64_t node = 0;
    if (var.empty()) {
      node = path.node_ids.empty() ? path.start_id : path.node_ids.back();
    } else if (const auto it = hop_vars.find(var); it != hop_vars.end()) {
      // Hop variables are looked up before the start variable, so a name in both refers to the
      // hop.
      if (it->second < path.node_ids.size()) node = path.node_ids[it->second];
    } else if (start_var && var == *start_var) {
      node = path.start_id;
    }
    if (!passes_one(i, node)) return false;
  }
  return true;
}

}  // namespace quvelon
