#include "vector/build.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <thread>

#include "oneapi/tbb/blocked_range.h"
#include "oneapi/tbb/enumerable_thread_specific.h"
#include "oneapi/tbb/parallel_for.h"
#include "util/pool_hand_over.h"
#include "vector/kernels.h"

namespace quvelon {

namespace {

// A candidate over dense indices: what the build's heaps and sorts move.
struct Near {
  float distance;
  uint32_t node;
};

// `sort_by_distance` (distance_sort.h) for the build's candidates: the same
// order (by distance_before, equal distances keeping their order), sorted as
// integer keys: the distance's bits made to order as unsigned numbers above,
// the position below. NaN distances all take the largest key, -0 that of 0.
inline uint64_t distance_key(float d) noexcept {
  if (std::isnan(d)) return 0xFFFFFFFFu;
  if (d == 0.0f) d = 0.0f;
  uint32_t u;
  std::memcpy(&u, &d, sizeof u);
  return (u & 0x80000000u) ? ~u : (u | 0x80000000u);
}
// A candidate as one integer whose order is `candidate_nearer`'s (hnsw.h) over
// indices: the distance's key above, the index reversed below (equal distances
// put the larger index first; a NaN distance is further than every number).
// The search's heaps hold these, so that each comparison is one integer compare.
inline uint64_t near_key(float d, uint32_t node) noexcept {
  return distance_key(d) << 32 | (UINT32_MAX - node);
}
inline uint32_t key_node(uint64_t k) noexcept { return UINT32_MAX - static_cast<uint32_t>(k); }
// The distance back from a key: every comparison gives what it gave on the
// distance itself (-0 comes back as 0, a NaN as one NaN).
inline float key_distance(uint64_t k) noexcept {
  const auto u = static_cast<uint32_t>(k >> 32);
  const uint32_t bits = (u & 0x80000000u) ? (u & 0x7FFFFFFFu) : ~u;
  float d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

inline void sort_nearest_first(std::vector<Near>& v, std::vector<uint64_t>& keys, std::vector<Near>& tmp) {
  keys.resize(v.size());
  for (size_t i = 0; i < v.size(); ++i) keys[i] = distance_key(v[i].distance) << 32 | i;
  std::sort(keys.begin(), keys.end());
  tmp.assign(v.begin(), v.end());
  for (size_t i = 0; i < v.size(); ++i) v[i] = tmp[keys[i] & 0xFFFFFFFFu];
}

// One version per index over all of its lists, a sequence lock: even while no
// writer holds it, odd while one rewrites a list. Readers never write it: a
// reader copies a list and keeps the copy only when the version it started
// from is still there and even. A writer takes the lock only from the version
// under which it read the list it is about to replace (`try_lock`), so the
// distances of a cut are measured with no lock held and a list that changed
// meanwhile is read and cut again.
class VersionLocks {
 public:
  explicit VersionLocks(size_t n) : v_(std::make_unique<std::atomic<uint32_t>[]>(n)) {
    for (size_t i = 0; i < n; ++i) v_[i].store(0, std::memory_order_relaxed);
  }
  uint32_t begin_read(uint32_t n) const noexcept {
    for (uint32_t spins = 0;; ++spins) {
      const uint32_t v = v_[n].load(std::memory_order_acquire);
      if ((v & 1) == 0) return v;
      wait(spins);
    }
  }
  // Whether what was read since `begin_read` returned `v` is one whole list.
  bool still(uint32_t n, uint32_t v) const noexcept {
    std::atomic_thread_fence(std::memory_order_acquire);
    return v_[n].load(std::memory_order_relaxed) == v;
  }
  bool try_lock(uint32_t n, uint32_t v) noexcept {
    uint32_t expected = v;
    if (!v_[n].compare_exchange_strong(expected, v + 1, std::memory_order_acquire,
                                       std::memory_order_relaxed))
      return false;
    // The list's new words must not be seen before the odd version.
    std::atomic_thread_fence(std::memory_order_release);
    return true;
  }
  void unlock(uint32_t n, uint32_t v) noexcept { v_[n].store(v + 2, std::memory_order_release); }
  void prefetch(uint32_t n) const noexcept { __builtin_prefetch(&v_[n]); }

  static void pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  // One turn of waiting for a holder. A writer holds a version for a few
  // dozen stores, so a short spin nearly always sees it go; when it does not,
  // the holder has most likely lost its core (more threads than cores, on a
  // busy machine) and spinning on would burn the time slice it needs to
  // finish, so the waiter gives its core up instead.
  static void wait(uint32_t spins) noexcept {
    if (spins < kSpinsBeforeYield) {
      pause();
    } else {
      std::this_thread::yield();
    }
  }
  static constexpr uint32_t kSpinsBeforeYield = 64;

 private:
  std::unique_ptr<std::atomic<uint32_t>[]> v_;
};

// The entry point's lock, held only to copy or raise it.
class SpinLock {
 public:
  void lock() noexcept {
    while (held_.exchange(true, std::memory_order_acquire)) {
      for (uint32_t spins = 0; held_.load(std::memory_order_relaxed); ++spins) VersionLocks::wait(spins);
    }
  }
  void unlock() noexcept { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

// Per-thread working memory: a visited stamp per index (a search takes a new
// stamp instead of clearing; 16 bits keep the array small in cache), the
// heaps and copies of neighbour lists.
struct Scratch {
  std::vector<uint16_t> marks;
  uint16_t stamp = 0;
  std::vector<Near> results, cut;
  std::vector<uint32_t> list, fresh, merged, selected, kept;
  std::vector<uint64_t> keys, cand_keys, result_keys;
  std::vector<Near> sorting;

  explicit Scratch(size_t n) : marks(n, 0) {}
  void next_stamp() {
    if (++stamp == 0) {  // wrapped: old stamps could collide
      std::fill(marks.begin(), marks.end(), uint16_t{0});
      stamp = 1;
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

// Works on the graph's own arrays: index i is slot i. `Locked`: other threads
// insert at the same time, so every list word is read and written as an atomic
// and lists are read and replaced under their index's version (VersionLocks);
// on one thread lists are read in place and written directly.
template <Metric M, class K, bool Locked>
class DenseHnswBuilder {
 public:
  DenseHnswBuilder(HnswGraph& g, uint64_t ef, uint32_t uniform)
      : g_(g), m_(g.m), m_max0_(g.m_max0), ef_(ef), uniform_(uniform), versions_(Locked ? g.slot_count() : 0) {
    entry_ = {0, g.levels_at(0) - 1};
    if constexpr (M == Metric::Cosine) {
      // The roots again, packed: a distance then reads no line of the other
      // block besides its vector's.
      roots_.resize(g.slot_count());
      for (uint32_t i = 0; i < g.slot_count(); ++i) roots_[i] = g.norm_at(i);
    }
    const char* block = g.block_at(0);
    list_offset_ = static_cast<size_t>(reinterpret_cast<const char*>(g.list_at(0, 0)) - block);
    meta_offset_ = list_offset_ - 8;  // the length and root, before the level-0 list
    vector_bytes_ = std::min<size_t>(meta_offset_, 1024);
    list_bytes_ = (g.list_capacity(0) + 1) * sizeof(uint32_t);
  }

  void insert(uint32_t i, Scratch& s);
  std::pair<uint32_t, uint64_t> entry() const { return entry_; }

  static constexpr uint32_t kMixedLengths = UINT32_MAX;

 private:
  float dist(uint32_t a, uint32_t b) const {
    const float* va = g_.vector_at(a);
    const float* vb = g_.vector_at(b);
    if (uniform_ != kMixedLengths) {
      // Every vector has `uniform_` components: no length to read.
      const size_t n = uniform_;
      if constexpr (M == Metric::Cosine)
        return detail::cosine_from_roots(K::dot(va, vb, n), roots_[a], roots_[b]);
      if constexpr (M == Metric::L2) return K::l2_sq(va, vb, n);
      if constexpr (M == Metric::Dot) return -K::dot(va, vb, n);
      return l1_f32(FloatSpan(va, n), FloatSpan(vb, n));
    }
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
  // The first line of a block (asked for as soon as an index is met).
  void touch(uint32_t e) const { __builtin_prefetch(g_.block_at(e)); }
  // All a distance reads of a block: the vector, and its length and root
  // unless every vector has the same length.
  void prefetch(uint32_t e) const {
    const char* p = g_.block_at(e);
    for (size_t off = 0; off < vector_bytes_; off += 64) __builtin_prefetch(p + off);
    if (uniform_ == kMixedLengths) __builtin_prefetch(p + meta_offset_);
  }
  void prefetch_list0(uint32_t e) const {
    const char* p = g_.block_at(e) + list_offset_;
    for (size_t off = 0; off < list_bytes_; off += 64) __builtin_prefetch(p + off);
    if constexpr (Locked) versions_.prefetch(e);
  }
  uint64_t cap(uint64_t lc) const { return lc == 0 ? m_max0_ : m_; }

  static uint32_t load(const uint32_t& w) noexcept {
    if constexpr (Locked) {
      return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(w)).load(std::memory_order_relaxed);
    } else {
      return w;
    }
  }
  static void put(uint32_t& w, uint32_t x) noexcept {
    if constexpr (Locked) {
      std::atomic_ref<uint32_t>(w).store(x, std::memory_order_relaxed);
    } else {
      w = x;
    }
  }

  // A copy of the list of `owner` at `lc` (which it must have) into `copy`,
  // whole, and the version it was read under.
  uint32_t read_list(uint32_t owner, uint64_t lc, std::vector<uint32_t>& copy) const {
    const uint32_t* l = g_.list_at(owner, lc);
    const uint64_t room = g_.list_capacity(lc);
    for (;;) {
      const uint32_t v = versions_.begin_read(owner);
      const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(load(l[0]), room));
      copy.resize(count);
      for (uint32_t j = 0; j < count; ++j) copy[j] = load(l[1 + j]);
      if (versions_.still(owner, v)) return v;
    }
  }
  // The list of `owner` at `lc`, nothing when it has none: read in place on
  // one thread, else a whole copy in `copy`.
  std::optional<std::span<const uint32_t>> list_of(uint32_t owner, uint64_t lc,
                                                   std::vector<uint32_t>& copy) const {
    // Every index has a list on level 0.
    if (lc > 0 && g_.levels_at(owner) <= lc) return std::nullopt;
    if constexpr (!Locked) {
      const uint32_t* l = g_.list_at(owner, lc);
      return std::span<const uint32_t>(l + 1, l[0]);
    } else {
      read_list(owner, lc, copy);
      return std::span<const uint32_t>(copy);
    }
  }
  void store(uint32_t owner, uint64_t lc, const std::vector<uint32_t>& list) {
    uint32_t* l = g_.list_at(owner, lc);
    for (size_t j = 0; j < list.size(); ++j) put(l[1 + j], list[j]);
    put(l[0], static_cast<uint32_t>(list.size()));
  }
  // Cuts `list` to `c` links of `owner` with the selection heuristic (the
  // nearest alone would take every link into a dense cluster and leave nodes
  // that no list reaches).
  void cut(uint32_t owner, std::vector<uint32_t>& list, uint64_t c, Scratch& s) const {
    s.cut.clear();
    const size_t n = list.size();
    for (size_t j = 0; j < n && j < 4; ++j) prefetch(list[j]);
    for (size_t j = 0; j < n; ++j) {
      if (j + 4 < n) prefetch(list[j + 4]);
      s.cut.push_back({dist(owner, list[j]), list[j]});
    }
    sort_nearest_first(s.cut, s.keys, s.sorting);
    select(s.cut, c, s.kept);
    list.swap(s.kept);
  }

  void search(uint32_t q, uint32_t entry, uint64_t lc, Scratch& s);
  // The heuristic's choice among `w` (nearest first) into `kept`.
  void select(const std::vector<Near>& w, uint64_t cap, std::vector<uint32_t>& kept) const;
  // Links `i` into the list of `n` at `lc` (parallel path).
  void link_back(uint32_t n, uint32_t i, uint64_t lc, Scratch& s);

  HnswGraph& g_;
  const uint64_t m_, m_max0_, ef_;
  const uint32_t uniform_;
  std::vector<float> roots_;  // Cosine: the graph's root of each vector
  size_t list_offset_ = 0, meta_offset_ = 0, vector_bytes_ = 0, list_bytes_ = 0;
  VersionLocks versions_;
  std::pair<uint32_t, uint64_t> entry_{0, 0};
  SpinLock entry_lock_;
};

template <Metric M, class K, bool Locked>
void DenseHnswBuilder<M, K, Locked>::search(uint32_t q, uint32_t entry, uint64_t lc, Scratch& s) {
  s.next_stamp();
  uint16_t* const marks = s.marks.data();
  const uint16_t stamp = s.stamp;
  // The index being inserted never counts as its own neighbour (in the
  // parallel path others may already link to it).
  marks[q] = stamp;
  marks[entry] = stamp;
  const uint64_t k0 = near_key(dist(q, entry), entry);
  // Candidates: the nearest on top; results: the furthest on top.
  std::vector<uint64_t>& cand = s.cand_keys;
  std::vector<uint64_t>& res = s.result_keys;
  cand.assign({k0});
  res.assign({k0});
  while (!cand.empty()) {
    std::pop_heap(cand.begin(), cand.end(), std::greater<uint64_t>{});
    const uint64_t c = cand.back();
    cand.pop_back();
    float f = key_distance(res.front());
    if (key_distance(c) > f && res.size() >= ef_) break;
    const auto listed = list_of(key_node(c), lc, s.list);
    if (!listed) continue;
    for (uint32_t e : *listed) __builtin_prefetch(marks + e);
    // Mark first, asking for the first line of each new block; the whole
    // block is fetched one neighbour ahead of its distance (as the search of
    // hnsw.cpp does).
    s.fresh.resize(listed->size());
    size_t fresh = 0;
    for (uint32_t e : *listed) {
      if (marks[e] == stamp) continue;
      marks[e] = stamp;
      touch(e);
      s.fresh[fresh++] = e;
    }
    if (fresh > 0) prefetch(s.fresh[0]);
    for (size_t fi = 0; fi < fresh; ++fi) {
      const uint32_t e = s.fresh[fi];
      if (fi + 1 < fresh) prefetch(s.fresh[fi + 1]);
      const float de = dist(q, e);
      f = key_distance(res.front());
      if (de < f || res.size() < ef_) {
        const uint64_t ke = near_key(de, e);
        cand.push_back(ke);
        std::push_heap(cand.begin(), cand.end(), std::greater<uint64_t>{});
        res.push_back(ke);
        std::push_heap(res.begin(), res.end());
        if (res.size() > ef_) {
          std::pop_heap(res.begin(), res.end());
          res.pop_back();
        }
      }
    }
    // The list read next is the nearest candidate's.
    if (lc == 0 && !cand.empty()) prefetch_list0(key_node(cand.front()));
  }
  s.results.clear();
  for (const uint64_t k : res) s.results.push_back({key_distance(k), key_node(k)});
  sort_nearest_first(s.results, s.keys, s.sorting);
}

template <Metric M, class K, bool Locked>
void DenseHnswBuilder<M, K, Locked>::select(const std::vector<Near>& w, uint64_t cap,
                                            std::vector<uint32_t>& kept) const {
  kept.clear();
  if (w.size() <= cap) {
    for (const Near& c : w) kept.push_back(c.node);
    return;
  }
  // Unlike the one-at-a-time insert, the candidates the heuristic turns away
  // do not fill the list up: sparser lists take fewer distances per step of
  // a search and far fewer cuts while building, for the same recall at a
  // somewhat wider search.
  for (const Near& c : w) {
    if (kept.size() >= cap) break;
    bool closer_to_kept = false;
    for (uint32_t k : kept) {
      if (dist(c.node, k) < c.distance) {
        closer_to_kept = true;
        break;
      }
    }
    if (!closer_to_kept) kept.push_back(c.node);
  }
}

template <Metric M, class K, bool Locked>
void DenseHnswBuilder<M, K, Locked>::link_back(uint32_t n, uint32_t i, uint64_t lc, Scratch& s) {
  const uint64_t c = cap(lc);
  for (;;) {
    const uint32_t v = read_list(n, lc, s.merged);
    if (std::find(s.merged.begin(), s.merged.end(), i) != s.merged.end()) return;
    if (s.merged.size() < c) {
      if (!versions_.try_lock(n, v)) continue;
      uint32_t* l = g_.list_at(n, lc);
      put(l[1 + s.merged.size()], i);
      put(l[0], static_cast<uint32_t>(s.merged.size() + 1));
      versions_.unlock(n, v);
      return;
    }
    // Full: cut with no lock held; store only when nobody wrote meanwhile.
    s.merged.push_back(i);
    cut(n, s.merged, c, s);
    if (!versions_.try_lock(n, v)) continue;
    store(n, lc, s.merged);
    versions_.unlock(n, v);
    return;
  }
}

template <Metric M, class K, bool Locked>
void DenseHnswBuilder<M, K, Locked>::insert(uint32_t i, Scratch& s) {
  std::pair<uint32_t, uint64_t> ep;
  if constexpr (Locked) entry_lock_.lock();
  ep = entry_;
  if constexpr (Locked) entry_lock_.unlock();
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
    if (!s.results.empty()) cur = s.results.front().node;
    if constexpr (Locked) {
      // Others may have linked themselves to i meanwhile: keep their links.
      for (;;) {
        const uint32_t v = read_list(i, lc, s.merged);
        for (uint32_t x : selected)
          if (std::find(s.merged.begin(), s.merged.end(), x) == s.merged.end()) s.merged.push_back(x);
        if (s.merged.size() > c) cut(i, s.merged, c, s);
        if (!versions_.try_lock(i, v)) continue;
        store(i, lc, s.merged);
        versions_.unlock(i, v);
        break;
      }
      for (uint32_t n : selected)
        if (g_.levels_at(n) > lc) link_back(n, i, lc, s);
    } else {
      store(i, lc, selected);
      for (uint32_t n : selected) {
        if (g_.levels_at(n) <= lc) continue;
        uint32_t* l = g_.list_at(n, lc);
        if (l[0] < c) {
          l[1 + l[0]] = i;
          ++l[0];
        } else {
          s.merged.assign(l + 1, l + 1 + l[0]);
          s.merged.push_back(i);
          cut(n, s.merged, c, s);
          store(n, lc, s.merged);
        }
      }
    }
  }
  if (level > top) {
    if constexpr (Locked) entry_lock_.lock();
    if (!Locked || level > entry_.second) entry_ = {i, level};
    if constexpr (Locked) entry_lock_.unlock();
  }
}

// The common length of all vectors, or kMixedLengths.
uint32_t uniform_length(const DenseVectors& v) {
  const size_t first = v.offsets[1] - v.offsets[0];
  for (size_t i = 1; i < v.size(); ++i)
    if (v.offsets[i + 1] - v.offsets[i] != first) return UINT32_MAX;
  return first < UINT32_MAX ? static_cast<uint32_t>(first) : UINT32_MAX;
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
  const uint32_t uniform = uniform_length(v);
  if (!parallel) {
    DenseHnswBuilder<M, K, false> b(g, ef, uniform);
    Scratch s(n);
    for (size_t i = 1; i < n; ++i) b.insert(static_cast<uint32_t>(i), s);
    g.set_entry_slot(b.entry().first, b.entry().second);
    return g;
  }
  DenseHnswBuilder<M, K, true> b(g, ef, uniform);
  if (n > 1) {
    tbb::enumerable_thread_specific<Scratch> scratch([n] { return Scratch(n); });
    const PoolHandOver hand_over;
    tbb::parallel_for(tbb::blocked_range<uint32_t>(1, static_cast<uint32_t>(n)),
                      hand_over.task([&](const tbb::blocked_range<uint32_t>& r) {
                        Scratch& s = scratch.local();
                        for (uint32_t i = r.begin(); i != r.end(); ++i) b.insert(i, s);
                      }));
    hand_over.joined();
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
