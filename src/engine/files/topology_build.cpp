#include "engine/files/topology_build.h"

#include <algorithm>
#include <cstdio>

#include "engine/engine.h"
#include "storage/topology_format.h"
#include "util/coding.h"
#include "util/durable_file.h"
#include "util/json/value.h"
#include "util/seahash.h"

namespace quvelon {

namespace tf = topology_format;

TopologyImages build_topology_images(const Engine& engine,
                                     const absl::flat_hash_map<uint64_t, PayloadLocation>* relocated) {
  struct Row {
    uint64_t id;
    std::string_view slug;
    std::string_view collection;
    std::optional<SpatialMeta> spatial;
    uint64_t offset;
    uint32_t length;
    uint32_t place;  // in the engine's node order
  };
  // Node indexes follow the node ids, so that a reader finds a node by a
  // binary search over nodes.bin. Each record keeps the node's place in the
  // engine's node order, so that a database loaded from these files lists its
  // nodes as the engine that wrote them did.
  std::vector<Row> rows;
  rows.reserve(engine.node_count());
  engine.for_each_node([&](uint64_t id, const NodeData& d) {
    PayloadLocation where{d.payload_offset, d.payload_len};
    if (relocated) {
      const auto it = relocated->find(id);
      where = it != relocated->end() ? it->second : PayloadLocation{0, 0};
    }
    rows.push_back({id, d.slug, d.collection, d.spatial_meta, where.offset, where.length,
                    static_cast<uint32_t>(rows.size())});
  });
  // The node map numbers its slots with 32 bits, so every place fits.
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.id < b.id; });
  absl::flat_hash_map<uint64_t, uint64_t> index_of;
  index_of.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) index_of[rows[i].id] = i;

  TopologyImages img;
  const uint64_t n = rows.size();

  // nodes.bin and spatial.bin
  InternTable collections;
  std::string& nodes = img.files[0];
  std::string& spatial = img.files[6];
  write_topology_header(nodes, tf::kNodesMagic);
  put_u64(nodes, n);
  write_topology_header(spatial, tf::kSpatialMagic);
  put_u64(spatial, 0);
  uint64_t spatial_count = 0;
  std::vector<uint32_t> collection_of(rows.size(), tf::kNone);
  for (const Row& r : rows) {
    uint32_t coll = tf::kNone;
    if (!r.collection.empty()) coll = intern_string(collections, r.collection);
    collection_of[&r - rows.data()] = coll;
    uint32_t sp = tf::kNone;
    if (r.spatial) {
      sp = static_cast<uint32_t>(spatial_count++);
      for (const double v : {r.spatial->centroid_lat, r.spatial->centroid_lon, r.spatial->bbox_min_lat,
                             r.spatial->bbox_min_lon, r.spatial->bbox_max_lat, r.spatial->bbox_max_lon})
        put_f64(spatial, v);
    }
    put_u64(nodes, r.id);
    put_u64(nodes, r.offset);
    put_u32(nodes, r.length);
    put_u32(nodes, coll);
    put_u32(nodes, sp);
    put_u32(nodes, r.place);
  }
  {
    std::string count;
    put_u64(count, spatial_count);
    spatial.replace(16, 8, count);
  }

  // Members of each collection in the collection's own order (the order a scan of it
  // lists them), then any row of the collection that list lacks, in node order.
  std::vector<std::vector<uint64_t>> members(collections.list.size());
  {
    std::vector<bool> placed(rows.size(), false);
    for (size_t c = 0; c < members.size(); ++c) {
      engine.collection_node_ids(seahash(collections.list[c])).for_each([&](uint64_t id) {
        const auto at = index_of.find(id);
        if (at == index_of.end() || collection_of[at->second] != c || placed[at->second]) return;
        placed[at->second] = true;
        members[c].push_back(at->second);
      });
    }
    for (size_t i = 0; i < rows.size(); ++i)
      if (collection_of[i] != tf::kNone && !placed[i]) members[collection_of[i]].push_back(i);
  }

  // Edges of stored nodes: each node's out-list and in-list in the engine's list
  // order, so that a walk over the loaded files meets the edges as the engine that
  // wrote them did. Sources are walked in the engine's node order (not the lists'
  // hash order), so type numbers and metadata records come out the same in every
  // process.
  InternTable types;
  std::vector<std::string> metas;
  absl::flat_hash_map<uint32_t, uint32_t> meta_of_slot;  // in-memory slot -> record
  std::vector<std::vector<TopoAdjOut>> fwd(n), rev(n);
  for (const uint64_t from : engine.memory_edge_sources()) {
    const auto src = index_of.find(from);
    if (src == index_of.end()) continue;
    for (const AdjEntry& e : *engine.edge_store().out_list(from)) {
      const auto dst = index_of.find(e.neighbour);
      if (dst == index_of.end()) continue;
      const std::string* name = engine.edge_store().type_name(e.edge_type);
      const uint32_t type = intern_string(types, name ? *name : hex16(e.edge_type));
      uint32_t meta = tf::kNone;
      if (const auto attrs = engine.edge_attributes(e); attrs && attrs->is_object() && attrs->size() > 0) {
        meta = static_cast<uint32_t>(metas.size());
        metas.push_back(payload_value_to_json(*attrs));
        if (e.slot != kNoMetaSlot) meta_of_slot.emplace(e.slot, meta);
      }
      fwd[src->second].push_back({dst->second, type, meta});
    }
  }
  for (size_t t = 0; t < rows.size(); ++t) {
    const EdgeStore::AdjList* in = engine.edge_store().in_list(rows[t].id);
    if (in == nullptr) continue;
    for (const AdjEntry& e : *in) {
      const auto src = index_of.find(e.neighbour);
      if (src == index_of.end()) continue;
      const std::string* name = engine.edge_store().type_name(e.edge_type);
      const uint32_t type = intern_string(types, name ? *name : hex16(e.edge_type));
      uint32_t meta = tf::kNone;
      if (e.slot != kNoMetaSlot) {
        if (const auto m = meta_of_slot.find(e.slot); m != meta_of_slot.end()) meta = m->second;
      }
      rev[t].push_back({src->second, type, meta});
    }
  }

  img.files[7] = offset_table_file(tf::kEdgeMetaMagic, metas);
  img.files[1] = encode_adjacency_file(tf::kAdjFwdMagic, fwd);
  img.files[2] = encode_adjacency_file(tf::kAdjRevMagic, rev);

  std::string& idx = img.files[3];
  write_topology_header(idx, tf::kIdxMagic);
  put_u64(idx, n);
  {
    std::vector<std::pair<uint64_t, uint64_t>> by_id;
    by_id.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) by_id.emplace_back(rows[i].id, i);
    std::sort(by_id.begin(), by_id.end());
    for (const auto& [id, i] : by_id) put_u64(idx, id), put_u64(idx, i);
  }

  std::string& slugs = img.files[4];
  write_topology_header(slugs, tf::kSlugsMagic);
  put_u64(slugs, n);
  uint64_t at = 8 * n + 32;
  for (const Row& r : rows) put_u64(slugs, at), at += r.slug.size();
  put_u64(slugs, at);
  for (const Row& r : rows) slugs += r.slug;

  std::vector<std::string> coll_records(collections.list.size());
  for (size_t c = 0; c < coll_records.size(); ++c) append_index_list(coll_records[c], members[c]);
  img.files[8] = offset_table_file(tf::kCollectionsMagic, coll_records);

  std::string& dict = img.files[5];
  write_topology_header(dict, tf::kDictMagic);
  append_names(dict, collections.list);
  append_names(dict, types.list);
  return img;
}

std::vector<std::pair<std::string, std::string>> topology_file_contents(
    const Engine& engine, const absl::flat_hash_map<uint64_t, PayloadLocation>* relocated) {
  TopologyImages img = build_topology_images(engine, relocated);
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(img.files.size() + 1);
  for (size_t i = 0; i < img.files.size(); ++i)
    out.emplace_back(std::string(tf::kFileNames[i]), std::move(img.files[i]));
  if (engine.spatial_grid()) {
    const SpatialGrid grid = SpatialGrid::build(engine.spatial_entries());
    std::string bytes;
    grid.write_to(bytes);
    out.emplace_back("spatialgrid.bin", std::move(bytes));
  }
  return out;
}

void write_topology_files(const Engine& engine, const std::filesystem::path& dir) {
  for (const auto& [name, bytes] : topology_file_contents(engine)) write_db_file(dir, name, bytes);
}

}  // namespace quvelon
