// Opening a database directory: the one sequence behind DB(path),
// `DB.open_paged` and `DB.open_read_only`.
//
// `open_existing` creates the directory, takes `db.lock` (not when read-only),
// settles a compaction that stopped part way (engine/files/staged_files.h), reads
// `snapshot.json`, attaches `payloads.bin` and the field table, loads the
// topology files into the maps or (paged, with `collections.bin` present)
// keeps them as the paged view, restores the rest of the snapshot, converts
// a large inline snapshot, replays `wal.log` and reopens it for appending (not
// when read-only),
// rebuilds the spatial grid and loads or rebuilds the text, BM25 and HNSW
// indexes. On any failure the partly built engine is dropped, which closes
// the lock file and so releases the lock, and the error is thrown: IoError
// (its text is what Python sees) for every refusal, the snapshot body's JSON
// errors included.
//
// A read-only open writes no file of the directory: payload bytes it appends
// (replayed puts, later writes) stay in memory, and it keeps no log writer.
#pragma once

#include <filesystem>
#include <memory>

#include "engine/engine.h"

namespace quvelon {

std::unique_ptr<Engine> open_existing(const std::filesystem::path& path, const EngineOptions& options);

// The open's conversion of a `snapshot.json` larger than 500 MiB whose
// nodes and edges are inline: the topology files are written, the payload
// file is forced to disk, and a snapshot that points at both replaces the
// old one. The engine is only read; every failure is dropped.
void convert_large_snapshot(const Engine& engine, const std::filesystem::path& dir) noexcept;

}  // namespace quvelon
