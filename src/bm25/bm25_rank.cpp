// postings are read as bm25_index.h lays them out; the write layer's pairs
// count as that header says.
#include "bm25/bm25_rank.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <queue>
#include <span>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/string_view.h"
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

// One term's share of a document's score. Every road computes it here, so
// that a score is the same bits whichever road summed it.
inline double term_score(double tf, double dl, double idf, double avg) {
  const double num = tf * kK1Plus1 * idf;
  const double den = ((kB * dl) / avg + kOneMinusB) * kK1 + tf;
  return num / den;
}

double idf_of(double n, double df) {
  const double idf = std::log((n - df + 0.5) / (df + 0.5) + 1);
  return idf >= 0 ? idf : 0;  // also a NaN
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
    at = bm25_gallop(ids, at, id);
    if (at == ids.size()) return;
    if (ids[at] != id || !ix.base_current[at]) continue;
    out.push_back(Posting{id, static_cast<uint32_t>(tf), ix.doc_lens[at]});
  }
}

}  // namespace

struct Bm25TermWalk::Weighed {
  std::vector<Posting> list;
  double idf = 0;
};

Bm25TermWalk::Bm25TermWalk(const Bm25Index& ix, std::string_view query) {
  const std::vector<std::string> toks = bm25_tokenize(query);
  if (toks.empty()) return;
  const double n = static_cast<double>(ix.doc_count);
  avg_ = average_length(ix.total_len, ix.doc_count);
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
    w.idf = idf_of(n, static_cast<double>(w.list.size()));
    pairs_ += w.list.size();
    weighed_.push_back(std::move(w));
  }
}

Bm25TermWalk::~Bm25TermWalk() = default;

std::vector<uint64_t> Bm25TermWalk::cuts(size_t parts) const {
  std::vector<uint64_t> out;
  if (parts < 2 || weighed_.empty()) return out;
  // Evenly spaced ids of the longest list: the other lists are shorter, so the ranges'
  // pair counts stay within a few times each other whatever the query.
  const Weighed* longest = &weighed_[0];
  for (const Weighed& w : weighed_)
    if (w.list.size() > longest->list.size()) longest = &w;
  const std::vector<Posting>& list = longest->list;
  for (size_t p = 1; p < parts; ++p) {
    const uint64_t id = list[p * list.size() / parts].id;
    if (id != 0 && (out.empty() || id > out.back())) out.push_back(id);
  }
  return out;
}

void Bm25TermWalk::each_in(uint64_t lo, std::optional<uint64_t> hi,
                           const std::function<void(uint64_t, double)>& visit) const {
  const size_t count = weighed_.size();
  if (count == 0) return;
  const auto by_id = [](const Posting& p, uint64_t id) { return p.id < id; };
  // Per term: the range's pairs [at, end).
  std::vector<std::pair<const Posting*, const Posting*>> cur(count);
  for (size_t t = 0; t < count; ++t) {
    const std::vector<Posting>& list = weighed_[t].list;
    const Posting* b = lo == 0 ? list.data() : std::lower_bound(list.data(), list.data() + list.size(), lo, by_id);
    const Posting* e = hi ? std::lower_bound(b, list.data() + list.size(), *hi, by_id)
                          : list.data() + list.size();
    cur[t] = {b, e};
  }
  for (;;) {
    uint64_t next = UINT64_MAX;
    bool any = false;
    for (const auto& [at, end] : cur) {
      if (at != end && (!any || at->id < next)) {
        next = at->id;
        any = true;
      }
    }
    if (!any) return;
    double score = 0.0;
    for (size_t t = 0; t < count; ++t) {
      auto& [at, end] = cur[t];
      if (at == end || at->id != next) continue;
      score += term_score(at->tf, at->dl, weighed_[t].idf, avg_);
      ++at;
    }
    visit(next, score);
  }
}

void bm25_score_each(const Bm25Index& ix, std::string_view query,
                     const std::function<void(uint64_t, double)>& visit) {
  Bm25TermWalk(ix, query).each_in(0, std::nullopt, visit);
}

