// The members of a collection in ORDER BY order of one field, from the field's index.
//
// The reference is the document road: a stable sort of the members (in collection order) by
// the field's value, absent < null < false < true < numbers (by f64 value) < strings <
// arrays < objects, reversed for DESC with ties still in collection order. The index walk
// gives that order from its keys, repaired where the keys do not decide it:
// - the Null key files a missing member and a null one alike: its cell is split, by reading
//   the member, into the absent members and the null ones (each part in the cell's order);
// - -0.0 and 0.0 are two keys of one value: their ids are merged in collection order;
// - a member holding an array or an object is not filed: such members are found by their
//   absence from every cell and placed after the strings (before them for DESC), arrays
//   before objects.
// A cell lists its ids in the collection's order: the build walks the members in order, and
// the write path appends a node stored (or stored again) to both and drops a removed node
// from both.
//
// Everything else comes from the keys alone; a payload is read only for the ids of the
// Null cell and for unfiled members. A member whose document contradicts the index stops
// the walk with a failure, and the caller orders from the documents instead.
#pragma once

#include <cstdint>
#include <string_view>

#include "absl/container/flat_hash_set.h"
#include "absl/functional/function_ref.h"
#include "field_index/btree_key.h"
#include "field_index/field_index_ref.h"

namespace quvelon {

class StoreView;

// Calls emit(id, key) for the members of collection `collection_hash` (only those in
// `only`, when given) in the order above, `key` being the key the id is filed under
// (nullptr for an array or object member); emit returns false to stop the walk. Returns
// false when the documents and the index disagree (nothing useful was emitted then).
bool walk_in_value_order(const StoreView& engine, uint64_t collection_hash, const FieldIndexRef& ix,
                         std::string_view field, bool ascending,
                         const absl::flat_hash_set<uint64_t>* only,
                         absl::FunctionRef<bool(uint64_t, const BtreeKey*)> emit);

}  // namespace quvelon
