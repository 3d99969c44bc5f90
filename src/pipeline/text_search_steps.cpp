// The text search filters: SearchFilter (the collection's fuzzy search index)
// and Bm25Filter (a field's BM25 index). Both keep the survivors in order and
// attach no score; ranking is the score expressions' business.
#include <algorithm>
#include <string>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "bm25/bm25_index.h"
#include "bm25/bm25_rank.h"
#include "engine/engine.h"
#include "pipeline/field_index_access.h"
#include "pipeline/morsels.h"
#include "pipeline/step_run.h"
#include "pipeline/text_top.h"
#include "vector/store.h"

namespace quvelon {
namespace {

using IdSet = absl::flat_hash_set<uint64_t>;

// The index the Bm25Filter step reads, and the one a score leaf reads.
const Bm25Index* run_index_of(const Engine& engine, const std::string& field) {
  const auto it = engine.bm25_indexes().find(field);
  return it == engine.bm25_indexes().end() ? nullptr : &it->second;
}
const Bm25Index* score_index_of(const Engine& engine, std::string_view field) {
  const auto it = engine.bm25_indexes().find(field_key(field));
  return it == engine.bm25_indexes().end() ? nullptr : &it->second;
}

// Each collection's index is queried at most once per execution; every
// listed node is then answered by one probe.
void run_search_filter(PipelineRun& run, const step::SearchFilter& st) {
  const Engine& engine = run.engine;
  IdList& list = run.list;
  auto matches_of = [&](std::string_view name) {
    IdSet set;
    if (const SearchIndex* ix = engine.search_index_for(name))
      for (const uint64_t id : ix->matching_ids(st.query, st.typo_budget)) set.insert(id);
    return set;
  };
  if (run.ctx.in_collection) {
    const std::optional<std::string_view> fixed = collection_name_of(engine, run.ctx.hash);
    if (fixed) {
      const IdSet set = matches_of(*fixed);
      retain_ids_in_morsels(engine, list, [&] {
        return [&](uint64_t id) { return set.contains(id) && node_exists(engine, id); };
      });
      return;
    }
  }
  // Nodes of many collections. Each morsel names the collections of its entries (numbered
  // in the order the morsel meets them); the collections are then numbered across the
  // list in the order it first names them, which is the order one thread would query
  // their indexes in, and each entry is kept by one probe into its collection's set.
  constexpr uint32_t kNoNode = UINT32_MAX;
  const Morsels morsels(engine, list.size());
  std::vector<uint32_t> named(list.size(), kNoNode);
  std::vector<std::vector<std::string_view>> met(morsels.count());
  morsels.run([&](size_t m, size_t b, size_t e) {
    absl::flat_hash_map<std::string_view, uint32_t> number;
    for (size_t i = b; i < e; ++i) {
      const std::optional<std::string_view> c = engine.node_collection(list[i]);
      if (!c) continue;
      const auto [it, fresh] = number.try_emplace(*c, static_cast<uint32_t>(met[m].size()));
      if (fresh) met[m].push_back(*c);
      named[i] = it->second;
    }
  });
  absl::flat_hash_map<std::string_view, uint32_t> number;
  std::vector<IdSet> sets;
  std::vector<std::vector<uint32_t>> across(morsels.count());
  for (size_t m = 0; m < met.size(); ++m) {
    for (const std::string_view name : met[m]) {
      const auto [it, fresh] = number.try_emplace(name, static_cast<uint32_t>(sets.size()));
      if (fresh) sets.push_back(matches_of(name));
      across[m].push_back(it->second);
    }
  }
  std::vector<uint8_t> kept(list.size(), 0);
  morsels.run([&](size_t m, size_t b, size_t e) {
    for (size_t i = b; i < e; ++i)
      kept[i] = named[i] != kNoNode && sets[across[m][named[i]]].contains(list[i]) ? 1 : 0;
  });
  size_t w = 0;
  for (size_t r = 0; r < list.size(); ++r)
    if (kept[r]) list[w++] = list[r];
  list.resize(w);
}

void run_bm25_filter(PipelineRun& run, const step::Bm25Filter& st) {
  const Bm25Index* ix = run_index_of(run.engine, st.field);
  if (ix == nullptr) {
    run.list.clear();
    return;
  }
  IdSet keep;
  bm25_score_each(*ix, st.query, [&](uint64_t id, double score) {
    if (score > st.min_score) keep.insert(id);  // a NaN score never passes
  });
  retain_ids_in_morsels(run.engine, run.list,
                        [&] { return [&](uint64_t id) { return keep.contains(id); }; });
}

}  // namespace

std::optional<std::vector<uint64_t>> answer_search_first(const Engine& engine, uint64_t collection_id,
                                                         std::span<const Step> after) {
  if (after.empty()) return std::nullopt;
  const auto* st = std::get_if<step::SearchFilter>(&after[0]);
  if (st == nullptr) return std::nullopt;
  // Members served from paged files have no place in the node map: the scan lists them.
  if (engine.paged_topology()) return std::nullopt;
  const std::optional<std::string_view> name = collection_name_of(engine, collection_id);
  const SearchIndex* ix = name ? engine.search_index_for(*name) : nullptr;
  if (ix == nullptr) return std::nullopt;
  std::vector<std::pair<uint32_t, uint64_t>> placed;
  for (const uint64_t id : ix->matching_ids(st->query, st->typo_budget))
    if (const auto at = engine.member_position(collection_id, id)) placed.emplace_back(*at, id);
  // The index numbers documents in the order they were added, mostly the collection's.
  if (!std::is_sorted(placed.begin(), placed.end())) std::sort(placed.begin(), placed.end());
  std::vector<uint64_t> ids;
  ids.reserve(placed.size());
  for (const auto& [at, id] : placed) ids.push_back(id);
  return ids;
}

std::optional<Bm25TopAnswer> answer_bm25_top(const Engine& engine, std::span<const Step> steps) {
  if (steps.size() < 3) return std::nullopt;
  const auto* coll = std::get_if<step::Collection>(&steps[0]);
  const auto* filter = std::get_if<step::Bm25Filter>(&steps[1]);
  const auto* sort = std::get_if<step::SortByExpr>(&steps[2]);
  if (coll == nullptr || filter == nullptr || sort == nullptr || sort->ascending) return std::nullopt;
  const auto* leaf = std::get_if<score::Bm25>(&sort->expr);
  if (leaf == nullptr || leaf->field != filter->field || leaf->query != filter->query)
    return std::nullopt;
  for (const Step& s : steps.subspan(3)) {
    const StepKind k = s.kind();
    if (k != StepKind::ScoreProject && k != StepKind::Select && k != StepKind::Skip &&
        k != StepKind::Take)
      return std::nullopt;
  }
  const std::optional<uint64_t> prefix = surviving_prefix(steps.subspan(3));
  if (!prefix) return std::nullopt;
  // The filter step and the sort's score table read these two maps; they
  // must be the same index.
  const auto ix = run_index_of(engine, filter->field);
  if (ix == nullptr || ix != score_index_of(engine, leaf->field)) return std::nullopt;
  const std::optional<std::string_view> name = engine.collection_name(coll->key);
  if (!name) return std::nullopt;
  auto hits = bm25_best_with_ties(*ix, filter->query, *prefix, filter->min_score, [&](uint64_t id) {
    if (engine.member_position(coll->key, id)) return true;
    if (engine.collection_position(id)) return false;  // a member of another collection
    const auto node = engine.node_by_id(id);           // one the paged files serve
    return node && node->collection == *name;
  });
  // The scan lists members in collection order and the sort is stable: equal
  // scores rank by member position, read for the tied nodes only.
  absl::flat_hash_map<uint64_t, uint64_t> position;
  for (size_t i = 0; i + 1 < hits.size(); ++i) {
    if (hits[i].second != hits[i + 1].second) continue;
    position.emplace(hits[i].first, 0);
    position.emplace(hits[i + 1].first, 0);
  }
  size_t placed = 0;
  for (auto& [id, at] : position) {
    const std::optional<uint32_t> p = engine.member_position(coll->key, id);
    if (!p) break;
    at = *p;
    ++placed;
  }
  if (!position.empty() && placed < position.size()) {
    uint64_t at = 0;
    size_t found = 0;
    engine.collection_node_ids(coll->key).for_each_while([&](uint64_t id) {
      if (const auto it = position.find(id); it != position.end()) {
        it->second = at;
        ++found;
      }
      ++at;
      return found < position.size();
    });
  }
  if (!position.empty()) {
    std::stable_sort(hits.begin(), hits.end(), [&](const auto& a, const auto& b) {
      if (a.second != b.second) return a.second > b.second;
      const auto pa = position.find(a.first);
      const auto pb = position.find(b.first);
      return pa != position.end() && pb != position.end() && pa->second < pb->second;
    });
  }
  if (hits.size() > *prefix) hits.resize(*prefix);
  Bm25TopAnswer out;
  out.field = filter->field;
  out.query = filter->query;
  out.ids.reserve(hits.size());
  out.scores.reserve(hits.size());
  for (const auto& [id, score] : hits) {
    out.ids.push_back(id);
    out.scores.push_back(score);
  }
  return out;
}

void run_text_search_step(PipelineRun& run, size_t pos) {
  if (run.begin_starter_like()) run.list = run.engine.all_node_ids();
  const Step& s = run.steps[pos];
  if (const auto* st = std::get_if<step::SearchFilter>(&s))
    run_search_filter(run, *st);
  else if (const auto* st = std::get_if<step::Bm25Filter>(&s))
    run_bm25_filter(run, *st);
  else
    refuse_unsupported_step(s.kind());
}

}  // namespace quvelon