namespace {

// A bound that may sit a rounding below the score it bounds (its terms summed
// in another order, or through another expression) passes as long as it is
// within this relative margin of the floor.
bool below_floor(double bound, double floor) { return bound * (1 + 1e-9) < floor; }

// A walk over one term's base entry, a block at a time: stepping over a block
// reads its summary only, and a block is decoded (ids, tfs, lengths) when one
// of its pairs is asked for. An entry that stops decoding ends there.
class BlockCursor {
 public:
  BlockCursor(const Bm25Index& ix, const TermSpan& span, double idf, double avg)
      : ix_(ix), idf_(idf), avg_(avg) {
    const std::string_view postings = ix.postings;
    if (span.length < 4 || span.offset > postings.size() ||
        span.length > postings.size() - span.offset || span.first_block > ix.blocks.size() ||
        span.block_count > ix.blocks.size() - span.first_block)
      return;
    entry_ = postings.substr(span.offset, span.length);
    const std::vector<uint64_t>& base = ix.base_ids;
    dense_ = !base.empty() && base.back() - base.front() == base.size() - 1 &&
             ix.doc_lens.size() >= base.size();
    blocks_ = std::span<const Bm25Block>(ix.blocks).subspan(span.first_block, span.block_count);
    ub_ = 0;
    if (span.peak_count > 0) {
      // The entry's peaks bound every block's.
      Bm25Block whole;
      whole.peak_at = span.peak_at;
      whole.peak_count = span.peak_count;
      ub_ = bound(whole);
    } else {
      for (const Bm25Block& b : blocks_) ub_ = std::max(ub_, bound(b));
    }
  }

  // The largest score share any pair of the term can have.
  double term_bound() const { return ub_; }
  // Whether a pair is left, decoding the block it is in.
  bool valid() {
    if (b_ < blocks_.size() && !decoded_) decode();
    return b_ < blocks_.size();
  }
  // The current pair; valid() must hold.
  uint64_t id() const { return ids_[i_]; }
  double share() { return term_score(tfs_[i_], length_at(i_), idf_, avg_); }
  void next() {
    if (++i_ == n_) next_block();
  }
  // Steps over the rest of the current block; valid() or not, without decoding.
  bool has_block() const { return b_ < blocks_.size(); }
  double block_bound() const { return bound(blocks_[b_]); }
  uint64_t block_last() const { return blocks_[b_].last_id; }
  // A lower bound on the id of the next pair, read without decoding;
  // UINT64_MAX past the end.
  uint64_t next_id_floor() const {
    if (b_ >= blocks_.size()) return UINT64_MAX;
    if (decoded_ && i_ < n_) return ids_[i_];
    return b_ == 0 ? blocks_[0].id_before : blocks_[b_].id_before + 1;
  }
  // The largest share a pair from here on with an id in [lo, hi] can have:
  // 0 when none can lie there, else the bounds of the few blocks that may
  // hold one (the term's bound when there are more).
  double range_bound(uint64_t lo, uint64_t hi) const {
    const uint64_t next = next_id_floor();
    if (next > hi) return 0.0;
    double best = 0.0;
    int looked = 0;
    for (size_t b = b_; b < blocks_.size(); ++b) {
      if (++looked > 8) return ub_;
      const Bm25Block& blk = blocks_[b];
      if (b != b_ && blk.id_before >= hi) break;  // its first id is past hi
      if (blk.last_id >= lo) best = std::max(best, bound(blk));
    }
    return best;
  }
  // Whether this block was last found worth reading under this floor.
  bool kept_under(double floor) const { return kept_b_ == b_ && kept_floor_ == floor; }
  void keep_under(double floor) {
    kept_b_ = b_;
    kept_floor_ = floor;
  }
  void next_block() {
    ++b_;
    decoded_ = false;
    i_ = n_ = 0;
  }
  // The bound of the block that would hold `target`, stepping over the blocks
  // that end before it; 0 when none is left.
  double bound_at(uint64_t target) {
    while (b_ < blocks_.size() && blocks_[b_].last_id < target) next_block();
    return b_ < blocks_.size() ? bound(blocks_[b_]) : 0.0;
  }
  // Moves to the first pair whose id is not below `target`.
  void seek(uint64_t target) {
    for (;;) {
      while (b_ < blocks_.size() && blocks_[b_].last_id < target) next_block();
      if (!valid()) return;
      while (i_ < n_ && ids_[i_] < target) ++i_;
      if (i_ < n_) return;
      next_block();
    }
  }

