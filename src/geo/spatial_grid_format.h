// Constants of the spatial grid file "spatialgrid.bin" (written at compaction,
// never read back: the open rebuilds the grid from the stored nodes).
//
//   file  := magic version:u32 cell_size:f64 M:u32 node*M C:u32 cell*C idlen:u64 id*
//   node  := id:u64 centroid_lat centroid_lon min_lat min_lon max_lat max_lon (f64 each)
//   cell  := lat:i32 lon:i32 ids_offset:u64 id_count:u32
// Nodes ascend by id, cells by (lat, lon) as signed integers; all little-endian.
#pragma once

#include <cstdint>
#include <string_view>

namespace quvelon::grid_format {

inline constexpr std::string_view kMagic = "QVGRID01";
inline constexpr uint32_t kVersion = 1;
inline constexpr std::string_view kFileName = "spatialgrid.bin";

}  // namespace quvelon::grid_format
