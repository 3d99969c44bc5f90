#include "access/node_doc.h"

#include <algorithm>

#include "access/json_path.h"
#include "access/payload_runs.h"
#include "engine/node_store.h"
#include "storage/qvbin.h"
#include "storage/qvbin_format.h"
#include "util/json/rawscan.h"

namespace quvelon {
namespace {

constexpr uint8_t kBinaryMarker = qvbin::kPayloadMarker;

// Lists shorter than this resolve their payload locations id by id.
constexpr size_t kSequentialResolveMin = 4096;
// A walk of the node map visits at most this many slots per id of its range, plus the
// slack, before the rest of the range is looked up id by id.
constexpr size_t kWalkSlotsPerId = 8;
constexpr size_t kWalkSlack = 4096;
// How far ahead of its lookup an id's node-map bucket is asked for.
constexpr size_t kProbeAhead = 8;

}  // namespace

std::optional<JsonValue> decode_payload_bytes(const NodeStore& engine, std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  uint8_t first = static_cast<uint8_t>(bytes[0]);
  if (first == qvbin::kNoValueMarker) return std::nullopt;
  if (first == kBinaryMarker) return qvbin_decode(bytes, engine.field_table());
  try {
    return json::parse(bytes);
  } catch (const json::Error&) {
    return std::nullopt;
  }
}

PayloadCursor::PayloadCursor(const NodeStore& engine)
    : engine_(engine),
      lends_in_place_(engine.payload_store().kind() == PayloadStore::Kind::Memory) {}

void PayloadLocations::reset(size_t n) {
  at.assign(n, PayloadLocation{});
  found.assign(n, 0);
}

void PayloadLocations::resolve_range(const NodeStore& engine, std::span<const uint64_t> ids,
                                     size_t first, size_t last) {
  const size_t n = ids.size();
  size_t j = first;
  // A long list that follows the node map's slot order (a collection's members as stored,
  // and any filtered subsequence of them) takes its locations from one sequential walk of
  // the node map, from the slot of the range's first id, instead of one hash probe per
  // id. The walk gives up after a few slots per id (a list in another order); ids it does
  // not match (another order, duplicates, paged nodes) are looked up one by one below.
  if (first < last && n >= kSequentialResolveMin && n >= engine.node_count() / 8) {
    const size_t budget = kWalkSlotsPerId * (last - first) + kWalkSlack;
    size_t visited = 0;
    engine.for_each_node_from(ids[first], [&](uint64_t id, const NodeData& d) {
      if (ids[j] == id) {
        at[j] = d.location();
        found[j] = 1;
        ++j;
      }
      return j < last && ++visited < budget;
    });
  }
  for (size_t i = j; i < last; ++i) {
    if (i + kProbeAhead < last) engine.prefetch_node(ids[i + kProbeAhead]);
    if (auto loc = engine.payload_location(ids[i])) {
      at[i] = *loc;
      found[i] = 1;
    }
  }
}

std::optional<std::string_view> PayloadCursor::engine_store_view(const PayloadLocation& loc) {
  return engine_.payload_store().view(loc.offset, loc.length, scratch_);
}

void PayloadCursor::load_batch(const PayloadLocations& where, size_t base, size_t len) {
  views_.assign(len, std::string_view());
  has_.assign(len, 0);
  slots_.clear();
  for (size_t i = 0; i < len; ++i) {
    if (where.found[base + i])
      slots_.push_back(Slot{static_cast<uint32_t>(i), where.at[base + i].length,
                            where.at[base + i].offset});
  }
  std::sort(slots_.begin(), slots_.end(),
            [](const Slot& a, const Slot& b) { return a.offset < b.offset; });
  buffers_.clear();
  read_payload_runs(
      engine_.payload_store(), std::span<const Slot>(slots_),
      [&]() -> std::string& { return buffers_.emplace_back(); },
      [&](const Slot& s, std::optional<std::string_view> bytes) {
        if (!bytes) {
          // The run could not be read whole: read this payload on its own.
          std::string& own = buffers_.emplace_back();
          if (!engine_.payload_store().read_into(s.offset, s.length, own)) return;
          bytes = own;
        }
        views_[s.index] = *bytes;
        has_[s.index] = 1;
      });
}

void NodeDoc::reset_missing() {
  form_ = Form::Missing;
  bytes_ = {};
  doc_tried_ = false;
  doc_.reset();
}

void NodeDoc::reset(std::string_view payload) {
  bytes_ = payload;
  doc_tried_ = false;
  doc_.reset();
  if (payload.empty() || static_cast<uint8_t>(payload[0]) == qvbin::kNoValueMarker)
    form_ = Form::Empty;
  else if (static_cast<uint8_t>(payload[0]) == kBinaryMarker)
    form_ = Form::Binary;
  else
    form_ = Form::Text;
}

const JsonValue* NodeDoc::document() {
  if (!doc_tried_) {
    doc_tried_ = true;
    if (form_ == Form::Text || form_ == Form::Binary) doc_ = decode_payload_bytes(engine_, bytes_);
  }
  return doc_ ? &*doc_ : nullptr;
}

FieldRef NodeDoc::field(std::string_view key) {
  FieldRef f;
  if (form_ == Form::Missing || form_ == Form::Empty) return f;  // NoPayload
  FieldKeyKind kind = classify_field_key(key);
  if (kind == FieldKeyKind::TopLevel && !doc_tried_) {
    if (form_ == Form::Text) {
      std::string_view v;
      if (scan_top_level_member(bytes_, key, v) == ScanEnd::Complete) {
        if (v.data() == nullptr) {
          f.state = FieldRef::State::Absent;
        } else {
          f.state = FieldRef::State::Raw;
          f.raw = v;
        }
        return f;
      }
      // The text did not scan to its end: decode it whole below.
    } else {
      // The single-field read answers as the whole-document decode would: the last of
      // repeated ids, and no payload at all when the document does not decode.
      QvbinField read = qvbin_read_field(bytes_, key, engine_.field_table());
      switch (read.state) {
        case QvbinField::State::Undecodable:
          return f;  // NoPayload
        case QvbinField::State::Absent:
          f.state = FieldRef::State::Absent;
          return f;
        case QvbinField::State::Present:
          scratch_ = std::move(read.value);
          f.state = FieldRef::State::Value;
          f.value = &scratch_;
          return f;
      }
    }
  }
  const JsonValue* doc = document();
  if (doc == nullptr) return f;  // NoPayload
  const JsonValue* v = nullptr;
  switch (kind) {
    case FieldKeyKind::TopLevel:
      v = doc->is_object() ? doc->find(key) : nullptr;
      break;
    case FieldKeyKind::PathObject:
      v = walk_json_path(key.substr(kPathObjectPrefix.size()), *doc);
      break;
    case FieldKeyKind::PathText:
    case FieldKeyKind::Computed: {
      auto owned = kind == FieldKeyKind::PathText ? eval_json_path_key(key, *doc)
                                                  : eval_computed_key(key, *doc);
      if (owned) {
        scratch_ = std::move(*owned);
        v = &scratch_;
      }
      break;
    }
  }
  if (v == nullptr) {
    f.state = FieldRef::State::Absent;
  } else {
    f.state = FieldRef::State::Value;
    f.value = v;
  }
  return f;
}

const JsonValue* NodeDoc::value_of(const FieldRef& f) {
  if (f.state == FieldRef::State::Value) return f.value;
  if (f.state != FieldRef::State::Raw) return nullptr;
  // A string of printable ASCII without escapes is its own bytes between the quotes, as
  // the reader would give it: no reader to set up.
  const std::string_view raw = f.raw;
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"' &&
      std::all_of(raw.begin() + 1, raw.end() - 1,
                  [](char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; })) {
    scratch_ = JsonValue(std::string(raw.substr(1, raw.size() - 2)));
    return &scratch_;
  }
  try {
    scratch_ = json::parse(f.raw);
  } catch (const json::Error&) {
    return nullptr;
  }
  return &scratch_;
}

}  // namespace quvelon
