#include "pipeline/score_fill.h"

#include <algorithm>
#include <cmath>

#include "bm25/bm25_rank.h"
#include "engine/store_view.h"
#include "geo/geometry.h"
#include "pipeline/morsels.h"
#include "search/search_bitmaps.h"

namespace quvelon {

void check_score_expr_supported(const ScoreExpr&) {}

void fill_score_tables(const StoreView& engine, const ScoreExpr& expr, std::span<const uint64_t> ids,
                       ScoreTables& tables) {
  ScoreLeaves leaves;
  collect_score_leaves(expr, leaves);
  for (const auto& [field, query] : leaves.bm25) {
    if (tables.bm25.find(field, query) != nullptr) continue;
    const auto ix = engine.bm25_indexes().find(field_key(field));
    if (ix == engine.bm25_indexes().end()) continue;
    Bm25Scores& t = tables.bm25.table(field, query);
    // Every listed node the index scores, whatever its rank in the whole index. The scores
    // come ascending by id; a list shorter than the index finds its nodes among them by
    // binary search, in morsels, each keeping its (id, score) pairs.
    std::vector<std::pair<uint64_t, double>> scored;
    bm25_score_each(ix->second, query, [&](uint64_t id, double s) { scored.emplace_back(id, s); });
    if (ids.size() >= ix->second.doc_numbers.size()) {
      t.reserve(scored.size());
      for (const auto& [id, score] : scored) t.emplace(id, score);
      continue;
    }
    const auto by_id = [](const std::pair<uint64_t, double>& a, uint64_t id) { return a.first < id; };
    if (!std::is_sorted(scored.begin(), scored.end())) std::sort(scored.begin(), scored.end());
    const Morsels morsels(engine, ids.size());
    std::vector<std::vector<std::pair<uint64_t, double>>> parts(morsels.count());
    morsels.run([&](size_t m, size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) {
        const auto at = std::lower_bound(scored.begin(), scored.end(), ids[i], by_id);
        if (at != scored.end() && at->first == ids[i]) parts[m].push_back(*at);
      }
    });
    size_t found = 0;
    for (const auto& part : parts) found += part.size();
    t.reserve(found);
    for (const auto& part : parts)
      for (const auto& [id, score] : part) t.emplace(id, score);
  }
  for (const VectorLeafView& leaf : leaves.vectors) {
    if (tables.vectors.find(leaf.field, leaf.metric, leaf.query) != nullptr) continue;
    const auto field = engine.vector_store().find(field_key(leaf.field));
    if (field == engine.vector_store().end()) continue;
    VectorScores& t = tables.vectors.table(leaf.field, leaf.metric, leaf.query);
    t.reserve(std::min(ids.size(), field->second.size()));
    // A long list is scored in morsels, each keeping its (id, score) pairs; the table is
    // filled from them in list order.
    const Morsels morsels(engine, ids.size());
    std::vector<std::vector<std::pair<uint64_t, float>>> parts(morsels.count());
    morsels.run([&](size_t m, size_t b, size_t e) {
      std::vector<std::pair<uint64_t, float>>& part = parts[m];
      for (size_t i = b; i < e; ++i) {
        const auto v = field->second.find(ids[i]);
        if (v != field->second.end())
          part.emplace_back(ids[i], vector_score_value(leaf.metric, v->second, leaf.query));
      }
    });
    for (const auto& part : parts)
      for (const auto& [id, score] : part) t.emplace(id, score);
  }
}

SearchPreparations::SearchPreparations() = default;
SearchPreparations::~SearchPreparations() = default;

const PreparedSearch& SearchPreparations::get(const SearchIndex& index, std::string_view query) {
  const std::lock_guard<std::mutex> lock(mu_);
  auto& prepared = prepared_[{&index, std::string(query)}];
  if (!prepared) prepared = index.prepare(query);
  return *prepared;
}

EngineScoreEnv::EngineScoreEnv(const StoreView& engine, SearchPreparations* shared)
    : engine_(engine), shared_(shared) {}
EngineScoreEnv::~EngineScoreEnv() = default;

double EngineScoreEnv::search_score(std::string_view query, uint64_t node) const {
  // As Engine::search_score: the first index, by name, that holds the node.
  for (const auto& [name, ix] : engine_.search_indexes()) {
    const auto d = ix.doc_number(node, next_doc_);
    if (!d) continue;
    next_doc_ = *d + 1;
    // A scan asks the same (index, query) for node after node: the last lookup is kept.
    if (last_ != nullptr && last_index_ == &ix && last_query_ == query)
      return ix.evaluate(*last_, *d);
    SearchPreparations* preps = shared_;
    if (preps == nullptr) {
      if (!own_) own_ = std::make_unique<SearchPreparations>();
      preps = own_.get();
    }
    const PreparedSearch& prepared = preps->get(ix, query);
    last_index_ = &ix;
    last_query_ = query;
    last_ = &prepared;
    return ix.evaluate(prepared, *d);
  }
  return 0.0;
}

std::optional<double> EngineScoreEnv::st_distance(const JsonValue& value, double lat,
                                                  double lon) const {
  // The query point as GeoJSON, longitude first; a non-finite coordinate reads as null and
  // so gives no vertex and no distance.
  auto coord = [](double x) { return std::isfinite(x) ? JsonValue(x) : JsonValue(); };
  JsonValue point = JsonValue::object({});
  point.set("type", JsonValue(std::string("Point")));
  point.set("coordinates", JsonValue::array({coord(lon), coord(lat)}));
  return geo::st_distance_geometries(value, point);
}

}  // namespace quvelon
