// Nearest-first search over the spatial grid (see nearest_first.h for the promise).
//
// The search walks square rings of cells around the query point's cell, scoring the
// members listed in each cell, and stops once the bound for everything outside the square
// exceeds the current k-th distance. A walk that would cost more lookups than the grid has
// cells (a query point near the antimeridian or a pole, or a sparse collection) switches to
// visiting the grid's remaining cells in order of their bound.
//
// Lower bounds. Projecting the WGS-84 ellipsoid radially onto the ball of its polar radius
// b shortens no curve (the ball is convex and inside the ellipsoid), so a geodesic is at
// least b times the great-circle angle between the points' geocentric positions. Two angles
// bound that from below: the difference of geocentric latitudes, and, for points whose
// longitude differs by at least d around the circle, asin(cos(psi_p) * sin(min(d, 90 deg)))
// (the distance to the nearest such meridian, or to a pole). Geocentric latitude grows with
// geodetic latitude, so a cell's latitude range maps onto a range. The bound is shrunk by a
// relative and an absolute margin that cover the geodesic routine's truncation.
#include "pipeline/nearest_first.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <queue>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "access/node_doc.h"
#include "engine/store_view.h"
#include "pipeline/score_fill.h"
#include "plan/score_eval.h"
#include "util/seahash.h"

namespace quvelon {
namespace {

constexpr double kDegToRad = 0.017453292519943295;
constexpr double kPolarRadius = 6356752.314245179;  // WGS-84 b, metres
constexpr double kOneMinusFSquared = 0.9966471893352525 * 0.9966471893352525;
constexpr double kInf = std::numeric_limits<double>::infinity();
// Beyond this distance the geodesic routine may stop before converging (nearly antipodal
// points), so its value is no longer bounded by the geometry: such answers decline.
constexpr double kTrustedDistance = 19.0e6;

// Geocentric latitude (radians) of the surface point at geodetic latitude `lat` (degrees,
// within [-90, 90]).
double geocentric(double lat) {
  const double r = lat * kDegToRad;
  return std::atan2(kOneMinusFSquared * std::sin(r), std::cos(r));
}

double to_metres(double angle) {
  return std::max(0.0, angle * kPolarRadius * (1.0 - 1e-9) - 0.01);
}

class Bounds {
 public:
  Bounds(double lat, double lon, double cs)
      : lon_(lon), cs_(cs), psi_(geocentric(lat)), cos_psi_(std::cos(psi_)) {}

  // Least distance from the point to a vertex in cell (a, b) with valid coordinates.
  double cell(int64_t a, int64_t b) const {
    const double lo = std::clamp(static_cast<double>(a) * cs_, -90.0, 90.0);
    const double hi = std::clamp(static_cast<double>(a + 1) * cs_, -90.0, 90.0);
    const double lat_gap = std::max({0.0, geocentric(lo) - psi_, psi_ - geocentric(hi)});
    // Longitude separation around the circle from the point to [b*cs, (b+1)*cs].
    const double x0 = std::remainder(static_cast<double>(b) * cs_ - lon_, 360.0);
    const double x1 = x0 + cs_;
    double sep = 0.0;
    if (x0 > 0.0) sep = std::min(x0, 360.0 - x1);
    else if (x1 < 0.0) sep = std::min(-x1, 360.0 + x0);
    return to_metres(std::max(lat_gap, lon_gap(sep)));
  }

  // Least distance from the point to a valid vertex outside the latitude band
  // [lat_lo, lat_hi) or the longitude range [lon_lo, lon_hi) (degrees); a side marked empty
  // holds no valid vertex.
  double outside(double lat_lo, double lat_hi, bool lat_lo_empty, bool lat_hi_empty,
                 double lon_lo, double lon_hi, bool lon_lo_empty, bool lon_hi_empty) const {
    double angle = kInf;
    if (!lat_lo_empty) angle = std::min(angle, std::max(0.0, psi_ - geocentric(std::max(lat_lo, -90.0))));
    if (!lat_hi_empty) angle = std::min(angle, std::max(0.0, geocentric(std::min(lat_hi, 90.0)) - psi_));
    double sep = kInf;
    if (!lon_lo_empty) sep = std::min(sep, std::min(lon_ - lon_lo, 180.0 - lon_));
    if (!lon_hi_empty) sep = std::min(sep, std::min(lon_hi - lon_, 180.0 + lon_));
    if (sep != kInf) angle = std::min(angle, lon_gap(std::max(sep, 0.0)));
    return angle == kInf ? kInf : to_metres(angle);
  }

