// The one way callers reach a field index: `Engine::field_index_for` answers a
// `FieldIndexRef` naming the in-memory `BtreeIndex` of the pair, else the
// opened field index file of the pair, else nothing; the lookups below answer
// from whichever it names, with one contract for both.
//
// Contract:
// - A reference borrows the engine's index; it is valid until the engine's
//   field indexes change (any write, CREATE/DROP INDEX, compaction).
// - `field_index_query_eq` hands out the stored list of an in-memory index as a
//   view (no copy: the equality path is hot); a file's list is read into a list
//   of the answer's own. Either way `ids()` is valid while the answer lives.
// - Ranges and listings copy. An empty or inverted range gives an empty list.
// - `field_index_walk` visits entries in key order from a starting bound and
//   stops when the visitor returns false, so a caller that needs a few lists
//   (ORDER BY ... LIMIT, MIN/MAX) does not copy the whole index.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "absl/functional/function_ref.h"
#include "field_index/btree_key.h"

namespace quvelon {

class FieldIndexFile;

class FieldIndexRef {
 public:
  enum class Kind : uint8_t { None = 0, Memory = 1, File = 2 };

  FieldIndexRef() = default;
  explicit FieldIndexRef(const BtreeIndex& index) : memory_(&index) {}
  explicit FieldIndexRef(const FieldIndexFile& file) : file_(&file) {}

  Kind kind() const { return memory_ ? Kind::Memory : file_ ? Kind::File : Kind::None; }
  explicit operator bool() const { return memory_ != nullptr || file_ != nullptr; }
  // The referenced index of that kind, or nullptr.
  const BtreeIndex* memory() const { return memory_; }
  const FieldIndexFile* file() const { return file_; }

 private:
  const BtreeIndex* memory_ = nullptr;
  const FieldIndexFile* file_ = nullptr;
};

// The ids of one key: a view of an in-memory index's list, or a list read from a
// file. Moving keeps `ids()` valid (a moved vector keeps its buffer).
class FieldIds {
 public:
  static FieldIds view(const std::vector<uint64_t>& stored) { return FieldIds(&stored); }
  static FieldIds owned(std::vector<uint64_t> ids) { return FieldIds(std::move(ids)); }

  const std::vector<uint64_t>& ids() const {
    if (const auto* view = std::get_if<const std::vector<uint64_t>*>(&ids_)) return **view;
    return std::get<std::vector<uint64_t>>(ids_);
  }

 private:
  explicit FieldIds(const std::vector<uint64_t>* stored) : ids_(stored) {}
  explicit FieldIds(std::vector<uint64_t>&& ids) : ids_(std::move(ids)) {}

  std::variant<const std::vector<uint64_t>*, std::vector<uint64_t>> ids_;
};

// The list of the key equal to `key`, or nothing (also for a none reference).
std::optional<FieldIds> field_index_query_eq(const FieldIndexRef& ref, const BtreeKey& key);
// The lists of every key within the bounds, keys ascending, each list in order.
std::vector<uint64_t> field_index_query_range(const FieldIndexRef& ref, const KeyBound& lower,
                                              const KeyBound& upper);
// Every key with a copy of its list, ascending (descending when set).
std::vector<std::pair<BtreeKey, std::vector<uint64_t>>> field_index_entries_ordered(
    const FieldIndexRef& ref, bool descending);

using FieldEntryVisitor = absl::FunctionRef<bool(const BtreeKey&, const std::vector<uint64_t>&)>;
// Visits (key, list) in ascending key order from the first key within `from`
// (Included k: the first key >= k; Excluded k: > k; Unbounded: the least), or
// in descending order from the last key within `from` (<= k, < k, the
// greatest) when `descending` is set; stops when `visit` returns false.
void field_index_walk(const FieldIndexRef& ref, bool descending, const KeyBound& from,
                      FieldEntryVisitor visit);

}  // namespace quvelon
