// The typed record reader: the small framework that stored records (snapshot,
// schemas, plan steps, log entries, manifests) declare their fields to, so
// that every record reads with the same rules and the same messages.
//
// Rules it implements (each record only declares its field list):
// - A record reads from an object (keys in any order, exact match, unknown
//   keys skipped with their value still checked, a repeated field is
//   "duplicate field `x`" just after the key, a missing required field is
//   "missing field `x`" after the `}` in declaration order) or from an array
//   of its fields in declaration order ("invalid length {i}, expected {what}
//   with {n} elements" when it ends before a non-defaulted field, "trailing
//   characters" / "trailing comma" when longer). Anything else is
//   "invalid type: {found}, expected {what}".
// - FieldMode::Optional: a missing key (object form) leaves the field absent;
//   the field reader itself takes `null` as absent (`Reader::read_null`).
//   FieldMode::Defaulted: missing in either form leaves the default; lists and
//   maps "left out when empty" are Defaulted. FieldMode::ObjectOnly: a field of
//   the object form alone, absent when missing; such fields come last and are
//   no part of the array form (its length and texts are those of the others).
// - Enums are externally tagged: a string names a unit variant; an object's
//   single key names a variant whose value is its content.
// - Internally tagged records (tag key "op") are read in two stages:
//   `read_tagged` takes the tag and buffers the other members, then
//   `read_tagged_fields` reads the variant's fields from the buffer; the
//   second stage's errors carry no position.
//
// A field reader is any callable `(Reader&, size_t field_index)` that reads
// exactly one value into the record being built (the record outlives the
// call). Records hold at most 64 fields.
//
//   static const FieldSpec kEdgeFields[] = {{"from"}, {"to"}, {"edge_type"},
//                                           {"meta", FieldMode::Optional}};
//   SnapEdge e;
//   read_record(r, "struct SnapEdge", kEdgeFields, [&](Reader& r, size_t i) {
//     switch (i) {
//       case 0: e.from = r.read_string(); break;
//       ...
//       case 3: if (!r.read_null()) e.meta = r.read_value(); break;
//     }
//   });
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/json/raw.h"
#include "util/json/reader.h"

namespace quvelon::json {

enum class FieldMode : uint8_t { Required, Optional, Defaulted, ObjectOnly };

struct FieldSpec {
  std::string_view name;
  FieldMode mode = FieldMode::Required;
};

enum class VariantShape : uint8_t { Unit, Newtype, Tuple, Struct };

struct VariantSpec {
  std::string_view name;
  VariantShape shape = VariantShape::Unit;
};

inline constexpr size_t kNoField = static_cast<size_t>(-1);

// "{what} with {n} element(s)": the array-form text of a record or variant.
std::string with_elements(std::string_view what, size_t n);
// "unknown variant `x`, expected `A`" / "`A` or `B`" / "one of `A`, `B`, `C`".
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names);
std::string unknown_variant(std::string_view name, std::span<const VariantSpec> variants);
// "newtype variant", "tuple variant", "struct variant".
std::string_view shape_text(VariantShape shape);

inline size_t field_index(std::span<const FieldSpec> fields, std::string_view key) {
  for (size_t i = 0; i < fields.size(); ++i)
    if (fields[i].name == key) return i;
  return kNoField;
}

// The end of a fixed-length array form of `n` elements. In JSON text more
// elements are "trailing characters"; in buffered content (an internally
// tagged record's fields) they are counted: "invalid length {total},
// expected {n} elements in sequence".
inline void end_fixed(Reader& r, size_t n) {
  if (r.buffered() && r.peek() != ']') {
    size_t total = n;
    while (r.next_element(false)) {
      r.skip_value();
      ++total;
    }
    r.fail_here("invalid length " + std::to_string(total) + ", expected " +
                (n == 1 ? std::string("1 element") : std::to_string(n) + " elements") + " in sequence");
  }
  r.end_fixed_array();
}

