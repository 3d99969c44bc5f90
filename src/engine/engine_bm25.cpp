// The engine's BM25 indexes: one per field name over every node that holds the field as a
// string, rebuilt whole whenever a write adds, changes or takes away a node's text of an
// indexed field (or once per field at the end of a deferred batch): a stored node that
// holds the field, a stored node the index lists (its old text may be gone) and a deleted
// node the index lists. Searches still drop ids whose node is gone, so that an index that
// was not rebuilt yet never answers with a deleted node.
#include "engine/engine.h"
#include "engine/index_files_format.h"
#include "util/io_error.h"
#include "util/json/value.h"

namespace quvelon {

std::vector<std::string> Engine::bm25_fields_of(uint64_t id, const json::Value& doc) const {
  std::vector<std::string> out;
  for (const auto& [field, ix] : bm25_indexes) {
    const json::Value* v = doc.is_object() ? doc.find(field) : nullptr;
    if ((v != nullptr && v->is_string()) || ix.doc_numbers.contains(id)) out.push_back(field);
  }
  return out;
}

void Engine::upkeep_bm25_indexes(uint64_t id, const json::Value* doc) {
  if (bm25_indexes.empty()) return;
  for (std::string& field : bm25_fields_of(id, doc ? *doc : json::Value::null_value())) {
    if (defer_index)
      pending_bm25_fields.insert(std::move(field));
    else
      create_bm25_index(field);
  }
}

void Engine::create_bm25_index(std::string_view field) {
  std::vector<std::pair<uint64_t, std::string>> docs;
  for_each_stored_payload([&](uint64_t id, PayloadLocation loc) {
    const auto doc = decode_payload(loc.offset, loc.length);
    if (!doc || !doc->is_object()) return;
    const json::Value* v = doc->find(field);
    if (v != nullptr && v->is_string()) docs.emplace_back(id, std::string(v->as_string()));
  });
  bm25_indexes.insert_or_assign(std::string(field), Bm25Index::build(field, docs));
  record_build_version("bm25", field, kBm25BuildVersion);
}

// Only the statements that build an index write the file: the rebuilds of
// the write path would otherwise rewrite it at every put of an indexed field.
void Engine::store_bm25_file() const {
  if (!directory || read_only || replaying) return;
  try {
    write_bm25_file(*directory / kBm25FileName);
  } catch (const IoError&) {
    // dropped: nothing reads the file back, and the index in memory stands
  }
}

std::vector<std::pair<uint64_t, double>> Engine::bm25_search(std::string_view field,
                                                             std::string_view query,
                                                             uint64_t top_k) const {
  const auto it = bm25_indexes.find(field_key(field));
  if (it == bm25_indexes.end() || top_k == 0) return {};
  // Gone nodes take no place among the top_k: the best top_k that still exist.
  std::vector<std::pair<uint64_t, double>> out;
  for (const auto& hit : it->second.search(query)) {
    if (out.size() == top_k) break;
    if (node_by_id(hit.first)) out.push_back(hit);
  }
  return out;
}

}  // namespace quvelon
