// BM25 build and ranking.
//
// postings := (pad entry)*   pad := 0x00* up to a multiple of 8
// entry    := df:u32 (delta:uvarint tf:uvarint)*df
#include "bm25/bm25_index.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "absl/container/flat_hash_set.h"
#include "bm25/bm25_rank.h"
#include "bm25/tokenize.h"
#include "util/coding.h"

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

// Sorts each term's pairs by node id and writes `postings`, `terms` and
// `blocks`; the base (`base_ids`, `doc_lens`) is already laid out.
void encode_terms(absl::flat_hash_map<std::string, PairList>& by_term, Bm25Index& ix) {
  std::vector<std::pair<std::string_view, PairList*>> sorted;
  sorted.reserve(by_term.size());
  for (auto& [term, list] : by_term)
    if (!list.empty()) sorted.emplace_back(term, &list);
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  ix.postings.clear();
  ix.terms.clear();
  ix.blocks.clear();
  ix.peaks.clear();
  ix.terms.reserve(sorted.size());
  const std::vector<uint64_t>& ids = ix.base_ids;
  std::vector<Bm25Peak> run;
  run.reserve(kBm25BlockPairs);
  // The peaks of `run`: by tf descending, each pair shorter than every pair
  // with a higher tf.
  const auto close_block = [&] {
    if (run.empty()) return;
    std::sort(run.begin(), run.end(), [](const Bm25Peak& a, const Bm25Peak& b) {
      return a.tf != b.tf ? a.tf > b.tf : a.dl < b.dl;
    });
    Bm25Block& block = ix.blocks.back();
    block.peak_at = static_cast<uint32_t>(ix.peaks.size());
    for (const Bm25Peak& p : run)
      if (ix.peaks.size() == block.peak_at || p.dl < ix.peaks.back().dl) ix.peaks.push_back(p);
    block.peak_count = static_cast<uint32_t>(ix.peaks.size() - block.peak_at);
    run.clear();
  };
  for (auto& [term, list] : sorted) {
    std::sort(list->begin(), list->end());
    while (ix.postings.size() % 8 != 0) ix.postings.push_back('\0');
    const uint64_t start = ix.postings.size();
    const auto first_block = static_cast<uint32_t>(ix.blocks.size());
    put_u32(ix.postings, static_cast<uint32_t>(list->size()));
    uint64_t prev = 0;
    size_t at = 0;
    for (size_t i = 0; i < list->size(); ++i) {
      const auto [id, tf] = (*list)[i];
      at = bm25_gallop(ids, at, id);
      // Every listed id is a base document; 0 keeps the bound safe if not.
      const uint32_t dl = at < ids.size() && ids[at] == id ? ix.doc_lens[at] : 0;
      if (i % kBm25BlockPairs == 0) {
        close_block();
        ix.blocks.push_back(Bm25Block{prev, id, static_cast<uint32_t>(ix.postings.size() - start),
                                      static_cast<uint32_t>(std::min(at, ids.size())), 0, 0});
      }
      ix.blocks.back().last_id = id;
      run.push_back(Bm25Peak{tf, dl});
      put_varint(ix.postings, id - prev);
      put_varint(ix.postings, tf);
      prev = id;
    }
    close_block();
    ix.terms.emplace(std::string(term),
                     TermSpan{start, static_cast<uint32_t>(ix.postings.size() - start), first_block,
                              static_cast<uint32_t>(ix.blocks.size() - first_block)});
  }
}

double average_length(uint64_t total_len, uint64_t doc_count) {
  return doc_count == 0 ? 1.0 : static_cast<double>(total_len) / static_cast<double>(doc_count);
}

// Numbers the base documents by ascending node id: `ids` holds the base's
// node ids, each once.
void number_base(Bm25Index& ix, std::vector<uint64_t> ids) {
  std::sort(ids.begin(), ids.end());
  ix.doc_numbers.clear();
  ix.doc_numbers.reserve(ids.size());
  for (size_t d = 0; d < ids.size(); ++d) ix.doc_numbers.emplace(ids[d], static_cast<uint32_t>(d));
  ix.base_ids = std::move(ids);
  ix.base_current.assign(ix.base_ids.size(), 1);
  ix.base_docs = ix.live_base = ix.base_ids.size();
}

}  // namespace

Bm25Index Bm25Index::build(std::string_view field,
                           const std::vector<std::pair<uint64_t, std::string>>& documents) {
  Bm25Index ix;
  ix.field = std::string(field);
  ix.doc_count = documents.size();
  std::vector<uint64_t> ids;
  ids.reserve(documents.size());
  for (const auto& doc : documents) ids.push_back(doc.first);
  number_base(ix, std::move(ids));
  ix.doc_lens.assign(documents.size(), 0);
  absl::flat_hash_map<std::string, PairList> by_term;
  for (const auto& [id, text] : documents) {
    std::vector<std::string> toks = bm25_tokenize(text);
    ix.doc_lens[ix.doc_numbers.at(id)] = static_cast<uint32_t>(toks.size());
    ix.total_len += toks.size();
    for (std::string& t : toks) {
      auto& list = by_term[std::move(t)];
      // Documents arrive one at a time, so a repeat of this node is the last pair.
      if (!list.empty() && list.back().first == id && list.back().second != 0)
        ++list.back().second;
      else
        list.emplace_back(id, 1);
    }
  }
  ix.avg_doc_len = average_length(ix.total_len, ix.doc_count);
  encode_terms(by_term, ix);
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
  }
}

void Bm25Index::put(uint64_t id, std::string_view text) {
  retire(id);
  const std::vector<std::string> toks = bm25_tokenize(text);
  const auto d = static_cast<uint32_t>(doc_lens.size());
  doc_lens.push_back(static_cast<uint32_t>(toks.size()));
  doc_numbers[id] = d;
  ++doc_count;
  total_len += toks.size();
  absl::flat_hash_map<std::string_view, uint32_t> tf;
  for (const std::string& t : toks) ++tf[t];
  for (const auto& [t, n] : tf) written[std::string(t)].push_back(Written{id, n, d});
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
  encode_terms(by_term, ix);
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
