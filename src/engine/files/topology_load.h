// Loading the topology files wholly into an engine's in-memory maps (the
// open of a directory whose snapshot keeps its topology in files, when no
// paged view is built; the remote open with images fetched from the store).
//
//   load_topology(engine, images): header checks first (IoError InvalidData
//     with the topology message; nothing loaded), then every node with a
//     readable slug into the node map and its collection, then every forward
//     edge into the edge store, with its metadata from edgemeta.bin. A node
//     or edge whose parts are out of range or damaged (a slug that is not
//     UTF-8, a payload place past the end of the payload store, an index
//     past its list) throws IoError(InvalidData) "topology: {file} is
//     damaged: ..."; what was loaded before stays in the engine.
//   load_topology_files(engine, dir): reads the nine files (a core file that
//     cannot be read throws the system's error; an optional one is empty)
//     and loads them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "storage/topology_writer.h"

namespace quvelon {

class Engine;

// Returns the end of the payload bytes the loaded nodes point at (the largest
// offset + length, 0 for none) when it is known without a walk over the
// node map: the engine held no node, every node went in by the bulk road
// (no two share an id) and the payload store's end bounds them; nothing
// otherwise.
std::optional<uint64_t> load_topology(Engine& engine, const TopologyImages& images);
void load_topology_files(Engine& engine, const std::filesystem::path& dir);

}  // namespace quvelon
