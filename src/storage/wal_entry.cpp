// The binary encoding of `WalEntry` (grammar in wal_format.h), the kind/op/tag
// table, and the dispatch between the two encodings. Both encodings write a
// kind's fields by walking its `codec_fields()`.
#include "storage/wal_entry.h"

#include <array>
#include <bit>
#include <cassert>
#include <cstring>
#include <limits>

#include "storage/wal_codec.h"
#include "util/io_error.h"
#include "util/utf8.h"

namespace quvelon {

namespace wal {
// Compares components by their bits, so a NaN equals the same NaN and 0.0 differs from -0.0, as a
// check that a vector came back exactly requires. The sizes are compared first because the loop
// indexes both vectors.
bool operator==(const PutVector& a, const PutVector& b) {
  if (a.slug != b.slug || a.field != b.field || a.data.size() != b.data.size()) return false;
  for (size_t i = 0; i < a.data.size(); ++i) {
    if (std::bit_cast<uint32_t>(a.data[i]) != std::bit_cast<uint32_t>(b.data[i])) return false;
  }
  return true;
}
}  // namespace wal

namespace {

using wal_codec::kind_of;

// What both encodings need to know of a kind: `op` is its text form, and `tag` is the first byte
// of its binary form.
struct KindRow {
  std::string_view op;
  WalTag tag;
  std::string_view name;  // the variant's name in the JSON reader's messages
};
// Indexed by WalEntryKind.
constexpr KindRow kKinds[] = {
    {"put", WalTag::Put, "Put"},
    {"remove", WalTag::Remove, "Remove"},
    {"link", WalTag::Link, "Link"},
    {"link_meta", WalTag::LinkMeta, "LinkMeta"},
    {"unlink", WalTag::Unlink, "Unlink"},
    {"unlink_where", WalTag::UnlinkWhere, "UnlinkWhere"},
    {"update_edge", WalTag::UpdateEdge, "UpdateEdge"},
    {"create_table", WalTag::CreateTable, "CreateTable"},
    {"put_vector", WalTag::PutVector, "PutVector"},
    {"create_index", WalTag::CreateIndex, "CreateIndex"},
    {"drop_table", WalTag::DropTable, "DropTable"},
    {"drop_index", WalTag::DropIndex, "DropIndex"},
    {"alter_table", WalTag::AlterTable, "AlterTable"},
    {"update", WalTag::Update, "Update"},
    {"txn_begin", WalTag::TxnBegin, "TxnBegin"},
    {"txn_end", WalTag::TxnEnd, "TxnEnd"},
    {"unknown", WalTag::Unknown, "Unknown"},
};
// Catches a missing or surplus row but not a misplaced one. The rows must follow the order of
// WalEntryVariant, since kind_of turns a variant index straight into a kind.
static_assert(std::size(kKinds) == wal_codec::kKindCount);

// Binary tag -> kind, for the tags below kWalFirstUnknownTag: every one of
// them names exactly one kind.
constexpr auto kKindOfTag = [] {
  std::array<WalEntryKind, kWalFirstUnknownTag> t{};
  std::array<bool, kWalFirstUnknownTag> seen{};
  for (size_t k = 0; k < std::size(kKinds); ++k) {
    const auto tag = static_cast<uint8_t>(kKinds[k].tag);
    // Such a tag has no slot in this table; decode_binary answers it with Unknown before any
    // lookup.
    if (tag >= kWalFirstUnknownTag) continue;
    // The lambda runs at compile time, where reaching a throw is an error, so a duplicate or
    // unused tag stops the build.
    if (seen[tag]) throw "two kinds share a tag";
    seen[tag] = true;
    t[tag] = static_cast<WalEntryKind>(k);
  }
  for (bool s : seen)
    if (!s) throw "a tag names no kind";
  return t;
}();

// Field lengths and counts are 32-bit. Nothing the engine stores comes near
// 4 GiB, but a longer text must not be written with a wrapped count.
uint32_t count32(size_t n) {
  // Without this check a length of 2^32 would be written as 0, and its text would be read as the
  // fields that follow.
  if (n > std::numeric_limits<uint32_t>::max()) {
    throw IoError(IoErrorKind::InvalidInput, "log entry field of " + std::to_string(n) +
                                                 " bytes is too long for the log");
  }
  return static_cast<uint32_t>(n);
}

void put_str(std::string& out, std::string_view s) {
  put_u32(out, count32(s.size()));
  out.append(s);
}

// One field in the binary form, by its type.
void put_field(std::string& out, std::string_view s) { put_str(out, s); }
void put_field(std::string& out, std::span<const std::string> strs) {
  // The count is the number of strings, and each then carries its own byte length: "a", "bc" takes
  // 4 + 5 + 6 = 15 bytes.
  put_u32(out, count32(strs.size()));
  for (const std::string& s : strs) put_str(out, s);
}
void put_field(std::string& out, std::span<const float> data) {
  put_u32(out, count32(data.size()));
  const size_t at = out.size();
  // Grows the string once, then fills the new bytes in place. Shifting out the low byte first
  // fixes the byte order whatever the machine's own: 1.0f, bits 0x3F800000, is stored as 00 00 80
  // 3F.
  out.resize(at + data.size() * 4);
  char* p = out.data() + at;
  for (float f : data) {
    const uint32_t bits = std::bit_cast<uint32_t>(f);
    for (int i = 0; i < 4; ++i) *p++ = static_cast<char>((bits >> (8 * i)) & 0xff);
  }
}
void put_field(std::string& out, int64_t n) { put_i64(out, n); }

// An entry of kind T from its field values, in the order of T's fields: the
// record encoder and the borrowed-text encoders both end here.
template <class T, class... Values>
void encode_values(std::string& out, bool binary, const Values&... values) {
  constexpr WalEntryKind kind = kind_of<T>();
  // Proves only the number of values. Two text arguments passed in the wrong order still compile
  // and would be stored in each other's fields.
  static_assert(sizeof...(Values) == std::tuple_size_v<decltype(T::codec_fields())>);
  if (binary) {
    // The tag must come first, because decode_binary picks the field reader from it. Field names
    // are not stored, so the order of the values is all that identifies them.
    put_u8(out, static_cast<uint8_t>(kKinds[static_cast<size_t>(kind)].tag));
    (put_field(out, values), ...);
    return;
  }
  [[maybe_unused]] static constexpr auto names = wal_codec::field_names<T>();
  wal_codec::json_begin(out, kind);
  // A comma fold runs left to right, so `i` moves in step with the values and each one gets the
  // name at its own position.
  [[maybe_unused]] size_t i = 0;
  ((wal_codec::json_key(out, names[i++]), wal_codec::json_value(out, values)), ...);
  wal_codec::json_end(out);
}

[[noreturn]] void bad_frame() { throw IoError(IoErrorKind::InvalidData, "bad binary WAL frame"); }

// One field in the binary form, by its type; a field that does not read
// refuses the frame.
void read_field(ByteReader& r, std::string& s) {
  // A throw here ends the whole decode, so a partly filled entry never reaches the caller.
  if (!read_frame_str(r, &s)) bad_frame();
}
void read_field(ByteReader& r, std::vector<std::string>& strs) {
  if (!read_frame_strs(r, &strs)) bad_frame();
}
void read_field(ByteReader& r, std::vector<float>& data) {
  if (!read_frame_f32s(r, &data)) bad_frame();
}
void read_field(ByteReader& r, int64_t& n) {
  uint64_t bits = 0;
  if (!read_frame_u64(r, &bits)) bad_frame();
  n = static_cast<int64_t>(bits);  // two's complement, as written
}

template <class T>
WalEntry decode_fields(ByteReader& r) {
  T e;
  // Reads the fields in the order of codec_fields(), the same list the encoder walks, so
  // reordering a kind's fields changes its binary form and makes existing frames unreadable.
  std::apply([&](const auto&... f) { (read_field(r, e.*(f.member)), ...); }, T::codec_fields());
  return e;
}

// One reader per kind behind a common signature, indexed by WalEntryKind, so that a tag known only
// at run time can select a decode_fields instance.
constexpr auto kBinaryDecoders = wal_codec::per_kind(
    []<class T>() -> WalEntry (*)(ByteReader&) { return &decode_fields<T>; });

WalEntry decode_binary(std::string_view payload) {
  // An empty payload has no tag byte to read and is refused as a bad frame.
  if (payload.empty()) bad_frame();
  const uint8_t tag = static_cast<uint8_t>(payload[0]);
  // A tag from this value upward is not an error: the entry becomes Unknown and its fields are
  // left unread. The test also keeps the kKindOfTag index below in range.
  if (tag >= kWalFirstUnknownTag) return wal::Unknown{};
  ByteReader r(payload.substr(1));
  return kBinaryDecoders[static_cast<size_t>(kKindOfTag[tag])](r);
}

}  // namespace

std::string_view wal_codec::kind_name(WalEntryKind kind) noexcept {
  return kKinds[static_cast<size_t>(kind)].name;
}

std::string_view wal_op_name(WalEntryKind kind) noexcept {
  return kKinds[static_cast<size_t>(kind)].op;
}

WalEntryKind wal_kind_from_op(std::string_view op) noexcept {
  // Stops before the last row, which is Unknown itself and also the answer when nothing matches.
  // The comparison is exact, so "Put" does not find "put".
  for (size_t i = 0; i + 1 < std::size(kKinds); ++i) {
    if (kKinds[i].op == op) return static_cast<WalEntryKind>(i);
  }
  return WalEntryKind::Unknown;
}

WalTag wal_tag_of(WalEntryKind kind) noexcept { return kKinds[static_cast<size_t>(kind)].tag; }

// ---- encoding ----------------------------------------------------------------

void encode_wal_put(std::string& out, bool binary, std::string_view slug,
                    std::string_view payload) {
  // Encodes straight from borrowed text, without first building a wal::Put. The arguments must
  // stand in the order of that record's codec_fields(), as in the encoders below.
  encode_values<wal::Put>(out, binary, slug, payload);
}

void encode_wal_remove(std::string& out, bool binary, std::string_view slug) {
  encode_values<wal::Remove>(out, binary, slug);
}

void encode_wal_edge(std::string& out, bool binary, WalEntryKind kind, std::string_view from,
                     std::string_view to, std::string_view edge_type) {
  // Link and Unlink share this function because both consist of the same three texts; a kind with
  // other fields needs its own encoder.
  assert(kind == WalEntryKind::Link || kind == WalEntryKind::Unlink);
  if (kind == WalEntryKind::Unlink) return encode_values<wal::Unlink>(out, binary, from, to, edge_type);
  encode_values<wal::Link>(out, binary, from, to, edge_type);
}

void encode_wal_link_meta(std::string& out, bool binary, std::string_view from,
                          std::string_view to, std::string_view edge_type,
                          std::string_view meta) {
  encode_values<wal::LinkMeta>(out, binary, from, to, edge_type, meta);
}

void encode_wal_unlink_where(std::string& out, bool binary, std::string_view from,
                             std::string_view to, std::string_view edge_type,
                             std::string_view props) {
  encode_values<wal::UnlinkWhere>(out, binary, from, to, edge_type, props);
}

void encode_wal_update_edge(std::string& out, bool binary, std::string_view from,
                            std::string_view to, std::string_view edge_type,
                            std::string_view props, std::string_view sets) {
  encode_values<wal::UpdateEdge>(out, binary, from, to, edge_type, props, sets);
}

void encode_wal_put_vector(std::string& out, bool binary, std::string_view slug,
                           std::string_view field, std::span<const float> data) {
  encode_values<wal::PutVector>(out, binary, slug, field, data);
}

void encode_wal_entry(std::string& out, const WalEntry& entry, bool binary) {
  // The visit recovers the record type, and its member pointers pull the values out in field
  // order. They then go through encode_values like borrowed text, so both routes produce the same
  // bytes for the same values.
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        std::apply([&](const auto&... f) { encode_values<T>(out, binary, e.*(f.member)...); },
                   T::codec_fields());
      },
      entry.base());
}