 private:
  double bound(const Bm25Block& b) const {
    const std::vector<Bm25Peak>& peaks = ix_.peaks;
    if (b.peak_at > peaks.size() || b.peak_count > peaks.size() - b.peak_at)
      return std::numeric_limits<double>::infinity();
    double best = 0;
    for (uint32_t i = 0; i < b.peak_count; ++i) {
      const Bm25Peak& p = peaks[b.peak_at + i];
      best = std::max(best, term_score(p.tf, p.dl, idf_, avg_));
    }
    return best;
  }

  // Reads the block's ids and tfs; the lengths are looked up per pair asked
  // for (a probe into a block reads one).
  void decode() {
    decoded_ = true;
    i_ = n_ = 0;
    const Bm25Block& blk = blocks_[b_];
    if (blk.byte_at < 4 || blk.byte_at > entry_.size()) {
      b_ = blocks_.size();
      return;
    }
    ByteReader r(entry_.substr(blk.byte_at));
    uint64_t id = blk.id_before;
    while (n_ < kBm25BlockPairs && !r.empty()) {
      uint64_t delta, tf;
      if (!r.varint(&delta) || !r.varint(&tf)) break;
      id += delta;  // unsigned: wraps modulo 2^64 as intended
      ids_[n_] = id;
      tfs_[n_] = static_cast<uint32_t>(tf);
      ++n_;
    }
    if (n_ == 0) b_ = blocks_.size();
    known_i_ = 0;
    known_doc_ = blk.first_doc;
  }

  // The document length of pair i of the decoded block. Pairs name distinct
  // base documents in ascending order, so pair i's document number is at
  // least the last one found plus the pairs between them.
  uint32_t length_at(uint32_t i) {
    const std::vector<uint64_t>& base = ix_.base_ids;
    if (dense_) {
      // Base ids without gaps: an id's document number is its offset from the first.
      const uint64_t at = ids_[i] - base.front();
      return at < base.size() ? ix_.doc_lens[at] : 0;
    }
    size_t from = known_doc_;
    if (i >= known_i_) from += i - known_i_;
    else from = blocks_[b_].first_doc + i;
    const size_t at = bm25_gallop(base, std::min(from, base.size()), ids_[i]);
    if (at == base.size() || base[at] != ids_[i]) return 0;  // never in a built index
    known_i_ = i;
    known_doc_ = at;
    return ix_.doc_lens[at];
  }

  const Bm25Index& ix_;
  bool dense_ = false;  // base_ids run from the first to the last without a gap
  double idf_, avg_;
  double ub_ = 0;
  std::string_view entry_;
  std::span<const Bm25Block> blocks_;
  size_t b_ = 0;
  bool decoded_ = false;
  uint32_t i_ = 0, n_ = 0;
  uint32_t known_i_ = 0;
  size_t known_doc_ = 0;  // the document number of pair known_i_
  size_t kept_b_ = SIZE_MAX;
  double kept_floor_ = 0;
  uint64_t ids_[kBm25BlockPairs];
  uint32_t tfs_[kBm25BlockPairs];
};

}  // namespace

