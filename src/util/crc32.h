// CRC-32 as zlib computes it (ISO-HDLC: reflected polynomial 0xEDB88320,
// initial and final XOR 0xFFFFFFFF; "123456789" checks to 0xCBF43926).
//
// It guards the log's frames, the field table and binary payloads; those
// files are checked against it on every read, so the value must never change.
#pragma once

#include <cstdint>
#include <string_view>

namespace quvelon {

// The CRC of `bytes`.
uint32_t crc32(std::string_view bytes) noexcept;

// Continues a CRC over more bytes: crc32_extend(crc32(a), b) == crc32(a + b).
uint32_t crc32_extend(uint32_t crc, std::string_view bytes) noexcept;

}  // namespace quvelon
