#include "geo/geometry.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quvelon::geo {
namespace {

json::Value J(std::string_view text) { return json::parse(text); }

const char* kSquare =
    R"({"type":"Polygon","coordinates":[[[0,0],[0,1],[1,1],[1,0],[0,0]]]})";

TEST(GeoGeometry, VerticesAreLatitudeFirstAndSkipInvalidPositions) {
  struct Case {
    const char* geometry;
    std::vector<LatLon> want;
  } cases[] = {
      {R"({"type":"Point","coordinates":[2.35,48.85]})", {{48.85, 2.35}}},
      {R"({"type":"Point","coordinates":[2.35,48.85,35]})", {{48.85, 2.35}}},
      {R"({"type":"point","coordinates":[2.35,48.85]})", {}},
      {R"({"type":"Point"})", {}},
      {R"({"type":"LineString","coordinates":[[1,"a"],[2,"b"]]})", {}},
      {R"({"type":"MultiPoint","coordinates":[[1,2],[3],[-4,5]]})", {{2, 1}, {5, -4}}},
      {R"({"type":"MultiLineString","coordinates":[[[1,2]],7,[[3,4]]]})", {{2, 1}, {4, 3}}},
      {R"({"type":"MultiPolygon","coordinates":[[[[1,2],[3,4]],[[5,6]]],[[[7,8]]]]})",
       {{2, 1}, {4, 3}, {6, 5}, {8, 7}}},
      {R"({"type":"GeometryCollection","coordinates":[]})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(geometry_vertices(J(c.geometry)), c.want) << c.geometry;
}

TEST(GeoGeometry, PolygonRingsAreOuterRingsOnly) {
  const auto rings = polygon_rings_of(
      J(R"({"type":"MultiPolygon","coordinates":[[[[0,0],[0,1]],[[9,9]]],[],[5],[[[2,3]]]]})"));
  ASSERT_EQ(rings.size(), 3u);
  EXPECT_EQ(rings[0], (Ring{{0, 0}, {1, 0}}));
  EXPECT_TRUE(rings[1].empty());  // first element not an array
  EXPECT_EQ(rings[2], (Ring{{3, 2}}));
  EXPECT_TRUE(polygon_rings_of(J(R"({"type":"Polygon","coordinates":[]})")).empty());
  EXPECT_TRUE(polygon_rings_of(J(R"({"type":"LineString","coordinates":[[0,0],[1,1]]})")).empty());
}

TEST(GeoGeometry, DocumentGeometryChoice) {
  const std::string square = kSquare;
  auto doc = J(R"({"geometry":{"type":"Point","coordinates":[5,6]},"area":)" + square + "}");
  EXPECT_EQ(geometry_centroid(doc), (LatLon{6, 5}));
  doc = J(R"({"geometry":{"type":"Point"},"area":)" + square + "}");
  EXPECT_EQ(geometry_centroid(doc), (LatLon{0.4, 0.4}));
  EXPECT_EQ(document_geometry(J(kSquare)), nullptr);  // a bare geometry is no document
  EXPECT_EQ(document_geometry(J(R"({"a":{"b":)" + square + "}}")), nullptr);  // direct members only
  // Members are visited in key order.
  doc = J(R"({"z":{"type":"Point","coordinates":[1,1]},"b":{"type":"Point","coordinates":[2,2]}})");
  EXPECT_EQ(geometry_centroid(doc), (LatLon{2, 2}));
}

TEST(GeoGeometry, SpatialMetaCountsClosingVertexAndIgnoresNaNInBox) {
  const auto m = spatial_meta_of(J(std::string(R"({"geometry":)") + kSquare + "}"));
  ASSERT_TRUE(m);
  EXPECT_DOUBLE_EQ(m->centroid_lat, 0.4);
  EXPECT_DOUBLE_EQ(m->centroid_lon, 0.4);
  EXPECT_EQ(m->bbox_min_lat, 0);
  EXPECT_EQ(m->bbox_max_lat, 1);
  EXPECT_EQ(m->bbox_max_lon, 1);
  EXPECT_FALSE(spatial_meta_of(J(R"({"geometry":{"type":"Point","coordinates":["x",1]}})")));
}

TEST(GeoDistance, VincentyReferenceDistances) {
  auto dms = [](double d, double m, double s) { return (std::fabs(d) + m / 60 + s / 3600) * (d < 0 ? -1 : 1); };
  EXPECT_EQ(vincenty_distance(48.85, 2.35, 48.85, 2.35), 0);
  EXPECT_NEAR(vincenty_distance(0, 0, 0, 1), 111319.49, 0.01);
  // Flinders Peak to Buninyong, the classic reference pair: 54972.271 m.
  EXPECT_NEAR(vincenty_distance(dms(-37, 57, 3.72030), dms(144, 25, 29.52440), dms(-37, 39, 10.15610),
                                dms(143, 55, 35.38390)),
              54972.271, 0.001);
  // Nearly antipodal points do not converge; the last iterate is still a number.
  EXPECT_FALSE(std::isnan(vincenty_distance(0, 0, 0.5, 179.7)));
}

TEST(GeoDistance, GeometryDistanceUsesVerticesOnly) {
  const auto d = st_distance_geometries(J(R"({"type":"Point","coordinates":[0.5,-1]})"), J(kSquare));
  ASSERT_TRUE(d);
  EXPECT_DOUBLE_EQ(*d, vincenty_distance(-1, 0.5, 0, 0));  // nearest vertex, not the edge
  EXPECT_FALSE(st_distance_geometries(J(R"({"type":"Point"})"), J(kSquare)));
}

TEST(GeoDistance, PointPolygonDistance) {
  const auto with_hole = J(
      R"({"type":"Polygon","coordinates":[[[0,0],[0,4],[4,4],[4,0],[0,0]],[[1,1],[1,2],[2,2],[2,1],[1,1]]]})");
  const auto rings = polygon_rings_of(with_hole);
  EXPECT_EQ(point_polygon_distance(1.5, 1.5, rings), 0);  // holes are not rings
  EXPECT_EQ(point_polygon_distance(1, 1, {}), kMaxDistance);
  // Due south of the edge from (0,0) to (0,4): the cross-track distance, about
  // one degree of the mean sphere.
  EXPECT_NEAR(point_polygon_distance(-1, 2, rings), 111195.08, 1.0);
  // Off a corner, behind the start of one edge and beyond the end of the
  // other: the distance to the corner, not to the extended great circle.
  EXPECT_NEAR(point_polygon_distance(-1, -1, rings), 157249.0, 100.0);
  EXPECT_NEAR(point_polygon_distance(-1, 5, rings), 157249.0, 100.0);
}

TEST(GeoPredicates, ContainsWithinIntersects) {
  const std::string square = kSquare;
  const auto doc = J(R"({"geometry":)" + square + "}");
  EXPECT_TRUE(st_contains_point_geometry(doc, 0.5, 0.5));
  EXPECT_FALSE(st_contains_point_geometry(doc, 1.5, 0.5));
  EXPECT_FALSE(st_contains_geometry(doc, {}));
  EXPECT_TRUE(st_contains_geometry(doc, {{0.2, 0.2}, {0.8, 0.7}}));
  EXPECT_FALSE(st_contains_geometry(doc, {{0.2, 0.2}, {2, 2}}));

  const Ring big{{-1, -1}, {-1, 2}, {2, 2}, {2, -1}};
  EXPECT_TRUE(st_within_geometry(doc, big));
  EXPECT_FALSE(st_within_geometry(doc, {{-1, -1}, {2, 2}}));  // two vertices

  // A line crossing the query square with no vertex inside it.
  const auto line = J(R"({"geometry":{"type":"LineString","coordinates":[[-5,0.5],[5,0.5]]}})");
  EXPECT_TRUE(st_intersects_geometry(line, {{0, 0}, {0, 1}, {1, 1}, {1, 0}}));
  // Touching: an end point lies on the query segment.
  const auto touch = J(R"({"geometry":{"type":"LineString","coordinates":[[0.5,1],[0.5,3]]}})");
  EXPECT_TRUE(st_intersects_geometry(touch, {{1, 0}, {1, 1}}));
  const auto apart = J(R"({"geometry":{"type":"LineString","coordinates":[[5,5],[6,6]]}})");
  EXPECT_FALSE(st_intersects_geometry(apart, {{0, 0}, {0, 1}, {1, 1}, {1, 0}}));
  // A query point inside the document's polygon.
  EXPECT_TRUE(st_intersects_geometry(doc, {{0.5, 0.5}}));
}

}  // namespace
}  // namespace quvelon::geo