// fn(element i of `tuple`) (a table of field
// descriptions), for an index known only at run time.
template <class Tuple, class Fn>
void with_element(const Tuple& tuple, size_t i, Fn&& fn) {
  [&]<size_t... I>(std::index_sequence<I...>) {
    ((i == I ? fn(std::get<I>(tuple)) : void()), ...);
  }(std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

// Reads a record; see the rules above. `what` is the record's text
// ("struct SnapNode", "struct variant AlterTableOp::DropColumn").
template <typename F>
void read_record(Reader& r, std::string_view what, std::span<const FieldSpec> fields, F&& read_field) {
  const int c = r.peek();
  if (c == '{') {
    r.begin_object();
    uint64_t seen = 0;
    std::string_view key;
    for (bool first = true; r.next_key(first, &key); first = false) {
      const size_t i = field_index(fields, key);
      if (i == kNoField) {
        r.colon();
        r.skip_value();
        continue;
      }
      if (seen & (uint64_t{1} << i)) r.fail_here("duplicate field `" + std::string(fields[i].name) + "`");
      seen |= uint64_t{1} << i;
      r.colon();
      read_field(r, i);
    }
    for (size_t i = 0; i < fields.size(); ++i) {
      if (!(seen & (uint64_t{1} << i)) && fields[i].mode == FieldMode::Required)
        r.fail_here("missing field `" + std::string(fields[i].name) + "`");
    }
    return;
  }
  if (c == '[') {
    size_t n = fields.size();
    while (n > 0 && fields[n - 1].mode == FieldMode::ObjectOnly) --n;
    r.begin_array();
    for (size_t i = 0; i < n; ++i) {
      if (r.peek() == ']') {
        for (size_t j = i; j < n; ++j) {
          if (fields[j].mode != FieldMode::Defaulted)
            r.fail_here("invalid length " + std::to_string(j) + ", expected " + with_elements(what, n));
        }
        r.next_element(i == 0);
        return;
      }
      r.next_element(i == 0);
      read_field(r, i);
    }
    end_fixed(r, n);
    return;
  }
  r.invalid_type(what);
}

// A fixed-length array (a tuple variant's fields, a pair). `what` is the text
// for a wrong kind ("tuple variant GenExpr::ConcatWs", "a tuple of size 2"),
// `length_what` the one for a short array ("tuple variant GenExpr::ConcatWs
// with 2 elements", "a tuple of size 2").
template <typename F>
void read_tuple(Reader& r, std::string_view what, std::string_view length_what, size_t n, F&& read_elem) {
  if (r.peek() != '[') r.invalid_type(what);
  r.begin_array();
  for (size_t i = 0; i < n; ++i) {
    if (r.peek() == ']') r.fail_here("invalid length " + std::to_string(i) + ", expected " + std::string(length_what));
    r.next_element(i == 0);
    read_elem(r, i);
  }
  end_fixed(r, n);
}

// A list: `read_elem(Reader&)` once per element.
template <typename F>
void read_seq(Reader& r, F&& read_elem) {
  if (r.peek() != '[') r.invalid_type("a sequence");
  r.begin_array();
  for (bool first = true; r.next_element(first); first = false) read_elem(r);
}

// A map with string keys: `read_entry(Reader&, std::string key)` per entry,
// in input order (a repeated key reaches the callback twice; callers keep the
// later).
template <typename F>
void read_map(Reader& r, F&& read_entry) {
  if (r.peek() != '{') r.invalid_type("a map");
  r.begin_object();
  std::string_view key;
  for (bool first = true; r.next_key(first, &key); first = false) {
    std::string k(key);  // the borrowed key dies at the next read
    r.colon();
    read_entry(r, std::move(k));
  }
}

// A map whose keys are quoted unsigned integers (node ids): keys up to `max`,
// named `what` in messages ("u64").
template <typename F>
void read_int_map(Reader& r, F&& read_entry, uint64_t max = UINT64_MAX, std::string_view what = "u64") {
  if (r.peek() != '{') r.invalid_type("a map");
  r.begin_object();
  uint64_t key = 0;
  for (bool first = true; r.next_int_key(first, max, what, &key); first = false) {
    r.colon();
    read_entry(r, key);
  }
}

// An externally tagged enum. Returns the variant's index; for variants with
// data, `read_content(Reader&, size_t index)` reads the content (use
// read_tuple / read_record / a typed read by the variant's shape).
template <typename F>
size_t read_enum(Reader& r, std::span<const VariantSpec> variants, F&& read_content) {
  auto lookup = [&](std::string_view name) {
    for (size_t i = 0; i < variants.size(); ++i)
      if (variants[i].name == name) return i;
    r.fail_here(unknown_variant(name, variants));
  };
  const int c = r.peek();
  if (c == '"') {
    const size_t i = lookup(r.read_str());
    if (variants[i].shape != VariantShape::Unit)
      r.fail_here("invalid type: unit variant, expected " + std::string(shape_text(variants[i].shape)));
    return i;
  }
  if (c == '{') {
    if (r.buffered()) {
      // Buffered content is checked for its shape before its variant.
      size_t members = 0;
      for_each_member(r.rest(), [&](const RawMember&) { return ++members < 2; });
      if (members != 1) r.fail_here("invalid value: map, expected map with a single key");
    }
    r.begin_object();
    const int k = r.peek();
    if (k == '}') r.fail_at_peek("expected value");
    std::string_view key;
    r.next_key(true, &key);
    const size_t i = lookup(key);
    r.colon();
    if (variants[i].shape == VariantShape::Unit) {
      // Buffered content may also give a unit variant's content as `{}`.
      if (r.buffered() && r.peek() == '{') {
        r.begin_object();
        std::string_view inner;
        if (r.next_key(true, &inner)) r.fail_here("invalid type: map, expected unit");
      } else if (!r.read_null()) {
        r.invalid_type("unit");
      }
    } else {
      read_content(r, i);
    }
    r.end_enum_object();
    return i;
  }
  if (r.buffered()) r.invalid_type("string or map");
  if (c < 0) r.fail_at_peek("EOF while parsing a value");
  r.fail_at_peek("expected value");
}

// Stage one of an internally tagged record: the tag and the rest, buffered.
struct TaggedContent {
  std::string tag;
  size_t variant = kNoField;     // index into the tag list given, if any
  bool array_form = false;
  std::vector<Member> members;   // object form: other members in input order
  std::vector<Value> elements;   // array form: the elements after the tag
};

// Reads an object (tag member anywhere, exactly once) or an array (tag first).
// `tag_key` is "op"; `what` the record's text ("internally tagged enum
// WalEntry"). When `tags` is not empty, a tag outside it is "unknown variant"
// (positioned just after the tag); when empty, any tag string is returned.
TaggedContent read_tagged(Reader& r, std::string_view tag_key, std::string_view what,
                          std::span<const std::string_view> tags = {});

// Stage two: the variant's fields from the buffered rest, by the record rules
// (unknown members ignored, duplicates and missing fields refused). The
// callback gets a Reader over the member's value; errors carry no position.
// `what` is the variant's text ("struct variant AlterTableOp::DropColumn").
template <typename F>
void read_tagged_fields(const TaggedContent& c, std::string_view what, std::span<const FieldSpec> fields,
                        F&& read_field) {
  if (c.array_form) {
    const size_t n = c.elements.size();
    if (n < fields.size()) {
      throw Error("invalid length " + std::to_string(n) + ", expected " + with_elements(what, fields.size()));
    }
    if (n > fields.size()) {
      throw Error("invalid length " + std::to_string(n) + ", expected " +
                  (fields.size() == 1 ? std::string("1 element") : std::to_string(fields.size()) + " elements") +
                  " in sequence");
    }
    for (size_t i = 0; i < n; ++i) {
      Reader r(c.elements[i], Reader::Buffered{});
      read_field(r, i);
    }
    return;
  }
  uint64_t seen = 0;
  for (const Member& m : c.members) {
    const size_t i = field_index(fields, m.first);
    if (i == kNoField) continue;
    if (seen & (uint64_t{1} << i)) throw Error("duplicate field `" + std::string(fields[i].name) + "`");
    seen |= uint64_t{1} << i;
    Reader r(m.second, Reader::Buffered{});
    read_field(r, i);
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!(seen & (uint64_t{1} << i)) && fields[i].mode == FieldMode::Required)
      throw Error("missing field `" + std::string(fields[i].name) + "`");
  }
}

// A whole document from text or bytes in memory: `read(Reader&)` reads the
// record, then only whitespace may follow.
// `read(r)` then the end of input (whitespace only); works for callables
// that return a value or nothing.
template <typename F>
auto read_whole(Reader& r, F& read) {
  if constexpr (std::is_void_v<decltype(read(r))>) {
    read(r);
    r.finish();
  } else {
    auto result = read(r);
    r.finish();
    return result;
  }
}

template <typename F>
auto read_document(std::string_view text, F&& read) {
  Reader r(text);
  return read_whole(r, read);
}

// The same from an open file (from its current offset), through the 8 KiB
// window.
template <typename F>
auto read_document_fd(int fd, F&& read) {
  Reader r(fd);
  return read_whole(r, read);
}

}  // namespace quvelon::json
