#include "pipeline/morsels.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "engine/engine.h"
#include "oneapi/tbb/blocked_range.h"
#include "oneapi/tbb/parallel_for.h"
#include "oneapi/tbb/task_arena.h"

namespace quvelon {
namespace {

// The longest morsel: long enough that a morsel's fixed costs (a cursor, a compiled filter,
// a result slot) vanish, short enough that the morsels balance across the threads.
constexpr size_t kMaxMorsel = 16384;
// Morsels per thread, so that a slow morsel does not leave the others idle.
constexpr size_t kMorselsPerThread = 4;

}  // namespace

Morsels::Morsels(const Engine& engine, size_t n) : n_(n), step_(n) {
  const ScanParallelism& p = engine.scan_parallelism();
  if (n == 0 || n < p.min_ids || engine.payload_store().kind() == PayloadStore::Kind::Remote) return;
  const auto pool = static_cast<unsigned>(std::max(1, tbb::this_task_arena::max_concurrency()));
  threads_ = p.threads == 0 ? pool : std::min(p.threads, pool);
  if (threads_ <= 1) return;
  // The shortest morsel follows the minimum, so that a small minimum (tests) also makes
  // small morsels.
  const size_t floor = std::max<size_t>(1, std::min<size_t>(1024, p.min_ids));
  size_t want = (n + threads_ * kMorselsPerThread - 1) / (threads_ * kMorselsPerThread);
  step_ = std::clamp(want, floor, kMaxMorsel);
  count_ = (n + step_ - 1) / step_;
  if (count_ <= 1) {
    count_ = 1;
    step_ = n;
  }
}

void Morsels::run_parallel(const std::function<void(size_t)>& one) const {
  std::vector<std::exception_ptr> errors(count_);
  tbb::task_arena arena(static_cast<int>(threads_));
  arena.execute([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, count_, 1),
                      [&](const tbb::blocked_range<size_t>& r) {
                        for (size_t m = r.begin(); m != r.end(); ++m) {
                          try {
                            one(m);
                          } catch (...) {
                            errors[m] = std::current_exception();
                          }
                        }
                      });
  });
  for (const std::exception_ptr& e : errors)
    if (e) std::rethrow_exception(e);
}

}  // namespace quvelon
