// Node delete and the `remove` entry.
//
// A delete takes the node out of every in-memory structure keyed by its id. A
// node that the paged topology files hold (alone, or under an overlay record)
// gets a tombstone, so the files' version does not show through afterwards.
#include "engine/engine.h"
#include "util/json/value.h"
#include "util/seahash.h"

namespace quvelon {

void Engine::remove(std::string_view slug) {
  refuse_if_read_only();
  log_remove(slug);
  delete_node(slug);
  after_write();
}

void Engine::delete_node(std::string_view slug) {
  if (!listeners_.empty()) {
    note_changed_name(change_set_.slugs, slug);
    const size_t slash = slug.find('/');
    if (slash != std::string_view::npos) note_changed_name(change_set_.collections, slug.substr(0, slash));
  }
  const uint64_t id = id_of(slug);
  NodeSlot* s = node_map_.find(id);
  const bool paged = paged_topology_ && !paged_tombstones_.contains(id) &&
                     paged_topology_->lookup_id(id).has_value();
  if (!s && !paged) return;

  // What the removal needs of the record, copied before the record goes.
  std::string collection;
  PayloadLocation where;
  if (s) {
    collection = std::string(collection_text(s->collection));
    where = {s->payload_offset, s->payload_len};
  } else if (auto d = node_by_id(id)) {
    collection = std::string(d->collection);
    where = d->location();
  }
  if (paged) paged_tombstones_.insert(id);
  undecodable_.erase(id);

  if (s) {
    if (s->flags & NodeSlot::kListed) {
      CollectionEntry& c = collections_[s->collection];
      unlist_node(*s);
      if (c.members.empty()) c.named = false;
    }
    if (s->flags & NodeSlot::kHasSpatial) spatial_.erase(id);
    node_map_.erase(id);  // the slug index entry goes with the slot
  }

  if (!collection.empty()) {
    const uint64_t cid = seahash(collection);
    if (has_field_indexes(cid)) {
      const json::Value doc = decode_payload(where.offset, where.length).value_or(json::Value());
      upkeep_field_indexes_remove(id, cid, doc);
    }
  }
  edges_remove_node(id);
  spatial_grid_remove(id);
  vectors_remove_node(id);
  if (!replaying()) hnsw_remove_node(id);
  upkeep_bm25_indexes(id, nullptr);
  if (!gin_indexes_.empty() || gist_indexes_) upkeep_trigram_indexes(id, nullptr);
  if (!replaying()) upkeep_search_indexes(id, collection);
}

}  // namespace quvelon
