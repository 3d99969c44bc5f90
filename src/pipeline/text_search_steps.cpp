// The text search filters: SearchFilter (the collection's fuzzy search index)
// and Bm25Filter (a field's BM25 index). Both keep the survivors in order and
// attach no score; ranking is the score expressions' business.
#include <string>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "bm25/bm25_index.h"
#include "engine/engine.h"
#include "pipeline/step_run.h"

namespace quvelon {
namespace {

using IdSet = absl::flat_hash_set<uint64_t>;

// Each collection's index is queried at most once per execution; every
// listed node is then answered by one probe.
void run_search_filter(PipelineRun& run, const step::SearchFilter& st) {
  const Engine& engine = run.engine;
  std::optional<std::string_view> fixed;
  if (run.ctx.in_collection) fixed = collection_name_of(engine, run.ctx.hash);
  absl::flat_hash_map<std::string, IdSet> cache;
  auto matches_of = [&](std::string_view name) -> const IdSet& {
    auto it = cache.find(std::string(name));
    if (it != cache.end()) return it->second;
    IdSet set;
    if (const SearchIndex* ix = engine.search_index_for(name))
      for (const uint64_t id : ix->matching_ids(st.query, st.typo_budget)) set.insert(id);
    return cache.emplace(std::string(name), std::move(set)).first->second;
  };
  if (fixed) {
    const IdSet& set = matches_of(*fixed);
    retain_ids(run.list, [&](uint64_t id) { return set.contains(id) && node_exists(engine, id); });
    return;
  }
  retain_ids(run.list, [&](uint64_t id) {
    const auto node = engine.node_by_id(id);
    if (!node) return false;
    return matches_of(node->collection).contains(id);
  });
}

void run_bm25_filter(PipelineRun& run, const step::Bm25Filter& st) {
  const auto it = run.engine.bm25_indexes.find(st.field);
  if (it == run.engine.bm25_indexes.end()) {
    run.list.clear();
    return;
  }
  IdSet keep;
  for (const auto& [id, score] : it->second.search(st.query))
    if (score > st.min_score) keep.insert(id);  // a NaN score never passes
  retain_ids(run.list, [&](uint64_t id) { return keep.contains(id); });
}

}  // namespace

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
