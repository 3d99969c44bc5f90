/*
 * Checks that work over a list of ids gives the same result split into ranges as it does in one
 * piece. Morsels cuts the list according to the engine's scan parallelism and runs a callback per
 * range, and SplitScope can forbid the split for a while. The tests cover the bounds of the
 * ranges, errors thrown inside them, parallel sorting, and payload locations resolved range by
 * range. Those that need a real split skip themselves where the machine gives none.
 */
#include "pipeline/morsels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "util/error.h"

namespace quvelon {
namespace {

// Most tests pass a minimum of 1, so that list length does not prevent a split.
std::unique_ptr<Engine> engine_with(unsigned threads, size_t min_ids) {
  auto e = Engine::new_empty();
  e->set_scan_parallelism(ScanParallelism{threads, min_ids});
  return e;
}

TEST(Morsels, SplitCoversTheListOnceInOrder) {
  for (size_t n : {1, 2, 7, 100, 1000, 40000, 1000003}) {
    auto e = engine_with(4, 1);
    Morsels ms(*e, n);
    // The counters are atomic because the callback may run on several threads. A gap between
    // ranges leaves a 0 and an overlap gives a 2.
    std::vector<std::atomic<int>> seen(n);
    ms.run([&](size_t m, size_t b, size_t end) {
      EXPECT_EQ(b, ms.begin(m));
      EXPECT_EQ(end, ms.end(m));
      for (size_t i = b; i < end; ++i) seen[i]++;
    });
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(seen[i], 1) << n << " " << i;
    EXPECT_EQ(ms.end(ms.count() - 1), n);
  }
}

TEST(Morsels, ShortListsOneThreadAndZeroStayOnTheCallingThread) {
  struct Case {
    unsigned threads;
    // One id short of the minimum of 100, then a single thread with a long list, then an empty
    // list, which still counts as one morsel, ending at 0.
    size_t min_ids, n;
  } cases[] = {{8, 100, 99}, {1, 1, 100000}, {8, 1, 0}};
  for (const Case& c : cases) {
    auto e = engine_with(c.threads, c.min_ids);
    Morsels ms(*e, c.n);
    EXPECT_FALSE(ms.parallel());
    EXPECT_EQ(ms.count(), 1u);
    EXPECT_EQ(ms.end(0), c.n);
  }
}

TEST(Morsels, AScopeThatRefusesTheSplitKeepsEveryListOnTheCallingThread) {
  auto e = engine_with(8, 1);
  const bool splits = Morsels(*e, 100000).parallel();
  if (!splits) GTEST_SKIP() << "one core";
  {
    const SplitScope refused(false);
    EXPECT_FALSE(Morsels(*e, 100000).parallel());
    {
      // The inner scope takes over while it lives, and its end brings back the outer refusal, not
      // the default.
      const SplitScope named(true);  // scopes nest
      EXPECT_TRUE(Morsels(*e, 100000).parallel());
    }
    EXPECT_FALSE(Morsels(*e, 100000).parallel());
    EXPECT_EQ(PayloadScan(*e, std::vector<uint64_t>(50000, 1)).count(), 1u);
  }
  EXPECT_TRUE(Morsels(*e, 100000).parallel());
}

TEST(Morsels, TheEarliestFailingMorselsErrorIsThrown) {
  auto e = engine_with(8, 1);
  Morsels ms(*e, 1000);
  if (!ms.parallel()) GTEST_SKIP() << "one core";
  // Morsels 3, 5 and the last all throw, so there must be more than five for 3 to be the earliest
  // of several.
  ASSERT_GT(ms.count(), 5u);
  std::atomic<size_t> ran{0};
  try {
    ms.run([&](size_t m, size_t, size_t) {
      ++ran;
      // Only this error has the type caught below; if a later one won, its runtime_error would
      // escape and fail the test.
      if (m == 3) throw EngineError::invalid_value("morsel 3");
      if (m == 5 || m + 1 == ms.count()) throw std::runtime_error("later");
    });
    FAIL() << "no error";
  } catch (const EngineError& err) {
    EXPECT_NE(std::string(err.what()).find("morsel 3"), std::string::npos);
  }
  EXPECT_EQ(ran, ms.count());  // every morsel ran to its end or its error
}

TEST(Morsels, ParallelSortGivesTheSerialOrder) {
  // Few distinct keys, ties broken by position: the order is total, so a parallel sort must
  // give exactly std::sort's sequence.
  std::mt19937 rng(7);
  std::vector<int> keys(200000);
  for (int& k : keys) k = static_cast<int>(rng() % 50);
  auto less = [&](uint32_t a, uint32_t b) {
    return keys[a] != keys[b] ? keys[a] < keys[b] : a < b;
  };
  std::vector<uint32_t> want(keys.size());
  std::iota(want.begin(), want.end(), 0u);
  std::sort(want.begin(), want.end(), less);
  for (unsigned threads : {1u, 8u}) {
    auto e = engine_with(threads, 1);
    std::vector<uint32_t> got(keys.size());
    // Filling through reverse iterators starts the list at 199999 and counts down to 0, so every
    // group of equal keys begins in the wrong order.
    std::iota(got.rbegin(), got.rend(), 0u);
    Morsels(*e, got.size()).sort(got.begin(), got.end(), less);
    EXPECT_EQ(got, want) << threads;
  }
}

TEST(PayloadLocations, RangesResolveAsIdByIdLookups) {
  auto e = engine_with(8, 1);
  std::vector<uint64_t> members;
  for (int i = 0; i < 9000; ++i)
    members.push_back(
        e->put("c/" + std::to_string(i), R"({"_collection":"c","n":)" + std::to_string(i) + "}"));
  // The id stays in the members list, so the lists that contain it must report it as not found.
  e->remove("c/17");
  // Lists the walk follows (members in order, a filtered part) and ones it cannot (reversed,
  // shuffled, duplicates, unknown and removed ids), split into ranges of several sizes.
  std::vector<uint64_t> every_third, reversed(members.rbegin(), members.rend()), mixed = members;
  for (size_t i = 0; i < members.size(); i += 3) every_third.push_back(members[i]);
  // The first 4000 ids keep their order, so one list has both a part that can be followed and a
  // part that cannot.
  std::shuffle(mixed.begin() + 4000, mixed.end(), std::mt19937(3));
  mixed.insert(mixed.begin() + 100, {members[5], members[5], 12345u, members[17]});
  for (const std::vector<uint64_t>* ids : {&members, &every_third, &reversed, &mixed}) {
    // The largest step takes each list as one range, 4096 cuts the 9000 members into three, and 1
    // resolves every id alone.
    for (size_t step : {size_t{1} << 20, size_t{4096}, size_t{333}, size_t{1}}) {
      PayloadLocations where;
      where.reset(ids->size());
      for (size_t b = 0; b < ids->size(); b += step)
        where.resolve_range(*e, *ids, b, std::min(ids->size(), b + step));
      for (size_t i = 0; i < ids->size(); ++i) {
        // The lookup of a single id is the reference. Offset and length are compared only when it
        // finds something, since an id not found has no location to match.
        const auto loc = e->payload_location((*ids)[i]);
        ASSERT_EQ(where.found[i] != 0, loc.has_value()) << step << " " << i;
        if (loc) {
          ASSERT_EQ(where.at[i].offset, loc->offset);
          ASSERT_EQ(where.at[i].length, loc->length);
        }
      }
    }
  }
}

}  // namespace
}  // namespace quvelon
