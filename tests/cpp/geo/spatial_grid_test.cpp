/*
 * Checks a grid that files document boxes under square latitude and longitude cells, answers box
 * and nearest-point queries, and writes itself out as bytes. The cells only give candidates; the
 * box kept in metas decides whether an id counts. Inserting an id does not store its meta, so
 * these tests set both by hand, while build does it for them. Boxes covering too many cells go to
 * a separate oversized list, which box queries also consult.
 */
#include "geo/spatial_grid.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "util/coding.h"

namespace quvelon {
namespace {

// The order is centroid, minimum corner, maximum corner, latitude first in each; for a point the
// three coincide.
SpatialMeta point(double lat, double lon) { return {lat, lon, lat, lon, lat, lon}; }
SpatialMeta box(double lat0, double lon0, double lat1, double lon1) {
  return {(lat0 + lat1) / 2, (lon0 + lon1) / 2, lat0, lon0, lat1, lon1};
}

TEST(SpatialGrid, CellOfSaturatesAndFloors) {
  // -0.005 / 0.01 is -0.5, which must floor to -1. Cutting off the fraction would give 0 and merge
  // the cells on both sides of zero.
  EXPECT_EQ(SpatialGrid::cell_of(-0.005, 0.01), -1);
  EXPECT_EQ(SpatialGrid::cell_of(0.005, 0.01), 0);
  // Converting NaN or an out-of-range double to an integer is undefined in C++, so these values
  // need a defined cell: 0, or the nearest 32-bit limit.
  EXPECT_EQ(SpatialGrid::cell_of(std::nan(""), 0.01), 0);
  EXPECT_EQ(SpatialGrid::cell_of(1e300, 0.01), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(SpatialGrid::cell_of(-1e300, 0.01), std::numeric_limits<int32_t>::min());
}

TEST(SpatialGrid, BuildChoosesCellSize) {
  EXPECT_EQ(SpatialGrid::build({}).cell_size, 0.01);
  EXPECT_TRUE(SpatialGrid::build({}).cells.empty());
  // A single point has no extent to divide, yet the cell size must stay above zero.
  EXPECT_EQ(SpatialGrid::build({{1, point(3, 4)}}).cell_size, 0.0005);
  EXPECT_EQ(SpatialGrid::build({{1, point(0, 0)}, {2, point(2, 2)}, {3, point(0, 2)}, {4, point(1, 1)}})
                .cell_size,
            1.0);
}

TEST(SpatialGrid, LargeBoxesFallBackToCentroidCell) {
  // Cell size 1: 101 x 100 cells is too many, 100 x 100 is not.
  EXPECT_EQ(SpatialGrid::cells_for_bbox(1, box(0.5, 0.5, 100.5, 99.5)).size(), 1u);
  // The centroid is (50.5, 50), which falls in cell (50, 50).
  EXPECT_EQ(SpatialGrid::cells_for_bbox(1, box(0.5, 0.5, 100.5, 99.5))[0],
            (SpatialGrid::Cell{50, 50}));
  const auto all = SpatialGrid::cells_for_bbox(1, box(0.5, 0.5, 99.5, 99.5));
  EXPECT_EQ(all.size(), 10000u);
  EXPECT_EQ(all[1], (SpatialGrid::Cell{0, 1}));  // latitude-major
  // Spans near the whole i32 range must not overflow the product.
  EXPECT_EQ(SpatialGrid::cells_for_bbox(1e-9, box(-1e300, -1e300, 1e300, 1e300)).size(), 1u);
}

TEST(SpatialGrid, OversizedBoxesAreFoundAnywhereInTheirBox) {
  SpatialGrid g;
  g.cell_size = 1;
  const SpatialMeta big = box(0.5, 0.5, 100.5, 99.5);  // 101 x 100 cells
  // The id goes into its centroid cell and into oversized. Without that list, a query far from the
  // centroid would miss the box.
  g.insert(5, big);
  g.metas[5] = big;
  g.insert(6, point(90.5, 90.5));
  g.metas[6] = point(90.5, 90.5);
  EXPECT_EQ(g.oversized, std::vector<uint64_t>{5});
  // Id 6 is found through its cell and comes first; 5 follows from the oversized list.
  EXPECT_EQ(g.query_bbox(90, 90, 91, 91), (std::vector<uint64_t>{6, 5}));  // far from its centroid
  EXPECT_EQ(g.query_bbox(50, 50, 51, 51), std::vector<uint64_t>{5});       // once, though in a cell too
  EXPECT_TRUE(g.query_bbox(101, 101, 102, 102).empty());
  g.remove(5);
  EXPECT_TRUE(g.oversized.empty());
  EXPECT_EQ(g.query_bbox(90, 90, 91, 91), std::vector<uint64_t>{6});
}

TEST(SpatialGrid, QueryBboxDeduplicatesAndHonoursMetas) {
  SpatialGrid g;
  g.cell_size = 1;
  const SpatialMeta wide = box(0.5, 0.5, 2.5, 2.5);
  g.insert(7, wide);
  g.metas[7] = wide;
  g.insert(8, point(5, 5));  // listed in a cell but without a meta
  g.insert(9, point(3, 3));
  g.metas[9] = point(3, 3);
  // Id 7 is listed in nine cells but returned once, and 8 is dropped because it has no meta.
  EXPECT_EQ(g.query_bbox(0, 0, 10, 10), (std::vector<uint64_t>{7, 9}));
  EXPECT_EQ(g.query_bbox(2.5, 2.5, 2.9, 2.9), (std::vector<uint64_t>{7}));  // edge touch
  // The query lies in cell (2, 2), where 7 is listed, but the box ends at 2.5, so the exact test
  // rejects it.
  EXPECT_TRUE(g.query_bbox(2.6, 2.6, 2.9, 2.9).empty());
  // The whole world on a fine grid answers the same without visiting every cell.
  g.cell_size = 0.0005;
  // Cell numbers depend on the cell size, so the old listings mean nothing after the change and
  // the ids must be inserted again. At 0.0005 the box of 7 spans about 4000 cells a side, which
  // makes it oversized.
  g.cells.clear();
  g.insert(7, wide);
  g.insert(9, point(3, 3));
  EXPECT_EQ(g.query_bbox(-90, -180, 90, 180), (std::vector<uint64_t>{7, 9}));
}

TEST(SpatialGrid, RemoveTakesOutEveryOccurrenceAndKeepsEmptyCells) {
  SpatialGrid g;
  g.cell_size = 1;
  // Inserting does not look for an id already in the cell, so the second call lists 1 twice and
  // removal has to take out both.
  g.insert(1, point(0.5, 0.5));
  g.insert(1, point(0.5, 0.5));
  g.insert(2, point(0.5, 0.5));
  g.metas[1] = point(0.5, 0.5);
  EXPECT_EQ(g.cells[SpatialGrid::pack(0, 0)], (std::vector<uint64_t>{1, 1, 2}));
  g.remove(1);
  EXPECT_EQ(g.cells[SpatialGrid::pack(0, 0)], (std::vector<uint64_t>{2}));
  // The meta tells remove which cells to visit. Without one, the id stays listed.
  g.remove(2);  // no meta: no-op
  EXPECT_EQ(g.cells[SpatialGrid::pack(0, 0)].size(), 1u);
}

TEST(SpatialGrid, PointInPolygonsIsUnknownWithoutRings) {
  SpatialGrid g = SpatialGrid::build({{1, box(0, 0, 1, 1)}});
  // The point is inside the box, but a box is not a shape, so without rings the answer stays open
  // rather than Inside.
  EXPECT_EQ(g.point_in_polygons(1, 0.5, 0.5), PolygonHit::Unknown);
  g.polygons[1] = {{{0, 0}, {0, 1}, {1, 1}, {1, 0}}};
  EXPECT_EQ(g.point_in_polygons(1, 0.5, 0.5), PolygonHit::Inside);
  EXPECT_EQ(g.point_in_polygons(1, 1.5, 0.5), PolygonHit::Outside);
}

TEST(SpatialGrid, RadiusCellKeepsKNearestAndPrunesFarCells) {
  SpatialGrid g;
  g.cell_size = 1;
  for (uint64_t id : {1, 2, 3}) {
    const SpatialMeta m = point(0.1 * static_cast<double>(id), 0.1);
    g.insert(id, m);
    g.metas[id] = m;
  }
  g.insert(4, point(0.9, 0.9));  // no meta: ignored, not counted
  KnnSearch s;
  s.lat = 0;
  s.lon = 0.1;
  // An infinite limit keeps this cell from being skipped, so its ids are looked at one by one.
  s.prune = std::numeric_limits<double>::infinity();
  s.k = 2;
  g.query_radius_cell(0, 0, s);
  EXPECT_EQ(s.accounted, 3u);
  ASSERT_EQ(s.heap.size(), 2u);
  // The points lie at latitudes 0.1, 0.2 and 0.3, so 1 and 2 are kept. The front of the heap is
  // the farther one, the first to give way to a nearer point.
  EXPECT_EQ(s.heap.front().id, 2u);  // greatest of the two kept
  KnnSearch far;
  far.lat = 50;
  far.lon = 50;
  // The cell is thousands of kilometres from (50, 50), far beyond 1000 metres, so it is skipped as
  // a whole without reading metas. That is why the count includes id 4 here but not above.
  far.prune = 1000;
  far.k = 2;
  g.query_radius_cell(0, 0, far);
  EXPECT_EQ(far.accounted, 4u);  // the whole cell, ids without meta included
  EXPECT_TRUE(far.heap.empty());
}

TEST(SpatialGrid, WriteToLayout) {
  SpatialGrid g;
  g.cell_size = 1;
  g.insert(5, point(-0.5, 5.5));
  g.metas[5] = point(-0.5, 5.5);
  g.insert(3, point(0.5, -2.5));
  g.metas[3] = point(0.5, -2.5);
  g.insert(9, point(0.5, -2.5));
  g.metas[9] = point(0.5, -2.5);
  // Removal must happen while the meta is still there. It takes out the meta as well, as the count
  // of two below shows.
  g.remove(9);
  std::string out;
  g.write_to(out);
  // 36 fixed bytes: a 24-byte header, a 4-byte cell count and an 8-byte length of the id block.
  // Each meta takes 56 (an id and six doubles), each cell 20, and the two ids 16.
  ASSERT_EQ(out.size(), 36u + 56 * 2 + 20 * 2 + 16);
  EXPECT_EQ(out.substr(0, 8), "QVGRID01");
  EXPECT_EQ(load_le<uint32_t>(out.data() + 8), 1u);
  EXPECT_EQ(std::bit_cast<double>(load_le<uint64_t>(out.data() + 12)), 1.0);
  EXPECT_EQ(load_le<uint32_t>(out.data() + 20), 2u);
  EXPECT_EQ(load_le<uint64_t>(out.data() + 24), 3u);  // ascending ids
  EXPECT_EQ(load_le<uint64_t>(out.data() + 80), 5u);
  const char* cells = out.data() + 24 + 112;
  EXPECT_EQ(load_le<uint32_t>(cells), 2u);
  // Cells are sorted as signed numbers, by latitude and then longitude. A cell is two 4-byte
  // coordinates, an 8-byte offset into the id block and a 4-byte id count, so the second one
  // starts at 24.
  EXPECT_EQ(static_cast<int32_t>(load_le<uint32_t>(cells + 4)), -1);  // (-1, 5) before (0, -3)
  EXPECT_EQ(static_cast<int32_t>(load_le<uint32_t>(cells + 8)), 5);
  EXPECT_EQ(static_cast<int32_t>(load_le<uint32_t>(cells + 24)), 0);
  EXPECT_EQ(static_cast<int32_t>(load_le<uint32_t>(cells + 28)), -3);
  EXPECT_EQ(load_le<uint64_t>(cells + 32), 8u);  // second cell's ids start after the first's
  EXPECT_EQ(load_le<uint32_t>(cells + 40), 1u);  // 3 only: 9 was removed
  // Length of the id block in bytes: two ids of 8 bytes.
  EXPECT_EQ(load_le<uint64_t>(cells + 44), 16u);
}

}  // namespace
}  // namespace quvelon
