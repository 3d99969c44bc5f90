/*
 * Serves chosen top-level members of one payload at a time in one of two modes. read() picks the
 * mode, and every accessor branches on it: raw mode keeps views into the payload text and converts
 * a value when asked, the other keeps pointers into a decoded document. Both refer to the payload
 * of the latest successful read(), so results must be used before the next one.
 */
#include "access/select_read.h"

#include <charconv>

#include "scalar/value_order.h"
#include "storage/qvbin_format.h"
#include "util/json/rawscan.h"
#include "util/json/reader.h"

namespace quvelon {

FieldReader::FieldReader(const NodeStore& engine, std::vector<std::string> keys)
    : key_store_(std::move(keys)), doc_(engine) {
  // The views point into key_store_, so its strings must stay unchanged from here on.
  keys_.assign(key_store_.begin(), key_store_.end());
  raw_.resize(keys_.size());
  values_.resize(keys_.size());
}

bool FieldReader::read(std::string_view payload) {
  // Done in both modes, so document() answers for this payload even after a raw scan.
  doc_.reset(payload);
  if (!payload.empty()) {
    auto first = static_cast<uint8_t>(payload[0]);
    if (first != qvbin::kPayloadMarker && first != qvbin::kNoValueMarker) {
      // Clears the previous payload's views; a null data pointer is what present() takes as
      // absent.
      for (auto& r : raw_) r = {};
      if (keys_.empty() || scan_top_level_members(payload, keys_, raw_) == ScanEnd::Complete) {
        raw_mode_ = true;
        return true;
      }
    }
  }
  raw_mode_ = false;
  const JsonValue* d = doc_.document();
  if (d == nullptr) return false;
  // A document that is not an object still reads successfully, with every field absent.
  for (size_t i = 0; i < keys_.size(); ++i) values_[i] = d->is_object() ? d->find(keys_[i]) : nullptr;
  return true;
}

std::optional<double> FieldReader::number(size_t i) const {
  if (!raw_mode_) {
    const JsonValue* v = values_[i];
    if (v == nullptr || !v->is_number()) return std::nullopt;
    return number_as_f64(*v);
  }
  std::string_view t = raw_[i];
  if (t.empty() || !(t[0] == '-' || (t[0] >= '0' && t[0] <= '9'))) return std::nullopt;
  double d = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  // from_chars may stop early, so the whole text must be consumed; 1e400 is out of range and goes
  // on to the reader.
  if (ec == std::errc() && p == t.data() + t.size()) return d;
  // Out of range or an odd spelling: let the JSON reader decide.
  try {
    JsonValue v = json::parse(t);
    if (v.is_number()) return number_as_f64(v);
  } catch (const json::Error&) {
  }
  return std::nullopt;
}

bool FieldReader::is_null(size_t i) const {
  if (!raw_mode_) return values_[i] != nullptr && values_[i]->is_null();
  return raw_[i] == "null";
}

void FieldReader::compact_text(size_t i, std::string& out) {
  out.clear();
  if (!raw_mode_) {
    out = values_[i]->dump();
    return;
  }
  std::string_view t = raw_[i];
  // Texts that are already compact: a string without escapes or control bytes, a plain
  // non-negative integer, and the literals.
  if (t.size() >= 2 && t.front() == '"') {
    bool plain = true;
    for (size_t k = 1; k + 1 < t.size(); ++k) {
      auto c = static_cast<unsigned char>(t[k]);
      if (c == '\\' || c < 0x20) {
        plain = false;
        break;
      }
    }
    if (plain) {
      out.assign(t);
      return;
    }
  } else if (!t.empty() && t.size() <= 18 && t[0] >= '0' && t[0] <= '9' &&
             (t[0] != '0' || t.size() == 1)) {
    bool digits = true;
    // 42 is copied as it stands, while 1.50 fails at the point and is parsed and dumped.
    for (char c : t) digits = digits && c >= '0' && c <= '9';
    if (digits) {
      out.assign(t);
      return;
    }
  } else if (t == "null" || t == "true" || t == "false") {
    out.assign(t);
    return;
  }
  try {
    out = json::parse(t).dump();
  } catch (const json::Error&) {
    // An unreadable text yields the same output as a real null.
    out = "null";
  }
}

JsonValue FieldReader::value(size_t i) {
  // An absent field is a null pointer here, so check present(i) first.
  if (!raw_mode_) return *values_[i];
  try {
    return json::parse(raw_[i]);
  } catch (const json::Error&) {
    return JsonValue();
  }
}

}  // namespace quvelon
