// GeoJSON geometries read out of JSON documents, reduced to vertex lists and
// polygon rings in degrees, and the geodesy behind the spatial steps: Vincenty
// distances on the WGS-84 ellipsoid, a spherical point-to-polygon distance, and
// the ST_ predicates.
//
// Contract:
// - Every function is pure and never throws on bad data: malformed GeoJSON
//   gives empty lists, nullopt or false, so that callers need no error path.
// - A vertex is (lat, lon) in degrees, latitude first, although GeoJSON writes
//   positions longitude first. A position is an array of at least two numbers;
//   anything else is skipped wherever a list of positions is read.
// - Rings are taken as written: closure, orientation and self-intersection are
//   never checked. Only the outer ring of each polygon is a "ring" for the
//   predicates; holes count for vertex lists (centroid, bbox, distances).
// - `document_geometry` returns a pointer into the document it was given; the
//   document must outlive it.
// - Results must be reproducible bit for bit: the library is compiled with
//   -ffp-contract=off and sums run in vertex order.
#pragma once

#include <array>
#include <optional>
#include <vector>

#include "util/node_data.h"
#include "util/json/value.h"

namespace quvelon {

// The same alias as the plan records use for query rings: [lat, lon].
using LatLon = std::array<double, 2>;

namespace geo {

using Ring = std::vector<LatLon>;

inline constexpr double kMaxDistance = 1.7976931348623157e308;

// ---- reading GeoJSON -----------------------------------------------------------

// Vertices of a value that is itself a geometry (Point, LineString, MultiPoint,
// Polygon, MultiLineString, MultiPolygon; "type" matched exactly).
std::vector<LatLon> geometry_vertices(const json::Value& geometry);
// The valid positions of an array of positions; empty for a non-array.
std::vector<LatLon> coordinate_pairs_of(const json::Value& positions);
// The outer ring of each Polygon / MultiPolygon member; no rings otherwise.
std::vector<Ring> polygon_rings_of(const json::Value& geometry);
// One ring made of the valid positions of a Polygon's first coordinate array.
std::vector<Ring> single_ring_of(const json::Value& first_ring);

// The geometry of a document: its "geometry" member when that has vertices,
// else the first other direct object member (in key order) that has vertices.
const json::Value* document_geometry(const json::Value& doc);
std::vector<Ring> document_polygon_rings(const json::Value& doc);
std::optional<LatLon> geometry_centroid(const json::Value& doc);
std::optional<SpatialMeta> spatial_meta_of(const json::Value& doc);
// The summary of one geometry value: the mean of its vertices and their box.
std::optional<SpatialMeta> geometry_meta(const json::Value& geometry);

// ---- geodesy -------------------------------------------------------------------

// Inverse Vincenty on WGS-84, metres. 0 for coincident points; the last iterate
// when the iteration does not converge (nearly antipodal points).
double vincenty_distance(double lat1, double lon1, double lat2, double lon2);
// Least Vincenty distance between the vertices of two geometries; nullopt when
// either has no vertices.
std::optional<double> st_distance_geometries(const json::Value& a, const json::Value& b);
// Ray casting with latitude as the crossing axis; rings of <= 2 vertices
// contain nothing.
bool point_in_ring(double lat, double lon, const Ring& ring);
// 0 inside any ring; else the least spherical distance to an edge (metres);
// kMaxDistance for no rings.
double point_polygon_distance(double lat, double lon, const std::vector<Ring>& rings);
// The box with its latitudes widened to every point that a great-circle edge
// between two points of the box can reach: such an edge bulges toward the
// nearer pole, past the box when the box is wide and far from the equator. The
// box a polygon's distance (point_polygon_distance) is bounded by. A box that is
// not a valid range of degrees is returned as it is.
SpatialMeta arc_reach_box(const SpatialMeta& box);

// ---- predicates over a document's geometry ---------------------------------------

bool st_contains_point_geometry(const json::Value& doc, double lat, double lon);
bool st_within_geometry(const json::Value& doc, const Ring& query_ring);
bool st_contains_geometry(const json::Value& doc, const std::vector<LatLon>& query_vertices);
bool st_intersects_geometry(const json::Value& doc, const Ring& query_ring);

}  // namespace geo
}  // namespace quvelon
