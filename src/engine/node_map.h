// The compact in-memory node map and collection member lists.
//
// Memory is what these are designed around: a database of a million small
// documents must not spend more on bookkeeping than on the documents.
//
// `NodeMap` keeps one 40-byte `NodeSlot` per node in fixed blocks (growing
// never moves a slot), and an open-addressing table of 8-byte entries: the
// slot number and 32 bits of the id's hash. A lookup reads the table (one
// cache line, usually) and then only the slot whose hash bits match, so a hit
// costs two misses and a miss one; the id itself is stored once, in the slot.
// Linear probing with backward-shift deletion keeps no tombstones, and the
// hash bits in the entry give every entry's home bucket, so growing and
// deleting never read a slot. Beside each entry the table keeps a 4-byte hint
// of where the node's payload starts (its offset in 64-byte lines, wrapping
// past 256 GiB): a lookup that wants the payload can ask for it while the
// slot is still on its way, so a read waits for two misses, not three. A
// hint is only ever used to prefetch; a stale one costs time, never a result. Slugs live in an arena of large chunks, each prefixed with its
// varint length; a slot points at its slug, which is never stored twice (the
// slug index is a flag on the slot: the id of a slug is its hash, so a lookup
// by slug is a lookup by id plus a comparison).
//
// Slots are handed out in order and a freed one is never filled again, so
// iteration visits the nodes in the order of their first store: storing a
// node again keeps its slot, a removed node stored again goes last, as does
// every new node. That is the order compaction writes and a reopened map
// loads, so a map rebuilt from files iterates as the map that wrote them
// did, whatever was removed before. Freed slots are holes that iteration
// skips; once they outnumber half the live nodes, an erase packs the live
// slots to the front in the same order (the table's entries stay in their
// buckets and learn their new slot numbers).
//
// `CollectionMembers` keeps a collection's node ids in the order in which they
// were last stored. A node that leaves (delete, or re-put, which moves it to
// the end) is marked dead in place instead of being searched for and erased:
// its slot remembers its position. Dead entries are skipped by every reader
// and squeezed out once they outnumber the live ones, so each removal costs
// O(1) amortised instead of a scan of the list.
//
// The table and, once the map is large, the slot blocks live in huge-page
// memory (util/huge_memory.h): a lookup touches the table and one slot at
// random, and with ordinary pages each of those reads would also miss the TLB.
//
// Pointers and views into either stay valid until the next write to them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/huge_memory.h"
#include "util/prefetch.h"
#include "util/scan_parallelism.h"

namespace quvelon {

inline constexpr uint32_t kNoCollection = 0xFFFFFFFFu;

struct NodeSlot {
  // Flag bits.
  static constexpr uint32_t kLive = 1u << 0;
  static constexpr uint32_t kHasSpatial = 1u << 1;  // spatial summary in the side table
  static constexpr uint32_t kInSlugIndex = 1u << 2;
  static constexpr uint32_t kListed = 1u << 3;  // `collection_pos` is valid

  uint64_t id = 0;
  const char* slug = nullptr;  // varint length, then the bytes, in the arena
  uint64_t payload_offset = 0;
  uint32_t payload_len = 0;
  uint32_t collection = kNoCollection;  // index into the engine's collection table
  uint32_t collection_pos = 0;          // position in that collection's member list
  uint32_t flags = 0;

  std::string_view slug_text() const;
};
static_assert(sizeof(NodeSlot) == 40, "NodeSlot layout is part of the memory budget");

// Length-prefixed strings in chunks that never move.
class SlugArena {
 public:
  const char* add(std::string_view text);
  // Bulk adding, in two steps: `reserve` takes the lengths of the strings
  // about to be added and allocates the chunks that `add` for each in turn
  // would, counting the bytes as used; it returns the place of every
  // `every`-th string. `put` then writes a string at its place and moves the
  // place on to the next string's, so runs of strings may be written from
  // several threads at once, each from its own place; the arena ends as the
  // `add`s would have left it.
  struct Place {
    size_t chunk = 0;
    size_t pos = 0;
  };
  std::vector<Place> reserve(std::span<const uint64_t> lengths, size_t every);
  const char* put(Place& at, std::string_view text);
  // Notes that a string is no longer referenced (its bytes stay until `rebuild`).
  void release(const char* p);
  uint64_t live_bytes() const { return used_ - dead_; }
  uint64_t dead_bytes() const { return dead_; }
  uint64_t capacity_bytes() const { return capacity_; }
  void clear();

