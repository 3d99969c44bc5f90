// The byte form of an ordered byte-string map (util/byte_map.h), shared by its
// single writer and single reader.
//
//   map   := magic count:u64 entry*count keys
//   entry := key_end:u64 value:u64
//   keys  := the key bytes back to back, in ascending byte order
//
// Key i spans [key_end(i-1), key_end(i)) of `keys` (key_end(-1) = 0). All
// integers are little-endian. The reader trusts none of it: every key span is
// checked against the key area before it is read.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quvelon::byte_map_format {

inline constexpr char kMagic[4] = {'Q', 'V', 'B', 'M'};
inline constexpr size_t kHeaderSize = 12;  // magic + count
inline constexpr size_t kEntrySize = 16;

}  // namespace quvelon::byte_map_format
