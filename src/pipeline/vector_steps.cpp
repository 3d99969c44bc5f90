// The vector steps: `VectorNear` (the k nodes nearest to a query vector in one vector field)
// and `SortByVector` (the working list ordered by distance to a query vector).
//
// `VectorNear` searches the field's HNSW graph only when it starts the pipeline (among the
// nodes of the collection the plan names right after it, if any); over a
// list that earlier steps produced it ranks exactly, so only listed nodes compete and a
// filtered collection never loses matches to the graph's approximation. Its metric is the
// one recorded for the field's index (Cosine without one); `SortByVector` uses its own.
// Distances are the kernels' (metric_distance): smaller is nearer; a NaN distance sorts
// after every number. Ties keep list order (exact paths) or the graph's result order.
#include <algorithm>
#include <numeric>

#include "absl/container/flat_hash_set.h"
#include "engine/store_view.h"
#include "pipeline/step_run.h"
#include "vector/hnsw.h"

namespace quvelon {
namespace {

// The first min(k, size) entries nearest first, ties by their order in `scored`.
void keep_nearest(std::vector<Candidate>& scored, uint64_t k) {
  auto before = [](const Candidate& a, const Candidate& b) {
    return distance_before(a.distance, b.distance);
  };
  if (k < scored.size()) {
    // A stable partial selection: order by (distance, position).
    std::vector<uint32_t> pos(scored.size());
    std::iota(pos.begin(), pos.end(), 0u);
    auto mid = pos.begin() + static_cast<std::ptrdiff_t>(k);
    std::partial_sort(pos.begin(), mid, pos.end(), [&](uint32_t a, uint32_t b) {
      if (before(scored[a], scored[b])) return true;
      if (before(scored[b], scored[a])) return false;
      return a < b;
    });
    std::vector<Candidate> top;
    top.reserve(k);
    for (auto it = pos.begin(); it != mid; ++it) top.push_back(scored[*it]);
    scored = std::move(top);
    return;
  }
  std::stable_sort(scored.begin(), scored.end(), before);
}

void ids_into(const std::vector<Candidate>& scored, IdList& list) {
  list.clear();
  list.reserve(scored.size());
  for (const Candidate& c : scored) list.push_back(c.node);
}

// The collection that `FROM c WHERE VECTOR_NEAR(...)` names: its plan tests `_collection`
// right after the search, and the k nearest are then taken among that collection's nodes.
std::optional<std::string_view> collection_after(const PipelineRun& run, size_t pos) {
  if (pos + 1 >= run.steps.size()) return std::nullopt;
  const auto* eq = std::get_if<step::WhereEq>(&run.steps[pos + 1]);
  if (eq == nullptr || eq->field != "_collection" || !eq->value.is_string()) return std::nullopt;
  return eq->value.as_string();
}

void run_vector_near(PipelineRun& run, size_t pos, const step::VectorNear& s,
                     std::optional<std::string_view> scope) {
  const StoreView& engine = run.engine;
  const bool starter = run.begin_starter_like();
  const auto m = engine.hnsw_metrics().find(s.field);
  const Metric metric = m == engine.hnsw_metrics().end() ? Metric::Cosine : m->second;
  const auto field = engine.vector_store().find(field_key(s.field));
  if (field == engine.vector_store().end() || s.k == 0) {
    run.list.clear();
    return;
  }
  const VectorMap& vectors = field->second;
  std::vector<Candidate> scored;
  if (!starter) {
    // Exact ranking over the listed nodes; an id listed twice competes once.
    if (run.list.empty()) return;
    absl::flat_hash_set<uint64_t> seen;
    seen.reserve(run.list.size());
    scored.reserve(std::min(run.list.size(), vectors.size()));
    for (uint64_t id : run.list) {
      const auto v = vectors.find(id);
      if (v == vectors.end() || !seen.insert(id).second) continue;
      scored.push_back({id, metric_distance(metric, v->second, s.query)});
    }
    keep_nearest(scored, s.k);
    ids_into(scored, run.list);
    return;
  }
  auto out_of_scope = [&](uint64_t id) {
    if (!scope) return false;
    const auto collection = engine.node_collection(id);
    return !collection || *collection != *scope;
  };
  // A node's collection is the last top-level `_collection` member of its stored document
  // when that member is a string, decoded (every write, replay and open decides it from the
  // document it stores), and none otherwise. So for a named collection the test above keeps
  // exactly the nodes whose payload the `_collection` step after the search would keep, and
  // that step need not read their payloads again.
  if (scope && !scope->empty()) run.mark_answered(pos + 1);
  const auto g = engine.hnsw_graphs().find(s.field);
  if (g != engine.hnsw_graphs().end() && g->second.entry_point) {
    uint64_t ef = engine.hnsw_ef_search().value_or(std::max<uint64_t>(50, s.k > UINT64_MAX / 3 ? UINT64_MAX : 3 * s.k));
    ef = std::max(ef, s.k);
    scored = hnsw_search(g->second, s.query, s.k, ef, metric);
    const size_t found = scored.size();
    // The scope test and the steps after the search look every found node up: ask for
    // their node records together, so that their cache misses overlap.
    for (const Candidate& c : scored) engine.prefetch_node(c.node);
    for (const Candidate& c : scored) engine.prefetch_node_slot(c.node);
    std::erase_if(scored, [&](const Candidate& c) { return out_of_scope(c.node); });
    // Other collections took places among the k: the exact ranking below decides.
    if (scored.size() < s.k && found >= s.k) scored.clear();
    if (!scored.empty()) {
      ids_into(scored, run.list);
      return;
    }
  }
  scored.reserve(vectors.size());
  for (const auto& [id, vec] : vectors)
    if (!out_of_scope(id)) scored.push_back({id, metric_distance(metric, vec, s.query)});
  // Equal distances keep ascending id order, not the map's iteration order.
  std::sort(scored.begin(), scored.end(),
            [](const Candidate& a, const Candidate& b) { return a.node < b.node; });
  keep_nearest(scored, s.k);
  ids_into(scored, run.list);
}

void run_sort_by_vector(PipelineRun& run, const step::SortByVector& s) {
  const auto field = run.engine.vector_store().find(field_key(s.field));
  if (field == run.engine.vector_store().end() || run.list.size() < 2) return;
  const VectorMap& vectors = field->second;
  std::vector<Candidate> scored;
  scored.reserve(run.list.size());
  for (uint64_t id : run.list) {
    const auto v = vectors.find(id);
    scored.push_back({id, v == vectors.end() ? kMissingVectorDistance
                                             : metric_distance(s.metric, v->second, s.query)});
  }
  std::stable_sort(scored.begin(), scored.end(), [](const Candidate& a, const Candidate& b) {
    return distance_before(a.distance, b.distance);
  });
  ids_into(scored, run.list);
}

}  // namespace

void run_vector_step(PipelineRun& run, size_t pos) {
  const Step& s = run.steps[pos];
  if (auto* near = std::get_if<step::VectorNear>(&s))
    run_vector_near(run, pos, *near, collection_after(run, pos));
  else
    run_sort_by_vector(run, std::get<step::SortByVector>(s));
}

}  // namespace quvelon
