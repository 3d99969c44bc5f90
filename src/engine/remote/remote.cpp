#include "engine/remote/remote.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>

#include "engine/remote/cache.h"
#include "engine/files/snapshot_file.h"
#include "storage/qvbin.h"
#include "storage/qvbin_format.h"
#include "util/crc32.h"
#include "util/durable_file.h"
#include "util/json/error.h"

namespace quvelon {

namespace {

// A GIN or search file of this size or less holds no index.
constexpr uint64_t kIndexFileHeader = 12;

constexpr std::string_view kRequiredTopology[] = {"nodes.bin", "adj_fwd.bin", "adj_rev.bin",
                                                  "idx.bin",   "slugs.bin",   "dict.bin"};
constexpr std::string_view kOptionalTopology[] = {"spatial.bin", "edgemeta.bin", "collections.bin"};

const Segment* listed(const Manifest& m, std::string_view name) {
  for (const Segment& s : m.segments)
    if (s.name == name) return &s;
  return nullptr;
}

// An object that the manifest lists must be the very file it describes: the
// same size and the same CRC-32. (An object the manifest does not list is
// taken as it is: the manifest lists every file a compaction leaves.)
// Throws IoError "fetching {name}: ..." otherwise.
void check_against_manifest(const Manifest& m, std::string_view name, std::string_view bytes) {
  const Segment* seg = listed(m, name);
  if (seg == nullptr) return;
  const std::string where = "fetching " + std::string(name) + ": ";
  if (bytes.size() != seg->size)
    throw IoError(IoErrorKind::InvalidData, where + "the object holds " + std::to_string(bytes.size()) +
                                                " bytes where the manifest lists " + std::to_string(seg->size));
  if (crc32(bytes) != seg->crc32)
    throw IoError(IoErrorKind::InvalidData, where + "the object's CRC-32 differs from the manifest's");
}

// A fetched object checked against the manifest; IoError as for
// fetch_object_bytes and check_against_manifest.
std::string fetch_checked(RemoteStore& remote, const Manifest& m, std::string_view name) {
  std::string bytes = fetch_object_bytes(remote, name);
  check_against_manifest(m, name, bytes);
  return bytes;
}

// Every node's payload must lie inside `payloads.bin` as the manifest sizes
// it; a place beyond its end means the snapshot or topology and the payloads
// are not of one generation.
void check_payload_places(const Engine& engine, uint64_t payload_size) {
  engine.for_each_node([&](uint64_t, const NodeData& d) {
    if (d.payload_offset > payload_size || payload_size - d.payload_offset < d.payload_len)
      throw IoError(IoErrorKind::InvalidData,
                    "loading snapshot: the payload of node '" + std::string(d.slug) + "' lies outside payloads.bin (" +
                        std::to_string(payload_size) + " bytes)");
  });
}

bool manifest_lists(const std::vector<Segment>& segments, std::string_view name) {
  return std::any_of(segments.begin(), segments.end(),
                     [&](const Segment& s) { return s.name == name && s.size > kIndexFileHeader; });
}

// A snapshot that carries a payload inline cannot be served: the remote
// payload store holds only what `payloads.bin` holds. Refusing the open says
// so, where skipping the node would hide it.
void refuse_inline_payloads(const Snapshot& s) {
  for (const SnapNode& n : s.nodes) {
    const bool placed = s.is_disk_backed && n.payload_offset && n.payload_len;
    if (n.payload && !placed)
      throw IoError(IoErrorKind::InvalidData,
                    "loading snapshot: node '" + n.slug +
                        "' keeps its payload inline, which a remote database cannot store: "
                        "quvelon: cannot write to remote payload store (read-only)");
  }
}

// The index loaders read from a path: the object goes to
// "{stem}{pid}.bin" in the system's temporary directory for the load and is
// removed after it. The name is fixed, so an existing entry is removed first
// and the file is created exclusively, never through a link: a name planted
// in a shared directory cannot redirect the write. Every failure is dropped;
// the result is whether the loader took the file.
template <typename Load>
bool load_through_temp_file(RemoteStore& remote, const Manifest& m, std::string_view name, std::string_view stem,
                            Load&& load) {
  std::string bytes;
  try {
    bytes = fetch_checked(remote, m, name);
  } catch (const IoError&) {
    return false;
  }
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) return false;
  const std::filesystem::path path = dir / (std::string(stem) + std::to_string(::getpid()) + ".bin");
  (void)::unlink(path.c_str());
  bool ok = true;
  try {
    UniqueFd fd = open_fd(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    write_all_unhooked(fd.get(), bytes);
    fd.close();
  } catch (const IoError&) {
    ok = false;
  }
  bool loaded = false;
  if (ok) {
    try {
      loaded = load(path);
    } catch (const Panic&) {
      (void)::unlink(path.c_str());
      throw;
    } catch (const std::exception&) {
    }
  }
  (void)::unlink(path.c_str());
  return loaded;
}

}  // namespace

ObjectPath remote_object_path(std::string_view prefix, std::string_view name) {
  std::string text;
  if (!prefix.empty()) {
    text.append(prefix);
    text.push_back('/');
  }
  text.append(name);
  ObjectPath path;
  size_t start = 0;
  while (start <= text.size()) {
    size_t slash = text.find('/', start);
    if (slash == std::string::npos) slash = text.size();
    if (slash > start) path.segments.emplace_back(text, start, slash - start);
    start = slash + 1;
  }
  return path;
}

std::string fetch_object_bytes(RemoteStore& remote, std::string_view name) {
  const ObjectPath path = remote_object_path(remote.prefix, name);
  GetResult r = remote.runtime->get(*remote.store, path);
  switch (r.status) {
    case GetResult::Status::Ok:
      return std::move(r.body);
    case GetResult::Status::BodyFailed:
      throw IoError("reading " + std::string(name) + ": " + r.error);
    case GetResult::Status::NotFound:
      throw IoError(IoErrorKind::NotFound, "fetching " + std::string(name) + ": " + r.error);
    case GetResult::Status::Failed:
      break;
  }
  throw IoError("fetching " + std::string(name) + ": " + r.error);
}

std::optional<Manifest> fetch_remote_manifest(RemoteStore& remote) {
  const ObjectPath path = remote_object_path(remote.prefix, "manifest.json");
  GetResult r = remote.runtime->get(*remote.store, path);
  switch (r.status) {
    case GetResult::Status::NotFound:
      return std::nullopt;
    case GetResult::Status::Failed:
      throw IoError("checking manifest: " + r.error);
    case GetResult::Status::BodyFailed:
      throw IoError("reading manifest: " + r.error);
    case GetResult::Status::Ok:
      break;
  }
  try {
    return parse_manifest(r.body);
  } catch (const json::Error& e) {
    throw IoError(IoErrorKind::InvalidData, std::string("parsing manifest: ") + e.what());
  }
}

bool manifest_has_gin(const std::vector<Segment>& segments) { return manifest_lists(segments, "gin.bin"); }
bool manifest_has_search(const std::vector<Segment>& segments) {
  return manifest_lists(segments, "search.bin");
}

std::unique_ptr<Engine> open_remote(RemoteStore& remote, uint64_t cache_budget_bytes,
                                    const std::optional<std::string>& cache_dir) {
  // 1, 2. Manifest and the size of payloads.bin.
  std::optional<Manifest> manifest = fetch_remote_manifest(remote);
  if (!manifest) throw IoError(IoErrorKind::NotFound, "no manifest found on remote");
  const uint64_t payload_size = manifest_payload_size(*manifest);
  const bool has_gin = manifest_has_gin(manifest->segments);
  const bool has_search = manifest_has_search(manifest->segments);

  // 3 to 5. Snapshot: optional header, then one record.
  std::optional<Snapshot> snapshot;
  {
    const std::string bytes = fetch_checked(remote, *manifest, kSnapshotFileName);
    const size_t body = snapshot_body_offset(bytes);
    try {
      snapshot = parse_snapshot(std::string_view(bytes).substr(body));
    } catch (const json::Error& e) {
      throw IoError(IoErrorKind::InvalidData, std::string("parsing snapshot: ") + e.what());
    }
  }
  if (!snapshot->topology_in_files) refuse_inline_payloads(*snapshot);

  // 6, 7. The payload source, then the engine over it.
  std::unique_ptr<RemotePayloads> payloads =
      open_remote_payloads(remote.store, remote.prefix, *manifest, cache_budget_bytes, cache_dir);
  const RemotePayloads& source = *payloads;  // owned by the engine from here
  std::unique_ptr<Engine> engine = Engine::new_empty();
  engine->set_payload_store(PayloadStore::remote(std::move(payloads), payload_size));
  engine->set_payloads_checked(manifest->payloads_checked);
  engine->mark_read_only();
  engine->set_field_table(FieldTable{});

  // 8. The first readable field table copy. A copy that differs from the
  // manifest is passed over like one whose checksum fails; when the manifest
  // lists copies and none reads, binary payloads could not be decoded.
  bool table_listed = false;
  bool table_read = false;
  for (std::string_view name : qvbin::kFieldTableCopies) {
    table_listed = table_listed || listed(*manifest, name) != nullptr;
    std::string bytes;
    try {
      bytes = fetch_checked(remote, *manifest, name);
    } catch (const IoError&) {
      continue;
    }
    if (std::optional<FieldTable> table = read_field_table(bytes)) {
      engine->set_field_table(std::move(*table));
      table_read = true;
      break;
    }
  }
  if (table_listed && !table_read)
    throw IoError(IoErrorKind::InvalidData, "fetching field_table.bin: no copy the manifest lists reads back");

  // 9. Topology and restore. An optional object is optional only when the
  // manifest does not list it and the store says it does not exist.
  if (!snapshot->topology_in_files) {
    engine->restore_snapshot(std::move(*snapshot), true);
  } else {
    std::array<std::string, 9> images;
    size_t i = 0;
    auto fetch = [&](std::string_view name) {
      try {
        return fetch_checked(remote, *manifest, name);
      } catch (const IoError& e) {
        throw IoError(e.kind(), "fetching " + std::string(name) + ": " + e.what());
      }
    };
    for (std::string_view name : kRequiredTopology) images[i++] = fetch(name);
    for (std::string_view name : kOptionalTopology) {
      std::string& image = images[i++];  // stays empty when the object is absent
      try {
        image = fetch(name);
      } catch (const IoError& e) {
        if (e.kind() != IoErrorKind::NotFound || listed(*manifest, name) != nullptr) throw;
      }
    }
    engine->restore_snapshot(std::move(*snapshot), false);
    try {
      engine->load_topology(std::move(images[0]), std::move(images[1]), std::move(images[2]),
                            std::move(images[3]), std::move(images[4]), std::move(images[5]),
                            std::move(images[6]), std::move(images[7]), std::move(images[8]));
    } catch (const IoError& e) {
      throw IoError(e.kind(), std::string("loading topology files: ") + e.what());
    }
  }
  snapshot.reset();
  check_payload_places(*engine, payload_size);

  // 10 to 12. Index files, then the rebuilds, none of which can end the open
  // for its own sake. A payload that cannot be read does end it: an index
  // built without it would answer as if the document were not there.
  auto dropped = [&](auto&& step) {
    try {
      step();
    } catch (const Panic&) {
      throw;
    } catch (const std::exception&) {
      if (source.failure()) throw;
    }
  };
  // A GIN or search file that does not load (missing, damaged, not matching
  // the schemas or the manifest) is rebuilt from the payloads rather than
  // left empty.
  const bool gin_loaded =
      has_gin && load_through_temp_file(remote, *manifest, "gin.bin", "quvelon_gin_",
                                        [&](const std::filesystem::path& p) { return engine->load_gin_file(p); });
  const bool search_loaded =
      has_search && load_through_temp_file(remote, *manifest, "search.bin", "quvelon_search_",
                                           [&](const std::filesystem::path& p) { return engine->load_search_file(p); });
  dropped([&] { engine->rebuild_bm25_indexes(); });
  if (!gin_loaded) dropped([&] { engine->rebuild_gin_indexes(); });
  if (!search_loaded) dropped([&] { engine->rebuild_search_index(); });
  dropped([&] { engine->rebuild_topology(); });
  dropped([&] { engine->rebuild_hnsw_indexes(); });
  if (const std::optional<std::string> failed = source.failure()) throw IoError(*failed);
  return engine;
}

}  // namespace quvelon
