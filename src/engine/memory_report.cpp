// `Engine::memory_report`: what the main structures hold in memory.
//
// Estimates, not allocator statistics: each structure counts the capacity it
// has reserved (elements it can hold without growing, table slots including
// the spare ones) times the size of an element. The names are a fixed list
// that callers look values up by; a structure that does not exist yet in this
// engine reports 0.
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/engine.h"

namespace quvelon {
namespace {

// The size that the report has always given for one node record.
constexpr uint64_t kNodeDataSize = 72;

// Bytes of one slot of an absl flat hash table: the element plus its control byte.
template <typename Map>
uint64_t table_bytes(const Map& map) {
  return uint64_t(map.capacity()) * (sizeof(typename Map::value_type) + 1);
}

}  // namespace

std::vector<std::pair<std::string_view, uint64_t>> Engine::memory_report() const {
  const uint64_t slug_bytes = node_map_.slug_bytes();
  const uint64_t node_map_bytes = node_map_.memory_bytes() - slug_bytes;

  uint64_t name_bytes = 0;
  uint64_t collection_bytes = table_bytes(collection_index_) +
                              uint64_t(collections_.capacity()) * sizeof(CollectionEntry);
  for (const CollectionEntry& c : collections_) {
    name_bytes += c.name.capacity();
    collection_bytes += uint64_t(c.members.capacity()) * sizeof(uint64_t);
  }

  return {
      {"nodes.map (NodeData inline)", node_map_bytes},
      {"nodes.strings (slug+collection heap)", slug_bytes + name_bytes},
      {"collections", collection_bytes},
      {"vector_store (id index + mmap)", 0},
      {"hnsw_graph (fat)", 0},
      {"int8_codes (fat)", 0},
      {"compact_index (disk-first CSR)", 0},
      {"bm25_index (in-RAM postings)", 0},
      {"edge_adjacency", edge_store.adjacency_memory_estimate()},
      {"_sizeof NodeData", kNodeDataSize},
  };
}

}  // namespace quvelon
