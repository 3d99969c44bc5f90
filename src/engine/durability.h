// Durability: the part of the engine that keeps its writes durable: the
// directory path with the held `db.lock`, the log sink the write path logs
// through, how the log is written and synced, the flags that say whether a
// write may go on (poisoned, read-only, open bulk scopes, the log's replay),
// and the settings of the automatic compaction.
//
// `Engine` derives from it first, so it is made first and destroyed last:
// the lock is released only after the payload store and the log have
// written what they still hold (the engine drops its log sink itself, ahead
// of its other state, so that the log closes before the payload store). Its
// state is its own: the engine reads and changes it through the methods
// below, and a batch call taken back leaves it as it is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "engine/files/directory_lock.h"
#include "storage/wal_sink.h"

namespace quvelon {

class Engine;

class Durability {
 public:
  // ---- the directory ---------------------------------------------------

  // The directory of the database; none in memory or on an object store.
  const std::optional<std::filesystem::path>& directory() const { return directory_; }
  // An open hands over the directory and its held `db.lock` (closed, and so
  // released, with the engine); tests set a directory alone.
  void set_directory(std::filesystem::path path) { directory_ = std::move(path); }
  void set_directory_lock(DirectoryLock lock) { directory_lock_ = std::move(lock); }

  // ---- the log ---------------------------------------------------------

  // The log sink; null in memory, read-only, or while replaying. Statements
  // log their own entries through it.
  WalSink* wal() { return wal_.get(); }
  const WalSink* wal() const { return wal_.get(); }
  // Installs the log sink (null: none), and takes it away.
  void set_wal(std::unique_ptr<WalSink> sink) { wal_ = std::move(sink); }
  std::unique_ptr<WalSink> take_wal() { return std::move(wal_); }
  // Where the log's next entry begins (0 without a log).
  uint64_t log_mark() const { return wal_ ? wal_->mark() : 0; }

  // No disk sync after each log append (the open's `sync_deferred`).
  bool skip_log_sync() const { return skip_log_sync_ != 0; }
  // WalMode: 0 physical, 1 logical (SET WAL_MODE).
  uint8_t wal_mode() const { return wal_mode_; }
  void set_wal_mode(uint8_t mode) noexcept { wal_mode_ = mode; }
  // WalFormat of the log compaction starts (SET WAL_FORMAT; the open sets
  // it from the log it found).
  uint8_t wal_format() const { return wal_format_; }
  void set_wal_format(uint8_t format) noexcept { wal_format_ = format; }
  // WalSync (SET WAL_SYNC), kept for the log writer.
  uint8_t wal_sync() const { return wal_sync_; }
  void set_wal_sync(uint8_t sync) noexcept { wal_sync_ = sync; }

  // ---- whether a write may go on ----------------------------------------

  // Set when a write or sync of a durable file of the write path (the log,
  // the payload file) failed: the state of those files is unknown, so every
  // later write, compaction included, is refused until the database is
  // opened again. Cleared only with the engine.
  bool poisoned() const { return poisoned_ != 0; }
  void poison() noexcept { poisoned_ = 1; }
  // Throws Panic when the engine is poisoned.
  void check_writable() const;

  // A read-only directory open or an S3 open: every write is refused
  // (`Engine::refuse_if_read_only`), and nothing is written to a file.
  bool read_only() const { return read_only_ != 0; }
  void mark_read_only() noexcept { read_only_ = 1; }

  // True while the log is replayed at open: writes are not refused as
  // read-only, and the upkeep a replay rebuilds at its end is skipped.
  bool replaying() const { return replaying_ != 0; }
  void set_replaying(bool on) noexcept { replaying_ = on ? 1 : 0; }

