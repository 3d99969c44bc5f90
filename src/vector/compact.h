// The compact vector index: one vector field's HNSW graph laid out by node
// position, with 8-bit codes in place of the vectors (vector/quant.h), as
// `vecidx.bin` stores it (engine/files/index_files_format.h).
//
// The engine keeps these in `Engine::compact_vector_indexes`, which starts
// empty: no operation builds one, so compaction writes `vecidx.bin` only
// for an index some caller has installed there.
//
//   encode_compact_vector_index(out, field, index) -> false (and `out`
//       unchanged) when the index cannot be described in the file's layout:
//       a field name over 65535 bytes, more than 2^32 - 1 positions or
//       neighbours in one list, arrays whose sizes disagree with the vector
//       count and dimension, an upper-level node with more than 255 levels,
//       or a neighbour position outside the index.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quvelon {

struct CompactVectorIndex {
  uint32_t dims = 0;
  float minimum = 0.0f;  // quantisation: code = round((x - minimum) / step)
  float step = 1.0f;
  uint32_t entry = 0;         // position of the graph's entry node
  uint32_t graph_param = 0;   // the graph's further parameter, carried as stored
  std::vector<uint64_t> ids;  // node id by position
  std::vector<uint8_t> codes;  // ids.size() * dims code bytes
  // Level-0 neighbours of position p: level0[level0_offsets[p] .. level0_offsets[p + 1]).
  std::vector<uint32_t> level0_offsets;  // ids.size() + 1 entries
  std::vector<uint32_t> level0;
  // Position -> its neighbour lists on levels 1, 2, ...
  std::map<uint32_t, std::vector<std::vector<uint32_t>>> upper;
};

bool encode_compact_vector_index(std::string& out, std::string_view field,
                                 const CompactVectorIndex& index);

}  // namespace quvelon
