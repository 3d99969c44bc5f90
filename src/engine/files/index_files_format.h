// Names of the index files of a database directory, and the layouts of
// `bm25.bin` and `vecidx.bin`, the index files written beside the topology
// files. Nothing reads them back: the BM25 indexes are rebuilt from the
// payloads at open, and compact vector indexes are not restored. All
// integers little-endian; a name or term is len:u16 followed by its UTF-8
// bytes.
//
//   bm25.bin   := "QVBM2501" count:u32 bm25_record*
//   bm25_record := field:name doc_count:u64 total_len:u64
//                  L:u32 doc_len:u32*L                       (by document position)
//                  M:u32 (node_id:u64 position:u32)*M        (node id ascending)
//                  P:u32 (term:name offset:u64 length:u32)*P (term map order)
//   vecidx.bin := "QVVEC001" count:u32 vec_record*           (field name order)
//   vec_record := field:name dims:u32 minimum:f32 step:f32 entry:u32 param:u32
//                 n:u64 codes:u8*(n*dims) ids:u64*n
//                 level0_offsets:u32*(n+1) m:u64 level0:u32*m
//                 U:u32 (position:u32 levels:u8 (c:u32 position:u32*c)*levels)*U
#pragma once

#include <cstdint>
#include <string_view>

namespace quvelon {

inline constexpr std::string_view kBm25FileMagic = "QVBM2501";
inline constexpr std::string_view kVecIdxFileMagic = "QVVEC001";
inline constexpr char kBm25FileName[] = "bm25.bin";
inline constexpr char kSearchFileName[] = "search.bin";
// The text index files: withdrawn by compaction before the snapshot changes,
// written again after the log rotation.
inline constexpr std::string_view kTextIndexFileNames[] = {"gin.bin", "search.bin"};
inline constexpr char kVecIdxFileName[] = "vecidx.bin";
// The longest name or term the u16 length prefix can carry.
inline constexpr size_t kMaxIndexFileName = 0xFFFF;

}  // namespace quvelon
