// The open's check of a directory's files against its `manifest.json`.
//
// A compaction ends by listing every file it left, with its size and CRC-32
// (engine/files/manifest_file.h). An open checks what it reads against that list:
// a listed file that is missing, shorter or longer than listed, or whose
// bytes differ, fails the open with IoError(InvalidData) naming the file and
// what is wrong, so a damaged directory is refused instead of served with
// data missing or wrong. `payloads.bin` only grows between compactions: it
// may be longer, and its listed prefix is what is compared.
//
// Files derived from the data (the text index files) are compared with
// `matches`; one that differs is rebuilt by the caller instead of failing
// the open. Without a manifest (a directory never compacted, holding only a
// log) there is nothing to compare and every check passes; the open refuses
// a directory with a snapshot but no manifest before asking.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/snapshot.h"

namespace quvelon {

class ManifestCheck {
 public:
  // Reads the manifest at `path`; none there gives a check that passes
  // everything. A manifest that cannot be read throws IoError(InvalidData)
  // naming it. The CRCs of large images are taken on up to `threads` pool
  // threads (0: the whole pool, 1: the calling thread only).
  static ManifestCheck read(const std::filesystem::path& path, unsigned threads = 0);

  bool present() const { return manifest_.has_value(); }
  // Whether the compaction that wrote the manifest found every payload readable.
  bool payloads_checked() const { return manifest_ && manifest_->payloads_checked; }
  const Segment* segment(std::string_view name) const;

  // Throws when `name` is listed and `path` does not exist.
  void require(std::string_view name, const std::filesystem::path& path) const;
  // Throws when `name` is listed and `bytes` (the whole file at `path`)
  // differ from it.
  void check_bytes(std::string_view name, const std::filesystem::path& path, std::string_view bytes) const;
  // The same, reading the file: its size always, its CRC-32 when `with_crc`.
  void check_file(std::string_view name, const std::filesystem::path& path, bool with_crc) const;
  // False when `name` is listed and `bytes` differ from it.
  bool matches(std::string_view name, std::string_view bytes) const;
  // False when `name` is listed and the file at `path` is missing, cannot be
  // read or differs from it.
  bool file_matches(std::string_view name, const std::filesystem::path& path) const;

 private:
  std::optional<Manifest> manifest_;
  unsigned threads_ = 0;
};

// "quvelon: damaged file `{path}`: {what}", an IoError of kind InvalidData.
[[noreturn]] void throw_damaged(const std::filesystem::path& path, const std::string& what);

}  // namespace quvelon