 private:
  double lon_gap(double sep_degrees) const {
    const double s = std::sin(std::min(sep_degrees, 90.0) * kDegToRad);
    return std::asin(std::clamp(cos_psi_ * s, 0.0, 1.0));
  }

  double lon_, cs_, psi_, cos_psi_;
};

// A node the cells cannot bound: a coordinate outside the valid ranges (the geodesic
// routine reads such latitudes through their tangent, so they land anywhere), or a box
// listed only in its centroid's cell.
bool irregular(const SpatialMeta& m, double cs) {
  const bool valid = m.bbox_min_lat >= -90.0 && m.bbox_max_lat <= 90.0 &&
                     m.bbox_min_lon >= -180.0 && m.bbox_max_lon <= 180.0 &&
                     m.bbox_min_lat <= m.bbox_max_lat && m.bbox_min_lon <= m.bbox_max_lon;
  if (!valid) return true;
  if (m.bbox_min_lat == m.bbox_max_lat && m.bbox_min_lon == m.bbox_max_lon) return false;  // a point
  return SpatialGrid::is_oversized(cs, m);
}

struct Candidate {
  double distance;
  uint64_t id;
};

class Search {
 public:
  Search(const StoreView& engine, uint64_t hash, const ScoreExpr& expr, uint64_t want)
      : engine_(engine), hash_(hash), want_(want), program_(expr, tables_), env_(engine),
        doc_(engine), cursor_(engine) {}

  double threshold() const {
    return best_.size() >= want_ ? best_.top() : kInf;
  }
  bool failed() const { return failed_; }

  // Scores the members of the collection among `ids` that were not scored yet.
  void consider(std::span<const uint64_t> ids) {
    batch_.clear();
    for (uint64_t id : ids) {
      if (!seen_.insert(id).second) continue;
      auto node = engine_.node_by_id(id);
      if (!node || seahash(node->collection) != hash_) continue;
      batch_.push_back(id);
    }
    if (batch_.empty()) return;
    cursor_.for_each(batch_, [&](size_t, uint64_t id, const std::string_view* payload) {
      const JsonValue* d = nullptr;
      if (payload) {
        doc_.reset(*payload);
        d = doc_.document();
      }
      const double s = program_.eval(id, d ? *d : null_doc_, &env_);
      if (s == kMissingGeoDistance) return;  // no geometry: placed after all distances
      if (!std::isfinite(s)) {
        failed_ = true;
        return;
      }
      found_.push_back({s, id});
      if (best_.size() < want_) {
        best_.push(s);
      } else if (s < best_.top()) {
        best_.pop();
        best_.push(s);
      }
    });
  }