 private:
  static constexpr size_t kChunk = 256 * 1024;
  // Starts a chunk of `size` bytes (nothing changes when that throws).
  void new_chunk(size_t size);
  std::vector<std::unique_ptr<char[]>> chunks_;
  std::vector<size_t> sizes_;  // each chunk's size
  size_t pos_ = 0;
  size_t chunk_size_ = 0;
  uint64_t used_ = 0;
  uint64_t dead_ = 0;
  uint64_t capacity_ = 0;
};

// Whether a node belongs where a graph walk may step: any stored node, or only the
// members of one collection, told by the interned collection number of its slot
// (Engine::neighbour_test makes one; a default one passes every node).
class NeighbourTest {
 public:
  bool passes(uint32_t collection) const {
    return any_ || (collection == kNoCollection ? unnamed_pass_ : collection == member_);
  }

 private:
  friend class NodeStore;
  bool any_ = true;
  uint32_t member_ = kNoCollection;  // the interned collection of the name, if any
  bool unnamed_pass_ = false;        // the name is empty, as is a node's without one
  std::string_view name_;            // for nodes outside the node map
};

class NodeMap {
 public:
  NodeMap() = default;
  NodeMap(const NodeMap&) = delete;
  NodeMap& operator=(const NodeMap&) = delete;
  // Exchanges the whole contents with `other` (every pointer either map
  // holds points into storage that moves along).
  void swap(NodeMap& other) noexcept;
  friend void swap(NodeMap& a, NodeMap& b) noexcept { a.swap(b); }

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

