// ORDER BY distance with LIMIT over one collection: the grid search against the full sort
// of a twin database without a grid, over random mixed geometries.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "pipeline_fixture.h"

namespace quvelon {
namespace {

using namespace testing_pipeline;

std::string pos(double lat, double lon) {
  char buf[80];
  std::snprintf(buf, sizeof buf, "[%.6f,%.6f]", lon, lat);
  return buf;
}
std::string geom(std::string_view member, std::string_view type, std::string coords) {
  return "{\"" + std::string(member) + "\":{\"type\":\"" + std::string(type) +
         "\",\"coordinates\":" + coords + "}}";
}
std::string point(double lat, double lon, std::string_view member = "geometry") {
  return geom(member, "Point", pos(lat, lon));
}
// A line whose vertices lie far from its centroid: the centroid is no proxy for distance.
std::string line(double lat, double lon, double len) {
  return geom("geometry", "LineString",
              "[" + pos(lat - len, lon - len) + "," + pos(lat + len, lon + len) + "]");
}
std::string box(double lat, double lon, double d) {
  return geom("geometry", "Polygon",
              "[[" + pos(lat, lon) + "," + pos(lat, lon + d) + "," + pos(lat + d, lon + d) + "," +
                  pos(lat + d, lon) + "," + pos(lat, lon) + "]]");
}

Pipeline nearest(uint64_t c, double lat, double lon, std::optional<uint64_t> skip, uint64_t take) {
  Pipeline p{step::Collection{c}, step::SortByExpr{ScoreExpr{score::StDistance{"geometry", lat, lon}}, true}};
  if (skip) p.push_back(step::Skip{*skip});
  p.push_back(step::Take{take});
  p.push_back(step::Select{{"_key"}});
  return p;
}

struct NearestTwin {
  Db plain, gridded;
  void put(std::string_view c, const std::string& key, const std::string& doc) {
    plain.put(c, key, doc);
    gridded.put(c, key, doc);
  }
  void grid() { gridded.engine->set_spatial_grid(SpatialGrid::build(gridded.engine->spatial_entries())); }
};

// Around (lat0, lon0): points (some repeated exactly, for ties), long lines, boxes, boxes
// too large for the grid's cells, nodes without geometry or with it under another member,
// and members of another collection in the same grid.
void fill(NearestTwin& t, std::mt19937& rng, double lat0, double lon0, double spread, int n) {
  std::uniform_real_distribution<double> u(-spread, spread);
  std::uniform_int_distribution<int> kind(0, 11);
  for (int i = 0; i < n; ++i) {
    const double lat = std::clamp(lat0 + u(rng), -90.0, 90.0);
    const double lon = std::clamp(lon0 + u(rng), -180.0, 180.0);
    std::string doc;
    switch (kind(rng)) {
      case 0: doc = line(lat, lon, spread / 4); break;
      case 1: doc = box(lat, lon, spread / 20); break;
      case 2: doc = box(std::clamp(lat, -80.0, 70.0), lon, 8.0); break;  // listed in one cell only
      case 3: doc = R"({"name":"no geometry"})"; break;
      case 4: doc = point(lat, lon, "location"); break;  // not the scored member
      case 5: doc = point(lat0, lon0 + spread / 3); break;  // many equal distances
      default: doc = point(lat, lon); break;
    }
    t.put(i % 5 == 4 ? "other" : "places", "n" + std::to_string(rng()) + "_" + std::to_string(i), doc);
  }
}

void expect_same(const NearestTwin& t, const Pipeline& p, const std::string& what) {
  IdList want = t.plain.run(p), got = t.gridded.run(p);
  ASSERT_EQ(want, got) << what;
}

TEST(NearestFirst, EqualsTheFullSortOverMixedGeometries) {
  struct Area {
    double lat, lon, spread;
  };
  // Mid latitudes, across the antimeridian, around a pole, and a sparse world-wide spread.
  const Area areas[] = {{45, 7, 0.5}, {0, 179.8, 0.5}, {89.5, 0, 0.6}, {0, 0, 80}};
  const uint64_t c = coll("places");
  for (size_t ai = 0; ai < std::size(areas); ++ai) {
    const Area& a = areas[ai];
    std::mt19937 rng(1234 + static_cast<unsigned>(ai));
    NearestTwin t;
    fill(t, rng, a.lat, a.lon, a.spread, 700);
    t.grid();
    std::uniform_real_distribution<double> u(-a.spread, a.spread);
    const std::pair<std::optional<uint64_t>, uint64_t> pages[] = {
        {std::nullopt, 1}, {std::nullopt, 7}, {3, 20}, {std::nullopt, 120}, {50, 600}, {0, 5000}};
    for (int q = 0; q < 12; ++q) {
      const double lat = std::clamp(a.lat + u(rng), -90.0, 90.0);
      const double lon = std::clamp(a.lon + u(rng), -180.0, 180.0);
      for (const auto& [skip, take] : pages)
        expect_same(t, nearest(c, lat, lon, skip, take),
                    "area " + std::to_string(ai) + " query " + std::to_string(q) + " take " +
                        std::to_string(take));
    }
  }
}

TEST(NearestFirst, OutOfRangeCoordinatesAndQueryPointsStillAgree) {
  NearestTwin t;
  std::mt19937 rng(99);
  fill(t, rng, 10, 10, 1, 300);
  // Latitudes beyond the poles and longitudes beyond the antimeridian, as documents may hold.
  t.put("places", "far_lat", point(95, 10.2));
  t.put("places", "far_lon", point(10.1, 190));
  t.put("places", "south", point(-91, 10));
  t.grid();
  const uint64_t c = coll("places");
  for (auto [lat, lon] : {std::pair{10.0, 10.0}, {-80.0, -170.0}, {95.0, 10.0}, {10.0, 200.0},
                         {NAN, 10.0}, {-90.0, 180.0}})
    for (uint64_t take : {1, 4, 40})
      expect_same(t, nearest(c, lat, lon, std::nullopt, take),
                  "query " + std::to_string(lat) + "," + std::to_string(lon));
}

TEST(NearestFirst, NodesWithoutGeometryFollowInCollectionOrderWhenTheLimitReachesThem) {
  NearestTwin t;
  for (int i = 0; i < 6; ++i) t.put("places", "bare" + std::to_string(i), R"({"v":1})");
  t.put("places", "near", point(1, 1));
  t.put("places", "far", point(3, 3));
  t.put("places", "other_member", point(1, 1, "location"));
  t.grid();
  const uint64_t c = coll("places");
  IdList got = t.gridded.run(nearest(c, 1, 1, std::nullopt, 5));
  ASSERT_EQ(got, t.plain.run(nearest(c, 1, 1, std::nullopt, 5)));
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], id("places/near"));
  EXPECT_EQ(got[1], id("places/far"));
}

