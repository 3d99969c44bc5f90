/*
 * Requests a huge block and checks its size, alignment, zero fill and move behaviour, then reuses
 * the moved-to object for a small unmapped block and asks for an empty one.
 */
#include "util/huge_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

namespace quvelon {
namespace {

TEST(HugeMemory, HugeBlocksAreAlignedZeroedAndRoundedToWholePages) {
  // One byte over a page forces rounding up: kHugePageSize + 1 becomes 2 * kHugePageSize.
  HugeMemory m(kHugePageSize + 1, /*huge=*/true);
  ASSERT_NE(m.data(), nullptr);
  EXPECT_TRUE(m.mapped());
  EXPECT_EQ(m.size(), 2 * kHugePageSize);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(m.data()) % kHugePageSize, 0u);
  for (size_t i = 0; i < m.size(); i += 4096) ASSERT_EQ(m.data()[i], 0) << i;
  EXPECT_EQ(m.data()[m.size() - 1], 0);
  m.data()[m.size() - 1] = 'x';  // the whole rounded size is usable

  HugeMemory moved = std::move(m);
  EXPECT_EQ(m.data(), nullptr);
  EXPECT_EQ(moved.data()[moved.size() - 1], 'x');
  moved = HugeMemory(100, /*huge=*/false);
  EXPECT_FALSE(moved.mapped());
  EXPECT_EQ(moved.size(), 100u);
  EXPECT_EQ(HugeMemory(0, true).data(), nullptr);
}

}  // namespace
}  // namespace quvelon
