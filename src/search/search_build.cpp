// Building a SearchIndex from the stored nodes of a collection.
#include <algorithm>
#include <functional>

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

// Appends the document's token count per field to `counts` and calls
// `add(token, tag, bucket)` for every token of the document over `texts` (one
// per field): the token's field tag and its position bucket.
template <typename Add>
void document_tokens(const std::vector<std::string_view>& texts, std::vector<uint16_t>& counts,
                     Add&& add) {
  uint64_t ordinal = 0;
  for (size_t f = 0; f < texts.size(); ++f) {
    const std::vector<std::string> tokens = bm25_tokenize(texts[f]);
    counts.push_back(static_cast<uint16_t>(std::min<uint64_t>(tokens.size(), kMaxU16)));
    const uint8_t tag = static_cast<uint8_t>(f % 256);
    for (const std::string& t : tokens) {
      add(t, tag, static_cast<uint16_t>(std::min<uint64_t>(ordinal / kBucketTokens, kMaxU16)));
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
  document_tokens(row, token_counts, [&](const std::string& t, uint8_t tag, uint16_t bucket) {
    l.fields[search_key_u8(t, tag)].add(d);
    l.buckets[search_key_u16(t, bucket)].add(d);
    l.terms[t].add(d);
  });
}

uint64_t SearchIndex::layer_weight() const {
  if (!layer) return 0;
  return (node_ids.size() - layer->base_docs) + layer->retired.cardinality();
}

namespace {

// The keys of a build, numbered: a term by its first sighting, a (term, tag)
// and a (term, bucket) key by the term's number and the tag or bucket. The
// byte order of the keys is the order of (term text, tag or bucket), since a
// zero byte ends the term inside a key: the maps are written in that order.
struct BuildKeys {
  absl::flat_hash_map<std::string, uint32_t> term_number;
  std::vector<std::string> terms;
  std::vector<std::vector<uint32_t>> term_docs;
  absl::flat_hash_map<uint64_t, std::vector<uint32_t>> tagged;   // term << 8 | tag
  absl::flat_hash_map<uint64_t, std::vector<uint32_t>> buckets;  // term << 16 | bucket

  uint32_t number(const std::string& t) {
    const auto [it, fresh] = term_number.try_emplace(t, static_cast<uint32_t>(terms.size()));
    if (fresh) {
      terms.push_back(t);
      term_docs.emplace_back();
    }
    return it->second;
  }
};

void add_number(std::vector<uint32_t>& docs, uint32_t d) {
  if (docs.empty() || docs.back() != d) docs.push_back(d);
}

void write_numbered(std::vector<std::pair<uint64_t, const std::vector<uint32_t>*>>& keys,
                    const std::function<std::string(uint64_t)>& key_text, std::string& map_out,
                    std::string& postings_out) {
  std::sort(keys.begin(), keys.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  ByteMapBuilder builder;
  postings_out.clear();
  for (const auto& [key, docs] : keys) {
    builder.insert(key_text(key), postings_out.size());  // ascending: the sort above
    Roaring bm;
    bm.addMany(docs->size(), docs->data());
    put_u32(postings_out, static_cast<uint32_t>(bm.getSizeInBytes(true)));
    roaring_append_portable(postings_out, bm);
  }
  map_out = builder.finish();
}

}  // namespace

SearchIndex SearchIndex::build(const std::vector<std::string>& fields,
                               std::span<const uint64_t> ids, const SearchDocumentFn& document) {
  SearchIndex ix;
  ix.fields = fields;
  BuildKeys keys;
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
    const auto add = [&](const std::string& t, uint8_t tag, uint16_t bucket) {
      const uint32_t n = keys.number(t);
      add_number(keys.tagged[uint64_t{n} << 8 | tag], d);
      add_number(keys.buckets[uint64_t{n} << 16 | bucket], d);
      add_number(keys.term_docs[n], d);
    };
    document_tokens(texts, ix.token_counts, add);
  }
  ix.doc_count = static_cast<uint32_t>(ix.node_ids.size());
  // Terms ranked by their bytes; a key's rank replaces its term's number.
  std::vector<uint32_t> by_text(keys.terms.size());
  for (uint32_t n = 0; n < by_text.size(); ++n) by_text[n] = n;
  std::sort(by_text.begin(), by_text.end(),
            [&](uint32_t a, uint32_t b) { return keys.terms[a] < keys.terms[b]; });
  std::vector<uint32_t> rank(by_text.size());
  for (uint32_t r = 0; r < by_text.size(); ++r) rank[by_text[r]] = r;
  std::vector<std::pair<uint64_t, const std::vector<uint32_t>*>> part;
  part.reserve(keys.terms.size());
  for (uint32_t n = 0; n < keys.terms.size(); ++n) part.emplace_back(rank[n], &keys.term_docs[n]);
  write_numbered(part, [&](uint64_t k) { return keys.terms[by_text[k]]; }, ix.term_map,
                 ix.term_postings);
  part.clear();
  for (const auto& [k, docs] : keys.tagged)
    part.emplace_back(uint64_t{rank[k >> 8]} << 8 | (k & 0xFF), &docs);
  write_numbered(part, [&](uint64_t k) {
    return search_key_u8(keys.terms[by_text[k >> 8]], static_cast<uint8_t>(k & 0xFF));
  }, ix.field_map, ix.field_postings);
  part.clear();
  for (const auto& [k, docs] : keys.buckets)
    part.emplace_back(uint64_t{rank[k >> 16]} << 16 | (k & 0xFFFF), &docs);
  write_numbered(part, [&](uint64_t k) {
    return search_key_u16(keys.terms[by_text[k >> 16]], static_cast<uint16_t>(k & 0xFFFF));
  }, ix.bucket_map, ix.bucket_postings);
  return ix;
}

}  // namespace quvelon
