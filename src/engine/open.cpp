#include "engine/open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "engine/snapshot_file.h"
#include "records/snapshot.h"
#include "storage/durable_file.h"
#include "storage/qvbin.h"
#include "storage/wal_format.h"
#include "storage/wal_replay.h"
#include "util/json/error.h"

namespace quvelon {

namespace {

namespace fs = std::filesystem;

constexpr char kPayloadFileName[] = "payloads.bin";
constexpr char kNodesFileName[] = "nodes.bin";

bool file_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

[[noreturn]] void throw_error_code(const std::error_code& ec) {
  throw IoError(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
}

// The whole of an existing `payloads.bin` in a memory store, for a read-only
// open: offsets stay valid, and appends never reach the writer's file.
PayloadStore read_payloads_into_memory(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_os_error(errno);
  PayloadStore store;
  std::string buf(1 << 20, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      throw_os_error(err);
    }
    if (n == 0) break;
    store.append(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  return store;
}

// The text indexes the schemas declare. The GIN and search index files
// (gin.bin, search.bin) are not kept yet, so these are always rebuilt.
void rebuild_text_indexes(Engine& e) {
  std::vector<std::string> gin;
  std::vector<std::string> search_collections;
  for (const auto& [name, schema] : e.table_schemas) {
    for (const std::string& f : schema.indexes.fulltext)
      if (std::find(gin.begin(), gin.end(), f) == gin.end()) gin.push_back(f);
    if (!schema.indexes.search.empty()) search_collections.push_back(schema.collection);
  }
  for (const std::string& f : gin) e.create_gin_index(f);
  for (const std::string& c : search_collections) e.rebuild_collection_search(c);
}

// A compaction that stopped between moving the log aside and starting the
// new one (engine/compaction.cpp) is finished here: with
// `snapshot.json.tmp` still present the snapshot is the old one and `wal.old`
// is its log; without it the snapshot already holds `wal.old`, which goes.
// Returns the log to replay. A read-only open changes no file and replays
// `wal.old` in place.
fs::path settle_interrupted_compaction(const fs::path& dir, bool read_only) {
  const fs::path log = dir / std::string(kWalFileName);
  const fs::path old = dir / "wal.old";
  const fs::path tmp = dir / kSnapshotTmpName;
  if (!file_exists(old)) return log;
  if (file_exists(tmp)) {
    if (file_exists(log)) return log;  // not a state compaction leaves
    if (read_only) return old;
    rename_durably(old, log);
    (void)::unlink(tmp.c_str());
    return log;
  }
  if (!read_only) {
    if (::unlink(old.c_str()) != 0) throw_os_error(errno);
    sync_directory(dir);
  }
  return log;
}

}  // namespace

std::unique_ptr<Engine> open_existing(const fs::path& path_in, const EngineOptions& options) {
  const fs::path path = path_in.empty() ? fs::path(".") : path_in;
  const bool read_only = options.read_only != 0;

  // 1. Directory.
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) throw_error_code(ec);
  if (!fs::is_directory(path, ec)) throw_error_code(std::make_error_code(std::errc::not_a_directory));

  // 2, 3. Lock and engine.
  DirectoryLock lock;
  if (!read_only) lock = DirectoryLock::acquire(path);
  std::unique_ptr<Engine> engine = Engine::new_empty();
  engine->directory = path;
  engine->directory_lock = std::move(lock);

  // 4. Snapshot.
  std::optional<Snapshot> snapshot;
  const fs::path snapshot_path = path / kSnapshotFileName;
  if (file_exists(snapshot_path)) {
    try {
      snapshot = read_snapshot_file(snapshot_path);
    } catch (const json::Error& e) {
      throw IoError(IoErrorKind::InvalidData, e.what());
    }
  }

  // 5, 6. Payload store.
  const bool topology_only = !snapshot && file_exists(path / kNodesFileName);
  const bool use_file = snapshot ? snapshot->is_disk_backed : topology_only;
  const fs::path payloads = path / kPayloadFileName;
  if (use_file && file_exists(payloads)) {
    engine->payload_store = read_only ? read_payloads_into_memory(payloads) : PayloadStore::open_file(payloads);
  } else if (!read_only) {
    // The payloads are rebuilt from the snapshot and the log.
    const int fd = ::open(payloads.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw_os_error(errno);
    ::close(fd);
    engine->payload_store = PayloadStore::open_file(payloads);
  }
  engine->payload_store.persist_field_table = options.persist_field_table != 0;

  // 7, 8. Field table, options.
  engine->field_table = load_field_table(path);
  engine->apply_options(options);

  // 9. Restore. The topology and field index files are not read yet: a
  // snapshot that keeps its topology in files cannot be opened by this build.
  if (snapshot) {
    if (snapshot->topology_in_files) {
      throw IoError(IoErrorKind::InvalidData, "topology files are not supported by this build");
    }
    engine->restore_snapshot(std::move(*snapshot), true);
    snapshot.reset();
  }

  // 11. The log: replayed, then reopened for appending (cut back to what the
  // replay could read, so new entries never hide behind a damaged frame).
  const fs::path log = path / std::string(kWalFileName);
  const WalReplayResult replay = replay_wal_file(*engine, settle_interrupted_compaction(path, read_only));
  if (!read_only) {
    open_wal_for_append(*engine, log, options.new_wal_binary != 0, replay.keep_bytes);
  }

  // 12, 13. Indexes.
  engine->rebuild_spatial_grid();
  if (replay.nodes_changed) {
    engine->rebuild_bm25_indexes();
    rebuild_text_indexes(*engine);
    engine->rebuild_hnsw_indexes();
  } else {
    rebuild_text_indexes(*engine);
    if (!engine->paged_topology) engine->rebuild_bm25_indexes();
  }
  return engine;
}

}  // namespace quvelon
