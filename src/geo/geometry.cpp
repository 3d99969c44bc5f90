// Reading GeoJSON into vertices and rings, the document geometry and its
// summary, and the ST_ predicates.
#include <cmath>
#include <string_view>

#include "geo/geometry.h"

namespace quvelon::geo {
namespace {

// Turns GeoJSON values into latitude-first vertices and outer rings, and answers box, centroid,
// distance and containment questions from them. shape_of checks the outline of a geometry,
// position_of and append_positions filter its positions, and geometry_vertices and
// polygon_rings_of build the lists the other functions read. Functions that take a whole document
// go through document_geometry first to choose the member to work on. No state is kept between
// calls.
std::optional<LatLon> position_of(const json::Value& v) {
  if (!v.is_array()) return std::nullopt;
  const json::Array& a = v.as_array();
  // Further elements, such as an altitude, are ignored: [13.4, 52.5, 34] gives {52.5, 13.4}.
  if (a.size() < 2) return std::nullopt;
  const auto lon = a[0].to_f64();
  const auto lat = a[1].to_f64();
  if (!lon || !lat) return std::nullopt;
  return LatLon{*lat, *lon};
}

void append_positions(std::vector<LatLon>& out, const json::Value& positions) {
  if (!positions.is_array()) return;
  for (const json::Value& p : positions.as_array())
    if (auto v = position_of(p)) out.push_back(*v);
}

// The "type" text and the "coordinates" of a geometry, or nothing.
struct Shape {
  std::string_view type;
  // Points into the geometry handed to shape_of, so a Shape is usable only while that value lives.
  const json::Value* coordinates = nullptr;
};

std::optional<Shape> shape_of(const json::Value& g) {
  if (!g.is_object()) return std::nullopt;
  const json::Value* type = g.find("type");
  const json::Value* coords = g.find("coordinates");
  if (type == nullptr || !type->is_string() || coords == nullptr) return std::nullopt;
  return Shape{type->as_string(), coords};
}

// Orientation of X relative to the directed segment P->R, latitude first.
double orient(const LatLon& p, const LatLon& r, const LatLon& x) {
  // The sign tells the side of the line and 0 means collinear: for P {0,0} and R {0,2}, X {1,1}
  // gives -2 and X {-1,1} gives 2.
  return (r[0] - p[0]) * (x[1] - p[1]) - (x[0] - p[0]) * (r[1] - p[1]);
}

// Stands for "on the segment" only when X is already known to be collinear with A and B, so
// segments_meet checks for a zero orientation first.
bool in_box(const LatLon& a, const LatLon& b, const LatLon& x) {
  return x[0] >= std::min(a[0], b[0]) && x[0] <= std::max(a[0], b[0]) &&
         x[1] >= std::min(a[1], b[1]) && x[1] <= std::max(a[1], b[1]);
}

// Zero is opposite to nothing, which leaves touching ends to the collinear tests in segments_meet.
bool opposite(double a, double b) { return (a > 0 && b < 0) || (a < 0 && b > 0); }

// Segments cross when the ends of each lie strictly on both sides of the other: {0,0}-{2,2}
// against {0,2}-{2,0} gives 4, -4, -4, 4. The second return catches an end that touches the other
// segment and collinear overlap.
bool segments_meet(const LatLon& d1, const LatLon& d2, const LatLon& a, const LatLon& b) {
  const double o1 = orient(d1, d2, a);
  const double o2 = orient(d1, d2, b);
  const double o3 = orient(a, b, d1);
  const double o4 = orient(a, b, d2);
  if (opposite(o1, o2) && opposite(o3, o4)) return true;
  return (o1 == 0 && in_box(d1, d2, a)) || (o2 == 0 && in_box(d1, d2, b)) ||
         (o3 == 0 && in_box(a, b, d1)) || (o4 == 0 && in_box(a, b, d2));
}

bool in_any_ring(double lat, double lon, const std::vector<Ring>& rings) {
  for (const Ring& r : rings)
    if (point_in_ring(lat, lon, r)) return true;
  return false;
}

}  // namespace

std::vector<LatLon> coordinate_pairs_of(const json::Value& positions) {
  std::vector<LatLon> out;
  append_positions(out, positions);
  return out;
}

// A type without a branch here falls through to an empty list, which document_geometry takes to
// mean that the value is no usable geometry.
std::vector<LatLon> geometry_vertices(const json::Value& geometry) {
  std::vector<LatLon> out;
  const auto s = shape_of(geometry);
  if (!s) return out;
  const json::Value& c = *s->coordinates;
  if (s->type == "Point") {
    if (auto v = position_of(c)) out.push_back(*v);
  } else if (s->type == "LineString" || s->type == "MultiPoint") {
    append_positions(out, c);
  } else if (s->type == "Polygon" || s->type == "MultiLineString") {
    if (c.is_array())
      for (const json::Value& ring : c.as_array()) append_positions(out, ring);
  } else if (s->type == "MultiPolygon") {
    if (c.is_array())
      for (const json::Value& poly : c.as_array())
        if (poly.is_array())
          for (const json::Value& ring : poly.as_array()) append_positions(out, ring);
  }
  return out;
}

// Always returns exactly one ring, possibly an empty one, so a caller's rings.empty() test does
// not tell whether positions were found.
std::vector<Ring> single_ring_of(const json::Value& first_ring) {
  std::vector<Ring> out(1);
  append_positions(out[0], first_ring);
  return out;
}

std::vector<Ring> polygon_rings_of(const json::Value& geometry) {
  std::vector<Ring> out;
  const auto s = shape_of(geometry);
  if (!s || !s->coordinates->is_array()) return out;
  const json::Array& c = s->coordinates->as_array();
  if (s->type == "Polygon") {
    if (!c.empty()) out = single_ring_of(c[0]);
  } else if (s->type == "MultiPolygon") {
    for (const json::Value& poly : c) {
      // Skipped members add no ring, so a ring's index need not equal its member's index in the
      // MultiPolygon.
      if (!poly.is_array() || poly.as_array().empty()) continue;
      out.emplace_back();
      append_positions(out.back(), poly.as_array()[0]);
    }
  }
  return out;
}

// Tests each candidate by building its whole vertex list, so callers that then read the vertices
// or rings parse the chosen member a second time.
const json::Value* document_geometry(const json::Value& doc) {
  if (!doc.is_object()) return nullptr;
  if (const json::Value* g = doc.find("geometry"); g != nullptr && !geometry_vertices(*g).empty())
    return g;
  for (const auto& [key, value] : doc.as_object()) {
    // "geometry" was already tried above and had no vertices.
    if (key == "geometry" || !value.is_object()) continue;
    if (!geometry_vertices(value).empty()) return &value;
  }
  return nullptr;
}

std::vector<Ring> document_polygon_rings(const json::Value& doc) {
  const json::Value* g = document_geometry(doc);
  return g == nullptr ? std::vector<Ring>{} : polygon_rings_of(*g);
}

std::optional<LatLon> geometry_centroid(const json::Value& doc) {
  const auto meta = spatial_meta_of(doc);
  if (!meta) return std::nullopt;
  return LatLon{meta->centroid_lat, meta->centroid_lon};
}

std::optional<SpatialMeta> spatial_meta_of(const json::Value& doc) {
  const json::Value* g = document_geometry(doc);
  if (g == nullptr) return std::nullopt;
  return geometry_meta(*g);
}

// The centroid is the mean of the vertices as written, not of the area. The closed square (0,0),
// (0,4), (4,4), (4,0), (0,0) gives 8/5 = 1.6 on both axes, because its first corner counts twice.
std::optional<SpatialMeta> geometry_meta(const json::Value& geometry) {
  const std::vector<LatLon> v = geometry_vertices(geometry);
  if (v.empty()) return std::nullopt;
  double sum_lat = 0, sum_lon = 0;
  SpatialMeta m;
  m.bbox_min_lat = m.bbox_max_lat = v[0][0];
  m.bbox_min_lon = m.bbox_max_lon = v[0][1];
  for (const LatLon& p : v) {
    sum_lat += p[0];
    sum_lon += p[1];
    // fmin/fmax ignore a NaN operand, so one bad coordinate does not poison the box.
    m.bbox_min_lat = std::fmin(m.bbox_min_lat, p[0]);
    m.bbox_max_lat = std::fmax(m.bbox_max_lat, p[0]);
    m.bbox_min_lon = std::fmin(m.bbox_min_lon, p[1]);
    m.bbox_max_lon = std::fmax(m.bbox_max_lon, p[1]);
  }
  const double n = static_cast<double>(v.size());
  m.centroid_lat = sum_lat / n;
  m.centroid_lon = sum_lon / n;
  return m;
}

// Compares every vertex pair and no edges, so the cost is the product of the two vertex counts.
std::optional<double> st_distance_geometries(const json::Value& a, const json::Value& b) {
  const std::vector<LatLon> va = geometry_vertices(a);
  const std::vector<LatLon> vb = geometry_vertices(b);
  if (va.empty() || vb.empty()) return std::nullopt;
  if (va.size() == 1 && vb.size() == 1)
    return vincenty_distance(va[0][0], va[0][1], vb[0][0], vb[0][1]);
  // Remains the result if no pair compares smaller, as when each distance is NaN.
  double best = kMaxDistance;
  for (const LatLon& p : va)
    for (const LatLon& q : vb) {
      const double d = vincenty_distance(p[0], p[1], q[0], q[1]);
      if (d < best) best = d;
    }
  return best;
}

// Points and lines yield no rings, so a document holding one of them contains nothing.
bool st_contains_point_geometry(const json::Value& doc, double lat, double lon) {
  const json::Value* g = document_geometry(doc);
  return g != nullptr && in_any_ring(lat, lon, polygon_rings_of(*g));
}

bool st_within_geometry(const json::Value& doc, const Ring& query_ring) {
  const json::Value* g = document_geometry(doc);
  if (g == nullptr || query_ring.size() <= 2) return false;
  const std::vector<LatLon> v = geometry_vertices(*g);
  if (v.empty()) return false;
  for (const LatLon& p : v)
    if (!point_in_ring(p[0], p[1], query_ring)) return false;
  return true;
}

// Each query vertex may fall in a different ring; they need not share one.
bool st_contains_geometry(const json::Value& doc, const std::vector<LatLon>& query_vertices) {
  const json::Value* g = document_geometry(doc);
  if (g == nullptr || query_vertices.empty()) return false;
  const std::vector<Ring> rings = polygon_rings_of(*g);
  if (rings.empty()) return false;
  for (const LatLon& q : query_vertices)
    if (!in_any_ring(q[0], q[1], rings)) return false;
  return true;
}

// Tries three tests in turn: a document vertex inside the query ring, a query vertex inside a
// document ring, then crossing edges. The last is needed for shapes that cross like a plus sign,
// where neither has a vertex inside the other.
bool st_intersects_geometry(const json::Value& doc, const Ring& q) {
  const json::Value* g = document_geometry(doc);
  if (g == nullptr) return false;
  const std::vector<LatLon> v = geometry_vertices(*g);
  const size_t n = q.size();
  if (n > 2)
    for (const LatLon& p : v)
      if (point_in_ring(p[0], p[1], q)) return true;
  if (n > 0) {
    const std::vector<Ring> rings = polygon_rings_of(*g);
    for (const LatLon& p : q)
      if (in_any_ring(p[0], p[1], rings)) return true;
  }
  if (v.size() < 2 || n < 2) return false;
  // True when the ring does not repeat its first vertex. Four distinct corners give three
  // consecutive pairs, and the edge from q[3] back to q[0] must be tested separately.
  const bool close = q[n - 1][0] != q[0][0] || q[n - 1][1] != q[0][1];
  for (size_t i = 0; i + 1 < v.size(); ++i) {
    for (size_t k = 0; k + 1 < n; ++k)
      if (segments_meet(v[i], v[i + 1], q[k], q[k + 1])) return true;
    if (close && segments_meet(v[i], v[i + 1], q[n - 1], q[0])) return true;
  }
  return false;
}

}  // namespace quvelon::geo
