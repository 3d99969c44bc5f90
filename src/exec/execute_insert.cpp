// INSERT of one row and of many rows.
//
// A row of a table with a schema passes the column rules first (statement_columns.cpp).
// INSERT of many rows checks every row (document, key, types, vectors, hash
// collisions) before it writes anything, so a refused row leaves the whole
// statement unwritten. The rows go to the store in one batch
// (`Engine::insert_rows`: one time stamp, one logged batch); their vectors
// are stored without graph work and each declared vector field's graph is
// rebuilt once at the end.
#include <string>
#include <utility>
#include <vector>

#include "exec/execute.h"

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
  std::vector<std::pair<std::string, JsonValue>> rows;
  rows.reserve(s.rows.size());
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
    check_finite_vectors(row.vectors);
    for (auto& [field, data] : row.vectors) {
      bool seen = false;
      for (const std::string& t : touched) seen = seen || t == field;
      if (!seen) touched.push_back(field);
      vectors.push_back({rows.size(), field, std::move(data)});
    }
    rows.emplace_back(std::move(row.slug), std::move(doc));
  }

  std::vector<std::string> slugs;
  slugs.reserve(rows.size());
  for (const auto& [slug, doc] : rows) slugs.push_back(slug);
  try {
    engine.insert_rows(std::move(rows));
  } catch (const IoError& e) {
    throw EngineError::invalid_value(e.what());
  }
  for (const PendingVector& v : vectors) store_batch_vector(engine, slugs[v.row], v.field, v.data);
  frame.finish();
  rebuild_declared_hnsw(engine, touched);
  return slugs.size();
}

}  // namespace quvelon
