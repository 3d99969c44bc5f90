// The spatial filter steps: StDWithin, StContainsPoint, StWithin, StContains, StIntersects,
// StDistance (which use the spatial grid when the engine has one) and StLength,
// StPerimeter, StArea (which measure one named member and never use the grid).
//
// Every step only keeps or drops nodes, in list order. When it starts the pipeline it
// selects its own candidates: the grid's when it has a grid, else every node, in node
// order either way (the grid's cells list ids as they were written, which depends on the
// write history; the answer must not), and in the collection's order when the steps after
// it keep one collection's members (node order, too, follows removals). With a grid, the grid decides which nodes can pass: a node the grid does not
// know (no geometry summary) never passes a grid step except StContainsPoint over a list,
// whose payload test runs for every listed node. Measures and distances are in metres,
// coordinates in degrees with latitude first. A node without a readable payload fails.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "absl/container/flat_hash_set.h"
#include "engine/store_view.h"
#include "geo/geometry.h"
#include "geo/spatial_grid.h"
#include "pipeline/morsels.h"
#include "pipeline/step_run.h"
#include "util/json/value.h"
#include "util/seahash.h"

namespace quvelon {
namespace {

using geo::Ring;

constexpr double kPi = 3.14159265358979323846;

struct QueryBox {
  double min_lat, min_lon, max_lat, max_lon;
};

// The boxes that cover every point within `d` metres of (lat, lon): 1% margin on 111 km
// per degree of latitude; the half-width is that of the widest parallel the circle
// meets (never less than the height over |cos lat|, floored at 0.01). A circle that
// reaches a pole takes every longitude, and one that crosses the ±180° meridian is
// split there into two boxes. A negative or NaN distance gives no box.
std::vector<QueryBox> boxes_around(double lat, double lon, double d) {
  const double h = d / 1000.0 * 1.01 / 111.0;
  if (!(h >= 0) || !std::isfinite(lat) || !std::isfinite(lon)) return {};
  const double min_lat = lat - h, max_lat = lat + h;
  const double all = std::numeric_limits<double>::max();
  if (max_lat >= 90 || min_lat <= -90) return {{min_lat, -all, max_lat, all}};
  // Here |lat| + h < 90, so sin h < |cos lat| and the arc sine is defined.
  const double c = std::fabs(std::cos(lat * kPi / 180.0));
  const double w = std::max(h / std::max(c, 0.01),
                            std::asin(std::min(1.0, std::sin(h * kPi / 180.0) / c)) * 180.0 / kPi);
  if (w >= 180) return {{min_lat, -all, max_lat, all}};
  lon = std::remainder(lon, 360.0);
  if (lon - w < -180)
    return {{min_lat, lon - w + 360, max_lat, 180}, {min_lat, -180, max_lat, lon + w}};
  if (lon + w > 180)
    return {{min_lat, lon - w, max_lat, 180}, {min_lat, -180, max_lat, lon + w - 360}};
  return {{min_lat, lon - w, max_lat, lon + w}};
}

std::vector<QueryBox> box_of(const std::vector<LatLon>& pts) {
  const double big = std::numeric_limits<double>::max();
  QueryBox b{big, big, -big, -big};
  for (const LatLon& p : pts) {
    if (p[0] < b.min_lat) b.min_lat = p[0];
    if (p[0] > b.max_lat) b.max_lat = p[0];
    if (p[1] < b.min_lon) b.min_lon = p[1];
    if (p[1] > b.max_lon) b.max_lon = p[1];
  }
  return {b};
}

// The ids the grid lists in any of the boxes, each once.
std::vector<uint64_t> grid_candidates(const SpatialGrid& g, const std::vector<QueryBox>& boxes) {
  std::vector<uint64_t> out;
  for (const QueryBox& b : boxes) {
    if (!(b.min_lat <= b.max_lat) || !(b.min_lon <= b.max_lon)) continue;
    std::vector<uint64_t> ids = g.query_bbox(b.min_lat, b.min_lon, b.max_lat, b.max_lon);
    if (out.empty()) out = std::move(ids);
    else out.insert(out.end(), ids.begin(), ids.end());
  }
  if (boxes.size() > 1) {
    absl::flat_hash_set<uint64_t> seen;
    std::erase_if(out, [&](uint64_t id) { return !seen.insert(id).second; });
  }
  return out;
}

// Degrees of longitude from `lon` to the nearer end of [lo, hi], going either way round
// the globe; 0 when `lon` lies in the range, whatever turn of 360° it is written in.
double longitude_gap(double lon, double lo, double hi) {
  if (lo <= lon && lon <= hi) return 0;
  if (hi - lo >= 360) return 0;
  const double turned = lo + std::fmod(std::fmod(lon - lo, 360.0) + 360.0, 360.0);
  if (turned <= hi) return 0;
  return std::min(std::fabs(std::remainder(lon - lo, 360.0)),
                  std::fabs(std::remainder(lon - hi, 360.0)));
}

// A lower bound, in metres on the sphere the polygon distances use, of the distance
// from (lat, lon) to any point of the box widened to where its great-circle edges reach
// (geo::arc_reach_box). Outside the box's longitudes the nearest
// point lies on its nearer meridian edge: along a meridian the distance is least at
// one latitude, or at an end of the edge. A box wider than 180° of longitude may
// hold edges that cross the ±180° meridian, so only its latitudes bound.
double box_distance_bound(double lat, double lon, const SpatialMeta& box) {
  const SpatialMeta m = geo::arc_reach_box(box);
  constexpr double kRadius = 6371000.0, kRad = kPi / 180.0;
  if (!(m.bbox_min_lat <= m.bbox_max_lat)) return 0;
  const double gap = m.bbox_max_lon - m.bbox_min_lon > 180
                         ? 0
                         : longitude_gap(lon, m.bbox_min_lon, m.bbox_max_lon);
  const double p = lat * kRad;
  if (gap == 0)
    return std::fabs(p - std::clamp(lat, m.bbox_min_lat, m.bbox_max_lat) * kRad) * kRadius;
  const double dl = gap * kRad, lo = m.bbox_min_lat * kRad, hi = m.bbox_max_lat * kRad;
  const double peak = std::atan2(std::sin(p), std::cos(p) * std::cos(dl));
  const double sl = std::sin(dl / 2);
  double best = 1;
  for (const double q : {std::clamp(peak, lo, hi), lo, hi}) {
    const double sp = std::sin((q - p) / 2);
    best = std::min(best, sp * sp + std::cos(p) * std::cos(q) * sl * sl);
  }
  return 2 * kRadius * std::asin(std::sqrt(std::clamp(best, 0.0, 1.0)));
}

const SpatialMeta* meta_of(const SpatialGrid& g, uint64_t id) {
  auto it = g.metas.find(id);
  return it == g.metas.end() ? nullptr : &it->second;
}

// Runs a keep test over the list (filter mode) or over the grid's candidates or every node
// (starter mode). make_keep() makes the test; a long list is tested in morsels on the
// worker pool, each with a test of its own. `box` gives the grid candidates of a grid
// step; with a grid, a listed id outside them is dropped without a test.
template <class MakeKeep>
void filter_nodes(PipelineRun& run, bool starter, const std::optional<std::vector<QueryBox>>& box,
                  MakeKeep&& make_keep) {
  const StoreView& engine = run.engine;
  const SpatialGrid* grid = engine.spatial_grid() ? &*engine.spatial_grid() : nullptr;
  if (starter) {
    if (grid != nullptr && box) {
      IdList cands = grid_candidates(*grid, *box);
      engine.sort_in_node_order(cands);
      retain_ids_in_morsels(engine, cands, make_keep);
      run.list = std::move(cands);
      return;
    }
    run.list = engine.all_node_ids();
  }
  if (run.list.empty()) return;
  if (grid != nullptr && box) {
    const std::vector<uint64_t> cands = grid_candidates(*grid, *box);
    const absl::flat_hash_set<uint64_t> in(cands.begin(), cands.end());
    retain_ids_in_morsels(engine, run.list, [&] {
      return [&in, keep = make_keep()](uint64_t id) mutable { return in.contains(id) && keep(id); };
    });
    return;
  }
  retain_ids_in_morsels(engine, run.list, make_keep);
}

// The member `field` of a node's document, decoded into `doc`; null when the node has no
// readable object payload or no such member.
const JsonValue* member_of(const StoreView& engine, uint64_t id, const std::string& field,
                           std::optional<JsonValue>& doc) {
  doc = engine.node_value(id);
  if (!doc || !doc->is_object()) return nullptr;
  return doc->find(field);
}

double path_length(const std::vector<LatLon>& v) {
  double sum = 0;
  for (size_t i = 1; i < v.size(); ++i)
    sum += geo::vincenty_distance(v[i - 1][0], v[i - 1][1], v[i][0], v[i][1]);
  return sum;
}

double line_length(const JsonValue& value) {
  if (!value.is_object()) return 0;
  const JsonValue* type = value.find("type");
  if (type == nullptr || !type->is_string()) return 0;
  if (type->as_string() != "LineString" && type->as_string() != "MultiLineString") return 0;
  return path_length(geo::geometry_vertices(value));
}

double rings_perimeter(const std::vector<Ring>& rings) {
  double sum = 0;
  for (const Ring& r : rings) {
    sum += path_length(r);
    if (r.size() >= 2) {
      const LatLon& a = r.back();
      const LatLon& b = r.front();
      if (!(a[0] == b[0]) || !(a[1] == b[1])) sum += geo::vincenty_distance(a[0], a[1], b[0], b[1]);
    }
  }
  return sum;
}

// Area of the rings on the authalic sphere of WGS-84 (square metres), each ring positive.
double rings_area(const std::vector<Ring>& rings) {
  constexpr double e = 0.08181919084262149, e2 = 0.0066943799901413165;
  constexpr double inv_2e = 6.111035746634866, one_minus_e2 = 0.9933056200098587;
  constexpr double qp = 1.9955310875028376, radius = 6371007.18091847;
  auto beta = [&](double lat_deg) {
    const double s = std::sin(lat_deg * kPi / 180.0);
    const double q =
        one_minus_e2 * (s / (1 - e2 * s * s) - inv_2e * std::log((1 - e * s) / (1 + e * s)));
    return std::asin(std::clamp(q / qp, -1.0, 1.0));
  };
  double total = 0;
  for (const Ring& r : rings) {
    if (r.size() < 3) continue;
    double excess = 0;
    for (size_t i = 0; i < r.size(); ++i) {
      const LatLon& a = r[i];
      const LatLon& b = r[(i + 1) % r.size()];
      const double t1 = std::tan(beta(a[0]) / 2), t2 = std::tan(beta(b[0]) / 2);
      const double dl = (b[1] - a[1]) * kPi / 180.0;
      excess += 2 * std::atan2(std::tan(dl / 2) * (t1 + t2), 1 + t1 * t2);
    }
    total += std::fabs(excess) * radius * radius;
  }
  return total;
}

// "2s", "1.5ms", "250µs", "12ns": the duration in the largest unit it reaches, with its
// exact fraction and no trailing zeros.
std::string format_elapsed(std::chrono::nanoseconds d) {
  const uint64_t ns = d.count() < 0 ? 0 : static_cast<uint64_t>(d.count());
  uint64_t unit = 1;
  int digits = 0;
  const char* name = "ns";
  if (ns >= 1000000000) unit = 1000000000, digits = 9, name = "s";
  else if (ns >= 1000000) unit = 1000000, digits = 6, name = "ms";
  else if (ns >= 1000) unit = 1000, digits = 3, name = "\xC2\xB5s";
  std::string out = std::to_string(ns / unit);
  uint64_t frac = ns % unit;
  if (frac != 0) {
    std::string f = std::to_string(frac);
    f.insert(0, static_cast<size_t>(digits) - f.size(), '0');
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + name;
}

void run_contains_point(PipelineRun& run, bool starter, double lat, double lon) {
  const auto t0 = std::chrono::steady_clock::now();
  const StoreView& engine = run.engine;
  const SpatialGrid* grid = engine.spatial_grid() ? &*engine.spatial_grid() : nullptr;
  auto payload_test = [&](uint64_t id) {
    auto doc = engine.node_value(id);
    return doc && geo::st_contains_point_geometry(*doc, lat, lon);
  };
  if (grid == nullptr) {
    filter_nodes(run, starter, std::nullopt, [&] { return payload_test; });
    return;
  }
  auto test = [&](uint64_t id) {
    switch (grid->point_in_polygons(id, lat, lon)) {
      case PolygonHit::Inside: return true;
      case PolygonHit::Outside: return false;
      default: return payload_test(id);
    }
  };
  const bool trace = std::getenv("QV_DEBUG") != nullptr;
  auto elapsed = [&] { return format_elapsed(std::chrono::steady_clock::now() - t0); };
  if (starter) {
    const int32_t i = SpatialGrid::cell_of(lat, grid->cell_size);
    const int32_t j = SpatialGrid::cell_of(lon, grid->cell_size);
    IdList cands;
    absl::flat_hash_set<uint64_t> seen;
    auto take = [&](const std::vector<uint64_t>& ids) {
      for (uint64_t id : ids) {
        if (!seen.insert(id).second) continue;
        const SpatialMeta* m = meta_of(*grid, id);
        if (m && m->bbox_min_lat <= lat && lat <= m->bbox_max_lat && m->bbox_min_lon <= lon &&
            lon <= m->bbox_max_lon)
          cands.push_back(id);
      }
    };
    for (int64_t di = -1; di <= 1; ++di) {
      for (int64_t dj = -1; dj <= 1; ++dj) {
        const int64_t a = i + di, b = j + dj;
        if (a < INT32_MIN || a > INT32_MAX || b < INT32_MIN || b > INT32_MAX) continue;
        auto c = grid->cells.find(SpatialGrid::pack(static_cast<int32_t>(a), static_cast<int32_t>(b)));
        if (c != grid->cells.end()) take(c->second);
      }
    }
    take(grid->oversized);
    engine.sort_in_node_order(cands);
    const size_t n_cands = cands.size();
    retain_ids_in_morsels(engine, cands, [&] { return test; });
    run.list = std::move(cands);
    if (trace)
      std::fprintf(stderr, "[QV_DEBUG] StContains STARTER n_in=0 grid_cands=%zu out=%zu %s\n",
                   n_cands, run.list.size(), elapsed().c_str());
    return;
  }
  const size_t n_in = run.list.size();
  size_t cached = 0;
  if (trace)
    for (uint64_t id : run.list)
      if (grid->point_in_polygons(id, lat, lon) != PolygonHit::Unknown) ++cached;
  retain_ids_in_morsels(engine, run.list, [&] { return test; });
  if (trace)
    std::fprintf(stderr, "[QV_DEBUG] StContains FILTER n_in=%zu cached_rings=%zu/%zu out=%zu %s\n",
                 n_in, cached, n_in, run.list.size(), elapsed().c_str());
}

void run_dwithin(PipelineRun& run, bool starter, const step::StDWithin& s) {
  const StoreView& engine = run.engine;
  const double lat = s.lat, lon = s.lon, r = s.radius_m;
  if (!engine.spatial_grid()) {
    auto test = [&](uint64_t id) {
      auto doc = engine.node_value(id);
      if (!doc) return false;
      const JsonValue* g = geo::document_geometry(*doc);
      std::vector<Ring> rings = g ? geo::polygon_rings_of(*g) : std::vector<Ring>{};
      if (!rings.empty()) return geo::point_polygon_distance(lat, lon, rings) <= r;
      auto c = geo::geometry_centroid(*doc);
      return c && geo::vincenty_distance((*c)[0], (*c)[1], lat, lon) <= r;
    };
    filter_nodes(run, starter, std::nullopt, [&] { return test; });
    return;
  }
  const SpatialGrid& grid = *engine.spatial_grid();
  // The same answer as the scan above: an area is within reach when its polygon is, whatever
  // its centroid; any other geometry by its centroid. The box test only rejects early.
  auto test = [&](uint64_t id) {
    const SpatialMeta* m = meta_of(grid, id);
    if (m == nullptr) return false;
    const double c = geo::vincenty_distance(m->centroid_lat, m->centroid_lon, lat, lon);
    if (m->bbox_min_lat == m->bbox_max_lat && m->bbox_min_lon == m->bbox_max_lon) return c <= r;
    // Beyond the centroid's reach only a polygon can still be within reach.
    if (c > r && box_distance_bound(lat, lon, *m) * (1 - 1e-9) > r) return false;
    if (auto p = grid.polygons.find(id); p != grid.polygons.end())
      return geo::point_polygon_distance(lat, lon, p->second) <= r;
    auto doc = engine.node_value(id);
    if (!doc) return false;
    const std::vector<Ring> rings = geo::document_polygon_rings(*doc);
    if (!rings.empty()) return geo::point_polygon_distance(lat, lon, rings) <= r;
    return c <= r;
  };
  filter_nodes(run, starter, boxes_around(lat, lon, r), [&] { return test; });
}

// StWithin, StContains, StIntersects: the box check against the node's summary (when it
// has one and a grid is present), then the exact test on the document.
template <class BoxCheck, class Exact>
void run_shape_step(PipelineRun& run, bool starter, const std::vector<LatLon>& pts,
                    BoxCheck&& box_check, Exact&& exact) {
  const StoreView& engine = run.engine;
  const SpatialGrid* grid = engine.spatial_grid() ? &*engine.spatial_grid() : nullptr;
  const QueryBox b = box_of(pts).front();
  auto test = [&](uint64_t id) {
    if (grid != nullptr)
      if (const SpatialMeta* m = meta_of(*grid, id); m && !box_check(*m, b)) return false;
    auto doc = engine.node_value(id);
    return doc && exact(*doc);
  };
  filter_nodes(run, starter, grid ? std::optional(box_of(pts)) : std::nullopt,
               [&] { return test; });
}

void run_distance(PipelineRun& run, bool starter, const step::StDistance& s) {
  const StoreView& engine = run.engine;
  auto coord = [](double x) { return std::isfinite(x) ? JsonValue(x) : JsonValue(); };
  JsonValue point = JsonValue::object({});
  point.set("type", JsonValue(std::string("Point")));
  point.set("coordinates", JsonValue::array({coord(s.lon), coord(s.lat)}));
  // Each test decodes into a document of its own.
  auto make_test = [&] {
    return [&, doc = std::optional<JsonValue>()](uint64_t id) mutable {
      const JsonValue* m = member_of(engine, id, s.field, doc);
      if (m == nullptr) return false;
      auto d = geo::st_distance_geometries(*m, point);
      return d && *d < s.limit_m;
    };
  };
  // The grid holds each document's main geometry: its "geometry" member when that has
  // vertices (and then the named member is that one). Another member is scanned.
  std::optional<std::vector<QueryBox>> box;
  if (engine.spatial_grid() && s.field == "geometry") box = boxes_around(s.lat, s.lon, s.limit_m);
  filter_nodes(run, starter, box, make_test);
}

template <class Measure>
void run_measure(PipelineRun& run, bool starter, const std::string& field, double limit,
                 Measure&& measure) {
  filter_nodes(run, starter, std::nullopt, [&] {
    // Each test decodes into a document of its own.
    return [&, doc = std::optional<JsonValue>()](uint64_t id) mutable {
      const JsonValue* m = member_of(run.engine, id, field, doc);
      if (m == nullptr) return false;
      std::optional<double> v = measure(*m);
      return v && *v > limit;
    };
  });
}

// The collection whose membership the steps after a spatial starter test (the SELECT
// over one collection starts from its spatial conditions, then keeps the nodes whose
// "_collection" is the collection's name): rows without ORDER BY come in that
// collection's order, whichever nodes the starter met first.
std::optional<uint64_t> tested_collection(const PipelineRun& run, size_t pos) {
  for (size_t i = pos + 1; i < run.steps.size(); ++i) {
    if (is_spatial_step(run.steps[i].kind())) continue;
    const auto* eq = std::get_if<step::WhereEq>(&run.steps[i]);
    if (eq == nullptr || eq->field != "_collection" || !eq->value.is_string()) return std::nullopt;
    return seahash(eq->value.as_string());
  }
  return std::nullopt;
}

}  // namespace

void run_spatial_step(PipelineRun& run, size_t pos) {
  const Step& s = run.steps[pos];
  const bool starter = run.begin_starter_like();
  if (!starter && run.list.empty()) return;
  switch (s.kind()) {
    case StepKind::StDWithin:
      run_dwithin(run, starter, std::get<step::StDWithin>(s));
      break;
    case StepKind::StContainsPoint: {
      const auto& x = std::get<step::StContainsPoint>(s);
      run_contains_point(run, starter, x.lat, x.lon);
      break;
    }
    case StepKind::StWithin: {
      const Ring& ring = std::get<step::StWithin>(s).ring;
      run_shape_step(
          run, starter, ring,
          [](const SpatialMeta& m, const QueryBox& b) {
            return m.bbox_min_lat >= b.min_lat && m.bbox_max_lat <= b.max_lat &&
                   m.bbox_min_lon >= b.min_lon && m.bbox_max_lon <= b.max_lon;
          },
          [&](const JsonValue& doc) { return geo::st_within_geometry(doc, ring); });
      break;
    }
    case StepKind::StContains: {
      const std::vector<LatLon>& pts = std::get<step::StContains>(s).ring;
      run_shape_step(
          run, starter, pts,
          [](const SpatialMeta& m, const QueryBox& b) {
            return b.min_lat >= m.bbox_min_lat && b.max_lat <= m.bbox_max_lat &&
                   b.min_lon >= m.bbox_min_lon && b.max_lon <= m.bbox_max_lon;
          },
          [&](const JsonValue& doc) { return geo::st_contains_geometry(doc, pts); });
      break;
    }
    case StepKind::StIntersects: {
      const Ring& ring = std::get<step::StIntersects>(s).ring;
      run_shape_step(
          run, starter, ring, [](const SpatialMeta&, const QueryBox&) { return true; },
          [&](const JsonValue& doc) { return geo::st_intersects_geometry(doc, ring); });
      break;
    }
    case StepKind::StDistance:
      run_distance(run, starter, std::get<step::StDistance>(s));
      break;
    case StepKind::StLength: {
      const auto& x = std::get<step::StLength>(s);
      run_measure(run, starter, x.field, x.limit,
                  [](const JsonValue& v) { return std::optional<double>(line_length(v)); });
      break;
    }
    case StepKind::StPerimeter: {
      const auto& x = std::get<step::StPerimeter>(s);
      run_measure(run, starter, x.field, x.limit, [](const JsonValue& v) -> std::optional<double> {
        auto rings = geo::polygon_rings_of(v);
        if (rings.empty()) return std::nullopt;
        return rings_perimeter(rings);
      });
      break;
    }
    case StepKind::StArea: {
      const auto& x = std::get<step::StArea>(s);
      run_measure(run, starter, x.field, x.limit, [](const JsonValue& v) -> std::optional<double> {
        auto rings = geo::polygon_rings_of(v);
        if (rings.empty()) return std::nullopt;
        return rings_area(rings);
      });
      break;
    }
    default:
      refuse_unsupported_step(s.kind());
  }
  if (starter)
    if (const auto collection = tested_collection(run, pos))
      run.engine.sort_in_collection_order(*collection, run.list);
}

}  // namespace quvelon
