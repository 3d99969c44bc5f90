// IndexSet: the engine's secondary indexes and the table schemas that
// declare them, as the executors read them.
//
// It holds the field (btree) indexes with the field index files of a paged
// open, the spatial grid, the vector store with its HNSW graphs and compact
// indexes, the BM25, GIN and search indexes, and the table schemas. Its
// public methods are reads; the engine's write path and index upkeep, which
// derive from it, keep the state below current with every write.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "bm25/bm25_index.h"
#include "field_index/field_index_file.h"
#include "field_index/field_index_ref.h"
#include "geo/spatial_grid.h"
#include "records/schema.h"
#include "search/search_index.h"
#include "text_index/gin.h"
#include "vector/compact.h"
#include "vector/hnsw.h"
#include "vector/store.h"

namespace quvelon {

struct GistMap;  // engine/statement_gist.h
struct GistMapDeleter { void operator()(GistMap* g) const noexcept; };

class IndexSet {
 public:
  IndexSet(const IndexSet&) = delete;
  IndexSet& operator=(const IndexSet&) = delete;

  // The spatial grid, when one was built (open, CREATE INDEX with the spatial
  // method), or null; the write path keeps it current through
  // spatial_grid_update/remove.
  const SpatialGrid* spatial_grid() const { return spatial_grid_ ? &*spatial_grid_ : nullptr; }

  // In-memory field (btree) indexes under (collection hash, field name); the
  // write path keeps them current through the field-index upkeep hooks.
  const FieldIndexMap& field_indexes() const { return field_indexes_; }

  // Field index files opened by a paged open, under (collection hash, field
  // name). Each answers from the state of the last compaction, so the write
  // path drops the files of a collection as soon as one of its nodes changes
  // (index_upkeep.cpp).
  const absl::flat_hash_map<std::pair<uint64_t, std::string>, FieldIndexFile>& field_index_files()
      const {
    return field_index_files_;
  }

  // The in-memory index of the pair, else its file, else none: an in-memory
  // index hides a file of the same pair.
  FieldIndexRef field_index_for(uint64_t collection_hash, std::string_view field) const;

  const std::optional<uint64_t>& hnsw_ef_search() const { return hnsw_ef_search_; }

  struct HnswParams {
    uint64_t m = kHnswDefaultM;
    uint64_t ef_construction = kHnswDefaultEfConstruction;
  };

  // The stored vectors by field.
  const VectorStore& vector_store() const { return vector_store_; }

  // The field's HnswIndex: graph, the (m, ef_construction) of its last bulk
  // build as passed, and its metric (Cosine when none is recorded). A field's
  // graph serves the field's vector map the vectors it indexes: setting or
  // dropping a graph takes them back into the map first.
  const HnswGraphs& hnsw_graphs() const { return hnsw_graphs_; }
  const absl::flat_hash_map<std::string, HnswParams>& hnsw_params() const { return hnsw_params_; }
  const absl::flat_hash_map<std::string, Metric>& hnsw_metrics() const { return hnsw_metrics_; }

  // The metric recorded for the field, Cosine when none is.
  Metric hnsw_metric_of(std::string_view field) const;

  // Compact vector indexes by field (vector/compact.h). Nothing here builds
  // one; compaction writes those installed to `vecidx.bin`.
  const std::map<std::string, CompactVectorIndex>& compact_vector_indexes() const {
    return compact_vector_indexes_;
  }

  // One index per field name, over every collection's nodes that hold the
  // field as a string; built by create_bm25_index, then kept by each write.
  const absl::flat_hash_map<std::string, Bm25Index>& bm25_indexes() const { return bm25_indexes_; }

  // One index per field name, over every collection's nodes that hold the
  // field as a top-level string; the write path keeps each current (a changed
  // or deleted node's document is retired, a new text added). Ordered, so
  // gin.bin is written in a stable order.
  const std::map<std::string, GinIndex, std::less<>>& gin_indexes() const { return gin_indexes_; }

  // One fuzzy search index per collection name; ordered, so the files that
  // keep them are written in a stable order.
  const std::map<std::string, SearchIndex, std::less<>>& search_indexes() const {
    return search_indexes_;
  }

  const SearchIndex* search_index_for(std::string_view collection) const;
  // SEARCH_SCORE of a node: evaluated in the first index (by name) that holds
  // it; 0 when none does.
  double search_score(std::string_view query, uint64_t node) const;

  // Table schemas by collection name (exact bytes), in name order.
  const std::map<std::string, TableSchema, std::less<>>& table_schemas() const {
    return table_schemas_;
  }
  const TableSchema* table_schema(std::string_view collection) const;

  // Whether any field index belongs to the collection (avoids decoding).
  bool has_field_indexes(uint64_t collection_id) const;

  bool has_gin_index(std::string_view field) const;

  // Every GIN field name, in map order.
  std::vector<std::string> gin_index_fields() const;

  // Whether some table schema names the field in its `vector` index list
  // (answered by the table-schema owner; index_upkeep.cpp).
  bool vector_field_declared(std::string_view field) const;

  // The trigram-signature (gist) indexes by top-level field, built whole by
  // CREATE INDEX / REINDEX USING gist and kept current by the write path;
  // never persisted (statement_gist.cpp). Null before the first build.
  const GistMap* gist_indexes() const { return gist_indexes_.get(); }

 protected:
  IndexSet() = default;
  ~IndexSet() = default;

  std::map<std::string, TableSchema, std::less<>> table_schemas_;

  std::optional<SpatialGrid> spatial_grid_;
  FieldIndexMap field_indexes_;
  absl::flat_hash_map<std::pair<uint64_t, std::string>, FieldIndexFile> field_index_files_;
  // Pairs whose index went for its file (a paged open drops the in-memory
  // ones, a change drops the files): compaction builds those still declared.
  absl::flat_hash_set<std::pair<uint64_t, std::string>> field_indexes_to_rebuild_;

  VectorStore vector_store_;
  HnswGraphs hnsw_graphs_;
  absl::flat_hash_map<std::string, HnswParams> hnsw_params_;
  absl::flat_hash_map<std::string, Metric> hnsw_metrics_;
  std::optional<uint64_t> hnsw_ef_search_;
  std::map<std::string, CompactVectorIndex> compact_vector_indexes_;
  absl::flat_hash_map<std::string, Bm25Index> bm25_indexes_;
  std::map<std::string, GinIndex, std::less<>> gin_indexes_;
  std::map<std::string, SearchIndex, std::less<>> search_indexes_;
  std::unique_ptr<GistMap, GistMapDeleter> gist_indexes_;
};

}  // namespace quvelon
