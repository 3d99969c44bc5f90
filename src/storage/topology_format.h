// The nine topology files of a database directory: constants shared by their
// single writer (storage/topology_writer.cpp) and their readers
// (storage/topology_view.cpp, engine/files/topology_load.cpp).
//
//   file        := header body
//   header      := magic[8] version:u32 reserved:u32         (version 2 written, <= 2 read)
//   nodes.bin   := header n:u64 node*n                         (ascending id)
//     node (v2) := id:u64 payload_offset:u64 payload_len:u32 collection:u32 spatial:u32 place:u32
//     (place: the node's place in the engine's node order; files written while
//     records followed that order hold zero there, which readers tell apart by
//     every place being zero)
//     node (v0/1) := payload_offset:u64 payload_len:u32 collection:u32 spatial:u32 unused:u32
//   slugs.bin   := header n:u64 offset:u64*(n+1) bytes         (first offset 8n + 32; record order)
//   idx.bin     := header n:u64 (id:u64 index:u64)*n            (ascending id)
//   adj_*.bin   := header n:u64 data_start:u64 offset:u64*(n+1) record*   (first offset 8n + 40)
//     record    := k:leb128 [tags[(k+3)/4] deltas types:u32*k metas:u32*k]
//     (a node's edges in its list's order; each delta is the index minus the
//     previous one modulo 2^64, so a list may step back; files written before
//     lists kept their order hold ascending lists, read the same way)
//   edgemeta.bin, collections.bin := header m:u64 offset:u64*(m+1) record*  (first 8m + 32)
//     collections record := k:leb128 tags deltas  (members in collection order)
//   spatial.bin := header count:u64 (f64 * 6)*count
//   dict.bin    := header names names;  names := count:u32 (len:u16 utf8)*count
//
// Group varint: value j's width tag (0: 1 byte, 1: 2, 2: 4, 3: 8) sits in bits
// 2(j mod 4) of tag byte j/4; values follow little-endian in their widths.
// Collection and meta indexes of 0xFFFFFFFF mean "none".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quvelon::topology_format {

inline constexpr uint32_t kVersion = 2;
inline constexpr size_t kHeaderSize = 16;
inline constexpr uint32_t kNone = 0xFFFFFFFFu;
inline constexpr size_t kNodeRecordV2 = 32;
inline constexpr size_t kNodeRecordV1 = 24;
inline constexpr size_t kSpatialRecord = 48;
inline constexpr size_t kIdxEntry = 16;
inline constexpr uint64_t kSparseStep = 256;

// Magics: the letters, zero-padded to 8 bytes.
inline constexpr std::string_view kNodesMagic{"QVNODE\0\0", 8};
inline constexpr std::string_view kAdjFwdMagic{"QVADJF\0\0", 8};
inline constexpr std::string_view kAdjRevMagic{"QVADJR\0\0", 8};
inline constexpr std::string_view kIdxMagic{"QVIDX\0\0\0", 8};
inline constexpr std::string_view kSlugsMagic{"QVSLUG\0\0", 8};
inline constexpr std::string_view kDictMagic{"QVDICT\0\0", 8};
inline constexpr std::string_view kSpatialMagic{"QVSPAT\0\0", 8};
inline constexpr std::string_view kEdgeMetaMagic{"QVEMET\0\0", 8};
inline constexpr std::string_view kCollectionsMagic{"QVCOLL\0\0", 8};

// File names in `TopologyImages` order.
inline constexpr std::array<std::string_view, 9> kFileNames = {
    "nodes.bin", "adj_fwd.bin", "adj_rev.bin",  "idx.bin",        "slugs.bin",
    "dict.bin",  "spatial.bin", "edgemeta.bin", "collections.bin"};

}  // namespace quvelon::topology_format
