/*
 * Pins crc32 to the standard CRC-32 check values and checks that crc32_extend can continue from a
 * finished checksum.
 */
#include "util/crc32.h"

#include <gtest/gtest.h>

#include <string>

namespace quvelon {
namespace {

TEST(Crc32, MatchesTheCheckValues) {
  EXPECT_EQ(crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(crc32(""), 0u);
  EXPECT_EQ(crc32(std::string(1, '\0')), 0xD202EF8Du);
  EXPECT_EQ(crc32("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
}

TEST(Crc32, ExtendingEqualsHashingTheConcatenation) {
  const std::string text = "123456789 and some more bytes to follow";
  // Both ends are included, so an empty first part and an empty second part are tried as well.
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    const std::string_view a(text.data(), cut);
    const std::string_view b(text.data() + cut, text.size() - cut);
    EXPECT_EQ(crc32_extend(crc32(a), b), crc32(text)) << cut;
  }
}

}  // namespace
}  // namespace quvelon
