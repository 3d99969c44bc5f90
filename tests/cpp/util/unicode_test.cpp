#include "util/unicode.h"

#include <gtest/gtest.h>

namespace quvelon {
namespace {

TEST(UnicodeLower, GrowsWhenLowerCaseIsLonger) {
  // U+0130 (2 bytes) lower-cases to "i" + U+0307 (3 bytes).
  EXPECT_EQ(unicode_lower("\xc4\xb0"), "i\xcc\x87");
  EXPECT_EQ(unicode_lower("MiXeD"), "mixed");
}

TEST(UnicodeLower, FullMappingWithFinalSigma) {
  EXPECT_EQ(unicode_lower("ΟΔΟΣ"), "οδος");
  EXPECT_EQ(unicode_lower("İ"), "i\u0307");  // full mapping, not one-to-one
}

}  // namespace
}  // namespace quvelon
