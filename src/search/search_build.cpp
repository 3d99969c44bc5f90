// Building a SearchIndex from the stored nodes of a collection.
#include "search/search_build.h"

#include <algorithm>
#include <array>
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

// Pairs each token with its position in the text, counted from 0 in the order bm25_tokenize
// returns them.
std::vector<std::pair<std::string, uint64_t>> search_tokenize(std::string_view text) {
  std::vector<std::string> terms = bm25_tokenize(text);
  std::vector<std::pair<std::string, uint64_t>> out;
  out.reserve(terms.size());
  for (size_t i = 0; i < terms.size(); ++i) out.emplace_back(std::move(terms[i]), i);
  return out;
}

// The zero byte ends the term, so the tag bytes that follow cannot be read as more of its text.
// All tagged keys of one term share this prefix.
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

// The high byte goes first so that byte order equals numeric order: 1 gives 00 01 and 256 gives 01
// 00. With the low byte first, 256 would sort before 1.
std::string search_key_u16(std::string_view text, uint16_t tag) {
  std::string k = search_key(text);
  k.push_back(static_cast<char>(tag >> 8));
  k.push_back(static_cast<char>(tag & 0xFF));
  return k;
}

namespace {

// Tokens 0 to 7 of a document fall in bucket 0, token 8 starts bucket 1.
constexpr uint32_t kBucketTokens = 8;
// Cap for token counts and buckets, which are stored in 16 bits. From token 524280 (65535 * 8) on,
// all tokens share the last bucket.
constexpr uint64_t kMaxU16 = 65535;

// Appends the document's token count per field to `counts` and calls
// `add(token, tag, bucket)` for every token of the document over `texts` (one
// per field): the token's field tag and its position bucket.
template <typename Add>
void document_tokens(const std::vector<std::string_view>& texts, std::vector<uint16_t>& counts,
                     Add&& add) {
  // Runs on across the fields. After a first field of 5 tokens, the second field's first token has
  // ordinal 5 (bucket 0) and its fourth has ordinal 8 (bucket 1).
  uint64_t ordinal = 0;
  for (size_t f = 0; f < texts.size(); ++f) {
    const std::vector<std::string> tokens = bm25_tokenize(texts[f]);
    // One count is pushed per field, even for an empty text, so the counts of document d start at
    // d * width. Large counts saturate instead of wrapping.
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
  // Removing an unknown id changes nothing and creates no layer.
  if (it == doc_of.end()) return;
  if (!layer) {
    layer = std::make_shared<SearchLayer>();
    // base_docs is fixed when the layer is created, while node_ids still holds just the documents
    // numbered so far.
    layer->base_docs = static_cast<uint32_t>(node_ids.size());
  }
  // The number is only marked as retired: its node_ids entry, counts and postings stay, and the
  // number is not reused. Lookups have to leave retired documents out.
  layer->retired.add(it->second);
  doc_of.erase(it);
}

void SearchIndex::put(uint64_t id, const std::vector<std::string_view>& texts) {
  // Retires the previous version first, so an id has at most one current number. In an index of
  // 100 documents without a layer, putting the id of document 7 again retires 7 and writes
  // document 100.
  remove(id);
  if (!layer) {
    layer = std::make_shared<SearchLayer>();
    layer->base_docs = static_cast<uint32_t>(node_ids.size());
  }
  // The number is the position in node_ids, so it must be taken before the push_back below.
  const auto d = static_cast<uint32_t>(node_ids.size());
  doc_of[id] = d;
  node_ids.push_back(id);
  doc_count = static_cast<uint32_t>(node_ids.size());
  // A row per document, whatever the number of texts given.
  std::vector<std::string_view> row(fields.size());
  // Missing texts stay empty and surplus ones are ignored, which keeps token_counts at one entry
  // per field for each document.
  for (size_t f = 0; f < row.size() && f < texts.size(); ++f) row[f] = texts[f];
  SearchLayer& l = *layer;
  document_tokens(row, token_counts, [&](const std::string& t, uint8_t tag, uint16_t bucket) {
    l.fields[search_key_u8(t, tag)].add(d);
    l.buckets[search_key_u16(t, bucket)].add(d);
    // Term keys are the bare text, without the zero byte, as in the built term map. A repeated
    // token adds d again, which leaves the bitmap unchanged.
    l.terms[t].add(d);
  });
}

uint64_t SearchIndex::layer_weight() const {
  if (!layer) return 0;
  // Documents written since the layer began plus those retired: replacing a built document adds 2,
  // removing one adds 1.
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
  // Each run is filled by a single pool task, so the buffers and builders need no locking.
  std::string term_postings, field_postings, bucket_postings;
  ByteMapBuilder term_keys, field_keys, bucket_keys;  // values: offsets in this run's buffers
};

// Appends a u32 byte length followed by the bitmap in Roaring's portable form, and returns the
// offset of the length. The size must be asked for the portable form too, or the length would not
// match the bytes written.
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
  // With a single key the pairs are already one group in document order.
  if (top != low) {
    // Counting needs a slot for every value in the key range, so it is used only when that range
    // is small for the number of pairs: up to 104 for 10 pairs.
    if (top - low <= 4 * keyed.size() + 64) {
      // Counts are stored one slot up, so that after the running sum counts[k] is where key low +
      // k starts. Keys 3, 5, 3 give 0 2 0 1, then 0 2 2 3: key 3 fills slots 0 and 1, key 5 slot
      // 2.
      counts.assign(top - low + 2, 0);
      for (const auto& kd : keyed) ++counts[kd.first - low + 1];
      for (size_t k = 1; k < counts.size(); ++k) counts[k] += counts[k - 1];
      spare.resize(keyed.size());
      // Pairs are placed in input order, which keeps each key's documents ascending.
      for (const auto& kd : keyed) spare[counts[kd.first - low]++] = kd;
      keyed.swap(spare);
    } else {
      std::sort(keyed.begin(), keyed.end());
    }
  }
  for (size_t i = 0; i < keyed.size();) {
    const uint32_t key = keyed[i].first;
    docs.clear();
    // A document occurs once per token under a key, and its repeats are adjacent, so comparing
    // with the last one kept removes them.
    for (; i < keyed.size() && keyed[i].first == key; ++i)
      if (docs.empty() || docs.back() != keyed[i].second) docs.push_back(keyed[i].second);
    emit(key, append_bitmap(out, docs.data(), docs.size()));
  }
}

}  // namespace

