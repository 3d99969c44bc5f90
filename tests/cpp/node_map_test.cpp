/*
 * Exercises the node table and a collection's member list through the changes that can leave stale
 * positions behind: erasing, reusing, shrinking and compacting. The table tests look up each key
 * afterwards and read its slug text back. The member list test carries positions from append to
 * kill, then checks the new ones that compact reports.
 */
#include "engine/node_map.h"

#include <gtest/gtest.h>

#include <string>

namespace quvelon {
namespace {

TEST(NodeMap, LookupsSurviveDeletesReuseAndShrinking) {
  NodeMap m;
  for (uint64_t i = 0; i < 20000; ++i) m.insert(i * 7919, "c/" + std::to_string(i));
  // Erases keys 0, 3, ... 19998, which is 6667 of the 20000, so that there is something to trim.
  for (uint64_t i = 0; i < 20000; i += 3) ASSERT_TRUE(m.erase(i * 7919));
  EXPECT_FALSE(m.erase(1));
  m.insert(1, "reused/slot");
  const size_t before = m.bucket_count();
  m.shrink_to_fit();
  EXPECT_LT(m.bucket_count(), before);
  m.shrink_to_fit();  // a second trim changes nothing
  for (uint64_t i = 0; i < 20000; ++i) {
    const NodeSlot* s = m.find(i * 7919);
    if (i % 3 == 0) {
      EXPECT_EQ(s, nullptr);
    } else {
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->slug_text(), "c/" + std::to_string(i));
    }
  }
  EXPECT_EQ(m.find(1)->slug_text(), "reused/slot");
  size_t n = 0;
  m.for_each([&](const NodeSlot&) { ++n; });
  EXPECT_EQ(n, m.size());
}

TEST(NodeMap, LongSlugsGetTheirOwnChunk) {
  NodeMap m;
  const std::string big(600 * 1024, 'x');
  m.insert(1, "a");
  m.insert(2, big);
  m.insert(3, "b");
  EXPECT_EQ(m.find(1)->slug_text(), "a");
  EXPECT_EQ(m.find(2)->slug_text(), big);
  EXPECT_EQ(m.find(3)->slug_text(), "b");
}

TEST(CollectionMembers, KilledEntriesAreSkippedAndCompactedInOrder) {
  CollectionMembers c;
  std::vector<uint32_t> pos;
  for (uint64_t id = 0; id < 100; ++id) pos.push_back(c.append(id));
  bool wants_compact = false;
  for (uint64_t id = 0; id < 100; id += 2) wants_compact = c.kill(pos[id]);
  EXPECT_FALSE(wants_compact);  // 50 dead, 50 live: not yet outnumbered
  // The 51st kill leaves 51 dead against 49 live, which tips the balance.
  wants_compact = c.kill(pos[1]);
  EXPECT_TRUE(wants_compact);
  EXPECT_EQ(c.size(), 49u);
  std::vector<uint64_t> expect;
  for (uint64_t id = 3; id < 100; id += 2) expect.push_back(id);
  EXPECT_EQ(c.ids(), expect);
  std::vector<std::pair<uint64_t, uint32_t>> moved;
  c.compact([&](uint64_t id, uint32_t p) { moved.emplace_back(id, p); });
  EXPECT_EQ(c.ids(), expect);
  // Ids 0, 1 and 2 are dead, so 3 is the first survivor and moves to position 0.
  EXPECT_EQ(moved.front(), (std::pair<uint64_t, uint32_t>{3, 0}));
  EXPECT_EQ(c.append(500), 49u);
  EXPECT_EQ(c.ids().back(), 500u);
}

}  // namespace
}  // namespace quvelon
