// Top-level members of raw JSON object text, found without building a Value:
// for the writers that stamp fields into a caller's text by editing it, and
// for reading one field of a stored JSON payload.
//
// Contract:
// - The text is expected to be JSON that was already checked (stored payloads,
//   texts the reader accepted). The scanner tracks only strings and nesting,
//   never recurses, and on text it cannot follow it stops and reports failure
//   (false / nullopt) rather than guessing; it never reads out of bounds.
// - Offsets are byte offsets into the text given, so callers can splice:
//   `key_begin` is the key's opening quote, `value_begin`/`value_end` bound
//   the value's exact bytes, and `close` (from `object_span`) is the position
//   of the object's final `}`.
// - Keys are compared after their escapes are decoded; a key without
//   backslashes is compared in place.
// - When a key repeats, `find_member` gives the last one, the one a reader
//   keeps.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

namespace quvelon::json {

struct RawMember {
  std::string_view key;    // decoded key (borrowed: valid during the callback only)
  std::string_view value;  // the value's exact text
  size_t key_begin = 0;    // offset of the key's opening quote
  size_t value_begin = 0;
  size_t value_end = 0;    // one past the value's last byte
};

// Offsets of the outer object: `open` of `{`, `close` of the final `}`.
struct ObjectSpan {
  size_t open = 0;
  size_t close = 0;
  bool empty = true;  // no members
};

// Calls fn(member) for each top-level member, in text order; fn returns false
// to stop early. Returns false when the text is not an object the scanner can
// follow.
bool for_each_member(std::string_view object_text, const std::function<bool(const RawMember&)>& fn);
// The last top-level member named `key`.
std::optional<RawMember> find_member(std::string_view object_text, std::string_view key);
// Where the outer object opens and closes (for appending members).
std::optional<ObjectSpan> object_span(std::string_view object_text);
// One past the end of the JSON value starting at `pos` (after whitespace), or
// nullopt when it cannot be followed.
std::optional<size_t> skip_raw_value(std::string_view text, size_t pos);

}  // namespace quvelon::json
