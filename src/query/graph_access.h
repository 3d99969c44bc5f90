// How the traversal steps read adjacency: the out- or in-entries of one node.
//
// The engine's edge reads are not in this build yet, so every traversal refuses to run
// rather than answer as if the graph had no edges.
#pragma once

#include <cstdint>

#include "engine/engine.h"
#include "engine/error.h"

namespace quvelon {

struct AdjEntry {
  uint64_t neighbour = 0;
  uint64_t edge_type = 0;
  uint32_t slot = 0;
};

template <class Fn>
void for_each_adjacent(const Engine&, uint64_t, bool, Fn&&) {
  throw EngineError::invalid_value("graph traversal steps are not supported yet");
}

inline bool has_adjacent(const Engine& engine, uint64_t id, bool out) {
  for_each_adjacent(engine, id, out, [](const AdjEntry&) {});
  return false;
}

}  // namespace quvelon
