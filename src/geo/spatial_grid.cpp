// Grid build, upkeep, candidate queries and the file form.
//
// spatialgrid := "QVGRID01" version:u32 cell_size:f64 M:u32 node*M
//                C:u32 cell*C idlen:u64 id*            (spatial_grid_format.h)
#include "geo/spatial_grid.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "absl/container/flat_hash_set.h"
#include "geo/spatial_grid_format.h"
#include "util/coding.h"

namespace quvelon {
namespace {

// Buckets node boxes into latitude/longitude cells of one size, so that box and nearest searches
// read nearby ids rather than every node. build picks the cell size from the data; insert and
// remove both turn a box into its cells through cells_for_bbox, and is_oversized marks the boxes
// that also go on a separate list. Queries take candidate ids from the cells and look up their
// boxes or centroids in metas, skipping ids that have none. remove finds an id only if cell_size
// and the stored meta are those it was inserted with.
constexpr size_t kMaxCellsPerNode = 10000;
constexpr double kMinCellSize = 0.0005;
constexpr double kMaxCellSize = 1.0;
constexpr double kEmptyCellSize = 0.01;
// Below the roughly 110570 m of the shortest degree of latitude on WGS-84, which keeps the
// latitude part of the bound in query_radius_cell from overstating the distance.
constexpr double kMetresPerDegree = 110000;

// Maps a double onto a signed integer whose order is the IEEE-754 total order.
int64_t total_order_key(double d) {
  int64_t bits = std::bit_cast<int64_t>(d);
  // Negative doubles grow in magnitude as their low bits grow, so those 63 bits are flipped to
  // reverse their order. -0.0 becomes -1, just below +0.0 at 0.
  if (bits < 0) bits ^= std::numeric_limits<int64_t>::max();
  return bits;
}

// Inclusive cell range [lo, hi] as a count; 0 when the range is empty. Both
// ends are i32, so the difference fits in i64.
int64_t span_count(int32_t lo, int32_t hi) {
  return hi < lo ? 0 : int64_t{hi} - int64_t{lo} + 1;
}

}  // namespace

// Comparing keys rather than doubles keeps the order strict even with NaN, which the heap
// functions require, and the id decides between equal distances.
bool KnnSearch::entry_less(const Entry& a, const Entry& b) {
  const int64_t ka = total_order_key(a.distance), kb = total_order_key(b.distance);
  if (ka != kb) return ka < kb;
  return a.id < b.id;
}

int32_t SpatialGrid::cell_of(double coordinate, double cell_size) {
  // floor rather than truncation keeps the cells on both sides of zero apart: with size 1, -0.5
  // goes to cell -1 and 0.5 to cell 0.
  const double c = std::floor(coordinate / cell_size);
  if (std::isnan(c)) return 0;
  // Converting an out-of-range double to int32_t is undefined, so both ends are clamped before the
  // cast; NaN is handled earlier because it would pass both comparisons.
  if (c <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  if (c >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(c);
}

// With 3 longitude cells the limit is 10000 / 3 = 3333 latitude cells: 3333 rows make 9999 cells
// and fit, 3334 make 10002 and do not. An inverted box covers no cells and is not oversized.
bool SpatialGrid::is_oversized(double size, const SpatialMeta& box) {
  const SpatialMeta m = geo::arc_reach_box(box);
  const int64_t nlat = span_count(cell_of(m.bbox_min_lat, size), cell_of(m.bbox_max_lat, size));
  const int64_t nlon = span_count(cell_of(m.bbox_min_lon, size), cell_of(m.bbox_max_lon, size));
  // Compare by division: the product of two spans of up to 2^32 cells would overflow.
  return nlat != 0 && nlon != 0 && nlat > static_cast<int64_t>(kMaxCellsPerNode) / nlon;
}

std::vector<SpatialGrid::Cell> SpatialGrid::cells_for_bbox(double size, const SpatialMeta& box) {
  const SpatialMeta m = geo::arc_reach_box(box);
  const int32_t lat_lo = cell_of(m.bbox_min_lat, size), lat_hi = cell_of(m.bbox_max_lat, size);
  const int32_t lon_lo = cell_of(m.bbox_min_lon, size), lon_hi = cell_of(m.bbox_max_lon, size);
  const int64_t nlat = span_count(lat_lo, lat_hi), nlon = span_count(lon_lo, lon_hi);
  std::vector<Cell> out;
  if (nlat == 0 || nlon == 0) return out;
  if (is_oversized(size, m)) {
    out.emplace_back(cell_of(m.centroid_lat, size), cell_of(m.centroid_lon, size));
    return out;
  }
  out.reserve(static_cast<size_t>(nlat * nlon));
  // The counters are 64-bit because the upper end may be the largest int32_t, which a 32-bit
  // counter could not step past.
  for (int64_t i = lat_lo; i <= lat_hi; ++i)
    for (int64_t j = lon_lo; j <= lon_hi; ++j)
      out.emplace_back(static_cast<int32_t>(i), static_cast<int32_t>(j));
  return out;
}

SpatialGrid SpatialGrid::build(const std::vector<std::pair<uint64_t, SpatialMeta>>& entries) {
  SpatialGrid g;
  g.cell_size = kEmptyCellSize;
  if (entries.empty()) return g;
  double min_lat = entries[0].second.bbox_min_lat, min_lon = entries[0].second.bbox_min_lon;
  double max_lat = entries[0].second.bbox_max_lat, max_lon = entries[0].second.bbox_max_lon;
  // std::min and std::max keep their left operand when the right one is NaN, so a NaN edge is
  // passed over here unless it came from the first entry.
  for (const auto& [id, m] : entries) {
    min_lat = std::min(min_lat, m.bbox_min_lat);
    min_lon = std::min(min_lon, m.bbox_min_lon);
    max_lat = std::max(max_lat, m.bbox_max_lat);
    max_lon = std::max(max_lon, m.bbox_max_lon);
  }
  const double span = std::max(max_lat - min_lat, max_lon - min_lon);
  const double n = static_cast<double>(entries.size());
  // Aims at about four nodes per cell when they are evenly spread over a square: 1600 nodes over
  // 10 degrees give 10 / sqrt(400) = 0.5, that is 20 by 20 cells. The floor of 1.0 keeps fewer
  // than four nodes from making a cell larger than the span.
  double size = span / std::max(std::sqrt(n * 0.25), 1.0);
  // A NaN span would make every cell 0; fall back to the finest size instead.
  if (!(size >= kMinCellSize)) size = kMinCellSize;
  if (size > kMaxCellSize) size = kMaxCellSize;
  // Must be set before the loop below, since insert reads it to place each id.
  g.cell_size = size;
  g.metas.reserve(entries.size());
  for (const auto& [id, m] : entries) {
    // Ids are expected to be unique: a repeated id would be listed again while metas kept only its
    // last box.
    g.insert(id, m);
    g.metas[id] = m;
  }
  return g;
}

void SpatialGrid::insert(uint64_t id, const SpatialMeta& meta) {
  for (const auto& [i, j] : cells_for_bbox(cell_size, meta)) cells[pack(i, j)].push_back(id);
  // The id then stands in both a cell and this list; query_bbox drops the repeat through its seen
  // set.
  if (is_oversized(cell_size, meta)) oversized.push_back(id);
}

void SpatialGrid::remove(uint64_t id) {
  const auto it = metas.find(id);
  if (it == metas.end()) return;
  // Copied because erasing the entry destroys the meta that is still needed to work out the cells.
  const SpatialMeta meta = it->second;
  metas.erase(it);
  if (is_oversized(cell_size, meta)) std::erase(oversized, id);
  for (const auto& [i, j] : cells_for_bbox(cell_size, meta)) {
    const auto c = cells.find(pack(i, j));
    if (c == cells.end()) continue;
    auto& ids = c->second;
    ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
  }
}

// Cells only narrow the candidates; each id's widened box is then tested against the query itself,
// with touching edges counting as a meeting.
std::vector<uint64_t> SpatialGrid::query_bbox(double min_lat, double min_lon, double max_lat,
                                              double max_lon) const {
  std::vector<uint64_t> out;
  // An oversized node also has a cell entry, so a grid without cells has nothing in oversized
  // either.
  if (cells.empty()) return out;
  const int32_t lat_lo = cell_of(min_lat, cell_size), lat_hi = cell_of(max_lat, cell_size);
  const int32_t lon_lo = cell_of(min_lon, cell_size), lon_hi = cell_of(max_lon, cell_size);
  const int64_t nlat = span_count(lat_lo, lat_hi), nlon = span_count(lon_lo, lon_hi);
  if (nlat == 0 || nlon == 0) return out;

  // A huge query box over a fine grid would enumerate billions of absent
  // cells; when the box holds more cells than the map, walk the map's cells
  // inside the box in the same latitude-major order instead. Same answer.
  std::vector<uint64_t> keys;
  // With 500 cells in the map and 20 columns in the query the limit is 25 rows: 25 are looked up
  // one by one, 26 walk the map.
  const bool walk_map = nlat > static_cast<int64_t>(cells.size()) / nlon;
  if (walk_map) {
    for (const auto& [key, ids] : cells) {
      const auto [i, j] = unpack(key);
      if (i >= lat_lo && i <= lat_hi && j >= lon_lo && j <= lon_hi) keys.push_back(key);
    }
    // Hash map order is unspecified, and packed keys hold the numbers as unsigned, which would put
    // cell -1 after cell 0; hence the sort on unpacked pairs.
    std::sort(keys.begin(), keys.end(),
              [](uint64_t a, uint64_t b) { return unpack(a) < unpack(b); });
  }

  absl::flat_hash_set<uint64_t> seen;
  auto visit = [&](const std::vector<uint64_t>& ids) {
    for (uint64_t id : ids) {
      if (!seen.insert(id).second) continue;
      const auto m = metas.find(id);
      if (m == metas.end()) continue;
      const SpatialMeta b = geo::arc_reach_box(m->second);
      if (b.bbox_min_lat <= max_lat && b.bbox_max_lat >= min_lat && b.bbox_min_lon <= max_lon &&
          b.bbox_max_lon >= min_lon)
        out.push_back(id);
    }
  };
  if (walk_map) {
    for (uint64_t key : keys) visit(cells.find(key)->second);
  } else {
    for (int64_t i = lat_lo; i <= lat_hi; ++i)
      for (int64_t j = lon_lo; j <= lon_hi; ++j) {
        const auto c = cells.find(pack(static_cast<int32_t>(i), static_cast<int32_t>(j)));
        if (c != cells.end()) visit(c->second);
      }
  }
  visit(oversized);
  return out;
}

// Unknown means that no rings are stored for the id, which says nothing about where the point
// lies.
PolygonHit SpatialGrid::point_in_polygons(uint64_t id, double lat, double lon) const {
  const auto it = polygons.find(id);
  if (it == polygons.end()) return PolygonHit::Unknown;
  for (const geo::Ring& r : it->second)
    if (geo::point_in_ring(lat, lon, r)) return PolygonHit::Inside;
  return PolygonHit::Outside;
}

void SpatialGrid::query_radius_cell(int32_t i, int32_t j, KnnSearch& s) const {
  if (cells.empty()) return;
  const auto c = cells.find(pack(i, j));
  if (c == cells.end()) return;
  const std::vector<uint64_t>& ids = c->second;
  // The bound is only read here, so the caller has to refresh it between cells for pruning to
  // tighten.
  if (std::isfinite(s.prune)) {
    // Gap in degrees between x and the cell along one axis, 0 within it: cell 3 of size 0.5 spans
    // 1.5 to 2.0, so x = 2.25 gives 0.25.
    auto axis = [&](int32_t cell, double x) {
      const double lo = cell * cell_size, hi = (static_cast<double>(cell) + 1) * cell_size;
      if (x < lo) return lo - x;
      if (x > hi) return x - hi;
      return 0.0;
    };
    const double dlat = axis(i, s.lat) * kMetresPerDegree;
    const double dlon = axis(j, s.lon) * kMetresPerDegree * s.lon_scale;
    // A cell 0.02 degrees away in latitude alone is 2200 m off and is skipped at a bound of 2000
    // m. At exactly the bound it is still read, since an equal distance can win by id.
    if (s.prune < std::sqrt(dlat * dlat + dlon * dlon)) {
      s.accounted += ids.size();
      return;
    }
  }
  for (uint64_t id : ids) {
    const auto m = metas.find(id);
    if (m == metas.end()) continue;
    ++s.accounted;
    const double d =
        geo::vincenty_distance(s.lat, s.lon, m->second.centroid_lat, m->second.centroid_lon);
    s.heap.push_back({d, id});
    std::push_heap(s.heap.begin(), s.heap.end(), KnnSearch::entry_less);
    // Adding first and then dropping the worst keeps the k best: with k = 2 and 5 and 9 held,
    // adding 7 drops 9. With k = 0 nothing stays.
    if (s.heap.size() > s.k) {
      std::pop_heap(s.heap.begin(), s.heap.end(), KnnSearch::entry_less);
      s.heap.pop_back();
    }
  }
}

// Nodes and cells are sorted through pointers because map order may differ between runs. Ids
// inside a cell keep their insertion order, so the bytes still depend on the order of inserts.
void SpatialGrid::write_to(std::string& out) const {
  std::vector<std::pair<uint64_t, const SpatialMeta*>> nodes;
  nodes.reserve(metas.size());
  for (const auto& [id, m] : metas) nodes.emplace_back(id, &m);
  std::sort(nodes.begin(), nodes.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<Cell, const std::vector<uint64_t>*>> order;
  order.reserve(cells.size());
  for (const auto& [key, ids] : cells) order.emplace_back(unpack(key), &ids);
  std::sort(order.begin(), order.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });

  out.append(grid_format::kMagic);
  put_u32(out, grid_format::kVersion);
  put_f64(out, cell_size);
  // Counts are u32 in the format; an in-memory grid cannot approach 2^32 nodes.
  put_u32(out, static_cast<uint32_t>(nodes.size()));
  for (const auto& [id, m] : nodes) {
    put_u64(out, id);
    for (double v : {m->centroid_lat, m->centroid_lon, m->bbox_min_lat, m->bbox_min_lon,
                     m->bbox_max_lat, m->bbox_max_lon})
      put_f64(out, v);
  }
  put_u32(out, static_cast<uint32_t>(order.size()));
  // Byte position within the id list, not a count: cells with 3, 0 and 2 ids get offsets 0, 24 and
  // 24, and the total written after them is 40.
  uint64_t offset = 0;
  for (const auto& [cell, ids] : order) {
    put_u32(out, static_cast<uint32_t>(cell.first));
    put_u32(out, static_cast<uint32_t>(cell.second));
    put_u64(out, offset);
    put_u32(out, static_cast<uint32_t>(ids->size()));
    offset += 8 * ids->size();
  }
  put_u64(out, offset);
  // Must follow the same order as the cell records, or their offsets would point at other cells'
  // ids.
  for (const auto& [cell, ids] : order)
    for (uint64_t id : *ids) put_u64(out, id);
}

}  // namespace quvelon
