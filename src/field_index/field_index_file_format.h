// The field index file "fieldidx_{collection hash}_{field hex}.bin", shared by
// its writer and its reader (field_index/field_index_file.h).
//
//   file  := magic[8] n:u64 entry*n keys pad ids
//   entry := key_offset:u64 key_len:u32 ids_offset:u64 id_count:u32   (24 bytes, no padding)
//   key   := 0                      Null
//          | 1 b:u8                 Bool
//          | 2 f64                  Number
//          | 3 utf8                 Str (the entry's key_len gives the end)
//   pad   := zero bytes up to a multiple of 8; ids := u64 node ids, lists back to back
// Entries ascend in BtreeKey order; offsets are absolute.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quvelon::field_index_file_format {

inline constexpr std::string_view kMagic{"QVFIDX\0\0", 8};
inline constexpr size_t kHeaderSize = 16;
inline constexpr size_t kEntrySize = 24;
inline constexpr std::string_view kPrefix = "fieldidx_";
inline constexpr std::string_view kSuffix = ".bin";

enum class KeyTag : uint8_t { Null = 0, Bool = 1, Number = 2, Str = 3 };

}  // namespace quvelon::field_index_file_format
