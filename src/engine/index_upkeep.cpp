// The points where the node write path keeps the secondary indexes, vectors
// and edges current. Each subsystem replaces the body of its own hooks when
// its structures arrive; until then a hook has nothing to keep.
//
// The write path calls them with the stamped document (what is stored), after
// the payload is appended, so a refused write never reaches an index.
#include "engine/engine.h"
#include "geo/geometry.h"

namespace quvelon {

bool Engine::document_indexes_present() const { return false; }

// ---- field (btree) indexes -----------------------------------------------------

bool Engine::has_field_indexes(uint64_t) const { return false; }
void Engine::upkeep_field_indexes_remove(uint64_t, uint64_t, const json::Value&) {}
void Engine::upkeep_field_indexes_add(uint64_t, uint64_t, const json::Value&) {}
void Engine::trim_field_indexes() {}

// ---- BM25 ----------------------------------------------------------------------

std::vector<std::string> Engine::bm25_fields_of(const json::Value&) const { return {}; }
void Engine::create_bm25_index(std::string_view) {}
void Engine::bm25_remove_document(uint64_t) {}

// ---- GIN trigram indexes -------------------------------------------------------

std::vector<std::pair<std::string, std::optional<std::string>>> Engine::gin_fields_of(
    const json::Value&) const {
  return {};
}
bool Engine::has_gin_index(std::string_view) const { return false; }
void Engine::create_gin_index(std::string_view) {}
void Engine::gin_add_document(std::string_view, uint64_t, std::string_view) {}
std::vector<std::string> Engine::gin_index_fields() const { return {}; }

// ---- geo -----------------------------------------------------------------------

std::optional<SpatialMeta> Engine::spatial_meta_of(const json::Value& doc) const {
  return geo::spatial_meta_of(doc);
}

void Engine::spatial_grid_update(uint64_t id, const std::optional<SpatialMeta>& meta) {
  if (!spatial_grid) return;
  spatial_grid->remove(id);
  if (!meta) return;
  spatial_grid->insert(id, *meta);
  spatial_grid->metas[id] = *meta;
}

void Engine::spatial_grid_remove(uint64_t id) {
  if (spatial_grid) spatial_grid->remove(id);
}

// ---- search indexes ------------------------------------------------------------

void Engine::upkeep_search_indexes(std::string_view collection) {
  if (collection.empty()) return;
  // No table schema declares search hints yet; once schemas exist this queues
  // the collection while `defer_index` is set and rebuilds it otherwise.
}
void Engine::rebuild_collection_search(std::string_view) {}

// ---- vectors and HNSW ------------------------------------------------------------

void Engine::vectors_remove_node(uint64_t id) {
  for (auto& [field, map] : vector_store) map.erase(id);
}
void Engine::hnsw_remove_node(uint64_t id) {
  for (auto& [field, graph] : hnsw_graphs) graph.remove(id);
}
// No table schemas are kept yet; the schema owner answers from the `vector`
// lists of the schemas' index declarations.
bool Engine::vector_field_declared(std::string_view) const { return false; }

}  // namespace quvelon
