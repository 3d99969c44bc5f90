// Reading the topology files in place (layout: storage/topology_format.h).
//
// `open_topology_files` checks the six core headers and reads the name lists
// of dict.bin into a `TopologyView`, which borrows the images; the loader
// (engine/files/topology_load.h) walks it once. `open_paged_topology` builds the
// `PagedTopology` a paged engine keeps for its whole life: it owns the
// images and answers each lookup by decoding only what it needs.
//
// Every read is checked against its image. A header that fails throws
// IoError(InvalidData) with "topology: bad or missing magic" or "topology:
// version {} newer than supported 2"; a count that disagrees with its file or
// with nodes.bin, or an offset table that does not span its file, throws
// "topology: {file} is damaged: {what}" at open. A damaged record met later
// by a lookup gives "nothing" (an empty answer), never a read outside the
// image; the loader of engine/files/topology_load.h refuses it instead.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/paged_topology.h"
#include "storage/topology_writer.h"

namespace quvelon {

struct TopologyView {
  std::vector<std::string> collections;
  std::vector<std::string> edge_types;
  std::string_view nodes, adj_fwd, adj_rev, idx, slugs;
  uint64_t node_count = 0;
  uint32_t nodes_version = 0;
};

// The error message of a header that fails, or nothing when it passes.
std::optional<std::string> check_topology_header(std::string_view image, std::string_view magic);
// count:u32 then (len:u16 bytes)*count from `offset`, invalid UTF-8 replaced;
// nothing when the list runs past the image.
std::optional<std::pair<std::vector<std::string>, size_t>> read_dict_strings(std::string_view dict,
                                                                             size_t offset);
// Throws IoError(InvalidData) for a bad header, a dict.bin whose lists run
// past its end, or a nodes.bin without its count.
TopologyView open_topology_files(const TopologyImages& images);

// k values of the given widths; nothing when the value bytes run out. The
// second member is the number of value bytes used.
std::optional<std::pair<std::vector<uint64_t>, size_t>> decode_group_varint(std::string_view tags,
                                                                            std::string_view values,
                                                                            uint64_t k);
// Slug i; nothing past the count, for a damaged offset entry, or for bytes
// that are not UTF-8. `ascii_slugs` (from `topo_slugs_ascii`) skips the
// UTF-8 check, which every piece of an all-ASCII region passes.
std::optional<std::string_view> topo_string_at(std::string_view slugs, uint64_t node_count,
                                               uint64_t i, bool ascii_slugs = false);
// True when the slug bytes of slugs.bin (after its offset table) are all
// ASCII. One pass over the region instead of a check per slug; a large one
// is read in pieces on up to `threads` pool threads (0: the whole pool).
bool topo_slugs_ascii(std::string_view slugs, uint64_t node_count, unsigned threads = 0);
// A node's adjacency record; an empty list for i >= node_count, nothing for a
// damaged record.
std::optional<std::vector<TopoAdjEntry>> topo_decode_adjacency(std::string_view image, uint64_t i,
                                                               uint64_t node_count);
std::optional<std::string_view> topo_edge_meta(std::string_view edgemeta, uint64_t k);
// The node indexes of record `c` of a collections.bin image, in file order;
// nothing past the count or for a damaged record.
std::optional<std::vector<uint64_t>> topo_collection_members(std::string_view collections, uint64_t c);
std::optional<TopoNodeRecord> topo_node_record(const TopologyView& view, uint64_t i);
// The nodes of nodes.bin in the order of the engine that wrote them (records
// are laid out by id): entry k is the record of the k-th node. Empty when
// that order is the records' own: a version-2 file whose places are all zero
// (written while records followed that order; every file of one node) and
// every older one. Throws IoError(InvalidData) naming nodes.bin when the
// places are not each of 0 .. n - 1 once.
std::vector<uint64_t> topo_node_order(const TopologyView& view);
// The spatial record `index` of a spatial.bin image.
std::optional<SpatialMeta> topo_spatial_record(std::string_view spatial, uint32_t index);

// Checks the headers and tables of the three optional images that are not
// empty. Throws IoError(InvalidData).
void check_optional_images(const TopologyImages& images);

// Takes the images (the three optional ones may be empty: missing). Throws
// IoError(InvalidData) as open_topology_files does, and for a collections.bin,
// edgemeta.bin or spatial.bin that is present with a bad header. The caller
// decides beforehand whether a view is built without collections.bin.
std::unique_ptr<PagedTopology> open_paged_topology(TopologyImages images);

// Reads the nine files of `dir`: a core file that cannot be read throws
// IoError with the system's text; an optional one becomes an empty image.
TopologyImages read_topology_images(const std::filesystem::path& dir);
// The same with each file's path given by `path_of(name)`.
TopologyImages read_topology_images(
    const std::function<std::filesystem::path(std::string_view)>& path_of);

}  // namespace quvelon
