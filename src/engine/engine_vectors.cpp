// Vector writes and reads of the engine: the vector store and the per-write
// upkeep of a field's HNSW graph.
#include <algorithm>
#include <cmath>

#include "engine/engine.h"
#include "vector/build.h"

namespace quvelon {

// The lookup goes through `field_key`, so an owned string is built only when the field is new; a
// new field starts with an empty map.
VectorMap& Engine::ensure_vector_field(std::string_view field) {
  auto it = vector_store_.find(field_key(field));
  if (it != vector_store_.end()) return it->second;
  return vector_store_.try_emplace(std::string(field)).first->second;
}

void Engine::store_vector(std::string_view field, uint64_t id, std::vector<float> data) {
  VectorMap& map = ensure_vector_field(field);
  // The graph reads the values before the move empties `data`. Lending comes last because it needs
  // both the graph's copy and the map entry to exist.
  const auto g = hnsw_graphs_.find(field_key(field));
  if (g != hnsw_graphs_.end()) g->second.set_vector(id, data);
  map.insert_or_assign(id, std::move(data));
  if (g != hnsw_graphs_.end()) map.lend(g->second, id);
}

// Works in phases: copy and erase the collection's vectors, drop them from the source graph, then
// store them under `to`. A source field without vectors makes this a no-op.
void Engine::move_collection_vectors(uint64_t collection_id, std::string_view from,
                                     std::string_view to) {
  const auto old = vector_store_.find(field_key(from));
  if (old == vector_store_.end()) return;
  std::vector<std::pair<uint64_t, std::vector<float>>> moved;
  collection_node_ids(collection_id).for_each([&](uint64_t id) {
    if (const auto v = old->second.find(id); v != old->second.end()) {
      // An owned copy, since the entry is erased next and a lent one has its floats in the graph's
      // blocks.
      moved.emplace_back(id, std::vector<float>(v->second.begin(), v->second.end()));
      old->second.erase(id);
    }
  });
  // A field left with no vectors goes away entirely, so `hnsw_build` reports it as having none.
  // `old` must not be used after this.
  if (old->second.empty()) vector_store_.erase(old);
  if (const auto g = hnsw_graphs_.find(field_key(from)); g != hnsw_graphs_.end())
    for (const auto& [id, v] : moved) g->second.drop_vector(id);
  // Storing waits until the drops are done: if `from` and `to` are equal, a later drop would take
  // out the vectors just stored.
  for (auto& [id, v] : moved) store_vector(to, id, std::move(v));
}

// Reports the first offending component only: for field `emb`, {1.0, NaN, inf} names component 1.
// An empty vector passes.
std::optional<std::string> non_finite_vector_error(std::string_view field,
                                                   std::span<const float> data) {
  for (size_t i = 0; i < data.size(); ++i) {
    if (std::isfinite(data[i])) continue;
    return "vector field '" + std::string(field) + "': component " + std::to_string(i) +
           " is not a finite number";
  }
  return std::nullopt;
}

void Engine::put_vector(std::string_view key, std::string_view field,
                        std::span<const float> data) {
  refuse_if_read_only();
  // Checked ahead of the log append, so a refused vector leaves no log entry behind.
  if (auto refusal = non_finite_vector_error(field, data))
    throw IoError(IoErrorKind::InvalidInput, std::move(*refusal));
  // Log first: a failed append throws before the store changes.
  if (WalSink* sink = wal()) sink->append_put_vector(key, field, data);
  const uint64_t id = id_of(key);
  note_unstored_end(key, id);
  store_vector(field, id, std::vector<float>(data.begin(), data.end()));
  // An undeclared field gets no graph insertion here, though `store_vector` still updates a graph
  // that exists.
  if (vector_field_declared(field)) hnsw_index_vector(field, id);
}

void Engine::hnsw_index_vector(std::string_view field, uint64_t id) {
  auto vs = vector_store_.find(field_key(field));
  if (vs == vector_store_.end()) return;
  auto v = vs->second.find(id);
  if (v == vs->second.end()) return;
  uint64_t m = kHnswDefaultM, ef_construction = kHnswDefaultEfConstruction;
  if (auto p = hnsw_params_.find(field_key(field)); p != hnsw_params_.end()) {
    // A recorded m of 0 or 1 is raised to 2. The value matters only when the graph is created
    // below; an existing graph is used as it is.
    m = std::max<uint64_t>(p->second.m, 2);
    ef_construction = p->second.ef_construction;
  }
  const Metric metric = hnsw_metric_of(field);
  auto g = hnsw_graphs_.find(field_key(field));
  if (g == hnsw_graphs_.end()) g = hnsw_graphs_.try_emplace(std::string(field), HnswGraph::with_m(m)).first;
  // A copy: a lent vector lives in the graph's blocks, which the insertion may move.
  const std::vector<float> q(v->second.begin(), v->second.end());
  g->second.insert(id, q, ef_construction, metric);
  // Lent again only after the insertion, which may have moved the blocks.
  vs->second.lend(g->second, id);
}

// Cosine applies until a metric is recorded for the field, as `hnsw_build` does.
Metric IndexSet::hnsw_metric_of(std::string_view field) const {
  const auto it = hnsw_metrics_.find(field_key(field));
  return it == hnsw_metrics_.end() ? Metric::Cosine : it->second;
}

// A missing field and a missing key both give nullopt. The result is a copy, so later graph
// insertions cannot move it.
std::optional<std::vector<float>> Engine::get_vector(std::string_view key,
                                                     std::string_view field) const {
  auto vs = vector_store_.find(field_key(field));
  if (vs == vector_store_.end()) return std::nullopt;
  auto v = vs->second.find(id_of(key));
  if (v == vs->second.end()) return std::nullopt;
  return std::vector<float>(v->second.begin(), v->second.end());
}

// Success is nullopt; a returned string is the error text.
std::optional<std::string> Engine::hnsw_build(std::string_view field, uint64_t m,
                                              uint64_t ef_construction, Metric metric) {
  auto vs = vector_store_.find(field_key(field));
  if (vs == vector_store_.end()) return "no vectors stored for field '" + std::string(field) + "'";
  DenseVectors gathered;
  gathered.ids.reserve(vs->second.size());
  // One offset more than there are vectors: three vectors take four.
  gathered.offsets.reserve(vs->second.size() + 1);
  // In ascending id order: the graph must not depend on the map's iteration order.
  std::vector<uint64_t> ids;
  ids.reserve(vs->second.size());
  for (const auto& [id, v] : vs->second) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  for (const uint64_t id : ids) gathered.add(id, vs->second.at(id));
  HnswGraph graph = hnsw_build_dense(metric, gathered, m, ef_construction);
  // Written only once the graph is complete; a previous graph is dropped.
  std::string key(field);
  set_hnsw_graph(key, std::move(graph));
  // `hnsw_index_vector` reads these back, so later single inserts use the build's ef_construction
  // and metric.
  hnsw_params_.insert_or_assign(key, HnswParams{m, ef_construction});
  hnsw_metrics_.insert_or_assign(key, metric);
  return std::nullopt;
}

}  // namespace quvelon
