// The binary payload codec and the field table (reader side only).
//
// A payload whose first byte is 2 is a document in the compact binary form
// (layout in qvbin_format.h): object keys are replaced by field ids that index
// the database's `FieldTable`. The engine never writes this form; it reads it
// from directories and object stores that hold it. Every function here takes
// untrusted bytes: each read is bounds-checked, no allocation is sized from a
// stored count without checking it against the bytes that remain, nesting is
// bounded (qvbin::kMaxDepth), and any fault gives nothing rather than an
// error, so that a damaged payload reads as an absent one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "util/coding.h"
#include "util/json/value.h"

namespace quvelon {

// The field names of binary payloads; a name's position is its field id.
struct FieldTable {
  std::vector<std::string> names;
  // name → id; of a repeated name the later position wins.
  absl::flat_hash_map<std::string, uint32_t> ids;

  bool empty() const { return names.empty(); }
  void add(std::string name);
};

// A table from the bytes of one field-table file, or nothing when the magic,
// version, checksum, a length or a name's UTF-8 is wrong.
std::optional<FieldTable> read_field_table(std::string_view bytes);

// The first of `field_table.bin`, `.1`, `.2` in `dir` that can be read and is
// accepted; an empty table when none is.
FieldTable load_field_table(const std::filesystem::path& dir);

// The whole document of a binary payload, or nothing.
std::optional<json::Value> qvbin_decode(std::string_view payload, const FieldTable& table);
// One value at the reader's cursor; the cursor ends after it.
std::optional<json::Value> qvbin_decode_value(ByteReader& in, const FieldTable& table);
// Passes over one value without building it.
bool qvbin_skip_value(ByteReader& in);
// One top-level field of a binary payload, read without building the rest: the member the
// whole-document decode gives (of repeated field ids the last entry, as in a JSON object),
// Absent when the document has no such member, Undecodable when qvbin_decode refuses the
// payload. The value is set only when Present.
struct QvbinField {
  enum class State : uint8_t { Undecodable, Absent, Present };
  State state = State::Undecodable;
  json::Value value;
};
QvbinField qvbin_read_field(std::string_view payload, std::string_view field, const FieldTable& table);
// The value of a Present field, else nothing.
std::optional<json::Value> qvbin_extract_field(std::string_view payload, std::string_view field,
                                               const FieldTable& table);
// Whether qvbin_decode accepts the payload, found without building the document.
bool qvbin_decodes(std::string_view payload, const FieldTable& table);

}  // namespace quvelon
