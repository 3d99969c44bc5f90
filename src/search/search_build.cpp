// Building a SearchIndex from the stored nodes of a collection.
#include <algorithm>
#include <functional>

#include "bm25/term_numbering.h"
#include "bm25/tokenize.h"
#include "search/search_bitmaps.h"
#include "util/byte_map.h"
#include "util/coding.h"
#include "util/json/value.h"
#include "util/roaring_bytes.h"
#include "util/seahash.h"
#include "util/worker_pool.h"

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

// One token of a build: its document, field tag and position bucket.
struct TokenAt {
  uint32_t doc;
  uint16_t bucket;
  uint8_t tag;
};

// The keys and postings of a run of terms (in key order), with offsets
// relative to the run's own buffers.
struct KeyRun {
  std::string term_postings, field_postings, bucket_postings;
  std::vector<std::pair<uint32_t, uint64_t>> term_keys;                 // (term, offset)
  std::vector<std::pair<std::pair<uint32_t, uint8_t>, uint64_t>> field_keys;
  std::vector<std::pair<std::pair<uint32_t, uint16_t>, uint64_t>> bucket_keys;
};

uint64_t append_bitmap(std::string& out, const uint32_t* docs, size_t n) {
  const uint64_t at = out.size();
  Roaring bm;
  bm.addMany(n, docs);
  put_u32(out, static_cast<uint32_t>(bm.getSizeInBytes(true)));
  roaring_append_portable(out, bm);
  return at;
}

// Writes one bitmap per distinct key of `keyed` ((key, document) pairs,
// documents ascending) over the documents of that key, keys ascending;
// `emit(key, offset)` records each. The pairs are grouped by a stable
// counting pass when the keys are few enough, else sorted.
template <typename Emit>
void write_grouped(std::vector<std::pair<uint32_t, uint32_t>>& keyed, std::vector<uint32_t>& counts,
                   std::vector<std::pair<uint32_t, uint32_t>>& spare, std::vector<uint32_t>& docs,
                   std::string& out, Emit&& emit) {
  if (keyed.empty()) return;
  uint32_t top = 0, low = UINT32_MAX;
  for (const auto& [key, doc] : keyed) {
    top = std::max(top, key);
    low = std::min(low, key);
  }
  if (top != low) {
    if (top - low <= 4 * keyed.size() + 64) {
      counts.assign(top - low + 2, 0);
      for (const auto& kd : keyed) ++counts[kd.first - low + 1];
      for (size_t k = 1; k < counts.size(); ++k) counts[k] += counts[k - 1];
      spare.resize(keyed.size());
      for (const auto& kd : keyed) spare[counts[kd.first - low]++] = kd;
      keyed.swap(spare);
    } else {
      std::sort(keyed.begin(), keyed.end());
    }
  }
  for (size_t i = 0; i < keyed.size();) {
    const uint32_t key = keyed[i].first;
    docs.clear();
    for (; i < keyed.size() && keyed[i].first == key; ++i)
      if (docs.empty() || docs.back() != keyed[i].second) docs.push_back(keyed[i].second);
    emit(key, append_bitmap(out, docs.data(), docs.size()));
  }
}

}  // namespace