  // The first `want` ids of the stable sort, given that every member with a distance not
  // above `threshold()` has been scored (all of them when fewer than `want` have one).
  IdList finish(const CollectionIdsView& members) {
    const double limit = threshold();
    std::vector<Candidate> kept;
    for (const Candidate& c : found_)
      if (c.distance <= limit) kept.push_back(c);
    std::sort(kept.begin(), kept.end(),
              [](const Candidate& a, const Candidate& b) { return a.distance < b.distance; });
    bool ties = false;
    for (size_t i = 1; i < kept.size(); ++i) ties |= kept[i].distance == kept[i - 1].distance;
    const bool fill = kept.size() < want_;
    if (ties || fill) {
      // Equal distances keep the collection's order; so do the members without one.
      absl::flat_hash_map<uint64_t, uint64_t> position;
      absl::flat_hash_set<uint64_t> scored;
      for (const Candidate& c : kept) scored.insert(c.id);
      IdList rest;
      uint64_t pos = 0;
      members.for_each([&](uint64_t id) {
        if (scored.contains(id)) position[id] = pos;
        else if (fill && rest.size() < want_ - kept.size()) rest.push_back(id);
        ++pos;
      });
      std::sort(kept.begin(), kept.end(), [&](const Candidate& a, const Candidate& b) {
        if (a.distance != b.distance) return a.distance < b.distance;
        return position[a.id] < position[b.id];
      });
      if (kept.size() > want_) kept.resize(want_);
      IdList out;
      out.reserve(kept.size() + rest.size());
      for (const Candidate& c : kept) out.push_back(c.id);
      out.insert(out.end(), rest.begin(), rest.end());
      return out;
    }
    if (kept.size() > want_) kept.resize(want_);
    IdList out;
    out.reserve(kept.size());
    for (const Candidate& c : kept) out.push_back(c.id);
    return out;
  }