  const NodeSlot* find(uint64_t id) const;
  NodeSlot* find(uint64_t id);
  // The slot number of a live node (the place for_each visits it in), or nothing.
  std::optional<uint32_t> slot_number(uint64_t id) const {
    const size_t b = bucket_of(id);
    if (b == kNotFound) return std::nullopt;
    return entry_slot(table_[b]);
  }
  // The hint an entry that refers to `id` may keep to find it again without a
  // probe (`at_hint`): its slot number + 1, or 0 when `id` is absent.
  uint32_t hint_for(uint64_t id) const {
    const std::optional<uint32_t> n = slot_number(id);
    return n ? *n + 1 : 0;
  }
  // The live slot of `id` when `hint` still names it, else null (the node may
  // have gone or moved since: then `find` answers). Any hint is safe to pass.
  const NodeSlot* at_hint(uint32_t hint, uint64_t id) const {
    if (hint == 0 || hint > high_water_) return nullptr;
    const NodeSlot& s = slot(hint - 1);
    return (s.flags & NodeSlot::kLive) && s.id == id ? &s : nullptr;
  }
  // Asks for the slot a hint names (both ends: a slot may straddle two lines).
  // False, asking for nothing, when the hint names no slot.
  bool prefetch_hinted(uint32_t hint) const {
    if (hint == 0 || hint > high_water_) return false;
    const char* s = reinterpret_cast<const char*>(&slot(hint - 1));
    prefetch_line(s);
    prefetch_line(s + sizeof(NodeSlot) - 1);
    return true;
  }
  // As find; `on_payload(offset)` is called with the hinted payload offset of
  // each entry whose hash bits match, before its slot is read.
  template <typename Fn>
  const NodeSlot* find_hinted(uint64_t id, Fn&& on_payload) const {
    if (count_ == 0) return nullptr;
    const uint32_t bits = hash_bits(id);
    for (size_t i = home(bits);; i = (i + 1) & mask_) {
      const uint64_t e = table_[i];
      if (e == 0) return nullptr;
      if (static_cast<uint32_t>(e >> 32) == bits) {
        on_payload(uint64_t{hints_[i]} << kHintShift);
        const NodeSlot& s = slot(entry_slot(e));
        if (s.id == id) return &s;
      }
    }
  }
  // Sets a live slot's payload place and its hint.
  void set_payload(NodeSlot& s, uint64_t offset, uint32_t length);
  // Asks the processor to load the table bucket where a lookup of `id` begins.
  void prefetch(uint64_t id) const {
    if (count_ != 0) prefetch_line(table_ + home(hash_bits(id)));
  }
  // As `prefetch`, for an insert of `id`, which also writes the hint beside
  // the bucket where the probe from it ends (usually the home bucket).
  void prefetch_insert(uint64_t id) const {
    if (count_ == 0) return;
    const size_t b = home(hash_bits(id));
    prefetch_line(table_ + b);
    prefetch_line(hints_ + b);
  }
  // The second stage after `prefetch`, once the bucket has had time to arrive: asks for
  // the slot of the first entry whose hash bits match `id`'s (a lookup reads it next).
  void prefetch_slot(uint64_t id) const {
    if (count_ == 0) return;
    const uint32_t bits = hash_bits(id);
    for (size_t i = home(bits);; i = (i + 1) & mask_) {
      const uint64_t e = table_[i];
      if (e == 0) return;
      if (static_cast<uint32_t>(e >> 32) == bits) {
        prefetch_line(&slot(entry_slot(e)));
        return;
      }
    }
  }
  // A new live slot for `id`, which must be absent; the slug is copied.
  NodeSlot& insert(uint64_t id, std::string_view slug) { return insert(id, slug, 0, 0); }
  // As above, with the node's payload place already set (and its hint).
  NodeSlot& insert(uint64_t id, std::string_view slug, uint64_t payload_offset,
                   uint32_t payload_len);
  // Says that up to `n` inserts are coming (a bulk load): when the table must
  // grow before they are done, it grows once to hold them all instead of
  // doubling step by step, each step a fresh table to fault in and fill.
  // Inserts count it down; 0 ends it. A hint only: lookups are unchanged.
  void expect_inserts(size_t n) { expected_ = n; }
  // Frees the node's slot and slug. False when the id is absent. May pack
  // the slots (see above), which moves them.
  bool erase(uint64_t id);

  // One node of a bulk load (`insert_all`). `tag` lands in the slot's
  // `collection`, for the caller to replace.
  struct NewNode {
    uint64_t id = 0;
    std::string_view slug;
    uint64_t payload_offset = 0;
    uint32_t payload_len = 0;
    uint32_t tag = 0;
  };
  // Fills an empty map with `n` nodes, slot i holding node(i): what `insert`
  // for each in turn after `expect_inserts(n)` gives (the same slots, slugs,
  // lookups, iteration and memory), whatever the thread count. node(i) is
  // called once for each i; with `p` allowing threads and n at least
  // `p.min_ids`, from several threads at once in no set order. The slugs it
  // returns must stay readable until insert_all returns. False, leaving the
  // map empty, when two nodes share an id (the caller then inserts them one
  // by one).
  bool insert_all(size_t n, const std::function<NewNode(size_t)>& node, const ScanParallelism& p = {});

  // Calls fn(const NodeSlot&) for every live node, in slot order.
  template <typename Fn>
  void for_each(Fn&& fn) const {
    for (uint32_t i = 0; i < high_water_; ++i) {
      const NodeSlot& s = slot(i);
      if (s.flags & NodeSlot::kLive) fn(s);
    }
  }
  // Calls fn(const NodeSlot&) for the live node `id` and every later live node, in slot
  // order, while fn returns true; false (and no call) when `id` is absent. What a reader
  // walking part of a list in slot order starts from.
  template <typename Fn>
  bool for_each_from(uint64_t id, Fn&& fn) const {
    const size_t b = bucket_of(id);
    if (b == kNotFound) return false;
    for (uint32_t i = entry_slot(table_[b]); i < high_water_; ++i) {
      const NodeSlot& s = slot(i);
      if ((s.flags & NodeSlot::kLive) && !fn(s)) break;
    }
    return true;
  }
  template <typename Fn>
  void for_each_mut(Fn&& fn) {
    for_each_mut_in(0, high_water_, fn);
  }
  // As for_each_mut over the slots numbered [begin, end) (end at most
  // `slot_limit()`). Calls over disjoint ranges may run side by side when fn
  // writes only the slot it is given.
  template <typename Fn>
  void for_each_mut_in(uint32_t begin, uint32_t end, Fn&& fn) {
    for (uint32_t i = begin; i < end; ++i) {
      NodeSlot& s = slot(i);
      if (s.flags & NodeSlot::kLive) fn(s);
    }
  }
  // One past the highest slot number handed out (live or freed).
  uint32_t slot_limit() const { return high_water_; }