std::string encode_wal_entry(const WalEntry& entry, bool binary) {
  std::string out;
  encode_wal_entry(out, entry, binary);
  return out;
}

// ---- decoding ----------------------------------------------------------------

bool read_frame_str(ByteReader& r, std::string* out) {
  uint32_t n = 0;
  std::string_view bytes;
  // The order matters: the bytes are taken only once their length has been read, and checked only
  // once they are there. `out` is assigned last, so a failed read leaves it as it was.
  if (!r.u32(&n) || !r.bytes(n, &bytes) || !utf8_valid(bytes)) return false;
  out->assign(bytes);
  return true;
}

bool read_frame_strs(ByteReader& r, std::vector<std::string>* out) {
  uint32_t c = 0;
  // Every string takes at least its 4 count bytes.
  if (!r.u32(&c) || c > r.remaining() / 4) return false;
  out->clear();
  // The count was checked against the bytes left, so a damaged one cannot ask for a huge
  // allocation: with 40 bytes remaining at most 10 strings are reserved.
  out->reserve(c);
  for (uint32_t i = 0; i < c; ++i) {
    // A failure midway leaves the strings read so far in `out`, plus an empty one for the string
    // that failed, so the result is usable only on true.
    if (!read_frame_str(r, &out->emplace_back())) return false;
  }
  return true;
}

bool read_frame_f32s(ByteReader& r, std::vector<float>* out) {
  uint32_t c = 0;
  // Divides the remaining bytes instead of multiplying the count, since 4 * 0x40000000 wraps to 0
  // in 32 bits and would pass. Checking before the resize also bounds the allocation.
  if (!r.u32(&c) || c > r.remaining() / 4) return false;
  out->resize(c);
  for (uint32_t i = 0; i < c; ++i) r.f32(&(*out)[i]);  // bounds checked above
  return true;
}

bool read_frame_u64(ByteReader& r, uint64_t* out) { return r.u64(out); }

WalEntry decode_wal_record(std::string_view payload, bool binary) {
  // The encoding is not detected from the payload: `binary` must match the value the entry was
  // written with.
  return binary ? decode_binary(payload) : wal_codec::decode_json(payload);
}

}  // namespace quvelon
