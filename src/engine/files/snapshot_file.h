// `snapshot.json`: the file that holds the `Snapshot` record of a database
// directory (records/snapshot.h), behind a 16-byte header.
//
//   snapshot.json := header body | body          (the second: older files)
//   header        := "QVSNAP" 0x00 0x00  version:u64le
//   body          := the Snapshot record as compact JSON, to the end of file
//
// A file shorter than 16 bytes, or whose first 8 bytes are not the magic, is
// all body. Readers take bytes 8..11 of the header as the version (u32le) and
// ignore 12..15. A version above kSnapshotFormatVersion, in the header or in
// the body's `version`, is refused with `newer_format_message`. The file is
// always replaced whole (util/durable_file.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "records/snapshot.h"

namespace quvelon {

inline constexpr char kSnapshotFileName[] = "snapshot.json";
inline constexpr char kSnapshotTmpName[] = "snapshot.json.tmp";
inline constexpr std::string_view kSnapshotMagic{"QVSNAP\0\0", 8};
inline constexpr size_t kSnapshotHeaderSize = 16;
inline constexpr uint32_t kSnapshotFormatVersion = 3;
// An open that can converts a larger `snapshot.json` (header included) to
// topology files; a file of exactly this size is not converted.
inline constexpr uint64_t kLargeSnapshotThreshold = 524288000;

// The refusal text for a file written by a newer format.
std::string newer_format_message(uint32_t found);

// The 16-byte header with the current version.
std::string snapshot_header();

// Where the body starts (0 or 16) given up to the first 16 bytes of the file;
// throws IoError InvalidData for a header version above the current one.
size_t snapshot_body_offset(std::string_view head);

// Reads `path`: header, then the body through the JSON reader's 8 KiB
// window; then refuses a body `version` above the current one. Throws IoError
// (open, seek, newer format: InvalidData) or json::Error (the body).
Snapshot read_snapshot_file(const std::filesystem::path& path);

// Writes header and body to "snapshot.json.tmp" in `dir`, forces it to disk
// and renames it over "snapshot.json". Throws IoError.
void write_snapshot_file(const std::filesystem::path& dir, const Snapshot& snapshot);
// The first half alone: "snapshot.json.tmp" written and forced to disk;
// compaction renames it itself (engine/files/compaction.cpp says when).
void write_snapshot_tmp(const std::filesystem::path& dir, const Snapshot& snapshot);

}  // namespace quvelon
