#include "vector/hnsw.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "vector/kernels.h"

namespace quvelon {

bool candidate_nearer(const Candidate& a, const Candidate& b) noexcept {
  const bool an = std::isnan(a.distance), bn = std::isnan(b.distance);
  if (!an && !bn) {
    if (a.distance < b.distance) return true;
    if (b.distance < a.distance) return false;
  } else if (an != bn) {
    return bn;  // the number is nearer than the NaN
  }
  return a.node > b.node;
}

bool distance_before(float a, float b) noexcept {
  return !std::isnan(a) && (std::isnan(b) || a < b);
}

uint64_t draw_level(uint64_t node_id, uint64_t node_count, double level_mult) noexcept {
  uint64_t x = (node_id + node_count * 0x5851f42d4c957f2dULL) ^ 0x9e3779b97f4a7c15ULL;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  double u = static_cast<double>((x * 0x2545f4914f6cdd1dULL) >> 11) * 1.1102230246251565e-16;
  double level = -std::log(std::max(u, 1e-15)) * level_mult;
  // Saturate explicitly: converting a double outside the u64 range is undefined.
  if (!(level > 0.0)) return 0;
  if (level >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(level);
}

namespace {

// A graph with a sane `level_mult` (m >= 2) never draws above 49; the bound
// only keeps a damaged restored graph from asking for 2^64 lists.
constexpr uint64_t kMaxInsertLevel = 255;
// Initial list strides; a longer list (a restored graph, a large m) widens them.
constexpr uint64_t kInitialListCap = 64;

struct SlotCandidate {
  float distance;
  uint32_t slot;
};

// Per-thread search memory: a visited stamp per slot (a search takes a new
// stamp instead of clearing), the two heaps and the unvisited neighbours of
// the candidate being expanded.
struct Scratch {
  std::vector<uint32_t> marks;
  uint32_t stamp = 0;
  std::vector<SlotCandidate> candidates, results;
  std::vector<uint32_t> fresh;
  std::vector<uint32_t> list;

  void begin(size_t slots) {
    if (marks.size() < slots) marks.resize(slots, 0);
    if (++stamp == 0) {  // wrapped: old stamps could collide
      std::fill(marks.begin(), marks.end(), 0);
      stamp = 1;
    }
  }
};

thread_local Scratch t_scratch;

inline void prefetch_vector(const float* p, uint32_t len) {
  const size_t bytes = std::min<size_t>(size_t{len} * sizeof(float), 1024);
  for (size_t off = 0; off < bytes; off += 64) __builtin_prefetch(reinterpret_cast<const char*>(p) + off);
}

void sort_by_distance(std::vector<SlotCandidate>& v) {
  std::stable_sort(v.begin(), v.end(), [](const SlotCandidate& a, const SlotCandidate& b) {
    return distance_before(a.distance, b.distance);
  });
}

}  // namespace

// Distances and the level search over one graph's slots, with one metric.
class HnswWalk {
 public:
  HnswWalk(const HnswGraph& g, Metric metric) : g_(g), metric_(metric), k_(pair_kernels()) {}

  // The distance between a vector (a, its length, its root) and slot s's.
  float to_slot(const float* a, uint32_t na, float ra, uint32_t s) const {
    const float* b = g_.vector_at(s);
    const uint32_t nb = g_.vlen_[s];
    const size_t n = std::min(na, nb);
    switch (metric_) {
      case Metric::Cosine:
        if (na == nb) return detail::cosine_from_roots(k_.dot(a, b, n), ra, g_.roots_[s]);
        return cosine_distance_f32(FloatSpan(a, na), FloatSpan(b, nb));
      case Metric::L2: return k_.l2_sq(a, b, n);
      case Metric::Dot: return -k_.dot(a, b, n);
      case Metric::L1: return l1_f32(FloatSpan(a, na), FloatSpan(b, nb));
    }
    return kMissingVectorDistance;
  }
  float between(uint32_t a, uint32_t b) const {
    return to_slot(g_.vector_at(a), g_.vlen_[a], g_.roots_[a], b);
  }

  // candidate_nearer over slots.
  bool nearer(const SlotCandidate& a, const SlotCandidate& b) const {
    if (a.distance < b.distance) return true;
    if (b.distance < a.distance) return false;
    const bool an = std::isnan(a.distance), bn = std::isnan(b.distance);
    if (an != bn) return bn;
    return g_.ids_[a.slot] > g_.ids_[b.slot];
  }

  // Beam search on `level` from slot `entry` into s.results, nearest first;
  // empty only when the entry has no vector.
  void search(const float* q, uint32_t qn, float qr, uint32_t entry, uint64_t ef, uint64_t level,
              Scratch& s) const {
    s.results.clear();
    s.candidates.clear();
    if (g_.vlen_[entry] == HnswGraph::kNoVector) return;
    s.begin(g_.ids_.size());
    const auto further_first = [this](const SlotCandidate& a, const SlotCandidate& b) {
      return nearer(a, b);
    };
    const auto nearer_first = [this](const SlotCandidate& a, const SlotCandidate& b) {
      return nearer(b, a);
    };
    const float d0 = to_slot(q, qn, qr, entry);
    s.marks[entry] = s.stamp;
    s.candidates.push_back({d0, entry});
    s.results.push_back({d0, entry});
    constexpr float kInf = std::numeric_limits<float>::infinity();
    while (!s.candidates.empty()) {
      std::pop_heap(s.candidates.begin(), s.candidates.end(), nearer_first);
      const SlotCandidate c = s.candidates.back();
      s.candidates.pop_back();
      float f = s.results.empty() ? kInf : s.results.front().distance;
      // A plain comparison: a NaN distance never ends the loop.
      if (c.distance > f && s.results.size() >= ef) break;
      if (g_.nlevels_[c.slot] <= level) continue;
      const uint32_t* list = g_.list_at(c.slot, level);
      // Mark first and fetch the vectors ahead; the distances follow in list order.
      s.fresh.clear();
      for (uint32_t j = 1; j <= list[0]; ++j) {
        const uint32_t e = list[j];
        if (s.marks[e] == s.stamp) continue;
        s.marks[e] = s.stamp;
        if (g_.vlen_[e] == HnswGraph::kNoVector) continue;
        prefetch_vector(g_.vector_at(e), g_.vlen_[e]);
        s.fresh.push_back(e);
      }
      for (const uint32_t e : s.fresh) {
        const float de = to_slot(q, qn, qr, e);
        f = s.results.empty() ? kInf : s.results.front().distance;
        if (de < f || s.results.size() < ef) {
          s.candidates.push_back({de, e});
          std::push_heap(s.candidates.begin(), s.candidates.end(), nearer_first);
          s.results.push_back({de, e});
          std::push_heap(s.results.begin(), s.results.end(), further_first);
          if (s.results.size() > ef) {
            std::pop_heap(s.results.begin(), s.results.end(), further_first);
            s.results.pop_back();
          }
        }
      }
    }
    sort_by_distance(s.results);
  }

  // The neighbour-selection heuristic over candidates sorted nearest first
  // (their distances to the node being linked): at most m slots.
  std::vector<uint32_t> select(const std::vector<SlotCandidate>& candidates, uint64_t m) const {
    std::vector<uint32_t> kept;
    if (candidates.size() <= m) {
      kept.reserve(candidates.size());
      for (const SlotCandidate& c : candidates) kept.push_back(c.slot);
      return kept;
    }
    std::vector<uint32_t> discarded;
    for (const SlotCandidate& c : candidates) {
      if (kept.size() >= m) break;
      if (g_.vlen_[c.slot] == HnswGraph::kNoVector) continue;
      bool closer_to_kept = false;
      for (const uint32_t k : kept) {
        if (between(c.slot, k) < c.distance) {
          closer_to_kept = true;
          break;
        }
      }
      (closer_to_kept ? discarded : kept).push_back(c.slot);
    }
    for (const uint32_t d : discarded) {
      if (kept.size() >= m) break;
      kept.push_back(d);
    }
    return kept;
  }

 private:
  const HnswGraph& g_;
  const Metric metric_;
  const PairKernels k_;
};

// ---- slots, vectors and lists ----------------------------------------------------

HnswGraph HnswGraph::with_m(uint64_t m) {
  HnswGraph g;
  g.m = std::max<uint64_t>(m, 2);
  g.m_max0 = 2 * g.m;
  g.level_mult = 1.0 / std::log(static_cast<double>(g.m));
  return g;
}

std::optional<uint32_t> HnswGraph::slot_of(uint64_t id) const {
  const auto it = slots_.find(id);
  if (it == slots_.end()) return std::nullopt;
  return it->second;
}

bool HnswGraph::contains(uint64_t id) const {
  const auto s = slot_of(id);
  return s && node_[*s];
}

uint32_t HnswGraph::slot_for(uint64_t id) {
  if (const auto s = slot_of(id)) return *s;
  if (ids_.size() >= kNoVector - 1) throw std::length_error("HNSW graph: too many ids");
  if (cap0_ == 0) cap0_ = std::clamp<uint64_t>(m_max0, 1, kInitialListCap);
  if (cap_up_ == 0) cap_up_ = std::clamp<uint64_t>(m, 1, kInitialListCap);
  const auto slot = static_cast<uint32_t>(ids_.size());
  slots_.emplace(id, slot);
  ids_.push_back(id);
  nlevels_.push_back(0);
  node_.push_back(0);
  upper_n_.push_back(0);
  upper_at_.push_back(0);
  vlen_.push_back(kNoVector);
  roots_.push_back(0.0f);
  vecs_.resize(vecs_.size() + vstride_, 0.0f);
  links0_.resize(links0_.size() + cap0_ + 1, 0);
  return slot;
}

void HnswGraph::grow_vectors(uint32_t len) {
  if (len <= vstride_) return;
  const uint32_t stride = std::max<uint32_t>(len, vstride_ + vstride_ / 2);
  std::vector<float> out(ids_.size() * size_t{stride}, 0.0f);
  for (size_t s = 0; s < ids_.size(); ++s)
    if (vlen_[s] != kNoVector && vlen_[s] > 0)
      std::memcpy(out.data() + s * stride, vecs_.data() + s * vstride_, vlen_[s] * sizeof(float));
  vecs_ = std::move(out);
  vstride_ = stride;
}

void HnswGraph::set_vector_slot(uint32_t slot, std::span<const float> v) {
  if (v.size() >= kNoVector) throw std::length_error("HNSW graph: vector too long");
  const auto len = static_cast<uint32_t>(v.size());
  grow_vectors(len);
  float* dst = vecs_.data() + size_t{slot} * vstride_;
  if (len > 0) std::memcpy(dst, v.data(), len * sizeof(float));
  std::fill(dst + len, dst + vstride_, 0.0f);
  vlen_[slot] = len;
  roots_[slot] = std::sqrt(pair_kernels().dot(dst, dst, len));
}

void HnswGraph::set_vector(uint64_t id, std::span<const float> v) {
  if (const auto s = slot_of(id)) set_vector_slot(*s, v);
}

void HnswGraph::drop_vector(uint64_t id) {
  if (const auto s = slot_of(id)) vlen_[*s] = kNoVector;
}

void HnswGraph::attach_vectors(const VectorMap& map) {
  for (uint32_t s = 0; s < ids_.size(); ++s) {
    const auto it = map.find(ids_[s]);
    if (it == map.end()) vlen_[s] = kNoVector;
    else set_vector_slot(s, it->second);
  }
}

uint32_t* HnswGraph::list_at(uint32_t slot, uint64_t level) {
  if (level == 0) return links0_.data() + size_t{slot} * (cap0_ + 1);
  return links_up_.data() + upper_at_[slot] + (level - 1) * (cap_up_ + 1);
}

const uint32_t* HnswGraph::list_at(uint32_t slot, uint64_t level) const {
  return const_cast<HnswGraph*>(this)->list_at(slot, level);
}

void HnswGraph::grow_lists(uint64_t level, uint64_t need) {
  if (level == 0) {
    if (need <= cap0_) return;
    const uint64_t cap = std::max(need, cap0_ + cap0_ / 2);
    std::vector<uint32_t> out(ids_.size() * (cap + 1), 0);
    for (size_t s = 0; s < ids_.size(); ++s) {
      const uint32_t* from = links0_.data() + s * (cap0_ + 1);
      std::copy(from, from + 1 + from[0], out.data() + s * (cap + 1));
    }
    links0_ = std::move(out);
    cap0_ = cap;
    return;
  }
  if (need <= cap_up_) return;
  const uint64_t cap = std::max(need, cap_up_ + cap_up_ / 2);
  size_t total = 0;
  for (size_t s = 0; s < ids_.size(); ++s) total += upper_n_[s] * (cap + 1);
  std::vector<uint32_t> out(total, 0);
  size_t at = 0;
  for (size_t s = 0; s < ids_.size(); ++s) {
    for (uint32_t l = 0; l < upper_n_[s]; ++l) {
      const uint32_t* from = links_up_.data() + upper_at_[s] + l * (cap_up_ + 1);
      std::copy(from, from + 1 + from[0], out.data() + at + l * (cap + 1));
    }
    upper_at_[s] = at;
    at += upper_n_[s] * (cap + 1);
  }
  links_up_ = std::move(out);
  cap_up_ = cap;
}

void HnswGraph::store_list(uint32_t slot, uint64_t level, std::span<const uint32_t> list) {
  grow_lists(level, list.size());
  uint32_t* dst = list_at(slot, level);
  dst[0] = static_cast<uint32_t>(list.size());
  std::copy(list.begin(), list.end(), dst + 1);
}

void HnswGraph::make_node(uint32_t slot, uint32_t nlevels) {
  if (!node_[slot]) ++live_;
  node_[slot] = 1;
  nlevels_[slot] = nlevels;
  list_at(slot, 0)[0] = 0;
  if (nlevels - 1 > upper_n_[slot]) {
    upper_at_[slot] = links_up_.size();
    upper_n_[slot] = nlevels - 1;
    links_up_.resize(links_up_.size() + size_t{nlevels - 1} * (cap_up_ + 1), 0);
  }
  for (uint32_t l = 1; l < nlevels; ++l) list_at(slot, l)[0] = 0;
}

void HnswGraph::bulk_init(const std::vector<uint64_t>& ids, const std::vector<uint32_t>& nlevels,
                          std::span<const float> data, std::span<const size_t> offsets) {
  size_t upper = 0;
  for (const uint32_t nl : nlevels) upper += nl - 1;
  slots_.reserve(ids.size());
  links_up_.reserve(upper * (std::clamp<uint64_t>(m, 1, kInitialListCap) + 1));
  uint32_t longest = 0;
  for (size_t i = 0; i + 1 < offsets.size(); ++i)
    longest = std::max<uint32_t>(longest, static_cast<uint32_t>(offsets[i + 1] - offsets[i]));
  for (size_t i = 0; i < ids.size(); ++i) slot_for(ids[i]);
  grow_vectors(longest);
  for (uint32_t i = 0; i < ids.size(); ++i) {
    make_node(i, nlevels[i]);
    set_vector_slot(i, data.subspan(offsets[i], offsets[i + 1] - offsets[i]));
  }
}

HnswGraph HnswGraph::from_nodes(uint64_t m, uint64_t m_max0, double level_mult,
                                const HnswNodes& nodes,
                                std::optional<std::pair<uint64_t, uint64_t>> entry_point) {
  HnswGraph g;
  g.m = m;
  g.m_max0 = m_max0;
  g.level_mult = level_mult;
  g.entry_point = entry_point;
  std::vector<uint64_t> ids;
  ids.reserve(nodes.size());
  for (const auto& [id, levels] : nodes) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  for (const uint64_t id : ids) g.slot_for(id);
  std::vector<uint32_t> list;
  for (const uint64_t id : ids) {
    const HnswLevels& levels = nodes.at(id);
    const uint32_t slot = *g.slot_of(id);
    if (levels.empty()) {
      // A node without lists: present, on no level.
      ++g.live_;
      g.node_[slot] = 1;
      continue;
    }
    if (levels.size() >= kNoVector) throw std::length_error("HNSW graph: too many levels");
    g.make_node(slot, static_cast<uint32_t>(levels.size()));
    for (size_t l = 0; l < levels.size(); ++l) {
      list.clear();
      for (const uint64_t n : levels[l]) list.push_back(g.slot_for(n));
      g.store_list(slot, l, list);
    }
  }
  if (entry_point) g.slot_for(entry_point->first);
  return g;
}

HnswNodes HnswGraph::nodes() const {
  HnswNodes out;
  out.reserve(live_);
  for (uint32_t s = 0; s < ids_.size(); ++s) {
    if (!node_[s]) continue;
    HnswLevels levels(nlevels_[s]);
    for (uint32_t l = 0; l < nlevels_[s]; ++l) {
      const uint32_t* list = list_at(s, l);
      for (uint32_t j = 1; j <= list[0]; ++j) levels[l].push_back(ids_[list[j]]);
    }
    out.emplace(ids_[s], std::move(levels));
  }
  return out;
}

uint64_t HnswGraph::memory_bytes() const {
  return uint64_t(ids_.capacity()) * 8 + node_.capacity() + uint64_t(slots_.capacity()) * (sizeof(uint64_t) + 4 + 1) +
         uint64_t(nlevels_.capacity() + upper_n_.capacity() + vlen_.capacity() + roots_.capacity()) * 4 +
         uint64_t(upper_at_.capacity()) * sizeof(size_t) + uint64_t(vecs_.capacity()) * 4 +
         uint64_t(links0_.capacity() + links_up_.capacity()) * 4;
}

// ---- insert, remove, search ------------------------------------------------------

void HnswGraph::insert(uint64_t id, std::span<const float> q, uint64_t ef_construction,
                       Metric metric) {
  const uint64_t level = std::min<uint64_t>(draw_level(id, live_, level_mult), kMaxInsertLevel);
  const uint32_t slot = slot_for(id);
  set_vector_slot(slot, q);
  make_node(slot, static_cast<uint32_t>(level + 1));
  if (!entry_point) {
    entry_point = {id, level};
    return;
  }
  const auto [ep, top] = *entry_point;
  const auto ep_slot = slot_of(ep);
  if (!ep_slot) {
    // The entry point has no slot, so no vector: every search finds nothing.
    if (level > top) entry_point = {id, level};
    return;
  }
  HnswWalk walk(*this, metric);
  Scratch& s = t_scratch;
  const float* qv = vector_at(slot);
  const uint32_t qn = vlen_[slot];
  const float qr = roots_[slot];
  uint32_t cur = *ep_slot;
  // Above the entry's own lists a search only returns the entry: start lower.
  const uint64_t first = std::min<uint64_t>(top, std::max<uint32_t>(nlevels_[cur], 1) - 1);
  for (uint64_t lc = first; lc > level; --lc) {
    walk.search(qv, qn, qr, cur, 1, lc, s);
    if (!s.results.empty()) cur = s.results.front().slot;
  }
  std::vector<SlotCandidate> w, cs;
  std::vector<uint32_t> list;
  for (uint64_t lc = std::min(level, top) + 1; lc-- > 0;) {
    walk.search(qv, qn, qr, cur, ef_construction, lc, s);
    w = s.results;
    if (!w.empty()) cur = w.front().slot;
    const uint64_t cap = lc == 0 ? m_max0 : m;
    const std::vector<uint32_t> selected = walk.select(w, cap);
    store_list(slot, lc, selected);
    for (const uint32_t n : selected) {
      if (nlevels_[n] <= lc) continue;
      const uint32_t* have = list_at(n, lc);
      list.assign(have + 1, have + 1 + have[0]);
      list.push_back(slot);
      if (list.size() > cap) {
        if (vlen_[n] == kNoVector) {
          // The owner has no vector to measure from (a node left in a restored
          // graph without its vector): keep the cap by dropping the newest links.
          list.resize(cap);
        } else {
          cs.clear();
          for (const uint32_t x : list)
            if (vlen_[x] != kNoVector) cs.push_back({walk.between(n, x), x});
          sort_by_distance(cs);
          list = walk.select(cs, cap);
        }
      }
      store_list(n, lc, list);
    }
  }
  if (level > top) entry_point = {id, level};
}

void HnswGraph::remove(uint64_t id) {
  const auto slot = slot_of(id);
  if (slot && nlevels_[*slot] > 0) {
    node_[*slot] = 0;
    std::vector<uint32_t> listed;
    for (uint32_t l = 0; l < nlevels_[*slot]; ++l) {
      const uint32_t* list = list_at(*slot, l);
      listed.insert(listed.end(), list + 1, list + 1 + list[0]);
    }
    nlevels_[*slot] = 0;
    --live_;
    for (const uint32_t n : listed) {
      for (uint32_t l = 0; l < nlevels_[n]; ++l) {
        uint32_t* list = list_at(n, l);
        uint32_t* end = std::remove(list + 1, list + 1 + list[0], *slot);
        list[0] = static_cast<uint32_t>(end - (list + 1));
      }
    }
  } else if (slot && node_[*slot]) {
    node_[*slot] = 0;  // a node without lists
    --live_;
  }
  if (entry_point && entry_point->first == id) {
    if (live_ == 0) {
      entry_point.reset();
      return;
    }
    // Among nodes with the most levels, the smallest id, so that the choice
    // does not depend on the order of slots.
    uint64_t best = 0;
    uint32_t best_levels = 0;
    bool any = false;
    for (uint32_t s = 0; s < ids_.size(); ++s) {
      if (!node_[s]) continue;
      const uint32_t nl = nlevels_[s];
      if (!any || nl > best_levels || (nl == best_levels && ids_[s] < best)) {
        best = ids_[s];
        best_levels = nl;
        any = true;
      }
    }
    entry_point = {best, best_levels == 0 ? 0 : best_levels - 1};
  }
}

std::vector<Candidate> HnswGraph::search_level(std::span<const float> query, uint64_t entry,
                                               uint64_t ef, uint64_t level, Metric metric) const {
  const auto slot = slot_of(entry);
  if (!slot) return {};
  HnswWalk walk(*this, metric);
  Scratch& s = t_scratch;
  const auto qn = static_cast<uint32_t>(std::min<size_t>(query.size(), kNoVector - 1));
  const float qr = std::sqrt(pair_kernels().dot(query.data(), query.data(), qn));
  walk.search(query.data(), qn, qr, *slot, ef, level, s);
  std::vector<Candidate> out;
  out.reserve(s.results.size());
  for (const SlotCandidate& c : s.results) out.push_back({ids_[c.slot], c.distance});
  return out;
}

std::vector<Candidate> HnswGraph::search(std::span<const float> query, uint64_t k, uint64_t ef,
                                         Metric metric) const {
  if (!entry_point) return {};
  const auto [ep, top] = *entry_point;
  const auto ep_slot = slot_of(ep);
  if (!ep_slot) return {};
  HnswWalk walk(*this, metric);
  Scratch& s = t_scratch;
  const auto qn = static_cast<uint32_t>(std::min<size_t>(query.size(), kNoVector - 1));
  const float qr = std::sqrt(pair_kernels().dot(query.data(), query.data(), qn));
  uint32_t cur = *ep_slot;
  // Above the entry's own lists a search only returns the entry: start lower.
  const uint64_t first = std::min<uint64_t>(top, std::max<uint32_t>(nlevels_[cur], 1) - 1);
  for (uint64_t lc = first; lc >= 1; --lc) {
    walk.search(query.data(), qn, qr, cur, 1, lc, s);
    if (!s.results.empty()) cur = s.results.front().slot;
  }
  walk.search(query.data(), qn, qr, cur, std::max(ef, k), 0, s);
  const size_t n = std::min<uint64_t>(s.results.size(), k);
  std::vector<Candidate> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back({ids_[s.results[i].slot], s.results[i].distance});
  return out;
}

HnswGraph hnsw_build_keyed(const VectorMap& vectors, Metric metric) {
  HnswGraph g = HnswGraph::with_m(kHnswDefaultM);
  // Inserted in ascending id order, so that the graph (and every search over it) does not
  // depend on the map's iteration order.
  std::vector<uint64_t> ids;
  ids.reserve(vectors.size());
  for (const auto& [id, v] : vectors) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  for (const uint64_t id : ids) g.insert(id, vectors.at(id), kHnswDefaultEfConstruction, metric);
  return g;
}

std::vector<Candidate> hnsw_search(const HnswGraph& graph, std::span<const float> query,
                                   uint64_t k, uint64_t ef, Metric metric) {
  return graph.search(query, k, ef, metric);
}

}  // namespace quvelon
