/*
 * Decodes documents in the compact binary form into JSON values and reads the table that turns
 * field ids back into names. A whole payload first passes checked_body; its body then goes to a
 * walker over the value grammar: decode builds values, check gives a verdict, skip just finds the
 * end. The walkers move one ByteReader cursor, so each must consume exactly the bytes of its
 * value. Limits and tags have to change in decode and check alike, because qvbin_read_field mixes
 * the two within one document.
 */
#include "storage/qvbin.h"

#include <cmath>
#include <fstream>
#include <iterator>

#include "storage/qvbin_format.h"
#include "util/crc32.h"
#include "util/json/value.h"
#include "util/utf8.h"

namespace quvelon {

using qvbin::Tag;

// Keeps both directions in step: the id is the size of names before the push, so the first name
// gets 0. The map entry is written first because the push moves the string away.
void FieldTable::add(std::string name) {
  ids[name] = static_cast<uint32_t>(names.size());
  names.push_back(std::move(name));
}

namespace {

// Unsigned LEB128 as the stored form defines it: non-minimal encodings are
// accepted, and a tenth byte gives only bit 63.
bool read_varint(ByteReader& in, uint64_t* out) {
  return in.varint(out, ByteReader::VarintRule::Lenient);
}

// The payload's document bytes after the header, once the marker and checksum
// are right.
std::optional<std::string_view> checked_body(std::string_view payload) {
  if (payload.size() < qvbin::kPayloadHeaderSize) return std::nullopt;
  if (static_cast<uint8_t>(payload[0]) != qvbin::kPayloadMarker) return std::nullopt;
  const uint32_t stored = load_le<uint32_t>(payload.data() + 1);
  const std::string_view body = payload.substr(qvbin::kPayloadHeaderSize);
  if (crc32(body) != stored) return std::nullopt;
  return body;
}

// Builds one value by recursive descent and leaves the cursor right after it. depth counts the
// containers around the value, so arrays and objects open at depths 0 to 127 and are refused at
// 128, where a scalar is still accepted. A failure in one element drops the whole value.
std::optional<json::Value> decode(ByteReader& in, const FieldTable& table, int depth) {
  uint8_t tag;
  if (!in.u8(&tag)) return std::nullopt;
  switch (static_cast<Tag>(tag)) {
    case Tag::Null:
      return json::Value();
    case Tag::False:
      return json::Value(false);
    case Tag::True:
      return json::Value(true);
    case Tag::ZigzagInt: {
      uint64_t u;
      if (!read_varint(in, &u)) return std::nullopt;
      // Zigzag keeps the sign in the lowest bit: stored 0, 1, 2, 3 give 0, -1, 1, -2.
      return json::Value(static_cast<long long>(zigzag_decode(u)));
    }
    case Tag::Double: {
      double d;
      if (!in.f64(&d) || !std::isfinite(d)) return std::nullopt;
      return json::Value(d);
    }
    case Tag::UnsignedInt: {
      uint64_t u;
      if (!read_varint(in, &u)) return std::nullopt;
      return json::Value(static_cast<unsigned long long>(u));
    }
    case Tag::String: {
      uint64_t len;
      std::string_view bytes;
      if (!read_varint(in, &len) || len > in.remaining() || !in.bytes(len, &bytes)) return std::nullopt;
      if (!utf8_valid(bytes)) return std::nullopt;
      return json::Value(bytes);
    }
    case Tag::Array: {
      uint64_t count;
      if (depth >= qvbin::kMaxDepth || !read_varint(in, &count)) return std::nullopt;
      if (count > in.remaining()) return std::nullopt;  // every value takes a byte
      json::Array elems;
      elems.reserve(count);
      for (uint64_t i = 0; i < count; ++i) {
        auto v = decode(in, table, depth + 1);
        if (!v) return std::nullopt;
        elems.push_back(std::move(*v));
      }
      return json::Value(std::move(elems));
    }
    case Tag::Object: {
      uint64_t count;
      if (depth >= qvbin::kMaxDepth || !read_varint(in, &count)) return std::nullopt;
      if (count > in.remaining() / 2) return std::nullopt;  // id and tag: two bytes at least
      json::Object members;
      members.reserve(count);
      for (uint64_t i = 0; i < count; ++i) {
        uint64_t fid;
        if (!read_varint(in, &fid)) return std::nullopt;
        const uint32_t id = static_cast<uint32_t>(fid);
        if (id >= table.names.size()) return std::nullopt;
        auto v = decode(in, table, depth + 1);
        if (!v) return std::nullopt;
        members.emplace_back(table.names[id], std::move(*v));
      }
      // Sorts by key; of a repeated field the later entry wins.
      return json::Value::object(std::move(members));
    }
  }
  return std::nullopt;  // tags 9 to 255
}

// Needs no field table and is looser than decode: it looks at neither field ids, UTF-8 nor whether
// a double is finite. True means that the structure fits the bytes, not that decode would accept
// the value.
bool skip(ByteReader& in, int depth) {
  uint8_t tag;
  if (!in.u8(&tag)) return false;
  uint64_t n;
  switch (static_cast<Tag>(tag)) {
    case Tag::Null:
    case Tag::False:
    case Tag::True:
      return true;
    case Tag::ZigzagInt:
    case Tag::UnsignedInt:
      return read_varint(in, &n);
    case Tag::Double:
      return in.skip(8);
    case Tag::String:
      return read_varint(in, &n) && n <= in.remaining() && in.skip(n);
    case Tag::Array:
      if (depth >= qvbin::kMaxDepth || !read_varint(in, &n)) return false;
      // The count needs no test against the remaining bytes here, since nothing is reserved from
      // it and each pass reads at least a tag or fails.
      for (uint64_t i = 0; i < n; ++i)
        if (!skip(in, depth + 1)) return false;
      return true;
    case Tag::Object:
      if (depth >= qvbin::kMaxDepth || !read_varint(in, &n)) return false;
      for (uint64_t i = 0; i < n; ++i) {
        uint64_t fid;
        if (!read_varint(in, &fid) || !skip(in, depth + 1)) return false;
      }
      return true;
  }
  return false;
}

// Passes over one value as `decode` reads it, refusing what it refuses (a non-finite
// double, bad UTF-8, a field id past the table), without building anything.
bool check(ByteReader& in, const FieldTable& table, int depth) {
  uint8_t tag;
  if (!in.u8(&tag)) return false;
  uint64_t n;
  switch (static_cast<Tag>(tag)) {
    case Tag::Null:
    case Tag::False:
    case Tag::True:
      return true;
    case Tag::ZigzagInt:
    case Tag::UnsignedInt:
      return read_varint(in, &n);
    case Tag::Double: {
      double d;
      return in.f64(&d) && std::isfinite(d);
    }
    case Tag::String: {
      std::string_view bytes;
      return read_varint(in, &n) && n <= in.remaining() && in.bytes(n, &bytes) && utf8_valid(bytes);
    }
    case Tag::Array:
      if (depth >= qvbin::kMaxDepth || !read_varint(in, &n) || n > in.remaining()) return false;
      for (uint64_t i = 0; i < n; ++i)
        if (!check(in, table, depth + 1)) return false;
      return true;
    case Tag::Object:
      if (depth >= qvbin::kMaxDepth || !read_varint(in, &n) || n > in.remaining() / 2) return false;
      for (uint64_t i = 0; i < n; ++i) {
        uint64_t fid;
        if (!read_varint(in, &fid) || static_cast<uint32_t>(fid) >= table.names.size() ||
            !check(in, table, depth + 1))
          return false;
      }
      return true;
  }
  return false;
}

}  // namespace

// The checksum is verified before the body is parsed, yet count and lengths are still tested,
// because a matching checksum does not show that the content is well formed. Bytes after the last
// name are not looked at.
std::optional<FieldTable> read_field_table(std::string_view bytes) {
  if (bytes.size() < qvbin::kFieldTableHeaderSize) return std::nullopt;
  if (bytes.substr(0, 4) != qvbin::kFieldTableMagic) return std::nullopt;
  if (static_cast<uint8_t>(bytes[4]) != qvbin::kFieldTableVersion) return std::nullopt;
  const std::string_view body = bytes.substr(qvbin::kFieldTableHeaderSize);
  if (crc32(body) != load_le<uint32_t>(bytes.data() + 5)) return std::nullopt;
  ByteReader in(body);
  uint64_t count;
  if (!read_varint(in, &count)) return std::nullopt;
  if (count > in.remaining()) return std::nullopt;  // every name takes a length byte
  FieldTable table;
  table.names.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t len;
    std::string_view name;
    if (!read_varint(in, &len) || len > in.remaining() || !in.bytes(len, &name)) return std::nullopt;
    if (!utf8_valid(name)) return std::nullopt;
    // Names go in by position, so a repeated name still takes an id of its own and the ids after
    // it do not shift.
    table.add(std::string(name));
  }
  return table;
}

