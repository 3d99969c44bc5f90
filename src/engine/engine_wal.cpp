// The engine's side of the write-ahead log: logging a whole entry and the
// after-write step with its automatic compaction check.
#include <utility>

#include "engine/engine.h"
#include "storage/wal_entry.h"
#include "storage/wal_file.h"
#include "storage/wal_format.h"
#include "util/interrupt.h"

namespace quvelon {

namespace {

// How many counted after-write steps pass between two compaction checks.
constexpr uint64_t kCompactCheckEvery = 64;

}  // namespace

void Engine::wal_append(const WalEntry& entry) {
  if (wal_) wal_->append(entry);
}

void Engine::check_writable() const {
  if (poisoned_) {
    // The prefix is the one every refusal of a poisoned log carries.
    throw Panic("quvelon: WAL write failed — disk error: an earlier write or sync of the "
                "database files failed, so their state is unknown; open the database again");
  }
}

void Engine::close_bulk() {
  leave_bulk();
  if (bulk_ == 0) sync_wal();
}

void Engine::end_bulk() {
  close_bulk();
  after_write();
}

void Engine::after_write() {
  // The write is made: what follows it (views, automatic compaction) runs to its end.
  const InterruptShield shield;
  if (!bulk_ && !listeners_.empty() && !change_set_.empty()) {
    const ChangeSet changes = std::exchange(change_set_, ChangeSet{});
    for (const auto& listener : listeners_) listener->on_changes(changes);
  }
  if (auto_compaction_mode_ != 2 || bulk_ || compacting_) return;
  // Steps are counted, not entries: a whole batch counts once.
  if (++write_counter_ < kCompactCheckEvery) return;
  write_counter_ = 0;
  if (!directory_) return;

  bool compact_now = false;
  // Where the log's frames end: every append has reached the file by now,
  // and the zero space its writer keeps ahead of them holds nothing. A size
  // that cannot be read leaves only the paged test.
  const std::optional<uint64_t> log_size = wal_log_size(wal_.get(), *directory_ / kWalFileName);
  if (log_size && *log_size > wal_compact_bytes_) {
    compact_now = true;
  } else if (paged_topology_ && node_count() >= overlay_compact_count_) {
    compact_now = true;
  }
  if (!compact_now) return;

  compacting_ = 1;
  try {
    if (auto_compact_) {
      auto_compact_(*this);
    } else {
      compact();
    }
  } catch (const Panic&) {
    compacting_ = 0;
    throw;  // a failed log write is never dropped
  } catch (const std::exception&) {
    // The automatic compaction drops its errors; the next check is 64 steps away.
  }
  compacting_ = 0;
}

}  // namespace quvelon