TEST(NearestFirst, AnswersFromTheGridAndDeclinesOtherShapes) {
  NearestTwin t;
  std::mt19937 rng(5);
  fill(t, rng, 30, 30, 0.3, 400);
  t.grid();
  const uint64_t c = coll("places");
  // A grid that lists nothing: the search finds no distances, so its answer shows whether
  // it ran (only members without geometry remain) or the full sort did.
  Db& g = t.gridded;
  std::optional<SpatialGrid> saved(*g.engine->spatial_grid());
  g.engine->set_spatial_grid(SpatialGrid::build({}));
  const Pipeline p = nearest(c, 30, 30, std::nullopt, 10);
  EXPECT_NE(g.run(p), t.plain.run(p)) << "the grid search was not used";
  // Shapes it must leave to the full sort: a filter before the sort, a descending sort, a
  // distance to another member, arithmetic on the distance.
  const std::vector<Pipeline> others = {
      {step::Collection{c}, step::WhereEq{"name", JsonValue(std::string("x"))},
       step::SortByExpr{ScoreExpr{score::StDistance{"geometry", 30, 30}}, true}, step::Take{10}},
      {step::Collection{c}, step::SortByExpr{ScoreExpr{score::StDistance{"geometry", 30, 30}}, false},
       step::Take{10}},
      {step::Collection{c}, step::SortByExpr{ScoreExpr{score::StDistance{"location", 30, 30}}, true},
       step::Take{10}},
      {step::Collection{c}, step::SortByExpr{ScoreExpr{score::StDistance{"geometry", 30, 30}}, true}},
  };
  for (const Pipeline& o : others) EXPECT_EQ(g.run(o), t.plain.run(o));
  g.engine->set_spatial_grid(std::move(saved));
  EXPECT_EQ(g.run(p), t.plain.run(p));
}

}  // namespace
}  // namespace quvelon