SearchIndex SearchIndex::build(const std::vector<std::string>& fields,
                               std::span<const uint64_t> ids, const SearchTextsFn& document,
                               unsigned threads) {
  SearchIndex ix;
  ix.fields = fields;
  const size_t width = fields.size();
  // The documents' texts in one buffer, text d * width + f the field f of document d.
  std::string arena;
  std::vector<size_t> ends;
  std::vector<std::string> texts(width);
  for (const uint64_t id : ids) {
    if (!document(id, texts)) continue;
    const auto d = static_cast<uint32_t>(ix.node_ids.size());
    ix.doc_of[id] = d;
    ix.node_ids.push_back(id);
    for (size_t f = 0; f < width; ++f) {
      if (f < texts.size()) arena.append(texts[f]);
      ends.push_back(arena.size());
    }
  }
  ix.doc_count = static_cast<uint32_t>(ix.node_ids.size());
  const size_t docs = ix.node_ids.size();
  const NumberedTexts numbered = number_terms(docs * width, [&](size_t i) {
    const size_t begin = i == 0 ? 0 : ends[i - 1];
    return std::string_view(arena).substr(begin, ends[i] - begin);
  }, threads);
  const size_t term_count = numbered.terms.size();
  ix.token_counts.resize(docs * width);
  for (size_t i = 0; i < docs * width; ++i)
    ix.token_counts[i] = static_cast<uint16_t>(std::min<uint64_t>(numbered.token_count(i), kMaxU16));
  // Every term's tokens, documents ascending.
  std::vector<uint64_t> at(term_count + 1, 0);
  for (const uint32_t t : numbered.tokens) ++at[t + 1];
  for (size_t n = 0; n < term_count; ++n) at[n + 1] += at[n];
  std::vector<TokenAt> tokens(numbered.tokens.size());
  {
    std::vector<uint64_t> fill(at.begin(), at.end() - 1);
    for (uint32_t d = 0; d < docs; ++d) {
      uint64_t ordinal = 0;
      for (size_t f = 0; f < width; ++f) {
        const size_t i = d * width + f;
        const auto tag = static_cast<uint8_t>(f % 256);
        for (const uint32_t* t = numbered.begin(i); t != numbered.end(i); ++t, ++ordinal)
          tokens[fill[*t]++] =
              TokenAt{d, static_cast<uint16_t>(std::min<uint64_t>(ordinal / kBucketTokens, kMaxU16)), tag};
      }
    }
  }
  std::vector<uint32_t> order(term_count);
  for (uint32_t n = 0; n < term_count; ++n) order[n] = n;
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return numbered.terms[a] < numbered.terms[b];
  });
  // Runs of terms of about equal numbers of tokens, written on the worker pool.
  const size_t want_runs = std::max<size_t>(1, std::min<size_t>(term_count, pool_threads(threads) * 4));
  const uint64_t per_run = std::max<uint64_t>(1, (tokens.size() + want_runs - 1) / want_runs);
  std::vector<size_t> cuts{0};
  uint64_t acc = 0;
  for (size_t r = 0; r < term_count; ++r) {
    acc += at[order[r] + 1] - at[order[r]];
    if (acc >= per_run && r + 1 < term_count) {
      cuts.push_back(r + 1);
      acc = 0;
    }
  }
  cuts.push_back(term_count);
  std::vector<KeyRun> runs(cuts.size() - 1);
  run_chunks(runs.size(), threads, [&](size_t c) {
    KeyRun& out = runs[c];
    std::vector<uint32_t> term_docs, counts, docs;
    std::vector<std::pair<uint32_t, uint32_t>> tagged, bucketed, spare;
    for (size_t r = cuts[c]; r < cuts[c + 1]; ++r) {
      const uint32_t n = order[r];
      term_docs.clear();
      tagged.clear();
      bucketed.clear();
      for (uint64_t i = at[n]; i < at[n + 1]; ++i) {
        const TokenAt& k = tokens[i];
        if (term_docs.empty() || term_docs.back() != k.doc) term_docs.push_back(k.doc);
        if (width != 1) tagged.emplace_back(k.tag, k.doc);
        bucketed.emplace_back(k.bucket, k.doc);
      }
      const uint64_t term_at = append_bitmap(out.term_postings, term_docs.data(), term_docs.size());
      out.term_keys.emplace_back(n, term_at);
      if (width == 1) {
        // One field: the field's documents are the term's, bitmap and all.
        out.field_keys.push_back({{n, uint8_t{0}}, out.field_postings.size()});
        out.field_postings.append(out.term_postings, term_at, std::string::npos);
      } else {
        write_grouped(tagged, counts, spare, docs, out.field_postings, [&](uint32_t tag, uint64_t offset) {
          out.field_keys.push_back({{n, static_cast<uint8_t>(tag)}, offset});
        });
      }
      write_grouped(bucketed, counts, spare, docs, out.bucket_postings, [&](uint32_t bucket, uint64_t offset) {
        out.bucket_keys.push_back({{n, static_cast<uint16_t>(bucket)}, offset});
      });
    }
  });
  ByteMapBuilder term_map, field_map, bucket_map;
  std::string key;
  for (KeyRun& run : runs) {
    const uint64_t term_base = ix.term_postings.size();
    const uint64_t field_base = ix.field_postings.size();
    const uint64_t bucket_base = ix.bucket_postings.size();
    ix.term_postings.append(run.term_postings);
    ix.field_postings.append(run.field_postings);
    ix.bucket_postings.append(run.bucket_postings);
    for (const auto& [n, offset] : run.term_keys) term_map.insert(numbered.terms[n], term_base + offset);
    for (const auto& [k, offset] : run.field_keys) {
      key = numbered.terms[k.first];
      key.push_back('\0');
      key.push_back(static_cast<char>(k.second));
      field_map.insert(key, field_base + offset);
    }
    for (const auto& [k, offset] : run.bucket_keys) {
      key = numbered.terms[k.first];
      key.push_back('\0');
      key.push_back(static_cast<char>(k.second >> 8));
      key.push_back(static_cast<char>(k.second & 0xFF));
      bucket_map.insert(key, bucket_base + offset);
    }
    run = KeyRun{};
  }
  ix.term_map = term_map.finish();
  ix.field_map = field_map.finish();
  ix.bucket_map = bucket_map.finish();
  return ix;
}

}  // namespace quvelon
