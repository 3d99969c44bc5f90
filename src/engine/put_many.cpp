// `put_many` (engine.h): the pairs are put in order on the calling thread,
// each through the write pipeline as `put` puts it, inside a bulk scope of the
// call's own (one stamp time, one log sync, the index upkeep deferred to its
// end).
//
// With no document index, a put checks its text in one pass and builds no
// document. Those checks (and the hashing of the keys) read only the pairs,
// so workers of the pool run them a block of pairs ahead of the puts, each
// put then running as `put` would run it. A text the check hands back goes to
// `put` itself, which raises the reader's error in its turn: the first
// refusal is the one it always was.
//
// The putting thread never waits for a worker: a piece of a block that no
// worker has taken it takes and checks itself, and one that a worker is still
// checking it checks again on the side. Only a block's buffer, before it is
// filled again kRing blocks later, and the call's end wait for workers.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "engine/engine.h"
#include "engine/put_keys.h"
#include "engine/write_calls.h"
#include "util/interrupt.h"
#include "util/pool_hand_over.h"
#include "util/prefetch.h"
#include "util/worker_pool.h"

#include "oneapi/tbb/task_arena.h"
#include "oneapi/tbb/task_group.h"

namespace quvelon {

namespace {

// How far ahead a put asks for what it will read: the pair's texts (cold in
// the caller's memory) and then the node table bucket of its key (hashing the
// key reads the key's bytes).
constexpr size_t kTextsAhead = 16;
constexpr size_t kBucketAhead = 8;
constexpr size_t kMaxPrefetchBytes = 512;

void prefetch_text(std::string_view text) {
  const size_t n = std::min(text.size(), kMaxPrefetchBytes);
  for (size_t off = 0; off < n; off += 64) prefetch_line(text.data() + off);
}

// The texts of this many pairs at a time are checked on the worker pool, in
// pieces of kPiece, while the block before is put; kRing blocks are in flight.
constexpr size_t kBlock = 16384;
constexpr size_t kPiece = 128;
constexpr size_t kRing = 4;
// The states of a piece of a block.
constexpr uint8_t kPieceFree = 0, kPieceTaken = 1, kPieceDone = 2;

}  // namespace

// The pairs of one put_many and their putting; the call's scope is put_many's.
class Engine::PairPutter {
 public:
  PairPutter(Engine& e, std::span<const std::string_view> key_json)
      : e_(e), key_json_(key_json), count_(key_json.size() / 2) {}

  // Puts the pairs in order; the first refusal (or a stop) ends the loop and
  // is thrown, the pairs before it staying stored.
  void put_all() {
    const unsigned threads = pool_threads(e_.scan_parallelism().threads);
    if (threads > 1 && count_ >= std::max<size_t>(e_.scan_parallelism().min_ids, 2) &&
        !e_.document_indexes_present()) {
      put_checked_ahead(threads);
    } else {
      put_one_by_one();
    }
  }

 private:
  // What the check of one pair found, filled on a worker.
  struct Checked {
    uint64_t id = 0;
    std::optional<PutKeys> keys;
    std::string collection;
  };
  struct Block {
    size_t base = 0;
    size_t n = 0;
    std::vector<Checked> items;
    std::unique_ptr<std::atomic<uint8_t>[]> state;  // per piece
    std::atomic<size_t> cursor{0};
    tbb::task_group workers;
    PoolHandOver hand_over;
  };
  class Ahead;

  std::string_view key(size_t i) const { return key_json_[2 * i]; }
  std::string_view text(size_t i) const { return key_json_[2 * i + 1]; }

  void put_one_by_one();
  void put_checked_ahead(unsigned threads);
  void check_piece(Block& b, size_t piece, Checked* out) const;
  // Puts pair `i` as `put` would, with its check made.
  void put_checked(size_t i, const Checked& c);

