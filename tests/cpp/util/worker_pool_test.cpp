/*
 * Checks how a thread request maps to the pool size, and that run_chunks covers its whole range
 * and reports errors predictably.
 */
#include "util/worker_pool.h"

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quvelon {
namespace {

TEST(WorkerPool, ThreadCountIsCappedAtThePoolAndNeverZero) {
  const unsigned pool = pool_threads(0);
  EXPECT_GE(pool, 1u);
  EXPECT_EQ(pool_threads(1), 1u);
  EXPECT_EQ(pool_threads(pool + 100), pool);
}

TEST(WorkerPool, EveryChunkRunsOnceAndTheLowestFailingChunksErrorIsThrown) {
  // One thread, two threads, and 0 for the full pool.
  for (const unsigned threads : {1u, 2u, 0u}) {
    SCOPED_TRACE(threads);
    std::vector<int> runs(200, 0);
    // Each chunk touches its own slot, so no lock is needed, and a repeated chunk would show as 2.
    run_chunks(runs.size(), threads, [&](size_t c) { runs[c] += 1; });
    EXPECT_EQ(runs, std::vector<int>(200, 1));

    std::atomic<size_t> ran{0};
    try {
      run_chunks(200, threads, [&](size_t c) {
        // Counted before the throw, so chunks 0 to 7 make 8 on one thread.
        ran.fetch_add(1);
        if (c == 7 || c == 150) throw std::runtime_error("chunk " + std::to_string(c));
      });
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "chunk 7");
    }
    // One thread stops at the first error; the pool lets every chunk finish.
    EXPECT_EQ(ran.load(), pool_threads(threads) == 1 ? 8u : 200u);
  }
}

}  // namespace
}  // namespace quvelon
