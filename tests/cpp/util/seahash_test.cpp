#include "util/seahash.h"

#include <gtest/gtest.h>

#include <string>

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

TEST(SeaHash, LongInputsMatchTheWordAtATimeReference) {
  // The vectors above are all shorter than one 32-byte block, so they never
  // reach the four-lane loop. These values come from the plain algorithm that
  // feeds one 8-byte word at a time through the rotating lanes.
  std::string counting;
  for (int i = 0; i < 100; ++i) counting.push_back(static_cast<char>(i));
  std::string long_tail;
  for (int r = 0; r < 3; ++r)
    for (int i = 0; i < 256; ++i) long_tail.push_back(static_cast<char>(i));
  long_tail += "tail";
  EXPECT_EQ(seahash(std::string(32, 'x')), 8065547786017993749ULL);
  EXPECT_EQ(seahash(counting), 3688912461243880892ULL);
  EXPECT_EQ(seahash(long_tail), 6167263915274403736ULL);
}

TEST(SeaHash, NodeIdIsTheHashOfTheSlug) {
  EXPECT_EQ(node_id("cls/math"), 5279941818891566438ULL);
  EXPECT_EQ(edge_type_hash("knows"), 4504162705058714559ULL);
}

}  // namespace
}  // namespace quvelon
