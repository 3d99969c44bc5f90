// Building a SearchIndex from the stored nodes of a collection.
#include <algorithm>

#include "bm25/tokenize.h"
#include "search/search_bitmaps.h"
#include "util/byte_map.h"
#include "util/coding.h"
#include "util/json/value.h"
#include "util/roaring_bytes.h"
#include "util/seahash.h"

namespace quvelon {

std::vector<std::pair<std::string, uint64_t>> search_tokenize(std::string_view text) {
  std::vector<std::string> terms = bm25_tokenize(text);
  std::vector<std::pair<std::string, uint64_t>> out;
  out.reserve(terms.size());
  for (size_t i = 0; i < terms.size(); ++i) out.emplace_back(std::move(terms[i]), i);
  return out;
}

std::string search_key(std::string_view text) {
  std::string k(text);
  k.push_back('\0');
  return k;
}

std::string search_key_u8(std::string_view text, uint8_t tag) {
  std::string k = search_key(text);
  k.push_back(static_cast<char>(tag));
  return k;
}

std::string search_key_u16(std::string_view text, uint16_t tag) {
  std::string k = search_key(text);
  k.push_back(static_cast<char>(tag >> 8));
  k.push_back(static_cast<char>(tag & 0xFF));
  return k;
}

namespace {

constexpr uint32_t kBucketTokens = 8;
constexpr uint64_t kMaxU16 = 65535;

// Key -> ascending document numbers. Documents are visited in ascending
// order, so a number is new exactly when it differs from the list's last one.
using Postings = absl::flat_hash_map<std::string, std::vector<uint32_t>>;

void add_doc(Postings& p, std::string key, uint32_t d) {
  std::vector<uint32_t>& docs = p[std::move(key)];
  if (docs.empty() || docs.back() != d) docs.push_back(d);
}

// Sorts the keys and writes the map and its postings records in one pass.
void write_part(Postings& p, std::string& map_out, std::string& postings_out) {
  std::vector<std::pair<std::string_view, std::vector<uint32_t>*>> keys;
  keys.reserve(p.size());
  for (auto& [k, docs] : p) keys.emplace_back(k, &docs);
  std::sort(keys.begin(), keys.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  ByteMapBuilder builder;
  postings_out.clear();
  for (auto& [key, docs] : keys) {
    builder.insert(key, postings_out.size());  // keys are unique, so ascending holds
    Roaring bm;
    bm.addMany(docs->size(), docs->data());
    const size_t len = bm.getSizeInBytes(true);
    put_u32(postings_out, static_cast<uint32_t>(len));
    roaring_append_portable(postings_out, bm);
  }
  map_out = builder.finish();
}

enum class KeyPart { Term, Field, Bucket };

// Appends the document's token count per field to `counts` and calls
// `add(part, key)` for every key of the document over `texts` (one per field).
template <typename Add>
void document_keys(const std::vector<std::string_view>& texts, std::vector<uint16_t>& counts,
                   Add&& add) {
  uint64_t ordinal = 0;
  for (size_t f = 0; f < texts.size(); ++f) {
    const std::vector<std::string> tokens = bm25_tokenize(texts[f]);
    counts.push_back(static_cast<uint16_t>(std::min<uint64_t>(tokens.size(), kMaxU16)));
    const uint8_t tag = static_cast<uint8_t>(f % 256);
    for (const std::string& t : tokens) {
      const auto bucket = static_cast<uint16_t>(std::min<uint64_t>(ordinal / kBucketTokens, kMaxU16));
      add(KeyPart::Field, search_key_u8(t, tag));
      add(KeyPart::Bucket, search_key_u16(t, bucket));
      add(KeyPart::Term, t);
      ++ordinal;
    }
  }
}

}  // namespace

void SearchIndex::remove(uint64_t id) {
  const auto it = doc_of.find(id);
  if (it == doc_of.end()) return;
  if (!layer) {
    layer = std::make_shared<SearchLayer>();
    layer->base_docs = static_cast<uint32_t>(node_ids.size());
  }
  layer->retired.add(it->second);
  doc_of.erase(it);
}

void SearchIndex::put(uint64_t id, const std::vector<std::string_view>& texts) {
  remove(id);
  if (!layer) {
    layer = std::make_shared<SearchLayer>();
    layer->base_docs = static_cast<uint32_t>(node_ids.size());
  }
  const auto d = static_cast<uint32_t>(node_ids.size());
  doc_of[id] = d;
  node_ids.push_back(id);
  doc_count = static_cast<uint32_t>(node_ids.size());
  // A row per document, whatever the number of texts given.
  std::vector<std::string_view> row(fields.size());
  for (size_t f = 0; f < row.size() && f < texts.size(); ++f) row[f] = texts[f];
  SearchLayer& l = *layer;
  document_keys(row, token_counts, [&](KeyPart part, std::string key) {
    auto& map = part == KeyPart::Term ? l.terms : part == KeyPart::Field ? l.fields : l.buckets;
    map[std::move(key)].add(d);
  });
}

uint64_t SearchIndex::layer_weight() const {
  if (!layer) return 0;
  return (node_ids.size() - layer->base_docs) + layer->retired.cardinality();
}

SearchIndex SearchIndex::build(const std::vector<std::string>& fields,
                               std::span<const uint64_t> ids, const SearchDocumentFn& document) {
  SearchIndex ix;
  ix.fields = fields;
  Postings terms, tagged, buckets;
  std::vector<std::string_view> texts(fields.size());
  for (const uint64_t id : ids) {
    const std::optional<json::Value> doc = document(id);
    if (!doc) continue;
    for (size_t f = 0; f < fields.size(); ++f) {
      texts[f] = {};
      if (!doc->is_object()) continue;
      const json::Value* v = doc->find(fields[f]);
      if (v != nullptr && v->is_string()) texts[f] = v->as_string();
    }
    const uint32_t d = static_cast<uint32_t>(ix.node_ids.size());
    ix.doc_of[id] = d;
    ix.node_ids.push_back(id);
    document_keys(texts, ix.token_counts, [&](KeyPart part, std::string key) {
      add_doc(part == KeyPart::Term ? terms : part == KeyPart::Field ? tagged : buckets,
              std::move(key), d);
    });
  }
  ix.doc_count = static_cast<uint32_t>(ix.node_ids.size());
  write_part(terms, ix.term_map, ix.term_postings);
  write_part(tagged, ix.field_map, ix.field_postings);
  write_part(buckets, ix.bucket_map, ix.bucket_postings);
  return ix;
}

}  // namespace quvelon
