// Portable Roaring format, as checked here:
//
//   bitmap := cookie_norun size:u32 desc*size offset*size container*size
//           | cookie_run(size-1 in the high 16 bits) runflags desc*size
//             [offset*size when size >= 4] container*size
//   desc   := key:u16 cardinality_minus_1:u16       (keys strictly ascending)
//   container := run:  n:u16 (start:u16 length_minus_1:u16)*n
//              | array (cardinality <= 4096): value:u16*cardinality (strictly ascending)
//              | bitset: 1024 u64 words whose popcount is the cardinality
#include "util/roaring_bytes.h"

#include <bit>
#include <vector>

#include "util/coding.h"

namespace quvelon {
namespace {

constexpr uint32_t kCookieNoRun = 12346;
constexpr uint32_t kCookieRun = 12347;
// With run containers present, the offset table appears only from this many containers on.
constexpr uint32_t kNoOffsetThreshold = 4;
// At 4096 values an array takes 8192 bytes, the same as a bitset.
constexpr uint32_t kArrayMax = 4096;

// Walks the bytes once from front to back and stops at the first broken rule, so each container is
// read where the previous one ended.
bool valid_portable(std::string_view bytes) {
  ByteReader r(bytes);
  uint32_t cookie;
  if (!r.u32(&cookie)) return false;
  uint32_t size;
  std::string_view run_flags;
  bool has_runs = false;
  if ((cookie & 0xFFFF) == kCookieRun) {
    has_runs = true;
    // The count is stored minus one: cookie 0x0002303B has 0x303B (12347) in its low half and 2
    // above it, hence three containers.
    size = (cookie >> 16) + 1;
    // One flag bit per container, rounded up to whole bytes: nine containers take two.
    if (!r.bytes((size + 7) / 8, &run_flags)) return false;
  } else if (cookie == kCookieNoRun) {
    if (!r.u32(&size)) return false;
    // Keys are 16 bits wide and distinct, so there can be no more than 65536 containers.
    if (size > 65536) return false;
  } else {
    return false;
  }
  std::string_view desc;
  if (!r.bytes(size_t{size} * 4, &desc)) return false;
  if (!has_runs || size >= kNoOffsetThreshold)
    if (!r.skip(size_t{size} * 4)) return false;
  // Wider than a key and starting at -1, so that key 0 passes the ascending test.
  int64_t prev_key = -1;
  for (uint32_t i = 0; i < size; ++i) {
    const uint16_t key = load_le<uint16_t>(desc.data() + 4 * i);
    // Stored minus one so that a full container of 65536 values fits in 16 bits.
    const uint32_t card = uint32_t{load_le<uint16_t>(desc.data() + 4 * i + 2)} + 1;
    if (key <= prev_key) return false;
    prev_key = key;
    // Flags run from the lowest bit up: container 10 is bit 2 of byte 1.
    const bool is_run = has_runs && ((static_cast<uint8_t>(run_flags[i / 8]) >> (i % 8)) & 1);
    if (is_run) {
      uint16_t n;
      if (!r.u16(&n)) return false;
      std::string_view runs;
      if (!r.bytes(size_t{n} * 4, &runs)) return false;
      if (n == 0) return false;
      int64_t next_free = 0;
      for (uint16_t k = 0; k < n; ++k) {
        const uint32_t start = load_le<uint16_t>(runs.data() + 4 * k);
        const uint32_t len = load_le<uint16_t>(runs.data() + 4 * k + 2);
        // Runs must ascend without overlap and stay within 16 bits. Start 10 with length field 5
        // covers 10 to 15, so the next run may start at 16 but not at 15.
        if (start < next_free || start + len > 0xFFFF) return false;
        next_free = int64_t{start} + len + 1;
      }
    } else if (card <= kArrayMax) {
      std::string_view vals;
      if (!r.bytes(size_t{card} * 2, &vals)) return false;
      int64_t prev = -1;
      for (uint32_t k = 0; k < card; ++k) {
        const uint16_t v = load_le<uint16_t>(vals.data() + 2 * k);
        if (v <= prev) return false;
        prev = v;
      }
    } else {
      std::string_view words;
      if (!r.bytes(8192, &words)) return false;
      uint32_t pop = 0;
      for (size_t k = 0; k < 1024; ++k) pop += std::popcount(load_le<uint64_t>(words.data() + 8 * k));
      // The popcount must match the descriptor, because the library would take the stated
      // cardinality on trust.
      if (pop != card) return false;
    }
  }
  // Leftover bytes make the input invalid, since it must be exactly one serialization.
  return r.empty();
}

}  // namespace

std::optional<Roaring> roaring_read_checked(std::string_view bytes) {
  if (!valid_portable(bytes)) return std::nullopt;
  try {
    // Runs only after the check above; an exception from the library also becomes an empty result.
    return Roaring::readSafe(bytes.data(), bytes.size());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void roaring_append_portable(std::string& out, const Roaring& bitmap) {
  const size_t at = out.size();
  // Size and write must both ask for the portable form (true), or the space reserved here would
  // not match the bytes written.
  out.resize(at + bitmap.getSizeInBytes(true));
  bitmap.write(out.data() + at, true);
}

}  // namespace quvelon
