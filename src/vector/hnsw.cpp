#include "vector/hnsw.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "vector/distance_sort.h"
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
// How many neighbours ahead of its distance a vector is asked for whole. One
// ahead leaves the distance waiting on the vector's later lines; four keeps
// about as many lines in flight as the line fill buffers hold beside the first
// lines asked for at marking (measured: 10-15% faster searches than one ahead,
// no gain beyond).
constexpr size_t kVectorsAhead = 4;

struct SlotCandidate {
  float distance;
  uint32_t slot;
};

// Per-thread search memory: a visited stamp per slot (a search takes a new
// stamp instead of clearing; 16 bits keep the array small in cache), the two
// heaps, the unvisited neighbours of the candidate being expanded and room
// for sorting the results.
struct Scratch {
  std::vector<uint16_t> marks;
  uint16_t stamp = 0;
  std::vector<SlotCandidate> candidates, results;
  std::vector<uint32_t> fresh;
  std::vector<std::pair<SlotCandidate, uint32_t>> order;

  void begin(size_t slots) {
    if (marks.size() < slots) marks.resize(slots, 0);
    if (++stamp == 0) {  // wrapped: old stamps could collide
      std::fill(marks.begin(), marks.end(), uint16_t{0});
      stamp = 1;
    }
  }
};

// Out of line, so that callers hold the thread's scratch as a plain reference
// instead of looking the thread-local storage up again at every step.
[[gnu::noinline]] Scratch& thread_scratch() {
  thread_local Scratch s;
  return s;
}

inline void prefetch_bytes(const char* p, size_t bytes) {
  for (size_t off = 0; off < bytes; off += 64) __builtin_prefetch(p + off);
}

}  // namespace

// Distances and the level search over one graph's slots, with one metric.
class HnswWalk {
 public:
  static constexpr uint32_t kNoSlot = UINT32_MAX;

  HnswWalk(const HnswGraph& g, Metric metric)
      : g_(g),
        metric_(metric),
        k_(pair_kernels()),
        // The vector and its length, which is read first.
        vector_bytes_(std::min<size_t>(g.length_offset(), 1024) + sizeof(uint32_t)),
        list_at_(g.length_offset() + 8),
        list_bytes_(8 + (g.cap0_ + 1) * sizeof(uint32_t)) {}

  // The distance between a vector (a, its length, its root) and slot s's.
  float to_slot(const float* a, uint32_t na, float ra, uint32_t s) const {
    const float* b = g_.vector_at(s);
    const uint32_t nb = *g_.length_at(s);
    const size_t n = std::min(na, nb);
    switch (metric_) {
      case Metric::Cosine:
        if (na == nb) return detail::cosine_from_roots(k_.dot(a, b, n), ra, *g_.root_at(s));
        return cosine_distance_f32(FloatSpan(a, na), FloatSpan(b, nb));
      case Metric::L2: return k_.l2_sq(a, b, n);
      case Metric::Dot: return -k_.dot(a, b, n);
      case Metric::L1: return l1_f32(FloatSpan(a, na), FloatSpan(b, nb));
    }
    return kMissingVectorDistance;
  }
  float between(uint32_t a, uint32_t b) const {
    return to_slot(g_.vector_at(a), *g_.length_at(a), *g_.root_at(a), b);
  }
  bool has_vector(uint32_t s) const { return *g_.length_at(s) != HnswGraph::kNoVector; }

  // candidate_nearer over slots.
  bool nearer(const SlotCandidate& a, const SlotCandidate& b) const {
    if (a.distance < b.distance) return true;
    if (b.distance < a.distance) return false;
    const bool an = std::isnan(a.distance), bn = std::isnan(b.distance);
    if (an != bn) return bn;
    return g_.ids_[a.slot] > g_.ids_[b.slot];
  }