  // Open bulk scopes (DB.begin_bulk, put_many, link_many, COMMIT, the batch
  // frames of statements), nested: while any is open, appends are not forced
  // to disk and the after-write step does nothing (so no automatic compaction
  // runs inside a COMMIT).
  uint32_t bulk_depth() const { return bulk_; }
  // `DB.begin_bulk`: opens one scope.
  void begin_bulk() { ++bulk_; }
  // Closes one scope without the sync: the way out after a Panic, when the
  // log can take nothing more.
  void leave_bulk() noexcept {
    if (bulk_ > 0) --bulk_;
  }

  // ---- the automatic compaction -----------------------------------------

  // The automatic compaction check of `Engine::after_write`: with mode 2,
  // every kCompactCheckEvery after-write steps it compacts a directory whose
  // log exceeds `wal_compact_bytes`, or a paged engine whose overlay holds
  // `overlay_compact_count` nodes. Set by `Engine::apply_options`.
  uint64_t wal_compact_bytes() const { return wal_compact_bytes_; }
  uint64_t overlay_compact_count() const { return overlay_compact_count_; }
  uint8_t auto_compaction_mode() const { return auto_compaction_mode_; }
  // 1: compact when dropped if the log is large (`compact_on_close_now`).
  uint8_t compact_on_close() const { return compact_on_close_; }
  // True while a compaction started by the automatic check runs.
  bool compacting() const { return compacting_ != 0; }
  // After-write steps counted since the last check.
  uint64_t write_counter() const { return write_counter_; }
  // Tests: moves the count, to reach the next check in a few steps.
  void set_write_counter_for_testing(uint64_t n) noexcept { write_counter_ = n; }
  // Replaces the compaction that the automatic check runs (none:
  // `compact()`); tests observe the check through it.
  using AutoCompact = void (*)(Engine&);
  void set_auto_compact_for_testing(AutoCompact fn) noexcept { auto_compact_ = fn; }

 protected:
  Durability() = default;
  ~Durability() = default;

  // The options of an open (`Engine::apply_options`).
  void set_log_options(bool skip_log_sync, bool read_only) noexcept {
    skip_log_sync_ = skip_log_sync ? 1 : 0;
    read_only_ = read_only ? 1 : 0;
  }
  void set_compaction_options(uint64_t wal_compact_bytes, uint64_t overlay_compact_count,
                              uint8_t auto_compaction_mode, uint8_t compact_on_close) noexcept {
    wal_compact_bytes_ = wal_compact_bytes;
    overlay_compact_count_ = overlay_compact_count;
    auto_compaction_mode_ = auto_compaction_mode;
    compact_on_close_ = compact_on_close;
  }
  // Counts one after-write step and answers whether the automatic check is
  // due now: automatic compaction is on, no bulk scope is open, no automatic
  // compaction runs, and kCompactCheckEvery steps have passed since the last
  // check (whose count it then restarts).
  bool compaction_check_due() noexcept;
  // Marks the automatic compaction running (`compacting`).
  void set_compacting(bool on) noexcept { compacting_ = on ? 1 : 0; }
  // The compaction the test hook installed, or null.
  AutoCompact auto_compact() const { return auto_compact_; }

 private:
  // Declared first, destroyed last: see the header comment.
  DirectoryLock directory_lock_;
  std::optional<std::filesystem::path> directory_;

  std::unique_ptr<WalSink> wal_;
  uint8_t skip_log_sync_ = 0;
  uint8_t wal_mode_ = 0;
  uint8_t wal_format_ = 0;
  uint8_t wal_sync_ = 0;

  uint8_t poisoned_ = 0;
  uint8_t read_only_ = 0;
  uint8_t replaying_ = 0;
  uint32_t bulk_ = 0;

  uint64_t wal_compact_bytes_ = 64ull << 20;
  uint64_t overlay_compact_count_ = 200000;
  uint8_t auto_compaction_mode_ = 0;
  uint8_t compact_on_close_ = 0;
  uint8_t compacting_ = 0;
  uint64_t write_counter_ = 0;
  AutoCompact auto_compact_ = nullptr;
};

}  // namespace quvelon