namespace {

// A retired base document still has its pairs in the entries: a term's df is
// its entry's count less the retired documents the entry lists. The number of
// ids of `retired` (ascending) that the base entry `span` lists: a block is
// decoded only when its id range holds a retired id, and at most once, so
// the count never costs more than decoding the entry.
uint64_t retired_listed(const Bm25Index& ix, const TermSpan& span,
                        const std::vector<uint64_t>& retired) {
  if (span.first_block > ix.blocks.size() || span.block_count > ix.blocks.size() - span.first_block)
    return 0;
  const std::string_view entry(ix.postings.data() + span.offset, span.length);
  uint64_t found = 0;
  auto r = retired.begin();
  for (uint32_t k = 0; k < span.block_count && r != retired.end(); ++k) {
    const Bm25Block& b = ix.blocks[span.first_block + k];
    if (*r > b.last_id) continue;
    // The block's ids are (id_before, last_id]; the first block's start at 0.
    const uint64_t lo = k == 0 ? 0 : b.id_before + 1;
    r = std::lower_bound(r, retired.end(), lo);
    if (r == retired.end() || *r > b.last_id) continue;
    if (b.byte_at < 4 || b.byte_at > entry.size()) return found;
    ByteReader in(entry.substr(b.byte_at));
    uint64_t id = b.id_before;
    for (uint32_t i = 0; i < kBm25BlockPairs && !in.empty() && r != retired.end(); ++i) {
      uint64_t delta, tf;
      if (!in.varint(&delta) || !in.varint(&tf)) return found;
      id += delta;
      while (r != retired.end() && *r < id) ++r;
      if (r != retired.end() && *r == id) {
        ++found;
        ++r;
      }
    }
  }
  return found;
}

}  // namespace

