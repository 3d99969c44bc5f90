// Compaction: folds the write-ahead log of a database directory into its
// files and starts a fresh log.
//
// Order (each file through a temporary file, a flush to disk and a rename):
//   1. nothing without a directory, or for a read-only engine
//   2. payloads: the field table copies, then `payloads.bin` rewritten with
//      the live payloads back to back, the node records moved to them
//   3. `snapshot.json` (engine/snapshot_file.h)
//   4. the log: the writer closed, `wal.log` moved to `wal.old`, a new log in
//      the engine's `wal_format`, `wal.old` deleted
//   5. memory trim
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
#include "util/coding.h"
#include "util/crc32.h"

namespace quvelon {

namespace {

constexpr char kPayloadFileName[] = "payloads.bin";
constexpr char kPayloadTmpName[] = "payloads.bin.tmp";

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

void Engine::compact() {
  if (!directory || read_only) return;
  throw IoError("compaction is not supported yet");
}

void Engine::compact_on_close_now() noexcept {
  if (compact_on_close != 1 || !directory || read_only) return;
  struct stat st {};
  const std::filesystem::path log = *directory / "wal.log";
  if (::stat(log.c_str(), &st) != 0) return;
  if (st.st_size <= 4096) return;
  try {
    compact();
  } catch (...) {
    // dropped: the engine is going away and the log keeps every write
  }
}

}  // namespace quvelon
