// Materialized views: a query's rows stored as the nodes of a collection
// named after the view.
//
// The definition (query text, autoindex flag, source label) lives in memory
// only: no log entry or snapshot records it, so after an open REFRESH does
// not know the view while the nodes its refreshes stored remain. The node
// writes of a refresh are ordinary logged writes.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "exec/execute.h"
#include "exec/read_query.h"
#include "select/select.h"
#include "util/seahash.h"

namespace quvelon {

struct MaterializedView {
  std::string query;
  bool autoindex = false;
  std::string source_label;  // empty when the query names no MATCH label
};

// The engine keeps the map for this layer (`Engine::views`).
struct ViewMap final : EngineAttachment {
  std::map<std::string, MaterializedView, std::less<>> views;
};

namespace {

// The engine's views, the empty map on first use.
ViewMap& view_map(Engine& engine) {
  if (engine.mutable_views() == nullptr) engine.set_views(std::make_unique<ViewMap>());
  return static_cast<ViewMap&>(*engine.mutable_views());
}

// The VECTOR columns declared by the source label's table, in order.
std::vector<std::string> vector_columns(const Engine& engine, std::string_view label) {
  std::vector<std::string> out;
  if (label.empty()) return out;
  if (const TableSchema* schema = engine.table_schema(label))
    for (const FieldDef& f : schema->fields)
      if (f.ty == FieldType::Vector) out.push_back(f.name);
  return out;
}

uint64_t refresh(Engine& engine, const std::string& view, const std::string& query,
                 const std::string& label) {
  std::vector<Hit> rows = execute_select(engine, run_query_sql(engine, query));
  const std::vector<std::string> vectors = vector_columns(engine, label);
  uint64_t count = 0;
  for (Hit& row : rows) {
    if (!row.payload || !row.payload->is_object()) continue;
    JsonValue& obj = *row.payload;
    const JsonValue* key = obj.find("id");
    if (key == nullptr) key = obj.find("_key");
    if (key == nullptr || !key->is_string())
      throw EngineError::invalid_value("materialized view '" + view +
                                       "' projection must include an 'id' (or '_key') column");
    const std::string key_text = key->as_string();
    obj.set("_key", JsonValue(key_text));
    obj.set("_collection", JsonValue(view));
    const std::string slug = view + "/" + key_text;
    try {
      engine.put(slug, obj.dump());
    } catch (const json::Error& e) {
      throw EngineError::invalid_value(e.what());
    } catch (const IoError& e) {
      throw EngineError::invalid_value(e.what());
    }
    for (const std::string& column : vectors)
      if (auto v = engine.get_vector(label + "/" + key_text, column))
        engine.put_vector(slug, column, *v);
    ++count;
  }
  return count;
}

// The autoindex option: BM25 for the text members of the view's first node,
// spatial for its GeoJSON members, HNSW for the source's vector columns.
void index_geo_fields(Engine& engine, const std::string& view, const std::string& label) {
  std::vector<std::string> text_fields, geo_fields;
  std::optional<uint64_t> first;
  engine.collection_node_ids(seahash(view)).for_each([&](uint64_t id) {
    if (!first) first = id;
  });
  if (first) {
    const auto where = engine.payload_location(*first);
    const auto doc = where ? engine.decode_payload(where->offset, where->length) : std::nullopt;
    if (doc && doc->is_object())
      for (const auto& [name, value] : doc->as_object()) {
        if (name == "id" || (!name.empty() && name[0] == '_')) continue;
        if (value.is_string())
          text_fields.push_back(name);
        else if (value.is_object() && value.contains("type") && value.contains("coordinates"))
          geo_fields.push_back(name);
      }
  }
  for (const std::string& f : text_fields) engine.create_index(view, IndexMethod::Bm25, {f});
  for (const std::string& f : geo_fields) engine.create_index(view, IndexMethod::Spatial, {f});
  for (const std::string& f : vector_columns(engine, label))
    engine.create_index(view, IndexMethod::Hnsw, {f});
}

// Removes every node of the collection, each as a single logged removal.
void delete_nodes(Engine& engine, std::string_view collection) {
  std::vector<std::string> slugs;
  engine.collection_node_ids(seahash(collection)).for_each([&](uint64_t id) {
    if (const auto node = engine.node_by_id(id)) slugs.emplace_back(node->slug);
  });
  for (const std::string& slug : slugs) engine.remove(slug);
}

}  // namespace

uint64_t exec_create_view(Engine& engine, stmt::CreateMaterializedView s) {
  MaterializedView def{s.query, s.autoindex, sniff_match_var(s.query).value_or("")};
  const std::string label = def.source_label;
  view_map(engine).views.insert_or_assign(s.name, std::move(def));
  const uint64_t count = refresh(engine, s.name, s.query, label);
  if (s.autoindex) index_geo_fields(engine, s.name, label);
  return count;
}

uint64_t exec_refresh_view(Engine& engine, stmt::RefreshMaterializedView s) {
  ViewMap& views = view_map(engine);
  const auto it = views.views.find(s.name);
  if (it == views.views.end())
    throw EngineError::invalid_value("no materialized view named '" + s.name + "'");
  const std::string query = it->second.query;
  const std::string label = it->second.source_label;
  delete_nodes(engine, s.name);
  return refresh(engine, s.name, query, label);
}

}  // namespace quvelon
