// HnswGraph: the hierarchical navigable small-world graph of one vector field.
//
// Outside, the graph speaks node ids; inside, every id it knows has a dense
// slot (0, 1, ...), and the hot data sit in arrays indexed by slot. What a
// search step reads of one slot sits together in one fixed-stride block: the
// copy of the vector, its length and norm (the square root of the sum of
// squares, taken once when the vector is set) and the level-0 list, so that
// measuring a neighbour and then expanding it touch one run of cache lines.
// The id, the number of level lists and the upper lists (in blocks of another
// stride) are kept apart. Search marks visited slots in a per-thread stamp
// array, so a search allocates nothing once its thread has searched a graph
// as large.
//
// An id has a slot when it is a node, is listed by a node, or is the entry
// point; a slot is never given back (a removed node keeps its slot, dead, so
// that links other nodes still hold to it find its vector again when the id
// comes back, as they would by id).
//
// The graph's vectors mirror the caller's vector map: every distance is taken
// between the graph's copies, so whoever changes a stored vector of an id the
// graph knows must tell the graph (`set_vector`, `drop_vector`,
// `attach_vectors`). The metric is the caller's, passed to every call (the
// engine keeps it in `hnsw_metrics`, beside the graph). Cosine distances use
// the stored norms when both vectors have the same length; the values are
// bit for bit those of the distance kernels.
//
// Invariants: every list that `insert` creates or touches ends with at most
// `m_max0` ids on level 0 and `m` on higher levels; `entry_point` is absent
// only while the graph has no node, and an insertion never lowers its level.
//
// Ordering of search candidates: by distance, nearer first; equal distances
// by node id in reverse (the larger id counts as nearer). A NaN distance counts
// as further than every number, so that the order stays a strict weak order.
//
// Threads: `insert`, `remove` and the vector setters need the graph to
// themselves; `search` only reads it, so concurrent searches need no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/node_hash_map.h"
#include "plan/metric.h"
#include "util/huge_memory.h"
#include "vector/store.h"

namespace quvelon {

// Settings of a graph built from scratch by the keyed build and of a new graph
// made by a vector write with no recorded parameters.
inline constexpr uint64_t kHnswDefaultM = 16;
inline constexpr uint64_t kHnswDefaultEfConstruction = 200;

// The keyed form of a graph's lists (the persisted form): node id -> one id
// list per level.
using HnswLevels = std::vector<std::vector<uint64_t>>;
using HnswNodes = absl::flat_hash_map<uint64_t, HnswLevels>;

struct Candidate {
  uint64_t node = 0;
  float distance = 0.0f;
};

class HnswGraph {
 public:
  uint64_t m = kHnswDefaultM;
  uint64_t m_max0 = 2 * kHnswDefaultM;
  double level_mult = 0.0;  // 1 / ln m
  std::optional<std::pair<uint64_t, uint64_t>> entry_point;  // (node id, level)

  // An empty graph with `m` (raised to 2 at least), `m_max0` = 2 m and
  // `level_mult` = 1 / ln m.
  static HnswGraph with_m(uint64_t m);
  // A graph with the given settings and lists (as read from a file: lists
  // may hold ids that are not nodes, repeated ids, and exceed the caps), and
  // no vectors yet.
  static HnswGraph from_nodes(uint64_t m, uint64_t m_max0, double level_mult, const HnswNodes& nodes,
                              std::optional<std::pair<uint64_t, uint64_t>> entry_point);

  // The lists in keyed form (a copy).
  HnswNodes nodes() const;
  // Number of nodes.
  size_t size() const { return live_; }
  bool empty() const { return live_ == 0; }
  bool contains(uint64_t id) const;

  // Adds (or re-adds) `id` with vector `q`, which becomes the graph's copy of
  // the vector of `id`. A re-added id is first removed (as `remove` does, the
  // entry point moving when it was `id`) and then inserted as a new node: it
  // gets fresh lists and never lists itself; links that other nodes held to it
  // one-way stay, and are not doubled by its new back-links.
  void insert(uint64_t id, std::span<const float> q, uint64_t ef_construction, Metric metric);
  // Takes `id` out, with the links of the nodes it listed; moves the entry
  // point when it was `id`. Links held one-way by other nodes remain. The
  // vector copy stays (see `drop_vector`).
  void remove(uint64_t id);

  // The vector of `id` changed to `v` (nothing happens when the graph does
  // not know `id`).
  void set_vector(uint64_t id, std::span<const float> v);
  // `id` has no vector any more.
  void drop_vector(uint64_t id);
  // Takes the vector of every id the graph knows from `map` (none when the
  // map has none).
  void attach_vectors(const VectorMap& map);

