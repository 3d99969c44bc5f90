// Catalog and search reads: what a database's collections and edges are, a
// node's stored text, and the ranked BM25 search, for the DB methods that
// describe the data. Each takes the one part of the engine it reads (an
// `Engine` is each of them) and only reads it, so it runs under a shared
// borrow. The views it answers stay valid until the engine's next write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/edge_set.h"
#include "engine/node_store.h"
#include "engine/store_view.h"

namespace quvelon {

// `DB.get`: the stored JSON text of the node with the key's id (the key text
// is not compared with the stored slug), borrowed as `node_json_view` lends it.
std::optional<std::string_view> node_text(const NodeStore& nodes, std::string_view key,
                                          std::string& scratch);

// `DB.collection_names`: the distinct collection names of the node map's
// nodes, in byte order.
std::vector<std::string_view> node_collection_names(const NodeStore& nodes);

// `DB.edge_schema`: (from collection, edge type, to collection) of every
// in-memory edge between two nodes that have a collection, distinct, in byte
// order.
using EdgeSchemaRow = std::tuple<std::string_view, std::string_view, std::string_view>;
std::vector<EdgeSchemaRow> edge_schema(const EdgeSet& edges);

// `DB.edge_types_from_collection`: the types of the in-memory edges leaving
// the collection's nodes (matched by the hash of the name), distinct, in byte
// order.
std::vector<std::string_view> edge_types_from_collection(const EdgeSet& edges,
                                                         std::string_view collection);

// `DB.bm25_search`: (node id, score) best first, at most `top_k`, of nodes
// that still exist; empty for a field without a BM25 index.
std::vector<std::pair<uint64_t, double>> bm25_search(const StoreView& store,
                                                     std::string_view field,
                                                     std::string_view query, uint64_t top_k);

}  // namespace quvelon
