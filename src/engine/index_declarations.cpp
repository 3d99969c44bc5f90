// Index declarations in the table schemas and the builds behind them (what
// CREATE INDEX, REINDEX and DROP INDEX change, and what their log entries
// replay), the trigram-signature (gist) index, and the rebuilds of the
// per-field indexes that several tables may share.
//
// A declaration is a field name in one of the lists of the table's
// `IndexHint` (a field list for search). `create_index` records it once and
// builds; `drop_index` removes it and drops or rebuilds the structure. The
// GIN, BM25 and HNSW structures are keyed by field name alone, so a rebuild
// looks at the declarations of every table.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "bm25/bm25_index.h"
#include "engine/engine.h"
#include "engine/index_declarations.h"
#include "engine/statement_gist.h"
#include "text_index/gin.h"
#include "text_index/like.h"
#include "util/seahash.h"
#include "vector/hnsw.h"

namespace quvelon {

void GistMapDeleter::operator()(GistMap* g) const noexcept { delete g; }

void Engine::set_gist_indexes(std::unique_ptr<GistMap> indexes) {
  gist_indexes_.reset(indexes.release());
}

namespace {

std::vector<std::string>& declaration_list(IndexHint& h, IndexMethod m) {
  switch (m) {
    case IndexMethod::Btree: return h.range;
    case IndexMethod::Hash: return h.hash;
    case IndexMethod::Gin:
    case IndexMethod::Gist: return h.fulltext;
    case IndexMethod::Bm25: return h.bm25;
    case IndexMethod::Spatial: return h.spatial;
    case IndexMethod::Hnsw:
    case IndexMethod::Search: break;
  }
  return h.vector;
}

bool listed(const std::vector<std::string>& list, std::string_view name) {
  for (const std::string& f : list)
    if (f == name) return true;
  return false;
}

// Every top-level string member of every node, by member name.
void build_gist(Engine& engine) {
  auto fresh = std::make_unique<GistMap>();
  engine.for_each_stored_payload([&](uint64_t id, PayloadLocation loc) {
    const auto doc = engine.decode_payload(loc.offset, loc.length);
    if (!doc || !doc->is_object()) return;
    for (const auto& [key, v] : doc->as_object()) {
      if (!v.is_string()) continue;
      GistIndex& ix = fresh->indexes[key];
      if (ix.path.empty()) ix.path = key;
      ix.signatures.insert_or_assign(id, gist_signature(v.as_string()));
    }
  });
  engine.set_gist_indexes(std::move(fresh));
}

}  // namespace

GistSignature gist_signature(std::string_view text) {
  GistSignature sig;
  for (const std::string& t : trigrams(text)) sig.add(trigram_hash(t));
  return sig;
}

void gist_upkeep(GistMap& map, uint64_t id, const json::Value* doc) {
  for (auto& [field, ix] : map.indexes) {
    const json::Value* v = doc != nullptr && doc->is_object() ? doc->find(field) : nullptr;
    if (v != nullptr && v->is_string())
      ix.signatures.insert_or_assign(id, gist_signature(v->as_string()));
    else
      ix.signatures.erase(id);
  }
}

const GistIndex* gist_index_for(const IndexSet& indexes, std::string_view path) {
  if (!indexes.gist_indexes()) return nullptr;
  const auto it = indexes.gist_indexes()->indexes.find(path);
  return it == indexes.gist_indexes()->indexes.end() ? nullptr : &it->second;
}

void Engine::create_index(std::string_view table, IndexMethod method,
                          const std::vector<std::string>& fields) {
  auto it = table_schemas_.find(table);
  if (it == table_schemas_.end()) {
    TableSchema fresh;
    fresh.collection = std::string(table);
    fresh.indexes = index_hint_with_key();
    it = table_schemas_.emplace(std::string(table), std::move(fresh)).first;
  }
  IndexHint& hint = it->second.indexes;
  if (method == IndexMethod::Search) {
    bool present = false;
    for (const auto& entry : hint.search) present = present || entry == fields;
    if (!present) hint.search.push_back(fields);
  } else {
    std::vector<std::string>& list = declaration_list(hint, method);
    for (const std::string& f : fields)
      if (!listed(list, f)) list.push_back(f);
  }

  if (replaying() && method != IndexMethod::Btree && method != IndexMethod::Hash) return;
  switch (method) {
    case IndexMethod::Btree:
    case IndexMethod::Hash:
      for (const std::string& f : fields) create_btree_index(table, f);
      break;
    case IndexMethod::Gin:
      for (const std::string& f : fields) create_gin_index(f);
      break;
    case IndexMethod::Gist:
      build_gist(*this);
      break;
    case IndexMethod::Bm25:
      for (const std::string& f : fields) create_bm25_index(f);
      store_bm25_file();
      break;
    case IndexMethod::Spatial:
      rebuild_spatial_grid();
      break;
    case IndexMethod::Hnsw:
      for (const std::string& f : fields)
        // A field keeps the metric its graph was recorded with (REINDEX, a snapshot's
        // graph); a field never indexed starts with Cosine.
        (void)hnsw_build(f, kHnswDefaultM, kHnswDefaultEfConstruction, hnsw_metric_of(f));
      break;
    case IndexMethod::Search:
      rebuild_collection_search(table);
      break;
  }
}

bool Engine::drop_index(std::string_view table, IndexMethod method, std::string_view field) {
  const auto it = table_schemas_.find(table);
  if (it == table_schemas_.end()) return false;
  IndexHint& hint = it->second.indexes;
  if (method == IndexMethod::Search) {
    const size_t before = hint.search.size();
    std::erase_if(hint.search, [&](const std::vector<std::string>& entry) { return listed(entry, field); });
    if (hint.search.size() == before) return false;
    // A table whose last search entry went keeps no index.
    if (const auto ix = search_indexes_.find(table); ix != search_indexes_.end())
      search_indexes_.erase(ix);
    for (const auto& [name, schema] : table_schemas_)
      if (!schema.indexes.search.empty()) rebuild_collection_search(name);
    return true;
  }
  std::vector<std::string>& list = declaration_list(hint, method);
  if (!listed(list, field)) return false;
  std::erase(list, field);
  switch (method) {
    case IndexMethod::Btree:
    case IndexMethod::Hash:
      // One field index serves both declarations: it goes with the last.
      if (listed(hint.range, field) || listed(hint.hash, field)) break;
      field_indexes_.erase(std::make_pair(seahash(table), std::string(field)));
      field_index_files_.erase(std::make_pair(seahash(table), std::string(field)));
      break;
    case IndexMethod::Gin:
    case IndexMethod::Gist:
      if (has_gin_index(field)) rebuild_gin_index(*this, field);
      break;
    case IndexMethod::Bm25:
      if (bm25_indexes_.contains(field_key(field))) rebuild_bm25_index(*this, field);
      break;
    case IndexMethod::Hnsw:
      if (hnsw_graphs_.contains(field_key(field))) rebuild_hnsw_index(*this, field);
      break;
    default:
      break;
  }
  return true;
}

// The GIN and BM25 structures of a field serve every table that declares it. A
// rebuild after a declaration went takes the documents of the tables that still
// declare the field (the others' nodes leave the index); with no such table or
// no such document the structure goes, and LIKE or BM25 on the field falls back
// to what an undeclared field gets.
namespace {

template <typename List>
std::vector<std::pair<uint64_t, std::string>> declared_documents(const Engine& engine,
                                                                 std::string_view field, List list) {
  std::vector<std::pair<uint64_t, std::string>> docs;
  for (const auto& [name, schema] : engine.table_schemas()) {
    if (!listed(list(schema.indexes), field)) continue;
    engine.collection_node_ids(seahash(schema.collection)).for_each([&](uint64_t id) {
      const auto node = engine.node_by_id(id);
      if (!node) return;
      const auto doc = engine.decode_payload(node->payload_offset, node->payload_len);
      if (!doc || !doc->is_object()) return;
      const JsonValue* v = doc->find(field);
      if (v != nullptr && v->is_string()) docs.emplace_back(id, std::string(v->as_string()));
    });
  }
  return docs;
}

}  // namespace

void rebuild_gin_index(Engine& engine, std::string_view field) {
  auto docs = declared_documents(engine, field, [](const IndexHint& h) -> const auto& { return h.fulltext; });
  if (docs.empty()) {
    engine.drop_gin_index(field);
    return;
  }
  engine.set_gin_index(std::string(field), GinIndex::build(docs, field));
}

void rebuild_bm25_index(Engine& engine, std::string_view field) {
  auto docs = declared_documents(engine, field, [](const IndexHint& h) -> const auto& { return h.bm25; });
  if (docs.empty()) {
    engine.drop_bm25_index(field);
    return;
  }
  engine.set_bm25_index(std::string(field), Bm25Index::build(field, docs));
}

void rebuild_hnsw_index(Engine& engine, std::string_view field) {
  const std::string key(field);
  absl::flat_hash_set<uint64_t> members;
  for (const auto& [name, schema] : engine.table_schemas())
    if (listed(schema.indexes.vector, field))
      engine.collection_node_ids(seahash(schema.collection)).for_each([&](uint64_t id) {
        members.insert(id);
      });
  const auto store = engine.vector_store().find(key);
  VectorMap vectors;
  if (store != engine.vector_store().end())
    for (const auto& [id, v] : store->second)
      if (members.contains(id)) vectors.emplace(id, v);
  if (vectors.empty()) {
    engine.drop_hnsw_graph(key);
    return;
  }
  engine.set_hnsw_graph(key, hnsw_build_keyed(vectors, engine.hnsw_metric_of(key)));
}

}  // namespace quvelon
