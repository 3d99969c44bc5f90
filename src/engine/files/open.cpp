#include "engine/files/open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <map>
#include <string>
#include <vector>
#include <tuple>
#include <system_error>

#include "engine/files/index_files_format.h"
#include "engine/files/manifest_check.h"
#include "engine/files/manifest_file.h"
#include "engine/files/snapshot_file.h"
#include "engine/files/staged_files.h"
#include "records/schema.h"
#include "records/snapshot.h"
#include "util/io_fault.h"
#include "util/durable_file.h"
#include "util/pool_hand_over.h"
#include "storage/qvbin.h"
#include "storage/topology_format.h"
#include "engine/files/topology_load.h"
#include "storage/topology_view.h"
#include "engine/files/topology_build.h"
#include "storage/topology_writer.h"
#include "storage/wal_format.h"
#include "engine/files/wal_replay.h"
#include "text_index/gin_file_format.h"
#include "util/json/error.h"

#include "oneapi/tbb/parallel_for.h"

namespace quvelon {

namespace {

namespace fs = std::filesystem;

constexpr char kPayloadFileName[] = "payloads.bin";
constexpr char kNodesFileName[] = "nodes.bin";
constexpr char kCollectionsFileName[] = "collections.bin";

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
  PayloadStore store;
  read_fd_in_pieces(open_fd(path, O_RDONLY), [&](std::string_view bytes) { store.append(bytes); });
  return store;
}

// The table schemas as text, to tell whether the log's replay changed any.
std::string schemas_text(const Engine& e) {
  std::string out;
  for (const auto& [name, schema] : e.table_schemas()) serialize_table_schema(out, schema);
  return out;
}

// Each field with a GIN index declared, and the tables that declare it, in order.
std::map<std::string, std::vector<std::string>> gin_declarations(const Engine& e) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [name, schema] : e.table_schemas())
    for (const std::string& f : schema.indexes.fulltext) out[f].push_back(name);
  for (auto& [field, tables] : out) std::sort(tables.begin(), tables.end());
  return out;
}

// search.bin written again after a rebuild; an error leaves the next open to
// rebuild once more.
void rewrite_search_file(const Engine& e, const fs::path& path) {
  try {
    e.write_search_file(path);
  } catch (const IoError&) {
  }
}

// gin.bin likewise.
void rewrite_gin_file(Engine& e, const fs::path& path) {
  try {
    e.write_gin_file(path);
  } catch (const IoError&) {
  }
}

// The bytes of a text index file (gin.bin, search.bin) when they are the ones
// the manifest lists. Those files hold the indexes of the state the last
// compaction left, which the manifest describes; any other bytes (an older
// copy put back, a file an open rewrote after replaying the log, a damaged
// one, a directory without manifest) are of some other state, and the open
// rebuilds the indexes from the payloads instead.
std::optional<std::string> tied_index_image(const ManifestCheck& manifest, const fs::path& dir,
                                            std::string_view name) {
  if (manifest.segment(name) == nullptr) return std::nullopt;
  std::optional<std::string> bytes = read_whole_file_if_readable(dir / std::string(name));
  if (!bytes || !manifest.matches(name, *bytes)) return std::nullopt;
  return bytes;
}

// The directory's files as this open reads them. After a compaction that
// stopped past its commit, a read-only open (which may not finish it) reads
// each staged file in its target's place.
struct DirFiles {
  fs::path dir;
  bool prefer_staged = false;
  fs::path at(std::string_view name) const {
    if (prefer_staged) {
      fs::path tmp = dir / (std::string(name) + ".tmp");
      if (file_exists(tmp)) return tmp;
    }
    return dir / std::string(name);
  }
};

// A compaction that stopped part way (engine/files/staged_files.h) is settled
// before anything is read. Without `wal.old` it never committed: its staged
// files go and the live files are the database. With `wal.old` it did: the
// staged files are renamed into place and `wal.old`, already folded into
// them, goes; `wal.log`, when present, was started after that and is
// replayed. A read-only open changes no file and reads the staged files in
// place instead.
DirFiles settle_interrupted_compaction(const fs::path& dir, bool read_only) {
  const fs::path old = dir / kWalOldName;
  if (!file_exists(old)) {
    if (!read_only) discard_staged_files(dir);
    return DirFiles{dir, false};
  }
  if (read_only) return DirFiles{dir, true};
  install_staged_files(dir);
  if (const int err = io_fault_should_fail(IoOp::Unlink)) throw_os_error(err);
  if (::unlink(old.c_str()) != 0 && errno != ENOENT) throw_os_error(errno);
  sync_directory(dir);
  return DirFiles{dir, false};
}

