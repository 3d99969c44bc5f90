#include "util/crc32.h"

#include <zlib.h>

namespace quvelon {

uint32_t crc32_extend(uint32_t crc, std::string_view bytes) noexcept {
  // crc32_z takes a size_t length, so inputs past 4 GiB need no chunking.
  return static_cast<uint32_t>(
      ::crc32_z(crc, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

uint32_t crc32(std::string_view bytes) noexcept { return crc32_extend(0, bytes); }

}  // namespace quvelon
