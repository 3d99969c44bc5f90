// The engine's field index files: registered by a paged open, dropped as soon
// as they could answer wrongly, and folded back into memory by compaction.
//
// A file holds the index as the last compaction left it, and is read only when
// its bytes are those the manifest lists. It may answer only
// while no node of its collection has changed since: the write path (the
// field-index hooks in index_upkeep.cpp, which also run during the log's
// replay at open) drops every file of a collection at its first changed node,
// and the queries then read the documents until compaction builds the index
// again. Compaction takes the files still registered into memory and builds
// every declared index that has neither form, so the files it writes, the
// snapshot and the engine agree; a field index file in the directory that
// compaction does not rewrite is deleted, or a later paged open would take it
// for current.
#include <unistd.h>

#include <cerrno>

#include "engine/engine.h"
#include "engine/files/index_files.h"
#include "engine/files/manifest_check.h"
#include "engine/files/manifest_file.h"
#include "util/io_fault.h"
#include "util/durable_file.h"
#include "field_index/field_index_file.h"
#include "util/seahash.h"

namespace quvelon {

void Engine::register_field_index_files(const std::filesystem::path& dir) {
  // A file answers for the state the manifest describes. One whose bytes
  // differ from what the manifest lists (an older copy put back, a damaged
  // one), or that it does not list, is passed over: the index the snapshot
  // restored (or the schema built) keeps answering from memory, and the next
  // compaction writes the file again. Without a manifest every well-formed
  // file is taken.
  const ManifestCheck manifest = ManifestCheck::read(dir / kManifestFileName, scan_parallelism().threads);
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    auto pair = parse_field_index_file_name(name);
    if (!pair || (manifest.present() && manifest.segment(name) == nullptr)) continue;
    std::string bytes = read_whole_file(it->path());
    if (!manifest.matches(name, bytes)) continue;
    std::optional<FieldIndexFile> file = FieldIndexFile::from_bytes(std::move(bytes));
    if (!file) continue;
    // The file stands for the in-memory index, which leaves memory; a write to
    // the collection retires the file, and compaction builds the index again.
    field_indexes_.erase(*pair);
    field_indexes_to_rebuild_.insert(*pair);
    field_index_files_.insert_or_assign(std::move(*pair), std::move(*file));
  }
}

void Engine::drop_field_index_files_of(uint64_t collection_id) {
  absl::erase_if(field_index_files_, [&](const auto& entry) {
    if (entry.first.first != collection_id) return false;
    field_indexes_to_rebuild_.insert(entry.first);
    return true;
  });
}

void Engine::settle_field_indexes() {
  for (auto& [pair, file] : field_index_files_) {
    if (field_indexes_.contains(pair)) continue;  // hidden by a newer in-memory build
    BtreeIndex ix;
    for (auto& [key, ids] : file.all_ids_ordered(false))
      ix.entries.emplace_hint(ix.entries.end(), std::move(key), std::move(ids));
    field_indexes_.emplace(pair, std::move(ix));
  }
  field_index_files_.clear();
  // Of the indexes dropped for their files, those a schema still declares.
  if (field_indexes_to_rebuild_.empty()) return;
  std::vector<std::pair<std::string, std::string>> builds;
  for (const auto& [name, schema] : table_schemas_) {
    const uint64_t cid = seahash(name);
    for (const auto* list : {&schema.indexes.range, &schema.indexes.hash})
      for (const std::string& field : *list) {
        const auto pair = std::make_pair(cid, field);
        if (field_indexes_to_rebuild_.contains(pair) && !field_indexes_.contains(pair))
          builds.emplace_back(name, field);
      }
  }
  field_indexes_to_rebuild_.clear();
  for (const auto& [collection, field] : builds) create_btree_index(collection, field);
}

void withdraw_stale_field_index_files(const Engine& engine, const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  if (ec) return;
  bool removed = false;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const auto pair = parse_field_index_file_name(it->path().filename().string());
    if (!pair || engine.field_indexes().contains(*pair)) continue;
    if (const int err = io_fault_should_fail(IoOp::Unlink)) throw_os_error(err);
    if (::unlink(it->path().c_str()) == 0) removed = true;
    else if (errno != ENOENT) throw_os_error(errno);
  }
  if (removed) sync_directory(dir);
}

}  // namespace quvelon
