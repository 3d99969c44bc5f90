// The snapshot and manifest records: one field table per record, walked by
// both its writer and its reader (util/json/record_table.h). Writers append
// straight into one growing buffer, members in declaration order, absent
// optionals left out; readers follow the record rules of util/json/record.h.
#include "records/snapshot.h"

#include <algorithm>

#include "util/json/record_table.h"

namespace quvelon {

namespace {

using json::AnyValue;
using json::Bool;
using json::Custom;
using json::F32;
using json::F64;
using json::field;
using json::FieldMode;
using json::List;
using json::Opt;
using json::optional_field;
using json::Reader;
using json::Str;
using json::U32;
using json::U64;
using json::Usize;
using json::VariantShape;
using json::VariantSpec;

// Declaration order of `Metric` (plan/metric.h).
constexpr VariantSpec kMetrics[] = {{"Cosine"}, {"L2"}, {"Dot"}, {"L1"}};

// Same order as BtreeKey::Kind, because read_btree_key casts the position and
// btree_key_variant_from_str returns it. Null has no Newtype shape: it is the bare string "Null",
// while the others wrap one value.
constexpr VariantSpec kBtreeKeys[] = {{"Null"},
                                      {"Bool", VariantShape::Newtype},
                                      {"Number", VariantShape::Newtype},
                                      {"Str", VariantShape::Newtype}};

// The codec that kHnswTable uses for the metric. Writing takes its text from metric_name and
// reading looks it up in kMetrics, so the two sets of names must agree or a written index could
// not be read back.
struct MetricName {
  static void write(std::string& out, Metric m) { json::write_string(out, metric_name(m)); }
  static void read(Reader& r, Metric& m) {
    m = static_cast<Metric>(json::read_enum(r, kMetrics, [](Reader&, size_t) {}));
  }
};

using IdList = List<U64>;

// Declared ahead because kHnswTable names it as a template argument, while its body needs
// kGraphTable, which comes further down.
void write_hnsw_graph(std::string& out, const HnswGraph& g);

using BtreeEntry = std::pair<BtreeKey, std::vector<uint64_t>>;

// Writes the pair as an array, which is why the field names are empty and only their order counts:
// the key "a" with nodes 4 and 9 becomes [{"Str":"a"},[4,9]].
constexpr auto kBtreeEntryTable = json::with_length_text(
    json::record_table("a tuple of size 2",
                       field<Custom<serialize_btree_key, read_btree_key>>("", &BtreeEntry::first),
                       field<IdList>("", &BtreeEntry::second)),
    "a tuple of size 2");

// [[BtreeKey,[id..]]..]
using BtreeEntries = List<json::TupleOf<kBtreeEntryTable>>;

constexpr auto kSpatialTable = json::record_table(
    "struct SpatialMeta", field<F64>("centroid_lat", &SpatialMeta::centroid_lat),
    field<F64>("centroid_lon", &SpatialMeta::centroid_lon),
    field<F64>("bbox_min_lat", &SpatialMeta::bbox_min_lat),
    field<F64>("bbox_min_lon", &SpatialMeta::bbox_min_lon),
    field<F64>("bbox_max_lat", &SpatialMeta::bbox_max_lat),
    field<F64>("bbox_max_lon", &SpatialMeta::bbox_max_lon));

// The optional members are independent of each other here: a node with none of them is just
// {"slug":"a"}, and the table does not tie payload to payload_offset and payload_len. Whatever
// fills the record decides which of them are set.
constexpr auto kNodeTable = json::record_table(
    "struct SnapNode", field<Str>("slug", &SnapNode::slug),
    optional_field<Opt<AnyValue>>("payload", &SnapNode::payload),
    optional_field<Opt<U64>>("payload_offset", &SnapNode::payload_offset),
    optional_field<Opt<U32>>("payload_len", &SnapNode::payload_len),
    optional_field<Opt<Str>>("collection", &SnapNode::collection),
    optional_field<Opt<Custom<serialize_spatial_meta, read_spatial_meta>>>(
        "spatial_meta", &SnapNode::spatial_meta));

// out_at and in_at spell out their mode and write rule instead of using optional_field, but like
// meta they are left out of the output when empty.
constexpr auto kEdgeTable = json::record_table(
    "struct SnapEdge", field<Str>("from", &SnapEdge::from), field<Str>("to", &SnapEdge::to),
    field<Str>("edge_type", &SnapEdge::edge_type),
    optional_field<Opt<AnyValue>>("meta", &SnapEdge::meta),
    field<Opt<U64>>("out_at", &SnapEdge::out_at, FieldMode::ObjectOnly, json::WriteRule::IfPresent),
    field<Opt<U64>>("in_at", &SnapEdge::in_at, FieldMode::ObjectOnly, json::WriteRule::IfPresent));

// No dimension is stored; it is simply the number of elements in data.
constexpr auto kVectorTable = json::record_table(
    "struct SnapVector", field<Str>("slug", &SnapVector::slug),
    field<Str>("field", &SnapVector::field), field<List<F32>>("data", &SnapVector::data));

// The Defaulted members may be missing from the text. A missing version reads as 0, which is not
// 1, so the graph of such an index is rebuilt rather than installed as stored.
constexpr auto kHnswTable = json::record_table(
    "struct SnapHnsw", field<Str>("field", &SnapHnsw::field),
    field<U32>("version", &SnapHnsw::version, FieldMode::Defaulted),
    field<Usize>("m", &SnapHnsw::m, FieldMode::Defaulted),
    field<Usize>("ef_construction", &SnapHnsw::ef_construction, FieldMode::Defaulted),
    field<MetricName>("metric", &SnapHnsw::metric, FieldMode::Defaulted),
    field<Custom<write_hnsw_graph, read_hnsw_graph>>("graph", &SnapHnsw::graph));

constexpr auto kBtreeTable = json::record_table(
    "struct SnapBtree", field<U64>("collection_hash", &SnapBtree::collection_hash),
    field<Str>("field", &SnapBtree::field), field<BtreeEntries>("entries", &SnapBtree::entries));

// The root table: its Custom entries name the public writer and reader of each nested record, so a
// node has the same form inside a snapshot as on its own. The optional lists keep absent and empty
// apart: an unset vectors is left out, while a set but empty one is written as "vectors":[].
constexpr auto kSnapshotTable = json::record_table(
    "struct Snapshot", field<U32>("version", &Snapshot::version),
    field<Bool>("is_disk_backed", &Snapshot::is_disk_backed, FieldMode::Defaulted),
    field<Bool>("has_vector_files", &Snapshot::has_vector_files, FieldMode::Defaulted),
    field<Bool>("topology_in_files", &Snapshot::topology_in_files, FieldMode::Defaulted),
    field<List<Custom<serialize_snap_node, read_snap_node>>>("nodes", &Snapshot::nodes),
    field<List<Custom<serialize_snap_edge, read_snap_edge>>>("edges", &Snapshot::edges),
    optional_field<Opt<List<Custom<serialize_table_schema, read_table_schema>>>>(
        "schemas", &Snapshot::schemas),
    optional_field<Opt<List<Custom<serialize_snap_vector, read_snap_vector>>>>(
        "vectors", &Snapshot::vectors),
    optional_field<Opt<List<Custom<serialize_snap_hnsw, read_snap_hnsw>>>>(
        "hnsw_indexes", &Snapshot::hnsw_indexes),
    optional_field<Opt<List<Custom<serialize_snap_btree, read_snap_btree>>>>(
        "btree_indexes", &Snapshot::btree_indexes),
    // Read past and dropped; never written.
    json::SkippedField{"gin_indexes"});

constexpr auto kSegmentTable = json::record_table(
    "struct Segment", field<Str>("name", &Segment::name), field<U64>("size", &Segment::size),
    field<U32>("crc32", &Segment::crc32));

// payloads_checked is the one Defaulted member, so a manifest without it still loads and makes no
// claim about its payloads.
constexpr auto kManifestTable = json::record_table(
    "struct Manifest", field<U32>("version", &Manifest::version),
    field<U64>("generation", &Manifest::generation),
    field<List<Custom<serialize_segment, read_segment>>>("segments", &Manifest::segments),
    field<U64>("created_unix", &Manifest::created_unix),
    field<Bool>("payloads_checked", &Manifest::payloads_checked, FieldMode::Defaulted));

// The graph keeps its nodes in a map of its own and is rebuilt from them: its
// record is this copy of its parts,
//   {"m":n,"m_max0":n,"level_mult":f,"nodes":{"id":[[id..]..]..},
//    "entry_point":[id,level]|null}
struct GraphRecord {
  // write_hnsw_graph fills this struct by position. Swapping m and m_max0, which share a type,
  // would still compile and would exchange the two values in the file.
  uint64_t m = 0;
  uint64_t m_max0 = 0;
  double level_mult = 0.0;
  HnswNodes nodes;
  std::optional<std::pair<uint64_t, uint64_t>> entry_point;  // (node id, level)
};

// {"id":[[id..]..]..} in ascending id order: the same graph writes the same
// bytes in every process. A repeated key replaces.
struct HnswNodeMap {
  static void write(std::string& out, const HnswNodes& nodes) {
    std::vector<uint64_t> ids;
    ids.reserve(nodes.size());
    for (const auto& [id, levels] : nodes) ids.push_back(id);
    // Sorts as numbers, not as text: 9 comes before 10, although the key "10" would sort before
    // "9" as a string.
    std::sort(ids.begin(), ids.end());
    out.push_back('{');
    bool first = true;
    for (const uint64_t id : ids) {
      if (!first) out.push_back(',');
      first = false;
      // JSON keys have to be strings, so the id is quoted by hand around the number. Nodes 10 and
      // 2 with one level each come out as {"2":[[10]],"10":[[2]]}, and an empty map as {}.
      out.push_back('"');
      json::write_u64(out, id);
      out.append("\":");
      // at is used because the map is const; it cannot miss, as the ids were collected from this
      // same map.
      List<IdList>::write(out, nodes.at(id));
    }
    out.push_back('}');
  }
  static void read(Reader& r, HnswNodes& nodes) {
    json::read_int_map(r, [&](Reader& e, uint64_t id) {
      // A fresh value for each key, so a repeated id replaces the earlier levels instead of adding
      // to them. The ids need not be in ascending order on read.
      HnswLevels levels;
      List<IdList>::read(e, levels);
      nodes[id] = std::move(levels);
    });
  }
};

using EntryPoint = std::pair<uint64_t, uint64_t>;

// Written as [id,level], so entering at node 7 on level 2 is [7,2]. The order of the two fields is
// the only thing that tells them apart.
constexpr auto kEntryPointTable = json::with_length_text(
    json::record_table("a tuple of size 2", field<U64>("", &EntryPoint::first),
                       field<Usize>("", &EntryPoint::second)),
    "a tuple of size 2");

// entry_point uses field with Optional mode rather than optional_field, since this record writes
// an absent entry point as null instead of leaving the key out.
constexpr auto kGraphTable = json::record_table(
    "struct HnswGraph", field<Usize>("m", &GraphRecord::m),
    field<Usize>("m_max0", &GraphRecord::m_max0), field<F64>("level_mult", &GraphRecord::level_mult),
    field<HnswNodeMap>("nodes", &GraphRecord::nodes),
    field<Opt<json::TupleOf<kEntryPointTable>>>("entry_point", &GraphRecord::entry_point,
                                                 FieldMode::Optional));

void write_hnsw_graph(std::string& out, const HnswGraph& g) {
  // Copies the whole node map, so writing a large graph needs memory for a second copy until the
  // record is done. The initialisers follow the member order of GraphRecord.
  const GraphRecord rec{g.m, g.m_max0, g.level_mult, g.nodes(), g.entry_point};
  json::write_record(out, rec, kGraphTable);
}

// The shared body of the table-driven readers. Record appears only as the return type, so callers
// must name it, while Table is deduced from the argument.
template <class Record, class Table>
Record read_with(Reader& r, const Table& table) {
  // Starts from the struct's own member initialisers, then the table fills in what the input
  // holds; Record must therefore be default-constructible.
  Record rec;
  json::read_record_into(r, rec, table);
  return rec;
}

}  // namespace

// ---- writers -----------------------------------------------------------------

void serialize_spatial_meta(std::string& out, const SpatialMeta& m) {
  json::write_record(out, m, kSpatialTable);
}
void serialize_snap_node(std::string& out, const SnapNode& n) {
  json::write_record(out, n, kNodeTable);
}
void serialize_snap_edge(std::string& out, const SnapEdge& e) {
  json::write_record(out, e, kEdgeTable);
}
void serialize_snap_vector(std::string& out, const SnapVector& v) {
  json::write_record(out, v, kVectorTable);
}
// The graph member goes through write_hnsw_graph, so this call also makes that function's
// temporary copy of the nodes.
void serialize_snap_hnsw(std::string& out, const SnapHnsw& h) {
  json::write_record(out, h, kHnswTable);
}
void serialize_snap_btree(std::string& out, const SnapBtree& b) {
  json::write_record(out, b, kBtreeTable);
}
void serialize_snapshot(std::string& out, const Snapshot& s) {
  json::write_record(out, s, kSnapshotTable);
}
void serialize_segment(std::string& out, const Segment& g) {
  json::write_record(out, g, kSegmentTable);
}
void serialize_manifest(std::string& out, const Manifest& m) {
  json::write_record(out, m, kManifestTable);
}

std::string serialize_snapshot(const Snapshot& s) {
  std::string out;
  // Only a starting size; the string grows as records are appended.
  out.reserve(128);
  serialize_snapshot(out, s);
  return out;
}

// Written by hand because the form depends on the kind: the text "a" becomes {"Str":"a"}. The
// names must match kBtreeKeys, which the reader uses.
void serialize_btree_key(std::string& out, const BtreeKey& k) {
  switch (k.kind()) {
    case BtreeKey::Kind::Null:
      out.append("\"Null\"");
      // Returns instead of breaking, because the bare string has no object to close; the other
      // kinds share the closing brace after the switch.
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

// ---- readers -----------------------------------------------------------------

SpatialMeta read_spatial_meta(Reader& r) { return read_with<SpatialMeta>(r, kSpatialTable); }
SnapNode read_snap_node(Reader& r) { return read_with<SnapNode>(r, kNodeTable); }
SnapEdge read_snap_edge(Reader& r) { return read_with<SnapEdge>(r, kEdgeTable); }
SnapVector read_snap_vector(Reader& r) { return read_with<SnapVector>(r, kVectorTable); }
SnapHnsw read_snap_hnsw(Reader& r) { return read_with<SnapHnsw>(r, kHnswTable); }
SnapBtree read_snap_btree(Reader& r) { return read_with<SnapBtree>(r, kBtreeTable); }
Snapshot read_snapshot(Reader& r) { return read_with<Snapshot>(r, kSnapshotTable); }
Segment read_segment(Reader& r) { return read_with<Segment>(r, kSegmentTable); }
Manifest read_manifest(Reader& r) { return read_with<Manifest>(r, kManifestTable); }

// Unlike the other readers it does not return the record it read: the parts land in a GraphRecord
// first, and from_nodes builds the graph from them.
HnswGraph read_hnsw_graph(Reader& r) {
  const GraphRecord g = read_with<GraphRecord>(r, kGraphTable);
  return HnswGraph::from_nodes(g.m, g.m_max0, g.level_mult, g.nodes, g.entry_point);
}

// Compares exactly, case included: "Number" gives 2, while "number" throws.
size_t btree_key_variant_from_str(std::string_view name) {
  for (size_t i = 0; i < std::size(kBtreeKeys); ++i)
    if (kBtreeKeys[i].name == name) return i;
  throw json::Error(json::unknown_variant(name, kBtreeKeys));
}

BtreeKey read_btree_key(Reader& r) {
  BtreeKey k;
  json::read_enum(r, kBtreeKeys, [&](Reader& c, size_t i) {
    switch (static_cast<BtreeKey::Kind>(i)) {
      // Leaves k as constructed, so this relies on a default BtreeKey being the Null key.
      case BtreeKey::Kind::Null: break;
      case BtreeKey::Kind::Bool: k = BtreeKey::boolean(c.read_bool()); break;
      case BtreeKey::Kind::Number: k = BtreeKey::number(c.read_f64()); break;
      case BtreeKey::Kind::Str: k = BtreeKey::str(c.read_string()); break;
    }
  });
  return k;
}

Snapshot parse_snapshot(std::string_view bytes) {
  return json::read_document(bytes, [](Reader& r) { return read_snapshot(r); });
}

// Uses the same read_snapshot as parse_snapshot, so a body is accepted or refused by the same
// record rules whether it comes from memory or from a file.
Snapshot deserialize_snapshot(int fd) {
  return json::read_document_fd(fd, [](Reader& r) { return read_snapshot(r); });
}

Manifest parse_manifest(std::string_view bytes) {
  return json::read_document(bytes, [](Reader& r) { return read_manifest(r); });
}

}  // namespace quvelon
