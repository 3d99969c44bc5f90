// What the engine's edge and collection readers hand back.
//
// A reader answers from memory alone where it can, lending a view of the
// engine's own list; only when the paged topology files add entries does it
// build a merged list that the result owns. Either way the result is read the
// same way. A lent view is valid until the next write to the engine; results
// are move-only so that a view never outlives a copy of its owner by accident.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/node_map.h"
#include "storage/edgestore.h"
#include "util/json/value.h"

namespace quvelon {

// The adjacency of one node: nothing, a view of the in-memory list, or the
// paged entries followed by the in-memory ones.
class AdjListView {
 public:
  AdjListView() = default;  // nothing
  static AdjListView borrowed(const std::vector<AdjEntry>& list) {
    AdjListView v;
    v.present_ = true;
    v.view_ = list;
    return v;
  }
  static AdjListView owned(std::vector<AdjEntry> list) {
    AdjListView v;
    v.present_ = true;
    v.owned_ = std::move(list);
    v.is_owned_ = true;
    return v;
  }
  AdjListView(AdjListView&&) = default;
  AdjListView& operator=(AdjListView&&) = default;
  AdjListView(const AdjListView&) = delete;
  AdjListView& operator=(const AdjListView&) = delete;

  bool has_value() const { return present_; }
  explicit operator bool() const { return present_; }
  std::span<const AdjEntry> entries() const {
    return is_owned_ ? std::span<const AdjEntry>(owned_) : view_;
  }
  size_t size() const { return entries().size(); }
  const AdjEntry* begin() const { return entries().data(); }
  const AdjEntry* end() const { return entries().data() + entries().size(); }

 private:
  bool present_ = false;
  bool is_owned_ = false;
  std::span<const AdjEntry> view_;
  std::vector<AdjEntry> owned_;
};

// The node ids of one collection: nothing, the in-memory member list, or the
// paged ids followed by the in-memory ids the files do not hold.
class CollectionIdsView {
 public:
  CollectionIdsView() = default;  // nothing
  static CollectionIdsView borrowed(const CollectionMembers& members) {
    CollectionIdsView v;
    v.members_ = &members;
    return v;
  }
  static CollectionIdsView owned(std::vector<uint64_t> ids) {
    CollectionIdsView v;
    v.owned_ = std::move(ids);
    v.is_owned_ = true;
    return v;
  }
  CollectionIdsView(CollectionIdsView&&) = default;
  CollectionIdsView& operator=(CollectionIdsView&&) = default;
  CollectionIdsView(const CollectionIdsView&) = delete;
  CollectionIdsView& operator=(const CollectionIdsView&) = delete;

  bool has_value() const { return is_owned_ || members_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  size_t size() const { return is_owned_ ? owned_.size() : members_ ? members_->size() : 0; }
  // Calls fn(uint64_t id) for every id, in order.
  template <typename Fn>
  void for_each(Fn&& fn) const {
    if (is_owned_) {
      for (const uint64_t id : owned_) fn(id);
    } else if (members_ != nullptr) {
      members_->for_each(fn);
    }
  }
  // As for_each, stopping as soon as fn returns false.
  template <typename Fn>
  void for_each_while(Fn&& fn) const {
    if (is_owned_) {
      for (const uint64_t id : owned_)
        if (!fn(id)) return;
    } else if (members_ != nullptr) {
      members_->for_each_while(fn);
    }
  }
  std::vector<uint64_t> ids() const {
    if (is_owned_) return owned_;
    return members_ != nullptr ? members_->ids() : std::vector<uint64_t>{};
  }

 private:
  const CollectionMembers* members_ = nullptr;
  bool is_owned_ = false;
  std::vector<uint64_t> owned_;
};

// One edge of a listing (`edges_from`, `edges_to`, `edges_between`). Every
// member is a copy, so rows stay valid after later writes.
struct EdgeRow {
  std::optional<std::string> from_slug;  // absent when the end is not a stored node
  std::optional<std::string> to_slug;
  std::optional<std::string> edge_type;  // absent when the type has no recorded name
  std::optional<json::Value> meta;       // an object with at least one key, or absent
};

}  // namespace quvelon
