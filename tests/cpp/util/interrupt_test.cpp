#include "util/interrupt.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "util/worker_pool.h"

namespace quvelon {
namespace {

// Asks to stop from its `stop_at`-th question on, and remembers which threads asked.
class CountingCheck final : public InterruptCheck {
 public:
  explicit CountingCheck(int stop_at) : stop_at_(stop_at) {}
  bool stop_requested() override {
    if (std::this_thread::get_id() != owner_) foreign_.store(true);
    return ++asked_ >= stop_at_;
  }
  int asked() const { return asked_; }
  bool asked_off_its_thread() const { return foreign_.load(); }

 private:
  const int stop_at_;
  int asked_ = 0;
  const std::thread::id owner_ = std::this_thread::get_id();
  std::atomic<bool> foreign_{false};
};

TEST(Interrupt, PointsDoNothingWithoutAScope) {
  EXPECT_NO_THROW(interrupt_point());
}

TEST(Interrupt, AStopIsStickyForTheRestOfTheCallAndEndsWithItsScope) {
  CountingCheck check(3);
  {
    InterruptScope scope(check);
    interrupt_point();
    interrupt_point();
    EXPECT_FALSE(scope.stopped());
    EXPECT_THROW(interrupt_point(), Interrupted);
    EXPECT_TRUE(scope.stopped());
    // Later points throw without asking again.
    EXPECT_THROW(interrupt_point(), Interrupted);
    EXPECT_EQ(check.asked(), 3);
  }
  EXPECT_NO_THROW(interrupt_point());
}

TEST(Interrupt, AShieldTurnsThePointsOffAndTheScopeNests) {
  CountingCheck outer_check(1);
  InterruptScope outer(outer_check);
  {
    const InterruptShield shield;
    EXPECT_NO_THROW(interrupt_point());
    CountingCheck inner_check(1000);
    {
      // A call made inside answers to its own scope.
      InterruptScope inner(inner_check);
      EXPECT_NO_THROW(interrupt_point());
      EXPECT_EQ(inner_check.asked(), 1);
    }
    EXPECT_NO_THROW(interrupt_point());
  }
  EXPECT_EQ(outer_check.asked(), 0);
  EXPECT_THROW(interrupt_point(), Interrupted);
}

TEST(Interrupt, WorkersOfTheCallStopOnceTheCallingThreadWasToldAndNeverAskTheCheck) {
  const unsigned threads = pool_threads(0);
  if (threads < 2) GTEST_SKIP() << "one thread";
  CountingCheck check(1);
  InterruptScope scope(check);
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<int> finished{0};
  std::vector<int> stopped(2000, 0);
  EXPECT_THROW(run_chunks(stopped.size(), threads,
                          [&](size_t c) {
                            // A worker's chunk waits until the calling thread has asked,
                            // in a chunk of its own or while it waits for the workers, so
                            // that a slow start of the calling thread cannot let the
                            // workers run every chunk before anyone asks.
                            if (std::this_thread::get_id() != caller)
                              while (!scope.stopped()) std::this_thread::yield();
                            try {
                              interrupt_point();
                            } catch (const Interrupted&) {
                              stopped[c] = 1;
                              throw;
                            }
                            finished.fetch_add(1);
                          }),
               Interrupted);
  EXPECT_TRUE(scope.stopped());
  EXPECT_FALSE(check.asked_off_its_thread());
  // The one question stopped the call: no chunk got past its point.
  EXPECT_EQ(finished.load(), 0);
}

TEST(Interrupt, AShieldedCallRelaysNoScopeToItsWorkers) {
  CountingCheck check(1);
  InterruptScope scope(check);
  const InterruptShield shield;
  std::atomic<int> ran{0};
  run_chunks(500, 0, [&](size_t) {
    interrupt_point();
    ran.fetch_add(1);
  });
  EXPECT_EQ(ran.load(), 500);
  EXPECT_EQ(check.asked(), 0);
}

}  // namespace
}  // namespace quvelon
