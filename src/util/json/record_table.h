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
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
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
  // The array form's text for a short array; empty: "{what} with {n} elements".
  std::string_view length_what = {};
};

template <class... Fields>
constexpr RecordTable<Fields...> record_table(std::string_view what, Fields... fields) {
  return {what, {fields...}, {FieldSpec{fields.name, fields.mode}...}};
}

// `table` whose array form names a short array `length_what` (a pair is "a
// tuple of size 2" both for a wrong kind and for a short array).
template <class... Fields>
constexpr RecordTable<Fields...> with_length_text(RecordTable<Fields...> table,
                                                  std::string_view length_what) {
  table.length_what = length_what;
  return table;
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
  auto read_elem = [&](Reader& v, size_t i) {
    with_element(table.fields, i, [&](const auto& f) { table_detail::read_member(v, rec, f); });
  };
  if (!table.length_what.empty()) {
    read_tuple(r, table.what, table.length_what, n, read_elem);
  } else {
    read_tuple(r, table.what, with_elements(table.what, n), n, read_elem);
  }
}

// A record of one field written as that field's value alone (a newtype
// variant's content); messages are the field codec's own.
template <class Record, class Table>
void write_newtype(std::string& out, const Record& rec, const Table& table) {
  static_assert(std::tuple_size_v<decltype(table.fields)> == 1, "a newtype has one field");
  table_detail::write_value(out, rec, std::get<0>(table.fields));
}

template <class Record, class Table>
void read_newtype_into(Reader& r, Record& rec, const Table& table) {
  static_assert(std::tuple_size_v<decltype(table.fields)> == 1, "a newtype has one field");
  table_detail::read_member(r, rec, std::get<0>(table.fields));
}

// An internally tagged record's fields from the buffered rest (record.h's
// read_tagged / read_tagged_fields).
template <class Record, class Table>
void read_tagged_into(const TaggedContent& c, Record& rec, const Table& table) {
  read_tagged_fields(c, table.what, table.specs, [&](Reader& v, size_t i) {
    with_element(table.fields, i, [&](const auto& f) { table_detail::read_member(v, rec, f); });
  });
}

// ---- externally tagged variants by their tables -------------------------------
//
// A variant type (Step, ScoreExpr, GenExpr) whose every alternative with data
// has a table, read and written by the record rules: `{"Name":content}`, and
// a unit alternative (an empty struct, no table) as the string "Name". The
// tables come from a class `Tables` with static overloads
// `struct_table(Tag<T>)`, `tuple_table(Tag<T>)` or `newtype_table(Tag<T>)`
// (one per alternative T, naming its shape); the record type names its
// std::variant as `VariantBase`.

template <class T>
struct Tag {};

template <class Tables, class T>
concept HasStructTable = requires { Tables::struct_table(Tag<T>{}); };
template <class Tables, class T>
concept HasTupleTable = requires { Tables::tuple_table(Tag<T>{}); };
template <class Tables, class T>
concept HasNewtypeTable = requires { Tables::newtype_table(Tag<T>{}); };

template <class Tables, class T>
constexpr VariantShape variant_shape() {
  if constexpr (HasStructTable<Tables, T>) return VariantShape::Struct;
  else if constexpr (HasTupleTable<Tables, T>) return VariantShape::Tuple;
  else if constexpr (HasNewtypeTable<Tables, T>) return VariantShape::Newtype;
  else return VariantShape::Unit;
}

// A record by its table: an alternative's content (a unit alternative has
// none), or a struct record's object.
template <class Tables, class T>
void write_by_table(std::string& out, const T& v) {
  if constexpr (HasStructTable<Tables, T>) {
    static constexpr auto table = Tables::struct_table(Tag<T>{});
    write_record(out, v, table);
  } else if constexpr (HasTupleTable<Tables, T>) {
    static constexpr auto table = Tables::tuple_table(Tag<T>{});
    write_tuple(out, v, table);
  } else if constexpr (HasNewtypeTable<Tables, T>) {
    static constexpr auto table = Tables::newtype_table(Tag<T>{});
    write_newtype(out, v, table);
  } else {
    static_assert(std::is_empty_v<T>, "an alternative with data has a table");
  }
}

