// The spatial steps with and without the spatial grid, against each other and against
// direct geodesy over a small random fixture.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "geo/geometry.h"
#include "pipeline_fixture.h"

namespace quvelon {
namespace {

using namespace testing_pipeline;

std::string point_geometry(double lat, double lon) {
  return R"({"geometry":{"type":"Point","coordinates":[)" + std::to_string(lon) + "," +
         std::to_string(lat) + "]}}";
}
std::string square(double lat, double lon, double d) {
  auto p = [](double a, double b) { return "[" + std::to_string(b) + "," + std::to_string(a) + "]"; };
  return R"({"geometry":{"type":"Polygon","coordinates":[[)" + p(lat, lon) + "," + p(lat, lon + d) +
         "," + p(lat + d, lon + d) + "," + p(lat + d, lon) + "," + p(lat, lon) + "]]}}";
}

struct GeoTwin {
  Db plain, gridded;
  IdList ids;
  std::vector<std::pair<double, double>> pts;  // point nodes only

  explicit GeoTwin(unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-0.5, 0.5);
    for (int i = 0; i < 80; ++i) {
      std::string doc;
      double lat = 10 + u(rng), lon = 20 + u(rng);
      if (i % 4 == 3) doc = square(lat, lon, 0.05 + (u(rng) + 0.5) * 0.1);
      else if (i % 9 == 0) doc = R"({"name":"no geometry"})";
      else doc = point_geometry(lat, lon), pts.push_back({lat, lon});
      const char* c = i % 2 ? "a" : "b";
      ids.push_back(plain.put(c, "n" + std::to_string(i), doc));
      gridded.put(c, "n" + std::to_string(i), doc);
    }
    gridded.engine->set_spatial_grid(SpatialGrid::build(gridded.engine->spatial_entries()));
  }
  static IdList sorted(IdList v) {
    std::sort(v.begin(), v.end());
    return v;
  }
};

TEST(SpatialSteps, GridAndScanAgreeAsStarterAndAsFilter) {
  const std::vector<LatLon> ring = {{9.8, 19.8}, {9.8, 20.2}, {10.3, 20.3}, {10.2, 19.7}};
  const std::vector<LatLon> inside = {{10.0, 20.0}, {10.01, 20.01}};
  const std::vector<Step> cases = {
      step::StDWithin{10, 20, 20000},        step::StDWithin{10, 20, 0},
      step::StDWithin{10, 20, -5},           step::StContainsPoint{10.0, 20.0},
      step::StWithin{ring},                  step::StContains{inside},
      step::StIntersects{ring},              step::StDistance{"geometry", 10, 20, 30000},
      step::StDistance{"geometry", NAN, 20, 1e9}, step::StWithin{{}},
  };
  for (unsigned seed : {1u, 2u}) {
    GeoTwin tw(seed);
    for (size_t c = 0; c < cases.size(); ++c) {
      IdList a = tw.plain.run({cases[c]});
      IdList b = tw.gridded.run({cases[c]});
      EXPECT_EQ(GeoTwin::sorted(a), GeoTwin::sorted(b)) << "starter case " << c;
      std::vector<Step> f = {step::Collection{coll("a")}, cases[c]};
      IdList fa = tw.plain.run(f), fb = tw.gridded.run(f);
      EXPECT_EQ(fa, fb) << "filter case " << c;  // filters keep list order
    }
  }
}

TEST(SpatialSteps, DWithinMatchesVincentyAndKeepsTheBoundary) {
  GeoTwin tw(3);
  const double r = 25000;
  IdList want;
  for (size_t i = 0, p = 0; i < tw.ids.size(); ++i) {
    if (i % 4 == 3 || i % 9 == 0) continue;
    auto [lat, lon] = tw.pts[p++];
    if (geo::vincenty_distance(lat, lon, 10, 20) <= r) want.push_back(tw.ids[i]);
  }
  IdList got = tw.gridded.run({step::Many{tw.ids}, step::StDWithin{10, 20, r}});
  // Squares may pass too; every point within the radius must.
  for (uint64_t id : want) EXPECT_NE(std::find(got.begin(), got.end(), id), got.end());
  // A point exactly at the radius stays.
  Db db;
  uint64_t id = db.put("a", "p", point_geometry(10.1, 20.0));
  double d = geo::vincenty_distance(10.1, 20.0, 10, 20);
  db.engine->set_spatial_grid(SpatialGrid::build(db.engine->spatial_entries()));
  EXPECT_EQ(db.run({step::StDWithin{10, 20, d}}), IdList{id});
  EXPECT_TRUE(db.run({step::StDistance{"geometry", 10, 20, d}}).empty());  // strictly less
}

TEST(SpatialSteps, MeasuresOfANamedMember) {
  Db db;
  uint64_t line = db.put("a", "l", R"({"g":{"type":"MultiLineString","coordinates":[[[0,0],[0,1]],[[0,2],[0,3]]]}})");
  uint64_t poly = db.put("a", "p", R"({"g":{"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1],[0,1]],[[0.2,0.2],[0.3,0.2],[0.3,0.3]]]}})");
  uint64_t text = db.put("a", "t", R"({"g":"x"})");
  db.put("a", "n", R"({"h":1})");
  const double deg = geo::vincenty_distance(0, 0, 1, 0);  // one degree of latitude
  // The gap between the two lines counts: 3 degrees in all.
  EXPECT_EQ(db.run({step::StLength{"g", 2.9 * deg}}), IdList{line});
  EXPECT_TRUE(db.run({step::StLength{"g", 3.01 * deg}}).empty());
  // Any value held by the member passes a negative length threshold.
  EXPECT_EQ(GeoTwin::sorted(db.run({step::StLength{"g", -1}})), GeoTwin::sorted({line, poly, text}));
  // Perimeter closes the ring and ignores the hole; area of one square degree at the
  // equator is about 12 300 km^2.
  IdList per = db.run({step::StPerimeter{"g", 3.9 * deg}});
  EXPECT_EQ(per, IdList{poly});
  EXPECT_TRUE(db.run({step::StPerimeter{"g", 4.1 * deg}}).empty());
  EXPECT_EQ(db.run({step::StArea{"g", 1.22e10}}), IdList{poly});
  EXPECT_TRUE(db.run({step::StArea{"g", 1.24e10}}).empty());
  EXPECT_EQ(db.run({step::StArea{"g", -1}}), IdList{poly});  // not a polygon: dropped
}

}  // namespace
}  // namespace quvelon
