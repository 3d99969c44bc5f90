// BM25 build and ranking.
//
// postings := (pad entry)*   pad := 0x00* up to a multiple of 8
// entry    := df:u32 (delta:uvarint tf:uvarint)*df
#include "bm25/bm25_index.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/string_view.h"
#include "bm25/bm25_rank.h"
#include "bm25/term_numbering.h"
#include "bm25/tokenize.h"
#include "util/coding.h"
#include "util/worker_pool.h"

namespace quvelon {

size_t bm25_gallop(const std::vector<uint64_t>& ids, size_t from, uint64_t id) {
  size_t at = from, lo = from, step = 1;
  while (lo < ids.size() && ids[lo] < id) {
    at = lo + 1;
    lo += step;
    step *= 2;
  }
  const auto found = std::lower_bound(ids.begin() + static_cast<ptrdiff_t>(at),
                                      ids.begin() + static_cast<ptrdiff_t>(std::min(lo + 1, ids.size())), id);
  return static_cast<size_t>(found - ids.begin());
}

std::vector<std::pair<uint64_t, uint32_t>> decode_postings(std::string_view postings,
                                                           uint64_t offset, uint32_t length) {
  std::vector<std::pair<uint64_t, uint32_t>> out;
  if (length < 4 || offset > postings.size() || length > postings.size() - offset) return out;
  std::string_view entry = postings.substr(offset, length);
  // The count is only a hint; it cannot exceed what the entry can hold
  // (two bytes per pair), so it never sizes an allocation beyond the bytes.
  const uint32_t hint = load_le<uint32_t>(entry.data());
  out.reserve(std::min<size_t>(hint, (length - 4) / 2));
  ByteReader r(entry.substr(4));
  uint64_t id = 0;
  while (!r.empty()) {
    uint64_t delta, tf;
    if (!r.varint(&delta) || !r.varint(&tf)) break;
    id += delta;  // unsigned: wraps modulo 2^64 as intended
    out.emplace_back(id, static_cast<uint32_t>(tf));
  }
  return out;
}

namespace {

using PairList = std::vector<std::pair<uint64_t, uint32_t>>;

// Every term's pairs as one table: term n's pairs are [at[n], at[n + 1]) of
// `docs` (base document numbers, ascending) and `tfs`.
struct TermPairs {
  std::vector<uint64_t> at;
  BuildArray<uint32_t> docs;
  BuildArray<uint32_t> tfs;
};

// One term's entry, with its blocks and their peaks, as `encode_terms` lays
// them out; offsets are relative to the run of entries it is part of.
struct EncodedRun {
  std::string postings;
  std::vector<std::pair<uint32_t, TermSpan>> spans;  // (term number, span)
  std::vector<Bm25Block> blocks;
  std::vector<Bm25Peak> peaks;
};

// Scratch of `encode_entry`, reused from entry to entry.
struct EntryScratch {
  std::vector<Bm25Peak> run;    // the open block's pairs
  std::vector<uint32_t> min_dl;  // per tf, the shortest length in the block (small tfs)
};

// The tfs up to this bound are ranked by an array walk; a block with a larger
// tf is sorted instead.
constexpr uint32_t kDenseTf = 256;

// Appends the peaks of the block's pairs `run` to `peaks`: by tf descending,
// each pair shorter than every pair with a higher tf (ties: the first of the
// shortest). Only a tf's shortest pair can be a peak, so the pairs reduce to
// the shortest length per tf, walked from the highest tf down.
void block_peaks(std::vector<Bm25Peak>& run, std::vector<uint32_t>& min_dl,
                 std::vector<Bm25Peak>& peaks) {
  const size_t first = peaks.size();
  uint32_t top = 0;
  for (const Bm25Peak& p : run) top = std::max(top, p.tf);
  if (top < kDenseTf) {
    if (min_dl.size() <= top) min_dl.resize(top + 1, UINT32_MAX);
    for (const Bm25Peak& p : run) min_dl[p.tf] = std::min(min_dl[p.tf], p.dl);
    for (uint32_t tf = top + 1; tf-- > 0;) {
      const uint32_t dl = min_dl[tf];
      if (dl == UINT32_MAX) continue;
      min_dl[tf] = UINT32_MAX;
      if (peaks.size() == first || dl < peaks.back().dl) peaks.push_back(Bm25Peak{tf, dl});
    }
    return;
  }
  std::sort(run.begin(), run.end(), [](const Bm25Peak& a, const Bm25Peak& b) {
    return a.tf != b.tf ? a.tf > b.tf : a.dl < b.dl;
  });
  for (const Bm25Peak& p : run)
    if (peaks.size() == first || p.dl < peaks.back().dl) peaks.push_back(p);
}

void encode_entry(const Bm25Index& ix, const TermPairs& pairs, uint32_t n, EncodedRun& out,
                  EntryScratch& scratch) {
  std::string& bytes = out.postings;
  while (bytes.size() % 8 != 0) bytes.push_back('\0');
  const uint64_t start = bytes.size();
  const auto first_block = static_cast<uint32_t>(out.blocks.size());
  const uint64_t lo = pairs.at[n], hi = pairs.at[n + 1];
  put_u32(bytes, static_cast<uint32_t>(hi - lo));
  // Room for the longest pairs (two 10-byte varints each), cut back after.
  size_t at = bytes.size();
  bytes.resize(at + 20 * (hi - lo));
  std::vector<Bm25Peak>& run = scratch.run;
  const auto close_block = [&] {
    if (run.empty()) return;
    Bm25Block& block = out.blocks.back();
    block.peak_at = static_cast<uint32_t>(out.peaks.size());
    block_peaks(run, scratch.min_dl, out.peaks);
    block.peak_count = static_cast<uint32_t>(out.peaks.size() - block.peak_at);
    run.clear();
  };
  // Base ids without gaps are their first plus the document number: no lookup.
  const std::vector<uint64_t>& base = ix.base_ids;
  const bool dense = !base.empty() && base.back() - base.front() == base.size() - 1;
  const uint64_t first_id = base.empty() ? 0 : base.front();
  uint64_t prev = 0;
  for (uint64_t i = lo; i < hi; ++i) {
    const uint32_t d = pairs.docs[i];
    const uint32_t tf = pairs.tfs[i];
    const uint64_t id = dense ? first_id + d : base[d];
    if ((i - lo) % kBm25BlockPairs == 0) {
      close_block();
      out.blocks.push_back(Bm25Block{prev, id, static_cast<uint32_t>(at - start), d, 0, 0});
    }
    out.blocks.back().last_id = id;
    run.push_back(Bm25Peak{tf, ix.doc_lens[d]});
    at += write_varint(bytes.data() + at, id - prev);
    at += write_varint(bytes.data() + at, tf);
    prev = id;
  }
  bytes.resize(at);
  close_block();
  // The entry's peaks: those of the union of its blocks' peaks (a pair beaten
  // within its block is beaten in the entry).
  const auto entry_peaks = static_cast<uint32_t>(out.peaks.size());
  if (out.blocks.size() - first_block <= 1) {
    // One block: its peaks are the entry's.
    const Bm25Block only = out.blocks.size() > first_block ? out.blocks.back() : Bm25Block{};
    out.spans.emplace_back(n, TermSpan{start, static_cast<uint32_t>(bytes.size() - start),
                                       first_block,
                                       static_cast<uint32_t>(out.blocks.size() - first_block),
                                       only.peak_at, only.peak_count});
    return;
  }
  run.assign(out.peaks.begin() + out.blocks[first_block].peak_at, out.peaks.end());
  block_peaks(run, scratch.min_dl, out.peaks);
  run.clear();
  out.spans.emplace_back(n, TermSpan{start, static_cast<uint32_t>(bytes.size() - start),
                                     first_block,
                                     static_cast<uint32_t>(out.blocks.size() - first_block),
                                     entry_peaks,
                                     static_cast<uint32_t>(out.peaks.size() - entry_peaks)});
}

// Writes `postings`, `terms`, `blocks` and `peaks` from every term's pairs,
// entries in the byte order of the terms (terms without pairs left out); the
// base (`base_ids`, `doc_lens`) is already laid out. Runs of terms are
// encoded on the worker pool and joined in order: each entry starts at a
// multiple of 8 of its run, and a run joins at a multiple of 8, so every
// offset is the one a single pass gives.
void encode_terms(const std::vector<std::string>& texts, const TermPairs& pairs, Bm25Index& ix,
                  unsigned threads) {
  std::vector<uint32_t> order;
  order.reserve(texts.size());
  for (uint32_t n = 0; n < texts.size(); ++n)
    if (pairs.at[n + 1] > pairs.at[n]) order.push_back(n);
  // A build's terms come numbered in byte order already (bm25/term_numbering.h).
  const auto by_bytes = [&](uint32_t a, uint32_t b) { return texts[a] < texts[b]; };
  if (!std::is_sorted(order.begin(), order.end(), by_bytes)) std::sort(order.begin(), order.end(), by_bytes);
  ix.postings.clear();
  ix.terms.clear();
  ix.blocks.clear();
  ix.peaks.clear();
  ix.terms.reserve(order.size());
  // Runs of about equal numbers of pairs.
  const uint64_t total = pairs.docs.size();
  const size_t want_runs = std::max<size_t>(1, std::min<size_t>(order.size(), pool_threads(threads) * 4));
  const uint64_t per_run = std::max<uint64_t>(1, (total + want_runs - 1) / want_runs);
  std::vector<size_t> cuts{0};
  uint64_t acc = 0;
  for (size_t r = 0; r < order.size(); ++r) {
    acc += pairs.at[order[r] + 1] - pairs.at[order[r]];
    if (acc >= per_run && r + 1 < order.size()) {
      cuts.push_back(r + 1);
      acc = 0;
    }
  }
  cuts.push_back(order.size());
  std::vector<EncodedRun> runs(cuts.size() - 1);
  run_chunks(runs.size(), threads, [&](size_t c) {
    EncodedRun& out = runs[c];
    EntryScratch scratch;
    scratch.run.reserve(kBm25BlockPairs);
    for (size_t r = cuts[c]; r < cuts[c + 1]; ++r) encode_entry(ix, pairs, order[r], out, scratch);
  });
  // Each run's place in the joined buffers (a run starts at a multiple of 8),
  // then the runs copied in on the pool; the padding stays zero.
  std::vector<uint64_t> byte_base(runs.size());
  std::vector<size_t> block_base(runs.size()), peak_base(runs.size());
  uint64_t bytes = 0;
  size_t block_count = 0, peak_count = 0;
  for (size_t c = 0; c < runs.size(); ++c) {
    bytes = (bytes + 7) / 8 * 8;
    byte_base[c] = bytes;
    block_base[c] = block_count;
    peak_base[c] = peak_count;
    bytes += runs[c].postings.size();
    block_count += runs[c].blocks.size();
    peak_count += runs[c].peaks.size();
  }
  ix.postings.assign(bytes, '\0');
  ix.blocks.resize(block_count);
  ix.peaks.resize(peak_count);
  run_chunks(runs.size(), threads, [&](size_t c) {
    const EncodedRun& r = runs[c];
    std::copy(r.postings.begin(), r.postings.end(), ix.postings.begin() + static_cast<ptrdiff_t>(byte_base[c]));
    Bm25Block* to = ix.blocks.data() + block_base[c];
    for (Bm25Block b : r.blocks) {
      b.peak_at += static_cast<uint32_t>(peak_base[c]);
      *to++ = b;
    }
    std::copy(r.peaks.begin(), r.peaks.end(), ix.peaks.begin() + static_cast<ptrdiff_t>(peak_base[c]));
  });
  for (size_t c = 0; c < runs.size(); ++c) {
    for (auto& [n, span] : runs[c].spans) {
      span.offset += byte_base[c];
      span.first_block += static_cast<uint32_t>(block_base[c]);
      span.peak_at += static_cast<uint32_t>(peak_base[c]);
      ix.terms.emplace(texts[n], span);
    }
  }
  run_chunks(runs.size(), threads, [&](size_t c) { runs[c] = EncodedRun{}; });
}

double average_length(uint64_t total_len, uint64_t doc_count) {
  return doc_count == 0 ? 1.0 : static_cast<double>(total_len) / static_cast<double>(doc_count);
}

// Numbers the base documents by ascending node id: `ids` holds the base's
// node ids, each once.
void number_base(Bm25Index& ix, std::vector<uint64_t> ids) {
  if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
  ix.doc_numbers.clear();
  ix.doc_numbers.reserve(ids.size());
  for (size_t d = 0; d < ids.size(); ++d) ix.doc_numbers.emplace(ids[d], static_cast<uint32_t>(d));
  ix.base_ids = std::move(ids);
  ix.base_current.assign(ix.base_ids.size(), 1);
  ix.retired_base.clear();
  ix.base_docs = ix.live_base = ix.base_ids.size();
}

constexpr size_t kPairChunkDocs = 8192;

// Sorts (id, position) pairs of distinct ids: on more than one thread, one
// pass spreads them over 256 ranges of ids, each then sorted on the pool.
void sort_keyed(std::vector<std::pair<uint64_t, uint32_t>>& keyed, unsigned threads) {
  constexpr size_t kBuckets = 256;
  if (pool_threads(threads) <= 1 || keyed.size() < 8192) {
    std::sort(keyed.begin(), keyed.end());
    return;
  }
  uint64_t lo = UINT64_MAX, hi = 0;
  for (const auto& k : keyed) {
    lo = std::min(lo, k.first);
    hi = std::max(hi, k.first);
  }
  const int width = std::bit_width(hi - lo);
  const int shift = width > 8 ? width - 8 : 0;
  const auto bucket = [&](uint64_t id) { return static_cast<size_t>((id - lo) >> shift); };
  std::vector<size_t> at(kBuckets + 1, 0);
  for (const auto& k : keyed) ++at[bucket(k.first) + 1];
  for (size_t b = 0; b < kBuckets; ++b) at[b + 1] += at[b];
  std::vector<std::pair<uint64_t, uint32_t>> spread(keyed.size());
  {
    std::vector<size_t> fill(at.begin(), at.end() - 1);
    for (const auto& k : keyed) spread[fill[bucket(k.first)]++] = k;
  }
  run_chunks(kBuckets, threads, [&](size_t b) {
    std::sort(spread.begin() + static_cast<ptrdiff_t>(at[b]), spread.begin() + static_cast<ptrdiff_t>(at[b + 1]));
  });
  keyed.swap(spread);
}

}  // namespace

Bm25Index Bm25Index::build(std::string_view field,
                           const std::vector<std::pair<uint64_t, std::string>>& documents) {
  std::vector<uint64_t> ids;
  ids.reserve(documents.size());
  for (const auto& doc : documents) ids.push_back(doc.first);
  return build(field, ids, [&](size_t i) { return std::string_view(documents[i].second); }, 0);
}

Bm25Index Bm25Index::build(std::string_view field, std::span<const uint64_t> ids,
                           const std::function<std::string_view(size_t)>& text, unsigned threads) {
  Bm25Index ix;
  ix.field = std::string(field);
  ix.doc_count = ids.size();
  // Documents are numbered by ascending node id, and split in that order, so
  // every term's pairs come out ascending.
  std::vector<std::pair<uint64_t, uint32_t>> keyed(ids.size());
  for (uint32_t i = 0; i < keyed.size(); ++i) keyed[i] = {ids[i], i};
  sort_keyed(keyed, threads);
  std::vector<uint32_t> by_id(ids.size());
  std::vector<uint64_t> sorted_ids(ids.size());
  for (size_t d = 0; d < keyed.size(); ++d) {
    sorted_ids[d] = keyed[d].first;
    by_id[d] = keyed[d].second;
  }
  std::vector<std::pair<uint64_t, uint32_t>>().swap(keyed);
  number_base(ix, std::move(sorted_ids));
  const NumberedTexts numbered =
      number_terms(by_id.size(), [&](size_t d) { return text(by_id[d]); }, threads);
  const size_t docs = numbered.text_count();
  const size_t term_count = numbered.terms.size();
  ix.doc_lens.resize(docs);
  for (size_t d = 0; d < docs; ++d) {
    ix.doc_lens[d] = static_cast<uint32_t>(numbered.token_count(d));
    ix.total_len += numbered.token_count(d);
  }
  ix.avg_doc_len = average_length(ix.total_len, ix.doc_count);
  // Per chunk of documents, each document's (term, tf) pairs in first-sighting order.
  const size_t chunks = (docs + kPairChunkDocs - 1) / kPairChunkDocs;
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> chunk_pairs(chunks);
  std::vector<std::vector<uint32_t>> chunk_counts(chunks);
  run_chunks(chunks, threads, [&](size_t c) {
    const size_t first = c * kPairChunkDocs, last = std::min(docs, first + kPairChunkDocs);
    std::vector<uint32_t> seen(term_count, UINT32_MAX);  // term -> its pair's index, this document
    auto& out = chunk_pairs[c];
    auto& counts = chunk_counts[c];
    counts.reserve(last - first);
    out.reserve(numbered.starts[last] - numbered.starts[first]);
    for (size_t d = first; d < last; ++d) {
      const size_t begin = out.size();
      for (const uint32_t* t = numbered.begin(d); t != numbered.end(d); ++t) {
        uint32_t& at = seen[*t];
        if (at != UINT32_MAX && at >= begin && out[at].first == *t) {
          ++out[at].second;
        } else {
          at = static_cast<uint32_t>(out.size());
          out.emplace_back(*t, 1);
        }
      }
      counts.push_back(static_cast<uint32_t>(out.size() - begin));
    }
  });
  // The pairs grouped by term, documents ascending: runs of chunks placed on the pool.
  uint64_t pair_total = 0;
  for (const auto& chunk : chunk_pairs) pair_total += chunk.size();
  const size_t groups = std::min(chunks, term_slot_groups(pair_total, term_count, threads));
  const auto first_chunk = [&](size_t g) { return g * chunks / groups; };
  TermSlots slots = term_slots(groups, term_count, threads, [&](size_t g, std::vector<uint64_t>& counts) {
    for (size_t c = first_chunk(g); c < first_chunk(g + 1); ++c)
      for (const auto& [t, tf] : chunk_pairs[c]) ++counts[t];
  });
  TermPairs pairs;
  pairs.docs.resize(pair_total);
  pairs.tfs.resize(pair_total);
  run_chunks(groups, threads, [&](size_t g) {
    std::vector<uint64_t>& fill = slots.fill[g];
    for (size_t c = first_chunk(g); c < first_chunk(g + 1); ++c) {
      size_t d = c * kPairChunkDocs, i = 0;
      for (const uint32_t k : chunk_counts[c]) {
        for (const size_t end = i + k; i < end; ++i) {
          const auto [t, tf] = chunk_pairs[c][i];
          const uint64_t slot = fill[t]++;
          pairs.docs[slot] = static_cast<uint32_t>(d);
          pairs.tfs[slot] = tf;
        }
        ++d;
      }
      std::vector<std::pair<uint32_t, uint32_t>>().swap(chunk_pairs[c]);
    }
    std::vector<uint64_t>().swap(fill);
  });
  pairs.at = std::move(slots.at);
  encode_terms(numbered.terms, pairs, ix, threads);
  return ix;
}

// ---- writes ----------------------------------------------------------------------

void Bm25Index::retire(uint64_t id) {
  const auto it = doc_numbers.find(id);
  if (it == doc_numbers.end()) return;
  const uint32_t d = it->second;
  doc_numbers.erase(it);
  --doc_count;
  total_len -= doc_lens[d];
  if (d < base_docs) {
    --live_base;
    base_current[d] = 0;
    retired_base.insert(d);
  }
}

void Bm25Index::put(uint64_t id, std::string_view text) {
  retire(id);
  std::string scratch;
  std::vector<std::string_view> toks;
  bm25_terms(text, scratch, toks);
  const auto d = static_cast<uint32_t>(doc_lens.size());
  doc_lens.push_back(static_cast<uint32_t>(toks.size()));
  doc_numbers[id] = d;
  ++doc_count;
  total_len += toks.size();
  absl::flat_hash_map<std::string_view, uint32_t> tf;
  for (const std::string_view t : toks) ++tf[t];
  for (const auto& [t, n] : tf) {
    // The map's own view type finds a listed term without making its string.
    auto it = written.find(absl::string_view(t.data(), t.size()));
    if (it == written.end()) it = written.emplace(std::string(t), std::vector<Written>()).first;
    it->second.push_back(Written{id, n, d});
  }
  avg_doc_len = average_length(total_len, doc_count);
  maybe_fold();
}

void Bm25Index::remove(uint64_t id) {
  if (!doc_numbers.contains(id)) return;
  retire(id);
  avg_doc_len = average_length(total_len, doc_count);
  maybe_fold();
}

// A fold costs the postings of the whole index; letting the layer grow to a
// quarter of the live documents keeps the cost per write constant.
void Bm25Index::maybe_fold() {
  const uint64_t layer = (doc_lens.size() - base_docs) + (base_docs - live_base);
  if (layer > 1024 + doc_count / 4) *this = folded();
}

Bm25Index Bm25Index::folded() const {
  Bm25Index ix;
  ix.field = field;
  std::vector<uint64_t> ids;
  ids.reserve(doc_numbers.size());
  for (const auto& entry : doc_numbers) ids.push_back(entry.first);
  number_base(ix, std::move(ids));
  ix.doc_lens.resize(ix.base_ids.size());
  for (size_t d = 0; d < ix.base_ids.size(); ++d) ix.doc_lens[d] = doc_lens[doc_numbers.at(ix.base_ids[d])];
  ix.doc_count = doc_count;
  ix.total_len = total_len;
  ix.avg_doc_len = average_length(total_len, doc_count);
  absl::flat_hash_map<std::string, PairList> by_term;
  by_term.reserve(terms.size() + written.size());
  for (const auto& [term, span] : terms) {
    PairList kept;
    for (const auto& pair : decode_postings(postings, span.offset, span.length)) {
      const auto it = doc_numbers.find(pair.first);
      if (it != doc_numbers.end() && it->second < base_docs) kept.push_back(pair);
    }
    if (!kept.empty()) by_term.emplace(term, std::move(kept));
  }
  for (const auto& [term, list] : written) {
    PairList* out = nullptr;
    for (const Written& w : list) {
      const auto it = doc_numbers.find(w.id);
      if (it == doc_numbers.end() || it->second != w.doc) continue;
      if (out == nullptr) out = &by_term[term];
      out->emplace_back(w.id, w.tf);
    }
  }
  // The pairs in the table form, by the new base's document numbers (ascending
  // with the ids).
  std::vector<std::string> texts;
  texts.reserve(by_term.size());
  TermPairs pairs;
  pairs.at.push_back(0);
  for (auto& [term, list] : by_term) {
    std::sort(list.begin(), list.end());
    texts.push_back(term);
    for (const auto& [id, tf] : list) {
      pairs.docs.push_back(ix.doc_numbers.at(id));
      pairs.tfs.push_back(tf);
    }
    pairs.at.push_back(pairs.docs.size());
  }
  encode_terms(texts, pairs, ix, 1);
  return ix;
}

// ---- ranking ---------------------------------------------------------------------

void Bm25Index::score_each(std::string_view query,
                           const std::function<void(uint64_t, double)>& visit) const {
  bm25_score_each(*this, query, visit);
}

namespace {

bool ranks_before(const std::pair<uint64_t, double>& a, const std::pair<uint64_t, double>& b) {
  if (a.second != b.second) return a.second > b.second;
  return a.first < b.first;
}

}  // namespace

std::vector<std::pair<uint64_t, double>> Bm25Index::search(std::string_view query) const {
  std::vector<std::pair<uint64_t, double>> out;
  score_each(query, [&](uint64_t id, double s) { out.emplace_back(id, s); });
  std::sort(out.begin(), out.end(), ranks_before);
  return out;
}

std::vector<std::pair<uint64_t, double>> Bm25Index::search_top(
    std::string_view query, uint64_t k, const std::function<bool(uint64_t)>& keep) const {
  std::vector<std::pair<uint64_t, double>> heap;  // worst of the kept at the front
  if (k == 0) return heap;
  // Ids come in no set order, so a hit tied with the worst kept score may
  // still rank before it: only lower scores are below the floor.
  double floor = -std::numeric_limits<double>::infinity();
  bm25_score_above(*this, query, floor, [&](uint64_t id, double s) {
    const std::pair<uint64_t, double> hit(id, s);
    if (heap.size() == k && !ranks_before(hit, heap.front())) return;
    if (!keep(id)) return;
    if (heap.size() == k) {
      std::pop_heap(heap.begin(), heap.end(), ranks_before);
      heap.back() = hit;
    } else {
      heap.push_back(hit);
    }
    std::push_heap(heap.begin(), heap.end(), ranks_before);
    if (heap.size() == k) floor = heap.front().second;
  });
  std::sort_heap(heap.begin(), heap.end(), ranks_before);
  return heap;
}

}  // namespace quvelon
