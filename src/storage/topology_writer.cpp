/*
 * Turns names, index lists and adjacency lists into topology file bytes in memory; nothing here
 * opens a file. Records are encoded first, because the offset table ahead of them holds absolute
 * positions that depend on their sizes. The table has one entry more than there are records, so a
 * reader finds the end of the last one as well. An adjacency record goes through
 * append_index_list, which in turn relies on encode_group_varint.
 */
#include "storage/topology_writer.h"

#include <algorithm>
#include <cstdio>

#include "storage/topology_format.h"
#include "util/coding.h"
#include "util/io_error.h"

namespace quvelon {

namespace tf = topology_format;

uint32_t intern_string(InternTable& table, std::string_view text) {
  const auto it = table.index.find(std::string(text));
  if (it != table.index.end()) return it->second;
  const auto pos = static_cast<uint32_t>(table.list.size());
  table.list.emplace_back(text);
  table.index.emplace(std::string(text), pos);
  return pos;
}

void write_topology_header(std::string& out, std::string_view magic) {
  out.append(magic.data(), 8);
  put_u32(out, tf::kVersion);
  put_u32(out, 0);
}

// Each value gets two tag bits, low bits first, and 1, 2, 4 or 8 bytes in `bytes`: 5, 300, 70000
// give the tag byte 0x24 and seven value bytes. Unused tag bits of the last byte stay zero.
void encode_group_varint(std::span<const uint64_t> values, std::string& tags, std::string& bytes) {
  const size_t base = tags.size();
  tags.append((values.size() + 3) / 4, '\0');
  for (size_t j = 0; j < values.size(); ++j) {
    const uint64_t v = values[j];
    uint8_t tag;
    if (v < 0x100) tag = 0, put_u8(bytes, static_cast<uint8_t>(v));
    else if (v < 0x10000) tag = 1, put_u16(bytes, static_cast<uint16_t>(v));
    else if (v <= 0xFFFFFFFFu) tag = 2, put_u32(bytes, static_cast<uint32_t>(v));
    else tag = 3, put_u64(bytes, v);
    tags[base + j / 4] = static_cast<char>(static_cast<uint8_t>(tags[base + j / 4]) | (tag << (2 * (j % 4))));
  }
}

// k, then the indices delta-coded and group-varint packed. A delta is the
// difference from the previous index modulo 2^64, which the reader's running
// sum undoes by wrapping: an ascending list costs what it always did, and a
// list that steps back (a list kept in the engine's order) is still exact.
void append_index_list(std::string& out, std::span<const uint64_t> indices) {
  put_varint(out, indices.size());
  std::vector<uint64_t> deltas(indices.size());
  uint64_t prev = 0;
  // The list 7, 3 gives the deltas 7 and 2^64 - 4, so the step back costs eight value bytes.
  for (size_t j = 0; j < indices.size(); ++j) deltas[j] = indices[j] - prev, prev = indices[j];
  std::string tags, bytes;
  encode_group_varint(deltas, tags, bytes);
  out += tags;
  out += bytes;
}

// header count:u64 offset:u64*(count+1) records, for edgemeta and collections.
std::string offset_table_file(std::string_view magic, const std::vector<std::string>& records) {
  std::string out;
  write_topology_header(out, magic);
  const uint64_t n = records.size();
  put_u64(out, n);
  // The first record follows 16 header bytes, the 8-byte count and n + 1 offsets: two records
  // start at 48.
  uint64_t at = 8 * n + 32;
  for (const auto& r : records) put_u64(out, at), at += r.size();
  put_u64(out, at);
  for (const auto& r : records) out += r;
  return out;
}

void append_names(std::string& out, const std::vector<std::string>& names) {
  put_u32(out, static_cast<uint32_t>(names.size()));
  for (const std::string& s : names) {
    // Checked before the cast to 16 bits below, which would otherwise wrap the length and misplace
    // every later name.
    if (s.size() > 0xFFFF)
      throw IoError(IoErrorKind::InvalidInput,
                    "topology: a collection or edge type name of " + std::to_string(s.size()) +
                        " bytes is longer than the 65535 bytes the topology files can hold; "
                        "use a shorter name");
    put_u16(out, static_cast<uint16_t>(s.size()));
    out += s;
  }
}

std::string hex16(uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

std::string encode_adjacency_file(std::string_view magic,
                                  const std::vector<std::vector<TopoAdjOut>>& lists) {
  std::vector<std::string> records(lists.size());
  std::vector<uint64_t> idx;
  for (size_t i = 0; i < lists.size(); ++i) {
    const auto& l = lists[i];
    idx.clear();
    for (const auto& e : l) idx.push_back(e.neighbour);
    std::string& r = records[i];
    append_index_list(r, idx);
    if (l.empty()) continue;
    // Types and metas are two separate runs of k 32-bit values in the order of the indices, so
    // entry j is found by position in each.
    for (const auto& e : l) put_u32(r, e.type);
    for (const auto& e : l) put_u32(r, e.meta);
  }
  std::string out;
  write_topology_header(out, magic);
  const uint64_t n = lists.size();
  put_u64(out, n);
  // An extra field holding the start of the records, which makes this prefix 8 bytes longer than
  // that of offset_table_file: 56 for two lists.
  put_u64(out, 8 * n + 40);
  uint64_t at = 8 * n + 40;
  for (const auto& r : records) put_u64(out, at), at += r.size();
  put_u64(out, at);
  for (const auto& r : records) out += r;
  return out;
}

}  // namespace quvelon
