// The persisted records of a database directory: the `Snapshot` body of
// `snapshot.json` with its node, edge, vector, HNSW and btree records, and the
// `Manifest` of the object-store layout.
//
// Every record follows the shared record rules of util/json/record.h: compact
// output in declaration order, optional members left out when absent, object
// and array forms on read, unknown keys skipped, the reader's messages with
// their position. A record owns everything it holds; writers borrow it,
// readers build a new one.
//
// JSON form:
//   Snapshot    {"version":u32,"is_disk_backed":b,"has_vector_files":b,
//                "topology_in_files":b,"nodes":[SnapNode..],"edges":[SnapEdge..]
//                [,"schemas":[TableSchema..]][,"vectors":[SnapVector..]]
//                [,"hnsw_indexes":[SnapHnsw..]][,"btree_indexes":[SnapBtree..]]}
//                ("gin_indexes" is read past and dropped; never written)
//   SnapNode    {"slug":s[,"payload":v][,"payload_offset":u64][,"payload_len":u32]
//                [,"collection":s][,"spatial_meta":SpatialMeta]}
//   SnapEdge    {"from":s,"to":s,"edge_type":s[,"meta":v][,"out_at":u][,"in_at":u]}
//   SpatialMeta {"centroid_lat":f,"centroid_lon":f,"bbox_min_lat":f,
//                "bbox_min_lon":f,"bbox_max_lat":f,"bbox_max_lon":f}
//   SnapVector  {"slug":s,"field":s,"data":[f32..]}
//   SnapHnsw    {"field":s,"version":u32,"m":n,"ef_construction":n,"metric":"Cosine",
//                "graph":{"m":n,"m_max0":n,"level_mult":f,
//                         "nodes":{"id":[[id..]..]..},"entry_point":[id,level]|null}}
//   SnapBtree   {"collection_hash":u64,"field":s,"entries":[[BtreeKey,[id..]]..]}
//   BtreeKey    "Null" | {"Bool":b} | {"Number":f} | {"Str":s}
//   Manifest    {"version":u32,"generation":u64,"segments":[Segment..],"created_unix":u64,
//                "payloads_checked":b}  (an absent "payloads_checked" reads as false)
//   Segment     {"name":s,"size":u64,"crc32":u32}
//
// Non-finite numbers. The float form writes NaN and the infinities as `null`,
// which no reader here accepts, so a body holding one could not be read back.
// The snapshot builder (engine/files/snapshot_build.cpp) keeps them out: a vector
// with a non-finite component is left out of `vectors` (it cannot be searched
// by any metric anyway), and a btree index holding a non-finite key is left
// out of `btree_indexes`, which makes the open build that index again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/node_data.h"
#include "field_index/btree_key.h"
#include "plan/metric.h"
#include "records/schema.h"
#include "util/json/reader.h"
#include "util/json/value.h"
#include "vector/hnsw.h"

namespace quvelon {

struct SnapNode {
  std::string slug;
  std::optional<json::Value> payload;
  std::optional<uint64_t> payload_offset;
  std::optional<uint32_t> payload_len;
  std::optional<std::string> collection;
  std::optional<SpatialMeta> spatial_meta;
};

struct SnapEdge {
  std::string from;
  std::string to;
  std::string edge_type;
  std::optional<json::Value> meta;
  // Where the edge stood in its source's out-list and in its target's in-list
  // among the edges written (those of the topology files and these), so that a
  // load beside the files puts it back there rather than after them.
  std::optional<uint64_t> out_at;
  std::optional<uint64_t> in_at;
};

struct SnapVector {
  std::string slug;
  std::string field;
  std::vector<float> data;
};

struct SnapHnsw {
  std::string field;
  uint32_t version = 0;  // 1: the graph is installed as stored; else rebuilt
  uint64_t m = 16;
  uint64_t ef_construction = 200;
  Metric metric = Metric::Cosine;
  HnswGraph graph;
};

struct SnapBtree {
  uint64_t collection_hash = 0;
  std::string field;
  std::vector<std::pair<BtreeKey, std::vector<uint64_t>>> entries;
};

struct Snapshot {
  uint32_t version = 0;
  bool is_disk_backed = false;
  bool has_vector_files = false;
  bool topology_in_files = false;
  std::vector<SnapNode> nodes;
  std::vector<SnapEdge> edges;
  std::optional<std::vector<TableSchema>> schemas;
  std::optional<std::vector<SnapVector>> vectors;
  std::optional<std::vector<SnapHnsw>> hnsw_indexes;
  std::optional<std::vector<SnapBtree>> btree_indexes;
};

struct Segment {
  std::string name;
  uint64_t size = 0;
  uint32_t crc32 = 0;
};

struct Manifest {
  uint32_t version = 0;
  uint64_t generation = 0;
  std::vector<Segment> segments;
  uint64_t created_unix = 0;
  // True when the compaction that wrote the directory read every payload of
  // the `payloads.bin` it lists and found each one readable (it writes them
  // all as JSON text): records loaded from these files point at payloads that
  // decode. False for a manifest written otherwise, and for older ones.
  bool payloads_checked = false;
};

// ---- writers: append compact JSON; they cannot fail ----------------------------
void serialize_spatial_meta(std::string& out, const SpatialMeta& m);
void serialize_snap_node(std::string& out, const SnapNode& n);
void serialize_snap_edge(std::string& out, const SnapEdge& e);
void serialize_snap_vector(std::string& out, const SnapVector& v);
void serialize_snap_hnsw(std::string& out, const SnapHnsw& h);
void serialize_btree_key(std::string& out, const BtreeKey& k);
void serialize_snap_btree(std::string& out, const SnapBtree& b);
// Appends the body (no header) to `out`.
void serialize_snapshot(std::string& out, const Snapshot& s);
void serialize_segment(std::string& out, const Segment& g);
void serialize_manifest(std::string& out, const Manifest& m);
// The body as a new buffer (started at 128 bytes).
std::string serialize_snapshot(const Snapshot& s);

// ---- readers: object or array form; throw json::Error ---------------------------
SpatialMeta read_spatial_meta(json::Reader& r);
SnapNode read_snap_node(json::Reader& r);
SnapEdge read_snap_edge(json::Reader& r);
SnapVector read_snap_vector(json::Reader& r);
HnswGraph read_hnsw_graph(json::Reader& r);
SnapHnsw read_snap_hnsw(json::Reader& r);
BtreeKey read_btree_key(json::Reader& r);
SnapBtree read_snap_btree(json::Reader& r);
Snapshot read_snapshot(json::Reader& r);
Segment read_segment(json::Reader& r);
Manifest read_manifest(json::Reader& r);
// The variant index (0 Null .. 3 Str) of a name; throws json::Error
// "unknown variant `x`, expected one of `Null`, `Bool`, `Number`, `Str`".
size_t btree_key_variant_from_str(std::string_view name);

// Whole documents: nothing but whitespace may follow the record.
Snapshot parse_snapshot(std::string_view bytes);
// From an open file positioned at the body, through the reader's 8 KiB
// window; the descriptor is not closed.
Snapshot deserialize_snapshot(int fd);
Manifest parse_manifest(std::string_view bytes);

}  // namespace quvelon