  // A k-nearest search: breadth 1 down to level 1, then `ef` (at least k) on
  // level 0; the first k ids, nearest first. Empty when the graph has no
  // entry point or the entry point has no vector.
  std::vector<Candidate> search(std::span<const float> query, uint64_t k, uint64_t ef,
                                Metric metric) const;
  // Beam search on one level from `entry`: at most ef results (for ef >= 1),
  // nearest first; empty only when the entry has no vector.
  std::vector<Candidate> search_level(std::span<const float> query, uint64_t entry, uint64_t ef,
                                      uint64_t level, Metric metric) const;

  // Bytes held by the graph's arrays (vectors included).
  uint64_t memory_bytes() const;

  // For the bulk builder, on an empty graph: slots 0..n-1 for `ids`
  // (distinct), slot i a node of `nlevels[i]` lists (1 at least), none linked
  // yet, with vector data[offsets[i], offsets[i + 1]).
  void bulk_init(const std::vector<uint64_t>& ids, const std::vector<uint32_t>& nlevels,
                 std::span<const float> data, std::span<const size_t> offsets);

  // Widens the list blocks to hold at least `cap0` ids on level 0 and
  // `cap_up` above (the bulk builder writes lists in place, up to the caps).
  void widen_lists(uint64_t cap0, uint64_t cap_up) {
    grow_lists(0, cap0);
    grow_lists(1, cap_up);
  }

  // Slot-level access for the bulk builder (build.cpp); slots are dense
  // 0..slot_count()-1.
  uint32_t slot_count() const { return static_cast<uint32_t>(ids_.size()); }
  uint32_t* list_at(uint32_t slot, uint64_t level);  // [count, ids...]
  const uint32_t* list_at(uint32_t slot, uint64_t level) const;
  uint64_t list_capacity(uint64_t level) const { return level == 0 ? cap0_ : cap_up_; }
  const float* vector_at(uint32_t slot) const {
    return reinterpret_cast<const float*>(blocks_.at(slot));
  }
  uint32_t vector_size(uint32_t slot) const { return *length_at(slot); }
  float norm_at(uint32_t slot) const { return *root_at(slot); }
  // The first byte of the slot's block and the block's length (for prefetching).
  const char* block_at(uint32_t slot) const { return blocks_.at(slot); }
  size_t block_bytes() const { return blocks_.stride(); }
  uint32_t levels_at(uint32_t slot) const { return nlevels_[slot]; }
  uint64_t id_at(uint32_t slot) const { return ids_[slot]; }
  void set_entry_slot(uint32_t slot, uint64_t level) { entry_point = {ids_[slot], level}; }

  static constexpr uint32_t kNoVector = UINT32_MAX;
  // The slot of `id`, when the graph knows it.
  std::optional<uint32_t> slot_of(uint64_t id) const;

 private:
  uint32_t slot_for(uint64_t id);  // creates a dead slot when the id is new
  void reserve_slots(size_t n);    // exact room in the per-slot arrays
  void set_vector_slot(uint32_t slot, std::span<const float> v);
  void make_node(uint32_t slot, uint32_t nlevels);
  void grow_vectors(uint32_t len);
  void grow_lists(uint64_t level, uint64_t need);
  void store_list(uint32_t slot, uint64_t level, std::span<const uint32_t> list);

  // Fixed-stride blocks, one per slot, 64-byte aligned (each part of a block is
  // only ever accessed as its own type). A search reads blocks at random, so
  // once the array is large it lives in huge-page memory (util/huge_memory.h):
  // with 4 KiB pages nearly every block read would also miss the TLB.
  class SlotBlocks {
   public:
    SlotBlocks() = default;
    SlotBlocks(const SlotBlocks& o);
    SlotBlocks& operator=(const SlotBlocks& o);
    SlotBlocks(SlotBlocks&& o) noexcept { swap(o); }
    SlotBlocks& operator=(SlotBlocks&& o) noexcept {
      SlotBlocks t(std::move(o));
      swap(t);
      return *this;
    }
    ~SlotBlocks();

    char* at(size_t slot) { return p_ + slot * stride_; }
    const char* at(size_t slot) const { return p_ + slot * stride_; }
    size_t stride() const { return stride_; }
    size_t capacity() const { return capacity_; }
    // Room for `slots` blocks, keeping the first `used`.
    void reserve(size_t slots, size_t used);
    // Blocks of `stride` bytes for `slots` slots, zeroed; the old contents go.
    void reset(size_t stride, size_t slots);