SearchIndex SearchIndex::build(const std::vector<std::string>& fields,
                               std::span<const uint64_t> ids, const SearchTextsFn& document,
                               unsigned threads) {
  const size_t width = fields.size();
  // The documents' texts in one buffer, text d * width + f the field f of document d.
  std::vector<uint64_t> kept;
  // Only end offsets are kept while the arena grows, since appending may move its bytes. Views are
  // taken once it is complete.
  std::string arena;
  std::vector<size_t> ends;
  std::vector<std::string> texts(width);
  for (const uint64_t id : ids) {
    // A document the callback declines gets no number, so numbers follow kept and not ids.
    if (!document(id, texts)) continue;
    kept.push_back(id);
    for (size_t f = 0; f < width; ++f) {
      if (f < texts.size()) arena.append(texts[f]);
      // An end is recorded even when the text is missing. It then equals the previous end and
      // yields an empty text, so the d * width + f numbering holds.
      ends.push_back(arena.size());
    }
  }
  return build_search_index_from_texts(fields, kept, [&](size_t i) {
    const size_t begin = i == 0 ? 0 : ends[i - 1];
    return std::string_view(arena).substr(begin, ends[i] - begin);
  }, threads);
}

SearchIndex build_search_index_from_texts(const std::vector<std::string>& fields,
                                          std::span<const uint64_t> ids,
                                          const std::function<std::string_view(size_t)>& text,
                                          unsigned threads) {
  SearchIndex ix;
  ix.fields = fields;
  const size_t width = fields.size();
  ix.node_ids.assign(ids.begin(), ids.end());
  ix.doc_of.reserve(ids.size());
  // Document numbers are positions in ids. The ids should be distinct, since doc_of can hold only
  // one number for each.
  for (uint32_t d = 0; d < ids.size(); ++d) ix.doc_of[ids[d]] = d;
  ix.doc_count = static_cast<uint32_t>(ix.node_ids.size());
  const size_t docs = ix.node_ids.size();
  const NumberedTexts numbered = number_terms(docs * width, text, threads);
  const size_t term_count = numbered.terms.size();
  ix.token_counts.resize(docs * width);
  for (size_t i = 0; i < docs * width; ++i)
    ix.token_counts[i] = static_cast<uint16_t>(std::min<uint64_t>(numbered.token_count(i), kMaxU16));
  // Every term's tokens, documents ascending: runs of documents placed on the pool.
  const size_t groups = std::max<size_t>(
      1, std::min<size_t>(docs, term_slot_groups(numbered.tokens.size(), term_count, threads)));
  // Splits the documents evenly: 10 documents in 4 groups start at 0, 2, 5 and 7. The counting and
  // placing passes must use the same split, or the slots reserved for a group would not fit its
  // tokens.
  const auto first_doc = [&](size_t g) { return g * docs / groups; };
  TermSlots slots = term_slots(groups, term_count, threads, [&](size_t g, std::vector<uint64_t>& counts) {
    const uint64_t* tok_from = numbered.starts.data() + first_doc(g) * width;
    const uint64_t* tok_to = numbered.starts.data() + first_doc(g + 1) * width;
    for (const uint32_t* t = numbered.tokens.data() + *tok_from; t != numbered.tokens.data() + *tok_to; ++t)
      ++counts[*t];
  });
  BuildArray<TokenAt> tokens(numbered.tokens.size());
  // Each group writes only to the slots counted for it, so the tasks share the array without
  // locks. Groups hold ascending documents, so each term's tokens end up in document order.
  run_chunks(groups, threads, [&](size_t g) {
    std::vector<uint64_t>& fill = slots.fill[g];
    for (size_t d = first_doc(g); d < first_doc(g + 1); ++d) {
      // Restarts for each document and runs across its fields, as in document_tokens, so built and
      // later written documents get the same buckets.
      uint64_t ordinal = 0;
      for (size_t f = 0; f < width; ++f) {
        const size_t i = d * width + f;
        const auto tag = static_cast<uint8_t>(f % 256);
        for (const uint32_t* t = numbered.begin(i); t != numbered.end(i); ++t, ++ordinal)
          tokens[fill[*t]++] = TokenAt{static_cast<uint32_t>(d),
                                       static_cast<uint16_t>(std::min<uint64_t>(ordinal / kBucketTokens, kMaxU16)),
                                       tag};
      }
    }
    // Swapping with an empty vector releases the memory, which clear() would keep.
    std::vector<uint64_t>().swap(fill);
  });
  const std::vector<uint64_t> at = std::move(slots.at);
  // Terms are numbered in byte order (bm25/term_numbering.h), the maps' key order.
  // Runs of terms of about equal numbers of tokens, written on the worker pool.
  const size_t want_runs = std::max<size_t>(1, std::min<size_t>(term_count, pool_threads(threads) * 4));
  // Rounded up: 10 tokens over 4 wanted runs give 3 per run.
  const uint64_t per_run = std::max<uint64_t>(1, (tokens.size() + want_runs - 1) / want_runs);
  std::vector<size_t> cuts{0};
  uint64_t acc = 0;
  for (size_t r = 0; r < term_count; ++r) {
    acc += at[r + 1] - at[r];
    // Cuts fall only between terms, so no term is split over two runs. Terms of 5, 1, 1 and 3
    // tokens with per_run 3 give the cuts 0, 1, 4. The second test avoids an empty last run,
    // because term_count is pushed after the loop.
    if (acc >= per_run && r + 1 < term_count) {
      cuts.push_back(r + 1);
      acc = 0;
    }
  }
  cuts.push_back(term_count);
  std::vector<KeyRun> runs(cuts.size() - 1);
  run_chunks(runs.size(), threads, [&](size_t c) {
    KeyRun& out = runs[c];
    // Scratch space of one task, reused from term to term.
    std::vector<uint32_t> term_docs, counts, docs;
    std::vector<std::pair<uint32_t, uint32_t>> tagged, bucketed, spare;
    std::string key;
    for (size_t r = cuts[c]; r < cuts[c + 1]; ++r) {
      const auto n = static_cast<uint32_t>(r);
      term_docs.clear();
      tagged.clear();
      bucketed.clear();
      for (uint64_t i = at[n]; i < at[n + 1]; ++i) {
        const TokenAt& k = tokens[i];
        // Tokens come in document order, so comparing with the last document is enough to list
        // each one once.
        if (term_docs.empty() || term_docs.back() != k.doc) term_docs.push_back(k.doc);
        if (width != 1) tagged.emplace_back(k.tag, k.doc);
        bucketed.emplace_back(k.bucket, k.doc);
      }
      const uint64_t term_at = append_bitmap(out.term_postings, term_docs.data(), term_docs.size());
      const std::string& term = numbered.terms[n];
      out.term_keys.insert(term, term_at);
      key.assign(term);
      key.push_back('\0');
      // Length of the term and its zero byte. The callbacks below cut the key back to it before
      // adding the next tag or bucket.
      const size_t stem = key.size();
      if (width == 1) {
        // One field: the field's documents are the term's, bitmap and all.
        key.push_back('\0');
        // The offset is the buffer's size before the append, which is where the copied record will
        // begin.
        out.field_keys.insert(key, out.field_postings.size());
        // The term's record was the last one appended, so everything from term_at to the end is
        // its length and bitmap.
        out.field_postings.append(out.term_postings, term_at, std::string::npos);
      } else {
        write_grouped(tagged, counts, spare, docs, out.field_postings, [&](uint32_t tag, uint64_t offset) {
          key.resize(stem);
          key.push_back(static_cast<char>(tag));
          out.field_keys.insert(key, offset);
        });
      }
      write_grouped(bucketed, counts, spare, docs, out.bucket_postings, [&](uint32_t bucket, uint64_t offset) {
        key.resize(stem);
        // Must stay the byte layout of search_key_u16, which the layer uses for its bucket keys.
        key.push_back(static_cast<char>(bucket >> 8));
        key.push_back(static_cast<char>(bucket & 0xFF));
        out.bucket_keys.insert(key, offset);
      });
    }
  });
  // Each run's postings placed after the runs before it and copied in on the
  // pool; the keys joined in run order.
  std::vector<std::array<uint64_t, 3>> base(runs.size() + 1, {0, 0, 0});
  // Running sums of the buffer sizes: term postings of 40 and 25 bytes give the bases 0 and 40 and
  // a total of 65.
  for (size_t c = 0; c < runs.size(); ++c)
    base[c + 1] = {base[c][0] + runs[c].term_postings.size(), base[c][1] + runs[c].field_postings.size(),
                   base[c][2] + runs[c].bucket_postings.size()};
  // Sized in full before the copying, so the tasks write to disjoint ranges and nothing is
  // reallocated under them.
  ix.term_postings.resize(base[runs.size()][0]);
  ix.field_postings.resize(base[runs.size()][1]);
  ix.bucket_postings.resize(base[runs.size()][2]);
  run_chunks(runs.size(), threads, [&](size_t c) {
    KeyRun& run = runs[c];
    std::copy(run.term_postings.begin(), run.term_postings.end(), ix.term_postings.begin() + static_cast<ptrdiff_t>(base[c][0]));
    std::copy(run.field_postings.begin(), run.field_postings.end(), ix.field_postings.begin() + static_cast<ptrdiff_t>(base[c][1]));
    std::copy(run.bucket_postings.begin(), run.bucket_postings.end(), ix.bucket_postings.begin() + static_cast<ptrdiff_t>(base[c][2]));
    // Frees each run's buffer as soon as it is copied, to limit how long the postings are held
    // twice.
    std::string().swap(run.term_postings);
    std::string().swap(run.field_postings);
    std::string().swap(run.bucket_postings);
  });
  ByteMapBuilder term_map, field_map, bucket_map;
  for (size_t c = 0; c < runs.size(); ++c) {
    // Offsets inside a run count from 0, so the run's base goes along to make them offsets in the
    // joined postings. Joining in run order keeps the keys ascending.
    term_map.append(std::move(runs[c].term_keys), base[c][0]);
    field_map.append(std::move(runs[c].field_keys), base[c][1]);
    bucket_map.append(std::move(runs[c].bucket_keys), base[c][2]);
  }
  ix.term_map = term_map.finish();
  ix.field_map = field_map.finish();
  ix.bucket_map = bucket_map.finish();
  return ix;
}

}  // namespace quvelon
