// The engine's BM25 indexes: one per field name over every node that holds the field as a
// string, rebuilt whole whenever a stored node holds an indexed field (or once per field
// at the end of a deferred batch). Deleting a node leaves the index as it is; searches drop
// ids whose node is gone.
#include "engine/engine.h"
#include "util/json/value.h"

namespace quvelon {

std::vector<std::string> Engine::bm25_fields_of(const json::Value& doc) const {
  std::vector<std::string> out;
  if (bm25_indexes.empty() || !doc.is_object()) return out;
  for (const auto& [field, ix] : bm25_indexes) {
    const json::Value* v = doc.find(field);
    if (v != nullptr && v->is_string()) out.push_back(field);
  }
  return out;
}

void Engine::create_bm25_index(std::string_view field) {
  std::vector<std::pair<uint64_t, std::string>> docs;
  for_each_node([&](uint64_t id, const NodeData& n) {
    const auto doc = decode_payload(n.payload_offset, n.payload_len);
    if (!doc || !doc->is_object()) return;
    const json::Value* v = doc->find(field);
    if (v != nullptr && v->is_string()) docs.emplace_back(id, std::string(v->as_string()));
  });
  bm25_indexes.insert_or_assign(std::string(field), Bm25Index::build(field, docs));
}

void Engine::bm25_remove_document(uint64_t) {}

std::vector<std::pair<uint64_t, double>> Engine::bm25_search(std::string_view field,
                                                             std::string_view query,
                                                             uint64_t top_k) const {
  const auto it = bm25_indexes.find(field_key(field));
  if (it == bm25_indexes.end() || top_k == 0) return {};
  auto hits = it->second.search(query);
  if (hits.size() > top_k) hits.resize(top_k);
  std::erase_if(hits, [&](const auto& h) { return !node_by_id(h.first).has_value(); });
  return hits;
}

}  // namespace quvelon
