// Replay of `wal.log` at open (wal_replay.h).
#include "engine/files/wal_replay.h"
#include "engine/statement_entries.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "engine/engine.h"
#include "util/json/error.h"
#include "util/json/value.h"
#include "util/pool_hand_over.h"
#include "util/prefetch.h"
#include "util/seahash.h"
#include "util/worker_pool.h"

#include "oneapi/tbb/parallel_pipeline.h"
#include "oneapi/tbb/task_arena.h"

namespace quvelon {

namespace {

constexpr std::string_view kIndexMethodNames[] = {"btree", "hash",    "gin",  "gist",
                                                  "bm25",  "spatial", "hnsw", "search"};

void apply(Engine& engine, WalEntry& entry) {
  switch (entry.kind()) {
    case WalEntryKind::Put: {
      auto& e = std::get<wal::Put>(entry);
      // The logged text is the stamped text the live put stored: kept.
      engine.put_logged(e.slug, e.payload);
      return;
    }
    case WalEntryKind::Remove:
      engine.delete_node(std::get<wal::Remove>(entry).slug);
      return;
    case WalEntryKind::Link: {
      auto& e = std::get<wal::Link>(entry);
      engine.apply_link(e.from, e.to, e.edge_type);
      return;
    }
    case WalEntryKind::LinkMeta: {
      auto& e = std::get<wal::LinkMeta>(entry);
      engine.insert_edge(e.from, e.to, e.edge_type, e.meta);
      return;
    }
    case WalEntryKind::Unlink: {
      auto& e = std::get<wal::Unlink>(entry);
      engine.apply_unlink(e.from, e.to, e.edge_type);
      return;
    }
    case WalEntryKind::UnlinkWhere: {
      auto& e = std::get<wal::UnlinkWhere>(entry);
      engine.apply_unlink_where(e.from, e.to, e.edge_type, e.props);
      return;
    }
    case WalEntryKind::UpdateEdge: {
      auto& e = std::get<wal::UpdateEdge>(entry);
      engine.apply_update_edge(e.from, e.to, e.edge_type, e.props, e.sets);
      return;
    }
    case WalEntryKind::PutVector: {
      auto& e = std::get<wal::PutVector>(entry);
      // The vector alone: the opener rebuilds the graphs afterwards.
      const uint64_t id = engine.id_of(e.slug);
      engine.note_unstored_end(e.slug, id);
      engine.store_vector(e.field, id, std::move(e.data));
      return;
    }
    case WalEntryKind::CreateTable:
      statement_entries().replay_create_table(engine, std::get<wal::CreateTable>(entry));
      return;
    case WalEntryKind::CreateIndex: {
      auto& e = std::get<wal::CreateIndex>(entry);
      if (const auto m = wal_index_method(e.method)) statement_entries().replay_create_index(engine, e, *m);
      return;
    }
    case WalEntryKind::DropTable:
      statement_entries().replay_drop_table(engine, std::get<wal::DropTable>(entry));
      return;
    case WalEntryKind::DropIndex: {
      auto& e = std::get<wal::DropIndex>(entry);
      if (const auto m = wal_index_method(e.method)) statement_entries().replay_drop_index(engine, e, *m);
      return;
    }
    case WalEntryKind::AlterTable:
      statement_entries().replay_alter_table(engine, std::get<wal::AlterTable>(entry));
      return;
    case WalEntryKind::Update:
      statement_entries().replay_update(engine, std::get<wal::Update>(entry));
      return;
    case WalEntryKind::TxnBegin:
    case WalEntryKind::TxnEnd:
    case WalEntryKind::Unknown:
      return;
  }
}

// Applies `entry` as replay does: the flag first, then the entry.
void apply_counted(Engine& engine, WalEntry&& entry, bool& nodes_changed) {
  if (wal_entry_changes_nodes(entry.kind())) nodes_changed = true;
  apply_wal_entry(engine, std::move(entry));
}

}  // namespace

std::optional<uint8_t> wal_index_method(std::string_view name) noexcept {
  for (size_t i = 0; i < std::size(kIndexMethodNames); ++i) {
    if (kIndexMethodNames[i] == name) return static_cast<uint8_t>(i);
  }
  return std::nullopt;
}

bool wal_entry_changes_nodes(WalEntryKind kind) noexcept {
  return kind == WalEntryKind::Put || kind == WalEntryKind::Remove ||
         kind == WalEntryKind::PutVector || kind == WalEntryKind::Update;
}

void apply_wal_entry(Engine& engine, WalEntry&& entry) {
  try {
    apply(engine, entry);
  } catch (const Panic&) {
    throw;
  } catch (const std::exception&) {
    // A refused or failed entry is passed over; the log goes on.
  }
}

namespace {

// One run of frames of the log, read, then decoded (the entries decoded, the
// slugs of their puts hashed and their texts checked), then applied.
struct FrameRun {
  struct Decoded {
    WalEntry entry;
    uint64_t start = 0;  // where its frame begins
    uint64_t id = 0;  // a put's node
    std::optional<std::string> collection;  // a put's text as Engine::scan_logged found it
    bool decoded = false;
  };
  static constexpr size_t kFrames = 512;
  std::vector<Decoded> ahead = std::vector<Decoded>(kFrames);
  std::vector<std::string> payloads = std::vector<std::string>(kFrames);
  size_t n = 0;  // the frames to apply: those before the first that does not decode
  // The replay ends after this run: the reader met the end or a stop, a frame
  // did not decode, or the reading failed (`failure`, rethrown when the run's
  // turn to be applied comes, so that the runs before it are applied first).
  bool stop = false;
  bool damaged = false;      // the stop was a damaged or undecodable frame
  bool undecodable = false;  // a frame read whole did not decode; it starts at:
  uint64_t undecodable_start = 0;
  std::exception_ptr failure;
  // The reader's state after the run: what the replay's end reports.
  uint64_t frame_end = 0;
  bool read_failed = false;
};

// Reads the next run's frames. Only the reader and `run` are touched.
void read_frames(WalReader& reader, FrameRun& run) {
  run.n = 0;
  run.stop = run.damaged = run.undecodable = false;
  run.failure = nullptr;
  size_t n = 0;
  try {
    while (n < FrameRun::kFrames) {
      const WalFrameRead got = reader.next(&run.payloads[n]);
      if (got != WalFrameRead::Frame) {
        run.damaged = got == WalFrameRead::Damaged;
        run.stop = true;
        break;
      }
      run.ahead[n].start = reader.frame_start();
      ++n;
    }
  } catch (...) {
    run.failure = std::current_exception();
    run.stop = true;
  }
  run.n = n;
  run.frame_end = reader.frame_end();
  run.read_failed = reader.read_failed();
}

// Decodes a run read by read_frames. Touches only `run` and what
// Engine::id_of reads (fixed while the log replays), so runs decode beside
// each other and beside the replay of the runs before. A frame that does not
// decode ends the run before it, as a stop found while reading ends it after
// the frames read before.
void decode_run(const Engine& engine, bool binary, FrameRun& run) {
  size_t n = run.n;
  for (size_t k = 0; k < n; ++k) {
    FrameRun::Decoded& d = run.ahead[k];
    d.collection.reset();
    d.decoded = false;
    try {
      d.entry = decode_wal_record(run.payloads[k], binary);
    } catch (const IoError&) {
      run.damaged = true;
      run.undecodable = true;
      run.undecodable_start = d.start;
      run.stop = true;
      n = k;
      break;
    }
    d.decoded = true;
    if (const auto* put = std::get_if<wal::Put>(&d.entry)) {
      d.id = engine.id_of(put->slug);
      d.collection = Engine::scan_logged(put->payload);
    }
  }
  run.n = n;
}

// The puts of a log that holds mostly new nodes would grow the node map step
// by step, each step a fresh table to fault in and fill: from the first run,
// the puts to come are estimated from the log's length and announced, so
// that the map grows once. An estimate too high costs table space only.
void announce_puts(Engine& engine, const FrameRun& run, uint64_t read_from, uint64_t log_size) {
  const uint64_t read_to = run.frame_end;
  if (run.stop || read_to <= read_from || log_size <= read_to) return;
  size_t puts = 0;
  for (size_t k = 0; k < run.n; ++k) puts += std::holds_alternative<wal::Put>(run.ahead[k].entry);
  if (puts < run.n / 2) return;
  const double per_byte = static_cast<double>(puts) / static_cast<double>(read_to - read_from);
  const double rest = per_byte * static_cast<double>(log_size - read_to);
  constexpr double kMost = double{uint64_t{1} << 31};
  engine.expect_new_nodes(static_cast<size_t>(std::min(rest, kMost)) + puts);
}

// The replay of decoded runs, in log order, on one thread at a time.
class RunApplier {
 public:
  RunApplier(Engine& engine, std::optional<std::vector<WalEntry>>& open_group, bool& nodes_changed)
      : engine_(engine), open_group_(open_group), nodes_changed_(nodes_changed) {}

