// Top-level member scanning over raw JSON object text.
//
// The hot filters and sorts read one or a few top-level fields of many stored payloads.
// Decoding each whole document for that is the expensive way; searching the text for
// `"key":` is the wrong way (it finds keys of nested objects and keys spelled inside string
// values). `scan_top_level_members` walks the members of the outermost object, skipping
// nested values with a scanner that tracks bracket depth and strings, and hands back the
// text of the value of each requested key. It never allocates unless a stored key carries an
// escape sequence (then that key is unescaped to be compared).
//
// The scan reports how it ended so that callers can tell "the key is not in this document"
// (Complete) from "the key may lie beyond the bytes I was given" (Truncated: the text of a
// prefix window of a long payload) and "this is not an object text" (Malformed). A value that
// runs to the end of the bytes without its terminator counts as truncated, never as found.
// The value texts are not validated here; the JSON reader does that when they are parsed.
//
// Stored texts keep the caller's spacing and member order, and may repeat a key. As the
// JSON reader does, the last top-level occurrence of a key wins, so the scan always runs to
// the end of the object; a value is only reported when the object closes (Complete).
#pragma once

#include <span>
#include <string_view>

#include "util/json/member_walk.h"

namespace quvelon {

using json::ScanEnd;

// For each keys[i], values[i] receives the text of its value, or stays empty (data() ==
// nullptr) when the key was not met. Only a Complete scan's values are meaningful. `values` must be as long as `keys`.
ScanEnd scan_top_level_members(std::string_view bytes, std::span<const std::string_view> keys,
                               std::span<std::string_view> values);

// One key: the value text, or an empty view (data() == nullptr) when not met.
inline ScanEnd scan_top_level_member(std::string_view bytes, std::string_view key,
                                     std::string_view& value) {
  return scan_top_level_members(bytes, std::span<const std::string_view>(&key, 1),
                                std::span<std::string_view>(&value, 1));
}

}  // namespace quvelon
