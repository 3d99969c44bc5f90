// The heap bytes the working records of a MATCH query really hold, for the walk's memory
// budget (match/walk.h): vectors and strings by their capacity, not their size, each heap
// block with the allocator's header and rounding, JSON values and bound rows through all
// their nested blocks. The budget is only as good as this count, so it follows the
// containers as they are built rather than guessing from stored payload sizes.
//
// The allocator model is the common 64-bit one: a block of n bytes takes n plus an 8-byte
// header, rounded up to 16, and at least 32; a string up to 15 characters lives inside
// its object (no block).
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "match/row.h"
#include "util/json/value.h"

namespace quvelon {

// The error of a walk (or of the rows bound from its paths) past `budget` bytes:
// EngineError InvalidValue.
[[noreturn]] void fail_walk_budget(size_t budget);

// Charges that the morsels of one step of a walk (or of binding its rows) make side by
// side to a budget of `limit` bytes that has `room` bytes left. One thread makes the same
// charges over the same work, and its held bytes only grow until the step ends, so the
// morsels' sum passes the room exactly when one thread would pass the limit within the
// step: the step fails with one thread's error and never needs a rerun. Each morsel adds
// its charges in batches (a failing step may overshoot by a batch per morsel before it
// stops) and the rest at its end.
class MorselCharges {
 public:
  MorselCharges(size_t limit, size_t room) : limit_(limit), room_(room) {}

  class Local {
   public:
    explicit Local(MorselCharges& to) : to_(to) {}
    void charge(size_t bytes) {
      pending_ += bytes;
      if (pending_ >= kBatch) flush();
    }
    void flush() {
      const size_t bytes = pending_;
      pending_ = 0;
      to_.add(bytes);
    }

   private:
    static constexpr size_t kBatch = size_t{64} << 10;
    MorselCharges& to_;
    size_t pending_ = 0;
  };

  // The bytes charged by all morsels once they have flushed.
  size_t total() const { return sum_.load(std::memory_order_relaxed); }

 private:
  void add(size_t bytes) {
    if (sum_.fetch_add(bytes, std::memory_order_relaxed) + bytes > room_) fail_walk_budget(limit_);
  }

  size_t limit_;
  size_t room_;
  std::atomic<size_t> sum_{0};
};

constexpr size_t heap_block_bytes(size_t payload) noexcept {
  if (payload == 0) return 0;
  const size_t block = (payload + 8 + 15) / 16 * 16;
  return block < 32 ? 32 : block;
}

template <class T>
size_t vector_heap_bytes(const std::vector<T>& v) noexcept {
  return heap_block_bytes(v.capacity() * sizeof(T));
}

inline size_t string_heap_bytes(const std::string& s) noexcept {
  return s.capacity() > 15 ? heap_block_bytes(s.capacity() + 1) : 0;
}

// The blocks a JSON value owns (its own object not included).
size_t json_heap_bytes(const JsonValue& value) noexcept;

// The blocks a bound row owns: its table slots, names and values.
size_t row_heap_bytes(const BoundRow& row) noexcept;

// The blocks a partial path owns, with its own object.
size_t path_bytes(const PartialPath& path) noexcept;
size_t paths_bytes(const std::vector<PartialPath>& paths) noexcept;

}  // namespace quvelon
