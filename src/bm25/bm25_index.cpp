// BM25 build and ranking.
//
// postings := (pad entry)*   pad := 0x00* up to a multiple of 8
// entry    := df:u32 (delta:uvarint tf:uvarint)*df
#include "bm25/bm25_index.h"

#include <algorithm>
#include <cmath>

#include "absl/container/flat_hash_set.h"
#include "bm25/tokenize.h"
#include "util/coding.h"

namespace quvelon {
namespace {

constexpr double kK1Plus1 = 2.2;
constexpr double kB = 0.75;
constexpr double kOneMinusB = 0.25;
constexpr double kK1 = 1.2;

}  // namespace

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

Bm25Index Bm25Index::build(std::string_view field,
                           const std::vector<std::pair<uint64_t, std::string>>& documents) {
  Bm25Index ix;
  ix.field = std::string(field);
  ix.doc_count = documents.size();
  ix.doc_lens.reserve(documents.size());
  ix.doc_numbers.reserve(documents.size());
  absl::flat_hash_map<std::string, std::vector<std::pair<uint64_t, uint32_t>>> by_term;
  for (size_t d = 0; d < documents.size(); ++d) {
    const auto& [id, text] = documents[d];
    ix.doc_numbers[id] = static_cast<uint32_t>(d);
    std::vector<std::string> toks = bm25_tokenize(text);
    ix.doc_lens.push_back(static_cast<uint32_t>(toks.size()));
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
  ix.avg_doc_len = ix.doc_count == 0 ? 1.0
                                     : static_cast<double>(ix.total_len) /
                                           static_cast<double>(ix.doc_count);

  std::vector<std::pair<std::string_view, std::vector<std::pair<uint64_t, uint32_t>>*>> sorted;
  sorted.reserve(by_term.size());
  for (auto& [term, list] : by_term) sorted.emplace_back(term, &list);
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  ix.terms.reserve(sorted.size());
  for (auto& [term, list] : sorted) {
    std::sort(list->begin(), list->end());
    while (ix.postings.size() % 8 != 0) ix.postings.push_back('\0');
    const uint64_t start = ix.postings.size();
    put_u32(ix.postings, static_cast<uint32_t>(list->size()));
    uint64_t prev = 0;
    for (const auto& [id, tf] : *list) {
      put_varint(ix.postings, id - prev);
      put_varint(ix.postings, tf);
      prev = id;
    }
    ix.terms.emplace(std::string(term),
                     TermSpan{start, static_cast<uint32_t>(ix.postings.size() - start)});
  }
  return ix;
}

std::vector<std::pair<uint64_t, double>> Bm25Index::search(std::string_view query) const {
  std::vector<std::pair<uint64_t, double>> out;
  const std::vector<std::string> toks = bm25_tokenize(query);
  if (toks.empty()) return out;
  const double n = static_cast<double>(doc_count);
  const double avg = doc_count == 0 ? 1.0 : static_cast<double>(total_len) / n;
  absl::flat_hash_map<uint64_t, double> scores;
  absl::flat_hash_set<std::string_view> done;
  // Terms are weighed in query order so that the sums are reproducible.
  for (const std::string& t : toks) {
    if (!done.insert(t).second) continue;
    const auto it = terms.find(t);
    if (it == terms.end()) continue;
    const auto pairs = decode_postings(postings, it->second.offset, it->second.length);
    const double df = static_cast<double>(pairs.size());
    double idf = std::log((n - df + 0.5) / (df + 0.5) + 1);
    if (!(idf >= 0)) idf = 0;
    for (const auto& [id, tf32] : pairs) {
      const auto d = doc_numbers.find(id);
      if (d == doc_numbers.end() || d->second >= doc_lens.size()) continue;
      const double dl = doc_lens[d->second];
      const double tf = tf32;
      const double num = tf * kK1Plus1 * idf;
      const double den = ((kB * dl) / avg + kOneMinusB) * kK1 + tf;
      scores[id] += num / den;
    }
  }
  out.assign(scores.begin(), scores.end());
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  return out;
}

}  // namespace quvelon
