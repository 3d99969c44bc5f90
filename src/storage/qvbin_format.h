// Byte layout of the binary payload form and of `field_table.bin`.
//
// Shared by the reader in qvbin.cpp and by any writer (tests build fixtures
// with it). All integers little-endian; varints are unsigned LEB128.
//
//   payload     := marker:u8(=2) crc32:u32 value trailing*
//                  crc32 covers every byte after itself, trailing bytes included
//   value       := tag:u8 body
//   field_table := "QVFT" version:u8(=1) crc32:u32 count:varint name*
//                  crc32 covers every byte after itself
//   name        := len:varint utf8-bytes
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quvelon::qvbin {

inline constexpr uint8_t kPayloadMarker = 2;
// A payload whose first byte is this has no value (neither form).
inline constexpr uint8_t kNoValueMarker = 1;
inline constexpr size_t kPayloadHeaderSize = 5;  // marker + crc32

// Stored value tags: pinned, never renumbered.
enum class Tag : uint8_t {
  Null = 0,
  False = 1,
  True = 2,
  ZigzagInt = 3,
  Double = 4,
  UnsignedInt = 5,
  String = 6,
  Array = 7,
  Object = 8,
};

inline constexpr std::string_view kFieldTableMagic = "QVFT";
inline constexpr uint8_t kFieldTableVersion = 1;
inline constexpr size_t kFieldTableHeaderSize = 9;  // magic + version + crc32

inline constexpr std::string_view kFieldTableFile = "field_table.bin";
// The copies tried, in order, when the table is loaded.
inline constexpr std::string_view kFieldTableCopies[] = {"field_table.bin", "field_table.bin.1",
                                                         "field_table.bin.2"};

// Arrays and objects nested deeper than this are refused by the decoder.
inline constexpr int kMaxDepth = 128;

}  // namespace quvelon::qvbin
