// The engine's side of the write-ahead log: logging a whole entry and the
// after-write step with its automatic compaction check.
#include <utility>

#include "engine/engine.h"
#include "storage/wal_entry.h"
#include "storage/wal_file.h"
#include "storage/wal_format.h"
#include "util/interrupt.h"

namespace quvelon {

void Engine::wal_append(const WalEntry& entry) {
  if (WalSink* sink = wal()) sink->append(entry);
}

void Engine::close_bulk() {
  leave_bulk();
  if (bulk_depth() == 0) sync_wal();
}

void Engine::end_bulk() {
  close_bulk();
  after_write();
}

void Engine::after_write() {
  // The write is made: what follows it (views, automatic compaction) runs to its end.
  const InterruptShield shield;
  if (bulk_depth() == 0 && !listeners_.empty() && !change_set_.empty()) {
    const ChangeSet changes = std::exchange(change_set_, ChangeSet{});
    for (const auto& listener : listeners_) listener->on_changes(changes);
  }
  // Steps are counted, not entries: a whole batch counts once.
  if (!compaction_check_due()) return;
  if (!directory()) return;

  bool compact_now = false;
  // Where the log's frames end: every append has reached the file by now,
  // and the zero space its writer keeps ahead of them holds nothing. A size
  // that cannot be read leaves only the paged test.
  const std::optional<uint64_t> log_size = wal_log_size(wal(), *directory() / kWalFileName);
  if (log_size && *log_size > wal_compact_bytes()) {
    compact_now = true;
  } else if (paged_topology_ && node_count() >= overlay_compact_count()) {
    compact_now = true;
  }
  if (!compact_now) return;

  set_compacting(true);
  try {
    if (const AutoCompact hook = auto_compact()) {
      hook(*this);
    } else {
      compact();
    }
  } catch (const Panic&) {
    set_compacting(false);
    throw;  // a failed log write is never dropped
  } catch (const std::exception&) {
    // The automatic compaction drops its errors; the next check is 64 steps away.
  }
  set_compacting(false);
}

}  // namespace quvelon
