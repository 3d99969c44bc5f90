/*
 * Compares database files with the sizes and CRC-32s in the parsed manifest. Each check looks its
 * name up through `segment` first, and a name that is not listed passes, as does every name when
 * there is no manifest. Size is tested before the checksum, and only the listed length is hashed,
 * so bytes appended to the growing file do not count. `check_bytes` and `check_file` throw on a
 * difference, while `matches` and `file_matches` return false.
 */
#include "engine/files/manifest_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "util/io_error.h"
#include "util/durable_file.h"
#include "util/crc32.h"
#include "util/json/error.h"
#include "util/worker_pool.h"

namespace quvelon {

namespace fs = std::filesystem;

namespace {

// The one file that grows between compactions: writes append to it.
constexpr std::string_view kGrowingFile = "payloads.bin";

std::string size_text(uint64_t found, uint64_t listed) {
  return std::to_string(found) + " bytes where manifest.json lists " + std::to_string(listed);
}

// Size rule of a listed file: exact, or at least the listed size for the
// growing one.
bool size_fits(std::string_view name, uint64_t found, uint64_t listed) {
  return name == kGrowingFile ? found >= listed : found == listed;
}

// The CRC of an image in memory; a large one is taken in pieces on up to
// `threads` pool threads and the pieces' CRCs joined, which gives what one
// pass gives.
uint32_t image_crc32(std::string_view bytes, unsigned threads) {
  constexpr size_t kPiece = size_t{4} << 20;
  if (bytes.size() < 2 * kPiece || pool_threads(threads) == 1) return crc32(bytes);
  // Rounds up so that a short last piece is counted: 9 MiB gives 3 pieces of 4, 4 and 1 MiB.
  const size_t pieces = (bytes.size() + kPiece - 1) / kPiece;
  std::vector<uint32_t> crcs(pieces);
  // Each task writes only its own slot, so no lock is needed; `substr` cuts the last piece at the
  // end of the image.
  run_chunks(pieces, threads, [&](size_t i) { crcs[i] = crc32(bytes.substr(i * kPiece, kPiece)); });
  uLong crc = crcs[0];
  for (size_t i = 1; i < pieces; ++i) {
    // Joining needs the exact length of the piece being added, and the pieces in file order; a
    // full `kPiece` for a shorter last piece would give a wrong CRC.
    const size_t length = std::min(kPiece, bytes.size() - i * kPiece);
    crc = ::crc32_combine(crc, crcs[i], static_cast<z_off_t>(length));
  }
  return static_cast<uint32_t>(crc);
}

}  // namespace

void throw_damaged(const fs::path& path, const std::string& what) {
  throw IoError(IoErrorKind::InvalidData, "quvelon: damaged file `" + path.string() + "`: " + what);
}

ManifestCheck ManifestCheck::read(const fs::path& path, unsigned threads) {
  ManifestCheck check;
  check.threads_ = threads;
  std::string bytes;
  try {
    bytes = read_whole_file(path);
  } catch (const IoError&) {
    struct stat st {};
    // Only a manifest that is really absent gives the check that passes everything. With any other
    // failure the read error goes on, or an unreadable manifest would switch checking off.
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return check;
    throw;
  }
  try {
    check.manifest_ = parse_manifest(bytes);
  } catch (const json::Error& e) {
    throw_damaged(path, e.what());
  }
  return check;
}

const Segment* ManifestCheck::segment(std::string_view name) const {
  // Null stands for both "no manifest" and "not listed". A found pointer points into `manifest_`,
  // so it must not outlive this object.
  if (!manifest_) return nullptr;
  for (const Segment& g : manifest_->segments)
    if (g.name == name) return &g;
  return nullptr;
}

void ManifestCheck::require(std::string_view name, const fs::path& path) const {
  if (segment(name) == nullptr) return;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw_damaged(path, "missing, though manifest.json lists it");
}

bool ManifestCheck::matches(std::string_view name, std::string_view bytes) const {
  const Segment* g = segment(name);
  if (g == nullptr) return true;
  // `size_fits` has to come first: it ensures that at least `g->size` bytes are there to hash, and
  // spares the CRC when the size already differs.
  return size_fits(name, bytes.size(), g->size) && image_crc32(bytes.substr(0, g->size), threads_) == g->crc32;
}

bool ManifestCheck::file_matches(std::string_view name, const fs::path& path) const {
  try {
    check_file(name, path, true);
    return true;
  } catch (const IoError&) {
    return false;
  }
}

void ManifestCheck::check_bytes(std::string_view name, const fs::path& path, std::string_view bytes) const {
  const Segment* g = segment(name);
  if (g == nullptr) return;
  if (!size_fits(name, bytes.size(), g->size)) throw_damaged(path, size_text(bytes.size(), g->size));
  if (image_crc32(bytes.substr(0, g->size), threads_) != g->crc32) throw_damaged(path, "CRC-32 differs from manifest.json");
}

void ManifestCheck::check_file(std::string_view name, const fs::path& path, bool with_crc) const {
  const Segment* g = segment(name);
  if (g == nullptr) return;
  const UniqueFd fd = open_fd_if_exists(path, O_RDONLY);
  if (!fd) throw_damaged(path, "missing, though manifest.json lists it");
  struct stat st {};
  // The size is taken from the open descriptor, so it belongs to the same file as the bytes read
  // below, even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) throw_os_error(errno);
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (!size_fits(name, size, g->size)) throw_damaged(path, size_text(size, g->size));
  if (!with_crc) return;
  uint32_t crc = 0;
  uint64_t left = g->size;
  read_fd_in_pieces(fd, [&](std::string_view bytes) {
    // Hashing stops at the listed length. With 100 bytes listed and pieces of 64, 64 and 2, it
    // takes 64, 36 and 0.
    const std::string_view take = bytes.substr(0, static_cast<size_t>(std::min<uint64_t>(left, bytes.size())));
    crc = crc32_extend(crc, take);
    left -= take.size();
  });
  // The size fitted earlier, so bytes still owed here mean the read ended before the listed
  // length, as when the file is cut meanwhile.
  if (left != 0) throw_damaged(path, "shorter than manifest.json lists");
  if (crc != g->crc32) throw_damaged(path, "CRC-32 differs from manifest.json");
}

}  // namespace quvelon
