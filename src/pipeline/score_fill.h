// Preparing score tables for a sort or a score column over a score expression.
//
// The costly parts of scoring (one BM25 search per (field, query), one vector pass per
// vector leaf) are done once per step into the score tables (plan/score_tables.h) by
// `fill_score_tables`; a `ScoreProgram` (plan/score_eval.h) then evaluates each node with a
// table lookup per ranking leaf, and asks `EngineScoreEnv` for the two leaves that need the
// engine per node (search score, geodesic distance).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "plan/score_eval.h"
#include "plan/score_expr.h"
#include "plan/score_tables.h"

namespace quvelon {

class StoreView;
class SearchIndex;
struct PreparedSearch;

// Kept for callers that check a plan before running it: every leaf can be evaluated now.
void check_score_expr_supported(const ScoreExpr& expr);

// Fills the tables that the leaves of `expr` read, for the nodes `ids` (the working list).
// A BM25 leaf scores the listed nodes its field's index holds (no index: no table, so every
// node scores 0); a vector leaf scores every listed node that has a vector
// in the field (a field without stored vectors gets no table).
void fill_score_tables(const StoreView& engine, const ScoreExpr& expr, std::span<const uint64_t> ids,
                       ScoreTables& tables);

// A query's search-index lookups, done once per (index, query) by the first caller that
// asks and kept for the life of this object, which must not outlive the indexes unchanged.
// Safe to share between threads: the environments of one step's morsels share one, so a
// query's lookups (its fuzzy term walks among them) are done once per step, not per morsel.
class SearchPreparations {
 public:
  SearchPreparations();
  ~SearchPreparations();
  const PreparedSearch& get(const SearchIndex& index, std::string_view query);

 private:
  std::mutex mu_;
  std::map<std::pair<const SearchIndex*, std::string>, std::unique_ptr<PreparedSearch>> prepared_;
};

// The per-node leaves over the engine: geodesic distance from a member geometry to a point,
// and the search score, its lookups kept in `shared` (which must outlive the environment)
// or, without one, in the environment's own.
class EngineScoreEnv final : public ScoreEnv {
 public:
  explicit EngineScoreEnv(const StoreView& engine, SearchPreparations* shared = nullptr);
  ~EngineScoreEnv() override;
  double search_score(std::string_view query, uint64_t node) const override;
  std::optional<double> st_distance(const JsonValue& value, double lat,
                                    double lon) const override;

 private:
  const StoreView& engine_;
  mutable std::unique_ptr<SearchPreparations> own_;
  SearchPreparations* shared_;
  // The preparation used last, and its key.
  mutable const SearchIndex* last_index_ = nullptr;
  mutable std::string last_query_;
  mutable const PreparedSearch* last_ = nullptr;
  // The document number after the last one found: a scan in collection order meets the
  // members in the order the index numbered them.
  mutable uint32_t next_doc_ = 0;
};

}  // namespace quvelon
