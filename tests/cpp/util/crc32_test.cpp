/*
 * Tests the checksum in three ways: against fixed check values, by continuing it across a split,
 * and against zlib on long inputs. A finished checksum can be passed back in as the start for the
 * next bytes, and the last two tests both depend on that.
 */
#include "util/crc32.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include <zlib.h>

namespace quvelon {
namespace {

TEST(Crc32, MatchesTheCheckValues) {
  EXPECT_EQ(crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(crc32(""), 0u);
  EXPECT_EQ(crc32(std::string(1, '\0')), 0xD202EF8Du);
  EXPECT_EQ(crc32("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
}

// The cuts include 0 and the full length, so an empty piece on either side must change nothing.
TEST(Crc32, ExtendingEqualsHashingTheConcatenation) {
  const std::string text = "123456789 and some more bytes to follow";
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    const std::string_view a(text.data(), cut);
    const std::string_view b(text.data() + cut, text.size() - cut);
    EXPECT_EQ(crc32_extend(crc32(a), b), crc32(text)) << cut;
  }
}

// Long inputs take the folding road: every length and alignment around its
// block edges gives zlib's own value, continued from any start.
TEST(Crc32, LongInputsEqualTheTableRoutine) {
  // The fixed seed gives the same bytes on every run, so a failing start and length can be
  // repeated.
  std::mt19937 rng(11);
  std::string bytes(5000, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  auto reference = [](uint32_t crc, std::string_view s) {
    return static_cast<uint32_t>(
        ::crc32_z(crc, reinterpret_cast<const Bytef*>(s.data()), s.size()));
  };
  // `start` shifts the data pointer to vary alignment. The largest pair, 15 + 4985, ends exactly
  // at the 5000-byte buffer's end.
  for (size_t start : {0, 1, 7, 15}) {
    for (size_t len : {255, 256, 257, 271, 272, 319, 320, 333, 1024, 4093, 4985}) {
      const std::string_view s(bytes.data() + start, len);
      EXPECT_EQ(crc32(s), reference(0, s)) << start << " " << len;
      EXPECT_EQ(crc32_extend(0x12345678u, s), reference(0x12345678u, s)) << start << " " << len;
    }
  }
  EXPECT_EQ(crc32(std::string(1 << 20, '\0')), reference(0, std::string(1 << 20, '\0')));
}

}  // namespace
}  // namespace quvelon
