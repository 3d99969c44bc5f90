#include "engine/node_map.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace quvelon {
namespace {

TEST(NodeMap, LookupsSurviveDeletesReuseAndShrinking) {
  NodeMap m;
  for (uint64_t i = 0; i < 20000; ++i) m.insert(i * 7919, "c/" + std::to_string(i));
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

// Iteration follows the order of first store: a freed slot is never filled
// again, so a new node, and a removed one stored again, go after every live
// node, through the packs that many erases set off and through shrinking.
TEST(NodeMap, NewNodesGoAfterEveryNodeWhateverWasErased) {
  NodeMap m;
  std::vector<uint64_t> want;
  const auto order = [&] {
    std::vector<uint64_t> got;
    m.for_each([&](const NodeSlot& s) { got.push_back(s.id); });
    return got;
  };
  for (uint64_t i = 1; i <= 1000; ++i) m.insert(i, "c/" + std::to_string(i));
  for (uint64_t i = 1; i <= 1000; ++i) {
    if (i % 3 != 0) {
      ASSERT_TRUE(m.erase(i));  // packs more than once on the way
    } else {
      want.push_back(i);
    }
  }
  m.insert(2000, "c/new");
  m.insert(1, "c/1");  // removed before, stored again: last
  want.push_back(2000);
  want.push_back(1);
  EXPECT_EQ(order(), want);
  EXPECT_LT(m.slot_limit(), 500u);  // the holes were packed away
  for (const uint64_t id : want) {
    ASSERT_NE(m.find(id), nullptr) << id;
    ASSERT_EQ(m.find(id)->id, id);
    ASSERT_EQ(m.at_hint(m.hint_for(id), id), m.find(id));
  }
  m.shrink_to_fit();
  EXPECT_EQ(order(), want);
  // Emptied, the map starts from its first slot again.
  for (const uint64_t id : want) ASSERT_TRUE(m.erase(id));
  EXPECT_EQ(m.slot_limit(), 0u);
  m.insert(5, "c/5");
  m.insert(4, "c/4");
  EXPECT_EQ(order(), (std::vector<uint64_t>{5, 4}));
}

// Random inserts and erases over a small id range keep the table's runs long
// and wrapping around its end, which is where backward-shift deletion and
// growth can lose an entry; every answer is checked against a plain map. The
// payload hint kept beside each entry must move with it.
TEST(NodeMap, ChurnAgreesWithAReferenceMap) {
  NodeMap m;
  std::map<uint64_t, std::string> ref;
  std::map<uint64_t, uint64_t> payload_at;
  std::mt19937_64 rng(42);
  auto check_all = [&] {
    ASSERT_EQ(m.size(), ref.size());
    for (uint64_t id = 0; id < 3000; ++id) {
      const NodeSlot* s = m.find(id * 0x10001);
      const auto it = ref.find(id * 0x10001);
      ASSERT_EQ(s != nullptr, it != ref.end()) << id;
      if (s) {
        EXPECT_EQ(s->id, id * 0x10001);
        EXPECT_EQ(s->slug_text(), it->second);
        EXPECT_EQ(s->payload_offset, payload_at[s->id]);
        std::vector<uint64_t> hinted;
        EXPECT_EQ(m.find_hinted(s->id, [&](uint64_t at) { hinted.push_back(at); }), s);
        ASSERT_FALSE(hinted.empty());
        EXPECT_EQ(hinted.back(), s->payload_offset / 64 * 64) << id;
      }
    }
  };
  for (int round = 0; round < 6; ++round) {
    for (int op = 0; op < 20000; ++op) {
      const uint64_t id = (rng() % 3000) * 0x10001;
      // Rounds alternate between filling and draining.
      if (rng() % 100 < (round % 2 == 0 ? 70u : 30u)) {
        if (!ref.contains(id)) {
          const std::string slug = "c/" + std::to_string(op);
          m.set_payload(m.insert(id, slug), uint64_t(op) * 1000 + 37, 10);
          ref.emplace(id, slug);
          payload_at[id] = uint64_t(op) * 1000 + 37;
        }
      } else {
        EXPECT_EQ(m.erase(id), ref.erase(id) == 1);
      }
    }
    check_all();
    m.shrink_to_fit();
    check_all();
  }
  while (!ref.empty()) {
    ASSERT_TRUE(m.erase(ref.begin()->first));
    ref.erase(ref.begin());
  }
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(m.find(0), nullptr);
  m.shrink_to_fit();
  EXPECT_EQ(m.bucket_count(), 0u);
  m.insert(7, "again");
  EXPECT_EQ(m.find(7)->slug_text(), "again");
}

// Enough nodes for slot blocks carved from huge-page regions and a huge-page
// table; shrinking gives back whole regions, and later inserts fill the spare
// blocks of the region kept before asking for a new one.
TEST(NodeMap, LargeMapsKeepTheirSlotsAcrossRegionsAndShrinking) {
  NodeMap m;
  constexpr uint64_t kCount = 400000;
  const auto id_of = [](uint64_t i) { return i * 0x9E3779B97F4A7C15ULL; };
  for (uint64_t i = 0; i < kCount; ++i) m.insert(id_of(i), "c/" + std::to_string(i));
  EXPECT_GE(m.bucket_count(), size_t{1} << 19);
  for (uint64_t i = 0; i < kCount; ++i) {
    if (i % 5 != 0) {
      ASSERT_TRUE(m.erase(id_of(i)));
    }
  }
  m.shrink_to_fit();
  const auto check = [&](uint64_t upto) {
    for (uint64_t i = 0; i < upto; ++i) {
      const NodeSlot* s = m.find(id_of(i));
      ASSERT_EQ(s != nullptr, i % 5 == 0) << i;
      if (s) {
        ASSERT_EQ(s->slug_text(), "c/" + std::to_string(i));
      }
    }
  };
  check(kCount);
  for (uint64_t i = 0; i < kCount; ++i)
    if (i % 5 != 0) m.insert(id_of(i), "c/" + std::to_string(i));
  for (uint64_t i = 0; i < kCount; ++i) ASSERT_EQ(m.find(id_of(i))->slug_text(), "c/" + std::to_string(i));
  size_t n = 0;
  m.for_each([&](const NodeSlot&) { ++n; });
  EXPECT_EQ(n, kCount);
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

// The id whose mixed hash is `h`: the map's mix is invertible, so a test can
// choose the home buckets of its ids.
uint64_t id_with_hash(uint64_t h) {
  auto inverse = [](uint64_t c) {
    uint64_t x = c;  // Newton's iteration doubles the correct low bits each step
    for (int i = 0; i < 6; ++i) x *= 2 - c * x;
    return x;
  };
  h ^= h >> 33;
  h *= inverse(0xc4ceb9fe1a85ec53ULL);
  h ^= h >> 33;
  h *= inverse(0xff51afd7ed558ccdULL);
  h ^= h >> 33;
  return h;
}

// A bulk load gives the map that inserting the same nodes one by one after
// expect_inserts gives (slots, lookups, hints, sizes), slugs of every length
// included; two nodes with one id leave the map empty and usable. Small maps
// are placed in one pass, large ones by partitions of the table on the worker
// pool, also when a run of probes crosses from one partition into the next.
TEST(NodeMap, BulkLoadEqualsInsertsOneByOne) {
  struct Case {
    uint64_t count;
    bool crowded;  // 400 ids share a home bucket just before a partition's end
  };
  for (const Case c : {Case{70000, false}, Case{300000, false}, Case{300000, true}}) {
  SCOPED_TRACE(std::to_string(c.count) + (c.crowded ? " crowded" : ""));
  const uint64_t kCount = c.count;
  NodeMap sizing;
  sizing.expect_inserts(kCount);
  const uint64_t mask = sizing.bucket_count() - 1;
  const uint64_t crowded_home = sizing.bucket_count() / 256 - 8;
  const auto id_of = [&](uint64_t i) -> uint64_t {
    if (c.crowded && i % 700 == 1 && i / 700 < 400)
      return id_with_hash(((((i / 700 + 1) * 0x9E3779B97F4A7C15ULL) & ~mask) | crowded_home) << 32 | i);
    return i * 0x9E3779B97F4A7C15ULL + 1;
  };
  std::vector<std::string> slugs;
  for (uint64_t i = 0; i < kCount; ++i) slugs.push_back("c/" + std::string(i % 300 == 0 ? 200 : 0, 'x') + std::to_string(i));
  slugs[kCount / 3] += std::string(300 * 1024, 'y');  // longer than an arena chunk
  auto node = [&](size_t i) {
    return NodeMap::NewNode{id_of(i), slugs[i], i * 100, static_cast<uint32_t>(i % 90), static_cast<uint32_t>(i % 3)};
  };
  NodeMap one;
  one.expect_inserts(kCount);
  for (uint64_t i = 0; i < kCount; ++i) one.insert(id_of(i), slugs[i], i * 100, static_cast<uint32_t>(i % 90));
  // One thread; runs of one node and of 5,000 on eight; the default.
  for (const ScanParallelism p : {ScanParallelism{1, 1}, ScanParallelism{8, 1}, ScanParallelism{8, 5000},
                                  ScanParallelism{}}) {
  SCOPED_TRACE(std::to_string(p.threads) + " threads, runs from " + std::to_string(p.min_ids));
  NodeMap bulk;
  ASSERT_TRUE(bulk.insert_all(kCount, node, p));
  EXPECT_EQ(bulk.size(), one.size());
  EXPECT_EQ(bulk.bucket_count(), one.bucket_count());
  EXPECT_EQ(bulk.memory_bytes(), one.memory_bytes());
  std::vector<uint64_t> a, b;
  one.for_each([&](const NodeSlot& s) { a.push_back(s.id); });
  bulk.for_each([&](const NodeSlot& s) { b.push_back(s.id); });
  EXPECT_EQ(b, a);
  for (uint64_t i = 0; i < kCount; ++i) {
    const NodeSlot* s = bulk.find(id_of(i));
    ASSERT_NE(s, nullptr) << i;
    ASSERT_EQ(s->slug_text(), slugs[i]);
    ASSERT_EQ(s->payload_offset, i * 100);
    ASSERT_EQ(s->collection, i % 3);  // the tag
    uint64_t hinted = 0;
    bulk.find_hinted(id_of(i), [&](uint64_t at) { hinted = at; });
    ASSERT_EQ(hinted, (i * 100) & ~uint64_t{63});
  }
  EXPECT_EQ(bulk.find(7), nullptr);
  ASSERT_TRUE(bulk.erase(id_of(5)));
  bulk.insert(7, "later");
  EXPECT_EQ(bulk.find(7)->slug_text(), "later");
  }

  NodeMap twice;
  EXPECT_FALSE(twice.insert_all(
      kCount,
      [&](size_t i) {
        NodeMap::NewNode n = node(i);
        if (i == kCount - 1) n.id = id_of(3);
        return n;
      },
      ScanParallelism{8, 1000}));
  EXPECT_EQ(twice.size(), 0u);
  EXPECT_EQ(twice.find(id_of(3)), nullptr);
  NodeMap failed;  // a node that cannot be read leaves the map empty too
  EXPECT_THROW(failed.insert_all(
                   kCount,
                   [&](size_t i) {
                     if (i == kCount / 2) throw std::runtime_error("unreadable");
                     return node(i);
                   },
                   ScanParallelism{8, 1000}),
               std::runtime_error);
  EXPECT_EQ(failed.size(), 0u);
  failed.insert(id_of(3), "c/3");
  EXPECT_EQ(failed.find(id_of(3))->slug_text(), "c/3");
  twice.insert(id_of(3), "c/3");
  EXPECT_EQ(twice.find(id_of(3))->slug_text(), "c/3");
  size_t n = 0;
  twice.for_each([&](const NodeSlot&) { ++n; });
  EXPECT_EQ(n, 1u);
  }
}

TEST(CollectionMembers, KilledEntriesAreSkippedAndCompactedInOrder) {
  CollectionMembers c;
  std::vector<uint32_t> pos;
  for (uint64_t id = 0; id < 100; ++id) pos.push_back(c.append(id));
  bool wants_compact = false;
  for (uint64_t id = 0; id < 100; id += 2) wants_compact = c.kill(pos[id]);
  EXPECT_FALSE(wants_compact);  // 50 dead, 50 live: not yet outnumbered
  wants_compact = c.kill(pos[1]);
  EXPECT_TRUE(wants_compact);
  EXPECT_EQ(c.size(), 49u);
  std::vector<uint64_t> expect;
  for (uint64_t id = 3; id < 100; id += 2) expect.push_back(id);
  EXPECT_EQ(c.ids(), expect);
  std::vector<std::pair<uint64_t, uint32_t>> moved;
  c.compact([&](uint64_t id, uint32_t p) { moved.emplace_back(id, p); });
  EXPECT_EQ(c.ids(), expect);
  EXPECT_EQ(moved.front(), (std::pair<uint64_t, uint32_t>{3, 0}));
  EXPECT_EQ(c.append(500), 49u);
  EXPECT_EQ(c.ids().back(), 500u);
}

}  // namespace
}  // namespace quvelon
