// Nearest-first collection search: `Collection`, then `SortByExpr` on the distance from
// each member's "geometry" to a point, then an OFFSET/LIMIT, answered from the spatial grid
// instead of scoring and sorting the whole collection.
//
// The answer is, id for id, the first (offset + limit) ids of the full stable sort:
// - every candidate is scored exactly as the sort scores it (the same score program over
//   the decoded document, so the nearest vertex decides, not the centroid);
// - cells are pruned, and the search stops, only on a lower bound of the geodesic distance
//   that provably holds for every vertex in the cell or outside the visited square (a
//   sphere of the ellipsoid's polar radius, with a margin for the geodesic routine's own
//   error, longitudes taken around the circle);
// - nodes the grid cannot bound by their cells (coordinates outside the valid ranges, boxes
//   listed only in their centroid's cell) are scored up front;
// - ties keep the collection's order, as the stable sort does; members without a distance
//   (no usable geometry) follow every member with one, in the collection's order.
// Anything the search cannot promise to reproduce (a NaN or infinite distance, distances
// near half the earth's circumference where the geodesic routine may not converge, an
// invalid query point, a score on another member than "geometry") declines, and the steps
// run as written.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "pipeline/field_index_access.h"
#include "plan/step.h"

namespace quvelon {

class StoreView;

// The nearest-first answer for the steps `after` a `Collection` step of `collection_hash`:
// the ids in distance order and the position (relative to `after`) of the `SortByExpr` it
// answered; the paging steps still run over the ids. Nothing when the steps have another
// shape, the engine has no spatial grid, or the search declines.
std::optional<CollectionIndexAnswer> answer_nearest_first(const StoreView& engine,
                                                          uint64_t collection_hash,
                                                          std::span<const Step> after);

}  // namespace quvelon
