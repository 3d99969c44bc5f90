// The default appends of a sink: a sink that does not record an entry kind
// refuses it with a Panic, as a failed write of the log does, so a write that
// cannot be logged never changes memory.
#include "storage/wal_sink.h"

#include <string>

#include "util/io_error.h"

namespace quvelon {

namespace {

// `what` is a plural noun that ends the sentence: "schemas" gives "this log cannot record
// schemas". Being noreturn, it can be the whole body of an append.
[[noreturn]] void cannot_log(const char* what) {
  throw Panic(std::string("quvelon: WAL write failed — this log cannot record ") + what);
}

// Shared by the five edge appends. Its text has no "WAL write failed" part, unlike the one
// `cannot_log` builds.
[[noreturn]] void no_edge_log() { throw Panic("quvelon: this log cannot record edge writes"); }

}  // namespace

void WalSink::append_link(std::string_view, std::string_view, std::string_view) { no_edge_log(); }
void WalSink::append_link_meta(std::string_view, std::string_view, std::string_view,
                               std::string_view) {
  no_edge_log();
}
void WalSink::append_unlink(std::string_view, std::string_view, std::string_view) { no_edge_log(); }
void WalSink::append_unlink_where(std::string_view, std::string_view, std::string_view,
                                  std::string_view) {
  no_edge_log();
}
void WalSink::append_update_edge(std::string_view, std::string_view, std::string_view,
                                 std::string_view, std::string_view) {
  no_edge_log();
}

void WalSink::append_put_vector(std::string_view, std::string_view, std::span<const float>) {
  throw Panic("quvelon: WAL write failed — this log cannot record vector writes");
}

// The opening and closing brackets refuse separately but with one text, so the message does not
// tell which call failed.
void WalSink::append_txn_begin() { cannot_log("transactions"); }
void WalSink::append_txn_end() { cannot_log("transactions"); }
void WalSink::append_create_table(std::string_view, std::string_view) { cannot_log("schemas"); }
void WalSink::append_drop_table(std::string_view) { cannot_log("schemas"); }
void WalSink::append_create_index(std::string_view, std::string_view,
                                  std::span<const std::string>) {
  cannot_log("indexes");
}
void WalSink::append_drop_index(std::string_view, std::string_view, std::string_view) {
  cannot_log("indexes");
}
void WalSink::append_alter_table(std::string_view, std::string_view) { cannot_log("schemas"); }
// The arguments are never looked at, so even an update with empty texts is refused.
void WalSink::append_update(std::string_view, std::string_view, int64_t) {
  cannot_log("updates");
}

// Says "fsync" where the appends say "write", which keeps a refused sync distinguishable from a
// refused entry.
void WalSink::sync() { throw Panic("quvelon: WAL fsync failed — this log cannot sync"); }

void WalSink::append(const WalEntry&) {
  throw Panic("quvelon: WAL write failed — this log cannot record statement entries");
}

// The caller's `failure_text` leads the message, as the header promises for a failed batch: "X"
// gives "X: this log cannot record batches". An empty batch throws too, since the span is not
// examined.
void WalSink::append_batch(std::span<const WalEntry>, std::string_view failure_text) {
  throw Panic(std::string(failure_text) + ": this log cannot record batches");
}

}  // namespace quvelon
