// postings are read as bm25_index.h lays them out; the write layer's pairs
// count as that header says.
#include "bm25/bm25_rank.h"

#include <algorithm>
#include <cmath>
#include <queue>

#include "absl/container/flat_hash_set.h"
#include "bm25/tokenize.h"
#include "util/coding.h"

namespace quvelon {
namespace {

constexpr double kK1Plus1 = 2.2;
constexpr double kB = 0.75;
constexpr double kOneMinusB = 0.25;
constexpr double kK1 = 1.2;

double average_length(uint64_t total_len, uint64_t doc_count) {
  return doc_count == 0 ? 1.0 : static_cast<double>(total_len) / static_cast<double>(doc_count);
}

// A term's counted pairs with their document lengths, ascending by node id.
struct Posting {
  uint64_t id;
  uint32_t tf;
  uint32_t dl;
};

// Appends the counted base pairs of a term's entry. Base documents are numbered in
// ascending id order, so one cursor over `base_ids` walks alongside the list.
void base_postings(const Bm25Index& ix, TermSpan span, std::vector<Posting>& out) {
  const std::string_view postings = ix.postings;
  if (span.length < 4 || span.offset > postings.size() || span.length > postings.size() - span.offset)
    return;
  const std::string_view entry = postings.substr(span.offset, span.length);
  out.reserve(std::min<size_t>(load_le<uint32_t>(entry.data()), (span.length - 4) / 2));
  ByteReader r(entry.substr(4));
  const std::vector<uint64_t>& ids = ix.base_ids;
  size_t at = 0;
  uint64_t id = 0;
  while (!r.empty()) {
    uint64_t delta, tf;
    if (!r.varint(&delta) || !r.varint(&tf)) return;
    id += delta;  // unsigned: wraps modulo 2^64 as intended
    // Gallop to the first base id >= id, then bisect.
    size_t lo = at, step = 1;
    while (lo < ids.size() && ids[lo] < id) {
      at = lo + 1;
      lo += step;
      step *= 2;
    }
    const auto found = std::lower_bound(ids.begin() + static_cast<ptrdiff_t>(at),
                                        ids.begin() + static_cast<ptrdiff_t>(std::min(lo + 1, ids.size())), id);
    at = static_cast<size_t>(found - ids.begin());
    if (at == ids.size()) return;
    if (ids[at] != id || !ix.base_current[at]) continue;
    out.push_back(Posting{id, static_cast<uint32_t>(tf), ix.doc_lens[at]});
  }
}

}  // namespace

void bm25_score_each(const Bm25Index& ix, std::string_view query,
                     const std::function<void(uint64_t, double)>& visit) {
  const std::vector<std::string> toks = bm25_tokenize(query);
  if (toks.empty()) return;
  const double n = static_cast<double>(ix.doc_count);
  const double avg = average_length(ix.total_len, ix.doc_count);
  struct Weighed {
    std::vector<Posting> list;
    double idf = 0;
    size_t at = 0;
  };
  std::vector<Weighed> weighed;
  absl::flat_hash_set<std::string_view> done;
  // Terms are weighed in query order so that the sums are reproducible.
  for (const std::string& t : toks) {
    if (!done.insert(t).second) continue;
    Weighed w;
    if (const auto it = ix.terms.find(t); it != ix.terms.end()) base_postings(ix, it->second, w.list);
    if (const auto it = ix.written.find(t); it != ix.written.end()) {
      const size_t from = w.list.size();
      for (const Bm25Index::Written& p : it->second) {
        const auto d = ix.doc_numbers.find(p.id);
        if (d == ix.doc_numbers.end() || d->second != p.doc) continue;
        w.list.push_back(Posting{p.id, p.tf, ix.doc_lens[p.doc]});
      }
      std::sort(w.list.begin() + static_cast<ptrdiff_t>(from), w.list.end(),
                [](const Posting& a, const Posting& b) { return a.id < b.id; });
      std::inplace_merge(w.list.begin(), w.list.begin() + static_cast<ptrdiff_t>(from),
                         w.list.end(),
                         [](const Posting& a, const Posting& b) { return a.id < b.id; });
    }
    if (w.list.empty()) continue;
    const double df = static_cast<double>(w.list.size());
    w.idf = std::log((n - df + 0.5) / (df + 0.5) + 1);
    if (!(w.idf >= 0)) w.idf = 0;
    weighed.push_back(std::move(w));
  }
  if (weighed.empty()) return;
  for (;;) {
    uint64_t next = UINT64_MAX;
    bool any = false;
    for (const Weighed& w : weighed) {
      if (w.at < w.list.size() && (!any || w.list[w.at].id < next)) {
        next = w.list[w.at].id;
        any = true;
      }
    }
    if (!any) return;
    double score = 0.0;
    for (Weighed& w : weighed) {
      if (w.at >= w.list.size() || w.list[w.at].id != next) continue;
      const Posting& p = w.list[w.at++];
      const double dl = p.dl;
      const double tf = p.tf;
      const double num = tf * kK1Plus1 * w.idf;
      const double den = ((kB * dl) / avg + kOneMinusB) * kK1 + tf;
      score += num / den;
    }
    visit(next, score);
  }
}

std::vector<std::pair<uint64_t, double>> bm25_best_with_ties(
    const Bm25Index& ix, std::string_view query, uint64_t k, double min_score,
    const std::function<bool(uint64_t)>& accept) {
  std::vector<std::pair<uint64_t, double>> kept;
  if (k == 0) return kept;
  // The k best accepted scores so far (smallest on top); a hit below the
  // smallest of a full heap can never reach the answer.
  std::priority_queue<double, std::vector<double>, std::greater<double>> best;
  const auto drop_below_kth = [&] {
    if (best.size() < k) return;
    const double kth = best.top();
    kept.erase(std::remove_if(kept.begin(), kept.end(), [&](const auto& h) { return h.second < kth; }),
               kept.end());
  };
  bm25_score_each(ix, query, [&](uint64_t id, double s) {
    if (!(s > min_score)) return;
    if (best.size() == k && s < best.top()) return;
    if (!accept(id)) return;
    kept.emplace_back(id, s);
    if (best.size() < k) {
      best.push(s);
    } else if (s > best.top()) {
      best.pop();
      best.push(s);
    }
    if (kept.size() - 64 >= k && kept.size() - 64 - k >= 3 * k) drop_below_kth();
  });
  drop_below_kth();
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  return kept;
}

}  // namespace quvelon
