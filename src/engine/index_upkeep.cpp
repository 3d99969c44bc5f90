// The points where the node write path keeps the secondary indexes, vectors
// and edges current, one group of hooks per index kind.
//
// The write path calls them with the stamped document (what is stored), after
// the payload is appended, so a refused write never reaches an index.
#include "engine/engine.h"
#include "geo/geometry.h"
#include "util/seahash.h"

namespace quvelon {

bool Engine::document_indexes_present() const {
  return !field_indexes_.empty() || !field_index_files_.empty() || !bm25_indexes_.empty() ||
         !gin_indexes_.empty() || gist_indexes_ != nullptr;
}

// ---- field (btree) indexes -----------------------------------------------------

namespace {

// The key of a document's top-level field: a missing field or a non-object
// document keys as Null; arrays and objects are not indexed.
std::optional<BtreeKey> field_key_of(const json::Value& doc, std::string_view field) {
  return field_key_from_value(doc.is_object() ? doc.get(field) : json::Value::null_value());
}

}  // namespace

void Engine::create_btree_index(std::string_view collection, std::string_view field) {
  const uint64_t cid = seahash(collection);
  BtreeIndex ix;
  // Every member, the paged ones included: an index built over the overlay
  // alone would hide every compacted node from the lookups.
  collection_node_ids(cid).for_each([&](uint64_t id) {
    const auto loc = payload_location(id);
    if (!loc) return;
    const auto doc = decode_payload(loc->offset, loc->length);
    if (!doc) return;
    if (auto key = field_key_of(*doc, field)) ix.entries[std::move(*key)].push_back(id);
  });
  field_indexes_[{cid, std::string(field)}] = std::move(ix);
  record_build_version("btree", field, kBtreeBuildVersion);
}

FieldIndexRef IndexSet::field_index_for(uint64_t collection_hash, std::string_view field) const {
  const auto key = std::make_pair(collection_hash, std::string(field));
  if (const auto it = field_indexes_.find(key); it != field_indexes_.end()) return FieldIndexRef(it->second);
  if (field_index_files_.empty()) return {};
  if (const auto it = field_index_files_.find(key); it != field_index_files_.end())
    return FieldIndexRef(it->second);
  return {};
}

bool IndexSet::has_field_indexes(uint64_t collection_id) const {
  for (const auto& [pair, ix] : field_indexes_)
    if (pair.first == collection_id) return true;
  for (const auto& [pair, file] : field_index_files_)
    if (pair.first == collection_id) return true;
  return false;
}

// A file answers from the last compaction: the first changed node of its
// collection retires it (see engine/files/field_index_files.cpp). The write path
// reaches one of these two hooks for every node it stores or removes, since
// `document_indexes_present` and `has_field_indexes` count the files.
void Engine::upkeep_field_indexes_remove(uint64_t id, uint64_t collection_id,
                                         const json::Value& old_doc) {
  if (!field_index_files_.empty()) drop_field_index_files_of(collection_id);
  for (auto& [pair, ix] : field_indexes_) {
    if (pair.first != collection_id) continue;
    if (const auto key = field_key_of(old_doc, pair.second)) ix.remove_id(*key, id);
  }
}

void Engine::upkeep_field_indexes_add(uint64_t id, uint64_t collection_id, const json::Value& doc) {
  if (!field_index_files_.empty()) drop_field_index_files_of(collection_id);
  for (auto& [pair, ix] : field_indexes_) {
    if (pair.first != collection_id) continue;
    if (const auto key = field_key_of(doc, pair.second)) ix.add_id(*key, id);
  }
}

void Engine::trim_field_indexes() {
  for (auto& [pair, ix] : field_indexes_)
    for (auto& [key, ids] : ix.entries) ids.shrink_to_fit();
}

// ---- BM25 ----------------------------------------------------------------------

// The BM25 hooks live in engine_bm25.cpp.

// ---- GIN trigram indexes -------------------------------------------------------

// The GIN and gist hooks live in engine_gin.cpp.

// ---- geo -----------------------------------------------------------------------

std::optional<SpatialMeta> Engine::spatial_meta_of(const json::Value& doc) const {
  return geo::spatial_meta_of(doc);
}

// The cached rings describe the stored geometry of the last build: a rewrite or
// a delete drops them, and the predicates read the payload instead.
void Engine::spatial_grid_update(uint64_t id, const std::optional<SpatialMeta>& meta) {
  if (!spatial_grid_) return;
  spatial_grid_->remove(id);
  spatial_grid_->polygons.erase(id);
  if (!meta) return;
  spatial_grid_->insert(id, *meta);
  spatial_grid_->metas[id] = *meta;
}

void Engine::spatial_grid_remove(uint64_t id) {
  if (!spatial_grid_) return;
  spatial_grid_->remove(id);
  spatial_grid_->polygons.erase(id);
}

// ---- search indexes ------------------------------------------------------------

void Engine::upkeep_search_indexes(uint64_t id, std::string_view collection) {
  if (collection.empty()) return;
  const TableSchema* schema = table_schema(collection);
  if (schema == nullptr || schema->indexes.search.empty()) return;
  if (pending_search_collections_.contains(std::string(collection))) return;
  const auto it = search_indexes_.find(collection);
  // Only an index over the declared fields takes one document; any other
  // state is rebuilt whole.
  if (it == search_indexes_.end() || it->second.fields != schema->indexes.search.back()) {
    if (index_upkeep_deferred())
      pending_search_collections_.insert(std::string(collection));
    else
      rebuild_collection_search(collection);
    return;
  }
  SearchIndex& ix = it->second;
  const auto node = node_by_id(id);
  std::optional<json::Value> doc;
  if (node && node->collection == collection) doc = decode_payload(node->payload_offset, node->payload_len);
  if (!doc) {
    ix.remove(id);
  } else {
    std::vector<std::string_view> texts(ix.fields.size());
    for (size_t f = 0; f < texts.size(); ++f) {
      const json::Value* v = doc->is_object() ? doc->find(ix.fields[f]) : nullptr;
      if (v != nullptr && v->is_string()) texts[f] = v->as_string();
    }
    ix.put(id, texts);
  }
  // A rebuild costs the whole collection: letting the layer grow to an eighth
  // of it keeps the cost per write constant.
  if (ix.layer_weight() > 1024 + ix.doc_of.size() / 8) {
    if (index_upkeep_deferred())
      pending_search_collections_.insert(std::string(collection));
    else
      rebuild_collection_search(collection);
  }
}

// A rebuild builds the collection's index once for every field list its schema
// declares, in order, so the last declared list is the one that stays.
void Engine::rebuild_collection_search(std::string_view collection) {
  const TableSchema* schema = table_schema(collection);
  if (schema == nullptr) return;
  const std::vector<std::vector<std::string>> lists = schema->indexes.search;
  for (const std::vector<std::string>& fields : lists) build_search_index(collection, fields);
}

const SearchIndex* IndexSet::search_index_for(std::string_view collection) const {
  const auto it = search_indexes_.find(collection);
  return it == search_indexes_.end() ? nullptr : &it->second;
}

double IndexSet::search_score(std::string_view query, uint64_t node) const {
  for (const auto& [name, ix] : search_indexes_)
    if (const auto d = ix.doc_number(node)) return ix.evaluate(query, *d);
  return 0.0;
}

// ---- vectors and HNSW ------------------------------------------------------------

void Engine::vectors_remove_node(uint64_t id) {
  for (auto& [field, map] : vector_store_) {
    if (map.erase(id) == 0) continue;
    if (const auto g = hnsw_graphs_.find(field); g != hnsw_graphs_.end()) g->second.drop_vector(id);
  }
}
void Engine::hnsw_remove_node(uint64_t id) {
  for (auto& [field, graph] : hnsw_graphs_) graph.remove(id);
}
// vector_field_declared: with the table schemas (engine.cpp).

}  // namespace quvelon
