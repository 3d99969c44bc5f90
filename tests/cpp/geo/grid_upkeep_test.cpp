/*
 * Checks that an engine's spatial grid follows document writes once it has been set. The grid is
 * built from documents already stored; after that, a put moves or drops the entry and a delete
 * removes it.
 */
#include <gtest/gtest.h>

#include "engine/engine.h"

namespace quvelon {
namespace {

TEST(GridUpkeep, WritesKeepTheEngineGridCurrent) {
  auto e = Engine::new_empty();
  const uint64_t a = e->put("p/a", R"({"geometry":{"type":"Point","coordinates":[2,1]}})");
  ASSERT_TRUE(e->spatial_meta_of(json::parse(R"({"g":{"type":"Point","coordinates":[2,1]}})")));
  EXPECT_FALSE(e->spatial_grid());  // no grid: writes skip the upkeep

  e->set_spatial_grid(SpatialGrid::build(e->spatial_entries()));
  ASSERT_EQ(e->spatial_grid()->metas.size(), 1u);
  e->put("p/a", R"({"geometry":{"type":"Point","coordinates":[4,3]}})");
  // GeoJSON puts longitude first, so [4,3] is latitude 3, longitude 4. The box queries take
  // latitude first: the old place must be empty and the new one hold the id.
  EXPECT_EQ(e->spatial_grid()->metas.at(a).centroid_lat, 3);
  EXPECT_EQ(e->spatial_grid()->query_bbox(0.5, 1.5, 1.5, 2.5), std::vector<uint64_t>{});
  EXPECT_EQ(e->spatial_grid()->query_bbox(2.5, 3.5, 3.5, 4.5), std::vector<uint64_t>{a});
  e->put("p/a", R"({"name":"no geometry now"})");
  EXPECT_TRUE(e->spatial_grid()->metas.empty());
  const uint64_t b = e->put("p/b", R"({"geometry":{"type":"Point","coordinates":[4,3]}})");
  e->delete_node("p/b");
  EXPECT_FALSE(e->spatial_grid()->metas.contains(b));
}

}  // namespace
}  // namespace quvelon
