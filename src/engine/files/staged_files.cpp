/*
 * Finds staged files by name and either deletes them or renames them over their targets. Discard
 * and install keep no record of progress: each lists the directory afresh through
 * staged_file_names, so a repeated call handles what still carries the suffix. That listing also
 * fixes the rename order.
 */
#include "engine/files/staged_files.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "util/io_fault.h"
#include "util/durable_file.h"

namespace quvelon {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTmpSuffix = ".tmp";
constexpr std::string_view kSnapshot = "snapshot.json";

constexpr std::array<std::string_view, 22> kNames = {
    "payloads.bin", "snapshot.json",   "nodes.bin",       "adj_fwd.bin",       "adj_rev.bin",
    "idx.bin",      "slugs.bin",       "dict.bin",        "spatial.bin",       "edgemeta.bin",
    "collections.bin", "spatialgrid.bin", "vecidx.bin",   "bm25.bin",          "gin.bin",
    "search.bin",   "manifest.json",   "field_table.bin", "field_table.bin.1", "field_table.bin.2",
    "wal.log",      "db.lock"};

}  // namespace

bool is_stageable_file_name(std::string_view name) {
  // Both names are in kNames, so they must be turned away before the lookup below would accept
  // them.
  if (name == "wal.log" || name == "db.lock") return false;
  if (std::find(kNames.begin(), kNames.end(), name) != kNames.end()) return true;
  // "fieldidx_" has 9 characters and ".bin" has 4, so a size above 13 demands at least one
  // character between them; "fieldidx_.bin" itself is refused.
  return name.size() > 13 && name.starts_with("fieldidx_") && name.ends_with(".bin");
}

void stage_db_file(const fs::path& dir, std::string_view name, std::string_view bytes) {
  write_file_synced(dir / (std::string(name) + std::string(kTmpSuffix)), {bytes});
}

std::vector<std::string> staged_file_names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  bool snapshot = false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string file = it->path().filename().string();
    if (!file.ends_with(kTmpSuffix)) continue;
    const std::string target = file.substr(0, file.size() - kTmpSuffix.size());
    if (!is_stageable_file_name(target)) continue;
    if (target == kSnapshot) {
      snapshot = true;
      continue;
    }
    out.push_back(target);
  }
  std::sort(out.begin(), out.end());
  // Kept out of the sort, which would put "snapshot.json" ahead of "spatial.bin" and so rename it
  // too early.
  if (snapshot) out.emplace_back(kSnapshot);
  return out;
}

void discard_staged_files(const fs::path& dir) {
  bool any = false;
  for (const std::string& name : staged_file_names(dir)) {
    const fs::path tmp = dir / (name + std::string(kTmpSuffix));
    if (const int err = io_fault_should_fail(IoOp::Unlink)) throw_os_error(err);
    // A file that is already gone counts as deleted.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) throw_os_error(errno);
    any = true;
  }
  if (any) sync_directory(dir);
}

void install_staged_files(const fs::path& dir) {
  for (const std::string& name : staged_file_names(dir)) {
    const fs::path tmp = dir / (name + std::string(kTmpSuffix));
    if (const int err = io_fault_should_fail(IoOp::Rename)) throw_os_error(err);
    // A renamed file loses its suffix, so a call that throws here can be repeated and takes up
    // only the remaining names.
    if (::rename(tmp.c_str(), (dir / name).c_str()) != 0) throw_os_error(errno);
  }
  // Runs even when nothing was listed, which covers renames made by an earlier call that stopped
  // before its own sync.
  sync_directory(dir);
}

}  // namespace quvelon
