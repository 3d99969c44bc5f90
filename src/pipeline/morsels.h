// Morsel-parallel scans: one scan of a list of node ids split into morsels (consecutive
// ranges of the list) that run on the worker pool inside the calling thread's call.
//
// The split depends only on the list's length and the engine's setting
// (util/scan_parallelism.h), and every caller keeps one result per morsel and merges them in
// morsel order, so the merged result is the one the calling thread alone would produce:
// the same ids, rows and order, floating point sums added in list order (callers keep the
// numbers and add them while merging), and the same error: a morsel stops at its first
// error, and the error of the earliest morsel that failed is the one thrown, which is the
// first error of the list. A list shorter than the setting's minimum, a setting of one
// thread and a remote engine (its payload reads run on the calling thread's runtime) make
// one morsel that runs on the calling thread.
//
// The road of a read names whether its scans split (plan/road.h `RoadChoice::split`): the
// select executor opens a SplitScope with it for the call, and while a scope that refuses
// the split is open on a thread, every split made on that thread is one morsel. Without a
// scope (writes, the MATCH walks) the engine's setting decides alone.
//
// Workers only read the engine and the caller's shared inputs; everything a morsel writes
// is its own (the per-morsel result slots). Readers with scratch state (NodeDoc,
// FieldReader, NodeFilter, PayloadCursor, EngineScoreEnv) are made per morsel.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "access/node_doc.h"
#include "engine/store_view.h"
#include "oneapi/tbb/parallel_sort.h"
#include "oneapi/tbb/task_arena.h"
#include "util/interrupt.h"
#include "util/pool_hand_over.h"

namespace quvelon {

// Holds the split a road names on the calling thread until destroyed; scopes nest.
class SplitScope {
 public:
  explicit SplitScope(bool split);
  ~SplitScope();
  SplitScope(const SplitScope&) = delete;
  SplitScope& operator=(const SplitScope&) = delete;

 private:
  bool outer_refused_;
};

class Morsels {
 public:
  // The split of a list of `n` entries for `engine`, under the thread's SplitScope.
  Morsels(const StoreView& engine, size_t n);

  size_t count() const { return count_; }
  size_t size() const { return n_; }
  bool parallel() const { return count_ > 1; }
  size_t begin(size_t m) const { return m * step_; }
  size_t end(size_t m) const { return m + 1 == count_ ? n_ : (m + 1) * step_; }

  // Runs body(m, begin, end) for every morsel and returns when all have finished; throws
  // the earliest morsel's error. Each morsel starts at an interrupt point: a scan only
  // reads, so a call asked to stop stops between morsels (util/interrupt.h).
  template <class Body>
  void run(Body&& body) const {
    if (count_ <= 1) {
      interrupt_point();
      body(size_t{0}, size_t{0}, n_);
      return;
    }
    run_parallel([&](size_t m) {
      interrupt_point();
      body(m, begin(m), end(m));
    });
    // A stop the calling thread saw while it waited for the last morsels.
    interrupt_point();
  }

  // Sorts [first, last) by `less`, on the worker pool when the split has more than one
  // morsel. `less` must order the entries totally (no two equivalent: callers break ties
  // by list position), so the sorted sequence is the one a serial sort gives.
  template <class It, class Less>
  void sort(It first, It last, Less&& less) const {
    if (count_ <= 1) {
      std::sort(first, last, less);
      return;
    }
    tbb::task_arena arena(static_cast<int>(threads_));
    const PoolHandOver hand_over;
    arena.execute([&] { tbb::parallel_sort(first, last, hand_over.task(std::ref(less))); });
    hand_over.joined();
  }

 private:
  void run_parallel(const std::function<void(size_t)>& one) const;

  size_t n_ = 0;
  size_t count_ = 1;
  size_t step_ = 0;
  unsigned threads_ = 1;
};

// Keeps, in place and in order (duplicates included), the ids of `list` that pass a test.
// make_keep() makes the test, a callable bool(uint64_t id); each morsel makes its own, so
// a test may keep scratch state. The earliest failing morsel's error is thrown, which is
// the error of the first id whose test fails, as on one thread.
template <class MakeKeep>
void retain_ids_in_morsels(const StoreView& engine, std::vector<uint64_t>& list,
                           MakeKeep&& make_keep) {
  const Morsels morsels(engine, list.size());
  if (!morsels.parallel()) {
    auto keep = make_keep();
    size_t w = 0;
    for (size_t r = 0; r < list.size(); ++r)
      if (keep(list[r])) list[w++] = list[r];
    list.resize(w);
    return;
  }
  std::vector<uint8_t> kept(list.size(), 0);
  morsels.run([&](size_t, size_t b, size_t e) {
    auto keep = make_keep();
    for (size_t r = b; r < e; ++r) kept[r] = keep(list[r]) ? 1 : 0;
  });
  size_t w = 0;
  for (size_t r = 0; r < list.size(); ++r)
    if (kept[r]) list[w++] = list[r];
  list.resize(w);
}

// A morsel-parallel pass over the payloads of a list of ids: `run(body)` calls
// body(m, each) for each morsel m, where each(fn) calls fn(index, id, payload) for the
// morsel's ids in list order (index within the whole list; payload as PayloadCursor hands
// it). Each morsel finds the payload locations of its own ids first.
class PayloadScan {
 public:
  PayloadScan(const StoreView& engine, std::span<const uint64_t> ids)
      : engine_(engine), ids_(ids), morsels_(engine, ids.size()) {
    if (morsels_.parallel()) where_.reset(ids.size());
  }

  const Morsels& morsels() const { return morsels_; }
  size_t count() const { return morsels_.count(); }

  template <class Body>
  void run(Body&& body) const {
    morsels_.run([&](size_t m, size_t b, size_t e) {
      if (morsels_.parallel()) where_.resolve_range(engine_, ids_, b, e);
      PayloadCursor cursor(engine_);
      auto each = [&](auto&& fn) {
        if (!morsels_.parallel())
          cursor.for_each(ids_, fn);
        else
          cursor.for_each_in(ids_, where_, b, e - b, fn);
      };
      body(m, each);
    });
  }

 private:
  const StoreView& engine_;
  std::span<const uint64_t> ids_;
  Morsels morsels_;
  // Filled by the morsels as they start, each its own range.
  mutable PayloadLocations where_;
};

}  // namespace quvelon
