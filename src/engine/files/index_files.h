// The index file steps of compaction that are not Engine methods.
//
// `index_file_images` gives the (file name, bytes) of the index files that
// change with the snapshot: `bm25.bin` (none without a BM25 index, so an
// existing file stays), `vecidx.bin` (none without a compact vector index)
// and one field index file per btree index. Compaction stages them with the
// snapshot.
//
// `withdraw_text_index_files` deletes `gin.bin` and `search.bin` before the
// snapshot changes: they describe the indexes at the previous snapshot, and a
// compaction that stops before writing them again must leave the open
// nothing to load but everything to rebuild. Throws IoError (a missing file
// is fine).
//
// `withdraw_stale_field_index_files` deletes every field index file of the
// directory whose (collection, field) has no in-memory index: compaction does
// not rewrite it, so it no longer describes the nodes, and a paged open would
// answer from it. Throws IoError.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quvelon {

class Engine;

std::optional<std::string> encode_bm25_file(const Engine& engine);
std::optional<std::string> encode_vecidx_file(const Engine& engine);
std::vector<std::pair<std::string, std::string>> index_file_images(const Engine& engine);
void withdraw_text_index_files(const std::filesystem::path& dir);
void withdraw_stale_field_index_files(const Engine& engine, const std::filesystem::path& dir);

}  // namespace quvelon
