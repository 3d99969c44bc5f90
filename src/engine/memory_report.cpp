// `Engine::memory_report`: what the main structures hold in memory.
//
// Estimates, not allocator statistics: each structure counts the capacity it
// has reserved (elements it can hold without growing, table slots including
// the spare ones) times a fixed size per element. The names are a fixed list
// that callers look values up by.
#include <cstdint>
#include <map>
#include <string>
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

uint64_t vector_store_bytes(const VectorStore& store) {
  uint64_t bytes = 0;
  for (const auto& [field, vectors] : store) bytes += vectors.memory_bytes();
  return bytes;
}

uint64_t hnsw_bytes(const HnswGraphs& graphs) {
  uint64_t bytes = 0;
  for (const auto& [field, graph] : graphs) {
    bytes += graph.memory_bytes();
  }
  return bytes;
}

uint64_t compact_index_bytes(const std::map<std::string, CompactVectorIndex>& indexes) {
  uint64_t bytes = 0;
  for (const auto& [field, ix] : indexes) {
    bytes += ix.codes.capacity() + uint64_t(ix.ids.capacity()) * 8 +
             uint64_t(ix.level0_offsets.capacity()) * 4 + uint64_t(ix.level0.capacity()) * 4 +
             uint64_t(ix.upper.size()) * 28;
    for (const auto& [pos, levels] : ix.upper) {
      for (const auto& list : levels) bytes += uint64_t(list.size()) * 4;
    }
  }
  return bytes;
}

uint64_t bm25_bytes(const absl::flat_hash_map<std::string, Bm25Index>& indexes) {
  uint64_t bytes = 0;
  for (const auto& [field, ix] : indexes) {
    bytes += ix.postings.capacity() + uint64_t(ix.terms.capacity()) * 48 +
             uint64_t(ix.doc_lens.capacity()) * 4 + uint64_t(ix.doc_numbers.capacity()) * 24 +
             uint64_t(ix.base_ids.capacity()) * 8 + ix.base_current.capacity();
    for (const auto& [term, span] : ix.terms) bytes += term.capacity();
  }
  return bytes;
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
      {"vector_store (id index + mmap)", vector_store_bytes(vector_store_)},
      {"hnsw_graph (fat)", hnsw_bytes(hnsw_graphs_)},
      {"int8_codes (fat)", 0},  // no 8-bit code sets are kept apart from compact indexes
      {"compact_index (disk-first CSR)", compact_index_bytes(compact_vector_indexes_)},
      {"bm25_index (in-RAM postings)", bm25_bytes(bm25_indexes_)},
      {"edge_adjacency", edge_store_.adjacency_memory_estimate()},
      {"_sizeof NodeData", kNodeDataSize},
  };
}

}  // namespace quvelon
