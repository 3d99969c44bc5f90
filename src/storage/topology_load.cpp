/*
 * Fills an engine from topology images: nodes first, then the edges of the forward lists. Both
 * passes derive node ids by hashing the slug, so an edge's endpoints get the same ids as the
 * stored nodes. Damage that open_topology_files finds stops the load by exception before the
 * engine is touched; after that, an unreadable slug or edge is passed over and the loop goes on.
 */
#include "storage/topology_load.h"

#include "engine/engine.h"
#include "storage/topology_format.h"
#include "storage/topology_view.h"
#include "util/json/value.h"
#include "util/seahash.h"
#include "util/utf8.h"

namespace quvelon {

namespace tf = topology_format;

void load_topology(Engine& engine, const TopologyImages& images) {
  const TopologyView view = open_topology_files(images);
  const std::string_view spatial = images.files[6];
  const std::string_view edgemeta = images.files[7];

  for (uint64_t i = 0; i < view.node_count; ++i) {
    const auto slug = topo_string_at(view.slugs, view.node_count, i);
    if (!slug) continue;
    const auto rec = topo_node_record(view, i);
    if (!rec) break;  // the record table ends early: the rest is damaged
    std::string_view collection;
    // kNone means no collection, and another index must exist in the name list; otherwise the node
    // is stored with an empty collection name.
    if (rec->collection_index != tf::kNone && rec->collection_index < view.collections.size())
      collection = view.collections[rec->collection_index];
    std::optional<SpatialMeta> meta;
    // Header and count take 24 bytes. With no spatial image at all, the metadata is worked out
    // from each node's decoded payload instead.
    if (spatial.size() >= 24) {
      meta = topo_spatial_record(spatial, rec->spatial_index);
    } else if (spatial.empty()) {
      if (const auto doc = engine.decode_payload(rec->payload_offset, rec->payload_len))
        meta = engine.spatial_meta_of(*doc);
    }
    engine.store_node_record(seahash(*slug), *slug, collection, meta,
                             PayloadLocation{rec->payload_offset, rec->payload_len}, true);
  }

  for (uint64_t j = 0; j < view.node_count; ++j) {
    const auto from = topo_string_at(view.slugs, view.node_count, j);
    if (!from) continue;
    const auto entries = topo_decode_adjacency(view.adj_fwd, j, view.node_count);
    if (!entries) continue;
    for (const TopoAdjEntry& e : *entries) {
      // Node indexes are running sums of stored deltas and can be any number, so they are tested
      // here before use.
      if (e.node_index >= view.node_count || e.type_number >= view.edge_types.size()) continue;
      const auto to = topo_string_at(view.slugs, view.node_count, e.node_index);
      if (!to) continue;
      const std::string& type = view.edge_types[e.type_number];
      if (edgemeta.size() >= 24 && e.meta_record != tf::kNone) {
        // Metadata that cannot be found or is not UTF-8 falls through, and the edge is added
        // without it.
        if (const auto text = topo_edge_meta(edgemeta, e.meta_record); text && utf8_valid(*text)) {
          try {
            engine.insert_edge(*from, *to, type, *text);
          } catch (const std::exception&) {
            // metadata the store refuses (not JSON): the edge is not loaded
          }
          continue;
        }
      }
      if (!engine.listeners.empty()) note_changed_name(engine.change_set.edge_types, type);
      engine.edge_store.add_edge(seahash(*from), seahash(*to), seahash(type), type);
    }
  }
}

void load_topology_files(Engine& engine, const std::filesystem::path& dir) {
  const TopologyImages images = read_topology_images(dir);
  load_topology(engine, images);
}

}  // namespace quvelon
