#include "vector/build.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <span>

#include "oneapi/tbb/blocked_range.h"
#include "oneapi/tbb/enumerable_thread_specific.h"
#include "oneapi/tbb/parallel_for.h"
#include "vector/distance_sort.h"
#include "vector/kernels.h"

namespace quvelon {

namespace {

// A one-byte lock over one node's lists: the sections it guards copy or
// rewrite one short list.
class SpinLock {
 public:
  void lock() noexcept {
    while (held_.exchange(true, std::memory_order_acquire)) {
      while (held_.load(std::memory_order_relaxed)) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      }
    }
  }
  void unlock() noexcept { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

// Per-thread working memory: a visited mark per index (epoch-stamped, so no
// clearing between searches), the heaps and a copy of one neighbour list.
struct Scratch {
  std::vector<uint32_t> marks;
  uint32_t epoch = 0;
  std::vector<Candidate> candidates, results;
  std::vector<uint32_t> list, fresh, merged, selected, kept;
  std::vector<Candidate> cut;
  std::vector<std::pair<Candidate, uint32_t>> order;

  explicit Scratch(size_t n) : marks(n, 0) {}
  void next_epoch() {
    if (++epoch == 0) {  // wrapped: old marks could collide
      std::fill(marks.begin(), marks.end(), 0);
      epoch = 1;
    }
  }
};

// The pair kernels as direct calls: the builder is instantiated for the set this
// processor runs (the one `pair_kernels` picks), so no distance goes through a
// function pointer.
struct WideKernels {
  static float dot(const float* a, const float* b, size_t n) noexcept {
    return detail::dot_f32_avx2(a, b, n);
  }
  static float l2_sq(const float* a, const float* b, size_t n) noexcept {
    return detail::l2_sq_f32_avx2(a, b, n);
  }
};
struct ScalarKernels {
  static float dot(const float* a, const float* b, size_t n) noexcept { return scalar::dot_n(a, b, n); }
  static float l2_sq(const float* a, const float* b, size_t n) noexcept {
    return scalar::l2_sq_n(a, b, n);
  }
};

// Works on the graph's own arrays: index i is slot i.
template <Metric M, class K>
class DenseHnswBuilder {
 public:
  DenseHnswBuilder(HnswGraph& g, uint64_t ef, bool locked)
      : g_(g), m_(g.m), m_max0_(g.m_max0), ef_(ef), locked_(locked) {
    if (locked_) locks_ = std::make_unique<SpinLock[]>(g.slot_count());
    entry_ = {0, g.levels_at(0) - 1};
  }

  void insert(uint32_t i, Scratch& s);
  std::pair<uint32_t, uint64_t> entry() const { return entry_; }

 private:
  float dist(uint32_t a, uint32_t b) const {
    const float* va = g_.vector_at(a);
    const float* vb = g_.vector_at(b);
    const uint32_t na = g_.vector_size(a), nb = g_.vector_size(b);
    const size_t n = std::min(na, nb);
    if constexpr (M == Metric::Cosine) {
      if (na == nb) return detail::cosine_from_roots(K::dot(va, vb, n), g_.norm_at(a), g_.norm_at(b));
      return cosine_distance_f32(FloatSpan(va, na), FloatSpan(vb, nb));
    }
    if constexpr (M == Metric::L2) return K::l2_sq(va, vb, n);
    if constexpr (M == Metric::Dot) return -K::dot(va, vb, n);
    return l1_f32(FloatSpan(va, na), FloatSpan(vb, nb));
  }
  void prefetch(uint32_t e) const {
    const char* p = reinterpret_cast<const char*>(g_.vector_at(e));
    const size_t bytes = std::min<size_t>(size_t{g_.vector_size(e)} * 4, 1024);
    for (size_t off = 0; off < bytes; off += 64) __builtin_prefetch(p + off);
  }
  uint64_t cap(uint64_t lc) const { return lc == 0 ? m_max0_ : m_; }
  void lock(uint32_t n) {
    if (locked_) locks_[n].lock();
  }
  void unlock(uint32_t n) {
    if (locked_) locks_[n].unlock();
  }

  // The list of `owner` at `lc`, nothing when it has none. On one thread it is
  // read in place (no list changes while a search or walk reads it); with
  // other threads it is copied into `copy` under the owner's lock.
  std::optional<std::span<const uint32_t>> list_of(uint32_t owner, uint64_t lc,
                                                   std::vector<uint32_t>& copy) {
    if (g_.levels_at(owner) <= lc) return std::nullopt;
    const uint32_t* l = g_.list_at(owner, lc);
    if (!locked_) return std::span<const uint32_t>(l + 1, l[0]);
    lock(owner);
    copy.assign(l + 1, l + 1 + l[0]);
    unlock(owner);
    return std::span<const uint32_t>(copy);
  }
  void store(uint32_t owner, uint64_t lc, const std::vector<uint32_t>& list) {
    uint32_t* l = g_.list_at(owner, lc);
    l[0] = static_cast<uint32_t>(list.size());
    std::copy(list.begin(), list.end(), l + 1);
  }
  // Cuts `list` to `c` links of `owner` with the selection heuristic (the
  // nearest alone would take every link into a dense cluster and leave nodes
  // that no list reaches).
  void cut(uint32_t owner, std::vector<uint32_t>& list, uint64_t c, Scratch& s) const {
    s.cut.clear();
    for (uint32_t e : list) s.cut.push_back({e, dist(owner, e)});
    sort_by_distance(s.cut, s.order);
    select(s.cut, c, s.kept);
    list.swap(s.kept);
  }

  void search(uint32_t q, uint32_t entry, uint64_t lc, Scratch& s);
  // The heuristic's choice among `w` (nearest first) into `kept`.
  void select(const std::vector<Candidate>& w, uint64_t cap, std::vector<uint32_t>& kept) const;

  HnswGraph& g_;
  const uint64_t m_, m_max0_, ef_;
  const bool locked_;
  std::unique_ptr<SpinLock[]> locks_;
  std::pair<uint32_t, uint64_t> entry_{0, 0};
  SpinLock entry_lock_;
};

template <Metric M, class K>
void DenseHnswBuilder<M, K>::search(uint32_t q, uint32_t entry, uint64_t lc, Scratch& s) {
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
    const auto listed = list_of(static_cast<uint32_t>(c.node), lc, s.list);
    if (!listed) continue;
    // The first line of each new vector now, the whole vector one ahead of
    // its distance (see HnswWalk::search).
    s.fresh.clear();
    for (uint32_t e : *listed) {
      if (s.marks[e] == s.epoch) continue;
      s.marks[e] = s.epoch;
      __builtin_prefetch(g_.vector_at(e));
      s.fresh.push_back(e);
    }
    const size_t fresh = s.fresh.size();
    if (fresh > 0) prefetch(s.fresh[0]);
    for (size_t fi = 0; fi < fresh; ++fi) {
      const uint32_t e = s.fresh[fi];
      if (fi + 1 < fresh) prefetch(s.fresh[fi + 1]);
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
  sort_by_distance(s.results, s.order);
}

template <Metric M, class K>
void DenseHnswBuilder<M, K>::select(const std::vector<Candidate>& w, uint64_t cap,
                                 std::vector<uint32_t>& kept) const {
  kept.clear();
  if (w.size() <= cap) {
    for (const Candidate& c : w) kept.push_back(static_cast<uint32_t>(c.node));
    return;
  }
  // Unlike the one-at-a-time insert, the candidates the heuristic turns away
  // do not fill the list up: sparser lists take fewer distances per step of
  // a search and far fewer cuts while building, for the same recall at a
  // somewhat wider search.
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
    if (!closer_to_kept) kept.push_back(ci);
  }
}

template <Metric M, class K>
void DenseHnswBuilder<M, K>::insert(uint32_t i, Scratch& s) {
  std::pair<uint32_t, uint64_t> ep;
  if (locked_) entry_lock_.lock();
  ep = entry_;
  if (locked_) entry_lock_.unlock();
  const uint64_t top = ep.second, level = g_.levels_at(i) - 1;
  uint32_t cur = ep.first;
  float best = dist(i, cur);
  // Greedy walk down to level + 1: repeat passes over cur's list until one
  // changes nothing.
  for (uint64_t lc = top; lc > level; --lc) {
    for (;;) {
      const auto listed = list_of(cur, lc, s.list);
      if (!listed) break;
      bool changed = false;
      for (uint32_t e : *listed) {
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
    const uint64_t c = cap(lc);
    std::vector<uint32_t>& selected = s.selected;
    select(s.results, c, selected);
    if (!s.results.empty()) cur = static_cast<uint32_t>(s.results.front().node);
    lock(i);
    if (locked_) {
      // Others may have linked themselves to i meanwhile: keep their links.
      const uint32_t* own = g_.list_at(i, lc);
      s.merged.assign(own + 1, own + 1 + own[0]);
      for (uint32_t x : selected)
        if (std::find(s.merged.begin(), s.merged.end(), x) == s.merged.end()) s.merged.push_back(x);
      if (s.merged.size() > c) cut(i, s.merged, c, s);
      store(i, lc, s.merged);
    } else {
      store(i, lc, selected);
    }
    unlock(i);
    for (uint32_t n : selected) {
      if (g_.levels_at(n) <= lc) continue;
      lock(n);
      uint32_t* l = g_.list_at(n, lc);
      if (locked_ && std::find(l + 1, l + 1 + l[0], i) != l + 1 + l[0]) {
        unlock(n);
        continue;
      }
      if (l[0] < c) {
        l[1 + l[0]] = i;
        ++l[0];
      } else {
        s.merged.assign(l + 1, l + 1 + l[0]);
        s.merged.push_back(i);
        cut(n, s.merged, c, s);
        store(n, lc, s.merged);
      }
      unlock(n);
    }
  }
  if (level > top) {
    if (locked_) entry_lock_.lock();
    if (!locked_ || level > entry_.second) entry_ = {i, level};
    if (locked_) entry_lock_.unlock();
  }
}

template <Metric M, class K>
HnswGraph build_with(const DenseVectors& v, uint64_t m, uint64_t ef, BuildPath path) {
  const size_t n = v.size();
  HnswGraph g = HnswGraph::with_m(m);
  if (n == 0) return g;
  const bool parallel =
      path == BuildPath::Parallel || (path == BuildPath::Auto && n >= kHnswParallelThreshold);
  std::vector<uint32_t> nlevels(n);
  for (size_t i = 0; i < n; ++i)
    nlevels[i] = static_cast<uint32_t>(std::min<uint64_t>(draw_level(v.ids[i], i, g.level_mult), 255)) + 1;
  g.bulk_init(v.ids, nlevels, v.data, v.offsets);
  g.widen_lists(g.m_max0, g.m);
  DenseHnswBuilder<M, K> b(g, ef, parallel);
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
  g.set_entry_slot(b.entry().first, b.entry().second);
  return g;
}

template <class K>
HnswGraph build_for(Metric metric, const DenseVectors& vectors, uint64_t m, uint64_t ef_construction,
                    BuildPath path) {
  switch (metric) {
    case Metric::Cosine: return build_with<Metric::Cosine, K>(vectors, m, ef_construction, path);
    case Metric::L2: return build_with<Metric::L2, K>(vectors, m, ef_construction, path);
    case Metric::Dot: return build_with<Metric::Dot, K>(vectors, m, ef_construction, path);
    case Metric::L1: return build_with<Metric::L1, K>(vectors, m, ef_construction, path);
  }
  return build_with<Metric::Cosine, K>(vectors, m, ef_construction, path);
}

}  // namespace

HnswGraph hnsw_build_dense(Metric metric, const DenseVectors& vectors, uint64_t m,
                           uint64_t ef_construction, BuildPath path) {
  if (wide_kernels_available()) return build_for<WideKernels>(metric, vectors, m, ef_construction, path);
  return build_for<ScalarKernels>(metric, vectors, m, ef_construction, path);
}

}  // namespace quvelon
