#include "util/worker_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <vector>

#include "oneapi/tbb/blocked_range.h"
#include "oneapi/tbb/parallel_for.h"
#include "oneapi/tbb/task_arena.h"
#include "oneapi/tbb/task_group.h"
#include "util/interrupt.h"
#include "util/pool_hand_over.h"

namespace quvelon {

unsigned pool_threads(unsigned threads) {
  const auto pool = static_cast<unsigned>(std::max(1, tbb::this_task_arena::max_concurrency()));
  return threads == 0 ? pool : std::min(threads, pool);
}

namespace {

// How often a calling thread that waits for the workers of its call asks its interrupt check.
constexpr auto kWaitingAsksEvery = std::chrono::milliseconds(5);

// run_chunks for a calling thread whose interrupt points ask a check: the chunks are taken
// one by one by the workers and this thread, and once none is left this thread keeps asking
// its check while it waits for the workers' last chunks, so that a stop reaches them (at
// their own points) without waiting for those chunks to end. A stop seen while waiting stays
// with the scope: the next point of the call throws, and the chunks, which may belong to a
// write that must not stop halfway, all run.
void run_chunks_watched(size_t chunks, unsigned n, const std::function<void(size_t)>& fn,
                        std::vector<std::exception_ptr>& errors, InterruptScope* scope) {
  std::atomic<size_t> next{0};
  std::atomic<size_t> done{0};
  std::mutex mutex;
  std::condition_variable all_done;
  auto take_chunks = [&] {
    const InterruptRelay relay(scope);
    for (size_t c = next.fetch_add(1); c < chunks; c = next.fetch_add(1)) {
      try {
        fn(c);
      } catch (...) {
        errors[c] = std::current_exception();
      }
      if (done.fetch_add(1) + 1 == chunks) {
        const std::lock_guard<std::mutex> lock(mutex);
        all_done.notify_all();
      }
    }
  };
  tbb::task_arena arena(static_cast<int>(n));
  tbb::task_group workers;
  const PoolHandOver hand_over;
  arena.execute([&] {
    for (unsigned w = 1; w < n; ++w) workers.run(hand_over.task(take_chunks));
  });
  take_chunks();
  bool asked_to_stop = false;
  {
    std::unique_lock<std::mutex> lock(mutex);
    while (done.load() < chunks) {
      all_done.wait_for(lock, kWaitingAsksEvery);
      if (asked_to_stop) continue;
      lock.unlock();
      try {
        interrupt_point();
      } catch (const Interrupted&) {
        asked_to_stop = true;
      }
      lock.lock();
    }
  }
  arena.execute([&] { workers.wait(); });
  hand_over.joined();
}

}  // namespace

void run_chunks(size_t chunks, unsigned threads, const std::function<void(size_t)>& fn) {
  const unsigned n = pool_threads(threads);
  if (n <= 1 || chunks <= 1) {
    for (size_t c = 0; c < chunks; ++c) fn(c);
    return;
  }
  std::vector<std::exception_ptr> errors(chunks);
  // The workers answer to the calling thread's interrupt scope (util/interrupt.h).
  InterruptScope* const scope = interrupt_scope_to_relay();
  if (scope != nullptr && interrupt_asks_here()) {
    run_chunks_watched(chunks, n, fn, errors, scope);
    for (const std::exception_ptr& e : errors)
      if (e) std::rethrow_exception(e);
    return;
  }
  tbb::task_arena arena(static_cast<int>(n));
  const PoolHandOver hand_over;
  arena.execute([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, chunks, 1),
                      hand_over.task([&](const tbb::blocked_range<size_t>& r) {
                        const InterruptRelay relay(scope);
                        for (size_t c = r.begin(); c != r.end(); ++c) {
                          try {
                            fn(c);
                          } catch (...) {
                            errors[c] = std::current_exception();
                          }
                        }
                      }));
  });
  hand_over.joined();
  for (const std::exception_ptr& e : errors)
    if (e) std::rethrow_exception(e);
}

}  // namespace quvelon
