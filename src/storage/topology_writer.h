// Writing the topology files (layout: storage/topology_format.h).
//
// Entry points for compaction and the open path:
//   build_topology_images(engine)   -> the nine file images, built whole in
//                                      memory from the engine's node map and
//                                      edge lists (the engine is only read);
//   write_topology_files(engine, dir) -> builds them and replaces the nine
//                                      files through write_db_file, in file
//                                      order, then "spatialgrid.bin" when the
//                                      engine holds a grid. The first failure
//                                      is thrown (IoError); files already
//                                      replaced stay replaced.
// The files keep the engine's orders: nodes in node-map order (idx.bin alone
// is sorted, by id, for lookups), each collection's members in the
// collection's order, each node's out- and in-edges in its lists' order. A
// database loaded or paged from them lists, scans and walks as the engine
// that wrote them did.
// The nodes and edges of an engine opened paged that live only in its paged
// view are not in the node map and are not written; compaction of a paged
// engine loads them first (Engine::materialize_paged_view).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "util/node_data.h"

namespace quvelon {

class Engine;

// The whole-file images, in the order nodes, adj_fwd, adj_rev, idx, slugs,
// dict, spatial, edgemeta, collections (an optional file that is missing is
// an empty image).
struct TopologyImages {
  std::array<std::string, 9> files;
  std::string& nodes() { return files[0]; }
  const std::string& nodes() const { return files[0]; }
};

// Strings in first-seen order with their positions.
struct InternTable {
  std::vector<std::string> list;
  absl::flat_hash_map<std::string, uint32_t> index;
};
uint32_t intern_string(InternTable& table, std::string_view text);

// magic (8 bytes), version 2, reserved 0.
void write_topology_header(std::string& out, std::string_view magic);
void encode_group_varint(std::span<const uint64_t> values, std::string& tags, std::string& bytes);

struct TopoAdjOut {
  uint64_t neighbour = 0;
  uint32_t type = 0;
  uint32_t meta = 0xFFFFFFFFu;
};
std::string encode_adjacency_file(std::string_view magic,
                                  const std::vector<std::vector<TopoAdjOut>>& lists);

// `relocated`, when given, holds the payload places the records will have
// once a payload rewrite is in place (compaction builds the images before it
// moves the records); a node it lacks gets the empty place (0, 0) rather than
// an offset into bytes the rewrite did not keep.
TopologyImages build_topology_images(
    const Engine& engine,
    const absl::flat_hash_map<uint64_t, PayloadLocation>* relocated = nullptr);
// The nine images under their file names, in file order, then
// "spatialgrid.bin" when the engine holds a grid.
std::vector<std::pair<std::string, std::string>> topology_file_contents(
    const Engine& engine,
    const absl::flat_hash_map<uint64_t, PayloadLocation>* relocated = nullptr);
void write_topology_files(const Engine& engine, const std::filesystem::path& dir);

}  // namespace quvelon
