// Replaying `wal.log` into an engine at open, and opening the log for
// appending afterwards.
//
// For the opener of a database directory (engine/open*.cpp), the whole road is
// two calls, after the snapshot and the data files are loaded:
//
//   const std::filesystem::path log = *engine.directory() / kWalFileName;
//   const WalReplayResult r = replay_wal_file(engine, log);  // steps 1-8
//   if (!read_only) open_wal_for_append(engine, log, /*request_binary=*/true, r.keep_bytes);
//   // then: rebuild the spatial grid; when r.nodes_changed, rebuild the
//   // BM25, GIN, HNSW and search indexes (replay left their upkeep out).
//
// `replay_wal_file` does nothing when the file is missing; otherwise it sets
// `engine.replaying()`, applies the log, prints the two warnings to standard
// error, and clears the flag. Only an error opening the log throws (IoError);
// damaged frames and entries that fail to apply do not. It never writes to
// the file. The engine must have no log sink installed while it runs.
//
// `open_wal_for_append` opens the log (creating it with the requested
// encoding when missing or empty), cuts it back to `keep_bytes` first so that
// new entries never land behind a damaged frame or inside a transaction that
// replay found unfinished (both would hide them from the next replay),
// installs a `FileWalSink` as `engine.wal()` and sets `engine.wal_format()` from
// the file. Compaction reopens a fresh log the same way, with no
// `keep_bytes`, after moving the old one aside.
//
// Entries whose operations belong to the statement executor (tables, indexes,
// ALTER TABLE, logical UPDATE) are applied through the `replay_*` functions
// below (exec/wal_apply_statements.cpp), over that executor's unlogged
// operations.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "storage/wal_entry.h"
#include "storage/wal_file.h"

namespace quvelon {

class Engine;

struct WalReplayResult {
  bool found = false;           // the log existed and was read
  bool damaged = false;         // stopped at a frame that could not be read, checked or decoded
  bool incomplete_txn = false;  // a TxnBegin without its TxnEnd when the replay stopped
  bool nodes_changed = false;   // a Put, Remove, PutVector or Update entry was applied
  // The length of the prefix of the log that the next replay must read as
  // this one did: the end of the last frame applied or skipped, or the start
  // of the unfinished transaction. Everything behind it is unreadable or
  // uncommitted. None when the log is missing, or when reading the file
  // itself failed (its tail may be sound and must not be cut).
  std::optional<uint64_t> keep_bytes;
  // Reading the file itself failed before its end: entries behind the
  // failure may exist that this replay did not apply.
  bool read_failed = false;
};

// Opener steps 1 to 8 (see above).
WalReplayResult replay_wal_file(Engine& engine, const std::filesystem::path& wal_path);

// Opens the log for appending and installs the sink (see above). Throws
// IoError.
void open_wal_for_append(Engine& engine, const std::filesystem::path& wal_path,
                         bool request_binary, std::optional<uint64_t> keep_bytes = std::nullopt);

// The replay loop itself: reads frames until the end of the log (returns
// false) or a damaged frame (returns true), grouping the entries between
// TxnBegin and TxnEnd in `open_group` and applying committed ones.
// `nodes_changed` is set before an entry that changes nodes or vectors is
// applied. `keep_bytes` receives WalReplayResult::keep_bytes. `log_size`,
// the file's length when known, only sizes the node map ahead.
bool replay_wal(WalReader& reader, Engine& engine, std::optional<std::vector<WalEntry>>& open_group,
                bool& nodes_changed, std::optional<uint64_t>* keep_bytes = nullptr,
                uint64_t log_size = 0);

// Applies one entry without logging it; every error of the operation called
// is dropped (a Panic still propagates).
void apply_wal_entry(Engine& engine, WalEntry&& entry);

// Whether applying an entry of this kind changes nodes or vectors.
bool wal_entry_changes_nodes(WalEntryKind kind) noexcept;

// The eight index method names log entries carry, in the pinned order of the
// index methods (btree 0 ... search 7); nothing for any other text (compared
// exactly, case-sensitively).
std::optional<uint8_t> wal_index_method(std::string_view name) noexcept;

// The statement entries (schemas, indexes, updates) are applied by the
// statement layer (engine/statement_entries.h); apply_wal_entry drops their
// errors.

}  // namespace quvelon
