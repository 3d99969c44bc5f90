#include "vector/build.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "oneapi/tbb/blocked_range.h"
#include "oneapi/tbb/enumerable_thread_specific.h"
#include "oneapi/tbb/parallel_for.h"
#include "vector/kernels.h"

namespace quvelon {

namespace {

// Per-thread working memory: a visited mark per index (epoch-stamped, so no
// clearing between searches), the heaps and a copy of one neighbour list.
struct Scratch {
  std::vector<uint32_t> marks;
  uint32_t epoch = 0;
  std::vector<Candidate> candidates, results;
  std::vector<uint32_t> list;

  explicit Scratch(size_t n) : marks(n, 0) {}
  void next_epoch() {
    if (++epoch == 0) {  // wrapped: old marks could collide
      std::fill(marks.begin(), marks.end(), 0);
      epoch = 1;
    }
  }
};

template <Metric M>
class DenseHnswBuilder {
 public:
  DenseHnswBuilder(const DenseVectors& v, uint64_t m, uint64_t ef, bool locked)
      : v_(v), m_(std::max<uint64_t>(m, 2)), m_max0_(2 * m_), ef_(ef), locked_(locked) {
    const size_t n = v.size();
    level_mult_ = 1.0 / std::log(static_cast<double>(m_));
    levels_.resize(n);
    lists_.resize(n);
    for (size_t i = 0; i < n; ++i) {
      levels_[i] = std::min<uint64_t>(draw_level(v.ids[i], i, level_mult_), 255);
      lists_[i].resize(levels_[i] + 1);
    }
    if (locked_) locks_ = std::make_unique<std::shared_mutex[]>(n);
    if (n > 0) entry_ = {0, levels_[0]};
  }

  void insert(uint32_t i, Scratch& s);

  HnswGraph finish() {
    HnswGraph g;
    g.m = m_;
    g.m_max0 = m_max0_;
    g.level_mult = level_mult_;
    const size_t n = v_.size();
    if (n == 0) return g;
    g.entry_point = {v_.ids[entry_.first], entry_.second};
    g.nodes.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      HnswLevels out(lists_[i].size());
      for (size_t lc = 0; lc < lists_[i].size(); ++lc) {
        out[lc].reserve(lists_[i][lc].size());
        for (uint32_t e : lists_[i][lc]) out[lc].push_back(v_.ids[e]);
      }
      g.nodes.insert_or_assign(v_.ids[i], std::move(out));
    }
    return g;
  }

 private:
  std::span<const float> vec(uint32_t i) const {
    return {v_.data.data() + v_.offsets[i], v_.offsets[i + 1] - v_.offsets[i]};
  }
  float dist(uint32_t a, uint32_t b) const {
    if constexpr (M == Metric::Cosine) return cosine_distance_f32(vec(a), vec(b));
    if constexpr (M == Metric::L2) return l2_sq_f32(vec(a), vec(b));
    if constexpr (M == Metric::Dot) return -dot_f32(vec(a), vec(b));
    return l1_f32(vec(a), vec(b));
  }
  uint64_t cap(uint64_t lc) const { return lc == 0 ? m_max0_ : m_; }

  // Copies the list of `owner` at `lc` into `out`; false when it has none.
  bool copy_list(uint32_t owner, uint64_t lc, std::vector<uint32_t>& out) const {
    std::shared_lock<std::shared_mutex> lock;
    if (locked_) lock = std::shared_lock(locks_[owner]);
    if (lists_[owner].size() <= lc) return false;
    out.assign(lists_[owner][lc].begin(), lists_[owner][lc].end());
    return true;
  }

  void search(uint32_t q, uint32_t entry, uint64_t lc, Scratch& s);
  std::vector<uint32_t> select(const std::vector<Candidate>& w, uint64_t cap) const;

