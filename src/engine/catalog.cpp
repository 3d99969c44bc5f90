// The catalog reads: what the database's collections and edges are, for the
// DB methods that describe the data. They read the node map and the in-memory
// edge store only.
#include <algorithm>
#include <tuple>

#include "absl/container/flat_hash_set.h"
#include "engine/engine.h"
#include "util/seahash.h"

namespace quvelon {

namespace {

// The most of one payload that `node_text` asks for ahead of the copy.
constexpr uint64_t kPrefetchedPayloadBytes = 1024;

}  // namespace

std::optional<std::string_view> Engine::node_text(std::string_view key, std::string& scratch) const {
  // The id decides: the key text is not compared with the stored slug.
  const auto where = payload_location(id_of(key));
  if (!where) return std::nullopt;
  // The lookup asked for the payload's first lines; the caller copies all of
  // it, so the rest is asked for now rather than line by line as the copy
  // reaches it.
  const uint64_t asked = std::min<uint64_t>(where->length, kPrefetchedPayloadBytes);
  for (uint64_t at = 128; at < asked; at += 128) payload_store_.prefetch(where->offset + at);
  return node_json_view(where->offset, where->length, scratch);
}

std::vector<std::string_view> Engine::node_collection_names() const {
  // Nodes of one collection share its name's storage, so most repeats
  // collapse on the pointer before any text is compared.
  absl::flat_hash_set<const char*> seen;
  std::vector<std::string_view> names;
  for_each_node([&](uint64_t, const NodeData& node) {
    if (!node.collection.empty() && seen.insert(node.collection.data()).second)
      names.push_back(node.collection);
  });
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::vector<Engine::EdgeSchemaRow> Engine::edge_schema() const {
  absl::flat_hash_set<EdgeSchemaRow> seen;
  std::vector<EdgeSchemaRow> rows;
  for_each_node([&](uint64_t id, const NodeData& node) {
    if (node.collection.empty()) return;
    const EdgeStore::AdjList* out = edge_store_.out_list(id);
    if (out == nullptr) return;
    for (const AdjEntry& e : *out) {
      const std::string* type = edge_store_.type_name(e.edge_type);
      if (type == nullptr) continue;
      const std::optional<NodeData> target = node_by_id(e.neighbour);
      if (!target || target->collection.empty()) continue;
      EdgeSchemaRow row{node.collection, *type, target->collection};
      if (seen.insert(row).second) rows.push_back(row);
    }
  });
  std::sort(rows.begin(), rows.end());
  return rows;
}

std::vector<std::string_view> Engine::edge_types_from_collection(std::string_view collection) const {
  // Collections are matched by the hash of their name, as everywhere else.
  const uint64_t wanted = seahash(collection);
  absl::flat_hash_set<const char*> matching;  // collection names already hashed
  absl::flat_hash_set<const char*> other;
  absl::flat_hash_set<uint64_t> seen_types;
  std::vector<std::string_view> names;
  for_each_node([&](uint64_t id, const NodeData& node) {
    if (node.collection.empty()) return;
    const char* key = node.collection.data();
    if (other.contains(key)) return;
    if (!matching.contains(key)) {
      if (seahash(node.collection) != wanted) {
        other.insert(key);
        return;
      }
      matching.insert(key);
    }
    const EdgeStore::AdjList* out = edge_store_.out_list(id);
    if (out == nullptr) return;
    for (const AdjEntry& e : *out) {
      const std::string* type = edge_store_.type_name(e.edge_type);
      if (type != nullptr && seen_types.insert(e.edge_type).second) names.push_back(*type);
    }
  });
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace quvelon
