/*
 * Serialises one compact vector index into a caller's byte string, appending after whatever is
 * already there. A validation pass covers the whole index first, and only then are the fields
 * written in a fixed order, so the narrowing casts in the writer rely on limits checked earlier.
 */
#include "vector/compact.h"

#include <algorithm>

#include "util/coding.h"

namespace quvelon {

namespace {

bool positions_fit(const std::vector<uint32_t>& list, size_t n) {
  if (list.size() > UINT32_MAX) return false;
  for (uint32_t p : list) {
    if (p >= n) return false;
  }
  return true;
}

// The record's arrays must agree with each other: a reader walks them by the
// vector count and the offsets, so a mismatch would misplace every later byte.
bool describable(std::string_view field, const CompactVectorIndex& ix) {
  const size_t n = ix.ids.size();
  // An empty index passes only with entry 0, since max(0, 1) leaves 0 as the one accepted
  // position.
  if (field.size() > 0xFFFF || n > UINT32_MAX || ix.entry >= std::max<size_t>(n, 1)) return false;
  if (ix.codes.size() != n * size_t{ix.dims}) return false;
  // The size test must come first: it guarantees at least one offset, so front() and back() are
  // valid even when n is 0.
  if (ix.level0_offsets.size() != n + 1 || ix.level0_offsets.front() != 0 ||
      ix.level0_offsets.back() != ix.level0.size()) {
    return false;
  }
  // With the ends pinned, non-decreasing offsets keep each slice inside level0; 0, 3, 2, 5 fails
  // at 3 > 2.
  for (size_t p = 0; p < n; ++p) {
    if (ix.level0_offsets[p] > ix.level0_offsets[p + 1]) return false;
  }
  if (!positions_fit(ix.level0, n) || ix.upper.size() > UINT32_MAX) return false;
  for (const auto& [pos, levels] : ix.upper) {
    if (pos >= n || levels.size() > 0xFF) return false;
    for (const auto& list : levels) {
      if (!positions_fit(list, n)) return false;
    }
  }
  return true;
}

}  // namespace

bool encode_compact_vector_index(std::string& out, std::string_view field,
                                 const CompactVectorIndex& ix) {
  if (!describable(field, ix)) return false;
  put_u16(out, static_cast<uint16_t>(field.size()));
  out.append(field);
  put_u32(out, ix.dims);
  put_f32(out, ix.minimum);
  put_f32(out, ix.step);
  put_u32(out, ix.entry);
  put_u32(out, ix.graph_param);
  put_u64(out, ix.ids.size());
  // No length is written for the codes: it follows from the count and dims, 10 vectors of 4 dims
  // giving 40 bytes.
  out.append(reinterpret_cast<const char*>(ix.codes.data()), ix.codes.size());
  for (uint64_t id : ix.ids) put_u64(out, id);
  for (uint32_t off : ix.level0_offsets) put_u32(out, off);
  put_u64(out, ix.level0.size());
  for (uint32_t p : ix.level0) put_u32(out, p);
  put_u32(out, static_cast<uint32_t>(ix.upper.size()));
  // The map iterates in ascending position, so equal indexes encode to equal bytes.
  for (const auto& [pos, levels] : ix.upper) {
    put_u32(out, pos);
    put_u8(out, static_cast<uint8_t>(levels.size()));
    for (const auto& list : levels) {
      put_u32(out, static_cast<uint32_t>(list.size()));
      for (uint32_t p : list) put_u32(out, p);
    }
  }
  return true;
}

}  // namespace quvelon
