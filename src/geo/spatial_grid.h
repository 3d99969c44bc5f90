// The spatial grid: a uniform latitude/longitude grid whose cells list the
// ids of the nodes whose box touches them, with each node's
// `SpatialMeta` and, for area-shaped nodes, their outer polygon rings.
//
// Contract:
// - A cell is floor(coordinate / cell_size) saturated to i32 (NaN gives 0).
//   `cell_size` is fixed at build time and never changes afterwards.
// - A node's box is its bounding box widened to where the great-circle edges
//   of its polygons reach (geo::arc_reach_box), so that a polygon within reach
//   of a point is found from the cells around that point.
// - An id stands in every cell its box covers, at most 10000 cells; a larger
//   box is listed in its centroid's cell (the file form keeps that) and in
//   `oversized`, which every candidate query reads besides the cells, so such
//   a node is found wherever its box is. A cell emptied by `remove` stays in
//   `cells` (and in the file form).
// - `insert` only lists the id in cells; callers store the meta in `metas`
//   themselves (`build` does both). The write path removes a node before it
//   re-inserts it, and drops its `polygons` entry (the rings of the geometry
//   it had when the grid was built).
// - Nothing here fails: unknown ids and cells are skipped.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "geo/geometry.h"

namespace quvelon {

enum class PolygonHit : uint8_t { Unknown = 0, Inside = 1, Outside = 2 };

// The caller-owned state of a k-nearest search that visits cells one by one.
struct KnnSearch {
  struct Entry {
    double distance;
    uint64_t id;
  };
  double lat = 0;
  double lon = 0;
  double prune = 0;      // metres; +infinity while fewer than k results are held
  double lon_scale = 1;  // |cos(query latitude)|, at least 0.01
  size_t k = 0;
  std::vector<Entry> heap;  // max-heap under `entry_less`
  uint64_t accounted = 0;   // ids visited or skipped by the pruning bound

  // IEEE-754 total order of the distances, then node id.
  static bool entry_less(const Entry& a, const Entry& b);
};

class SpatialGrid {
 public:
  using Cell = std::pair<int32_t, int32_t>;

  static SpatialGrid build(const std::vector<std::pair<uint64_t, SpatialMeta>>& entries);

  static int32_t cell_of(double coordinate, double cell_size);
  static std::vector<Cell> cells_for_bbox(double cell_size, const SpatialMeta& meta);
  // Whether the box covers more cells than one node may be listed in.
  static bool is_oversized(double cell_size, const SpatialMeta& meta);

  void insert(uint64_t id, const SpatialMeta& meta);
  void remove(uint64_t id);

  // Ids whose box meets the closed query box, deduplicated, in the order they
  // are first met walking the cells latitude-major.
  std::vector<uint64_t> query_bbox(double min_lat, double min_lon, double max_lat,
                                   double max_lon) const;
  PolygonHit point_in_polygons(uint64_t id, double lat, double lon) const;
  void query_radius_cell(int32_t lat_cell, int32_t lon_cell, KnnSearch& search) const;

  // Appends the file form ("spatialgrid.bin"); see spatial_grid_format.h.
  void write_to(std::string& out) const;

  absl::flat_hash_map<uint64_t, std::vector<uint64_t>> cells;  // packed Cell -> ids
  absl::flat_hash_map<uint64_t, SpatialMeta> metas;
  absl::flat_hash_map<uint64_t, std::vector<geo::Ring>> polygons;
  std::vector<uint64_t> oversized;  // in insertion order
  double cell_size = 0.01;

  static uint64_t pack(int32_t lat_cell, int32_t lon_cell) {
    return (uint64_t{static_cast<uint32_t>(lat_cell)} << 32) | static_cast<uint32_t>(lon_cell);
  }
  static Cell unpack(uint64_t key) {
    return {static_cast<int32_t>(static_cast<uint32_t>(key >> 32)),
            static_cast<int32_t>(static_cast<uint32_t>(key))};
  }
};

}  // namespace quvelon
