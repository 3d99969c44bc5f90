// Spatial function calls of WHERE conditions and the geometry literals
// POINT(lon lat) and POLYGON((lon lat, ...)).
//
// Coordinates are written longitude first, latitude second, separated by
// white space only; every record built here stores latitude first. A negative
// coordinate is a number only when its "-" touches the digits.
//
//   ST_DWITHIN(f, POINT(x y), r)      -> StDWithin {y, x, r}
//   ST_CONTAINS(f, POINT(x y))        -> StContainsPoint {y, x}
//   ST_CONTAINS(f, POLYGON((...)))    -> StContains {ring}
//   ST_WITHIN / ST_INTERSECTS(f, POLYGON((...)))
//   ST_DISTANCE(f, POINT(x y), d)     -> StDistance {f, y, x, d}
//   ST_LENGTH / ST_PERIMETER / ST_AREA(f, n)
// The field of the first four is read and dropped.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "sql/condition.h"
#include "sql/parser.h"

namespace quvelon {

// `name` is the upper-cased function name the caller consumed; the cursor is
// on the token after it.
Cond parse_spatial_call(Parser& p, std::string_view name);

// POINT(x y) -> (x, y) in written order (longitude, latitude).
std::pair<double, double> parse_point_arg(Parser& p);
// POLYGON((...)) -> ring of [lat, lon].
std::vector<LatLon> parse_polygon_arg(Parser& p);
// ((x y, x y, ...)) -> ring of [lat, lon]; one ring only.
std::vector<LatLon> parse_polygon_ring(Parser& p);

// True for the eight ST_ names a condition hands to parse_spatial_call.
bool is_spatial_function(std::string_view upper_name) noexcept;

}  // namespace quvelon
