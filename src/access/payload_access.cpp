/*
 * Reads chosen top-level fields, or raw bytes, of stored payloads. The first payload byte decides
 * how fields are found: the no-value marker yields nothing, the binary marker sends each field
 * through the engine's field table, and other bytes are scanned as JSON text. The node-level
 * reader resolves an id to a location, views the bytes and hands them to that same dispatch.
 * Window and candidate reads skip field extraction and return text or bytes.
 */
#include "access/payload_access.h"

#include <algorithm>

#include "access/payload_runs.h"
#include "engine/node_store.h"
#include "storage/qvbin.h"
#include "storage/qvbin_format.h"
#include "util/json/rawscan.h"

namespace quvelon {
FoundValues find_json_keys(std::string_view bytes, std::span<const std::string_view> keys) {
  FoundValues out;
  if (keys.empty() || bytes.empty()) return out;
  std::vector<std::string_view> values(keys.size());
  if (scan_top_level_members(bytes, keys, values) != ScanEnd::Complete) return out;
  for (size_t k = 0; k < keys.size(); ++k) {
    // The views start out default, so a null data pointer marks a key the scan did not find.
    if (values[k].data() == nullptr) continue;
    try {
      out.insert_or_assign(std::string(keys[k]), json::parse(values[k]));
    } catch (const json::Error&) {
      // a value text that does not read is absent
    }
  }
  return out;
}

FoundValues extract_payload_fields(const NodeStore& engine, std::string_view payload,
                                   std::span<const std::string_view> fields) {
  if (payload.empty()) return {};
  uint8_t first = static_cast<uint8_t>(payload[0]);
  if (first == qvbin::kNoValueMarker) return {};
  if (first == qvbin::kPayloadMarker) {
    FoundValues out;
    for (std::string_view f : fields)
      if (auto v = qvbin_extract_field(payload, f, engine.field_table()))
        out.insert_or_assign(std::string(f), std::move(*v));
    return out;
  }
  return find_json_keys(payload, fields);
}

std::optional<JsonValue> extract_payload_field(const NodeStore& engine, std::string_view payload,
                                               std::string_view field) {
  FoundValues found = extract_payload_fields(engine, payload, std::span(&field, 1));
  auto it = found.find(field);
  if (it == found.end()) return std::nullopt;
  return std::move(it->second);
}

std::optional<FoundValues> read_top_level_fields(const NodeStore& engine, uint64_t id,
                                                 std::span<const std::string_view> keys) {
  auto loc = engine.payload_location(id);
  if (!loc) return std::nullopt;
  // The view may borrow scratch, so scratch has to live until the fields are extracted into owned
  // values.
  std::string scratch;
  auto bytes = engine.payload_store().view(loc->offset, loc->length, scratch);
  if (!bytes) return std::nullopt;
  return extract_payload_fields(engine, *bytes, keys);
}

std::optional<PayloadWindow> fetch_payload_window(const NodeStore& engine, uint64_t id) {
  auto loc = engine.payload_location(id);
  if (!loc) return std::nullopt;
  const uint64_t len = loc->length;
  // The limit is 512 + 16,384 = 16,896 bytes, so head and tail never overlap: a payload of 20,000
  // bytes gives bytes 0 to 511 and 3,616 to 19,999.
  if (len > uint64_t{kWindowHeadBytes} + kWindowTailBytes) {
    PayloadWindow w;
    if (!engine.payload_store().read_into(loc->offset, kWindowHeadBytes, w.head))
      return std::nullopt;
    // Cut pieces of a binary payload are not JSON text, so a long one falls through to node_json
    // below and is returned whole.
    if (w.head.empty() || static_cast<uint8_t>(w.head[0]) != qvbin::kPayloadMarker) {
      if (!engine.payload_store().read_into(loc->offset + len - kWindowTailBytes, kWindowTailBytes,
                                          w.tail))
        return std::nullopt;
      return w;
    }
  }
  auto text = engine.node_json(loc->offset, loc->length);
  if (!text) return std::nullopt;
  PayloadWindow w;
  // The copy comes first because the next line moves the text away.
  w.head = *text;
  w.tail = std::move(*text);
  return w;
}

absl::flat_hash_map<uint64_t, std::string> build_candidate_set(const NodeStore& engine,
                                                               std::span<const uint64_t> ids) {
  struct Rec {
    uint64_t id;
    uint64_t offset;
    uint32_t length;
  };
  std::vector<Rec> recs;
  recs.reserve(ids.size());
  for (uint64_t id : ids)
    if (auto loc = engine.payload_location(id)) recs.push_back(Rec{id, loc->offset, loc->length});
  std::sort(recs.begin(), recs.end(), [](const Rec& a, const Rec& b) { return a.offset < b.offset; });
  absl::flat_hash_map<uint64_t, std::string> out;
  out.reserve(ids.size());
  // One buffer serves each run in turn; the callback copies the bytes into the map before the next
  // run overwrites them.
  std::string buf;
  read_payload_runs(
      engine.payload_store(), std::span<const Rec>(recs), [&]() -> std::string& { return buf; },
      [&](const Rec& x, std::optional<std::string_view> bytes) {
        if (bytes) {
          // try_emplace keeps the first entry when an id is listed twice.
          out.try_emplace(x.id, *bytes);
        } else if (auto text = engine.node_json(x.offset, x.length)) {
          out.try_emplace(x.id, std::move(*text));
        }
      });
  return out;
}

}  // namespace quvelon
