// Compaction: folds the write-ahead log of a database directory into its
// files and starts a fresh log.
//
// Order:
//   1. nothing without a directory, or for a read-only engine; a poisoned
//      engine is refused (Panic) before anything is written; a paged
//      engine first takes its paged view and its field index files into
//      memory, and field index files that no index stands for are deleted
//      (engine/files/field_index_files.cpp)
//   2. the field table copies (each replaced durably on its own: the table
//      never changes while an engine has the directory open)
//   3. staged, each as "{name}.tmp" forced to disk (engine/files/staged_files.h):
//      `payloads.bin` with the live payloads back to back, the topology files
//      and `spatialgrid.bin` pointing at those new places, `bm25.bin` and the
//      field index files, `snapshot.json` saying the topology is in files;
//      then the live `gin.bin` and `search.bin` withdrawn (they describe the
//      indexes of the old snapshot), the new `gin.bin` written in place and
//      `search.bin` staged; last `manifest.json`, listing the directory's
//      files as they will be once the staged ones are in place
//      (engine/files/manifest_file.h)
//   4. the commit: the log writer closed, `wal.log` moved to `wal.old`
//   5. the staged files renamed over their targets (`snapshot.json` last),
//      the node records moved to the new payload places
//   6. a new `wal.log` in the engine's `wal_format`, `wal.old` deleted
//   7. memory trim
// The snapshot and the files beside it replace the log's entries, so they
// must change together with it: were new files in place beside the old log,
// the next open would replay entries they already hold (a plain link twice
// is two edges); were the old files in place beside an empty log, the log's
// entries would be lost. Step 4 is the one point of change, and an open that
// finds `wal.old` finishes step 5 (engine/files/open.cpp).
//
// The manifest changes with the files it lists: before the commit the old
// one still describes the old snapshot (the files changed in place by then,
// the field table copies and the text index files, are ones an open does
// not refuse over it: a text index file unlike the manifest is rebuilt), and
// from the commit the new one is among the staged files. So a directory
// with a snapshot always has its manifest, and an open refuses one without.
//
// An engine whose payload store is in memory (a directory engine always has
// a file store; this is the fallback) keeps nodes and edges inline in the
// snapshot and writes no payload or topology file.
//
// An in-memory database (no directory) writes nothing at all; compacting it
// gives back the bytes of overwritten and removed payloads, which its
// append-only store would otherwise keep for the engine's life.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "engine/engine.h"
#include "engine/files/index_files.h"
#include "engine/files/index_files_format.h"
#include "engine/files/manifest_file.h"
#include "engine/files/search_files.h"
#include "engine/files/snapshot_file.h"
#include "engine/files/staged_files.h"
#include "engine/files/topology_build.h"
#include "storage/topology_writer.h"
#include "text_index/gin_file_format.h"
#include "records/snapshot.h"
#include "util/io_fault.h"
#include "util/durable_file.h"
#include "storage/qvbin_format.h"
#include "storage/wal_format.h"
#include "engine/files/wal_replay.h"
#include "util/coding.h"
#include "util/crc32.h"
#include "util/interrupt.h"

