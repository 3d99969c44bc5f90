// The engine's GIN trigram indexes (`gin_indexes`): builds, write-path upkeep
// of them and of the gist signature map, and the `gin.bin` file.
//
// An index covers the nodes that hold the field as a top-level string in the
// collections whose schema declares it (`fulltext`); LIKE on another
// collection's nodes does not read it. Upkeep is incremental: a write retires the node's old
// document and adds its new text, so a replaced or deleted node costs one
// trigram pass instead of a rebuild; an index whose retired documents
// outweigh the live ones is renumbered in place.
#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/statement_gist.h"
#include "util/durable_file.h"
#include "text_index/gin_file_format.h"
#include "util/coding.h"
#include "util/roaring_bytes.h"
#include "util/utf8.h"

namespace quvelon {
namespace {

// The field's string value in a document, or nullptr.
const std::string* field_text(const json::Value& doc, std::string_view field) {
  if (!doc.is_object()) return nullptr;
  const json::Value* v = doc.find(field);
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

// Whether the document's collection declares a GIN index on `field`.
bool declares_gin(const Engine& e, const json::Value& doc, std::string_view field) {
  const json::Value* c = doc.is_object() ? doc.find("_collection") : nullptr;
  const TableSchema* schema = c != nullptr && c->is_string() ? e.table_schema(c->as_string()) : nullptr;
  if (schema == nullptr) return false;
  const std::vector<std::string>& list = schema->indexes.fulltext;
  return std::find(list.begin(), list.end(), field) != list.end();
}

std::vector<std::string> declared_gin_fields(const Engine& e) {
  std::vector<std::string> out;
  for (const auto& [name, schema] : e.table_schemas())
    for (const std::string& f : schema.indexes.fulltext)
      if (std::find(out.begin(), out.end(), f) == out.end()) out.push_back(f);
  return out;
}

}  // namespace

// ---- builds ---------------------------------------------------------------------

bool IndexSet::has_gin_index(std::string_view field) const { return gin_indexes_.contains(field); }

std::vector<std::string> IndexSet::gin_index_fields() const {
  std::vector<std::string> out;
  for (const auto& [field, ix] : gin_indexes_) out.push_back(field);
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
  for_each_stored_payload([&](uint64_t id, PayloadLocation loc) {
    const auto doc = decode_payload(loc.offset, loc.length);
    if (!doc || !declares_gin(*this, *doc, field)) return;
    if (const std::string* t = field_text(*doc, field)) ix.add_document(id, *t);
  });
  // An index without documents is installed too: the field stays indexed and
  // later writes add to it.
  gin_indexes_.insert_or_assign(std::string(field), std::move(ix));
  record_build_version("gin", field, kGinBuildVersion);
}

void Engine::gin_add_document(std::string_view field, uint64_t id, std::string_view text) {
  const auto it = gin_indexes_.find(field);
  if (it != gin_indexes_.end()) it->second.add_document(id, text);
}

void Engine::rebuild_gin_indexes() {
  for (const std::string& f : declared_gin_fields(*this)) create_gin_index(f);
}

void Engine::record_build_version(std::string_view kind, std::string_view field, uint32_t version) {
  for (auto& [name, schema] : table_schemas_) {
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
  for (auto& [field, ix] : gin_indexes_) {
    const bool kept = doc != nullptr && declares_gin(*this, *doc, field);
    ix.replace_document(id, kept ? field_text(*doc, field) : nullptr);
    if (ix.wants_compaction()) ix.compact();
  }
  if (gist_indexes_) gist_upkeep(*gist_indexes_, id, doc);
}

// ---- gin.bin ----------------------------------------------------------------------

namespace {

// One record; false (nothing appended) for a name a u16 length cannot carry.
bool encode_gin_record(std::string& out, const std::string& field, const GinIndex& ix) {
  if (field.size() > std::numeric_limits<uint16_t>::max()) return false;
  put_u16(out, static_cast<uint16_t>(field.size()));
  out += field;
  put_u32(out, kGinBuildVersion);
  put_u64(out, ix.node_ids.size());
  for (uint64_t id : ix.node_ids) put_u64(out, id);
  std::vector<uint32_t> trigrams;
  for (const auto& [trigram, bitmap] : ix.trigram_bitmaps)
    if (!bitmap.isEmpty()) trigrams.push_back(trigram);
  std::sort(trigrams.begin(), trigrams.end());
  std::string area;
  put_u32(out, static_cast<uint32_t>(trigrams.size()));
  for (uint32_t trigram : trigrams) {
    const size_t start = area.size();
    roaring_append_portable(area, ix.trigram_bitmaps.at(trigram));
    put_u32(out, trigram);
    put_u64(out, start);
    put_u32(out, static_cast<uint32_t>(area.size() - start));
  }
  put_u64(out, area.size());
  out += area;
  return true;
}

}  // namespace

void Engine::write_gin_file(const std::filesystem::path& path) {
  std::string records;
  uint32_t count = 0;
  for (auto& [field, ix] : gin_indexes_) {
    ix.compact();  // only live documents are written
    if (encode_gin_record(records, field, ix)) ++count;
  }
  std::string out(kGinFileMagic);
  put_u32(out, count);
  out += records;
  std::filesystem::path tmp = path;
  tmp.replace_extension("bin.tmp");
  replace_file_durably(path, tmp, {out});
}

namespace {

std::optional<GinIndex> read_gin_record(ByteReader& r) {
  GinIndex ix;
  uint16_t name_len = 0;
  std::string_view name;
  uint32_t version = 0;
  uint64_t docs = 0;
  if (!r.u16(&name_len) || !r.bytes(name_len, &name) || !utf8_valid(name)) return std::nullopt;
  if (!r.u32(&version) || version != kGinBuildVersion || !r.u64(&docs)) return std::nullopt;
  // Document numbers are u32 inside the index.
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
  if (!r.u32(&count) || count > r.remaining() / 16) return std::nullopt;
  struct Entry {
    uint32_t trigram;
    uint64_t offset;
    uint32_t length;
  };
  std::vector<Entry> directory(count);
  for (Entry& e : directory)
    if (!r.u32(&e.trigram) || !r.u64(&e.offset) || !r.u32(&e.length)) return std::nullopt;
  uint64_t area_len = 0;
  std::string_view area;
  if (!r.u64(&area_len) || area_len > r.remaining() || !r.bytes(area_len, &area)) return std::nullopt;
  ix.trigram_bitmaps.reserve(count);
  for (const Entry& e : directory) {
    if (e.offset > area.size() || e.length > area.size() - e.offset) return std::nullopt;
    auto bitmap = roaring_read_checked(area.substr(e.offset, e.length));
    // A member past the document list would name no node.
    if (!bitmap || (!bitmap->isEmpty() && bitmap->maximum() >= docs)) return std::nullopt;
    if (!bitmap->isEmpty()) ix.trigram_bitmaps.insert_or_assign(e.trigram, std::move(*bitmap));
  }
  return ix;
}

}  // namespace

bool Engine::load_gin_file(const std::filesystem::path& path) {
  const std::optional<std::string> bytes = read_whole_file_if_readable(path);
  return bytes && load_gin_image(*bytes);
}

bool Engine::load_gin_image(std::string_view bytes) {
  ByteReader r(bytes);
  std::string_view magic;
  uint32_t count = 0;
  if (!r.bytes(kGinFileMagic.size(), &magic) || magic != kGinFileMagic || !r.u32(&count)) return false;
  // A later record of a name replaces an earlier one; bytes after the last
  // record are not read.
  std::map<std::string, GinIndex, std::less<>> loaded;
  for (uint32_t i = 0; i < count; ++i) {
    auto ix = read_gin_record(r);
    if (!ix) return false;
    std::string field = ix->field;
    loaded.insert_or_assign(std::move(field), std::move(*ix));
  }
  for (const std::string& f : declared_gin_fields(*this))
    if (!loaded.contains(f)) return false;
  for (auto& [field, ix] : loaded) {
    record_build_version("gin", field, kGinBuildVersion);
    gin_indexes_.insert_or_assign(field, std::move(ix));
  }
  return true;
}

}  // namespace quvelon
