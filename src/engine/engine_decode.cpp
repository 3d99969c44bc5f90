// The node store's payload readers: a payload is the binary form (first byte
// 2), "no value" (first byte 1), or JSON text (anything else, the empty
// payload included).
#include "engine/node_store.h"
#include "storage/qvbin.h"
#include "storage/qvbin_format.h"
#include "util/json/rawscan.h"
#include "util/json/value.h"
#include "util/json/writer.h"

namespace quvelon {

std::string payload_value_to_json(const json::Value& value) {
  std::string out;
  out.reserve(128);
  json::write(out, value);
  return out;
}

std::vector<std::pair<std::string, std::optional<std::string>>> lookup_object_keys(
    const std::vector<std::string>& names, const json::Value& doc) {
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    const json::Value* v = doc.find(name);
    out.emplace_back(name, v && v->is_string() ? std::optional<std::string>(v->as_string()) : std::nullopt);
  }
  return out;
}

std::optional<json::Value> NodeStore::decode_payload(uint64_t offset, uint32_t length) const {
  std::string scratch;
  const auto bytes = payload_store_.view(offset, length, scratch);
  if (!bytes) return std::nullopt;
  if (!bytes->empty()) {
    const auto first = static_cast<uint8_t>((*bytes)[0]);
    if (first == qvbin::kPayloadMarker) return qvbin_decode(*bytes, field_table_);
    if (first == qvbin::kNoValueMarker) return std::nullopt;
  }
  try {
    return json::parse(*bytes);
  } catch (const json::Error&) {
    return std::nullopt;
  }
}

bool NodeStore::payload_string_fields(PayloadLocation where, std::span<const std::string> fields,
                                   std::vector<std::string>& texts, std::vector<uint8_t>& present,
                                   std::string& scratch) const {
  texts.resize(fields.size());
  present.assign(fields.size(), 0);
  for (std::string& t : texts) t.clear();
  const auto bytes = payload_store_.view(where.offset, where.length, scratch);
  if (!bytes) return false;
  const bool text_form = !bytes->empty() && static_cast<uint8_t>((*bytes)[0]) != qvbin::kPayloadMarker &&
                         static_cast<uint8_t>((*bytes)[0]) != qvbin::kNoValueMarker;
  if (text_form && fields.size() <= 8) {
    std::string_view keys[8];
    std::string_view values[8] = {};
    for (size_t i = 0; i < fields.size(); ++i) keys[i] = fields[i];
    const std::span<const std::string_view> key_span(keys, fields.size());
    if (scan_top_level_members(*bytes, key_span, std::span<std::string_view>(values, fields.size())) ==
        ScanEnd::Complete) {
      for (size_t i = 0; i < fields.size(); ++i) {
        const std::string_view v = values[i];
        if (v.size() < 2 || v.front() != '"') continue;
        if (v.find('\\') == std::string_view::npos) {
          texts[i].assign(v.substr(1, v.size() - 2));
        } else {
          try {
            json::Value s = json::parse(v);
            if (!s.is_string()) continue;
            texts[i].assign(s.as_string());
          } catch (const json::Error&) {
            continue;
          }
        }
        present[i] = 1;
      }
      return true;
    }
  }
  // The binary form, and texts the scan cannot finish: the whole document.
  const std::optional<json::Value> doc = decode_payload(where.offset, where.length);
  if (!doc) return false;
  if (!doc->is_object()) return true;
  for (size_t i = 0; i < fields.size(); ++i) {
    const json::Value* v = doc->find(fields[i]);
    if (v == nullptr || !v->is_string()) continue;
    texts[i].assign(v->as_string());
    present[i] = 1;
  }
  return true;
}

const absl::flat_hash_set<uint64_t>& NodeStore::undecodable_nodes() const {
  if (undecodable_known_.load(std::memory_order_acquire)) return undecodable_;
  std::lock_guard<std::mutex> lock(undecodable_mu_);
  if (undecodable_known_.load(std::memory_order_relaxed)) return undecodable_;
  absl::flat_hash_set<uint64_t> found;
  // Every payload an engine stored through its own puts is stamped JSON text: only records
  // loaded from files (or moved, or stored as given) can point at anything else, and not
  // those of files whose compaction read every payload and wrote each back as text.
  if ((ids_maybe_foreign_ || paged_topology_) && !payloads_checked_) {
    std::string scratch;
    for_each_stored_payload([&](uint64_t id, PayloadLocation where) {
      ++undecodable_pass_reads_;
      const auto bytes = payload_store_.view(where.offset, where.length, scratch);
      bool ok = bytes && !bytes->empty();
      if (ok) {
        const auto first = static_cast<uint8_t>((*bytes)[0]);
        if (first == qvbin::kNoValueMarker) ok = false;
        else if (first == qvbin::kPayloadMarker) ok = qvbin_decodes(*bytes, field_table_);
      }
      if (!ok) found.insert(id);
    });
  }
  undecodable_ = std::move(found);
  undecodable_known_.store(true, std::memory_order_release);
  return undecodable_;
}

std::optional<json::Value> NodeStore::node_value(uint64_t id) const {
  const auto where = payload_location(id);
  if (!where) return std::nullopt;
  return decode_payload(where->offset, where->length);
}

std::optional<std::string_view> NodeStore::node_json_view(uint64_t offset, uint32_t length,
                                                       std::string& scratch) const {
  const auto bytes = payload_store_.view(offset, length, scratch);
  // The empty payload (the place a compaction gives a payload it could not read) has no
  // document, as decode_payload says.
  if (!bytes || bytes->empty()) return std::nullopt;
  const auto first = static_cast<uint8_t>((*bytes)[0]);
  if (first == qvbin::kNoValueMarker) return std::nullopt;
  if (first != qvbin::kPayloadMarker) return bytes;
  const auto value = qvbin_decode(*bytes, field_table_);
  if (!value) return std::nullopt;
  // `bytes` may borrow `scratch`; the decoded value no longer needs it.
  scratch.clear();
  scratch.reserve(128);
  json::write(scratch, *value);
  return std::string_view(scratch);
}

std::optional<std::string> NodeStore::node_json(uint64_t offset, uint32_t length) const {
  std::string scratch;
  const auto text = node_json_view(offset, length, scratch);
  if (!text) return std::nullopt;
  if (text->data() == scratch.data()) return scratch;
  return std::string(*text);
}

}  // namespace quvelon
