// Encoding the topology files (layout: storage/topology_format.h): the file
// header, group varints, index lists, offset tables, name lists and the
// adjacency files. The engine's side, which builds the nine images from its
// node map and edge lists and writes them, is engine/files/topology_build.h.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "util/mapped_file.h"
#include "util/node_data.h"

namespace quvelon {

// The whole-file images, in the order nodes, adj_fwd, adj_rev, idx, slugs,
// dict, spatial, edgemeta, collections (an optional file that is missing is
// an empty image).
// An image is either held in `files` (built, or read whole) or mapped from
// its file (`mapped`, shared by copies); readers take `bytes(i)`.
struct TopologyImages {
  std::array<std::string, 9> files;
  std::array<std::shared_ptr<const MappedFile>, 9> mapped;
  std::string& nodes() { return files[0]; }
  const std::string& nodes() const { return files[0]; }
  std::string_view bytes(size_t i) const { return mapped[i] ? mapped[i]->bytes() : std::string_view(files[i]); }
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

// k, then the indices delta-coded and group-varint packed (deltas modulo
// 2^64, so a list that steps back is still exact).
void append_index_list(std::string& out, std::span<const uint64_t> indices);
// header count:u64 offset:u64*(count+1) records, for edgemeta and collections.
std::string offset_table_file(std::string_view magic, const std::vector<std::string>& records);
// count:u32 (len:u16 bytes)*count; a name longer than 65535 bytes is refused
// (IoError InvalidInput).
void append_names(std::string& out, const std::vector<std::string>& names);
// Sixteen lower-case hex digits.
std::string hex16(uint64_t v);

}  // namespace quvelon
