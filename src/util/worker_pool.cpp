#include "util/worker_pool.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "oneapi/tbb/blocked_range.h"
#include "oneapi/tbb/parallel_for.h"
#include "oneapi/tbb/task_arena.h"

namespace quvelon {

unsigned pool_threads(unsigned threads) {
  const auto pool = static_cast<unsigned>(std::max(1, tbb::this_task_arena::max_concurrency()));
  return threads == 0 ? pool : std::min(threads, pool);
}

void run_chunks(size_t chunks, unsigned threads, const std::function<void(size_t)>& fn) {
  const unsigned n = pool_threads(threads);
  if (n <= 1 || chunks <= 1) {
    for (size_t c = 0; c < chunks; ++c) fn(c);
    return;
  }
  std::vector<std::exception_ptr> errors(chunks);
  tbb::task_arena arena(static_cast<int>(n));
  arena.execute([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, chunks, 1),
                      [&](const tbb::blocked_range<size_t>& r) {
                        for (size_t c = r.begin(); c != r.end(); ++c) {
                          try {
                            fn(c);
                          } catch (...) {
                            errors[c] = std::current_exception();
                          }
                        }
                      });
  });
  for (const std::exception_ptr& e : errors)
    if (e) std::rethrow_exception(e);
}

}  // namespace quvelon