// The nine topology images of the directory, each checked against the
// manifest. The six core files are required; the three others too when the
// snapshot says a compaction wrote all nine (`all_required`) or the manifest
// lists them, and are otherwise empty images when missing.
TopologyImages read_images(const DirFiles& files, const ManifestCheck& manifest, bool all_required) {
  TopologyImages img;
  // Each file is mapped in turn and checked on the worker pool (the checksums
  // are most of the work of reading them); the first failure in file order
  // is the one reported, and no file after a failed one is looked at.
  std::array<std::exception_ptr, std::tuple_size_v<decltype(img.files)>> failed;
  for (size_t i = 0; i < img.files.size(); ++i) {
    const std::string_view name = topology_format::kFileNames[i];
    const fs::path p = files.at(name);
    try {
      if (!file_exists(p)) {
        if (i < 6 || all_required || manifest.segment(name) != nullptr) throw_damaged(p, "missing");
        continue;
      }
      img.mapped[i] = std::make_shared<const MappedFile>(MappedFile::map(p));
    } catch (...) {
      failed[i] = std::current_exception();
      break;
    }
  }
  const PoolHandOver hand_over;
  tbb::parallel_for(size_t{0}, img.files.size(), hand_over.task([&](size_t i) {
    if (!img.mapped[i]) return;
    const std::string_view name = topology_format::kFileNames[i];
    try {
      manifest.check_bytes(name, files.at(name), img.bytes(i));
    } catch (...) {
      failed[i] = std::current_exception();
    }
  }));
  hand_over.joined();
  for (const std::exception_ptr& e : failed)
    if (e) std::rethrow_exception(e);
  return img;
}

// The files an open does not otherwise read whole (`payloads.bin`, field index
// files) have their checksums compared only while their bytes stay within
// this budget, so that opening a large database stays quick; larger ones are
// compared by size, and every payload place is checked against the file's
// length. A read-only open reads `payloads.bin` whole anyway and checks it all.
constexpr uint64_t kChecksumBudget = uint64_t{16} << 20;

// A `snapshot.json` too large to parse quickly, with its nodes and edges
// inline, gets topology files and a snapshot that points at them, so later
// opens take the topology from the binary files. The payload file the
// restore filled is forced to disk first: the new snapshot points into it.
// Nothing in the engine changes; every failure is dropped (a staged
// `snapshot.json.tmp` is removed by the next open).
}  // namespace

void convert_large_snapshot(const Engine& engine, const fs::path& dir) noexcept {
  try {
    sync_existing_file(dir / kPayloadFileName);
    write_topology_files(engine, dir);
    write_snapshot_tmp(dir, engine.build_snapshot(/*topology_in_files=*/true));
    // A snapshot with its topology in files is never without a manifest. One
    // that leaves the snapshot out holds for both snapshots while the new
    // one replaces the old; then the snapshot is listed too.
    write_directory_manifest(engine, dir, /*list_snapshot=*/false);
    rename_durably(dir / kSnapshotTmpName, dir / kSnapshotFileName);
    write_directory_manifest(engine, dir, /*list_snapshot=*/true);
  } catch (...) {
  }
}

