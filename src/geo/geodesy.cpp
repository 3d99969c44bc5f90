// Vincenty's inverse formula on WGS-84, the spherical point-to-polygon
// distance and the ray-casting ring test. The constants are written out to
// the last digit so that every build computes the same bits.
#include <algorithm>
#include <cmath>

#include "geo/geometry.h"

namespace quvelon::geo {
namespace {

constexpr double kB = 6356752.314245179;
constexpr double kF = 0.0033528106647474805;
constexpr double kOneMinusF = 0.9966471893352525;
constexpr double kA2MinusB2 = 272331606107.5547;
constexpr double kB2 = 40408299984661.445;
constexpr double kFOver16 = 0.00020955066654671753;
constexpr double kDegToRad = 0.017453292519943295;
constexpr int kMaxIterations = 200;

constexpr double kHaversineRadius = 6371.0 * 1000.0;
constexpr double kMeanRadius = 6371008.8;

double haversine(const LatLon& a, const LatLon& b) {
  const double pa = a[0] * kDegToRad, pb = b[0] * kDegToRad;
  const double dp = (b[0] - a[0]) * kDegToRad, dl = (b[1] - a[1]) * kDegToRad;
  const double s1 = std::sin(dp / 2), s2 = std::sin(dl / 2);
  const double h = s1 * s1 + std::cos(pa) * std::cos(pb) * s2 * s2;
  return 2 * kHaversineRadius * std::asin(std::sqrt(h));
}

double bearing(const LatLon& a, const LatLon& b) {
  const double pa = a[0] * kDegToRad, pb = b[0] * kDegToRad;
  const double dl = (b[1] - a[1]) * kDegToRad;
  return std::atan2(std::sin(dl) * std::cos(pb),
                    std::cos(pa) * std::sin(pb) - std::sin(pa) * std::cos(pb) * std::cos(dl));
}

double edge_distance(const LatLon& p, const LatLon& v1, const LatLon& v2) {
  const double d1 = haversine(p, v1);
  const double w = haversine(v1, v2);
  if (w < 1e-6) return d1;
  const double d2 = haversine(p, v2);
  const double d13 = d1 / kMeanRadius;
  const double t13 = bearing(v1, p), t12 = bearing(v1, v2);
  const double dxt = std::asin(std::sin(d13) * std::sin(t13 - t12));
  const double dat = std::acos(std::cos(d13) / std::cos(dxt));
  if (std::isnan(dat)) return d1;
  // The arc cosine loses the sign of the along-track distance: a point behind
  // V1 would get its distance to the extended great circle, shorter than the
  // true distance. Behind V1 the nearest point of the edge is V1 itself.
  if (std::cos(t13 - t12) < 0) return d1;
  return dat > w / kMeanRadius ? d2 : std::fabs(dxt) * kMeanRadius;
}

}  // namespace

double vincenty_distance(double lat1, double lon1, double lat2, double lon2) {
  const double u1 = std::atan(kOneMinusF * std::tan(lat1 * kDegToRad));
  const double u2 = std::atan(kOneMinusF * std::tan(lat2 * kDegToRad));
  const double big_l = (lon2 - lon1) * kDegToRad;
  const double sin_u1 = std::sin(u1), cos_u1 = std::cos(u1);
  const double sin_u2 = std::sin(u2), cos_u2 = std::cos(u2);
  double lambda = big_l;
  double sin_sigma = 0, cos_sigma = 0, sigma = 0, cos2_alpha = 0, cos_2sm = 0;
  for (int iter = 0; iter < kMaxIterations; ++iter) {
    const double sin_l = std::sin(lambda), cos_l = std::cos(lambda);
    const double t1 = cos_u2 * sin_l;
    const double t2 = cos_u1 * sin_u2 - sin_u1 * cos_u2 * cos_l;
    const double sq = t1 * t1 + t2 * t2;
    if (sq == 0) return 0;
    sin_sigma = std::sqrt(sq);
    cos_sigma = sin_u1 * sin_u2 + cos_u1 * cos_u2 * cos_l;
    sigma = std::atan2(sin_sigma, cos_sigma);
    const double sin_alpha = cos_u1 * cos_u2 * sin_l / sin_sigma;
    cos2_alpha = 1 - sin_alpha * sin_alpha;
    cos_2sm = cos2_alpha != 0 ? cos_sigma - 2 * sin_u1 * sin_u2 / cos2_alpha : 0;
    const double c = kFOver16 * cos2_alpha * (4 + kF * (4 - 3 * cos2_alpha));
    const double next =
        big_l + (1 - c) * kF * sin_alpha *
                    (sigma + c * sin_sigma * (cos_2sm + c * cos_sigma * (2 * cos_2sm * cos_2sm - 1)));
    const bool done = std::fabs(next - lambda) < 1e-12;
    lambda = next;
    if (done) break;
  }
  const double u_sq = cos2_alpha * kA2MinusB2 / kB2;
  const double a = 1 + u_sq / 16384 * (4096 + u_sq * (-768 + u_sq * (320 - 175 * u_sq)));
  const double b = u_sq / 1024 * (256 + u_sq * (-128 + u_sq * (74 - 47 * u_sq)));
  const double delta_sigma =
      b * sin_sigma *
      (cos_2sm + b / 4 *
                     (cos_sigma * (2 * cos_2sm * cos_2sm - 1) -
                      b / 6 * cos_2sm * (4 * sin_sigma * sin_sigma - 3) * (4 * cos_2sm * cos_2sm - 3)));
  return kB * a * (sigma - delta_sigma);
}

bool point_in_ring(double lat, double lon, const Ring& ring) {
  const size_t n = ring.size();
  if (n <= 2) return false;
  bool inside = false;
  for (size_t i = 0, j = n - 1; i < n; j = i++) {
    const LatLon& a = ring[i];
    const LatLon& b = ring[j];
    // The division only runs when the two latitudes straddle `lat`, so they differ.
    if ((lat < a[0]) != (lat < b[0]) && lon < (lat - a[0]) * (b[1] - a[1]) / (b[0] - a[0]) + a[1])
      inside = !inside;
  }
  return inside;
}

double point_polygon_distance(double lat, double lon, const std::vector<Ring>& rings) {
  if (rings.empty()) return kMaxDistance;
  for (const Ring& r : rings)
    if (point_in_ring(lat, lon, r)) return 0;
  const LatLon p{lat, lon};
  double best = kMaxDistance;
  for (const Ring& r : rings)
    for (size_t k = 0; k + 1 < r.size(); ++k) {
      const double d = edge_distance(p, r[k], r[k + 1]);
      if (d < best) best = d;
    }
  return best;
}

SpatialMeta arc_reach_box(const SpatialMeta& box) {
  SpatialMeta out = box;
  const double width = box.bbox_max_lon - box.bbox_min_lon;
  if (!(box.bbox_min_lat >= -90 && box.bbox_min_lat <= box.bbox_max_lat && box.bbox_max_lat <= 90 &&
        width > 0 && width <= 360))
    return out;  // a point or a meridian's stretch: its edges do not bulge
  // On a great circle whose highest point has latitude v, the point d degrees of
  // longitude away has tan(lat) = tan(v) cos(d). An edge that passes that highest
  // point has an end at most width/2 from it, so tan(v) <= tan(end) / cos(width/2),
  // and the end's latitude is at most the box's. At 180° or more an edge may cross
  // the pole.
  const double half = width / 2 * kDegToRad;
  auto reach = [&](double lat) {
    if (lat == 0) return 0.0;
    if (width >= 180) return std::copysign(90.0, lat);
    const double v = std::atan(std::tan(std::fabs(lat) * kDegToRad) / std::cos(half)) / kDegToRad;
    return std::copysign(std::min(90.0, v), lat);
  };
  if (box.bbox_max_lat > 0) out.bbox_max_lat = std::max(box.bbox_max_lat, reach(box.bbox_max_lat));
  if (box.bbox_min_lat < 0) out.bbox_min_lat = std::min(box.bbox_min_lat, reach(box.bbox_min_lat));
  return out;
}

}  // namespace quvelon::geo
