// search.bin: every search index of an engine, so that an open need not
// rebuild them from the payloads.
//
//   file   := "QVSRCH01" count:u32 record*count
//   record := name magic="QVSRCH02" version:u32(=4) F:u16 name*F D:u32 node_id:u64*D
//             (token_count:u16 * F)*D blob*6 T:u32 (node_id:u64 doc:u32)*T
//   name   := len:u16 utf8;   blob := len:u64 bytes
// The blobs are term map, term postings, field map, field postings, bucket
// map, bucket postings, stored as they are (search/search_index.h); the
// trailing document table is sorted by node id and is skipped on load (the
// node-id map is rebuilt from the document list).
//
// Entry points for compaction and the open path:
//   encode_search_file(engine) -> the file bytes, or nothing when the engine
//     has no search index (the existing file is then left alone);
//   write_search_file(engine, path) -> writes through "search.bin.tmp";
//   load_search_file(engine, path) -> true when every index of the file was
//     read and installed (replacing same-named ones); false (engine
//     unchanged) for a missing, short, damaged or other-version file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quvelon {

class Engine;

std::optional<std::string> encode_search_file(const Engine& engine);
void write_search_file(const Engine& engine, const std::filesystem::path& path);
bool load_search_file_bytes(Engine& engine, std::string_view bytes);
bool load_search_file(Engine& engine, const std::filesystem::path& path);

}  // namespace quvelon
