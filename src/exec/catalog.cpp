// The catalog reads over the node map and the in-memory edge store only, and
// the BM25 search over the index set.
#include "exec/catalog.h"

#include <algorithm>

#include "absl/container/flat_hash_set.h"
#include "util/seahash.h"
#include "vector/store.h"

namespace quvelon {

namespace {

// The most of one payload that `node_text` asks for ahead of the copy.
constexpr uint64_t kPrefetchedPayloadBytes = 1024;

}  // namespace

std::optional<std::string_view> node_text(const NodeStore& nodes, std::string_view key,
                                          std::string& scratch) {
  // The id decides: the key text is not compared with the stored slug.
  const auto where = nodes.payload_location(nodes.id_of(key));
  if (!where) return std::nullopt;
  // The lookup asked for the payload's first lines; the caller copies all of
  // it, so the rest is asked for now rather than line by line as the copy
  // reaches it.
  const uint64_t asked = std::min<uint64_t>(where->length, kPrefetchedPayloadBytes);
  for (uint64_t at = 128; at < asked; at += 128) nodes.payload_store().prefetch(where->offset + at);
  return nodes.node_json_view(where->offset, where->length, scratch);
}

std::vector<std::string_view> node_collection_names(const NodeStore& nodes) {
  // Nodes of one collection share its name's storage, so most repeats
  // collapse on the pointer before any text is compared.
  absl::flat_hash_set<const char*> seen;
  std::vector<std::string_view> names;
  nodes.for_each_node([&](uint64_t, const NodeData& node) {
    if (!node.collection.empty() && seen.insert(node.collection.data()).second)
      names.push_back(node.collection);
  });
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::vector<EdgeSchemaRow> edge_schema(const EdgeSet& edges) {
  absl::flat_hash_set<EdgeSchemaRow> seen;
  std::vector<EdgeSchemaRow> rows;
  edges.for_each_node([&](uint64_t id, const NodeData& node) {
    if (node.collection.empty()) return;
    const EdgeStore::AdjList* out = edges.edge_store().out_list(id);
    if (out == nullptr) return;
    for (const AdjEntry& e : *out) {
      const std::string* type = edges.edge_store().type_name(e.edge_type);
      if (type == nullptr) continue;
      const std::optional<NodeData> target = edges.node_by_id(e.neighbour);
      if (!target || target->collection.empty()) continue;
      EdgeSchemaRow row{node.collection, *type, target->collection};
      if (seen.insert(row).second) rows.push_back(row);
    }
  });
  std::sort(rows.begin(), rows.end());
  return rows;
}

std::vector<std::string_view> edge_types_from_collection(const EdgeSet& edges,
                                                         std::string_view collection) {
  // Collections are matched by the hash of their name, as everywhere else.
  const uint64_t wanted = seahash(collection);
  absl::flat_hash_set<const char*> matching;  // collection names already hashed
  absl::flat_hash_set<const char*> other;
  absl::flat_hash_set<uint64_t> seen_types;
  std::vector<std::string_view> names;
  edges.for_each_node([&](uint64_t id, const NodeData& node) {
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
    const EdgeStore::AdjList* out = edges.edge_store().out_list(id);
    if (out == nullptr) return;
    for (const AdjEntry& e : *out) {
      const std::string* type = edges.edge_store().type_name(e.edge_type);
      if (type != nullptr && seen_types.insert(e.edge_type).second) names.push_back(*type);
    }
  });
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::pair<uint64_t, double>> bm25_search(const StoreView& store,
                                                     std::string_view field,
                                                     std::string_view query, uint64_t top_k) {
  const auto& indexes = store.bm25_indexes();
  const auto it = indexes.find(field_key(field));
  if (it == indexes.end() || top_k == 0) return {};
  // Gone nodes take no place among the top_k: the best top_k that still exist.
  return it->second.search_top(query, top_k,
                               [&](uint64_t id) { return store.node_by_id(id).has_value(); });
}

}  // namespace quvelon