  // Gives back spare capacity: packs the slots, rewrites the slug arena without
  // released strings and sizes the hash set to its minimum. Lookups and the
  // iteration order are the same afterwards.
  void shrink_to_fit();

  // Heap bytes held (blocks, hash set, arena), for the memory report.
  uint64_t memory_bytes() const;
  // Bytes reserved by the slug arena alone, for the memory report.
  uint64_t slug_bytes() const { return slugs_.capacity_bytes(); }
  size_t bucket_count() const { return buckets_; }

 private:
  static constexpr uint32_t kBlockBits = 12;
  static constexpr uint32_t kBlockSize = 1u << kBlockBits;
  static constexpr size_t kBlockBytes = size_t{kBlockSize} * sizeof(NodeSlot);
  // The first blocks are allocated one by one; after them blocks are carved
  // from huge-page regions of kRegionBlocks (a whole number of huge pages).
  static constexpr size_t kSmallBlocks = 8;
  static constexpr uint32_t kRegionBlocks = 64;
  static_assert(kRegionBlocks * kBlockBytes % kHugePageSize == 0);
  // Tables from this many buckets up live in huge-page memory.
  static constexpr size_t kHugeTableBuckets = kHugePageSize / sizeof(uint64_t);

  static constexpr size_t kNotFound = SIZE_MAX;
  static constexpr unsigned kHintShift = 6;
  static uint32_t hint_of(uint64_t payload_offset) {
    return static_cast<uint32_t>(payload_offset >> kHintShift);
  }

  // Table entry: hash bits (high half) and slot number + 1 (low half; 0 is an
  // empty bucket). The home bucket is the hash bits masked.
  static uint32_t hash_bits(uint64_t id) {
    // Ids are usually hashes already, but not always (injected id functions,
    // paged records): mix so that the home buckets spread either way.
    id ^= id >> 33;
    id *= 0xff51afd7ed558ccdULL;
    id ^= id >> 33;
    id *= 0xc4ceb9fe1a85ec53ULL;
    id ^= id >> 33;
    return static_cast<uint32_t>(id >> 32);
  }
  static uint64_t entry(uint32_t bits, uint32_t slot_no) {
    return (uint64_t{bits} << 32) | (uint64_t{slot_no} + 1);
  }
  static uint32_t entry_slot(uint64_t e) { return static_cast<uint32_t>(e) - 1; }
  size_t home(uint32_t bits) const { return bits & mask_; }

  NodeSlot& slot(uint32_t i) { return blocks_[i >> kBlockBits][i & (kBlockSize - 1)]; }
  const NodeSlot& slot(uint32_t i) const { return blocks_[i >> kBlockBits][i & (kBlockSize - 1)]; }
  // The bucket holding `id`, or kNotFound.
  size_t bucket_of(uint64_t id) const;
  // Places an entry whose id is absent; the table must have a free bucket.
  void place(uint64_t e, uint32_t hint);
  // Rebuilds the table with `capacity` buckets (a power of two above count_).
  void rehash(size_t capacity);
  // Installs a zeroed table of `capacity` buckets (0 or a power of two),
  // dropping the old one; allocates before anything changes.
  void reset_table(size_t capacity);
  // insert_all's halves: sizing the empty map for n slots (the blocks left
  // unconstructed), and placing the filled slots 0..n-1 in the table.
  void begin_bulk(size_t n);
  bool place_bulk(size_t n);
  // Appends a block of slots to blocks_, value-initialised unless the caller
  // constructs every slot of it before any other use.
  void add_block(bool construct = true);
  // Moves the live slots to the front, in order, and renumbers the table's
  // entries; does nothing when the memory for that cannot be had.
  void pack() noexcept;
  // Holes below which an erase never packs (a small map's holes cost little).
  static constexpr uint32_t kPackMinHoles = 64;
  // Keeps the first `n` blocks and frees the regions no longer used.
  void keep_blocks(size_t n);
  // The smallest capacity that holds `n` entries within the load limit (7/8).
  static size_t capacity_for(size_t n);

