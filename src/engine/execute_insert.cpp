// INSERT of one row and of many rows.
//
// A row of a table with a schema passes the column rules first (statement_columns.cpp).
// INSERT of many rows checks every row (document, key, types, hash
// collisions) before it writes anything, so a refused row leaves the whole
// statement unwritten; its vectors are stored without graph work and each
// declared vector field's graph is rebuilt once at the end.
#include <string>
#include <utility>
#include <vector>

#include "engine/execute.h"

namespace quvelon {

namespace {

// Engine::put with the store's refusals as statement errors.
void put_document(Engine& engine, const std::string& slug, std::string_view text) {
  try {
    engine.put(slug, text);
  } catch (const json::Error& e) {
    throw json_error_to_engine_error(e);
  } catch (const IoError& e) {
    throw EngineError::invalid_value(e.what());
  }
}

void check_collision(const Engine& engine, const std::string& slug) {
  const uint64_t id = engine.id_of(slug);
  const auto existing = engine.node_by_id(id);
  if (existing && existing->slug != slug)
    throw EngineError::invalid_value("hash collision: '" + slug + "' and existing '" +
                                     std::string(existing->slug) + "' both hash to " +
                                     std::to_string(id));
}

}  // namespace

uint64_t exec_insert(Engine& engine, stmt::Insert s) {
  NodeRow& row = s.row;
  if (const TableSchema* schema = engine.table_schema(s.collection)) {
    const JsonValue doc =
        apply_column_rules(*schema, s.collection, row.slug, row.payload, row.vectors, true);
    if (row.slug.empty()) throw EngineError::insert_missing_field("_key");
    check_finite_vectors(row.vectors);
    put_document(engine, row.slug, doc.dump());
  } else {
    if (row.slug.empty()) throw EngineError::insert_missing_field("_key");
    check_finite_vectors(row.vectors);
    put_document(engine, row.slug, row.payload);
  }
  for (const auto& [field, data] : row.vectors) engine.put_vector(row.slug, field, data);
  return 1;
}

uint64_t exec_insert_many(Engine& engine, stmt::InsertMany s) {
  const TableSchema* schema = engine.table_schema(s.collection);
  BatchFrame frame(engine, true);
  struct Ready {
    std::string slug;
    std::string text;
  };
  std::vector<Ready> ready;
  ready.reserve(s.rows.size());
  struct PendingVector {
    size_t row;
    std::string field;
    std::vector<float> data;
  };
  std::vector<PendingVector> vectors;
  std::vector<std::string> touched;

  for (NodeRow& row : s.rows) {
    JsonValue doc;
    if (schema != nullptr) {
      doc = apply_column_rules(*schema, s.collection, row.slug, row.payload, row.vectors, false);
      if (row.slug.empty()) throw EngineError::insert_missing_field("_key");
    } else {
      if (row.slug.empty()) throw EngineError::insert_missing_field("_key");
      try {
        doc = json::parse(row.payload);
      } catch (const json::Error& e) {
        throw json_error_to_engine_error(e);
      }
    }
    if (!doc.is_object()) throw EngineError::invalid_value("payload must be a JSON object");
    check_collision(engine, row.slug);
    check_finite_vectors(row.vectors);
    for (auto& [field, data] : row.vectors) {
      bool seen = false;
      for (const std::string& t : touched) seen = seen || t == field;
      if (!seen) touched.push_back(field);
      vectors.push_back({ready.size(), field, std::move(data)});
    }
    ready.push_back({std::move(row.slug), schema != nullptr ? doc.dump() : std::move(row.payload)});
  }

  for (const Ready& r : ready) put_document(engine, r.slug, r.text);
  for (const PendingVector& v : vectors)
    store_batch_vector(engine, ready[v.row].slug, v.field, v.data);
  frame.finish();
  rebuild_declared_hnsw(engine, touched);
  return ready.size();
}

}  // namespace quvelon
