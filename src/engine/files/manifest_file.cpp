/*
 * Builds `manifest.json` from the files found on disk: `manifest_file_names` fixes the names and
 * their order, `directory_segments` measures those that exist, and the result is serialized.
 * `stage_directory_manifest` leaves it staged, with the caller's generation and time, while
 * `write_directory_manifest` replaces the live file and works out both itself. Files are measured
 * at the time of the call, so they must be written or staged before it.
 */
#include "engine/files/manifest_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "engine/engine.h"
#include "engine/files/index_files_format.h"
#include "util/io_error.h"
#include "engine/files/snapshot_file.h"
#include "engine/files/staged_files.h"
#include "util/durable_file.h"
#include "field_index/field_index_file.h"
#include "storage/qvbin_format.h"
#include "storage/topology_format.h"
#include "util/crc32.h"

namespace quvelon {

namespace fs = std::filesystem;

uint64_t read_manifest_generation(const fs::path& dir) noexcept {
  try {
    // Any failure, a parse error included, ends as 0, so `write_directory_manifest` then starts
    // again at generation 1.
    return parse_manifest(read_whole_file(dir / kManifestFileName)).generation;
  } catch (...) {
    return 0;
  }
}

namespace {

// Size and CRC in one pass, of the staged file when there is one; nothing
// when neither exists.
std::optional<Segment> file_segment(const fs::path& dir, const std::string& name) {
  UniqueFd fd = open_fd_if_exists(dir / (name + ".tmp"), O_RDONLY);
  if (!fd) fd = open_fd_if_exists(dir / name, O_RDONLY);
  if (!fd) return std::nullopt;
  Segment g{name, 0, 0};
  uint32_t crc = 0;
  read_fd_in_pieces(fd, [&](std::string_view bytes) {
    crc = crc32_extend(crc, bytes);
    // The size is summed from the same bytes that are hashed, not asked of the file system, so
    // size and CRC describe one content.
    g.size += bytes.size();
  });
  g.crc32 = crc;
  return g;
}

}  // namespace

std::vector<Segment> directory_segments(const fs::path& dir, const std::vector<std::string>& names) {
  std::vector<Segment> out;
  out.reserve(names.size());
  for (const std::string& name : names)
    if (auto g = file_segment(dir, name)) out.push_back(std::move(*g));
  return out;
}

std::vector<std::string> manifest_file_names(const Engine& engine) {
  std::vector<std::string> names{kSnapshotFileName, "payloads.bin"};
  for (std::string_view n : qvbin::kFieldTableCopies) names.emplace_back(n);
  for (std::string_view n : topology_format::kFileNames) names.emplace_back(n);
  for (const char* n : {"spatialgrid.bin", kVecIdxFileName, kBm25FileName, "gin.bin", "search.bin"})
    names.emplace_back(n);
  std::vector<std::string> field_files;
  for (const auto& [key, index] : engine.field_indexes())
    field_files.push_back(field_index_file_name(key.first, key.second));
  // The index map's order is not stable from run to run; the manifest's is.
  std::sort(field_files.begin(), field_files.end());
  // Only the field index files are sorted; the fixed names before them keep their places.
  names.insert(names.end(), field_files.begin(), field_files.end());
  return names;
}

Manifest stage_directory_manifest(const Engine& engine, const fs::path& dir, uint64_t generation,
                                  uint64_t created_unix, bool payloads_checked) {
  Manifest m;
  m.version = kManifestVersion;
  m.generation = generation;
  // Names without a file are dropped here. The manifest is not among the names, since it could not
  // hold its own checksum.
  m.segments = directory_segments(dir, manifest_file_names(engine));
  m.created_unix = created_unix;
  m.payloads_checked = payloads_checked;
  std::string out;
  serialize_manifest(out, m);
  stage_db_file(dir, kManifestFileName, out);
  return m;
}

void write_directory_manifest(const Engine& engine, const fs::path& dir, bool list_snapshot) {
  std::vector<std::string> names = manifest_file_names(engine);
  // `directory_segments` prefers a staged file, so while `snapshot.json.tmp` waits for its rename,
  // listing the snapshot would describe the new one with the old still live.
  if (!list_snapshot) std::erase(names, std::string(kSnapshotFileName));
  Manifest m;
  m.version = kManifestVersion;
  // Read before the new manifest replaces the present one: generation 7 on disk gives 8.
  m.generation = read_manifest_generation(dir) + 1;
  m.segments = directory_segments(dir, names);
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which is held at 0; cast to unsigned, -1 would
  // become 18446744073709551615.
  m.created_unix = static_cast<uint64_t>(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since).count()));
  std::string out;
  serialize_manifest(out, m);
  write_db_file(dir, kManifestFileName, out);
}

}  // namespace quvelon
