// The engine's GIN trigram indexes (`gin_indexes`): builds, write-path upkeep
// of them and of the gist signature map, and the `gin.bin` file.
//
// An index covers every node, whatever its collection, that holds the field as
// a top-level string. Upkeep is incremental: a write retires the node's old
// document and adds its new text, so a replaced or deleted node costs one
// trigram pass instead of a rebuild; an index whose retired documents
// outweigh the live ones is renumbered in place.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/statement_gist.h"
#include "storage/durable_file.h"
#include "text_index/gin_file_format.h"
#include "util/coding.h"
#include "util/crc32.h"
#include "util/roaring_bytes.h"

namespace quvelon {
namespace {

// The field's string value in a document, or nullptr.
const std::string* field_text(const json::Value& doc, std::string_view field) {
  if (!doc.is_object()) return nullptr;
  const json::Value* v = doc.find(field);
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

std::vector<std::string> declared_gin_fields(const Engine& e) {
  std::vector<std::string> out;
  for (const auto& [name, schema] : e.table_schemas)
    for (const std::string& f : schema.indexes.fulltext)
      if (std::find(out.begin(), out.end(), f) == out.end()) out.push_back(f);
  return out;
}

}  // namespace

// ---- builds ---------------------------------------------------------------------

bool Engine::has_gin_index(std::string_view field) const { return gin_indexes.contains(field); }

std::vector<std::string> Engine::gin_index_fields() const {
  std::vector<std::string> out;
  for (const auto& [field, ix] : gin_indexes) out.push_back(field);
  return out;
}

std::vector<std::pair<std::string, std::optional<std::string>>> Engine::gin_fields_of(
    const json::Value& doc) const {
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  const json::Value* c = doc.is_object() ? doc.find("_collection") : nullptr;
  const TableSchema* schema =
      c != nullptr && c->is_string() ? table_schema(c->as_string()) : nullptr;
  if (schema == nullptr) return out;
  for (const std::string& f : schema->indexes.fulltext) {
    const std::string* t = field_text(doc, f);
    out.emplace_back(f, t ? std::optional<std::string>(*t) : std::nullopt);
  }
  return out;
}

void Engine::create_gin_index(std::string_view field) {
  GinIndex ix;
  ix.field = std::string(field);
  auto add = [&](uint64_t id, uint64_t offset, uint32_t length) {
    const auto doc = decode_payload(offset, length);
    if (!doc) return;
    if (const std::string* t = field_text(*doc, field)) ix.add_document(id, *t);
  };
  if (paged_topology) {
    // Nodes served by the topology files are not in the node map.
    for (uint64_t id : all_node_ids())
      if (const auto loc = payload_location(id)) add(id, loc->offset, loc->length);
  } else {
    for_each_node([&](uint64_t id, const NodeData& n) { add(id, n.payload_offset, n.payload_len); });
  }
  // An index without documents is installed too: the field stays indexed and
  // later writes add to it.
  gin_indexes.insert_or_assign(std::string(field), std::move(ix));
  record_build_version("gin", field, kGinBuildVersion);
}

void Engine::gin_add_document(std::string_view field, uint64_t id, std::string_view text) {
  const auto it = gin_indexes.find(field);
  if (it != gin_indexes.end()) it->second.add_document(id, text);
}

void Engine::rebuild_gin_indexes() {
  for (const std::string& f : declared_gin_fields(*this)) create_gin_index(f);
}

void Engine::record_build_version(std::string_view kind, std::string_view field, uint32_t version) {
  for (auto& [name, schema] : table_schemas) {
    const IndexHint& h = schema.indexes;
    const std::vector<std::string>* list = kind == "gin"     ? &h.fulltext
                                           : kind == "bm25"  ? &h.bm25
                                           : kind == "btree" ? &h.range
                                                             : nullptr;
    if (list == nullptr || std::find(list->begin(), list->end(), field) == list->end()) continue;
    std::string key(kind);
    key += ':';
    key += field;
    schema.indexes.build_versions.insert_or_assign(std::move(key), version);
  }
}

// ---- write-path upkeep ------------------------------------------------------------

void Engine::upkeep_trigram_indexes(uint64_t id, const json::Value* doc) {
  for (auto& [field, ix] : gin_indexes) {
    ix.replace_document(id, doc ? field_text(*doc, field) : nullptr);
    if (ix.wants_compaction()) ix.compact();
  }
  if (gist_indexes) gist_upkeep(*gist_indexes, id, doc);
}

// ---- gin.bin ----------------------------------------------------------------------

void Engine::write_gin_file(const std::filesystem::path& path) {
  std::string out(kGinFileMagic);
  put_u32(out, kGinFileVersion);
  put_u32(out, static_cast<uint32_t>(gin_indexes.size()));
  std::vector<uint32_t> hashes;
  for (auto& [field, ix] : gin_indexes) {
    ix.compact();  // only live documents are written
    put_u32(out, static_cast<uint32_t>(field.size()));
    out += field;
    put_u64(out, ix.node_ids.size());
    for (uint64_t id : ix.node_ids) put_u64(out, id);
    hashes.clear();
    for (const auto& [hash, bitmap] : ix.trigram_bitmaps)
      if (!bitmap.isEmpty()) hashes.push_back(hash);
    std::sort(hashes.begin(), hashes.end());
    put_u32(out, static_cast<uint32_t>(hashes.size()));
    for (uint32_t hash : hashes) {
      const Roaring& bitmap = ix.trigram_bitmaps.at(hash);
      put_u32(out, hash);
      put_u32(out, static_cast<uint32_t>(bitmap.getSizeInBytes(true)));
      roaring_append_portable(out, bitmap);
    }
  }
  put_u32(out, crc32(out));
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  replace_file_durably(path, tmp, {out});
}

void Engine::sync_gin_file(const std::filesystem::path& path) {
  if (!gin_indexes.empty()) {
    write_gin_file(path);
    return;
  }
  if (::unlink(path.c_str()) == 0) {
    sync_directory(path.parent_path());
  } else if (errno != ENOENT) {
    throw_os_error(errno);
  }
}

namespace {

std::optional<GinIndex> read_gin_record(ByteReader& r) {
  GinIndex ix;
  uint32_t name_len = 0;
  std::string_view name;
  uint64_t docs = 0;
  if (!r.u32(&name_len) || !r.bytes(name_len, &name) || !r.u64(&docs)) return std::nullopt;
  if (docs > r.remaining() / 8 || docs >= std::numeric_limits<uint32_t>::max()) return std::nullopt;
  ix.field = std::string(name);
  ix.node_ids.resize(docs);
  ix.doc_of.reserve(docs);
  for (uint64_t d = 0; d < docs; ++d) {
    if (!r.u64(&ix.node_ids[d])) return std::nullopt;
    if (!ix.doc_of.emplace(ix.node_ids[d], static_cast<uint32_t>(d)).second) return std::nullopt;
  }
  ix.doc_count = docs;
  uint32_t count = 0;
  if (!r.u32(&count) || count > r.remaining() / 8) return std::nullopt;
  ix.trigram_bitmaps.reserve(count);
  uint64_t prev = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t hash = 0, len = 0;
    std::string_view bytes;
    if (!r.u32(&hash) || !r.u32(&len) || !r.bytes(len, &bytes)) return std::nullopt;
    if (i > 0 && hash <= prev) return std::nullopt;
    prev = hash;
    auto bitmap = roaring_read_checked(bytes);
    if (!bitmap || bitmap->isEmpty() || bitmap->maximum() >= docs) return std::nullopt;
    ix.trigram_bitmaps.emplace(hash, std::move(*bitmap));
  }
  return ix;
}

}  // namespace

bool Engine::load_gin_file(const std::filesystem::path& path) {
  std::string bytes;
  try {
    bytes = read_whole_file(path);
  } catch (const IoError&) {
    return false;
  }
  if (bytes.size() < kGinFileMagic.size() + 12) return false;
  const std::string_view body(bytes.data(), bytes.size() - 4);
  if (load_le<uint32_t>(bytes.data() + body.size()) != crc32(body)) return false;
  ByteReader r(body);
  std::string_view magic;
  uint32_t version = 0, count = 0;
  if (!r.bytes(kGinFileMagic.size(), &magic) || magic != kGinFileMagic) return false;
  if (!r.u32(&version) || version != kGinFileVersion || !r.u32(&count)) return false;
  std::map<std::string, GinIndex, std::less<>> loaded;
  for (uint32_t i = 0; i < count; ++i) {
    auto ix = read_gin_record(r);
    if (!ix) return false;
    std::string field = ix->field;
    if (!loaded.emplace(std::move(field), std::move(*ix)).second) return false;
  }
  if (!r.empty()) return false;
  for (const std::string& f : declared_gin_fields(*this))
    if (!loaded.contains(f)) return false;
  gin_indexes = std::move(loaded);
  for (const auto& [field, ix] : gin_indexes) record_build_version("gin", field, kGinBuildVersion);
  return true;
}

}  // namespace quvelon