  // Applies the run's entries; true when the replay ends with it.
  bool apply(FrameRun& run) {
    if (run.failure) std::rethrow_exception(run.failure);
    // The node-map bucket of each put is asked for a few entries ahead (the
    // ids are random, so each insert would miss the cache otherwise), and
    // its text, which another thread decoded and the store compares with
    // the file's bytes or copies.
    constexpr size_t kAhead = 8;
    constexpr size_t kTextLines = 8;
    auto ask = [&](size_t k) {
      if (k >= run.n) return;
      const auto* put = std::get_if<wal::Put>(&run.ahead[k].entry);
      if (put == nullptr) return;
      engine_.prefetch_node(run.ahead[k].id);
      const size_t lines = std::min(kTextLines, (put->payload.size() + 63) / 64);
      for (size_t l = 0; l < lines; ++l) prefetch_line(put->payload.data() + 64 * l);
    };
    for (size_t k = 0; k < kAhead; ++k) ask(k);
    for (size_t k = 0; k < run.n; ++k) {
      ask(k + kAhead);
      apply(run.ahead[k]);
    }
    return run.stop;
  }
  // Where the unfinished transaction began, if one is open.
  uint64_t group_start() const { return group_start_; }

 private:
  void apply(FrameRun::Decoded& d) {
    WalEntry& entry = d.entry;
    switch (entry.kind()) {
      case WalEntryKind::Unknown:
        return;
      case WalEntryKind::TxnBegin:
        if (!open_group_) group_start_ = d.start;
        open_group_.emplace();
        return;
      case WalEntryKind::TxnEnd:
        if (open_group_) {
          std::vector<WalEntry> group = std::move(*open_group_);
          open_group_.reset();
          for (WalEntry& e : group) apply_counted(engine_, std::move(e), nodes_changed_);
        }
        return;
      default:
        if (open_group_) {
          open_group_->push_back(std::move(entry));
        } else if (d.collection) {
          // A put whose text the pass accepted: applied as apply_wal_entry would.
          nodes_changed_ = true;
          const auto& put = std::get<wal::Put>(entry);
          try {
            engine_.put_logged_scanned(put.slug, put.payload, d.id, *d.collection);
          } catch (const Panic&) {
            throw;
          } catch (const std::exception&) {
            // A refused or failed entry is passed over; the log goes on.
          }
        } else {
          apply_counted(engine_, std::move(entry), nodes_changed_);
        }
    }
  }

