// Document stamps: raw-text edits of a stored document's top-level members.
//
// The write path stores the caller's JSON text, not a re-serialisation of it,
// so that key order, spacing and number notation survive; the stamps
// (`_updated_unix`, `_created_unix`, `_id`, `_key`) are written into that text.
// Members are located by walking the outermost object with a scanner that
// tracks nesting and strings: a key spelled inside a nested object or inside a
// string value is never touched. The text must already have been validated as
// a JSON object by the reader.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quvelon {

struct TopLevelMember {
  std::string_view raw_key;  // between the quotes, escapes not decoded
  size_t value_begin = 0;
  size_t value_end = 0;  // one past the value's last byte
};

struct TopLevelObject {
  std::vector<TopLevelMember> members;  // in text order
  size_t close_brace = 0;               // position of the outermost '}'
};

// The members of the outermost object, or nothing when the text is not an
// object text.
std::optional<TopLevelObject> scan_top_level_object(std::string_view text);

// The value text of the last top-level member named `key`, or nothing.
std::optional<std::string_view> find_top_level_value(std::string_view text, std::string_view key);

// One stamp: set `key` to the JSON text `value`. A key already present at the
// top level has its last occurrence's value replaced in place (the whitespace
// around it kept); an absent one is added before the closing brace, after a
// comma when the object has members. Added keys keep the order of `edits`.
struct StampEdit {
  std::string_view key;
  std::string value;
};

// The edited text, or nothing when `text` is not an object text.
std::optional<std::string> apply_stamps(std::string_view text, std::span<const StampEdit> edits);

// The integer that a number text spells, when it is an integer (no fraction,
// no exponent, not -0) that fits a signed 64-bit number.
std::optional<int64_t> parse_i64_literal(std::string_view text);

}  // namespace quvelon
