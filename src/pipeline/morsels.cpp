#include "pipeline/morsels.h"

#include <algorithm>

#include "engine/store_view.h"
#include "util/worker_pool.h"

namespace quvelon {
namespace {

// The longest morsel: long enough that a morsel's fixed costs (a cursor, a compiled filter,
// a result slot) vanish, short enough that the morsels balance across the threads.
constexpr size_t kMaxMorsel = 16384;
// Morsels per thread, so that a slow morsel does not leave the others idle.
constexpr size_t kMorselsPerThread = 4;

// Whether a SplitScope on this thread refuses the split.
thread_local bool t_split_refused = false;

}  // namespace

SplitScope::SplitScope(bool split) : outer_refused_(t_split_refused) { t_split_refused = !split; }

SplitScope::~SplitScope() { t_split_refused = outer_refused_; }

Morsels::Morsels(const StoreView& engine, size_t n) : n_(n), step_(n) {
  const ScanParallelism& p = engine.scan_parallelism();
  if (n == 0 || n < p.min_ids || t_split_refused ||
      engine.payload_store().kind() == PayloadStore::Kind::Remote)
    return;
  threads_ = pool_threads(p.threads);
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
  run_chunks(count_, threads_, one);
}

}  // namespace quvelon
