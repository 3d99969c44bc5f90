// Record field tables: one table per stored record names each field once (its
// key, how it reads, when it is written and the codec of its value), and both
// the writer and the reader of the record walk that table. Adding a field is
// adding a row.
//
//   constexpr auto kEdgeTable = record_table(
//       "struct SnapEdge", field<Str>("from", &SnapEdge::from), ...,
//       optional_field<Opt<AnyValue>>("meta", &SnapEdge::meta));
//   write_record(out, edge, kEdgeTable);    // {"from":..,..[,"meta":..]}
//   read_record_into(r, edge, kEdgeTable);  // record.h's rules and messages
//
// Output is compact, members in table order; keys are plain (never escaped).
// Reading follows util/json/record.h: object or array form, unknown keys
// skipped, duplicates and missing required fields refused.
//
// A codec is a type with `static void write(std::string&, const V&)` and
// `static void read(Reader&, V&)`; the common ones are below.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "util/json/record.h"
#include "util/json/value.h"
#include "util/json/writer.h"

namespace quvelon::json {

// When a field is written.
enum class WriteRule : uint8_t {
  Always,      // every time (an absent optional as null)
  IfPresent,   // an optional only when it holds a value
  IfNotEmpty,  // a list or map only when it has elements
};

template <class Record, class Value, class Codec>
struct TableField {
  std::string_view name;
  Value Record::*member;
  FieldMode mode = FieldMode::Required;
  WriteRule write = WriteRule::Always;
};

// A key that is read past (its value checked and dropped) and never written.
struct SkippedField {
  std::string_view name;
  FieldMode mode = FieldMode::Defaulted;
};

template <class Codec, class Record, class Value>
constexpr TableField<Record, Value, Codec> field(std::string_view name, Value Record::*member,
                                                 FieldMode mode = FieldMode::Required,
                                                 WriteRule write = WriteRule::Always) {
  return {name, member, mode, write};
}

// A field that may be missing and is left out while absent.
template <class Codec, class Record, class Value>
constexpr TableField<Record, Value, Codec> optional_field(std::string_view name,
                                                          Value Record::*member) {
  return {name, member, FieldMode::Optional, WriteRule::IfPresent};
}

template <class... Fields>
struct RecordTable {
  std::string_view what;  // the record's text in messages ("struct SnapNode")
  std::tuple<Fields...> fields;
  std::array<FieldSpec, sizeof...(Fields)> specs;
};

template <class... Fields>
constexpr RecordTable<Fields...> record_table(std::string_view what, Fields... fields) {
  return {what, {fields...}, {FieldSpec{fields.name, fields.mode}...}};
}

namespace table_detail {

// Writes `"name":` after the separator the member's position needs.
inline void member_key(std::string& out, bool& first, std::string_view name) {
  out.push_back(first ? '{' : ',');
  first = false;
  out.push_back('"');
  out.append(name);
  out.append("\":");
}

template <class Record, class Value, class Codec>
void write_member(std::string& out, bool& first, const Record& rec,
                  const TableField<Record, Value, Codec>& f) {
  const Value& v = rec.*(f.member);
  if (f.write == WriteRule::IfPresent) {
    if constexpr (requires { v.has_value(); }) {
      if (!v.has_value()) return;
    }
  } else if (f.write == WriteRule::IfNotEmpty) {
    if constexpr (requires { v.empty(); }) {
      if (v.empty()) return;
    }
  }
  member_key(out, first, f.name);
  Codec::write(out, v);
}

template <class Record>
void write_member(std::string&, bool&, const Record&, const SkippedField&) {}

template <class Record, class Value, class Codec>
void write_value(std::string& out, const Record& rec, const TableField<Record, Value, Codec>& f) {
  Codec::write(out, rec.*(f.member));
}

template <class Record, class Value, class Codec>
void read_member(Reader& r, Record& rec, const TableField<Record, Value, Codec>& f) {
  Codec::read(r, rec.*(f.member));
}

template <class Record>
void read_member(Reader& r, Record&, const SkippedField&) {
  r.skip_value();
}

}  // namespace table_detail

// The members of `rec` after an opening that the caller wrote (`first` false:
// the object is open and holds a member already).
template <class Record, class Table>
void write_members(std::string& out, bool first, const Record& rec, const Table& table) {
  std::apply([&](const auto&... f) { (table_detail::write_member(out, first, rec, f), ...); },
             table.fields);
  if (first) out.push_back('{');
  out.push_back('}');
}

template <class Record, class Table>
void write_record(std::string& out, const Record& rec, const Table& table) {
  write_members(out, true, rec, table);
}

template <class Record, class Table>
void read_record_into(Reader& r, Record& rec, const Table& table) {
  read_record(r, table.what, table.specs, [&](Reader& v, size_t i) {
    with_element(table.fields, i, [&](const auto& f) { table_detail::read_member(v, rec, f); });
  });
}

// A record as a fixed-length array of its fields in table order ([a,b,..],
// every field written; keys and write rules unused). Read with record.h's
// read_tuple: `what` for a wrong kind, "{what} with {n} elements" for a short
// array.
template <class Record, class Table>
void write_tuple(std::string& out, const Record& rec, const Table& table) {
  out.push_back('[');
  size_t i = 0;
  std::apply(
      [&](const auto&... f) {
        ([&] {
          if (i++ != 0) out.push_back(',');
          table_detail::write_value(out, rec, f);
        }(), ...);
      },
      table.fields);
  out.push_back(']');
}

template <class Record, class Table>
void read_tuple_into(Reader& r, Record& rec, const Table& table) {
  const size_t n = table.specs.size();
  read_tuple(r, table.what, with_elements(table.what, n), n, [&](Reader& v, size_t i) {
    with_element(table.fields, i, [&](const auto& f) { table_detail::read_member(v, rec, f); });
  });
}

// An internally tagged record's fields from the buffered rest (record.h's
// read_tagged / read_tagged_fields).
template <class Record, class Table>
void read_tagged_into(const TaggedContent& c, Record& rec, const Table& table) {
  read_tagged_fields(c, table.what, table.specs, [&](Reader& v, size_t i) {
    with_element(table.fields, i, [&](const auto& f) { table_detail::read_member(v, rec, f); });
  });
}

// ---- codecs ---------------------------------------------------------------

struct Str {
  static void write(std::string& out, std::string_view s) { write_string(out, s); }
  static void read(Reader& r, std::string& s) { s = r.read_string(); }
};
struct Bool {
  static void write(std::string& out, bool b) { write_bool(out, b); }
  static void read(Reader& r, bool& b) { b = r.read_bool(); }
};
struct U32 {
  static void write(std::string& out, uint32_t n) { write_u64(out, n); }
  static void read(Reader& r, uint32_t& n) { n = r.read_u32(); }
};
struct U64 {
  static void write(std::string& out, uint64_t n) { write_u64(out, n); }
  static void read(Reader& r, uint64_t& n) { n = r.read_u64(); }
};
// A u64 that reads with the name "usize" in messages.
struct Usize {
  static void write(std::string& out, uint64_t n) { write_u64(out, n); }
  static void read(Reader& r, uint64_t& n) { n = r.read_usize(); }
};
struct F64 {
  static void write(std::string& out, double d) { write_f64(out, d); }
  static void read(Reader& r, double& d) { d = r.read_f64(); }
};
struct F32 {
  static void write(std::string& out, float f) { write_f32(out, f); }
  static void read(Reader& r, float& f) { f = r.read_f32(); }
};
// Any JSON value, written as the value writer writes it.
struct AnyValue {
  static void write(std::string& out, const Value& v) { json::write(out, v); }
  static void read(Reader& r, Value& v) { v = r.read_value(); }
};
// An optional: absent is `null` both ways.
template <class Codec>
struct Opt {
  template <class V>
  static void write(std::string& out, const std::optional<V>& v) {
    if (v) Codec::write(out, *v);
    else write_null(out);
  }
  template <class V>
  static void read(Reader& r, std::optional<V>& v) {
    if (r.read_null()) {
      v.reset();
      return;
    }
    V x{};
    Codec::read(r, x);
    v = std::move(x);
  }
};
template <class Codec>
struct List {
  template <class V>
  static void write(std::string& out, const std::vector<V>& list) {
    out.push_back('[');
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) out.push_back(',');
      Codec::write(out, list[i]);
    }
    out.push_back(']');
  }
  template <class V>
  static void read(Reader& r, std::vector<V>& list) {
    list.clear();
    read_seq(r, [&](Reader& e) { Codec::read(e, list.emplace_back()); });
  }
};
// A value with a writer and a reader of its own: `write(out, v)`, `v = read(r)`.
template <auto Write, auto Read>
struct Custom {
  template <class V>
  static void write(std::string& out, const V& v) {
    Write(out, v);
  }
  template <class V>
  static void read(Reader& r, V& v) {
    v = Read(r);
  }
};

}  // namespace quvelon::json
