// `manifest.json`: the list of files that make up a compacted database
// directory, so that a copy of the directory placed in an object store can be
// opened from it (the remote open reads the segments' names and sizes), and
// so that an open can tell damaged or missing files from sound ones.
//
// Compaction stages the manifest with the files it replaces and installs it
// with them at its commit (engine/files/compaction.cpp), so a manifest only ever
// describes a directory whose files belong together, and a directory with a
// snapshot is never without one. Each segment is one file with its length
// and the CRC-32 of its bytes as the compaction left them. `payloads.bin`
// only grows between compactions, so its segment keeps describing the prefix
// that the snapshot points into.
//
// The log (`wal.log`), the lock and temporary files are never listed: what a
// manifest describes is the state at the end of a compaction. Field index
// files are listed only for the engine's current btree indexes (files of
// dropped indexes stay on disk unlisted).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "records/snapshot.h"

namespace quvelon {

class Engine;

inline constexpr char kManifestFileName[] = "manifest.json";
inline constexpr uint32_t kManifestVersion = 1;

// The generation of the directory's manifest, 0 when there is none or it
// cannot be read.
uint64_t read_manifest_generation(const std::filesystem::path& dir) noexcept;

// One segment per existing file of `names`, in that order: its size and the
// CRC-32 of its content, taken from the staged "{name}.tmp" where there is one
// (the file as it will be once the staged files are installed). Throws
// IoError when a listed file cannot be read.
std::vector<Segment> directory_segments(const std::filesystem::path& dir, const std::vector<std::string>& names);

// The file names compaction leaves in the directory for `engine`, in manifest
// order: the snapshot, payloads, field table copies, topology files, index
// files and the field index files of its btree indexes.
std::vector<std::string> manifest_file_names(const Engine& engine);

// Stages "manifest.json.tmp" (engine/files/staged_files.h) listing the files of
// `manifest_file_names` that exist, staged or live, with `payloads_checked`
// (see Manifest). Throws IoError.
Manifest stage_directory_manifest(const Engine& engine, const std::filesystem::path& dir, uint64_t generation,
                                  uint64_t created_unix, bool payloads_checked);

// Replaces `manifest.json` durably with one listing the live files of
// `manifest_file_names`, `snapshot.json` only when `list_snapshot`, in the
// generation after the present one. For the open's conversion of an inline
// snapshot, which changes the snapshot in place: a manifest that does not
// list the snapshot holds for the old one and the new one alike. Throws
// IoError.
void write_directory_manifest(const Engine& engine, const std::filesystem::path& dir, bool list_snapshot);

}  // namespace quvelon
