// The engine's side of `search.bin` (search/search_file.h): the file bytes of
// the engine's search indexes, and every index of a file installed unchecked.
// The checked load and the writer are `Engine::load_search_file`,
// `load_search_image` and `write_search_file` (engine/files/search_files.cpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "search/search_index.h"

namespace quvelon {

class Engine;

// The bytes of `search.bin` for the engine's search indexes, or nothing when
// it has none. An index with a write layer is written as a build of its
// collection's members as stored now would be.
std::optional<std::string> encode_search_file(const Engine& engine);
// Installs every index of the file (replacing same-named ones), unchecked
// against the schemas; false, engine unchanged, for a file that does not
// decode.
bool load_search_file_bytes(Engine& engine, std::string_view bytes);
// The index over `fields` of the members of `collection` as stored now, or
// nothing for a collection without a member list.
std::optional<SearchIndex> build_members_search_index(const Engine& engine,
                                                      std::string_view collection,
                                                      const std::vector<std::string>& fields);

}  // namespace quvelon
