// Writers of the snapshot records: straight into one growing buffer, no
// document tree, members in declaration order, absent optionals left out.
#include "records/snapshot.h"

#include <algorithm>

#include "util/json/writer.h"

namespace quvelon {

namespace {

void write_id_list(std::string& out, const std::vector<uint64_t>& ids) {
  out.push_back('[');
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out.push_back(',');
    json::write_u64(out, ids[i]);
  }
  out.push_back(']');
}

template <typename T, typename F>
void write_list(std::string& out, const std::vector<T>& list, F&& write_one) {
  out.push_back('[');
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out.push_back(',');
    write_one(out, list[i]);
  }
  out.push_back(']');
}

}  // namespace

void serialize_spatial_meta(std::string& out, const SpatialMeta& m) {
  out.append("{\"centroid_lat\":");
  json::write_f64(out, m.centroid_lat);
  out.append(",\"centroid_lon\":");
  json::write_f64(out, m.centroid_lon);
  out.append(",\"bbox_min_lat\":");
  json::write_f64(out, m.bbox_min_lat);
  out.append(",\"bbox_min_lon\":");
  json::write_f64(out, m.bbox_min_lon);
  out.append(",\"bbox_max_lat\":");
  json::write_f64(out, m.bbox_max_lat);
  out.append(",\"bbox_max_lon\":");
  json::write_f64(out, m.bbox_max_lon);
  out.push_back('}');
}

void serialize_snap_node(std::string& out, const SnapNode& n) {
  out.append("{\"slug\":");
  json::write_string(out, n.slug);
  if (n.payload) {
    out.append(",\"payload\":");
    json::write(out, *n.payload);
  }
  if (n.payload_offset) {
    out.append(",\"payload_offset\":");
    json::write_u64(out, *n.payload_offset);
  }
  if (n.payload_len) {
    out.append(",\"payload_len\":");
    json::write_u64(out, *n.payload_len);
  }
  if (n.collection) {
    out.append(",\"collection\":");
    json::write_string(out, *n.collection);
  }
  if (n.spatial_meta) {
    out.append(",\"spatial_meta\":");
    serialize_spatial_meta(out, *n.spatial_meta);
  }
  out.push_back('}');
}

void serialize_snap_edge(std::string& out, const SnapEdge& e) {
  out.append("{\"from\":");
  json::write_string(out, e.from);
  out.append(",\"to\":");
  json::write_string(out, e.to);
  out.append(",\"edge_type\":");
  json::write_string(out, e.edge_type);
  if (e.meta) {
    out.append(",\"meta\":");
    json::write(out, *e.meta);
  }
  out.push_back('}');
}

void serialize_snap_vector(std::string& out, const SnapVector& v) {
  out.append("{\"slug\":");
  json::write_string(out, v.slug);
  out.append(",\"field\":");
  json::write_string(out, v.field);
  out.append(",\"data\":[");
  for (size_t i = 0; i < v.data.size(); ++i) {
    if (i) out.push_back(',');
    json::write_f32(out, v.data[i]);
  }
  out.append("]}");
}

void serialize_snap_hnsw(std::string& out, const SnapHnsw& h) {
  out.append("{\"field\":");
  json::write_string(out, h.field);
  out.append(",\"version\":");
  json::write_u64(out, h.version);
  out.append(",\"m\":");
  json::write_u64(out, h.m);
  out.append(",\"ef_construction\":");
  json::write_u64(out, h.ef_construction);
  out.append(",\"metric\":");
  json::write_string(out, metric_name(h.metric));
  const HnswGraph& g = h.graph;
  out.append(",\"graph\":{\"m\":");
  json::write_u64(out, g.m);
  out.append(",\"m_max0\":");
  json::write_u64(out, g.m_max0);
  out.append(",\"level_mult\":");
  json::write_f64(out, g.level_mult);
  out.append(",\"nodes\":{");
  // In ascending id order: the same graph writes the same bytes in every process.
  const HnswNodes nodes = g.nodes();
  std::vector<uint64_t> ids;
  ids.reserve(nodes.size());
  for (const auto& [id, levels] : nodes) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  bool first = true;
  for (const uint64_t id : ids) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('"');
    json::write_u64(out, id);
    out.append("\":");
    write_list(out, nodes.at(id), write_id_list);
  }
  out.append("},\"entry_point\":");
  if (g.entry_point) {
    out.push_back('[');
    json::write_u64(out, g.entry_point->first);
    out.push_back(',');
    json::write_u64(out, g.entry_point->second);
    out.push_back(']');
  } else {
    json::write_null(out);
  }
  out.append("}}");
}

