// Compaction: folds the write-ahead log of a database directory into its
// files and starts a fresh log.
//
// Order (each file through a temporary file, a flush to disk and a rename):
//   1. nothing without a directory, or for a read-only engine
//   2. payloads: the field table copies, then `payloads.bin` rewritten with
//      the live payloads back to back, the node records moved to them
//   3. `snapshot.json.tmp` written and forced to disk
//   4. the log writer closed, `wal.log` moved to `wal.old`
//   5. `snapshot.json.tmp` renamed over `snapshot.json`
//   6. a new `wal.log` in the engine's `wal_format`, `wal.old` deleted
//   7. memory trim
// The snapshot replaces the log's entries, so the two must change together:
// were the new snapshot in place beside the old log, the next open would
// replay entries the snapshot already holds (a plain link twice is two
// edges). Moving the log aside before the snapshot's rename makes the rename
// the one point of change, and the open tells the two sides of it apart by
// whether `snapshot.json.tmp` is still there (`settle_interrupted_compaction`,
// engine/open.cpp): with it, `wal.old` is the current log; without it,
// `wal.old` is folded into the snapshot and goes.
//
// The snapshot carries the nodes and edges inline: the topology and field
// index file writers are called from here once they exist, and only a
// snapshot written after them may say that the topology is in files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "engine/engine.h"
#include "engine/snapshot_file.h"
#include "records/snapshot.h"
#include "storage/durable_file.h"
#include "storage/qvbin_format.h"
#include "storage/wal_format.h"
#include "storage/wal_replay.h"
#include "util/coding.h"
#include "util/crc32.h"

namespace quvelon {

namespace {

constexpr char kPayloadFileName[] = "payloads.bin";
constexpr char kPayloadTmpName[] = "payloads.bin.tmp";
constexpr char kWalOldName[] = "wal.old";

std::string encode_field_table(const FieldTable& table) {
  std::string body;
  put_varint(body, table.names.size());
  for (const std::string& name : table.names) {
    put_varint(body, name.size());
    body.append(name);
  }
  std::string out(qvbin::kFieldTableMagic);
  put_u8(out, qvbin::kFieldTableVersion);
  put_u32(out, crc32(body));
  out.append(body);
  return out;
}

}  // namespace

bool Engine::set_payload_location(uint64_t id, PayloadLocation where) {
  NodeSlot* s = node_map_.find(id);
  if (!s) return false;
  s->payload_offset = where.offset;
  s->payload_len = where.length;
  return true;
}

void Engine::rewrite_payloads() {
  // Every live payload as JSON text, back to back, in node map order.
  std::vector<std::pair<uint64_t, PayloadLocation>> moved;
  moved.reserve(node_count());
  std::string out;
  std::string scratch;
  for_each_node([&](uint64_t id, const NodeData& d) {
    const std::optional<std::string_view> text = node_json_view(d.payload_offset, d.payload_len, scratch);
    // A payload that cannot be read keeps its old place, which the rewrite
    // does not preserve: it reads as "no payload" afterwards, as it did.
    if (!text) return;
    moved.emplace_back(id, PayloadLocation{out.size(), static_cast<uint32_t>(text->size())});
    out.append(*text);
  });

  if (payload_store.kind() == PayloadStore::Kind::Memory) {
    PayloadStore fresh;
    fresh.persist_field_table = payload_store.persist_field_table;
    if (!out.empty()) fresh.append(out);
    payload_store = std::move(fresh);
    for (const auto& [id, where] : moved) set_payload_location(id, where);
    return;
  }

  const std::filesystem::path dir = *directory;
  if (payload_store.persist_field_table && !field_table.empty()) {
    const std::string bytes = encode_field_table(field_table);
    for (std::string_view name : qvbin::kFieldTableCopies) write_db_file(dir, name, bytes);
  }
  replace_file_durably(dir / kPayloadFileName, dir / kPayloadTmpName, {out});
  // The new file is opened before any record moves: when the open fails, the
  // old store keeps its descriptor to the old bytes and every record still
  // points into them.
  PayloadStore fresh = PayloadStore::open_file(dir / kPayloadFileName);
  fresh.persist_field_table = payload_store.persist_field_table;
  for (const auto& [id, where] : moved) set_payload_location(id, where);
  payload_store = std::move(fresh);
}

namespace {

// The sink of an engine whose log could not be reopened after a failed
// rotation: every logged write aborts, so nothing is acknowledged unlogged.
class LostWalSink final : public WalSink {
 public:
  [[noreturn]] static void fail() { throw Panic("quvelon: WAL write failed \u2014 disk error: the log could not be reopened"); }
  void append_put(std::string_view, std::string_view) override { fail(); }
  void append_remove(std::string_view) override { fail(); }
  void append_link(std::string_view, std::string_view, std::string_view) override { fail(); }
  void append_link_meta(std::string_view, std::string_view, std::string_view, std::string_view) override {
    fail();
  }
  void append_unlink(std::string_view, std::string_view, std::string_view) override { fail(); }
  void append_unlink_where(std::string_view, std::string_view, std::string_view, std::string_view) override {
    fail();
  }
  void append_update_edge(std::string_view, std::string_view, std::string_view, std::string_view,
                          std::string_view) override {
    fail();
  }
  void append_put_vector(std::string_view, std::string_view, std::span<const float>) override { fail(); }
  void append(const WalEntry&) override { fail(); }
  void append_batch(std::span<const WalEntry>, std::string_view) override { fail(); }
  void sync() override { fail(); }
};

}  // namespace

void Engine::reopen_log_after_failure() noexcept {
  const std::filesystem::path dir = *directory;
  const std::filesystem::path log = dir / std::string(kWalFileName);
  const std::filesystem::path old = dir / kWalOldName;
  std::error_code ec;
  try {
    if (!std::filesystem::exists(log, ec) && std::filesystem::exists(old, ec)) rename_durably(old, log);
    open_wal_for_append(*this, log, wal_format != 0);
  } catch (...) {
    // Without a log no write may be acknowledged.
    wal = std::make_unique<LostWalSink>();
  }
}

void Engine::compact() {
  if (!directory || read_only) return;
  const std::filesystem::path dir = *directory;
  const std::filesystem::path log = dir / std::string(kWalFileName);
  const std::filesystem::path old = dir / kWalOldName;
  std::error_code ec;

  rewrite_payloads();
  write_snapshot_tmp(dir, build_snapshot(/*topology_in_files=*/false));

  // The old writer writes out what it holds and closes.
  wal.reset();
  try {
    if (std::filesystem::exists(log, ec)) rename_durably(log, old);
    rename_durably(dir / kSnapshotTmpName, dir / kSnapshotFileName);
  } catch (...) {
    // The snapshot did not change: the old log stays the log.
    reopen_log_after_failure();
    throw;
  }
  // From here the snapshot holds every entry of `wal.old`.
  try {
    open_wal_for_append(*this, log, wal_format != 0);
  } catch (...) {
    wal = std::make_unique<LostWalSink>();
    throw;
  }
  if (std::filesystem::exists(old, ec)) {
    if (::unlink(old.c_str()) != 0) throw_os_error(errno);
    sync_directory(dir);
  }

  trim_memory();
}

void Engine::compact_on_close_now() noexcept {
  if (compact_on_close != 1 || !directory || read_only) return;
  struct stat st {};
  const std::filesystem::path log = *directory / std::string(kWalFileName);
  if (::stat(log.c_str(), &st) != 0) return;
  if (st.st_size <= 4096) return;
  try {
    compact();
  } catch (...) {
    // dropped: the engine is going away and the log keeps every write
  }
}

}  // namespace quvelon