void bm25_score_above(const Bm25Index& ix, std::string_view query, const double& floor,
                      const std::function<void(uint64_t, double)>& visit) {
  // Node ids of the base documents no longer current, ascending (base
  // numbers follow ascending id).
  std::vector<uint64_t> retired;
  retired.reserve(ix.retired_base.size());
  for (const uint32_t d : ix.retired_base)
    if (d < ix.base_ids.size()) retired.push_back(ix.base_ids[d]);
  // Whether base pair of node `id` counts (its node's number is still in the base).
  const auto current = [&](uint64_t id) {
    if (retired.empty()) return true;
    const auto it = ix.doc_numbers.find(id);
    return it != ix.doc_numbers.end() && it->second < ix.base_docs;
  };
  std::string scratch;
  std::vector<std::string_view> toks;
  bm25_terms(query, scratch, toks);
  if (toks.empty()) return;
  const double n = static_cast<double>(ix.doc_count);
  const double avg = average_length(ix.total_len, ix.doc_count);
  // The terms with a counted pair, in query order. An entry's count less its
  // retired documents is the term's base df, and a written pair belongs to a
  // document outside the base.
  struct Term {
    const TermSpan* span = nullptr;
    std::vector<Posting> written;
    double idf = 0;
  };
  std::vector<Term> terms;
  terms.reserve(toks.size());
  // A repeated term counts once: a short query looks back, a long one keeps a set.
  absl::flat_hash_set<std::string_view> seen;
  const bool short_query = toks.size() <= 16;
  for (size_t i = 0; i < toks.size(); ++i) {
    const std::string_view t = toks[i];
    const absl::string_view key(t.data(), t.size());  // the maps' own view type
    const auto before = toks.begin() + static_cast<ptrdiff_t>(i);
    if (short_query ? std::find(toks.begin(), before, t) != before : !seen.insert(t).second)
      continue;
    Term term;
    uint64_t df = 0;
    if (const auto it = ix.terms.find(key);
        it != ix.terms.end() && it->second.length >= 4 && it->second.offset <= ix.postings.size() &&
        it->second.length <= ix.postings.size() - it->second.offset) {
      term.span = &it->second;
      df = load_le<uint32_t>(ix.postings.data() + it->second.offset);
      if (!retired.empty()) df -= std::min(df, retired_listed(ix, it->second, retired));
    }
    if (const auto it = ix.written.find(key); it != ix.written.end()) {
      for (const Bm25Index::Written& p : it->second) {
        const auto d = ix.doc_numbers.find(p.id);
        if (d != ix.doc_numbers.end() && d->second == p.doc)
          term.written.push_back(Posting{p.id, p.tf, ix.doc_lens[p.doc]});
      }
      std::sort(term.written.begin(), term.written.end(),
                [](const Posting& a, const Posting& b) { return a.id < b.id; });
      df += term.written.size();
    }
    if (df == 0) continue;
    term.idf = idf_of(n, static_cast<double>(df));
    terms.push_back(std::move(term));
  }
  const size_t count = terms.size();
  if (count == 0) return;

  // The written documents: few, scored whole.
  {
    std::vector<size_t> at(count, 0);
    for (;;) {
      uint64_t next = UINT64_MAX;
      bool any = false;
      for (size_t t = 0; t < count; ++t) {
        const auto& w = terms[t].written;
        if (at[t] < w.size() && (!any || w[at[t]].id < next)) {
          next = w[at[t]].id;
          any = true;
        }
      }
      if (!any) break;
      double score = 0.0;
      for (size_t t = 0; t < count; ++t) {
        const auto& w = terms[t].written;
        if (at[t] >= w.size() || w[at[t]].id != next) continue;
        score += term_score(w[at[t]].tf, w[at[t]].dl, terms[t].idf, avg);
        ++at[t];
      }
      visit(next, score);
    }
  }

  // The base: candidates come from the terms that could still lift a
  // document to the floor on their own with the weaker terms' help (the
  // weaker terms are only probed), and a block whose bound plus the other
  // terms' bounds over its ids stays below the floor is stepped over. A document found
  // through a stepped-over block's term cannot reach the floor, and its sum
  // without that term is lower still, so it is not visited: every visited
  // score is exact.
  std::vector<BlockCursor> cursors;
  cursors.reserve(count);
  for (const Term& t : terms) {
    static const TermSpan kNone;
    cursors.emplace_back(ix, t.span ? *t.span : kNone, t.idf, avg);
  }
  std::vector<size_t> order(count);  // by term bound, weakest first
  for (size_t t = 0; t < count; ++t) order[t] = t;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return cursors[a].term_bound() < cursors[b].term_bound();
  });
  std::vector<double> prefix(count + 1, 0.0);  // bound of the weakest j terms together
  for (size_t j = 0; j < count; ++j) prefix[j + 1] = prefix[j] + cursors[order[j]].term_bound();
  std::vector<double> share(count);
  std::vector<uint8_t> present(count, 0);
  size_t weak = 0;  // order[0, weak): probed only
  for (;;) {
    while (weak < count && below_floor(prefix[weak + 1], floor)) ++weak;
    if (weak == count) return;
    uint64_t d = UINT64_MAX;
    bool any = false;
    for (size_t j = weak; j < count; ++j) {
      const size_t t = order[j];
      BlockCursor& c = cursors[t];
      // The rest of c's block, ids [lo, hi], holds nothing that can reach the
      // floor when its bound and the other terms' bounds over that range
      // stay below it.
      while (c.has_block() && !c.kept_under(floor)) {
        const uint64_t lo = c.next_id_floor(), hi = c.block_last();
        double bound = c.block_bound();
        for (size_t u = 0; u < count; ++u)
          if (u != t) bound += cursors[u].range_bound(lo, hi);
        if (!below_floor(bound, floor)) {
          c.keep_under(floor);
          break;
        }
        c.next_block();
      }
      if (c.valid() && (!any || c.id() < d)) {
        d = c.id();
        any = true;
      }
    }
    if (!any) return;
    if (!current(d)) {
      for (size_t j = weak; j < count; ++j) {
        BlockCursor& c = cursors[order[j]];
        if (c.valid() && c.id() == d) c.next();
      }
      continue;
    }
    double bound = 0.0;
    for (size_t j = weak; j < count; ++j) {
      const size_t t = order[j];
      BlockCursor& c = cursors[t];
      if (!c.valid() || c.id() != d) continue;
      share[t] = c.share();
      present[t] = 1;
      bound += share[t];
      c.next();
    }
    for (size_t j = 0; j < weak; ++j) bound += cursors[order[j]].bound_at(d);
    if (!below_floor(bound, floor)) {
      for (size_t j = 0; j < weak; ++j) {
        const size_t t = order[j];
        BlockCursor& c = cursors[t];
        c.seek(d);
        if (!c.valid() || c.id() != d) continue;
        share[t] = c.share();
        present[t] = 1;
      }
      double score = 0.0;
      for (size_t t = 0; t < count; ++t)
        if (present[t]) score += share[t];
      if (!(score < floor)) visit(d, score);
    }
    std::fill(present.begin(), present.end(), 0);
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
  double floor = min_score;
  bm25_score_above(ix, query, floor, [&](uint64_t id, double s) {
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
    if (best.size() == k) floor = std::max(floor, best.top());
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
