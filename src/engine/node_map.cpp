#include "engine/node_map.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

#include "util/coding.h"
#include "util/pool_hand_over.h"
#include "util/worker_pool.h"

#include "oneapi/tbb/parallel_for.h"
#include "oneapi/tbb/task_arena.h"

namespace quvelon {

namespace {

// Arena strings were written by `SlugArena::add`, so the prefix is well
// formed, and its end is its last byte: the arena keeps no bound to read it
// against, which is why this is not a ByteReader.
std::string_view read_prefixed(const char* p) {
  uint64_t len = 0;
  int shift = 0;
  size_t i = 0;
  for (;;) {
    const uint8_t b = static_cast<uint8_t>(p[i++]);
    len |= uint64_t(b & 0x7f) << shift;
    if ((b & 0x80) == 0) break;
    shift += 7;
  }
  return std::string_view(p + i, len);
}

}  // namespace

std::string_view NodeSlot::slug_text() const { return read_prefixed(slug); }

// ---- SlugArena ---------------------------------------------------------------

void SlugArena::new_chunk(size_t size) {
  std::unique_ptr<char[]> chunk = std::make_unique_for_overwrite<char[]>(size);
  sizes_.push_back(size);
  try {
    chunks_.push_back(std::move(chunk));
  } catch (...) {
    sizes_.pop_back();
    throw;
  }
  chunk_size_ = size;
  capacity_ += size;
  pos_ = 0;
}

const char* SlugArena::add(std::string_view text) {
  const size_t need = varint_length(text.size()) + text.size();
  if (chunks_.empty() || chunk_size_ - pos_ < need) new_chunk(need > kChunk ? need : kChunk);
  char* p = chunks_.back().get() + pos_;
  const size_t at = write_varint(p, text.size());
  if (!text.empty()) std::memcpy(p + at, text.data(), text.size());
  pos_ += need;
  used_ += need;
  return p;
}

std::vector<SlugArena::Place> SlugArena::reserve(std::span<const uint64_t> lengths, size_t every) {
  assert(every != 0);
  std::vector<Place> places;
  places.reserve((lengths.size() + every - 1) / every);
  // `add`'s layout, without the copies.
  size_t to_mark = 0;  // strings before the next place to note
  for (size_t k = 0; k < lengths.size(); ++k) {
    const size_t need = varint_length(lengths[k]) + lengths[k];
    if (chunks_.empty() || chunk_size_ - pos_ < need) new_chunk(need > kChunk ? need : kChunk);
    if (to_mark == 0) {
      places.push_back(Place{chunks_.size() - 1, pos_});
      to_mark = every;
    }
    --to_mark;
    pos_ += need;
    used_ += need;
  }
  return places;
}

const char* SlugArena::put(Place& at, std::string_view text) {
  const size_t need = varint_length(text.size()) + text.size();
  // The rule `add` (and so `reserve`) moves to the next chunk by.
  if (sizes_[at.chunk] - at.pos < need) {
    ++at.chunk;
    at.pos = 0;
  }
  assert(at.chunk < chunks_.size() && sizes_[at.chunk] - at.pos >= need);
  char* p = chunks_[at.chunk].get() + at.pos;
  const size_t n = write_varint(p, text.size());
  if (!text.empty()) std::memcpy(p + n, text.data(), text.size());
  at.pos += need;
  return p;
}

void SlugArena::release(const char* p) {
  const std::string_view s = read_prefixed(p);
  dead_ += varint_length(s.size()) + s.size();
}

void SlugArena::clear() { *this = SlugArena(); }

// ---- NodeMap -----------------------------------------------------------------

size_t NodeMap::capacity_for(size_t n) {
  if (n == 0) return 0;
  size_t cap = 2;
  while (cap * 7 / 8 < n) cap *= 2;  // at least one bucket stays empty
  return cap;
}

size_t NodeMap::bucket_of(uint64_t id) const {
  if (count_ == 0) return kNotFound;
  const uint32_t bits = hash_bits(id);
  for (size_t i = home(bits);; i = (i + 1) & mask_) {
    const uint64_t e = table_[i];
    if (e == 0) return kNotFound;
    if (static_cast<uint32_t>(e >> 32) == bits && slot(entry_slot(e)).id == id) return i;
  }
}

void NodeMap::place(uint64_t e, uint32_t hint) {
  size_t i = home(static_cast<uint32_t>(e >> 32));
  while (table_[i] != 0) i = (i + 1) & mask_;
  table_[i] = e;
  hints_[i] = hint;
}

void NodeMap::reset_table(size_t capacity) {
  const size_t bytes = capacity * sizeof(uint64_t);
  const size_t hint_bytes = capacity * sizeof(uint32_t);
  const bool huge = capacity >= kHugeTableBuckets;
  HugeMemory fresh(bytes, huge);
  HugeMemory fresh_hints(hint_bytes, huge);
  if (!huge && bytes != 0) std::memset(fresh.data(), 0, bytes);
  table_memory_ = std::move(fresh);
  hint_memory_ = std::move(fresh_hints);
  table_ = reinterpret_cast<uint64_t*>(table_memory_.data());
  hints_ = reinterpret_cast<uint32_t*>(hint_memory_.data());
  buckets_ = capacity;
  mask_ = capacity == 0 ? 0 : capacity - 1;
}

void NodeMap::rehash(size_t capacity) {
  HugeMemory old_memory = std::move(table_memory_);
  HugeMemory old_hint_memory = std::move(hint_memory_);
  const uint64_t* old = table_;
  const uint32_t* old_hints = hints_;
  const size_t old_buckets = buckets_;
  try {
    reset_table(capacity);
  } catch (...) {
    // The old table stays in service.
    table_memory_ = std::move(old_memory);
    hint_memory_ = std::move(old_hint_memory);
    throw;
  }
  for (size_t i = 0; i < old_buckets; ++i)
    if (old[i] != 0) place(old[i], old_hints[i]);
}

void NodeMap::add_block(bool construct) {
  if (region_spare_ == 0) {
    const bool huge = blocks_.size() >= kSmallBlocks;
    const uint32_t n = huge ? kRegionBlocks : 1;
    regions_.push_back(SlotRegion{HugeMemory(n * kBlockBytes, huge), n});
    region_spare_ = n;
  }
  const SlotRegion& r = regions_.back();
  NodeSlot* block = reinterpret_cast<NodeSlot*>(r.memory.data()) +
                    size_t{r.blocks - region_spare_} * kBlockSize;
  if (construct) std::uninitialized_value_construct_n(block, kBlockSize);
  blocks_.push_back(block);
  --region_spare_;
}

void NodeMap::keep_blocks(size_t n) {
  size_t covered = 0;  // blocks held by the regions kept
  size_t kept = 0;
  while (kept < regions_.size() && covered < n) covered += regions_[kept++].blocks;
  regions_.erase(regions_.begin() + static_cast<ptrdiff_t>(kept), regions_.end());
  regions_.shrink_to_fit();
  blocks_.resize(n);
  blocks_.shrink_to_fit();
  region_spare_ = static_cast<uint32_t>(covered - n);
}

const NodeSlot* NodeMap::find(uint64_t id) const {
  const size_t b = bucket_of(id);
  return b == kNotFound ? nullptr : &slot(entry_slot(table_[b]));
}

NodeSlot* NodeMap::find(uint64_t id) {
  const size_t b = bucket_of(id);
  return b == kNotFound ? nullptr : &slot(entry_slot(table_[b]));
}

void NodeMap::set_payload(NodeSlot& s, uint64_t offset, uint32_t length) {
  s.payload_offset = offset;
  s.payload_len = length;
  const size_t b = bucket_of(s.id);
  assert(b != kNotFound && &slot(entry_slot(table_[b])) == &s);
  hints_[b] = hint_of(offset);
}

NodeSlot& NodeMap::insert(uint64_t id, std::string_view slug, uint64_t payload_offset,
                          uint32_t payload_len) {
  assert(find(id) == nullptr);
  // The load limit of capacity_for (7/8), without its loop on every insert.
  if (count_ + 1 > buckets_ * 7 / 8) {
    size_t capacity = buckets_ == 0 ? 16 : buckets_ * 2;
    if (expected_ > 1) capacity = std::max(capacity, capacity_for(count_ + expected_));
    rehash(capacity);
  }
  // Always the next slot after every one handed out: freed slots are never
  // filled again, so a new node goes after every stored one.
  if (high_water_ == UINT32_MAX) throw std::length_error("node map is full");
  if ((high_water_ >> kBlockBits) == blocks_.size()) add_block();
  const uint32_t n = high_water_++;
  NodeSlot& s = slot(n);
  s = NodeSlot{};
  s.id = id;
  s.slug = slugs_.add(slug);
  s.payload_offset = payload_offset;
  s.payload_len = payload_len;
  s.flags = NodeSlot::kLive;
  place(entry(hash_bits(id), n), hint_of(payload_offset));
  ++count_;
  if (expected_ != 0) --expected_;
  return s;
}

void NodeMap::swap(NodeMap& other) noexcept {
  using std::swap;
  swap(blocks_, other.blocks_);
  swap(regions_, other.regions_);
  swap(region_spare_, other.region_spare_);
  swap(high_water_, other.high_water_);
  swap(freed_, other.freed_);
  swap(table_memory_, other.table_memory_);
  swap(table_, other.table_);
  swap(hint_memory_, other.hint_memory_);
  swap(hints_, other.hints_);
  swap(buckets_, other.buckets_);
  swap(mask_, other.mask_);
  swap(count_, other.count_);
  swap(expected_, other.expected_);
  swap(slugs_, other.slugs_);
}

void NodeMap::begin_bulk(size_t n) {
  assert(count_ == 0 && high_water_ == 0 && freed_ == 0);
  if (n >= UINT32_MAX) throw std::length_error("node map is full");
  if (n == 0) return;
  // The capacity `insert` settles on when told of n inserts.
  const size_t capacity = std::max<size_t>(16, capacity_for(n));
  if (buckets_ < capacity) rehash(capacity);
  while (size_t{blocks_.size()} * kBlockSize < n) add_block(false);
}

bool NodeMap::insert_all(size_t n, const std::function<NewNode(size_t)>& node, const ScanParallelism& p) {
  begin_bulk(n);
  if (n == 0) return place_bulk(0);
  // Runs of nodes filled side by side: every slot first (its slug pointer
  // for now the caller's), then the slugs, once `reserve` has laid out the
  // arena as one-by-one adds would.
  const bool split = pool_threads(p.threads) > 1 && n >= p.min_ids;
  const size_t every = split ? std::clamp<size_t>(p.min_ids, 1, size_t{1} << 14) : n;
  const size_t runs = (n + every - 1) / every;
  const unsigned threads = split ? p.threads : 1;
  try {
    const std::unique_ptr<uint64_t[]> lengths = std::make_unique_for_overwrite<uint64_t[]>(n);
    run_chunks(runs, threads, [&](size_t r) {
      const size_t end = std::min(n, (r + 1) * every);
      for (size_t i = r * every; i < end; ++i) {
        const NewNode in = node(i);
        NodeSlot* s = ::new (&slot(static_cast<uint32_t>(i))) NodeSlot{};
        s->id = in.id;
        s->slug = in.slug.data();
        s->payload_offset = in.payload_offset;
        s->payload_len = in.payload_len;
        s->collection = in.tag;
        s->flags = NodeSlot::kLive;
        lengths[i] = in.slug.size();
      }
    });
    const std::vector<SlugArena::Place> places = slugs_.reserve(std::span<const uint64_t>(lengths.get(), n), every);
    run_chunks(runs, threads, [&](size_t r) {
      SlugArena::Place at = places[r];
      const size_t end = std::min(n, (r + 1) * every);
      for (size_t i = r * every; i < end; ++i) {
        NodeSlot& s = slot(static_cast<uint32_t>(i));
        s.slug = slugs_.put(at, std::string_view(s.slug, static_cast<size_t>(lengths[i])));
      }
    });
  } catch (...) {
    // Slots may be unconstructed: nothing reads them, the blocks just go.
    keep_blocks(0);
    slugs_.clear();
    reset_table(0);
    throw;
  }
  // The rest of the last block, as add_block would have left it.
  const size_t end = blocks_.size() * size_t{kBlockSize};
  if (end > n) std::uninitialized_value_construct_n(&slot(static_cast<uint32_t>(n)), end - n);
  return place_bulk(n);
}

bool NodeMap::place_bulk(size_t n) {
  high_water_ = static_cast<uint32_t>(n);
  count_ = n;
  expected_ = 0;
  // Places slot k, probing from its home bucket and wrapping; false when
  // its id is in the table already.
  auto place_one = [&](uint32_t k) {
    const NodeSlot& s = slot(k);
    const uint32_t bits = hash_bits(s.id);
    size_t i = home(bits);
    for (; table_[i] != 0; i = (i + 1) & mask_) {
      const uint64_t e = table_[i];
      if (static_cast<uint32_t>(e >> 32) == bits && slot(entry_slot(e)).id == s.id) return false;
    }
    table_[i] = entry(bits, k);
    hints_[i] = hint_of(s.payload_offset);
    return true;
  };
  // A large map is placed by partitions of the table on the worker pool;
  // the table it leaves answers every lookup as the serial one does (only
  // which bucket of a probe run an entry lands in may differ).
  constexpr size_t kPartitionBits = 8;
  constexpr size_t kParallelMin = size_t{1} << 17;
  auto place_partitioned = [&] {
    const size_t parts = size_t{1} << kPartitionBits;
    const size_t part_size = buckets_ >> kPartitionBits;
    // The slots grouped by the partition of their home bucket, in slot
    // order within each (a stable counting sort over chunks of slots), each
    // with its hash bits and hint: placing them then reads the slots in
    // partition order only to tell ids with equal hash bits apart.
    constexpr size_t kChunk = size_t{1} << 15;
    const size_t chunks = (n + kChunk - 1) / kChunk;
    std::vector<uint32_t> counts(chunks * parts, 0);
    const std::unique_ptr<uint32_t[]> bits_of = std::make_unique_for_overwrite<uint32_t[]>(n);
    const PoolHandOver counting;
    tbb::parallel_for(size_t{0}, chunks, counting.task([&](size_t c) {
      uint32_t* count = counts.data() + c * parts;
      const size_t end = std::min(n, (c + 1) * kChunk);
      for (size_t k = c * kChunk; k < end; ++k) {
        const uint32_t bits = hash_bits(slot(static_cast<uint32_t>(k)).id);
        bits_of[k] = bits;
        ++count[home(bits) / part_size];
      }
    }));
    counting.joined();
    std::vector<size_t> part_start(parts + 1, 0);
    size_t at = 0;
    for (size_t p = 0; p < parts; ++p) {
      part_start[p] = at;
      for (size_t c = 0; c < chunks; ++c) {
        const uint32_t here = counts[c * parts + p];
        counts[c * parts + p] = static_cast<uint32_t>(at - part_start[p]);
        at += here;
      }
    }
    part_start[parts] = at;
    struct Sorted {
      uint32_t slot, bits, hint;
    };
    const std::unique_ptr<Sorted[]> order = std::make_unique_for_overwrite<Sorted[]>(n);
    const PoolHandOver sorting;
    tbb::parallel_for(size_t{0}, chunks, sorting.task([&](size_t c) {
      uint32_t* next = counts.data() + c * parts;
      const size_t end = std::min(n, (c + 1) * kChunk);
      for (size_t k = c * kChunk; k < end; ++k) {
        const uint32_t bits = bits_of[k];
        const size_t p = home(bits) / part_size;
        order[part_start[p] + next[p]++] =
            Sorted{static_cast<uint32_t>(k), bits, hint_of(slot(static_cast<uint32_t>(k)).payload_offset)};
      }
    }));
    sorting.joined();
    // Each partition's slots are placed by one task, which writes and reads
    // only its own buckets: a slot whose probe would run past them is left
    // for the serial pass below (partitions in order, slots in order).
    std::vector<std::vector<uint32_t>> spilled(parts);
    std::atomic<bool> duplicate{false};
    const PoolHandOver placing;
    tbb::parallel_for(size_t{0}, parts, placing.task([&](size_t p) {
      const size_t stop = (p + 1) * part_size;
      for (size_t j = part_start[p]; j < part_start[p + 1]; ++j) {
        const Sorted o = order[j];
        size_t i = home(o.bits);
        for (; i < stop && table_[i] != 0; ++i) {
          const uint64_t e = table_[i];
          if (static_cast<uint32_t>(e >> 32) == o.bits && slot(entry_slot(e)).id == slot(o.slot).id) {
            duplicate = true;
            return;
          }
        }
        if (i == stop) {
          spilled[p].push_back(o.slot);
          continue;
        }
        table_[i] = entry(o.bits, o.slot);
        hints_[i] = o.hint;
      }
    }));
    placing.joined();
    if (duplicate) return false;
    for (const std::vector<uint32_t>& list : spilled)
      for (const uint32_t k : list)
        if (!place_one(k)) return false;
    return true;
  };
  auto place_serial = [&] {
    // Each home bucket is asked for a few nodes ahead: the ids are random,
    // so every placement would miss the cache otherwise.
    constexpr size_t kAhead = 16;
    for (size_t i = 0; i < std::min(n, kAhead); ++i) prefetch_line(table_ + home(hash_bits(slot(static_cast<uint32_t>(i)).id)));
    for (size_t k = 0; k < n; ++k) {
      if (k + kAhead < n) prefetch_line(table_ + home(hash_bits(slot(static_cast<uint32_t>(k + kAhead)).id)));
      if (!place_one(static_cast<uint32_t>(k))) return false;
    }
    return true;
  };
  const bool placed = n >= kParallelMin && buckets_ >= (size_t{64} << kPartitionBits) &&
                              tbb::this_task_arena::max_concurrency() > 1
                          ? place_partitioned()
                          : place_serial();
  if (!placed) {
    high_water_ = 0;
    count_ = 0;
    shrink_to_fit();
  }
  return placed;
}

bool NodeMap::erase(uint64_t id) {
  size_t hole = bucket_of(id);
  if (hole == kNotFound) return false;
  const uint32_t n = entry_slot(table_[hole]);
  // Backward shift: pull each later entry of the run into the hole unless
  // its home lies cyclically after the hole (moving it would hide it).
  for (size_t j = (hole + 1) & mask_;; j = (j + 1) & mask_) {
    const uint64_t e = table_[j];
    if (e == 0) break;
    const size_t k = home(static_cast<uint32_t>(e >> 32));
    if (((j - k) & mask_) >= ((j - hole) & mask_)) {
      table_[hole] = e;
      hints_[hole] = hints_[j];
      hole = j;
    }
  }
  table_[hole] = 0;
  --count_;
  NodeSlot& s = slot(n);
  slugs_.release(s.slug);
  s = NodeSlot{};
  ++freed_;
  if (count_ == 0) {
    // Every slot below the high water is empty again: new nodes start at 0.
    high_water_ = 0;
    freed_ = 0;
    slugs_.clear();
  } else if (freed_ >= kPackMinHoles && freed_ > count_ / 2) {
    pack();
  }
  return true;
}

void NodeMap::pack() noexcept {
  // The new number of every old slot, made before anything moves: without
  // the memory for it the holes simply stay until the next try.
  std::unique_ptr<uint32_t[]> renumbered(new (std::nothrow) uint32_t[high_water_]);
  if (!renumbered) return;
  uint32_t w = 0;
  for (uint32_t r = 0; r < high_water_; ++r) {
    NodeSlot& s = slot(r);
    if (!(s.flags & NodeSlot::kLive)) continue;
    renumbered[r] = w;
    if (w != r) {
      slot(w) = s;
      s = NodeSlot{};
    }
    ++w;
  }
  assert(w == count_);
  high_water_ = w;
  freed_ = 0;
  // The entries stay in their buckets (their hash bits and hints are the
  // node's); only the slot numbers they hold change.
  for (size_t i = 0; i < buckets_; ++i) {
    const uint64_t e = table_[i];
    if (e != 0) table_[i] = entry(static_cast<uint32_t>(e >> 32), renumbered[entry_slot(e)]);
  }
}

void NodeMap::shrink_to_fit() {
  if (count_ == 0) {
    keep_blocks(0);
    freed_ = 0;
    high_water_ = 0;
    slugs_.clear();
    reset_table(0);
    return;
  }
  const bool holes = freed_ != 0;
  const bool dead_slugs = slugs_.dead_bytes() != 0;
  if (holes || dead_slugs) {
    // Pack live slots to the front and copy their slugs into a fresh arena.
    SlugArena fresh;
    uint32_t w = 0;
    for (uint32_t r = 0; r < high_water_; ++r) {
      NodeSlot& s = slot(r);
      if (!(s.flags & NodeSlot::kLive)) continue;
      s.slug = fresh.add(s.slug_text());
      if (w != r) slot(w) = s;
      ++w;
    }
    slugs_ = std::move(fresh);
    high_water_ = w;
    keep_blocks((w + kBlockSize - 1) >> kBlockBits);
    freed_ = 0;
    reset_table(capacity_for(w));
    for (uint32_t i = 0; i < w; ++i)
      place(entry(hash_bits(slot(i).id), i), hint_of(slot(i).payload_offset));
    return;
  }
  // The smallest capacity the load rule allows.
  if (capacity_for(count_) < buckets_) rehash(capacity_for(count_));
}

uint64_t NodeMap::memory_bytes() const {
  return uint64_t(blocks_.size()) * kBlockSize * sizeof(NodeSlot) +
         uint64_t(buckets_) * (sizeof(uint64_t) + sizeof(uint32_t)) +
         slugs_.capacity_bytes();
}

// ---- CollectionMembers ---------------------------------------------------------

uint32_t CollectionMembers::append_places(size_t n) {
  const size_t pos = ids_.size();
  if (n > UINT32_MAX - pos) throw std::length_error("collection is full");
  ids_.resize(pos + n);
  if (dead_count_ != 0) dead_.resize((ids_.size() + 63) / 64, 0);
  live_ += static_cast<uint32_t>(n);
  return static_cast<uint32_t>(pos);
}

uint32_t CollectionMembers::append(uint64_t id) {
  const uint32_t pos = static_cast<uint32_t>(ids_.size());
  ids_.push_back(id);
  if (dead_count_ != 0 && (ids_.size() + 63) / 64 > dead_.size()) dead_.push_back(0);
  ++live_;
  return pos;
}

bool CollectionMembers::kill(uint32_t pos) {
  assert(pos < ids_.size() && !is_dead(pos));
  if (dead_count_ == 0) dead_.assign((ids_.size() + 63) / 64, 0);
  dead_[pos >> 6] |= uint64_t{1} << (pos & 63);
  ++dead_count_;
  --live_;
  return dead_count_ > live_ && dead_count_ >= 32;
}

void CollectionMembers::shrink_to_fit() {
  ids_.shrink_to_fit();
  dead_.shrink_to_fit();
}

std::vector<uint64_t> CollectionMembers::ids() const {
  std::vector<uint64_t> out;
  out.reserve(live_);
  for_each([&](uint64_t id) { out.push_back(id); });
  return out;
}

}  // namespace quvelon
