// The engine's glue of the search indexes: builds over a collection's stored
// members, and `search.bin` written from and loaded into the engine.
#include "engine/files/search_files.h"

#include <filesystem>
#include <memory>
#include <utility>

#include "engine/engine.h"
#include "engine/stored_texts.h"
#include "search/search_build.h"
#include "search/search_file.h"
#include "util/durable_file.h"
#include "util/json/value.h"
#include "util/seahash.h"

namespace quvelon {

namespace {

// The index over `fields` of the nodes `ids` (in order) that the engine holds
// with a stored, decodable payload; their texts are read on the worker pool.
SearchIndex build_search_index_over(const Engine& engine, std::span<const uint64_t> ids,
                                    const std::vector<std::string>& fields) {
  const unsigned threads = engine.scan_parallelism().threads;
  const StoredTexts texts =
      read_stored_texts(engine, ids, {}, fields, StoredTextsKeep::AnyPayload, threads);
  return build_search_index_from_texts(fields, texts.ids, [&](size_t i) { return texts.text(i); },
                                       threads);
}

}  // namespace

std::optional<SearchIndex> build_members_search_index(const Engine& engine,
                                                      std::string_view collection,
                                                      const std::vector<std::string>& fields) {
  // Every member, the paged ones included: an index of the overlay alone
  // would lose every compacted document, and compaction would save it so.
  const CollectionIdsView members = engine.collection_node_ids(seahash(collection));
  if (!members) return std::nullopt;
  std::vector<uint64_t> ids;
  ids.reserve(members.size());
  members.for_each([&](uint64_t id) { ids.push_back(id); });
  return build_search_index_over(engine, ids, fields);
}

void Engine::build_search_index(std::string_view collection,
                                const std::vector<std::string>& fields) {
  std::optional<SearchIndex> ix = build_members_search_index(*this, collection, fields);
  if (ix) search_indexes_.insert_or_assign(std::string(collection), std::move(*ix));
}

std::optional<std::string> encode_search_file(const Engine& engine) {
  return encode_search_file(engine.search_indexes(),
                            [&engine](const std::string& name, const SearchIndex& stored) {
                              std::optional<SearchIndex> fresh =
                                  build_members_search_index(engine, name, stored.fields);
                              if (!fresh) fresh = build_search_index_over(engine, {}, stored.fields);
                              return std::move(*fresh);
                            });
}

void Engine::write_search_file(const std::filesystem::path& path) const {
  const auto bytes = encode_search_file(*this);
  if (!bytes) return;
  std::filesystem::path tmp = path;
  tmp.replace_extension("bin.tmp");
  replace_file_durably(path, tmp, {*bytes});
}

bool load_search_file_bytes(Engine& engine, std::string_view bytes) {
  std::optional<SearchIndexMap> loaded = decode_search_file(bytes);
  if (!loaded) return false;
  for (auto& [name, ix] : *loaded) engine.set_search_index(name, std::move(ix));
  return true;
}

bool Engine::load_search_file(const std::filesystem::path& path) {
  const std::optional<std::string> bytes = read_whole_file_if_readable(path);
  return bytes && load_search_image(*bytes);
}

bool Engine::load_search_image(std::string_view bytes) {
  std::optional<SearchIndexMap> loaded = decode_search_file(bytes);
  if (!loaded) return false;
  // The file must hold what the schemas declare now: each collection's index
  // over its last declared field list (the one a rebuild ends with). A file
  // that lacks one, or holds one over other fields, is of another state of
  // the schemas and is not used; an index no schema declares any more is
  // left out rather than brought back.
  std::vector<std::pair<const std::string*, SearchIndex*>> install;
  for (const auto& [name, schema] : table_schemas_) {
    if (schema.indexes.search.empty()) continue;
    const auto it = loaded->find(schema.collection);
    if (it == loaded->end() || it->second.fields != schema.indexes.search.back()) return false;
    install.emplace_back(&it->first, &it->second);
  }
  for (auto& [name, ix] : install) search_indexes_.insert_or_assign(*name, std::move(*ix));
  return true;
}

void Engine::rebuild_search_index() {
  for (const auto& [name, schema] : table_schemas_)
    for (const std::vector<std::string>& fields : schema.indexes.search) build_search_index(schema.collection, fields);
}

}  // namespace quvelon
