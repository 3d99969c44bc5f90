// Layout of `gin.bin`, the GIN trigram indexes written at compaction and at
// an open that rebuilt them, and read at open (engine/engine_gin.cpp). All
// integers little-endian; a name is len:u16 followed by its UTF-8 bytes.
//
//   gin.bin    := "QVGIN001" count:u32 gin_record*
//   gin_record := name version:u32 doc_count:u64 node_id:u64*doc_count
//                 M:u32 (trigram:u32 offset:u64 length:u32)*M
//                 B:u64 bitmap_bytes[B]
//
// `version` is 3. The directory is in ascending trigram order, and its
// offsets (from the start of the bitmap area) tile the area exactly: the
// first is 0, each next one is the previous offset plus its length. Each
// bitmap is the portable Roaring serialization (never run-optimised) of the
// document numbers, below doc_count, whose text holds the trigram. Only live
// documents are written, numbered from 0; node ids are distinct. An engine
// without a GIN index writes the 12-byte header alone.
#pragma once

#include <cstdint>
#include <string_view>

namespace quvelon {

inline constexpr std::string_view kGinFileMagic("QVGIN001");
inline constexpr char kGinFileName[] = "gin.bin";
// The version of each record, which is also the build version recorded in
// the schemas for a GIN index.
inline constexpr uint32_t kGinBuildVersion = 3;

}  // namespace quvelon
