// PagedTopology: the read side of the packed topology files, as the node store
// consults it in paged mode.
//
// In paged mode the node map holds only the overlay (nodes written since the
// files were opened); every read looks in the node map first and asks this view
// second. This header is the interface the node store reads through; the
// topology reader implements it over the mapped files. Views it returns borrow
// the implementation's buffers and live as long as it does. Every method is a
// pure read, bounds-checked against the files' own counts: a bad number gives
// nothing, never a fault.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "util/node_data.h"

namespace quvelon {

inline constexpr uint32_t kTopoNone = 0xFFFFFFFFu;

// One record of `nodes.bin`.
struct TopoNodeRecord {
  uint64_t node_id = 0;  // meaningful from version 2 of the file on
  uint64_t payload_offset = 0;
  uint32_t payload_len = 0;
  uint32_t collection_index = kTopoNone;  // into the collection-name list
  uint32_t spatial_index = kTopoNone;     // into `spatial.bin`
};

// One raw entry of a paged adjacency record.
struct TopoAdjEntry {
  uint64_t node_index = 0;         // record number of the neighbour
  uint32_t type_number = 0;        // into the edge type list of `dict.bin`
  uint32_t meta_record = kTopoNone;  // into `edgemeta.bin`
};

class PagedTopology {
 public:
  virtual ~PagedTopology() = default;

  virtual uint64_t node_count() const = 0;
  // Records are laid out by node id; the engine's node order is another. The
  // record of the node at a place in that order, and the place of a record
  // (both below node_count()).
  virtual uint64_t record_at_place(uint64_t place) const { return place; }
  virtual uint64_t place_of_record(uint64_t record) const { return record; }
  // The record number that `idx.bin` stores for the id.
  virtual std::optional<uint64_t> lookup_id(uint64_t id) const = 0;
  virtual std::optional<TopoNodeRecord> node_record(uint64_t record) const = 0;
  // The slug at a record number; nothing past the count or for bytes that are
  // not UTF-8.
  virtual std::optional<std::string_view> slug_at(uint64_t record) const = 0;
  // The node id of a record: the stored one from version 2 on, else the
  // SeaHash of its slug (nothing when the slug cannot be read).
  virtual std::optional<uint64_t> id_at(uint64_t record) const = 0;
  // An entry of the collection-name list; nothing for kTopoNone or past the end.
  virtual std::optional<std::string_view> collection_name(uint32_t index) const = 0;
  virtual std::optional<SpatialMeta> spatial_meta(uint64_t record) const = 0;
  // False when no record has a spatial summary (spatial.bin holds none), so
  // a walk for them can be skipped.
  virtual bool has_spatial() const { return true; }

  // ---- edges and collection lists ----------------------------------------------

  // The raw adjacency record of a node (`adj_fwd.bin` when `forward`, else
  // `adj_rev.bin`) in file order; nothing when the files hold none for it.
  virtual std::optional<std::vector<TopoAdjEntry>> adjacency(uint64_t record,
                                                             bool forward) const = 0;
  // SeaHash of each edge type name of `dict.bin`, by dictionary number.
  virtual std::span<const uint64_t> edge_type_hashes() const = 0;
  // The edge type name of a dictionary number; nothing past the list.
  virtual std::optional<std::string_view> edge_type_name(uint32_t) const { return std::nullopt; }
  // The JSON text of a record of `edgemeta.bin`; nothing when the file is too
  // short, the record is out of range or its offsets describe no slice.
  virtual std::optional<std::string_view> edge_meta_text(uint64_t record) const = 0;
  // The node ids of a collection's paged member list, in file order (indexes
  // past the node count skipped); nothing when the files hold no list for it.
  virtual std::optional<std::vector<uint64_t>> collection_ids(uint64_t collection_hash) const = 0;
};

}  // namespace quvelon
