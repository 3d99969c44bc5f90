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
// Entry points:
//   encode_search_file(indexes, rebuild) -> the file bytes, or nothing when
//     there is no index; an index with a write layer is written as
//     `rebuild(name, index)` answers (a build of the same members);
//   decode_search_file(bytes) -> every index of the file, or nothing for a
//     short, damaged or other-version file.
// The engine's glue (engine/files/search_files.h) writes through "search.bin.tmp"
// and checks a loaded file against the table schemas.
// The blobs are taken as they are: the search code reads them checked.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "search/search_index.h"

namespace quvelon {

using SearchIndexMap = std::map<std::string, SearchIndex, std::less<>>;
// The maps-only form of `index` (named `name`), built afresh.
using SearchRebuildFn = std::function<SearchIndex(const std::string& name, const SearchIndex& index)>;

std::optional<std::string> encode_search_file(const SearchIndexMap& indexes,
                                              const SearchRebuildFn& rebuild);
std::optional<SearchIndexMap> decode_search_file(std::string_view bytes);

}  // namespace quvelon