  // Beam search on `level` from slot `entry` into s.results, nearest first;
  // empty only when the entry has no vector. Slot `skip` (unless kNoSlot) is
  // passed over as if it had no vector.
  void search(const float* q, uint32_t qn, float qr, uint32_t entry, uint64_t ef, uint64_t level,
              Scratch& s, uint32_t skip = kNoSlot) const {
    s.results.clear();
    s.candidates.clear();
    if (!has_vector(entry) || entry == skip) return;
    s.begin(g_.ids_.size());
    if (skip != kNoSlot) s.marks[skip] = s.stamp;
    const auto further_first = [this](const SlotCandidate& a, const SlotCandidate& b) {
      return nearer(a, b);
    };
    const auto nearer_first = [this](const SlotCandidate& a, const SlotCandidate& b) {
      return nearer(b, a);
    };
    uint16_t* const marks = s.marks.data();
    const uint16_t stamp = s.stamp;
    const float d0 = to_slot(q, qn, qr, entry);
    marks[entry] = stamp;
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
      const uint32_t count = list[0];
      for (uint32_t j = 1; j <= count; ++j) __builtin_prefetch(marks + list[j]);
      // Mark first, asking for the first line of each new block; the whole
      // block is fetched kVectorsAhead neighbours ahead of its distance. Asking
      // for every line of every block at once fills the line fill buffers, and
      // the prefetches then wait as long as the loads they should hide.
      s.fresh.clear();
      for (uint32_t j = 1; j <= count; ++j) {
        const uint32_t e = list[j];
        if (marks[e] == stamp) continue;
        marks[e] = stamp;
        __builtin_prefetch(g_.block_at(e));
        s.fresh.push_back(e);
      }
      const size_t fresh = s.fresh.size();
      for (size_t i = 0; i < kVectorsAhead && i < fresh; ++i)
        prefetch_bytes(g_.block_at(s.fresh[i]), vector_bytes_);
      for (size_t i = 0; i < fresh; ++i) {
        const uint32_t e = s.fresh[i];
        if (i + kVectorsAhead < fresh) prefetch_bytes(g_.block_at(s.fresh[i + kVectorsAhead]), vector_bytes_);
        if (!has_vector(e)) continue;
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
      // The list read next is the nearest candidate's.
      if (level == 0 && !s.candidates.empty())
        prefetch_bytes(g_.block_at(s.candidates.front().slot) + list_at_, list_bytes_);
    }
    sort_by_distance(s.results, s.order);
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
      if (!has_vector(c.slot)) continue;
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
  const size_t vector_bytes_, list_at_, list_bytes_;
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
  if (sorted_ > 0 && id <= ids_[sorted_ - 1]) {
    const auto end = ids_.begin() + sorted_;
    const auto at = std::lower_bound(ids_.begin(), end, id);
    if (at != end && *at == id) return static_cast<uint32_t>(at - ids_.begin());
  }
  if (slots_.empty()) return std::nullopt;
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
  if (blocks_.stride() == 0) relayout(vstride_, cap0_);
  const auto slot = static_cast<uint32_t>(ids_.size());
  if (slot == blocks_.capacity()) blocks_.reserve(std::max<size_t>(16, 2 * size_t{slot}), slot);
  if (sorted_ == slot && (slot == 0 || id > ids_[slot - 1])) {
    sorted_ = slot + 1;  // still every slot in id order
  } else {
    slots_.emplace(id, slot);
  }
  ids_.push_back(id);
  nlevels_.push_back(0);
  node_.push_back(0);
  upper_n_.push_back(0);
  upper_at_.push_back(0);
  std::memset(blocks_.at(slot), 0, blocks_.stride());
  *length_at(slot) = kNoVector;
  return slot;
}

// Block arrays from this size on live in huge-page memory.
constexpr size_t kHugeBlocksFrom = kHugePageSize;

char* HnswGraph::SlotBlocks::allocate(size_t bytes, HugeMemory& huge) {
  if (bytes >= kHugeBlocksFrom) {
    huge = HugeMemory(bytes, true);  // zero-filled, 2 MiB aligned
    return huge.data();
  }
  char* p = static_cast<char*>(::operator new(std::max<size_t>(bytes, 1), std::align_val_t{64}));
  std::memset(p, 0, bytes);
  return p;
}

void HnswGraph::SlotBlocks::free_storage() noexcept {
  if (p_ != nullptr && p_ != huge_.data()) ::operator delete(p_, std::align_val_t{64});
  huge_ = HugeMemory();
  p_ = nullptr;
}

HnswGraph::SlotBlocks::SlotBlocks(const SlotBlocks& o) {
  reset(o.stride_, o.capacity_);
  if (o.capacity_ > 0) std::memcpy(p_, o.p_, o.capacity_ * o.stride_);
}

HnswGraph::SlotBlocks& HnswGraph::SlotBlocks::operator=(const SlotBlocks& o) {
  if (this != &o) {
    SlotBlocks t(o);
    swap(t);
  }
  return *this;
}

HnswGraph::SlotBlocks::~SlotBlocks() { free_storage(); }

void HnswGraph::SlotBlocks::reserve(size_t slots, size_t used) {
  if (slots <= capacity_) return;
  if (stride_ != 0 && slots > SIZE_MAX / stride_) throw std::length_error("HNSW graph: too large");
  HugeMemory huge;
  char* p = allocate(slots * stride_, huge);
  if (used > 0) std::memcpy(p, p_, used * stride_);
  free_storage();
  p_ = p;
  huge_ = std::move(huge);
  capacity_ = slots;
}

void HnswGraph::SlotBlocks::reset(size_t stride, size_t slots) {
  if (stride != 0 && slots > SIZE_MAX / stride) throw std::length_error("HNSW graph: too large");
  HugeMemory huge;
  char* p = allocate(slots * stride, huge);
  free_storage();
  p_ = p;
  huge_ = std::move(huge);
  stride_ = stride;
  capacity_ = slots;
}

void HnswGraph::relayout(uint32_t vstride, uint64_t cap0) {
  const size_t head = size_t{vstride} * sizeof(float) + 3 * sizeof(uint32_t);
  if (cap0 > (SIZE_MAX - head) / sizeof(uint32_t) - 32) throw std::length_error("HNSW graph: lists too long");
  const size_t stride = (head + cap0 * sizeof(uint32_t) + 15) & ~size_t{15};
  SlotBlocks out;
  out.reset(stride, std::max<size_t>(ids_.size(), blocks_.capacity()));
  const size_t old_len = length_offset();
  const size_t new_len = size_t{vstride} * sizeof(float);
  for (size_t s = 0; s < ids_.size(); ++s) {
    const char* from = blocks_.at(s);
    char* to = out.at(s);
    uint32_t len;
    std::memcpy(&len, from + old_len, sizeof len);
    // The vector (kept only when it has components), the length and root.
    if (len != kNoVector && len > 0) std::memcpy(to, from, size_t{len} * sizeof(float));
    std::memcpy(to + new_len, from + old_len, 2 * sizeof(uint32_t));
    uint32_t count;
    std::memcpy(&count, from + old_len + 8, sizeof count);
    std::memcpy(to + new_len + 8, from + old_len + 8, (size_t{count} + 1) * sizeof(uint32_t));
  }
  blocks_ = std::move(out);
  vstride_ = vstride;
  cap0_ = cap0;
}

void HnswGraph::grow_vectors(uint32_t len) {
  if (len <= vstride_) return;
  relayout(std::max<uint32_t>(len, vstride_ + vstride_ / 2), cap0_);
}

void HnswGraph::set_vector_slot(uint32_t slot, std::span<const float> v) {
  if (v.size() >= kNoVector) throw std::length_error("HNSW graph: vector too long");
  const auto len = static_cast<uint32_t>(v.size());
  grow_vectors(len);
  float* dst = reinterpret_cast<float*>(blocks_.at(slot));
  if (len > 0) std::memcpy(dst, v.data(), len * sizeof(float));
  std::fill(dst + len, dst + vstride_, 0.0f);
  *length_at(slot) = len;
  *root_at(slot) = std::sqrt(pair_kernels().dot(dst, dst, len));
}

void HnswGraph::set_vector(uint64_t id, std::span<const float> v) {
  if (const auto s = slot_of(id)) set_vector_slot(*s, v);
}

void HnswGraph::drop_vector(uint64_t id) {
  if (const auto s = slot_of(id)) *length_at(*s) = kNoVector;
}

void HnswGraph::attach_vectors(const VectorMap& map) {
  for (uint32_t s = 0; s < ids_.size(); ++s) {
    const auto it = map.find(ids_[s]);
    if (it == map.end()) *length_at(s) = kNoVector;
    else set_vector_slot(s, it->second);
  }
}

uint32_t* HnswGraph::list_at(uint32_t slot, uint64_t level) {
  if (level == 0) return reinterpret_cast<uint32_t*>(blocks_.at(slot) + length_offset() + 8);
  return links_up_.data() + upper_at_[slot] + (level - 1) * (cap_up_ + 1);
}

const uint32_t* HnswGraph::list_at(uint32_t slot, uint64_t level) const {
  return const_cast<HnswGraph*>(this)->list_at(slot, level);
}

void HnswGraph::grow_lists(uint64_t level, uint64_t need) {
  if (level == 0) {
    if (need <= cap0_) return;
    relayout(vstride_, std::max(need, cap0_ + cap0_ / 2));
    return;
  }
  if (need <= cap_up_) return;
  const uint64_t cap = std::max(need, cap_up_ + cap_up_ / 2);
  size_t total = 0;
  for (size_t s = 0; s < ids_.size(); ++s) total += upper_n_[s] * (cap + 1);
  if (total > UINT32_MAX) throw std::length_error("HNSW graph: upper lists too long");
  std::vector<uint32_t> out(total, 0);
  size_t at = 0;
  for (size_t s = 0; s < ids_.size(); ++s) {
    for (uint32_t l = 0; l < upper_n_[s]; ++l) {
      const uint32_t* from = links_up_.data() + upper_at_[s] + l * (cap_up_ + 1);
      std::copy(from, from + 1 + from[0], out.data() + at + l * (cap + 1));
    }
    upper_at_[s] = static_cast<uint32_t>(at);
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
    // upper_at_ holds u32 offsets.
    if (size_t{nlevels - 1} * (cap_up_ + 1) > UINT32_MAX - links_up_.size())
      throw std::length_error("HNSW graph: upper lists too long");
    upper_at_[slot] = static_cast<uint32_t>(links_up_.size());
    upper_n_[slot] = nlevels - 1;
    links_up_.resize(links_up_.size() + size_t{nlevels - 1} * (cap_up_ + 1), 0);
  }
  for (uint32_t l = 1; l < nlevels; ++l) list_at(slot, l)[0] = 0;
}

void HnswGraph::reserve_slots(size_t n) {
  ids_.reserve(n);
  nlevels_.reserve(n);
  node_.reserve(n);
  upper_n_.reserve(n);
  upper_at_.reserve(n);
}

namespace {
uint32_t longest_vector(std::span<const size_t> offsets) {
  size_t longest = 0;
  for (size_t i = 0; i + 1 < offsets.size(); ++i) longest = std::max(longest, offsets[i + 1] - offsets[i]);
  if (longest >= HnswGraph::kNoVector) throw std::length_error("HNSW graph: vector too long");
  return static_cast<uint32_t>(longest);
}
}  // namespace

void HnswGraph::bulk_init(const std::vector<uint64_t>& ids, const std::vector<uint32_t>& nlevels,
                          std::span<const float> data, std::span<const size_t> offsets) {
  size_t upper = 0;
  for (const uint32_t nl : nlevels) upper += nl - 1;
  reserve_slots(ids.size());
  if (cap0_ == 0) cap0_ = std::clamp<uint64_t>(m_max0, 1, kInitialListCap);
  // One layout for the whole build: the longest vector and exact room.
  relayout(std::max(vstride_, longest_vector(offsets)), cap0_);
  blocks_.reserve(ids.size(), 0);
  links_up_.reserve(upper * (std::clamp<uint64_t>(m, 1, kInitialListCap) + 1));
  for (size_t i = 0; i < ids.size(); ++i) slot_for(ids[i]);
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
  g.cap0_ = std::clamp<uint64_t>(g.m_max0, 1, kInitialListCap);
  g.relayout(0, g.cap0_);
  g.blocks_.reserve(ids.size(), 0);
  g.reserve_slots(ids.size());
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
         uint64_t(nlevels_.capacity() + upper_n_.capacity()) * 4 +
         uint64_t(upper_at_.capacity()) * sizeof(uint32_t) +
         uint64_t(blocks_.capacity()) * blocks_.stride() + uint64_t(links_up_.capacity()) * 4;
}

// ---- insert, remove, search ------------------------------------------------------

void HnswGraph::insert(uint64_t id, std::span<const float> q, uint64_t ef_construction,
                       Metric metric) {
  // A node written again leaves first, with the links of the nodes it listed, and
  // comes back as a new node: a node whose lists were dropped in place would be
  // searched from (as the entry point) or reached through old links while it has
  // no links of its own, and would end up cut off or listing itself.
  if (contains(id) || (entry_point && entry_point->first == id)) remove(id);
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
  Scratch& s = thread_scratch();
  const float* qv = vector_at(slot);
  const uint32_t qn = vector_size(slot);
  const float qr = norm_at(slot);
  uint32_t cur = *ep_slot;
  // Above the entry's own lists a search only returns the entry: start lower.
  const uint64_t first = std::min<uint64_t>(top, std::max<uint32_t>(nlevels_[cur], 1) - 1);
  // Links other nodes kept to the id from an earlier life may lead a search
  // to the new node itself: it is passed over.
  for (uint64_t lc = first; lc > level; --lc) {
    walk.search(qv, qn, qr, cur, 1, lc, s, slot);
    if (!s.results.empty()) cur = s.results.front().slot;
  }
  std::vector<SlotCandidate> w, cs;
  std::vector<uint32_t> list;
  for (uint64_t lc = std::min(level, top) + 1; lc-- > 0;) {
    walk.search(qv, qn, qr, cur, ef_construction, lc, s, slot);
    w = s.results;
    if (!w.empty()) cur = w.front().slot;
    const uint64_t cap = lc == 0 ? m_max0 : m;
    const std::vector<uint32_t> selected = walk.select(w, cap);
    store_list(slot, lc, selected);
    for (const uint32_t n : selected) {
      if (nlevels_[n] <= lc) continue;
      const uint32_t* have = list_at(n, lc);
      // A link kept from the id's earlier life already stands.
      if (std::find(have + 1, have + 1 + have[0], slot) != have + 1 + have[0]) continue;
      list.assign(have + 1, have + 1 + have[0]);
      list.push_back(slot);
      if (list.size() > cap) {
        if (vector_size(n) == kNoVector) {
          // The owner has no vector to measure from (a node left in a restored
          // graph without its vector): keep the cap by dropping the newest links.
          list.resize(cap);
        } else {
          cs.clear();
          for (const uint32_t x : list)
            if (vector_size(x) != kNoVector) cs.push_back({walk.between(n, x), x});
          sort_by_distance(cs, s.order);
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
  Scratch& s = thread_scratch();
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
  Scratch& s = thread_scratch();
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
