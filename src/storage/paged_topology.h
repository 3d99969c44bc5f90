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
#include <string_view>

#include "engine/node_data.h"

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

class PagedTopology {
 public:
  virtual ~PagedTopology() = default;

  virtual uint64_t node_count() const = 0;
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
};

}  // namespace quvelon
