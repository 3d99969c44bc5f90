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
// Workers only read the engine and the caller's shared inputs; everything a morsel writes
// is its own (the per-morsel result slots). Readers with scratch state (NodeDoc,
// FieldReader, NodeFilter, PayloadCursor, EngineScoreEnv) are made per morsel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "access/node_doc.h"

namespace quvelon {

class Engine;

class Morsels {
 public:
  // The split of a list of `n` entries for `engine`.
  Morsels(const Engine& engine, size_t n);

  size_t count() const { return count_; }
  size_t size() const { return n_; }
  bool parallel() const { return count_ > 1; }
  size_t begin(size_t m) const { return m * step_; }
  size_t end(size_t m) const { return m + 1 == count_ ? n_ : (m + 1) * step_; }

  // Runs body(m, begin, end) for every morsel and returns when all have finished; throws
  // the earliest morsel's error.
  template <class Body>
  void run(Body&& body) const {
    if (count_ <= 1) {
      body(size_t{0}, size_t{0}, n_);
      return;
    }
    run_parallel([&](size_t m) { body(m, begin(m), end(m)); });
  }

 private:
  void run_parallel(const std::function<void(size_t)>& one) const;

  size_t n_ = 0;
  size_t count_ = 1;
  size_t step_ = 0;
  unsigned threads_ = 1;
};

// A morsel-parallel pass over the payloads of a list of ids: `run(body)` calls
// body(m, each) for each morsel m, where each(fn) calls fn(index, id, payload) for the
// morsel's ids in list order (index within the whole list; payload as PayloadCursor hands
// it). The payload locations are found once for the whole list.
class PayloadScan {
 public:
  PayloadScan(const Engine& engine, std::span<const uint64_t> ids)
      : engine_(engine), ids_(ids), morsels_(engine, ids.size()) {
    if (morsels_.parallel()) where_.resolve(engine, ids);
  }

  const Morsels& morsels() const { return morsels_; }
  size_t count() const { return morsels_.count(); }

  template <class Body>
  void run(Body&& body) const {
    morsels_.run([&](size_t m, size_t b, size_t e) {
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
  const Engine& engine_;
  std::span<const uint64_t> ids_;
  Morsels morsels_;
  PayloadLocations where_;
};

}  // namespace quvelon
