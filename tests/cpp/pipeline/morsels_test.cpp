#include "pipeline/morsels.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "util/error.h"

namespace quvelon {
namespace {

std::unique_ptr<Engine> engine_with(unsigned threads, size_t min_ids) {
  auto e = Engine::new_empty();
  e->set_scan_parallelism(ScanParallelism{threads, min_ids});
  return e;
}

TEST(Morsels, SplitCoversTheListOnceInOrder) {
  for (size_t n : {1, 2, 7, 100, 1000, 40000, 1000003}) {
    auto e = engine_with(4, 1);
    Morsels ms(*e, n);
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

TEST(Morsels, TheEarliestFailingMorselsErrorIsThrown) {
  auto e = engine_with(8, 1);
  Morsels ms(*e, 1000);
  if (!ms.parallel()) GTEST_SKIP() << "one core";
  ASSERT_GT(ms.count(), 5u);
  std::atomic<size_t> ran{0};
  try {
    ms.run([&](size_t m, size_t, size_t) {
      ++ran;
      if (m == 3) throw EngineError::invalid_value("morsel 3");
      if (m == 5 || m + 1 == ms.count()) throw std::runtime_error("later");
    });
    FAIL() << "no error";
  } catch (const EngineError& err) {
    EXPECT_NE(std::string(err.what()).find("morsel 3"), std::string::npos);
  }
  EXPECT_EQ(ran, ms.count());  // every morsel ran to its end or its error
}

}  // namespace
}  // namespace quvelon
