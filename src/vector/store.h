// VectorStore: the engine's vectors of vector fields, field name -> (node id ->
// f32 vector). Both maps are unordered. The store is keyed by the field name
// alone: nodes of different collections that use one field name share one
// vector map (and one graph); node ids keep them apart. A vector may have any
// length, and the vectors of one field need not agree (the kernels pair up to
// the shorter). The store holds vectors under ids whether or not a node with
// that id exists.
//
// One copy of each vector: a map may lend its vectors to the field's HNSW
// graph, which keeps a copy of every vector it indexes beside its lists. A
// lent entry holds no data of its own; it reads the graph's copy (bit for bit
// the vector stored), found by the graph slot kept in the entry. The owner of
// both (the engine) keeps this true:
//   - the lender graph outlives the loan and stays at its address; before the
//     graph is replaced or dropped, `take_back` gives every entry its own
//     copy again;
//   - the graph's copy of a lent id changes only together with the map's entry
//     (`insert_or_assign` followed by `lend` again, or `erase`).
// A map lends to one graph at a time. Reads of a lent entry are reads of the
// graph, so they may run beside other reads but not beside a graph write.
//
// The per-node helpers below only read a field's map.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/string_view.h"
#include "plan/metric.h"

namespace quvelon {

class HnswGraph;

class VectorMap {
  // One word per id. A lent entry holds (slot << 1) | 1; an owned one points to
  // its heap block (the length as a u32, then the components) or is 0 for an
  // owned empty vector. A word keeps the table's slots at 16 bytes, where a
  // std::vector and a slot took 40.
  class Entry {
   public:
    Entry() = default;
    explicit Entry(std::span<const float> v) { own(v); }
    Entry(Entry&& o) noexcept : w_(o.w_) { o.w_ = 0; }
    Entry& operator=(Entry&& o) noexcept {
      if (this != &o) {
        release();
        w_ = o.w_;
        o.w_ = 0;
      }
      return *this;
    }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry() { release(); }

    bool lent() const { return (w_ & 1) != 0; }
    uint32_t slot() const { return static_cast<uint32_t>(w_ >> 1); }
    // The owned vector (empty for a lent entry).
    std::span<const float> owned() const;
    // Heap bytes of the owned vector.
    size_t owned_bytes() const;
    // Replaces the contents with an owned copy of `v` (which may be this
    // entry's own view).
    void own(std::span<const float> v);
    void lend_to(uint32_t slot) {
      release();
      w_ = (uintptr_t{slot} << 1) | 1;
    }

   private:
    void release() noexcept;
    uintptr_t w_ = 0;
  };
  using Table = absl::flat_hash_map<uint64_t, Entry>;

 public:
  // (id, the vector): a view that stays valid until the map or its lender changes.
  using value_type = std::pair<uint64_t, std::span<const float>>;

  class const_iterator {
   public:
    using value_type = VectorMap::value_type;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::forward_iterator_tag;
    struct Arrow {
      value_type v;
      const value_type* operator->() const { return &v; }
    };
    const_iterator() = default;
    value_type operator*() const { return {it_->first, map_->view(it_->second)}; }
    Arrow operator->() const { return Arrow{**this}; }
    const_iterator& operator++() {
      ++it_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator t = *this;
      ++it_;
      return t;
    }
    bool operator==(const const_iterator& o) const { return it_ == o.it_; }

   private:
    friend class VectorMap;
    const_iterator(const VectorMap* map, Table::const_iterator it) : map_(map), it_(it) {}
    const VectorMap* map_ = nullptr;
    Table::const_iterator it_;
  };
  using iterator = const_iterator;

  VectorMap() = default;
  VectorMap(std::initializer_list<std::pair<uint64_t, std::vector<float>>> init);
  // A copy owns every vector (the lender serves only its own map).
  VectorMap(const VectorMap& o);
  VectorMap& operator=(const VectorMap& o);
  VectorMap(VectorMap&&) noexcept = default;
  VectorMap& operator=(VectorMap&&) noexcept = default;
  ~VectorMap() = default;

  const_iterator begin() const { return {this, table_.begin()}; }
  const_iterator end() const { return {this, table_.end()}; }
  const_iterator find(uint64_t id) const { return {this, table_.find(id)}; }
  bool contains(uint64_t id) const { return table_.contains(id); }
  // The vector of `id`; throws std::out_of_range when there is none.
  std::span<const float> at(uint64_t id) const;
  size_t size() const { return table_.size(); }
  bool empty() const { return table_.empty(); }
  size_t capacity() const { return table_.capacity(); }

  // Stores a copy of `v` as the vector of `id`, owned by the map.
  void insert_or_assign(uint64_t id, std::span<const float> v);
  // Stores a copy of `v` unless `id` has a vector; true when it stored.
  bool emplace(uint64_t id, std::span<const float> v);
  // Removes the vector of `id`; the number removed (0 or 1).
  size_t erase(uint64_t id);

  // Lends the vector of `id` to `graph` when the graph holds it bit for bit
  // (after `graph` took it); a map lending to another graph takes back first.
  void lend(const HnswGraph& graph, uint64_t id);
  // `lend` for every vector of the map.
  void lend_all(const HnswGraph& graph);
  // Every lent entry gets its own copy from the lender; the map lends nothing after.
  void take_back();
  // The graph this map lends to, if any.
  const HnswGraph* lender() const { return lender_; }

  // Bytes held: the table's slots and the owned vectors' storage.
  uint64_t memory_bytes() const;

 private:
  std::span<const float> view(const Entry& e) const;
  // Lends `e` (the entry of `id`) to lender_ when lender_ holds the same bits.
  void lend_entry(uint64_t id, Entry& e);

  Table table_;
  const HnswGraph* lender_ = nullptr;
};

using VectorStore = absl::flat_hash_map<std::string, VectorMap>;

// The heterogeneous lookup key of the maps keyed by field name (absl's own
// string_view type is distinct from std::string_view in this build).
inline absl::string_view field_key(std::string_view field) noexcept {
  return {field.data(), field.size()};
}

// (id, distance of `metric` between `query` and the stored vector of `id`), or
// nothing when the map has no vector for `id`. Shaped for mapping a list of ids
// to scored pairs while dropping the ids without a vector.
std::optional<std::pair<uint64_t, float>> vector_distance(const VectorMap& map,
                                                          std::span<const float> query,
                                                          Metric metric, uint64_t id);
// As vector_distance with the cosine distance.
std::optional<std::pair<uint64_t, float>> cosine_to_node(const VectorMap& map,
                                                         std::span<const float> query,
                                                         uint64_t id);

}  // namespace quvelon