  Engine& e_;
  const std::span<const std::string_view> key_json_;
  const size_t count_;
};

void Engine::PairPutter::put_one_by_one() {
  // Each key is hashed once, kBucketAhead pairs early: the id both
  // prefetches the bucket and goes to the put.
  uint64_t ids[kBucketAhead];
  for (size_t i = 0; i < std::min(count_, kBucketAhead); ++i) {
    ids[i] = e_.id_of(key(i));
    e_.prefetch_node_insert(ids[i]);
  }
  for (size_t i = 0; i < count_; ++i) {
    if (i + kTextsAhead < count_) {
      prefetch_text(key(i + kTextsAhead));
      prefetch_text(text(i + kTextsAhead));
    }
    // A stop between pairs ends the loop as a refused pair does.
    if (i % kBlock == 0) interrupt_point();
    const uint64_t id = ids[i % kBucketAhead];
    if (i + kBucketAhead < count_) {
      const uint64_t ahead = e_.id_of(key(i + kBucketAhead));
      e_.prefetch_node_insert(ahead);
      ids[i % kBucketAhead] = ahead;
    }
    e_.put(key(i), text(i), id);
  }
}

void Engine::PairPutter::check_piece(Block& b, size_t piece, Checked* out) const {
  const size_t end = std::min(b.n, (piece + 1) * kPiece);
  for (size_t k = piece * kPiece; k < end; ++k) {
    Checked& c = out[k - piece * kPiece];
    const size_t i = b.base + k;
    c.id = e_.id_of(key(i));
    c.keys = PutKeys::check(text(i), false, c.collection, nullptr);
  }
}

void Engine::PairPutter::put_checked(size_t i, const Checked& c) {
  if (!c.keys || e_.document_indexes_present()) {
    e_.put(key(i), text(i), c.id);
    return;
  }
  e_.refuse_if_read_only();
  e_.run_put(PutInput{key(i), c.id, text(i), *c.keys, c.collection, nullptr, nullptr},
             PutRoad::live());
}

// The checks of the blocks ahead on the pool, and the faulting in of the
// payload chunks the puts will fill.
class Engine::PairPutter::Ahead {
 public:
  Ahead(PairPutter& pairs, unsigned threads)
      : pairs_(pairs),
        store_(pairs.e_.payload_store_),
        helpers_(std::min<size_t>(threads - 1, 3)),
        // Faulting in a payload chunk takes about as long as filling it
        // here: two workers keep ahead of this thread where the pool has
        // them. They run in an arena of their own: waiting for the checks of
        // a block, this thread may run other tasks of the checks' arena, and
        // a fault task would keep it for the whole reserve.
        prefault_(store_.kind() == PayloadStore::Kind::Memory),
        faulters_(prefault_ ? std::clamp<size_t>(threads - 1 - helpers_, 1, 2) : 0),
        arena_(static_cast<int>(helpers_ + 1)),
        fault_arena_(static_cast<int>(std::max<size_t>(faulters_, 1)), 0),
        aside_(kPiece) {
    for (Block& b : ring_) {
      b.items.resize(kBlock);
      b.state = std::make_unique<std::atomic<uint8_t>[]>(kBlock / kPiece);
    }
  }

  void run() {
    try {
      if (prefault_) start_faulting();
      launch(0);
      for (size_t base = 0; base < pairs_.count_; base += kBlock) {
        // A stop between blocks ends the loop as a refused pair does.
        interrupt_point();
        if (base + kBlock < pairs_.count_) launch(base + kBlock);
        put_block(ring_[base / kBlock % kRing]);
      }
    } catch (...) {
      // The workers read the pairs and write the ring.
      wait_all();
      throw;
    }
    wait_all();
  }

 private:
  // Reserves the payload chunks the batch fills at least (each text
  // stamped), faulted in on workers while this thread puts.
  void start_faulting() {
    // What the stamps add to a document that has none of them: two times,
    // the slug and its key part (chunks no put reaches are given back).
    constexpr uint64_t kStampBytes = 2 * sizeof(R"(,"_updated_unix":1000000000000)") + 16;
    uint64_t bytes = 0;
    for (size_t i = 0; i < pairs_.count_; ++i)
      bytes += pairs_.text(i).size() + 2 * pairs_.key(i).size() + kStampBytes;
    store_.reserve_ahead(bytes);
    fault_hand_over_.handing();
    fault_arena_.execute([&] {
      for (size_t f = 0; f < faulters_; ++f) {
        faults_.run(fault_hand_over_.task([this] {
          while (store_.prefault_ahead()) {
          }
        }));
      }
    });
  }