namespace quvelon {

namespace {

constexpr char kPayloadFileName[] = "payloads.bin";

uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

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
  ids_maybe_foreign_ = true;  // a moved payload is no longer the one its put stamped
  node_map_.set_payload(*s, where.offset, where.length);
  return true;
}

namespace {

// Every live payload as JSON text, back to back, in node map order, and the
// place each node's text takes.
struct RewrittenPayloads {
  std::string bytes;
  absl::flat_hash_map<uint64_t, PayloadLocation> places;
  std::vector<uint64_t> unreadable;
};

// How many nodes the payload collection visits between two interrupt points.
constexpr uint32_t kNodesPerInterruptPoint = 16384;

RewrittenPayloads collect_payloads(const Engine& e) {
  RewrittenPayloads out;
  out.places.reserve(e.node_count());
  std::string scratch;
  // Nothing changes until the caller has the whole result: a stop here is clean.
  uint32_t until_point = 0;
  e.for_each_node([&](uint64_t id, const NodeData& d) {
    if (until_point-- == 0) {
      interrupt_point();
      until_point = kNodesPerInterruptPoint;
    }
    const std::optional<std::string_view> text = e.node_json_view(d.payload_offset, d.payload_len, scratch);
    // A payload that cannot be read is not carried over; its node gets the
    // empty place, never an offset into other nodes' bytes.
    if (!text) {
      out.unreadable.push_back(id);
      return;
    }
    out.places.emplace(id, PayloadLocation{out.bytes.size(), static_cast<uint32_t>(text->size())});
    out.bytes.append(*text);
  });
  return out;
}

}  // namespace

namespace {

void move_records(Engine& e, const RewrittenPayloads& p) {
  for (const auto& [id, where] : p.places) e.set_payload_location(id, where);
  for (const uint64_t id : p.unreadable) e.set_payload_location(id, PayloadLocation{0, 0});
}

}  // namespace

void Engine::reclaim_payload_memory() {
  // The live payloads byte for byte as stored (their form is not changed),
  // into a fresh store; the old one, dead bytes and all, goes with the move.
  PayloadStore fresh;
  fresh.persist_field_table = payload_store_.persist_field_table;
  std::vector<std::pair<uint64_t, PayloadLocation>> moved;
  moved.reserve(node_count());
  std::string scratch;
  for_each_node([&](uint64_t id, const NodeData& d) {
    const std::optional<std::string_view> bytes = payload_store_.view(d.payload_offset, d.payload_len, scratch);
    // A place the store cannot serve stays unreadable: the empty place, never
    // an offset into other nodes' bytes.
    moved.emplace_back(id, bytes ? fresh.append(*bytes) : PayloadLocation{0, 0});
  });
  payload_store_ = std::move(fresh);
  for (const auto& [id, where] : moved) set_payload_location(id, where);
}

void Engine::rewrite_payloads() {
  // The memory kind only: the file store's rewrite is staged by compact().
  const RewrittenPayloads p = collect_payloads(*this);
  PayloadStore fresh;
  fresh.persist_field_table = payload_store_.persist_field_table;
  if (!p.bytes.empty()) fresh.append(p.bytes);
  payload_store_ = std::move(fresh);
  move_records(*this, p);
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

void Engine::reopen_log_after_failure(std::optional<uint64_t> frames_end) noexcept {
  const std::filesystem::path dir = *directory();
  const std::filesystem::path log = dir / std::string(kWalFileName);
  const std::filesystem::path old = dir / kWalOldName;
  std::error_code ec;
  try {
    if (!std::filesystem::exists(log, ec) && std::filesystem::exists(old, ec)) rename_durably(old, log);
    // Cut to the end of its frames first: the closed writer's cut of its
    // spare may have failed, and entries behind those zeros would be lost
    // at the next open.
    open_wal_for_append(*this, log, wal_format() != 0, frames_end);
  } catch (...) {
    // Without a log no write may be acknowledged.
    set_wal(std::make_unique<LostWalSink>());
    poison();
  }
}

void Engine::compact() {
  if (read_only()) return;
  if (!directory()) {
    // A paged view reads its payloads by their old places: left alone.
    if (payload_store_.kind() == PayloadStore::Kind::Memory && !paged_topology_) {
      reclaim_payload_memory();
      trim_memory();
    }
    return;
  }
  // A poisoned engine may hold writes the log does not: folding them into
  // the files would keep what the reopen must discard.
  check_writable();
  // Until the commit below, a stop leaves what a failure of any stage leaves: the live state
  // and the old log in service, staged files that the next compaction discards. From the
  // commit on it runs to its end.
  interrupt_point();
  const std::filesystem::path dir = *directory();
  const std::filesystem::path log = dir / std::string(kWalFileName);
  const std::filesystem::path old = dir / kWalOldName;
  std::error_code ec;

  materialize_paged_view();
  settle_field_indexes();
  withdraw_stale_field_index_files(*this, dir);
  const uint64_t generation = read_manifest_generation(dir) + 1;
  // Staged files of an earlier compaction that failed before its commit.
  discard_staged_files(dir);

  const bool file_store = payload_store_.kind() == PayloadStore::Kind::File;
  std::optional<RewrittenPayloads> rewritten;
  if (file_store) {
    if (payload_store_.persist_field_table && !field_table_.empty()) {
      const std::string bytes = encode_field_table(field_table_);
      for (std::string_view name : qvbin::kFieldTableCopies) write_db_file(dir, name, bytes);
    }
    rewritten = collect_payloads(*this);
    interrupt_point();
    stage_db_file(dir, kPayloadFileName, rewritten->bytes);
    interrupt_point();
    for (const auto& [name, bytes] : topology_file_contents(*this, &rewritten->places))
      stage_db_file(dir, name, bytes);
    interrupt_point();
    write_snapshot_tmp(dir, build_snapshot(/*topology_in_files=*/true));
  } else {
    rewrite_payloads();
    interrupt_point();
    write_snapshot_tmp(dir, build_snapshot(/*topology_in_files=*/false));
  }
  interrupt_point();
  for (const auto& [name, bytes] : index_file_images(*this)) stage_db_file(dir, name, bytes);
  withdraw_text_index_files(dir);
  // In place before the commit: an open that finds the old snapshot loads it
  // only when the old manifest lists these very bytes, and rebuilds otherwise.
  write_gin_file(dir / kGinFileName);
  std::optional<std::string> search;
  try {
    search = encode_search_file(*this);
  } catch (const IoError&) {
    // a search index the file cannot hold: without the file the open rebuilds it
  }
  if (search) stage_db_file(dir, kSearchFileName, *search);
  // Every payload was read above: when each one read, the new payloads.bin
  // holds only JSON text, which an open need not read through again.
  stage_directory_manifest(*this, dir, generation, unix_now(), rewritten && rewritten->unreadable.empty());
  interrupt_point();

  // The commit. The old writer writes out what it holds and closes.
  const InterruptShield shield;
  const std::optional<uint64_t> frames_end = wal_log_size(wal(), log);
  set_wal(nullptr);
  try {
    if (std::filesystem::exists(log, ec)) {
      rename_durably(log, old);
    } else {
      write_file_synced(old, {});
      sync_directory(dir);
    }
  } catch (...) {
    // Nothing live changed: the old log stays the log.
    reopen_log_after_failure(frames_end);
    throw;
  }
  // From here the staged files hold every entry of `wal.old`.
  try {
    install_staged_files(dir);
    if (rewritten) {
      // The old store keeps its descriptor to the old bytes until the records
      // move, so a failed open leaves every record readable.
      PayloadStore fresh = PayloadStore::open_file(dir / kPayloadFileName);
      fresh.persist_field_table = payload_store_.persist_field_table;
      move_records(*this, *rewritten);
      payload_store_ = std::move(fresh);
      payloads_checked_ = rewritten->unreadable.empty();
    }
    open_wal_for_append(*this, log, wal_format() != 0);
  } catch (...) {
    set_wal(std::make_unique<LostWalSink>());
    poison();
    throw;
  }
  if (std::filesystem::exists(old, ec)) {
    if (const int err = io_fault_should_fail(IoOp::Unlink)) throw_os_error(err);
    if (::unlink(old.c_str()) != 0) throw_os_error(errno);
    sync_directory(dir);
  }

  trim_memory();
}

void Engine::compact_on_close_now() noexcept {
  if (compact_on_close() != 1 || !directory() || read_only()) return;
  const std::optional<uint64_t> log_size =
      wal_log_size(wal(), *directory() / std::string(kWalFileName));
  if (!log_size || *log_size <= 4096) return;
  const InterruptShield shield;
  try {
    compact();
  } catch (...) {
    // dropped: the engine is going away and the log keeps every write
  }
}

}  // namespace quvelon
