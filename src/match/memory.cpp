/*
 * Adds up the heap blocks behind JSON values, bound rows and partial paths. The counts nest: a
 * container's block already includes its elements' own objects, so the recursion adds only what
 * each element owns beyond itself. Capacities come from the containers, block rounding from the
 * helpers in the header.
 */
#include "match/memory.h"

namespace quvelon {

size_t json_heap_bytes(const JsonValue& value) noexcept {
  switch (value.kind()) {
    case json::Kind::String:
      return string_heap_bytes(value.as_string());
    case json::Kind::Array: {
      const json::Array& a = value.as_array();
      size_t bytes = vector_heap_bytes(a);
      for (const JsonValue& v : a) bytes += json_heap_bytes(v);
      return bytes;
    }
    case json::Kind::Object: {
      const json::Object& o = value.as_object();
      size_t bytes = vector_heap_bytes(o);
      for (const auto& [key, v] : o) bytes += string_heap_bytes(key) + json_heap_bytes(v);
      return bytes;
    }
    // The other kinds add no block of their own to the count.
    default:
      return 0;
  }
}

size_t row_heap_bytes(const BoundRow& row) noexcept {
  // An absl table: one slot and one control byte per capacity entry, in one block.
  size_t bytes = row.capacity() == 0
                     ? 0
                     : heap_block_bytes(row.capacity() * (sizeof(BoundRow::value_type) + 1) + 16);
  for (const auto& [name, value] : row) bytes += string_heap_bytes(name) + json_heap_bytes(value);
  return bytes;
}

size_t path_bytes(const PartialPath& path) noexcept {
  size_t bytes = sizeof(PartialPath) + vector_heap_bytes(path.node_ids) +
                 vector_heap_bytes(path.slugs) + vector_heap_bytes(path.end_positions) +
                 vector_heap_bytes(path.hop_edges) + vector_heap_bytes(path.step_edges);
  for (const std::string& s : path.slugs) bytes += string_heap_bytes(s);
  return bytes;
}

size_t paths_bytes(const std::vector<PartialPath>& paths) noexcept {
  // The list's block holds the path objects themselves; each path adds its own blocks.
  size_t bytes = vector_heap_bytes(paths);
  // The subtraction cannot wrap, since path_bytes starts from sizeof(PartialPath); without it each
  // path object would be counted twice.
  for (const PartialPath& p : paths) bytes += path_bytes(p) - sizeof(PartialPath);
  return bytes;
}

}  // namespace quvelon