// A copy that cannot be opened, fails while being read or is refused by read_field_table just
// leads to the next. With the empty table given at the end, documents without object members still
// decode.
FieldTable load_field_table(const std::filesystem::path& dir) {
  for (std::string_view name : qvbin::kFieldTableCopies) {
    std::ifstream f(dir / name, std::ios::binary);
    if (!f) continue;
    const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Stream iterators stop at an error just as at the end of the file, so bad() is what tells a
    // partly read file from a whole one.
    if (f.bad()) continue;
    if (auto table = read_field_table(bytes)) return std::move(*table);
  }
  return FieldTable();
}

// Bytes after the value are accepted: decode stops where the value ends, and nothing here asks
// whether the body is used up.
std::optional<json::Value> qvbin_decode(std::string_view payload, const FieldTable& table) {
  const auto body = checked_body(payload);
  if (!body) return std::nullopt;
  ByteReader in(*body);
  return decode(in, table, 0);
}

// For a reader already placed at a value: no marker or checksum is tested here, and the nesting
// count starts at 0.
std::optional<json::Value> qvbin_decode_value(ByteReader& in, const FieldTable& table) {
  return decode(in, table, 0);
}

bool qvbin_skip_value(ByteReader& in) { return skip(in, 0); }

// Walks the top-level object once, building just the wanted member. The state starts as
// Undecodable and changes for an object only after its last entry, so each return from inside the
// walk reports a refused payload.
QvbinField qvbin_read_field(std::string_view payload, std::string_view field, const FieldTable& table) {
  QvbinField out;
  const auto body = checked_body(payload);
  if (!body) return out;
  ByteReader in(*body);
  uint8_t tag;
  uint64_t count;
  if (!in.u8(&tag)) return out;
  if (tag != static_cast<uint8_t>(Tag::Object)) {
    // Not an object: no fields, when it decodes at all.
    ByteReader whole(*body);
    // A second reader starts at the tag again, since the first one has already consumed it.
    if (decode(whole, table, 0)) out.state = QvbinField::State::Absent;
    return out;
  }
  if (!read_varint(in, &count) || count > in.remaining() / 2) return out;
  // A name the table does not hold cannot be found, but the entries are still walked, because the
  // answer may be Undecodable instead of Absent.
  const auto want = table.ids.find(absl::string_view(field.data(), field.size()));
  const bool known = want != table.ids.end();
  // Every entry is checked as the whole-document decode checks it, so the answer is the
  // member that decode gives: nothing for a payload it refuses, the last of repeated ids.
  std::optional<json::Value> found;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t fid;
    if (!read_varint(in, &fid)) return out;
    const uint32_t id = static_cast<uint32_t>(fid);
    if (id >= table.names.size()) return out;
    if (known && id == want->second) {
      // The member sits one level below the object, hence depth 1. Assigning on each match lets
      // the last entry replace earlier ones, and a later entry that fails still spoils the whole
      // answer.
      found = decode(in, table, 1);
      if (!found) return out;
    } else if (!check(in, table, 1)) {
      return out;
    }
  }
  if (found) {
    out.state = QvbinField::State::Present;
    out.value = std::move(*found);
  } else {
    out.state = QvbinField::State::Absent;
  }
  return out;
}

bool qvbin_decodes(std::string_view payload, const FieldTable& table) {
  const auto body = checked_body(payload);
  if (!body) return false;
  ByteReader in(*body);
  return check(in, table, 0);
}

std::optional<json::Value> qvbin_extract_field(std::string_view payload, std::string_view field,
                                               const FieldTable& table) {
  QvbinField f = qvbin_read_field(payload, field, table);
  if (f.state != QvbinField::State::Present) return std::nullopt;
  return std::move(f.value);
}

}  // namespace quvelon