 private:
  const StoreView& engine_;
  uint64_t hash_;
  uint64_t want_;
  ScoreTables tables_;  // a distance leaf reads no table
  ScoreProgram program_;
  EngineScoreEnv env_;
  NodeDoc doc_;
  PayloadCursor cursor_;
  const JsonValue null_doc_;
  absl::flat_hash_set<uint64_t> seen_;
  IdList batch_;
  std::vector<Candidate> found_;
  std::priority_queue<double> best_;  // the `want` least distances seen
  bool failed_ = false;
};

struct Shape {
  const step::SortByExpr* sort = nullptr;
  size_t sort_rel = 0;
  uint64_t want = 0;
};

std::optional<Shape> nearest_shape(std::span<const Step> after) {
  Shape s;
  for (size_t i = 0; i < after.size(); ++i) {
    const StepKind k = after[i].kind();
    if (k == StepKind::ScoreProject || k == StepKind::Distinct || k == StepKind::Select) continue;
    if (k == StepKind::SortByExpr && s.sort == nullptr) {
      const auto& sort = std::get<step::SortByExpr>(after[i]);
      const auto* d = std::get_if<score::StDistance>(&sort.expr);
      // The grid summarises the "geometry" member when it has vertices, so only a distance
      // to that member is bounded by the grid's boxes.
      if (!sort.ascending || d == nullptr || d->field != "geometry") return std::nullopt;
      s.sort = &sort;
      s.sort_rel = i;
      auto want = surviving_prefix(after.subspan(i + 1));
      if (!want) return std::nullopt;
      s.want = *want;
      // Only paging and row-shaping steps may follow.
      for (const Step& t : after.subspan(i + 1)) {
        const StepKind tk = t.kind();
        if (tk != StepKind::Skip && tk != StepKind::Take && tk != StepKind::ScoreProject &&
            tk != StepKind::Distinct && tk != StepKind::Select)
          return std::nullopt;
      }
      return s;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// Runs the search; nothing when it declines.
std::optional<IdList> nearest_ids(const StoreView& engine, uint64_t hash, const Shape& shape,
                                  const CollectionIdsView& members) {
  const SpatialGrid& grid = *engine.spatial_grid();
  const auto& dist = std::get<score::StDistance>(shape.sort->expr);
  const double lat = dist.lat, lon = dist.lon, cs = grid.cell_size;
  if (!(lat >= -90.0 && lat <= 90.0 && lon >= -180.0 && lon <= 180.0)) return std::nullopt;
  if (!(cs >= 1e-6 && cs <= 90.0)) return std::nullopt;

  Search search(engine, hash, shape.sort->expr, shape.want);
  // Nodes the cells cannot bound are scored first.
  std::vector<uint64_t> odd;
  for (const auto& [id, m] : grid.metas)
    if (irregular(m, cs)) odd.push_back(id);
  search.consider(odd);

  const Bounds bounds(lat, lon, cs);
  const int64_t a0 = SpatialGrid::cell_of(lat, cs), b0 = SpatialGrid::cell_of(lon, cs);
  const int64_t lat_min = SpatialGrid::cell_of(-90.0, cs), lat_max = SpatialGrid::cell_of(90.0, cs);
  const int64_t lon_min = SpatialGrid::cell_of(-180.0, cs), lon_max = SpatialGrid::cell_of(180.0, cs);
  auto visit = [&](int64_t a, int64_t b) {
    if (a < lat_min || a > lat_max || b < lon_min || b > lon_max) return;  // no valid vertex
    const auto it = grid.cells.find(SpatialGrid::pack(static_cast<int32_t>(a), static_cast<int32_t>(b)));
    if (it == grid.cells.end() || it->second.empty()) return;
    if (bounds.cell(a, b) > search.threshold()) return;
    search.consider(it->second);
  };

  // Ring walk, within a budget of cell lookups.
  const uint64_t budget = 4 * uint64_t{grid.cells.size()} + 256;
  uint64_t lookups = 0;
  int64_t r = 0;
  bool done = false;
  for (;; ++r) {
    if (r == 0) {
      visit(a0, b0);
      ++lookups;
    } else {
      for (int64_t b = b0 - r; b <= b0 + r; ++b) {
        visit(a0 - r, b);
        visit(a0 + r, b);
      }
      for (int64_t a = a0 - r + 1; a <= a0 + r - 1; ++a) {
        visit(a, b0 - r);
        visit(a, b0 + r);
      }
      lookups += 8 * static_cast<uint64_t>(r);
    }
    if (search.failed()) return std::nullopt;
    const double out = bounds.outside(
        static_cast<double>(a0 - r) * cs, static_cast<double>(a0 + r + 1) * cs, a0 - r <= lat_min,
        a0 + r >= lat_max, static_cast<double>(b0 - r) * cs, static_cast<double>(b0 + r + 1) * cs,
        b0 - r <= lon_min, b0 + r >= lon_max);
    if (out == kInf || out > search.threshold()) {
      done = true;
      break;
    }
    if (lookups > budget) break;
  }

  if (!done) {
    // The remaining cells outside the walked square, nearest bound first.
    std::vector<std::pair<double, uint64_t>> rest;
    for (const auto& [key, ids] : grid.cells) {
      if (ids.empty()) continue;
      const auto [a, b] = SpatialGrid::unpack(key);
      if (a >= a0 - r && a <= a0 + r && b >= b0 - r && b <= b0 + r) continue;
      if (a < lat_min || a > lat_max || b < lon_min || b > lon_max) continue;
      const double lb = bounds.cell(a, b);
      if (lb <= search.threshold()) rest.emplace_back(lb, key);
    }
    std::sort(rest.begin(), rest.end());
    for (const auto& [lb, key] : rest) {
      if (lb > search.threshold()) break;
      search.consider(grid.cells.find(key)->second);
      if (search.failed()) return std::nullopt;
    }
  }
  // Pruning trusted the routine's distances up to the k-th one.
  const double kth = search.threshold();
  if (kth != kInf && kth > kTrustedDistance) return std::nullopt;
  return search.finish(members);
}

}  // namespace

std::optional<CollectionIndexAnswer> answer_nearest_first(const StoreView& engine,
                                                          uint64_t collection_hash,
                                                          std::span<const Step> after) {
  if (!engine.spatial_grid()) return std::nullopt;
  auto shape = nearest_shape(after);
  if (!shape) return std::nullopt;
  CollectionIdsView members = engine.collection_node_ids(collection_hash);
  // A list no longer than what survives is sorted whole at the same cost.
  if (members.size() <= shape->want) return std::nullopt;
  auto ids = nearest_ids(engine, collection_hash, *shape, members);
  if (!ids) return std::nullopt;
  CollectionIndexAnswer answer;
  answer.ids = std::move(*ids);
  answer.answered.push_back(shape->sort_rel);
  return answer;
}

}  // namespace quvelon