void serialize_btree_key(std::string& out, const BtreeKey& k) {
  switch (k.kind()) {
    case BtreeKey::Kind::Null:
      out.append("\"Null\"");
      return;
    case BtreeKey::Kind::Bool:
      out.append("{\"Bool\":");
      json::write_bool(out, std::get<bool>(k.v));
      break;
    case BtreeKey::Kind::Number:
      out.append("{\"Number\":");
      json::write_f64(out, std::get<double>(k.v));
      break;
    case BtreeKey::Kind::Str:
      out.append("{\"Str\":");
      json::write_string(out, std::get<std::string>(k.v));
      break;
  }
  out.push_back('}');
}

void serialize_snap_btree(std::string& out, const SnapBtree& b) {
  out.append("{\"collection_hash\":");
  json::write_u64(out, b.collection_hash);
  out.append(",\"field\":");
  json::write_string(out, b.field);
  out.append(",\"entries\":[");
  for (size_t i = 0; i < b.entries.size(); ++i) {
    if (i) out.push_back(',');
    out.push_back('[');
    serialize_btree_key(out, b.entries[i].first);
    out.push_back(',');
    write_id_list(out, b.entries[i].second);
    out.push_back(']');
  }
  out.append("]}");
}

void serialize_snapshot(std::string& out, const Snapshot& s) {
  out.append("{\"version\":");
  json::write_u64(out, s.version);
  out.append(",\"is_disk_backed\":");
  json::write_bool(out, s.is_disk_backed);
  out.append(",\"has_vector_files\":");
  json::write_bool(out, s.has_vector_files);
  out.append(",\"topology_in_files\":");
  json::write_bool(out, s.topology_in_files);
  out.append(",\"nodes\":");
  write_list(out, s.nodes, serialize_snap_node);
  out.append(",\"edges\":");
  write_list(out, s.edges, serialize_snap_edge);
  if (s.schemas) {
    out.append(",\"schemas\":");
    write_list(out, *s.schemas, serialize_table_schema);
  }
  if (s.vectors) {
    out.append(",\"vectors\":");
    write_list(out, *s.vectors, serialize_snap_vector);
  }
  if (s.hnsw_indexes) {
    out.append(",\"hnsw_indexes\":");
    write_list(out, *s.hnsw_indexes, serialize_snap_hnsw);
  }
  if (s.btree_indexes) {
    out.append(",\"btree_indexes\":");
    write_list(out, *s.btree_indexes, serialize_snap_btree);
  }
  out.push_back('}');
}

void serialize_segment(std::string& out, const Segment& g) {
  out.append("{\"name\":");
  json::write_string(out, g.name);
  out.append(",\"size\":");
  json::write_u64(out, g.size);
  out.append(",\"crc32\":");
  json::write_u64(out, g.crc32);
  out.push_back('}');
}

void serialize_manifest(std::string& out, const Manifest& m) {
  out.append("{\"version\":");
  json::write_u64(out, m.version);
  out.append(",\"generation\":");
  json::write_u64(out, m.generation);
  out.append(",\"segments\":");
  write_list(out, m.segments, serialize_segment);
  out.append(",\"created_unix\":");
  json::write_u64(out, m.created_unix);
  out.push_back('}');
}

std::string serialize_snapshot(const Snapshot& s) {
  std::string out;
  out.reserve(128);
  serialize_snapshot(out, s);
  return out;
}

}  // namespace quvelon
