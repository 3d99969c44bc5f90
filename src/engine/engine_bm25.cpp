// The engine's BM25 indexes: one per field name over every node that holds the field as a
// string. A write changes only its own node's postings: a stored node that holds the field
// is put into the index, a node the index lists that no longer holds it (or is gone) is
// removed. Searches (exec/catalog.h) still drop ids whose node is gone (a paged open's
// tombstones).
#include "engine/engine.h"
#include "engine/files/index_files_format.h"
#include "engine/stored_texts.h"
#include "util/io_error.h"
#include "util/json/value.h"

namespace quvelon {

std::vector<std::string> Engine::bm25_fields_of(uint64_t id, const json::Value& doc) const {
  std::vector<std::string> out;
  for (const auto& [field, ix] : bm25_indexes_) {
    const json::Value* v = doc.is_object() ? doc.find(field) : nullptr;
    if ((v != nullptr && v->is_string()) || ix.contains(id)) out.push_back(field);
  }
  return out;
}

void Engine::upkeep_bm25_indexes(uint64_t id, const json::Value* doc) {
  if (bm25_indexes_.empty()) return;
  const bool object = doc != nullptr && doc->is_object();
  for (auto& [field, ix] : bm25_indexes_) {
    const json::Value* v = object ? doc->find(field) : nullptr;
    if (v != nullptr && v->is_string())
      ix.put(id, v->as_string());
    else
      ix.remove(id);
  }
}

void Engine::create_bm25_index(std::string_view field) {
  // The field's texts, read out of the payloads without decoding them on the
  // worker pool; the index splits them there too.
  std::vector<uint64_t> ids;
  std::vector<PayloadLocation> where;
  for_each_stored_payload([&](uint64_t id, PayloadLocation loc) {
    ids.push_back(id);
    where.push_back(loc);
  });
  const std::string names[1] = {std::string(field)};
  const StoredTexts texts = read_stored_texts(*this, ids, where, names,
                                              StoredTextsKeep::FirstFieldPresent,
                                              scan_parallelism_.threads);
  bm25_indexes_.insert_or_assign(
      std::string(field),
      Bm25Index::build(field, texts.ids, [&](size_t i) { return texts.text(i); },
                       scan_parallelism_.threads));
  record_build_version("bm25", field, kBm25BuildVersion);
}

// Only the statements that build an index write the file: the rebuilds of
// the write path would otherwise rewrite it at every put of an indexed field.
void Engine::store_bm25_file() const {
  if (!directory() || read_only() || replaying()) return;
  try {
    write_bm25_file(*directory() / kBm25FileName);
  } catch (const IoError&) {
    // dropped: nothing reads the file back, and the index in memory stands
  }
}

}  // namespace quvelon
