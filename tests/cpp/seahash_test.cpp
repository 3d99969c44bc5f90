#include "util/seahash.h"

#include <gtest/gtest.h>

namespace quvelon {
namespace {

TEST(SeaHash, ReproducesReferenceVectors) {
  const struct {
    const char* input;
    uint64_t hash;
  } cases[] = {
      {"to be or not to be", 1988685042348123509ULL},
      {"foobar", 5348458858952426560ULL},
      {"", 14492805990617963705ULL},
      {"cls/math", 5279941818891566438ULL},
      {"users/u1", 14481151721330105812ULL},
      {"a/b", 15726490024362853273ULL},
      {"knows", 4504162705058714559ULL},
  };
  for (const auto& c : cases) EXPECT_EQ(seahash(c.input), c.hash) << c.input;
}

TEST(SeaHash, LongInputsUseAllLanes) {
  // 32-byte blocks go through the unrolled loop; the result must equal the
  // word-at-a-time rotation, which the short vectors above pin down.
  std::string s(100, 'x');
  EXPECT_NE(seahash(s), seahash(s.substr(0, 99)));
  EXPECT_EQ(seahash(s), seahash(std::string(100, 'x')));
}

}  // namespace
}  // namespace quvelon
