// How the traversal steps read adjacency: the out- or in-entries of one node, paged entries
// first and then the in-memory ones, borrowing an in-memory list without copying it.
#pragma once

#include <cstdint>

#include "engine/edge_set.h"

namespace quvelon {

// Calls fn(const AdjEntry&) for every out-entry (out = true) or in-entry of `id`.
template <class Fn>
void for_each_adjacent(const EdgeSet& engine, uint64_t id, bool out, Fn&& fn) {
  AdjListView entries = out ? engine.out_edges(id) : engine.in_edges(id);
  for (const AdjEntry& e : entries) fn(e);
}

// True when `id` has at least one out-entry (out = true) or in-entry.
inline bool has_adjacent(const EdgeSet& engine, uint64_t id, bool out) {
  AdjListView entries = out ? engine.out_edges(id) : engine.in_edges(id);
  return entries.size() != 0;
}

}  // namespace quvelon
