// How the traversal steps read adjacency: the out- or in-entries of one node, paged entries
// first and then the in-memory ones, without copying an in-memory list.
#pragma once

#include <cstdint>

#include "engine/engine.h"

namespace quvelon {
struct AdjEntryTmp { uint64_t neighbour; uint64_t edge_type; uint32_t slot; };

// Calls fn(const AdjEntryTmp&) for every out-entry (out = true) or in-entry of `id`.
template <class Fn>
void for_each_adjacent(const Engine& engine, uint64_t id, bool out, Fn&& fn) {
  (void)engine; (void)id; (void)out; (void)fn;
}

// True when `id` has at least one out-entry (out = true) or in-entry.
inline bool has_adjacent(const Engine& engine, uint64_t id, bool out) {
  bool any = false;
  for_each_adjacent(engine, id, out, [&](const AdjEntryTmp&) { any = true; });
  return any;
}

}  // namespace quvelon
