// The records that the node store hands out to every reader.
//
// `NodeData` is a view, not a copy: its texts borrow the engine's slug arena
// and collection names (or, for a node served from the paged topology files,
// the mapped topology buffers). It stays valid until the next write to the
// engine; a caller that keeps a slug across writes copies it. Reads happen
// under the shared borrow and writes under the exclusive one, so a reader never
// sees a view go stale in the middle of its call.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quvelon {

// Centroid and bounding box of a node's geometry, in degrees, latitude first.
struct SpatialMeta {
  double centroid_lat = 0;
  double centroid_lon = 0;
  double bbox_min_lat = 0;
  double bbox_min_lon = 0;
  double bbox_max_lat = 0;
  double bbox_max_lon = 0;

  friend bool operator==(const SpatialMeta&, const SpatialMeta&) = default;
};

// Where a payload lies in the payload store. The length is 32 bits wide: the
// write path refuses larger payloads.
struct PayloadLocation {
  uint64_t offset = 0;
  uint32_t length = 0;

  friend bool operator==(const PayloadLocation&, const PayloadLocation&) = default;
};

struct NodeData {
  std::string_view slug;
  std::string_view collection;  // empty when the document has no string `_collection`
  std::optional<SpatialMeta> spatial_meta;
  uint64_t payload_offset = 0;
  uint32_t payload_len = 0;

  PayloadLocation location() const { return {payload_offset, payload_len}; }
};

}  // namespace quvelon