  // Hands the block of pairs from `base` to the workers.
  void launch(size_t base) {
    Block& b = ring_[base / kBlock % kRing];
    arena_.execute([&] { b.workers.wait(); });
    b.hand_over.joined();
    b.base = base;
    b.n = std::min(kBlock, pairs_.count_ - base);
    const size_t pieces = (b.n + kPiece - 1) / kPiece;
    for (size_t p = 0; p < pieces; ++p) b.state[p].store(kPieceFree, std::memory_order_relaxed);
    b.cursor.store(0, std::memory_order_relaxed);
    b.hand_over.handing();
    const PairPutter& pairs = pairs_;
    arena_.execute([&] {
      for (size_t h = 0; h < helpers_; ++h) {
        b.workers.run(b.hand_over.task([&b, pieces, &pairs] {
          for (;;) {
            const size_t p = b.cursor.fetch_add(1, std::memory_order_relaxed);
            if (p >= pieces) return;
            uint8_t expected = kPieceFree;
            if (!b.state[p].compare_exchange_strong(expected, kPieceTaken, std::memory_order_acquire))
              continue;
            try {
              pairs.check_piece(b, p, b.items.data() + p * kPiece);
            } catch (...) {
              return;  // the piece stays taken: the putting thread checks it itself
            }
            b.state[p].store(kPieceDone, std::memory_order_release);
          }
        }));
      }
    });
  }

  // Puts the block's pairs in order, checking itself the pieces no worker
  // has checked.
  void put_block(Block& b) {
    for (size_t first = 0; first < b.n; first += kPiece) {
      const size_t piece = first / kPiece;
      const size_t m = std::min(kPiece, b.n - first);
      uint8_t st = b.state[piece].load(std::memory_order_acquire);
      if (st == kPieceFree &&
          b.state[piece].compare_exchange_strong(st, kPieceTaken, std::memory_order_acquire)) {
        pairs_.check_piece(b, piece, b.items.data() + first);
        st = kPieceDone;
      }
      Checked* items = b.items.data() + first;
      if (st != kPieceDone) {
        pairs_.check_piece(b, piece, aside_.data());
        items = aside_.data();
      }
      for (size_t k = 0; k < std::min(m, kBucketAhead); ++k) pairs_.e_.prefetch_node_insert(items[k].id);
      for (size_t k = 0; k < m; ++k) {
        const size_t i = b.base + first + k;
        if (k + kTextsAhead < m) {
          // Written on other cores: asked for early, like the text.
          prefetch_line(&items[k + kTextsAhead]);
          prefetch_line(reinterpret_cast<const char*>(&items[k + kTextsAhead]) + 64);
          prefetch_text(pairs_.text(i + kTextsAhead));
        }
        if (k + kBucketAhead < m) pairs_.e_.prefetch_node_insert(items[k + kBucketAhead].id);
        pairs_.put_checked(i, items[k]);
      }
    }
  }

  void wait_all() {
    for (Block& b : ring_) {
      arena_.execute([&] { b.workers.wait(); });
      b.hand_over.joined();
    }
    // Chunks not yet faulted in are not needed now.
    store_.stop_prefault();
    fault_arena_.execute([&] { faults_.wait(); });
    fault_hand_over_.joined();
    store_.end_ahead();
  }

  PairPutter& pairs_;
  PayloadStore& store_;
  const size_t helpers_;
  const bool prefault_;
  const size_t faulters_;
  tbb::task_arena arena_;
  tbb::task_arena fault_arena_;
  Block ring_[kRing];
  std::vector<Checked> aside_;
  tbb::task_group faults_;
  const PoolHandOver fault_hand_over_;
};

void Engine::PairPutter::put_checked_ahead(unsigned threads) { Ahead(*this, threads).run(); }

uint64_t Engine::put_many(std::span<const std::string_view> key_json) {
  const size_t count = key_json.size() / 2;
  // A put_many is a bulk scope of its own, nested in any open one, with its
  // index upkeep deferred to its end and one stamp time for all its puts.
  // Ends before the after-write step (see BatchCall).
  std::optional<BatchCall> call(std::in_place, *this);
  const bool set_time = !batch_time_.has_value();
  begin_bulk();
  DeferredIndexUpkeep upkeep(*this);
  if (set_time) batch_time_ = wall_clock_ms();
  expect_new_nodes(count);
  hold_writes();
  bool released = false;
  std::exception_ptr failure;
  try {
    try {
      PairPutter(*this, key_json).put_all();
    } catch (const Panic&) {
      throw;
    } catch (...) {
      failure = std::current_exception();  // the pairs before it stay stored
    }
    released = true;
    release_writes();
  } catch (const Panic&) {
    // The log's state is unknown: end the call at once.
    if (!released) abandon_writes(*this);
    expect_new_nodes(0);
    if (set_time) batch_time_.reset();
    leave_bulk();
    upkeep.abandon();
    throw;
  }
  expect_new_nodes(0);
  if (set_time) batch_time_.reset();
  close_bulk();
  upkeep.finish();
  call.reset();
  after_write();
  if (failure) std::rethrow_exception(failure);
  return count;
}

}  // namespace quvelon