template <class Tables, class T>
T read_by_table(Reader& r) {
  T v;
  if constexpr (HasStructTable<Tables, T>) {
    static constexpr auto table = Tables::struct_table(Tag<T>{});
    read_record_into(r, v, table);
  } else if constexpr (HasTupleTable<Tables, T>) {
    static constexpr auto table = Tables::tuple_table(Tag<T>{});
    read_tuple_into(r, v, table);
  } else if constexpr (HasNewtypeTable<Tables, T>) {
    static constexpr auto table = Tables::newtype_table(Tag<T>{});
    read_newtype_into(r, v, table);
  } else {
    static_assert(std::is_empty_v<T>, "an alternative with data has a table");
  }
  return v;
}

// The variant list of `Record` in alternative order (the order of the
// unknown-variant message): each alternative's name `name_of(i)` and the
// shape of its table.
template <class Tables, class Record, class NameOf>
auto variant_specs(NameOf name_of) {
  using Variant = typename Record::VariantBase;
  return [&]<size_t... I>(std::index_sequence<I...>) {
    return std::array<VariantSpec, sizeof...(I)>{
        VariantSpec{name_of(I), variant_shape<Tables, std::variant_alternative_t<I, Variant>>()}...};
  }(std::make_index_sequence<std::variant_size_v<Variant>>{});
}

// `{"Name":content}`, or the bare name of a unit alternative.
template <class Tables, class Record>
void write_tagged_variant(std::string& out, std::string_view name, const Record& rec) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (variant_shape<Tables, T>() == VariantShape::Unit) {
          write_string(out, name);
        } else {
          out.push_back('{');
          write_string(out, name);
          out.push_back(':');
          write_by_table<Tables>(out, v);
          out.push_back('}');
        }
      },
      static_cast<const typename Record::VariantBase&>(rec));
}

// Reads a `Record` whose variant list is `variants` (variant_specs).
template <class Tables, class Record>
Record read_tagged_variant(Reader& r, std::span<const VariantSpec> variants) {
  using Variant = typename Record::VariantBase;
  auto alternative = [](Reader& content, size_t i) {
    return [&]<size_t... I>(std::index_sequence<I...>) {
      using Read = Record (*)(Reader&);
      static constexpr Read kReads[] = {+[](Reader& rr) -> Record {
        return read_by_table<Tables, std::variant_alternative_t<I, Variant>>(rr);
      }...};
      return kReads[i](content);
    }(std::make_index_sequence<std::variant_size_v<Variant>>{});
  };
  std::optional<Record> out;
  const size_t i = read_enum(r, variants, [&](Reader& content, size_t k) {
    out.emplace(alternative(content, k));
  });
  if (!out) out.emplace(alternative(r, i));  // a unit alternative: nothing to read
  return std::move(*out);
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
// The value a pointer-like member (a Box) owns, read in place: the member
// holds a value before the read.
template <class Codec>
struct Pointee {
  template <class P>
  static void write(std::string& out, const P& p) {
    Codec::write(out, *p);
  }
  template <class P>
  static void read(Reader& r, P& p) {
    Codec::read(r, *p);
  }
};
// A std::array of N values as a JSON array of exactly N: "an array of length
// N" both for a wrong kind and for a short array.
template <class Codec, size_t N>
struct FixedArray {
  template <class V>
  static void write(std::string& out, const std::array<V, N>& a) {
    out.push_back('[');
    for (size_t i = 0; i < N; ++i) {
      if (i) out.push_back(',');
      Codec::write(out, a[i]);
    }
    out.push_back(']');
  }
  template <class V>
  static void read(Reader& r, std::array<V, N>& a) {
    static const std::string what = "an array of length " + std::to_string(N);
    read_tuple(r, what, what, N, [&](Reader& e, size_t i) { Codec::read(e, a[i]); });
  }
};
// A nested record by its table (a constexpr table of static storage): as an
// object (RecordOf) or as its fixed-length array (TupleOf).
template <const auto& Table>
struct RecordOf {
  template <class V>
  static void write(std::string& out, const V& v) {
    write_record(out, v, Table);
  }
  template <class V>
  static void read(Reader& r, V& v) {
    read_record_into(r, v, Table);
  }
};
template <const auto& Table>
struct TupleOf {
  template <class V>
  static void write(std::string& out, const V& v) {
    write_tuple(out, v, Table);
  }
  template <class V>
  static void read(Reader& r, V& v) {
    read_tuple_into(r, v, Table);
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
