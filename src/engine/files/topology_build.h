// Building and writing the topology files from an engine (encoders:
// storage/topology_writer.h; layout: storage/topology_format.h).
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

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "storage/topology_writer.h"
#include "util/node_data.h"

namespace quvelon {

class Engine;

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