  struct SlotRegion {
    HugeMemory memory;
    uint32_t blocks;  // blocks it holds
  };
  std::vector<NodeSlot*> blocks_;           // into the regions, in order
  std::vector<SlotRegion> regions_;         // own the blocks
  uint32_t region_spare_ = 0;               // blocks of the last region not yet in blocks_
  uint32_t high_water_ = 0;                 // slots handed out since the last pack
  uint32_t freed_ = 0;                      // of those, the ones freed since
  HugeMemory table_memory_;
  uint64_t* table_ = nullptr;               // buckets_ entries
  HugeMemory hint_memory_;
  uint32_t* hints_ = nullptr;               // buckets_ payload hints, beside table_
  size_t buckets_ = 0;                      // 0, or a power of two
  size_t mask_ = 0;
  size_t count_ = 0;
  size_t expected_ = 0;  // inserts announced by expect_inserts and not yet made
  SlugArena slugs_;
};

class CollectionMembers {
 public:
  // Live ids, in order.
  size_t size() const { return live_; }
  bool empty() const { return live_ == 0; }

  // Appends and returns the position, for the node's slot.
  uint32_t append(uint64_t id);
  // Appends `n` live entries at the end and returns the position of the
  // first; the caller fills them with their ids (through `place`) before
  // anything else reads the list, from several threads if it likes, each
  // writing its own places.
  uint32_t append_places(size_t n);
  uint64_t& place(uint32_t pos) { return ids_[pos]; }
  // Marks the entry at `pos` dead. Returns true when the caller should
  // `compact` (dead entries now outnumber live ones).
  bool kill(uint32_t pos);
  // Squeezes out dead entries; calls moved(id, new_pos) for every live one.
  template <typename Fn>
  void compact(Fn&& moved) {
    if (dead_count_ == 0) return;
    uint32_t w = 0;
    for (uint32_t r = 0; r < ids_.size(); ++r) {
      if (is_dead(r)) continue;
      ids_[w] = ids_[r];
      moved(ids_[w], w);
      ++w;
    }
    ids_.resize(w);
    dead_.clear();
    dead_count_ = 0;
  }
  void shrink_to_fit();
  // Room for `n` ids in all, so that appends up to there never move the list.
  void reserve(size_t n) { ids_.reserve(n); }

  template <typename Fn>
  void for_each(Fn&& fn) const {
    for (uint32_t i = 0; i < ids_.size(); ++i)
      if (!is_dead(i)) fn(ids_[i]);
  }
  // As for_each, stopping as soon as fn returns false.
  template <typename Fn>
  void for_each_while(Fn&& fn) const {
    for (uint32_t i = 0; i < ids_.size(); ++i)
      if (!is_dead(i) && !fn(ids_[i])) return;
  }
  std::vector<uint64_t> ids() const;
  // Slots reserved (live, dead and spare), for the memory report.
  size_t capacity() const { return ids_.capacity(); }

 private:
  bool is_dead(uint32_t pos) const {
    return dead_count_ != 0 && (dead_[pos >> 6] >> (pos & 63)) & 1;
  }

  std::vector<uint64_t> ids_;
  std::vector<uint64_t> dead_;  // bitmap over ids_, empty while nothing is dead
  uint32_t live_ = 0;
  uint32_t dead_count_ = 0;
};

}  // namespace quvelon
