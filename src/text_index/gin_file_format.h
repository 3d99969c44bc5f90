// Layout of `gin.bin`, the GIN trigram indexes written at compaction and read
// at open (engine/engine_gin.cpp). All integers little-endian.
//
//   gin.bin    := magic version:u32 count:u32 gin_record* crc:u32
//   gin_record := name_len:u32 name doc_count:u64 node_id:u64*doc_count
//                 bitmap_count:u32 (hash:u32 len:u32 roaring[len])*bitmap_count
//
// `crc` is the CRC-32 of every byte before it. Only live documents are
// written, numbered from 0; node ids are distinct; hashes are strictly
// ascending; each bitmap is the portable Roaring serialization (never
// run-optimised), non-empty, of document numbers below doc_count.
#pragma once

#include <cstdint>
#include <string_view>

namespace quvelon {

inline constexpr std::string_view kGinFileMagic("QVGIN\0\0\0", 8);
inline constexpr uint32_t kGinFileVersion = 1;
inline constexpr char kGinFileName[] = "gin.bin";
// The build version recorded in the schemas for a GIN index.
inline constexpr uint32_t kGinBuildVersion = 3;

}  // namespace quvelon
