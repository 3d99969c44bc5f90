// The files one compaction replaces together, and how they change as one.
//
// Compaction first writes every new file of the directory under its
// temporary name ("{name}.tmp", forced to disk): nothing live has changed,
// and a stop here leaves only temporary files, which the next open deletes.
// Then the commit: `wal.log` is moved to `wal.old` (an empty `wal.old` is
// created when there is no log). From that moment the staged files are the
// database and `wal.old` is folded into them: the staged files are renamed
// over their targets, `snapshot.json` last, a new `wal.log` is started and
// `wal.old` is deleted. An open that finds `wal.old` finishes the renames
// first (`install_staged_files`) and drops `wal.old`; one that does not find
// it deletes any staged file (`discard_staged_files`). So a stop at any point
// neither loses the log's entries nor applies them twice, and the payload,
// topology and snapshot files never mix generations.
//
// Only the directory's own file names count as staged files ("payloads.bin",
// "snapshot.json", the topology and index files, "fieldidx_*.bin"): a
// directory that is also used for other things keeps its own "*.tmp" files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quvelon {

inline constexpr char kWalOldName[] = "wal.old";

// Whether `name` is a file of a database directory that compaction may stage.
bool is_stageable_file_name(std::string_view name);

// Writes `dir`/"{name}.tmp" and forces it to disk. Throws IoError.
void stage_db_file(const std::filesystem::path& dir, std::string_view name, std::string_view bytes);

// The target names of the staged files present in `dir`, `snapshot.json`
// last; unreadable listings give none.
std::vector<std::string> staged_file_names(const std::filesystem::path& dir);

// Deletes every staged file of `dir`. Throws IoError.
void discard_staged_files(const std::filesystem::path& dir);

// Renames every staged file of `dir` over its target, `snapshot.json` last,
// then forces the directory to disk. Throws IoError.
void install_staged_files(const std::filesystem::path& dir);

}  // namespace quvelon