  const DenseVectors& v_;
  const uint64_t m_, m_max0_, ef_;
  double level_mult_ = 0.0;
  const bool locked_;
  std::vector<uint64_t> levels_;
  std::vector<std::vector<std::vector<uint32_t>>> lists_;
  std::unique_ptr<std::shared_mutex[]> locks_;
  std::pair<uint32_t, uint64_t> entry_{0, 0};
  std::shared_mutex entry_lock_;
};

template <Metric M>
void DenseHnswBuilder<M>::search(uint32_t q, uint32_t entry, uint64_t lc, Scratch& s) {
  s.next_epoch();
  // The index being inserted never counts as its own neighbour (in the
  // parallel path others may already link to it).
  s.marks[q] = s.epoch;
  s.marks[entry] = s.epoch;
  const float d0 = dist(q, entry);
  s.candidates.assign({{entry, d0}});
  s.results.assign({{entry, d0}});
  constexpr float kInf = std::numeric_limits<float>::infinity();
  while (!s.candidates.empty()) {
    std::pop_heap(s.candidates.begin(), s.candidates.end(), NearerFirst{});
    const Candidate c = s.candidates.back();
    s.candidates.pop_back();
    float f = s.results.empty() ? kInf : s.results.front().distance;
    if (c.distance > f && s.results.size() >= ef_) break;
    if (!copy_list(static_cast<uint32_t>(c.node), lc, s.list)) continue;
    for (uint32_t e : s.list) {
      if (s.marks[e] == s.epoch) continue;
      s.marks[e] = s.epoch;
      const float de = dist(q, e);
      f = s.results.empty() ? kInf : s.results.front().distance;
      if (de < f || s.results.size() < ef_) {
        s.candidates.push_back({e, de});
        std::push_heap(s.candidates.begin(), s.candidates.end(), NearerFirst{});
        s.results.push_back({e, de});
        std::push_heap(s.results.begin(), s.results.end(), FurtherFirst{});
        if (s.results.size() > ef_) {
          std::pop_heap(s.results.begin(), s.results.end(), FurtherFirst{});
          s.results.pop_back();
        }
      }
    }
  }
  std::stable_sort(s.results.begin(), s.results.end(),
                   [](const Candidate& a, const Candidate& b) {
                     return distance_before(a.distance, b.distance);
                   });
}

template <Metric M>
std::vector<uint32_t> DenseHnswBuilder<M>::select(const std::vector<Candidate>& w,
                                                  uint64_t cap) const {
  std::vector<uint32_t> kept;
  if (w.size() <= cap) {
    for (const Candidate& c : w) kept.push_back(static_cast<uint32_t>(c.node));
    return kept;
  }
  std::vector<uint32_t> discarded;
  for (const Candidate& c : w) {
    if (kept.size() >= cap) break;
    const auto ci = static_cast<uint32_t>(c.node);
    bool closer_to_kept = false;
    for (uint32_t k : kept) {
      if (dist(ci, k) < c.distance) {
        closer_to_kept = true;
        break;
      }
    }
    (closer_to_kept ? discarded : kept).push_back(ci);
  }
  for (uint32_t d : discarded) {
    if (kept.size() >= cap) break;
    kept.push_back(d);
  }
  return kept;
}

template <Metric M>
void DenseHnswBuilder<M>::insert(uint32_t i, Scratch& s) {
  std::pair<uint32_t, uint64_t> ep;
  {
    std::shared_lock<std::shared_mutex> lock;
    if (locked_) lock = std::shared_lock(entry_lock_);
    ep = entry_;
  }
  const uint64_t top = ep.second, level = levels_[i];
  uint32_t cur = ep.first;
  float best = dist(i, cur);
  // Greedy walk down to level + 1: repeat passes over cur's list until one
  // changes nothing.
  for (uint64_t lc = top; lc > level; --lc) {
    for (;;) {
      if (!copy_list(cur, lc, s.list)) break;
      bool changed = false;
      for (uint32_t e : s.list) {
        const float d = dist(i, e);
        if (d < best) {
          cur = e;
          best = d;
          changed = true;
        }
      }
      if (!changed) break;
    }
  }
  for (uint64_t lc = std::min(level, top) + 1; lc-- > 0;) {
    search(i, cur, lc, s);
    std::vector<Candidate> w = s.results;
    const uint64_t c = cap(lc);
    std::vector<uint32_t> selected = select(w, c);
    {
      std::unique_lock<std::shared_mutex> lock;
      if (locked_) {
        lock = std::unique_lock(locks_[i]);
        auto& own = lists_[i][lc];
        for (uint32_t x : selected) {
          if (std::find(own.begin(), own.end(), x) == own.end()) own.push_back(x);
        }
      } else {
        lists_[i][lc] = selected;
      }
    }
    for (uint32_t n : selected) {
      std::unique_lock<std::shared_mutex> lock;
      if (locked_) lock = std::unique_lock(locks_[n]);
      if (lists_[n].size() <= lc) continue;
      auto& list = lists_[n][lc];
      if (locked_ && std::find(list.begin(), list.end(), i) != list.end()) continue;
      list.push_back(i);
      if (list.size() <= c) continue;
      // The cut keeps the nearest (no selection heuristic here).
      std::vector<Candidate> cs;
      cs.reserve(list.size());
      for (uint32_t e : list) cs.push_back({e, dist(n, e)});
      std::stable_sort(cs.begin(), cs.end(), [](const Candidate& a, const Candidate& b) {
        return distance_before(a.distance, b.distance);
      });
      list.resize(c);
      for (size_t k = 0; k < c; ++k) list[k] = static_cast<uint32_t>(cs[k].node);
    }
    if (!w.empty()) cur = static_cast<uint32_t>(w.front().node);
  }
  if (level > top) {
    if (locked_) {
      std::unique_lock lock(entry_lock_);
      if (level > entry_.second) entry_ = {i, level};
    } else {
      entry_ = {i, level};
    }
  }
}

template <Metric M>
HnswGraph build_with(const DenseVectors& v, uint64_t m, uint64_t ef, BuildPath path) {
  const size_t n = v.size();
  const bool parallel =
      path == BuildPath::Parallel || (path == BuildPath::Auto && n >= kHnswParallelThreshold);
  DenseHnswBuilder<M> b(v, m, ef, parallel);
  if (n > 1) {
    if (!parallel) {
      Scratch s(n);
      for (size_t i = 1; i < n; ++i) b.insert(static_cast<uint32_t>(i), s);
    } else {
      tbb::enumerable_thread_specific<Scratch> scratch([n] { return Scratch(n); });
      tbb::parallel_for(tbb::blocked_range<uint32_t>(1, static_cast<uint32_t>(n)),
                        [&](const tbb::blocked_range<uint32_t>& r) {
                          Scratch& s = scratch.local();
                          for (uint32_t i = r.begin(); i != r.end(); ++i) b.insert(i, s);
                        });
    }
  }
  return b.finish();
}

}  // namespace

HnswGraph hnsw_build_dense(Metric metric, const DenseVectors& vectors, uint64_t m,
                           uint64_t ef_construction, BuildPath path) {
  switch (metric) {
    case Metric::Cosine: return build_with<Metric::Cosine>(vectors, m, ef_construction, path);
    case Metric::L2: return build_with<Metric::L2>(vectors, m, ef_construction, path);
    case Metric::Dot: return build_with<Metric::Dot>(vectors, m, ef_construction, path);
    case Metric::L1: return build_with<Metric::L1>(vectors, m, ef_construction, path);
  }
  return build_with<Metric::Cosine>(vectors, m, ef_construction, path);
}

}  // namespace quvelon
