// Replay of `wal.log` at open (wal_replay.h).
#include "engine/wal_replay.h"

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <utility>

#include "engine/engine.h"
#include "util/json/error.h"
#include "util/json/value.h"
#include "util/seahash.h"

#include "oneapi/tbb/blocked_range.h"
#include "oneapi/tbb/parallel_for.h"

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
      replay_create_table(engine, std::get<wal::CreateTable>(entry));
      return;
    case WalEntryKind::CreateIndex: {
      auto& e = std::get<wal::CreateIndex>(entry);
      if (const auto m = wal_index_method(e.method)) replay_create_index(engine, e, *m);
      return;
    }
    case WalEntryKind::DropTable:
      replay_drop_table(engine, std::get<wal::DropTable>(entry));
      return;
    case WalEntryKind::DropIndex: {
      auto& e = std::get<wal::DropIndex>(entry);
      if (const auto m = wal_index_method(e.method)) replay_drop_index(engine, e, *m);
      return;
    }
    case WalEntryKind::AlterTable:
      replay_alter_table(engine, std::get<wal::AlterTable>(entry));
      return;
    case WalEntryKind::Update:
      replay_update(engine, std::get<wal::Update>(entry));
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

bool replay_wal(WalReader& reader, Engine& engine, std::optional<std::vector<WalEntry>>& open_group,
                bool& nodes_changed, std::optional<uint64_t>* keep_bytes) {
  // Where the unfinished transaction began, if one is open: the first
  // TxnBegin of the current run of open groups (a TxnBegin inside an open
  // group discards it, so everything from the first one on is uncommitted).
  uint64_t group_start = 0;
  bool damaged = false;
  // Set when the last frame read whole does not decode: it is cut like a
  // frame that fails its checksum, or entries written behind it would be
  // hidden from the next replay.
  bool undecodable = false;
  // Frames are read a run at a time before any of them is applied; their
  // entries are decoded, the slugs of their puts hashed and their texts
  // checked on the worker pool, and the node-map buckets of the puts are
  // asked for ahead (each insert would miss the cache otherwise). A frame
  // that does not decode ends the run before it, as a stop found while
  // reading ends it after the frames read before.
  struct Decoded {
    WalEntry entry;
    uint64_t start;  // where its frame begins
    uint64_t id = 0;  // a put's node
    std::optional<std::string> collection;  // a put's text as Engine::scan_logged found it
    bool decoded = false;
  };
  constexpr size_t kReadAhead = 512;
  const bool parallel = engine.scan_parallelism().threads != 1;
  std::vector<Decoded> ahead(kReadAhead);
  std::vector<std::string> payloads(kReadAhead);
  const bool binary = reader.binary();
  uint64_t undecodable_start = 0;
  for (bool stop = false; !stop;) {
    size_t n = 0;
    while (n < kReadAhead) {
      const WalFrameRead got = reader.next(&payloads[n]);
      if (got != WalFrameRead::Frame) {
        damaged = got == WalFrameRead::Damaged;
        stop = true;
        break;
      }
      ahead[n].start = reader.frame_start();
      ++n;
    }
    auto decode = [&](size_t begin, size_t end) {
      for (size_t k = begin; k < end; ++k) {
        Decoded& d = ahead[k];
        d.collection.reset();
        d.decoded = false;
        try {
          d.entry = decode_wal_record(payloads[k], binary);
        } catch (const IoError&) {
          continue;
        }
        d.decoded = true;
        if (const auto* put = std::get_if<wal::Put>(&d.entry)) {
          d.id = engine.id_of(put->slug);
          d.collection = Engine::scan_logged(put->payload);
        }
      }
    };
    if (parallel && n >= 64) {
      tbb::parallel_for(tbb::blocked_range<size_t>(0, n, 32),
                        [&](const tbb::blocked_range<size_t>& r) { decode(r.begin(), r.end()); });
    } else {
      decode(0, n);
    }
    for (size_t k = 0; k < n; ++k) {
      if (!ahead[k].decoded) {
        damaged = true;
        undecodable = true;
        undecodable_start = ahead[k].start;
        stop = true;
        n = k;
        break;
      }
    }
    for (size_t k = 0; k < n; ++k)
      if (std::holds_alternative<wal::Put>(ahead[k].entry)) engine.prefetch_node(ahead[k].id);
    for (size_t k = 0; k < n; ++k) {
      Decoded& d = ahead[k];
      WalEntry& entry = d.entry;
      switch (entry.kind()) {
        case WalEntryKind::Unknown:
          break;
        case WalEntryKind::TxnBegin:
          if (!open_group) group_start = d.start;
          open_group.emplace();
          break;
        case WalEntryKind::TxnEnd:
          if (open_group) {
            std::vector<WalEntry> group = std::move(*open_group);
            open_group.reset();
            for (WalEntry& e : group) apply_counted(engine, std::move(e), nodes_changed);
          }
          break;
        default:
          if (open_group) {
            open_group->push_back(std::move(entry));
          } else if (d.collection) {
            // A put whose text the pass accepted: applied as apply_wal_entry would.
            nodes_changed = true;
            const auto& put = std::get<wal::Put>(entry);
            try {
              engine.put_logged_scanned(put.slug, put.payload, d.id, *d.collection);
            } catch (const Panic&) {
              throw;
            } catch (const std::exception&) {
              // A refused or failed entry is passed over; the log goes on.
            }
          } else {
            apply_counted(engine, std::move(entry), nodes_changed);
          }
      }
    }
  }
  if (keep_bytes) {
    // A read that failed behind an undecodable frame was a read ahead: the
    // replay stopped at that frame all the same.
    if (reader.read_failed() && !undecodable) {
      keep_bytes->reset();
    } else {
      *keep_bytes = open_group    ? group_start
                    : undecodable ? undecodable_start
                                  : reader.frame_end();
    }
  }
  return damaged;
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
    result.damaged = replay_wal(reader, engine, open_group, result.nodes_changed, &result.keep_bytes);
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
