// Memory trimming: give back the spare capacity that the node map, the
// collections and the field indexes keep after growing, and forget the slugs
// of unstored edge ends that nothing refers to any more. Every lookup answers
// the same afterwards.
#include "engine/engine.h"

namespace quvelon {

void Engine::trim_memory() {
  // The node map and the slug index are one structure (the slug index is a
  // flag on the slot), so shrinking one shrinks both.
  node_map_.shrink_to_fit();
  if (spatial_.empty())
    spatial_ = {};
  else
    spatial_.rehash(0);

  // Collections: squeeze dead entries out of the member lists (positions move,
  // so the slots learn theirs again), then fit every list and the map.
  for (CollectionEntry& c : collections_) {
    c.members.compact([&](uint64_t id, uint32_t pos) {
      if (NodeSlot* s = node_map_.find(id)) s->collection_pos = pos;
    });
    c.members.shrink_to_fit();
  }
  collections_.shrink_to_fit();
  if (collection_index_.empty())
    collection_index_ = {};
  else
    collection_index_.rehash(0);

  trim_field_indexes();

  // Remembered slugs that no edge or vector needs any more (their id is a
  // node now, or lost its last edge and vector).
  absl::erase_if(unstored_slugs_, [&](const auto& entry) {
    const uint64_t id = entry.first;
    if (node_by_id(id)) return true;
    const EdgeStore::AdjList* out = edge_store_.out_list(id);
    const EdgeStore::AdjList* in = edge_store_.in_list(id);
    if ((out && !out->empty()) || (in && !in->empty())) return false;
    for (const auto& [field, map] : vector_store_)
      if (map.contains(id)) return false;
    return true;
  });
}

}  // namespace quvelon