namespace {

uint64_t file_size_or_zero(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// An existing directory opened, stage by stage, in the order the files
// depend on each other: directory, lock and manifest; snapshot; payload
// store; field table and options; topology and restore; the payload tail
// kept for the replay; the log; the indexes.
class Opening {
 public:
  Opening(const fs::path& path, const EngineOptions& options)
      : path_(path), options_(options), read_only_(options.read_only != 0) {}

  std::unique_ptr<Engine> run() {
    open_directory();
    start_engine();
    read_snapshot();
    open_payloads();
    engine_->set_field_table(load_field_table(path_));
    engine_->apply_options(options_);
    const bool inline_topology = snapshot_ && !snapshot_->topology_in_files;
    load_nodes();
    // (A snapshot whose topology is already in files has nothing to convert.)
    if (large_snapshot_ && inline_topology && !read_only_ && !engine_->paged_topology()) {
      convert_large_snapshot(*engine_, path_);
    }
    if (!read_only_) keep_payload_tail();
    // GIN indexes from gin.bin, before the log: its replay keeps them
    // current, and replaying writes the file already holds changes nothing.
    const std::optional<std::string> gin_image = tied_index_image(*manifest_, path_, kGinFileName);
    gin_loaded_ = gin_image && engine_->load_gin_image(*gin_image);
    replay_log();
    build_indexes();
    return std::move(engine_);
  }

 private:
  // A read-only open writes nothing, so it creates nothing.
  void open_directory() {
    std::error_code ec;
    if (read_only_ && !fs::exists(path_, ec)) {
      throw IoError(IoErrorKind::NotFound,
                    "quvelon: cannot open `" + path_.string() + "` read-only: no such directory");
    }
    fs::create_directories(path_, ec);
    if (ec) throw_error_code(ec);
    if (!fs::is_directory(path_, ec)) throw_error_code(std::make_error_code(std::errc::not_a_directory));
  }

  void start_engine() {
    DirectoryLock lock;
    if (!read_only_) lock = DirectoryLock::acquire(path_);
    engine_ = Engine::new_empty();
    engine_->set_directory(path_);
    engine_->set_directory_lock(std::move(lock));
    files_.emplace(settle_interrupted_compaction(path_, read_only_));
    manifest_.emplace(
        ManifestCheck::read(files_->at(kManifestFileName), engine_->scan_parallelism().threads));
  }

  bool within_checksum_budget(std::string_view name) {
    const Segment* g = manifest_->segment(name);
    if (g == nullptr) return false;
    if (read_only_ && name == kPayloadFileName) return true;
    if (g->size > checksum_budget_) return false;
    checksum_budget_ -= g->size;
    return true;
  }

  void read_snapshot() {
    const fs::path snapshot_path = files_->at(kSnapshotFileName);
    manifest_->require(kSnapshotFileName, snapshot_path);
    if (!file_exists(snapshot_path)) return;
    large_snapshot_ = file_size_or_zero(snapshot_path) > kLargeSnapshotThreshold;
    manifest_->check_file(kSnapshotFileName, snapshot_path, true);
    // A snapshot with its topology in files is installed with its manifest
    // (by compaction, or by the conversion below): without the manifest
    // nothing else of the directory could be checked, and damage beside it
    // would be served as data. Only an inline snapshot, as builds before the
    // manifest wrote it, opens without one.
    const auto missing_manifest = [&] {
      throw_damaged(path_ / kManifestFileName, "missing, though the directory holds snapshot.json");
    };
    try {
      snapshot_ = read_snapshot_file(snapshot_path);
    } catch (const json::Error& e) {
      if (!manifest_->present()) missing_manifest();
      throw IoError(IoErrorKind::InvalidData, e.what());
    } catch (const IoError&) {
      if (!manifest_->present()) missing_manifest();
      throw;
    }
    if (!manifest_->present() && snapshot_->topology_in_files) missing_manifest();
  }

  void open_payloads() {
    topology_only_ = !snapshot_ && file_exists(files_->at(kNodesFileName));
    const bool use_file = snapshot_ ? snapshot_->is_disk_backed : topology_only_;
    const fs::path payloads = path_ / kPayloadFileName;
    if (use_file) {
      // The snapshot or the topology files point into it: never recreated.
      const fs::path in_use = files_->at(kPayloadFileName);
      if (!file_exists(in_use)) throw_damaged(in_use, "missing, though the database's nodes point into it");
      manifest_->check_file(kPayloadFileName, in_use, within_checksum_budget(kPayloadFileName));
      engine_->set_payload_store(read_only_ ? read_payloads_into_memory(in_use)
                                            : PayloadStore::open_file(payloads));
      engine_->set_payloads_checked(manifest_->payloads_checked());
    } else if (!read_only_) {
      // Nothing points into the file: the payloads are rebuilt from the
      // snapshot and the log, over the bytes an earlier session appended
      // (those that come back the same are not written again).
      engine_->set_payload_store(PayloadStore::open_file(payloads));
      engine_->reuse_payload_tail(0);
    }
  }

  // Topology and restore. Files are loaded before the rest of the snapshot
  // is restored, so that an index the restore builds (one the snapshot does
  // not carry) sees every node.
  void load_nodes() {
    // Only a snapshot that keeps its topology in the files is paged:
    // topology files beside an inline snapshot are left over (a conversion
    // that stopped before its snapshot was replaced) and point into payload
    // bytes that this open does not keep.
    const bool paged_view = snapshot_ && snapshot_->topology_in_files && options_.paged != 0 &&
                            file_exists(files_->at(kNodesFileName)) &&
                            file_exists(files_->at(kCollectionsFileName));
    if (!snapshot_) {
      // Topology files without a snapshot must load: an empty open here
      // would let the next compaction replace them.
      if (topology_only_) {
        TopologyImages img = read_images(*files_, *manifest_, false);
        loaded_reach_ = load_topology(*engine_, img);
      }
    } else if (paged_view) {
      open_paged_view();
    } else if (snapshot_->topology_in_files) {
      TopologyImages img = read_images(*files_, *manifest_, true);
      loaded_reach_ = load_topology(*engine_, img);
      // Stores no node: with the topology in files, a snapshot holds none.
      engine_->restore_snapshot(std::move(*snapshot_), false);
    } else {
      engine_->restore_snapshot(std::move(*snapshot_), true);
    }
    snapshot_.reset();
  }

  void open_paged_view() {
    engine_->set_paged_topology(open_paged_topology(read_images(*files_, *manifest_, true)));
    // The listings and edge_meta name a type through the edge store: the
    // view's types are named there, or paged edges would list without one.
    const PagedTopology& view = *engine_->paged_topology();
    const std::span<const uint64_t> type_hashes = view.edge_type_hashes();
    for (uint32_t i = 0; i < type_hashes.size(); ++i) {
      if (const auto name = view.edge_type_name(i)) engine_->name_edge_type(type_hashes[i], *name);
    }
    engine_->restore_snapshot(std::move(*snapshot_), false);
    // Before the log: a replayed write retires the files of its collection.
    // Files unlike the manifest are passed over, not refused: the snapshot
    // carries the same indexes.
    engine_->register_field_index_files(path_);
  }

  // Payload bytes that no loaded record points at were appended by writes
  // and replays since the files were written; the log holds every one of
  // those writes, and its replay appends them again, in the same order. They
  // are kept for the replay to compare with instead of writing them again,
  // and whatever it does not append is cut off after it, or each open would
  // grow `payloads.bin` by the log's whole payload volume.
  void keep_payload_tail() {
    try {
      engine_->reuse_payload_tail(loaded_payload_extent());
    } catch (const IoError&) {
      // the file keeps its unreferenced tail; nothing is lost
    }
  }

  // One past the last payload byte a loaded record points at.
  uint64_t loaded_payload_extent() const {
    uint64_t extent = 0;
    const PagedTopology* view = engine_->paged_topology();
    auto reach = [&](uint64_t, PayloadLocation where) { extent = std::max(extent, where.offset + where.length); };
    if (view == nullptr) {
      // The topology files' nodes are the only ones stored yet.
      if (loaded_reach_) return *loaded_reach_;
      engine_->for_each_stored_payload(reach);
      return extent;
    }
    engine_->for_each_node([&](uint64_t id, const NodeData& d) { reach(id, d.location()); });
    // The compaction that wrote the files listed the payload bytes they
    // point into: keeping those spares a walk over every record. A record
    // pointing past them is damage its read refuses.
    if (const Segment* listed = manifest_->segment(kPayloadFileName)) {
      extent = std::max(extent, listed->size);
    } else {
      for (uint64_t r = 0; r < view->node_count(); ++r)
        if (const auto rec = view->node_record(r))
          extent = std::max(extent, rec->payload_offset + rec->payload_len);
    }
    return extent;
  }

  // The log: replayed, then reopened for appending (cut back to what the
  // replay could read, so new entries never hide behind a damaged frame).
  void replay_log() {
    const fs::path log = path_ / std::string(kWalFileName);
    const std::string schemas_before = schemas_text(*engine_);
    gin_declared_before_ = gin_declarations(*engine_);
    replay_ = replay_wal_file(*engine_, log);
    if (!read_only_) {
      try {
        engine_->end_payload_reuse();
      } catch (const IoError&) {
        // the file keeps an unreferenced tail; nothing is lost
      }
    }
    // The text index files hold the indexes of the snapshot's state: a log
    // that changed nodes, or a table or index statement (ALTER TABLE may
    // rewrite documents), leaves them behind, so they are rebuilt instead.
    index_files_current_ = !replay_.nodes_changed && schemas_text(*engine_) == schemas_before;
    if (read_only_) return;
    // New entries would go behind entries this replay could not read: a
    // later replay would apply those first, under a state this session never
    // saw, or stop at zero space a crashed writer left before the new ones.
    if (replay_.read_failed) {
      throw IoError(IoErrorKind::Other, "quvelon: the log `" + log.string() +
                                            "` could not be read to its end; open the database "
                                            "read-only, or retry once the file reads");
    }
    open_wal_for_append(*engine_, log, options_.new_wal_binary != 0, replay_.keep_bytes);
  }

  void build_indexes() {
    engine_->rebuild_topology();
    build_gin_indexes();
    const fs::path search_file = path_ / kSearchFileName;
    if (replay_.nodes_changed) {
      engine_->rebuild_bm25_indexes();
      engine_->rebuild_hnsw_indexes();
      engine_->rebuild_search_index();
      if (!read_only_) rewrite_search_file(*engine_, search_file);
      return;
    }
    const std::optional<std::string> search_image =
        index_files_current_ ? tied_index_image(*manifest_, path_, kSearchFileName) : std::nullopt;
    if (!search_image || !engine_->load_search_image(*search_image)) {
      engine_->rebuild_search_index();
      if (!read_only_) rewrite_search_file(*engine_, search_file);
    }
    // Paged engines too: nothing reads bm25.bin, and without the rebuild a
    // paged open would answer every BM25 query with nothing.
    engine_->rebuild_bm25_indexes();
    // Declared by a replayed CREATE INDEX, which builds nothing while
    // replaying, over vectors that the snapshot holds.
    engine_->rebuild_hnsw_indexes(true);
  }

  void build_gin_indexes() {
    if (!gin_loaded_) {
      engine_->rebuild_gin_indexes();
      if (!read_only_) rewrite_gin_file(*engine_, path_ / kGinFileName);
      return;
    }
    // A replayed CREATE INDEX builds nothing while replaying. A field it declared is
    // built here; so is a field gin.bin holds that the log declared on one more table,
    // whose nodes the loaded index lacks (the log's puts to that table came before it
    // declared the field, or their upkeep saw no declaration yet).
    const std::map<std::string, std::vector<std::string>> declared = gin_declarations(*engine_);
    for (const auto& [field, tables] : declared) {
      const auto before = gin_declared_before_.find(field);
      const bool same = before != gin_declared_before_.end() && before->second == tables;
      if (!engine_->has_gin_index(field) || !same) engine_->create_gin_index(field);
    }
  }

  const fs::path path_;
  const EngineOptions& options_;
  const bool read_only_;
  std::unique_ptr<Engine> engine_;
  std::optional<DirFiles> files_;
  std::optional<ManifestCheck> manifest_;
  uint64_t checksum_budget_ = kChecksumBudget;
  std::optional<Snapshot> snapshot_;
  bool large_snapshot_ = false;
  bool topology_only_ = false;
  // Where the nodes the topology files gave point to, when their load knows.
  std::optional<uint64_t> loaded_reach_;
  bool gin_loaded_ = false;
  std::map<std::string, std::vector<std::string>> gin_declared_before_;
  WalReplayResult replay_;
  bool index_files_current_ = false;
};

}  // namespace

std::unique_ptr<Engine> open_existing(const fs::path& path_in, const EngineOptions& options) {
  return Opening(path_in.empty() ? fs::path(".") : path_in, options).run();
}

}  // namespace quvelon
