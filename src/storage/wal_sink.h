// Where the write path hands its log entries.
//
// The write-ahead log implements it over `wal.log` (`FileWalSink`,
// wal_file.h); an engine without a log (in memory, read-only, replaying) has
// none and logs nothing. A failed append throws Panic.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quvelon {

struct WalEntry;  // storage/wal_entry.h

class WalSink {
 public:
  virtual ~WalSink() = default;
  virtual void append_put(std::string_view slug, std::string_view payload) = 0;
  virtual void append_remove(std::string_view slug) = 0;
  // The edge writes, their texts exactly as the caller gave them. A sink that
  // cannot record edges aborts rather than let an acknowledged write go
  // unlogged.
  virtual void append_link(std::string_view from, std::string_view to,
                           std::string_view edge_type);
  virtual void append_link_meta(std::string_view from, std::string_view to,
                                std::string_view edge_type, std::string_view meta);
  virtual void append_unlink(std::string_view from, std::string_view to,
                             std::string_view edge_type);
  virtual void append_unlink_where(std::string_view from, std::string_view to,
                                   std::string_view edge_type, std::string_view props);
  virtual void append_update_edge(std::string_view from, std::string_view to,
                                  std::string_view edge_type, std::string_view props,
                                  std::string_view sets);
  // A vector write ("put_vector"): the key exactly as given, the field, the
  // f32 components. The default aborts, as the edge appends do.
  virtual void append_put_vector(std::string_view slug, std::string_view field,
                                 std::span<const float> data);
  // The statement entries: transaction brackets, schema and index changes,
  // and the logical form of an UPDATE. Their texts are stored as given. The
  // defaults abort, as the edge appends do.
  virtual void append_txn_begin();
  virtual void append_txn_end();
  virtual void append_create_table(std::string_view collection, std::string_view schema_json);
  virtual void append_drop_table(std::string_view collection);
  virtual void append_create_index(std::string_view collection, std::string_view method,
                                   std::span<const std::string> fields);
  virtual void append_drop_index(std::string_view collection, std::string_view method,
                                 std::string_view field);
  virtual void append_alter_table(std::string_view collection, std::string_view op_json);
  virtual void append_update(std::string_view steps_json, std::string_view updates_json,
                             int64_t now_ms);
  // Writes out the buffer and syncs the file to disk. A failure throws Panic
  // ("quvelon: WAL fsync failed — disk error" and the system's error). A
  // sink that cannot sync aborts rather than report a batch as durable.
  virtual void sync();
  // Any entry, in the encoding of the log: the statement executor's road
  // (TxnBegin/TxnEnd, the DDL entries, Update). Forced to disk as the
  // specific appends are. The default aborts, as the edge appends do.
  virtual void append(const WalEntry& entry);
  // Several entries framed and written in one go, then forced to disk once
  // unless a bulk scope is open (as a single append is). A failure throws
  // Panic with `failure_text`, ": " and the system's error, and takes the
  // whole batch back.
  virtual void append_batch(std::span<const WalEntry> entries, std::string_view failure_text);
  // One engine call writing many entries: between `hold_writes` and the
  // matching `release_writes` (scopes nest) appended frames may gather in
  // memory and reach the file in a few large writes. The outermost release
  // writes the rest; it throws Panic as a failed append does, and after an
  // earlier failure of the log or of the engine it drops what is gathered
  // instead (none of it was acknowledged). A sync writes out everything
  // gathered first, so a held frame is never reported durable before it is
  // on disk. Sinks without a buffer ignore both.
  virtual void hold_writes() noexcept {}
  virtual void release_writes() {}
  // Where the next entry begins, for `take_back`; sinks without a file
  // answer 0.
  virtual uint64_t mark() const { return 0; }
  // After a failure: drops every entry from `mark` on, gathered or written
  // (the file cut back there). A failed cut is dropped: the entries may stay
  // in the file, and the sink refuses every later write all the same.
  virtual void take_back(uint64_t /*mark*/) noexcept {}
};

}  // namespace quvelon
