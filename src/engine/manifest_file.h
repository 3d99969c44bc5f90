// `manifest.json`: the list of files that make up a compacted database
// directory, so that a copy of the directory placed in an object store can be
// opened from it (the remote open reads the segments' names and sizes).
//
// Compaction withdraws the manifest before it replaces the first file and
// writes a new one after the last, so a manifest only ever describes a
// directory whose files belong together: one left behind by an interrupted
// compaction is gone rather than wrong. Each segment is one file with its
// length and the CRC-32 of its bytes at the moment the manifest was written.
// `payloads.bin` only grows between compactions, so its segment keeps
// describing the prefix that the snapshot points into.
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

// Deletes `manifest.json` (a missing one is fine) and forces the directory
// entry to disk. Throws IoError.
void withdraw_manifest(const std::filesystem::path& dir);

// One segment per existing file of `names`, in that order: its size and the
// CRC-32 of its content. Throws IoError when a listed file cannot be read.
std::vector<Segment> directory_segments(const std::filesystem::path& dir, const std::vector<std::string>& names);

// The file names compaction leaves in the directory for `engine`, in manifest
// order: the snapshot, payloads, field table copies, topology files, index
// files and the field index files of its btree indexes.
std::vector<std::string> manifest_file_names(const Engine& engine);

// Writes `manifest.json` (through "manifest.json.tmp") listing the files of
// `manifest_file_names` that exist. Throws IoError.
Manifest write_directory_manifest(const Engine& engine, const std::filesystem::path& dir, uint64_t generation,
                                  uint64_t created_unix);

}  // namespace quvelon
