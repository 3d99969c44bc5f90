// The state of an engine as its readers see it, as text: every node with its
// stored text and outgoing edges, every stored vector, the edge count. Tests
// compare it before and after a write, a replay or a reopen.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "util/json/value.h"

namespace quvelon {

inline std::string state_of(const Engine& e) {
  std::vector<std::string> lines;
  for (uint64_t id : e.all_node_ids()) {
    const auto node = e.node_by_id(id);
    if (!node) continue;
    const std::string slug(node->slug);
    lines.push_back("node " + slug + " " + e.get(slug).value_or("?"));
    for (const EdgeRow& r : e.edges_from(slug)) {
      lines.push_back("edge " + r.from_slug.value_or("?") + " " + r.to_slug.value_or("?") + " " +
                      r.edge_type.value_or("?") + " " +
                      (r.meta ? payload_value_to_json(*r.meta) : std::string("-")));
    }
  }
  for (const auto& [field, map] : e.vector_store()) {
    for (const auto& [id, v] : map) {
      std::string line = "vec " + field + " " + std::to_string(id);
      for (float f : v) line += " " + std::to_string(f);
      lines.push_back(line);
    }
  }
  lines.push_back("edges " + std::to_string(e.edge_count()));
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

}  // namespace quvelon
