// Building the snapshot record from the engine, restoring it, and the index
// rebuilds that end an open.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <tuple>

#include "engine/engine.h"
#include "geo/geometry.h"
#include "records/snapshot.h"
#include "text_index/gin_file_format.h"
#include "util/json/value.h"
#include "util/seahash.h"

namespace quvelon {

namespace {

// An edge type hash with no recorded name: 16 lower-case hex digits.
std::string hash_text(uint64_t h) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return std::string(buf, 16);
}

bool all_finite(std::span<const float> v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

bool keys_finite(const BtreeIndex& index) {
  for (const auto& [key, ids] : index.entries) {
    if (key.kind() == BtreeKey::Kind::Number && !std::isfinite(std::get<double>(key.v))) return false;
  }
  return true;
}

}  // namespace

Snapshot Engine::build_snapshot(bool topology_in_files) const {
  Snapshot s;
  s.version = 3;
  s.is_disk_backed = topology_in_files;
  s.topology_in_files = topology_in_files;
  s.has_vector_files = false;

  if (!topology_in_files) {
    for_each_node([&](uint64_t, const NodeData& d) {
      std::optional<json::Value> doc = decode_payload(d.payload_offset, d.payload_len);
      if (!doc) return;  // unreadable payloads are left out
      SnapNode n;
      n.slug = std::string(d.slug);
      n.payload = std::move(doc);
      s.nodes.push_back(std::move(n));
    });
  }
  // Edges: all of them inline; with the topology in files, those the files
  // cannot hold (an end that is no stored node: a link may come before its
  // node is stored). An end whose slug is not known cannot be written. By
  // source in node order (then any other source by id), each source's edges
  // in list order, never in the out-lists' hash order: the same state writes
  // the same snapshot in every process.
  //
  // Each edge also records its place in both of its lists among the edges
  // written (every edge whose two ends have a slug), so that a load puts it
  // back between the edges the files give: an edge linked to a node before
  // the node was stored keeps its place among that node's later edges.
  // The n-th in-list entry of one (source, type, slot) is the n-th such edge.
  absl::flat_hash_map<uint64_t, absl::flat_hash_map<std::tuple<uint64_t, uint64_t, uint32_t>, std::vector<uint64_t>>>
      in_places;
  auto in_place = [&](uint64_t target, uint64_t source, const AdjEntry& out) -> std::optional<uint64_t> {
    auto [at, fresh] = in_places.try_emplace(target);
    if (fresh) {
      if (const EdgeStore::AdjList* in = edge_store_.in_list(target)) {
        uint64_t place = 0;
        for (const AdjEntry& e : *in) {
          if (!slug_for_id(e.neighbour)) continue;
          at->second[{e.neighbour, e.edge_type, e.slot}].push_back(place++);
        }
        // Taken from the back: the first place goes last.
        for (auto& [key, places] : at->second) std::reverse(places.begin(), places.end());
      }
    }
    const auto found = at->second.find({source, out.edge_type, out.slot});
    if (found == at->second.end() || found->second.empty()) return std::nullopt;
    const uint64_t place = found->second.back();
    found->second.pop_back();
    return place;
  };
  for (const uint64_t from : memory_edge_sources()) {
    const std::optional<std::string_view> src = slug_for_id(from);
    if (!src) continue;
    const bool src_stored = node_by_id(from).has_value();
    uint64_t out_place = 0;
    for (const AdjEntry& e : *edge_store_.out_list(from)) {
      const std::optional<std::string_view> dst = slug_for_id(e.neighbour);
      if (!dst) continue;
      const uint64_t out_at = out_place++;
      if (topology_in_files && src_stored && node_by_id(e.neighbour)) continue;
      SnapEdge se;
      se.from = std::string(*src);
      se.to = std::string(*dst);
      se.out_at = out_at;
      se.in_at = in_place(e.neighbour, from, e);
      const std::string* name = edge_store_.type_name(e.edge_type);
      se.edge_type = name ? *name : hash_text(e.edge_type);
      se.meta = edge_attributes(e);
      s.edges.push_back(std::move(se));
    }
  }

  std::vector<SnapVector> vectors;
  for (const auto& [field, map] : vector_store_) {
    for (const auto& [id, data] : map) {
      // A vector may be stored for a key that names no node (yet).
      const std::optional<std::string_view> slug = slug_for_id(id);
      // A non-finite component (from a log written before such vectors were
      // refused) has no JSON form that reads back; it is left out rather than
      // making the whole snapshot unreadable.
      if (!slug || !all_finite(data)) continue;
      vectors.push_back(SnapVector{std::string(*slug), field, std::vector<float>(data.begin(), data.end())});
    }
  }
  std::sort(vectors.begin(), vectors.end(), [](const SnapVector& a, const SnapVector& b) {
    return std::tie(a.field, a.slug) < std::tie(b.field, b.slug);
  });
  if (!vectors.empty()) s.vectors = std::move(vectors);

  if (!hnsw_graphs_.empty()) {
    s.hnsw_indexes.emplace();
    for (const auto& [field, graph] : hnsw_graphs_) {
      SnapHnsw h;
      h.field = field;
      h.version = 1;
      if (auto it = hnsw_params_.find(field); it != hnsw_params_.end()) {
        h.m = it->second.m;
        h.ef_construction = it->second.ef_construction;
      }
      if (auto it = hnsw_metrics_.find(field); it != hnsw_metrics_.end()) h.metric = it->second;
      h.graph = graph;
      s.hnsw_indexes->push_back(std::move(h));
    }
    std::sort(s.hnsw_indexes->begin(), s.hnsw_indexes->end(),
              [](const SnapHnsw& a, const SnapHnsw& b) { return a.field < b.field; });
  }

  if (topology_in_files && !field_indexes_.empty()) {
    s.btree_indexes.emplace();
    for (const auto& [key, index] : field_indexes_) {
      // A non-finite key would be written as null, which no reader takes; the
      // index is left out and the open builds it again from the payloads.
      if (!keys_finite(index)) continue;
      SnapBtree b;
      b.collection_hash = key.first;
      b.field = key.second;
      b.entries.reserve(index.entries.size());
      // Each list as the index holds it, in its collection's order, as in the
      // field index files and the topology files written beside this snapshot
      // (ties of an ORDER BY answered from it, pipeline/index_order.h).
      for (const auto& [k, ids] : index.entries) b.entries.emplace_back(k, ids);
      s.btree_indexes->push_back(std::move(b));
    }
    std::sort(s.btree_indexes->begin(), s.btree_indexes->end(),
              [](const SnapBtree& a, const SnapBtree& b) {
                return std::tie(a.collection_hash, a.field) < std::tie(b.collection_hash, b.field);
              });
  }

  s.schemas.emplace();
  for (const auto& [name, schema] : table_schemas_) s.schemas->push_back(schema);
  return s;
}

void Engine::restore_snapshot(Snapshot snapshot, bool inline_topology) {
  if (inline_topology) {
    for (SnapNode& n : snapshot.nodes) {
      if (snapshot.is_disk_backed) {
        if (!n.payload_offset || !n.payload_len) continue;
        const uint64_t end = payload_store_.end();
        if (payload_store_.kind() != PayloadStore::Kind::Remote &&
            (*n.payload_offset > end || end - *n.payload_offset < *n.payload_len)) {
          throw IoError(IoErrorKind::InvalidData,
                        "quvelon: snapshot.json is damaged: node `" + n.slug + "` points past the end of payloads.bin");
        }
        const std::string collection = n.collection.value_or(std::string());
        store_node_record(id_of(n.slug), n.slug, collection, n.spatial_meta,
                          PayloadLocation{*n.payload_offset, *n.payload_len}, true);
        continue;
      }
      if (!n.payload) continue;
      const std::string text = payload_value_to_json(*n.payload);
      try {
        put_node(n.slug, text, *n.payload, StampMode::Keep);
      } catch (const IoError&) {
        // refused nodes (not an object with _collection and _key, a hash
        // collision) are skipped
      } catch (const json::Error&) {
      }
    }
  }
  // With the topology in files, the record's edges are those the files could
  // not hold (an end that is no stored node). Each new edge is appended to
  // both its lists, then moved to the place it had when written, among the
  // edges the files gave (loaded, or paged).
  absl::flat_hash_map<uint64_t, std::vector<std::pair<size_t, uint64_t>>> out_moves, in_moves;
  auto list_size = [](const EdgeStore::AdjList* l) { return l ? l->size() : size_t{0}; };
  for (SnapEdge& e : snapshot.edges) {
    const uint64_t from = id_of(e.from), to = id_of(e.to);
    const size_t out_before = list_size(edge_store_.out_list(from));
    const size_t in_before = list_size(edge_store_.in_list(to));
    if (e.meta) {
      try {
        apply_insert_edge(e.from, e.to, e.edge_type, *e.meta);
      } catch (const IoError&) {
      } catch (const json::Error&) {
      }
    } else {
      apply_link(e.from, e.to, e.edge_type);
    }
    // A keyed edge may have updated an earlier one instead of adding one.
    if (list_size(edge_store_.out_list(from)) == out_before + 1 &&
        list_size(edge_store_.in_list(to)) == in_before + 1) {
      if (e.out_at) out_moves[from].emplace_back(out_before, *e.out_at);
      if (e.in_at) in_moves[to].emplace_back(in_before, *e.in_at);
    }
  }
  // Beside a paged view the files' edges stay in the files: the new edges
  // are placed among them.
  for (auto& [id, moves] : out_moves) {
    if (paged_topology_) edge_store_.place_among_paged(id, true, std::move(moves));
    else edge_store_.place_entries(id, true, std::move(moves));
  }
  for (auto& [id, moves] : in_moves) {
    if (paged_topology_) edge_store_.place_among_paged(id, false, std::move(moves));
    else edge_store_.place_entries(id, false, std::move(moves));
  }

  if (snapshot.schemas) {
    for (TableSchema& schema : *snapshot.schemas) {
      std::string name = schema.collection;
      table_schemas_.insert_or_assign(std::move(name), std::move(schema));
    }
  }

  if (snapshot.vectors && !snapshot.has_vector_files) {
    for (SnapVector& v : *snapshot.vectors) {
      const uint64_t id = id_of(v.slug);
      note_unstored_end(v.slug, id);
      store_vector(v.field, id, std::move(v.data));
    }
  }

  if (snapshot.hnsw_indexes) {
    for (SnapHnsw& h : *snapshot.hnsw_indexes) {
      if (h.version == 1) {
        hnsw_params_[h.field] = HnswParams{h.m, h.ef_construction};
        hnsw_metrics_[h.field] = h.metric;
        // The file holds the lists only; the vectors come from the store.
        if (const auto vs = vector_store_.find(field_key(h.field)); vs != vector_store_.end())
          h.graph.attach_vectors(vs->second);
        set_hnsw_graph(h.field, std::move(h.graph));
      } else {
        (void)hnsw_build(h.field, h.m, h.ef_construction, h.metric);
      }
    }
  }

  // Field indexes carried by the snapshot; entries sorted stably, the later of
  // two equal keys winning.
  absl::flat_hash_set<std::pair<uint64_t, std::string>> restored;
  if (snapshot.btree_indexes) {
    for (SnapBtree& b : *snapshot.btree_indexes) {
      std::stable_sort(b.entries.begin(), b.entries.end(),
                       [](const auto& x, const auto& y) { return btree_key_less(x.first, y.first); });
      BtreeIndex index;
      for (auto& [key, ids] : b.entries) index.entries.insert_or_assign(std::move(key), std::move(ids));
      field_indexes_.insert_or_assign(std::make_pair(b.collection_hash, b.field), std::move(index));
      restored.emplace(b.collection_hash, std::move(b.field));
    }
  }

  // Indexes the schemas declare that the snapshot did not provide. A btree
  // index is built unless the snapshot carried that very index (and its
  // build version is current): an index left out of the snapshot (see
  // build_snapshot) must not stay missing.
  auto version_is = [](const TableSchema& s, const std::string& kind, const std::string& field, uint32_t v) {
    auto it = s.indexes.build_versions.find(kind + ":" + field);
    return it != s.indexes.build_versions.end() && it->second == v;
  };
  std::vector<std::pair<std::string, std::string>> btrees;
  std::vector<std::string> bm25, gin;
  for (const auto& [name, schema] : table_schemas_) {
    const uint64_t hash = node_id(schema.collection);
    for (const std::string& f : schema.indexes.range) {
      if (version_is(schema, "btree", f, kBtreeBuildVersion) && restored.contains(std::make_pair(hash, f)))
        continue;
      btrees.emplace_back(schema.collection, f);
    }
    // Hash indexes record no build version: one the snapshot lacks is built.
    for (const std::string& f : schema.indexes.hash) {
      if (restored.contains(std::make_pair(hash, f))) continue;
      if (std::find(btrees.begin(), btrees.end(), std::make_pair(schema.collection, f)) == btrees.end())
        btrees.emplace_back(schema.collection, f);
    }
    for (const std::string& f : schema.indexes.bm25) {
      if (version_is(schema, "bm25", f, kBm25BuildVersion)) continue;
      if (std::find(bm25.begin(), bm25.end(), f) == bm25.end()) bm25.push_back(f);
    }
    for (const std::string& f : schema.indexes.fulltext) {
      if (version_is(schema, "gin", f, kGinBuildVersion)) continue;
      if (std::find(gin.begin(), gin.end(), f) == gin.end()) gin.push_back(f);
    }
  }
  for (const auto& [collection, field] : btrees) create_btree_index(collection, field);
  for (const std::string& f : bm25) create_bm25_index(f);
  for (const std::string& f : gin) create_gin_index(f);
}

void Engine::rebuild_spatial_grid() {
  std::vector<std::pair<uint64_t, SpatialMeta>> metas = spatial_entries();
  std::vector<std::pair<uint64_t, std::vector<geo::Ring>>> rings;
  if (!paged_topology_) {
    for (const auto& [id, m] : metas) {
      // Point geometries have no rings: no payload decode for them. A NaN
      // compares unequal and counts as an extent.
      if (m.bbox_min_lat == m.bbox_max_lat && m.bbox_min_lon == m.bbox_max_lon) continue;
      const std::optional<PayloadLocation> where = payload_location(id);
      if (!where) continue;
      const std::optional<json::Value> doc = decode_payload(where->offset, where->length);
      if (!doc) continue;
      // The same geometry the node's summary came from (its "geometry"
      // member or first geometry-shaped member).
      std::vector<geo::Ring> r = geo::document_polygon_rings(*doc);
      if (!r.empty()) rings.emplace_back(id, std::move(r));
    }
  }
  SpatialGrid grid = SpatialGrid::build(metas);
  for (auto& [id, r] : rings) grid.polygons[id] = std::move(r);
  spatial_grid_ = std::move(grid);
}

void Engine::rebuild_bm25_indexes() {
  std::vector<std::string> fields;
  for (const auto& [name, schema] : table_schemas_) {
    for (const std::string& f : schema.indexes.bm25)
      if (std::find(fields.begin(), fields.end(), f) == fields.end()) fields.push_back(f);
  }
  for (const std::string& f : fields) create_bm25_index(f);
}

void Engine::rebuild_hnsw_indexes(bool missing_only) {
  std::vector<std::string> fields;
  for (const auto& [name, schema] : table_schemas_) {
    for (const std::string& f : schema.indexes.vector)
      if (std::find(fields.begin(), fields.end(), f) == fields.end()) fields.push_back(f);
  }
  for (const std::string& f : fields) {
    if (missing_only && hnsw_graphs_.contains(f)) continue;
    HnswParams p;
    if (auto it = hnsw_params_.find(f); it != hnsw_params_.end()) p = it->second;
    Metric metric = Metric::Cosine;
    if (auto it = hnsw_metrics_.find(f); it != hnsw_metrics_.end()) metric = it->second;
    (void)hnsw_build(f, p.m, p.ef_construction, metric);  // a field without vectors is skipped
  }
}

}  // namespace quvelon
