// Readers of the snapshot and manifest records, on the shared record reader:
// each record declares its fields and modes; the rules and messages are
// util/json/record.h's.
#include "records/snapshot.h"
#include "util/json/record.h"

namespace quvelon {

namespace {

using json::FieldMode;
using json::FieldSpec;
using json::Reader;
using json::VariantShape;
using json::VariantSpec;

// The position of a field in this table is the index that read_record hands to the callback in
// read_snapshot, and that switch works with bare numbers. Adding or moving a row therefore means
// renumbering its cases. The same bond holds between the other field tables and their readers.
constexpr FieldSpec kSnapshotFields[] = {
    {"version"},
    {"is_disk_backed", FieldMode::Defaulted},
    {"has_vector_files", FieldMode::Defaulted},
    {"topology_in_files", FieldMode::Defaulted},
    {"nodes"},
    {"edges"},
    {"schemas", FieldMode::Optional},
    {"vectors", FieldMode::Optional},
    {"hnsw_indexes", FieldMode::Optional},
    {"btree_indexes", FieldMode::Optional},
    {"gin_indexes", FieldMode::Defaulted}};

constexpr FieldSpec kNodeFields[] = {{"slug"},
                                     {"payload", FieldMode::Optional},
                                     {"payload_offset", FieldMode::Optional},
                                     {"payload_len", FieldMode::Optional},
                                     {"collection", FieldMode::Optional},
                                     {"spatial_meta", FieldMode::Optional}};

constexpr FieldSpec kEdgeFields[] = {{"from"}, {"to"}, {"edge_type"}, {"meta", FieldMode::Optional}};

// Must keep the order of the slots array in read_spatial_meta, which is indexed by position: index
// 2 is bbox_min_lat in both. All six values are doubles, so a swapped pair would still compile and
// read.
constexpr FieldSpec kSpatialFields[] = {{"centroid_lat"}, {"centroid_lon"}, {"bbox_min_lat"},
                                        {"bbox_min_lon"}, {"bbox_max_lat"}, {"bbox_max_lon"}};

constexpr FieldSpec kVectorFields[] = {{"slug"}, {"field"}, {"data"}};

// A field whose case does not run keeps the value that SnapHnsw's own construction gave it, so the
// defaults of version, m, ef_construction and metric live in that type and not here.
constexpr FieldSpec kHnswFields[] = {{"field"},
                                     {"version", FieldMode::Defaulted},
                                     {"m", FieldMode::Defaulted},
                                     {"ef_construction", FieldMode::Defaulted},
                                     {"metric", FieldMode::Defaulted},
                                     {"graph"}};

constexpr FieldSpec kGraphFields[] = {
    {"m"}, {"m_max0"}, {"level_mult"}, {"nodes"}, {"entry_point", FieldMode::Optional}};

constexpr FieldSpec kBtreeFields[] = {{"collection_hash"}, {"field"}, {"entries"}};

constexpr FieldSpec kManifestFields[] = {{"version"}, {"generation"}, {"segments"}, {"created_unix"}};
constexpr FieldSpec kSegmentFields[] = {{"name"}, {"size"}, {"crc32"}};

// Declaration order of `Metric` (plan/metric.h).
constexpr VariantSpec kMetrics[] = {{"Cosine"}, {"L2"}, {"Dot"}, {"L1"}};

// read_btree_key casts the position in this table to BtreeKey::Kind, so the rows must follow the
// order of that enum. Null carries no value; the other three wrap exactly one.
constexpr VariantSpec kBtreeKeys[] = {{"Null"},
                                      {"Bool", VariantShape::Newtype},
                                      {"Number", VariantShape::Newtype},
                                      {"Str", VariantShape::Newtype}};

// An optional JSON value: `null` is absent, not a JSON null.
std::optional<json::Value> read_optional_value(Reader& r) {
  if (r.read_null()) return std::nullopt;
  return r.read_value();
}

// Ids are kept in file order, duplicates included, and an empty array gives an empty vector. Both
// the neighbour lists of the HNSW graph and the id lists of B-tree entries come through here.
std::vector<uint64_t> read_id_list(Reader& r) {
  std::vector<uint64_t> ids;
  json::read_seq(r, [&](Reader& e) { ids.push_back(e.read_u64()); });
  return ids;
}

// An optional list: `null` is absent, an array the list of its elements.
template <typename T, typename F>
std::optional<std::vector<T>> read_optional_list(Reader& r, F&& read_one) {
  // An empty array still yields an engaged optional with no elements, so a caller can tell
  // "present but empty" from null.
  if (r.read_null()) return std::nullopt;
  std::vector<T> out;
  json::read_seq(r, [&](Reader& e) { out.push_back(read_one(e)); });
  return out;
}

}  // namespace

SpatialMeta read_spatial_meta(Reader& r) {
  SpatialMeta m;
  // The pointers refer to the local m, which outlives the read_record call that writes through
  // them.
  double* slots[] = {&m.centroid_lat, &m.centroid_lon, &m.bbox_min_lat,
                     &m.bbox_min_lon, &m.bbox_max_lat, &m.bbox_max_lon};
  json::read_record(r, "struct SpatialMeta", kSpatialFields,
                    [&](Reader& v, size_t i) { *slots[i] = v.read_f64(); });
  return m;
}

SnapNode read_snap_node(Reader& r) {
  SnapNode n;
  json::read_record(r, "struct SnapNode", kNodeFields, [&](Reader& v, size_t i) {
    switch (i) {
      case 0: n.slug = v.read_string(); break;
      // The null test sits inside read_optional_value here; the cases below make it themselves, so
      // that a null leaves the member as it was constructed instead of reaching a typed read.
      case 1: n.payload = read_optional_value(v); break;
      case 2: if (!v.read_null()) n.payload_offset = v.read_u64(); break;
      // The length is read as 32 bits while the offset above takes 64, so one payload is limited
      // to the u32 range.
      case 3: if (!v.read_null()) n.payload_len = v.read_u32(); break;
      case 4: if (!v.read_null()) n.collection = v.read_string(); break;
      case 5: if (!v.read_null()) n.spatial_meta = read_spatial_meta(v); break;
    }
  });
  return n;
}

SnapEdge read_snap_edge(Reader& r) {
  SnapEdge e;
  json::read_record(r, "struct SnapEdge", kEdgeFields, [&](Reader& v, size_t i) {
    switch (i) {
      // Both ends are plain strings. Nothing here checks that they match a node of the snapshot.
      case 0: e.from = v.read_string(); break;
      case 1: e.to = v.read_string(); break;
      case 2: e.edge_type = v.read_string(); break;
      case 3: e.meta = read_optional_value(v); break;
    }
  });
  return e;
}

SnapVector read_snap_vector(Reader& r) {
  SnapVector sv;
  json::read_record(r, "struct SnapVector", kVectorFields, [&](Reader& v, size_t i) {
    switch (i) {
      case 0: sv.slug = v.read_string(); break;
      case 1: sv.field = v.read_string(); break;
      // Components are appended one by one as 32-bit floats; the number of them is not compared
      // with any other vector or index.
      case 2: json::read_seq(v, [&](Reader& e) { sv.data.push_back(e.read_f32()); }); break;
    }
  });
  return sv;
}

HnswGraph read_hnsw_graph(Reader& r) {
  HnswGraph g;
  // Nodes are gathered here first and given to HnswGraph::from_nodes only after the whole record
  // is read, because JSON members can come in any order and m or entry_point may follow nodes.
  // Until then g merely holds the scalar fields.
  HnswNodes nodes;
  json::read_record(r, "struct HnswGraph", kGraphFields, [&](Reader& v, size_t i) {
    switch (i) {
      case 0: g.m = v.read_usize(); break;
      case 1: g.m_max0 = v.read_usize(); break;
      case 2: g.level_mult = v.read_f64(); break;
      case 3:
        // Each value is a list of levels and each level a list of ids. For example, key 7 with
        // [[1,2],[3]] gives nodes[7] two levels, the first holding 1 and 2.
        json::read_int_map(v, [&](Reader& e, uint64_t id) {
          HnswLevels levels;
          json::read_seq(e, [&](Reader& l) { levels.push_back(read_id_list(l)); });
          nodes[id] = std::move(levels);  // a repeated key replaces
        });
        break;
      case 4:
        if (v.read_null()) break;
        // The pair must exist before the tuple callback runs, since it assigns through
        // entry_point-> and an empty optional may not be dereferenced. The input [12,3] gives
        // first 12 and second 3; a null has already left the switch with no entry point.
        g.entry_point.emplace();
        json::read_tuple(v, "a tuple of size 2", "a tuple of size 2", 2, [&](Reader& e, size_t k) {
          if (k == 0) g.entry_point->first = e.read_u64();
          else g.entry_point->second = e.read_usize();
        });
        break;
    }
  });
  return HnswGraph::from_nodes(g.m, g.m_max0, g.level_mult, nodes, g.entry_point);
}

SnapHnsw read_snap_hnsw(Reader& r) {
  SnapHnsw h;
  json::read_record(r, "struct SnapHnsw", kHnswFields, [&](Reader& v, size_t i) {
    switch (i) {
      case 0: h.field = v.read_string(); break;
      case 1: h.version = v.read_u32(); break;
      case 2: h.m = v.read_usize(); break;
      case 3: h.ef_construction = v.read_usize(); break;
      // read_enum returns the matched row of kMetrics, so "L2" gives 1 and the cast makes it the
      // second Metric. The callback is empty because no metric carries a value.
      case 4: h.metric = static_cast<Metric>(json::read_enum(v, kMetrics, [](Reader&, size_t) {})); break;
      case 5: h.graph = read_hnsw_graph(v); break;
    }
  });
  return h;
}

// The match is exact and case-sensitive, and the result is the numeric BtreeKey::Kind: "Number"
// gives 2. An unknown name throws json::Error with a message built from the table.
size_t btree_key_variant_from_str(std::string_view name) {
  for (size_t i = 0; i < std::size(kBtreeKeys); ++i)
    if (kBtreeKeys[i].name == name) return i;
  throw json::Error(json::unknown_variant(name, kBtreeKeys));
}

BtreeKey read_btree_key(Reader& r) {
  BtreeKey k;
  json::read_enum(r, kBtreeKeys, [&](Reader& c, size_t i) {
    switch (static_cast<BtreeKey::Kind>(i)) {
      // Nothing is assigned, so k keeps its default-constructed state, which has to stand for the
      // null key.
      case BtreeKey::Kind::Null: break;
      case BtreeKey::Kind::Bool: k = BtreeKey::boolean(c.read_bool()); break;
      case BtreeKey::Kind::Number: k = BtreeKey::number(c.read_f64()); break;
      case BtreeKey::Kind::Str: k = BtreeKey::str(c.read_string()); break;
    }
  });
  return k;
}

SnapBtree read_snap_btree(Reader& r) {
  SnapBtree b;
  json::read_record(r, "struct SnapBtree", kBtreeFields, [&](Reader& v, size_t i) {
    switch (i) {
      case 0: b.collection_hash = v.read_u64(); break;
      case 1: b.field = v.read_string(); break;
      case 2:
        json::read_seq(v, [&](Reader& e) {
          // A fresh pair for each element, so no ids carry over from the previous entry. Entries
          // keep file order, and equal keys are not merged.
          std::pair<BtreeKey, std::vector<uint64_t>> entry;
          json::read_tuple(e, "a tuple of size 2", "a tuple of size 2", 2, [&](Reader& p, size_t k) {
            if (k == 0) entry.first = read_btree_key(p);
            else entry.second = read_id_list(p);
          });
          b.entries.push_back(std::move(entry));
        });
        break;
    }
  });
  return b;
}

Snapshot read_snapshot(Reader& r) {
  Snapshot s;
  json::read_record(r, "struct Snapshot", kSnapshotFields, [&](Reader& v, size_t i) {
    switch (i) {
      // The version is only stored; no case below depends on it.
      case 0: s.version = v.read_u32(); break;
      case 1: s.is_disk_backed = v.read_bool(); break;
      case 2: s.has_vector_files = v.read_bool(); break;
      case 3: s.topology_in_files = v.read_bool(); break;
      case 4: json::read_seq(v, [&](Reader& e) { s.nodes.push_back(read_snap_node(e)); }); break;
      case 5: json::read_seq(v, [&](Reader& e) { s.edges.push_back(read_snap_edge(e)); }); break;
      // The element type is spelled out because it appears only in the return type of
      // read_optional_list and cannot be deduced from the arguments.
      case 6: s.schemas = read_optional_list<TableSchema>(v, read_table_schema); break;
      case 7: s.vectors = read_optional_list<SnapVector>(v, read_snap_vector); break;
      case 8: s.hnsw_indexes = read_optional_list<SnapHnsw>(v, read_snap_hnsw); break;
      case 9: s.btree_indexes = read_optional_list<SnapBtree>(v, read_snap_btree); break;
      // The value still has to be consumed, or the reader would stand before it when the next
      // field is due.
      case 10: v.skip_value(); break;  // gin_indexes: accepted, never kept
    }
  });
  return s;
}

Segment read_segment(Reader& r) {
  Segment g;
  json::read_record(r, "struct Segment", kSegmentFields, [&](Reader& v, size_t i) {
    switch (i) {
      case 0: g.name = v.read_string(); break;
      case 1: g.size = v.read_u64(); break;
      // The checksum is carried along as a number; it is not compared with any segment data here.
      case 2: g.crc32 = v.read_u32(); break;
    }
  });
  return g;
}

Manifest read_manifest(Reader& r) {
  Manifest m;
  json::read_record(r, "struct Manifest", kManifestFields, [&](Reader& v, size_t i) {
    switch (i) {
      case 0: m.version = v.read_u32(); break;
      case 1: m.generation = v.read_u64(); break;
      case 2: json::read_seq(v, [&](Reader& e) { m.segments.push_back(read_segment(e)); }); break;
      case 3: m.created_unix = v.read_u64(); break;
    }
  });
  return m;
}

Snapshot parse_snapshot(std::string_view bytes) {
  return json::read_document(bytes, [](Reader& r) { return read_snapshot(r); });
}

// Runs the same record reader as parse_snapshot with a file descriptor as the source, so both
// entry points follow one set of field rules.
Snapshot deserialize_snapshot(int fd) {
  return json::read_document_fd(fd, [](Reader& r) { return read_snapshot(r); });
}

Manifest parse_manifest(std::string_view bytes) {
  return json::read_document(bytes, [](Reader& r) { return read_manifest(r); });
}

}  // namespace quvelon
