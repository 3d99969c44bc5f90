// The JSON form of `WalEntry`: a compact object tagged by "op", fields in the
// variant's order; read back from that object (keys in any order, "op"
// anywhere) or from the array form ["op", field...].
#include <array>
#include <cmath>
#include <limits>
#include <span>

#include "storage/wal_codec.h"
#include "util/io_error.h"
#include "util/json/error.h"
#include "util/json/reader.h"
#include "util/json/record.h"
#include "util/json/writer.h"

namespace quvelon {

using json::FieldSpec;

namespace {

// Non-finite components have no JSON number form; they are written as the
// three strings the reader takes back.
void write_component(std::string& out, float f) {
  if (std::isnan(f)) {
    out.append("\"NaN\"");
  } else if (std::isinf(f)) {
    out.append(f > 0 ? "\"inf\"" : "\"-inf\"");
  } else {
    json::write_f32(out, f);
  }
}

float read_component(json::Reader& r) {
  if (r.peek() == '"') {
    const std::string_view s = r.read_str();
    if (s == "NaN") return std::numeric_limits<float>::quiet_NaN();
    if (s == "inf") return std::numeric_limits<float>::infinity();
    if (s == "-inf") return -std::numeric_limits<float>::infinity();
    throw json::Error("invalid type: string \"" + std::string(s) + "\", expected f32");
  }
  return r.read_f32();
}

// One field's value, by its type.
void read_value(json::Reader& r, std::string& s) { s = r.read_string(); }
void read_value(json::Reader& r, std::vector<std::string>& strs) {
  strs.clear();
  json::read_seq(r, [&](json::Reader& e) { strs.push_back(e.read_string()); });
}
void read_value(json::Reader& r, std::vector<float>& data) {
  data.clear();
  json::read_seq(r, [&](json::Reader& e) { data.push_back(read_component(e)); });
}
void read_value(json::Reader& r, int64_t& n) { n = r.read_i64(); }

// The reader's text of a kind ("struct variant WalEntry::Put", "unit variant
// WalEntry::TxnBegin"), indexed by WalEntryKind.
const std::array<std::string, wal_codec::kKindCount>& variant_texts() {
  static const auto texts = [] {
    std::array<std::string, wal_codec::kKindCount> t;
    constexpr auto unit = wal_codec::per_kind(
        []<class T>() { return std::tuple_size_v<decltype(T::codec_fields())> == 0; });
    for (size_t k = 0; k < t.size(); ++k) {
      t[k] = std::string(unit[k] ? "unit" : "struct") + " variant WalEntry::" +
             std::string(wal_codec::kind_name(static_cast<WalEntryKind>(k)));
    }
    return t;
  }();
  return texts;
}

template <class T>
constexpr auto field_specs() {
  constexpr auto names = wal_codec::field_names<T>();
  std::array<FieldSpec, names.size()> specs{};
  for (size_t i = 0; i < names.size(); ++i) specs[i] = FieldSpec{names[i]};
  return specs;
}

// The fields of a T from the buffered rest of a tagged entry.
template <class T>
WalEntry read_fields(const json::TaggedContent& c) {
  static constexpr auto specs = field_specs<T>();
  T e;
  json::read_tagged_fields(c, variant_texts()[static_cast<size_t>(wal_codec::kind_of<T>())],
                           specs, [&](json::Reader& fr, size_t i) {
                             json::with_element(T::codec_fields(), i, [&](const auto& f) {
                               read_value(fr, e.*(f.member));
                             });
                           });
  return e;
}

constexpr auto kReaders = wal_codec::per_kind(
    []<class T>() -> WalEntry (*)(const json::TaggedContent&) { return &read_fields<T>; });

}  // namespace

// ---- writing -------------------------------------------------------------------

void wal_codec::json_begin(std::string& out, WalEntryKind kind) {
  out.append("{\"op\":");
  json::write_string(out, wal_op_name(kind));
}

void wal_codec::json_key(std::string& out, std::string_view key) {
  out.push_back(',');
  json::write_string(out, key);
  out.push_back(':');
}

void wal_codec::json_value(std::string& out, std::string_view text) {
  json::write_string(out, text);
}

void wal_codec::json_value(std::string& out, std::span<const std::string> texts) {
  out.push_back('[');
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) out.push_back(',');
    json::write_string(out, texts[i]);
  }
  out.push_back(']');
}

void wal_codec::json_value(std::string& out, std::span<const float> components) {
  out.push_back('[');
  for (size_t i = 0; i < components.size(); ++i) {
    if (i) out.push_back(',');
    write_component(out, components[i]);
  }
  out.push_back(']');
}

void wal_codec::json_value(std::string& out, int64_t n) { json::write_i64(out, n); }

void wal_codec::json_end(std::string& out) { out.push_back('}'); }

// ---- reading -------------------------------------------------------------------

WalEntry read_wal_entry_json(json::Reader& r) {
  const json::TaggedContent c = json::read_tagged(r, "op", "internally tagged enum WalEntry");
  return kReaders[static_cast<size_t>(wal_kind_from_op(c.tag))](c);
}

WalEntry wal_codec::decode_json(std::string_view payload) {
  try {
    json::Reader r(payload);
    WalEntry e = read_wal_entry_json(r);
    r.finish();
    return e;
  } catch (const json::Error& err) {
    throw IoError(IoErrorKind::InvalidData, err.what());
  }
}

}  // namespace quvelon
