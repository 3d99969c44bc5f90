#include "vector/store.h"

#include <cstring>
#include <stdexcept>

#include "vector/hnsw.h"
#include "vector/kernels.h"

namespace quvelon {

VectorMap::VectorMap(std::initializer_list<std::pair<const uint64_t, std::vector<float>>> init) {
  for (const auto& [id, v] : init) table_.try_emplace(id, Entry{v, kOwned});
}

VectorMap::VectorMap(const VectorMap& o) {
  table_.reserve(o.table_.size());
  for (const auto& [id, e] : o.table_) {
    const std::span<const float> v = o.view(e);
    table_.try_emplace(id, Entry{std::vector<float>(v.begin(), v.end()), kOwned});
  }
}

VectorMap& VectorMap::operator=(const VectorMap& o) {
  if (this != &o) *this = VectorMap(o);
  return *this;
}

std::span<const float> VectorMap::view(const Entry& e) const {
  if (e.slot == kOwned) return e.own;
  return {lender_->vector_at(e.slot), lender_->vector_size(e.slot)};
}

std::span<const float> VectorMap::at(uint64_t id) const {
  const auto it = table_.find(id);
  if (it == table_.end()) throw std::out_of_range("VectorMap::at: no vector");
  return view(it->second);
}

void VectorMap::insert_or_assign(uint64_t id, std::vector<float> v) {
  table_.insert_or_assign(id, Entry{std::move(v), kOwned});
}

bool VectorMap::emplace(uint64_t id, std::span<const float> v) {
  return table_.try_emplace(id, Entry{std::vector<float>(v.begin(), v.end()), kOwned}).second;
}

std::vector<float>& VectorMap::operator[](uint64_t id) {
  Entry& e = table_[id];
  if (e.slot != kOwned) {
    const std::span<const float> v = view(e);
    e.own.assign(v.begin(), v.end());
    e.slot = kOwned;
  }
  return e.own;
}

size_t VectorMap::erase(uint64_t id) { return table_.erase(id); }

void VectorMap::lend_entry(uint64_t id, Entry& e) {
  if (e.slot != kOwned) return;
  const auto slot = lender_->slot_of(id);
  if (!slot) return;
  const uint32_t len = lender_->vector_size(*slot);
  if (len == HnswGraph::kNoVector || len != e.own.size()) return;
  // Bits, not values: -0.0 and NaN payloads must come back as they were stored.
  if (len > 0 && std::memcmp(lender_->vector_at(*slot), e.own.data(), size_t{len} * sizeof(float)) != 0)
    return;
  e.slot = *slot;
  std::vector<float>().swap(e.own);
}

void VectorMap::lend(const HnswGraph& graph, uint64_t id) {
  if (lender_ != &graph) {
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
  for (auto& [id, e] : table_) {
    if (e.slot == kOwned) continue;
    const std::span<const float> v = view(e);
    e.own.assign(v.begin(), v.end());
    e.slot = kOwned;
  }
  lender_ = nullptr;
}

uint64_t VectorMap::memory_bytes() const {
  uint64_t bytes = uint64_t(table_.capacity()) * (sizeof(Table::value_type) + 1);
  for (const auto& [id, e] : table_) bytes += uint64_t(e.own.capacity()) * sizeof(float);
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