  Engine& engine_;
  std::optional<std::vector<WalEntry>>& open_group_;
  bool& nodes_changed_;
  // The first TxnBegin of the current run of open groups (a TxnBegin inside
  // an open group discards it, so everything from the first one on is
  // uncommitted).
  uint64_t group_start_ = 0;
};

}  // namespace

bool replay_wal(WalReader& reader, Engine& engine, std::optional<std::vector<WalEntry>>& open_group,
                bool& nodes_changed, std::optional<uint64_t>* keep_bytes, uint64_t log_size) {
  RunApplier applier(engine, open_group, nodes_changed);
  const bool binary = reader.binary();
  const uint64_t read_from = reader.frame_end();
  struct EndAnnouncement {
    Engine& engine;
    ~EndAnnouncement() { engine.expect_new_nodes(0); }
  } end_announcement{engine};
  bool first = true;
  // The run the replay ended with.
  FrameRun last;
  auto apply = [&](FrameRun& run) {
    if (first) announce_puts(engine, run, read_from, log_size);
    first = false;
    return applier.apply(run);
  };

  const unsigned threads = pool_threads(engine.scan_parallelism().threads);
  if (threads <= 1) {
    for (;;) {
      read_frames(reader, last);
      decode_run(engine, binary, last);
      if (apply(last)) break;
    }
  } else {
    // Runs are read in order on one thread at a time, decoded side by side
    // on the worker pool, and applied in order on one thread at a time, a
    // few runs in flight; nothing is read past a run that ends the replay,
    // and a run whose replay fails stops the reading and the decoding.
    const size_t in_flight = 2 * size_t{threads};
    // Every run is owned here, so that runs in flight when a replay fails are
    // freed too; a run is used again once applied.
    std::vector<std::unique_ptr<FrameRun>> owned;
    std::vector<FrameRun*> spare;
    std::mutex spare_lock;
    // Set by the reading when a run ends the replay; by the decoding when a
    // frame of a run does not decode, so that the reading stops soon. Runs
    // read behind the one that ends the replay are never applied.
    bool ended = false;
    std::atomic<bool> undecodable{false};
    bool done = false;
    // The pipeline hands each run from stage to stage, and each serial stage
    // from one run to the next, inside oneTBB: stated for ThreadSanitizer
    // through the run's address and the stage's.
    const char read_stage = 0;
    const char replay_stage = 0;
    const PoolHandOver hand_over;
    auto read = [&](tbb::flow_control& fc) -> FrameRun* {
      sync_acquire(&read_stage);
      struct StageEnd {
        const void* stage;
        ~StageEnd() { sync_release(stage); }
      } read_end{&read_stage};
      if (ended || undecodable.load(std::memory_order_relaxed)) {
        fc.stop();
        return nullptr;
      }
      FrameRun* run;
      {
        std::lock_guard<std::mutex> lock(spare_lock);
        if (spare.empty()) {
          owned.push_back(std::make_unique<FrameRun>());
          spare.push_back(owned.back().get());
        }
        run = spare.back();
        spare.pop_back();
      }
      read_frames(reader, *run);
      ended = run->stop;
      sync_release(run);
      return run;
    };
    auto decode = [&](FrameRun* run) {
      sync_acquire(run);
      decode_run(engine, binary, *run);
      if (run->undecodable) undecodable.store(true, std::memory_order_relaxed);
      sync_release(run);
      return run;
    };
    auto replay = [&](FrameRun* run) {
      sync_acquire(&replay_stage);
      sync_acquire(run);
      struct StageEnd {
        const void* stage;
        ~StageEnd() { sync_release(stage); }
      } replay_end{&replay_stage};
      if (!done && apply(*run)) {
        done = true;
        last = std::move(*run);
        return;
      }
      std::lock_guard<std::mutex> lock(spare_lock);
      spare.push_back(run);
    };
    tbb::task_arena arena(static_cast<int>(threads));
    arena.execute([&] {
      tbb::parallel_pipeline(in_flight,
                             tbb::make_filter<void, FrameRun*>(tbb::filter_mode::serial_in_order,
                                                               hand_over.task(read)) &
                                 tbb::make_filter<FrameRun*, FrameRun*>(tbb::filter_mode::parallel,
                                                                        hand_over.task(decode)) &
                                 tbb::make_filter<FrameRun*, void>(tbb::filter_mode::serial_in_order,
                                                                   hand_over.task(replay)));
    });
    hand_over.joined();
  }
  if (keep_bytes) {
    // A read that failed behind an undecodable frame was a read ahead: the
    // replay stopped at that frame all the same.
    if (last.read_failed && !last.undecodable) {
      keep_bytes->reset();
    } else {
      *keep_bytes = open_group        ? applier.group_start()
                    : last.undecodable ? last.undecodable_start
                                       : last.frame_end;
    }
  }
  return last.damaged;
}

WalReplayResult replay_wal_file(Engine& engine, const std::filesystem::path& wal_path) {
  WalReplayResult result;
  struct stat st {};
  if (::stat(wal_path.c_str(), &st) != 0) return result;
  result.found = true;

  // Replay must not log what it applies.
  std::unique_ptr<WalSink> detached = engine.take_wal();
  struct Restore {
    Engine& engine;
    std::unique_ptr<WalSink>& sink;
    ~Restore() {
      engine.set_replaying(false);
      if (sink) engine.set_wal(std::move(sink));
    }
  } restore{engine, detached};

  engine.set_replaying(true);
  WalReader reader = open_wal_reader(wal_path);
  reader.set_parallel_checks(engine.scan_parallelism().threads != 1);
  std::optional<std::vector<WalEntry>> open_group;
  // The replayed payloads reach payloads.bin in a few large writes.
  engine.hold_writes();
  try {
    result.damaged = replay_wal(reader, engine, open_group, result.nodes_changed, &result.keep_bytes,
                                reader.size_hint());
    result.read_failed = !result.keep_bytes;
  } catch (...) {
    try {
      engine.release_writes();
    } catch (const Panic&) {
      // the replay's own failure is the one reported
    }
    throw;
  }
  engine.release_writes();
  result.incomplete_txn = open_group.has_value();
  if (result.incomplete_txn) {
    std::fprintf(stderr,
                 "quvelon: WAL at `%s` had an incomplete transaction — discarded uncommitted "
                 "entries.\n",
                 wal_path.c_str());
  }
  engine.set_replaying(false);
  if (result.damaged) {
    std::fprintf(stderr,
                 "quvelon: WAL at `%s` had a corrupted frame — replayed up to last good entry. "
                 "Run compact() to clean up.\n",
                 wal_path.c_str());
  }
  return result;
}

namespace {

// The engine's side of its log sink: syncs wait while a bulk scope is open or
// the caller syncs its own batch, writes follow the engine's refusals, and a
// failed write poisons the engine. The engine owns the sink, so it outlives
// the policy.
class EngineWalPolicy final : public WalSyncPolicy {
 public:
  explicit EngineWalPolicy(Engine& engine) : engine_(engine) {}
  bool defer_sync() const override { return engine_.bulk_depth() != 0 || engine_.skip_log_sync(); }
  void check_writable() const override { engine_.check_writable(); }
  void on_failure() noexcept override { engine_.poison(); }

 private:
  Engine& engine_;
};

}  // namespace

void open_wal_for_append(Engine& engine, const std::filesystem::path& wal_path, bool request_binary,
                         std::optional<uint64_t> keep_bytes) {
  WalWriter writer = WalWriter::open(wal_path, request_binary, keep_bytes);
  const bool binary = writer.binary();
  engine.set_wal(
      std::make_unique<FileWalSink>(std::move(writer), std::make_unique<EngineWalPolicy>(engine)));
  engine.set_wal_format(binary ? 1 : 0);
}

}  // namespace quvelon
