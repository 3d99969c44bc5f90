// Raw payload field access: reading top-level fields of stored payloads without decoding
// whole documents, for callers outside the pipeline's own scans (result rows, the select
// executor's read-ahead, MATCH candidate scans, UPDATE).
//
//   find_json_keys          the values of several top-level keys of one JSON text
//   extract_payload_field   one top-level field of stored payload bytes (either form)
//   extract_payload_fields  several
//   read_top_level_fields   the fields of one node (its whole payload is scanned: a
//                           stored text may repeat a key, and the last occurrence wins)
//   fetch_payload_window    the head (first 512 bytes) and tail (last 16,384 bytes) of a
//                           long JSON-text payload; the whole text otherwise
//   build_candidate_set     the stored bytes of many nodes, read in offset order with few
//                           large reads
//
// Keys are found by scanning the top-level members of the text (rawscan.h), never by
// searching for `"key":` in it, so nested members and text inside strings are never taken
// for a field, and a key that the scan cannot settle in a window is read from the whole
// payload. Every answer equals taking the member from the decoded document. Nothing here
// reports an error: an unreadable payload or a value that does not read is absent.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "util/json/value.h"

namespace quvelon {

class NodeStore;

// Found-value map: key -> value, only for keys found with a value that reads.
using FoundValues = std::map<std::string, JsonValue, std::less<>>;

// Head and tail bytes of a payload; both hold the whole JSON text when it is short.
struct PayloadWindow {
  std::string head;
  std::string tail;
};

inline constexpr uint32_t kWindowHeadBytes = 512;
inline constexpr uint32_t kWindowTailBytes = 16384;

// The values of `keys` among the top-level members of the JSON object text `bytes` (the
// last occurrence of a repeated key wins). A text that does not scan to the end of its
// object (a window, a damaged text) gives an empty map.
FoundValues find_json_keys(std::string_view bytes, std::span<const std::string_view> keys);

std::optional<JsonValue> extract_payload_field(const NodeStore& engine, std::string_view payload,
                                               std::string_view field);
FoundValues extract_payload_fields(const NodeStore& engine, std::string_view payload,
                                   std::span<const std::string_view> fields);

// The top-level fields of node `id`; nothing when the node has no readable payload.
std::optional<FoundValues> read_top_level_fields(const NodeStore& engine, uint64_t id,
                                                 std::span<const std::string_view> keys);

std::optional<PayloadWindow> fetch_payload_window(const NodeStore& engine, uint64_t id);

// Node id -> stored payload bytes (exactly as stored, or rendered JSON text when a batched
// read failed and the payload was read alone). Ids without a readable payload are absent.
absl::flat_hash_map<uint64_t, std::string> build_candidate_set(const NodeStore& engine,
                                                               std::span<const uint64_t> ids);

}  // namespace quvelon
