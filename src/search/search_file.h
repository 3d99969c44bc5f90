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
//     has no search index;
//   Engine::write_search_file(path) -> writes through "search.bin.tmp";
//     nothing without a search index;
//   Engine::load_search_file(path) -> true when the file holds every search
//     index the table schemas declare, over the declared fields; those are
//     installed (replacing same-named ones). False (engine unchanged) for a
//     missing, short, damaged or other-version file, or one that does not
//     match the schemas;
//   decode_search_file(bytes) -> every index of the file, or nothing;
//   load_search_file_bytes(engine, bytes) installs all of them, unchecked.
// The blobs are taken as they are: the search code reads them checked.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "search/search_index.h"

namespace quvelon {

class Engine;
using SearchIndexMap = std::map<std::string, SearchIndex, std::less<>>;

std::optional<std::string> encode_search_file(const Engine& engine);
std::optional<SearchIndexMap> decode_search_file(std::string_view bytes);
bool load_search_file_bytes(Engine& engine, std::string_view bytes);

}  // namespace quvelon