   private:
    // Zeroed storage for `bytes`: in `huge` when it is large, else from operator new.
    static char* allocate(size_t bytes, HugeMemory& huge);
    void free_storage() noexcept;
    void swap(SlotBlocks& o) noexcept {
      std::swap(p_, o.p_);
      std::swap(huge_, o.huge_);
      std::swap(stride_, o.stride_);
      std::swap(capacity_, o.capacity_);
    }
    char* p_ = nullptr;  // huge_.data() when the storage is huge_
    HugeMemory huge_;
    size_t stride_ = 0, capacity_ = 0;
  };

  // Byte offsets in a slot's block: the vector (vstride_ floats, zero past its
  // length), then the length (kNoVector when none), the root and the level-0
  // list (count, then cap0_ ids); the stride is a multiple of 16 bytes (no
  // wider: padding to whole lines would cost more memory per vector than the
  // lines it saves a search).
  size_t length_offset() const { return size_t{vstride_} * sizeof(float); }
  const uint32_t* length_at(uint32_t slot) const {
    return reinterpret_cast<const uint32_t*>(blocks_.at(slot) + length_offset());
  }
  uint32_t* length_at(uint32_t slot) {
    return reinterpret_cast<uint32_t*>(blocks_.at(slot) + length_offset());
  }
  const float* root_at(uint32_t slot) const {
    return reinterpret_cast<const float*>(blocks_.at(slot) + length_offset() + 4);
  }
  float* root_at(uint32_t slot) {
    return reinterpret_cast<float*>(blocks_.at(slot) + length_offset() + 4);
  }
  // Lays the blocks out anew for vectors of up to `vstride` floats and level-0
  // lists of up to `cap0` ids.
  void relayout(uint32_t vstride, uint64_t cap0);

  std::vector<uint64_t> ids_;        // slot -> id
  // Slots [0, sorted_) hold ascending ids (a bulk build's or a restored graph's
  // nodes, numbered in id order) and are found in ids_ by bisection; every
  // other slot is in slots_. A graph of n nodes then keeps no hash table of n.
  uint32_t sorted_ = 0;
  absl::flat_hash_map<uint64_t, uint32_t> slots_;  // id -> slot, for slots from sorted_ on
  std::vector<uint32_t> nlevels_;    // lists of the node (0 for a slot that is no node)
  std::vector<uint8_t> node_;        // 1: the id is a node
  std::vector<uint32_t> upper_n_;    // upper lists allocated for the slot
  std::vector<uint32_t> upper_at_;   // start of the slot's level-1 block in links_up_
  SlotBlocks blocks_;                // vector, length, root, level-0 list
  uint32_t vstride_ = 0;
  std::vector<uint32_t> links_up_;   // blocks of (cap_up_ + 1)
  uint64_t cap0_ = 0, cap_up_ = 0;
  size_t live_ = 0;

  friend class HnswWalk;
};

// The graphs by field name. Node-based: a field's vector map may lend its
// vectors to the graph (vector/store.h), so a graph stays at its address while
// other fields' graphs come and go.
using HnswGraphs = absl::node_hash_map<std::string, HnswGraph>;

// The candidate order of the header comment: true when `a` is nearer than `b`.
bool candidate_nearer(const Candidate& a, const Candidate& b) noexcept;
// Heap orders over `candidate_nearer`: with std::push_heap, `FurtherFirst` keeps
// the furthest candidate at the front (results), `NearerFirst` the nearest
// (candidates still to visit).
struct FurtherFirst {
  bool operator()(const Candidate& a, const Candidate& b) const noexcept {
    return candidate_nearer(a, b);
  }
};
struct NearerFirst {
  bool operator()(const Candidate& a, const Candidate& b) const noexcept {
    return candidate_nearer(b, a);
  }
};
// Distance order for the stable sorts: a before b only when a's distance is
// smaller; NaN distances go last.
bool distance_before(float a, float b) noexcept;

// The level of a new node: a pure function of its id and the graph's node
// count at the moment of the draw (so replaying insertions draws alike).
uint64_t draw_level(uint64_t node_id, uint64_t node_count, double level_mult) noexcept;

// A graph with the default settings holding every vector of the map, inserted
// in ascending id order.
HnswGraph hnsw_build_keyed(const VectorMap& vectors, Metric metric);

// graph.search(query, k, ef, metric).
std::vector<Candidate> hnsw_search(const HnswGraph& graph, std::span<const float> query,
                                   uint64_t k, uint64_t ef, Metric metric);

}  // namespace quvelon
