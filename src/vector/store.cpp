/*
 * Keeps one field's vectors by id, each in the map's own heap block or read from a graph that
 * holds the same bits. Reads go through `view`, which picks the source from the entry's low bit,
 * so callers never see the difference. Writes always produce owned entries; `lend` and `lend_all`
 * then drop the duplicates, and `take_back` restores them before the lender changes. The distance
 * helpers at the end score one stored vector through the same read path.
 */
#include "vector/store.h"

#include <cstring>
#include <stdexcept>

#include "vector/hnsw.h"
#include "vector/kernels.h"

namespace quvelon {

std::span<const float> VectorMap::Entry::owned() const {
  if (w_ == 0 || lent()) return {};
  const char* p = reinterpret_cast<const char*>(w_);
  uint32_t len;
  std::memcpy(&len, p, sizeof len);
  return {reinterpret_cast<const float*>(p + sizeof len), len};
}

size_t VectorMap::Entry::owned_bytes() const {
  const std::span<const float> v = owned();
  return w_ == 0 || lent() ? 0 : sizeof(uint32_t) + v.size_bytes();
}

// The length must fit the u32 at the head of the block. Three floats take 4 + 12 = 16 bytes; an
// empty vector allocates nothing and leaves the word 0.
void VectorMap::Entry::own(std::span<const float> v) {
  if (v.size() > UINT32_MAX) throw std::length_error("vector too long");
  uintptr_t w = 0;
  if (!v.empty()) {
    const auto len = static_cast<uint32_t>(v.size());
    // Components written by memcpy into fresh storage are floats from then on.
    char* p = static_cast<char*>(::operator new(sizeof len + v.size_bytes()));
    std::memcpy(p, &len, sizeof len);
    std::memcpy(p + sizeof len, v.data(), v.size_bytes());
    w = reinterpret_cast<uintptr_t>(p);
  }
  release();  // after the copy: `v` may be this entry's own block
  w_ = w;
}

// A lent word is a tagged slot number, not an address, so only an untagged non-zero word may be
// freed.
void VectorMap::Entry::release() noexcept {
  if (w_ != 0 && !lent()) ::operator delete(reinterpret_cast<char*>(w_));
  w_ = 0;
}

VectorMap::VectorMap(std::initializer_list<std::pair<uint64_t, std::vector<float>>> init) {
  for (const auto& [id, v] : init) insert_or_assign(id, v);
}

// Reading through `o.view` turns lent entries into owned ones, so the copy's `lender_` can stay
// null.
VectorMap::VectorMap(const VectorMap& o) {
  table_.reserve(o.table_.size());
  for (const auto& [id, e] : o.table_) table_.try_emplace(id, Entry(o.view(e)));
}

VectorMap& VectorMap::operator=(const VectorMap& o) {
  if (this != &o) *this = VectorMap(o);
  return *this;
}

std::span<const float> VectorMap::view(const Entry& e) const {
  if (!e.lent()) return e.owned();
  return {lender_->vector_at(e.slot()), lender_->vector_size(e.slot())};
}

std::span<const float> VectorMap::at(uint64_t id) const {
  const auto it = table_.find(id);
  if (it == table_.end()) throw std::out_of_range("VectorMap::at: no vector");
  return view(it->second);
}

void VectorMap::insert_or_assign(uint64_t id, std::span<const float> v) {
  // The copy is made before the table changes, since `v` may view the very block that the
  // assignment frees.
  Entry e(v);
  table_.insert_or_assign(id, std::move(e));
}

bool VectorMap::emplace(uint64_t id, std::span<const float> v) {
  if (table_.contains(id)) return false;
  table_.try_emplace(id, Entry(v));
  return true;
}

size_t VectorMap::erase(uint64_t id) { return table_.erase(id); }

void VectorMap::lend_entry(uint64_t id, Entry& e) {
  if (e.lent()) return;
  const auto slot = lender_->slot_of(id);
  if (!slot) return;
  const uint32_t len = lender_->vector_size(*slot);
  const std::span<const float> own = e.owned();
  // On any mismatch the entry silently stays owned, so lending never changes what a reader gets.
  if (len == HnswGraph::kNoVector || len != own.size()) return;
  // Bits, not values: -0.0 and NaN payloads must come back as they were stored.
  if (len > 0 && std::memcmp(lender_->vector_at(*slot), own.data(), size_t{len} * sizeof(float)) != 0)
    return;
  // Frees the map's block, leaving the graph's copy as the only one; slot 5 is stored as the word
  // 11.
  e.lend_to(*slot);
}

void VectorMap::lend(const HnswGraph& graph, uint64_t id) {
  if (lender_ != &graph) {
    // Must run before `lender_` changes: the lent slots have meaning only in the old graph.
    take_back();
    lender_ = &graph;
  }
  if (const auto it = table_.find(id); it != table_.end()) lend_entry(id, it->second);
}

void VectorMap::lend_all(const HnswGraph& graph) {
  if (lender_ != &graph) {
    take_back();
    lender_ = &graph;
  }
  for (auto& [id, e] : table_) lend_entry(id, e);
}

void VectorMap::take_back() {
  if (lender_ == nullptr) return;
  for (auto& [id, e] : table_)
    if (e.lent()) e.own(view(e));
  // Cleared last, because `view` needs the lender for each lent entry; if an allocation throws
  // midway, the remaining loans still read correctly.
  lender_ = nullptr;
}

uint64_t VectorMap::memory_bytes() const {
  // The extra 1 is the table's control byte per slot. With 16-byte slots, capacity 7 and two owned
  // three-float vectors give 7 * 17 + 2 * 16 = 151; lent vectors add nothing.
  uint64_t bytes = uint64_t(table_.capacity()) * (sizeof(Table::value_type) + 1);
  for (const auto& [id, e] : table_) bytes += e.owned_bytes();
  return bytes;
}

std::optional<std::pair<uint64_t, float>> vector_distance(const VectorMap& map,
                                                          std::span<const float> query,
                                                          Metric metric, uint64_t id) {
  auto it = map.find(id);
  if (it == map.end()) return std::nullopt;
  // Read in place: the stored vector outlives the call.
  return std::pair{id, distance_f32(metric, query, it->second)};
}

std::optional<std::pair<uint64_t, float>> cosine_to_node(const VectorMap& map,
                                                         std::span<const float> query,
                                                         uint64_t id) {
  auto it = map.find(id);
  if (it == map.end()) return std::nullopt;
  return std::pair{id, cosine_distance_f32(query, it->second)};
}

}  // namespace quvelon
