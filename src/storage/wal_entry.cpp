// The binary encoding of `WalEntry` (grammar in wal_format.h), the kind/op/tag
// tables, and the dispatch between the two encodings.
#include "storage/wal_entry.h"

#include <bit>
#include <cstring>
#include <limits>

#include "util/io_error.h"
#include "util/utf8.h"

namespace quvelon {

namespace wal {
bool operator==(const PutVector& a, const PutVector& b) {
  if (a.slug != b.slug || a.field != b.field || a.data.size() != b.data.size()) return false;
  for (size_t i = 0; i < a.data.size(); ++i) {
    if (std::bit_cast<uint32_t>(a.data[i]) != std::bit_cast<uint32_t>(b.data[i])) return false;
  }
  return true;
}
}  // namespace wal

namespace {

struct KindRow {
  std::string_view op;
  WalTag tag;
};
// Indexed by WalEntryKind.
constexpr KindRow kKinds[] = {
    {"put", WalTag::Put},
    {"remove", WalTag::Remove},
    {"link", WalTag::Link},
    {"link_meta", WalTag::LinkMeta},
    {"unlink", WalTag::Unlink},
    {"unlink_where", WalTag::UnlinkWhere},
    {"update_edge", WalTag::UpdateEdge},
    {"create_table", WalTag::CreateTable},
    {"put_vector", WalTag::PutVector},
    {"create_index", WalTag::CreateIndex},
    {"drop_table", WalTag::DropTable},
    {"drop_index", WalTag::DropIndex},
    {"alter_table", WalTag::AlterTable},
    {"update", WalTag::Update},
    {"txn_begin", WalTag::TxnBegin},
    {"txn_end", WalTag::TxnEnd},
    {"unknown", WalTag::Unknown},
};
static_assert(std::size(kKinds) == std::variant_size_v<WalEntryVariant>);

// Binary tag -> kind, for the tags below kWalFirstUnknownTag.
constexpr WalEntryKind kKindOfTag[kWalFirstUnknownTag] = {
    WalEntryKind::Put,         WalEntryKind::Remove,      WalEntryKind::Link,
    WalEntryKind::LinkMeta,    WalEntryKind::Unlink,      WalEntryKind::CreateTable,
    WalEntryKind::PutVector,   WalEntryKind::CreateIndex, WalEntryKind::DropTable,
    WalEntryKind::DropIndex,   WalEntryKind::AlterTable,  WalEntryKind::TxnBegin,
    WalEntryKind::TxnEnd,      WalEntryKind::Update,      WalEntryKind::UnlinkWhere,
    WalEntryKind::UpdateEdge,
};

// Field lengths and counts are 32-bit. Nothing the engine stores comes near
// 4 GiB, but a longer text must not be written with a wrapped count.
uint32_t count32(size_t n) {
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

void put_tag(std::string& out, WalEntryKind kind) {
  put_u8(out, static_cast<uint8_t>(kKinds[static_cast<size_t>(kind)].tag));
}

[[noreturn]] void bad_frame() { throw IoError(IoErrorKind::InvalidData, "bad binary WAL frame"); }

}  // namespace

// The JSON-encoding counterparts (wal_json.cpp).
void encode_wal_entry_json(std::string& out, const WalEntry& entry);
void encode_wal_fields_json(std::string& out, WalEntryKind kind,
                            std::initializer_list<std::string_view> fields);
void encode_wal_put_vector_json(std::string& out, std::string_view slug, std::string_view field,
                                std::span<const float> data);
WalEntry decode_wal_entry_json(std::string_view payload);

std::string_view wal_op_name(WalEntryKind kind) noexcept {
  return kKinds[static_cast<size_t>(kind)].op;
}

WalEntryKind wal_kind_from_op(std::string_view op) noexcept {
  for (size_t i = 0; i + 1 < std::size(kKinds); ++i) {
    if (kKinds[i].op == op) return static_cast<WalEntryKind>(i);
  }
  return WalEntryKind::Unknown;
}

WalTag wal_tag_of(WalEntryKind kind) noexcept { return kKinds[static_cast<size_t>(kind)].tag; }

// ---- encoding ----------------------------------------------------------------

void encode_wal_put(std::string& out, bool binary, std::string_view slug,
                    std::string_view payload) {
  if (!binary) return encode_wal_fields_json(out, WalEntryKind::Put, {slug, payload});
  put_tag(out, WalEntryKind::Put);
  put_str(out, slug);
  put_str(out, payload);
}

void encode_wal_remove(std::string& out, bool binary, std::string_view slug) {
  if (!binary) return encode_wal_fields_json(out, WalEntryKind::Remove, {slug});
  put_tag(out, WalEntryKind::Remove);
  put_str(out, slug);
}

void encode_wal_edge(std::string& out, bool binary, WalEntryKind kind, std::string_view from,
                     std::string_view to, std::string_view edge_type) {
  if (!binary) return encode_wal_fields_json(out, kind, {from, to, edge_type});
  put_tag(out, kind);
  put_str(out, from);
  put_str(out, to);
  put_str(out, edge_type);
}

void encode_wal_link_meta(std::string& out, bool binary, std::string_view from,
                          std::string_view to, std::string_view edge_type,
                          std::string_view meta) {
  if (!binary) return encode_wal_fields_json(out, WalEntryKind::LinkMeta, {from, to, edge_type, meta});
  encode_wal_edge(out, true, WalEntryKind::LinkMeta, from, to, edge_type);
  put_str(out, meta);
}

void encode_wal_unlink_where(std::string& out, bool binary, std::string_view from,
                             std::string_view to, std::string_view edge_type,
                             std::string_view props) {
  if (!binary) {
    return encode_wal_fields_json(out, WalEntryKind::UnlinkWhere, {from, to, edge_type, props});
  }
  encode_wal_edge(out, true, WalEntryKind::UnlinkWhere, from, to, edge_type);
  put_str(out, props);
}

void encode_wal_update_edge(std::string& out, bool binary, std::string_view from,
                            std::string_view to, std::string_view edge_type,
                            std::string_view props, std::string_view sets) {
  if (!binary) {
    return encode_wal_fields_json(out, WalEntryKind::UpdateEdge,
                                  {from, to, edge_type, props, sets});
  }
  encode_wal_edge(out, true, WalEntryKind::UpdateEdge, from, to, edge_type);
  put_str(out, props);
  put_str(out, sets);
}

void encode_wal_put_vector(std::string& out, bool binary, std::string_view slug,
                           std::string_view field, std::span<const float> data) {
  if (!binary) return encode_wal_put_vector_json(out, slug, field, data);
  put_tag(out, WalEntryKind::PutVector);
  put_str(out, slug);
  put_str(out, field);
  put_u32(out, count32(data.size()));
  const size_t at = out.size();
  out.resize(at + data.size() * 4);
  char* p = out.data() + at;
  for (float f : data) {
    const uint32_t bits = std::bit_cast<uint32_t>(f);
    for (int i = 0; i < 4; ++i) *p++ = static_cast<char>((bits >> (8 * i)) & 0xff);
  }
}

void encode_wal_entry(std::string& out, const WalEntry& entry, bool binary) {
  if (!binary) return encode_wal_entry_json(out, entry);
  const WalEntryKind kind = entry.kind();
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, wal::Put>) {
          encode_wal_put(out, true, e.slug, e.payload);
        } else if constexpr (std::is_same_v<T, wal::Remove>) {
          encode_wal_remove(out, true, e.slug);
        } else if constexpr (std::is_same_v<T, wal::Link> || std::is_same_v<T, wal::Unlink>) {
          encode_wal_edge(out, true, kind, e.from, e.to, e.edge_type);
        } else if constexpr (std::is_same_v<T, wal::LinkMeta>) {
          encode_wal_link_meta(out, true, e.from, e.to, e.edge_type, e.meta);
        } else if constexpr (std::is_same_v<T, wal::UnlinkWhere>) {
          encode_wal_unlink_where(out, true, e.from, e.to, e.edge_type, e.props);
        } else if constexpr (std::is_same_v<T, wal::UpdateEdge>) {
          encode_wal_update_edge(out, true, e.from, e.to, e.edge_type, e.props, e.sets);
        } else if constexpr (std::is_same_v<T, wal::CreateTable>) {
          put_tag(out, kind);
          put_str(out, e.collection);
          put_str(out, e.schema_json);
        } else if constexpr (std::is_same_v<T, wal::PutVector>) {
          encode_wal_put_vector(out, true, e.slug, e.field, e.data);
        } else if constexpr (std::is_same_v<T, wal::CreateIndex>) {
          put_tag(out, kind);
          put_str(out, e.collection);
          put_str(out, e.method);
          put_u32(out, count32(e.fields.size()));
          for (const std::string& f : e.fields) put_str(out, f);
        } else if constexpr (std::is_same_v<T, wal::DropTable>) {
          put_tag(out, kind);
          put_str(out, e.collection);
        } else if constexpr (std::is_same_v<T, wal::DropIndex>) {
          put_tag(out, kind);
          put_str(out, e.collection);
          put_str(out, e.method);
          put_str(out, e.field);
        } else if constexpr (std::is_same_v<T, wal::AlterTable>) {
          put_tag(out, kind);
          put_str(out, e.collection);
          put_str(out, e.op_json);
        } else if constexpr (std::is_same_v<T, wal::Update>) {
          put_tag(out, kind);
          put_str(out, e.steps_json);
          put_str(out, e.updates_json);
          put_i64(out, e.now_ms);
        } else {
          put_tag(out, kind);  // TxnBegin, TxnEnd, Unknown: the tag alone
        }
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
  if (!r.u32(&n) || !r.bytes(n, &bytes) || !utf8_valid(bytes)) return false;
  out->assign(bytes);
  return true;
}

bool read_frame_strs(ByteReader& r, std::vector<std::string>* out) {
  uint32_t c = 0;
  // Every string takes at least its 4 count bytes.
  if (!r.u32(&c) || c > r.remaining() / 4) return false;
  out->clear();
  out->reserve(c);
  for (uint32_t i = 0; i < c; ++i) {
    if (!read_frame_str(r, &out->emplace_back())) return false;
  }
  return true;
}

bool read_frame_f32s(ByteReader& r, std::vector<float>* out) {
  uint32_t c = 0;
  if (!r.u32(&c) || c > r.remaining() / 4) return false;
  out->resize(c);
  for (uint32_t i = 0; i < c; ++i) r.f32(&(*out)[i]);  // bounds checked above
  return true;
}

bool read_frame_u64(ByteReader& r, uint64_t* out) { return r.u64(out); }

namespace {

WalEntry decode_binary(std::string_view payload) {
  if (payload.empty()) bad_frame();
  const uint8_t tag = static_cast<uint8_t>(payload[0]);
  if (tag >= kWalFirstUnknownTag) return wal::Unknown{};
  ByteReader r(payload.substr(1));
  auto str = [&](std::string& s) {
    if (!read_frame_str(r, &s)) bad_frame();
  };
  switch (kKindOfTag[tag]) {
    case WalEntryKind::Put: {
      wal::Put e;
      str(e.slug);
      str(e.payload);
      return e;
    }
    case WalEntryKind::Remove: {
      wal::Remove e;
      str(e.slug);
      return e;
    }
    case WalEntryKind::Link: {
      wal::Link e;
      str(e.from), str(e.to), str(e.edge_type);
      return e;
    }
    case WalEntryKind::LinkMeta: {
      wal::LinkMeta e;
      str(e.from), str(e.to), str(e.edge_type), str(e.meta);
      return e;
    }
    case WalEntryKind::Unlink: {
      wal::Unlink e;
      str(e.from), str(e.to), str(e.edge_type);
      return e;
    }
    case WalEntryKind::UnlinkWhere: {
      wal::UnlinkWhere e;
      str(e.from), str(e.to), str(e.edge_type), str(e.props);
      return e;
    }
    case WalEntryKind::UpdateEdge: {
      wal::UpdateEdge e;
      str(e.from), str(e.to), str(e.edge_type), str(e.props), str(e.sets);
      return e;
    }
    case WalEntryKind::CreateTable: {
      wal::CreateTable e;
      str(e.collection), str(e.schema_json);
      return e;
    }
    case WalEntryKind::PutVector: {
      wal::PutVector e;
      str(e.slug), str(e.field);
      if (!read_frame_f32s(r, &e.data)) bad_frame();
      return e;
    }
    case WalEntryKind::CreateIndex: {
      wal::CreateIndex e;
      str(e.collection), str(e.method);
      if (!read_frame_strs(r, &e.fields)) bad_frame();
      return e;
    }
    case WalEntryKind::DropTable: {
      wal::DropTable e;
      str(e.collection);
      return e;
    }
    case WalEntryKind::DropIndex: {
      wal::DropIndex e;
      str(e.collection), str(e.method), str(e.field);
      return e;
    }
    case WalEntryKind::AlterTable: {
      wal::AlterTable e;
      str(e.collection), str(e.op_json);
      return e;
    }
    case WalEntryKind::Update: {
      wal::Update e;
      str(e.steps_json), str(e.updates_json);
      uint64_t ms = 0;
      if (!read_frame_u64(r, &ms)) bad_frame();
      e.now_ms = static_cast<int64_t>(ms);  // two's complement, as written
      return e;
    }
    case WalEntryKind::TxnBegin:
      return wal::TxnBegin{};
    case WalEntryKind::TxnEnd:
      return wal::TxnEnd{};
    case WalEntryKind::Unknown:
      break;
  }
  return wal::Unknown{};
}

}  // namespace

WalEntry decode_wal_record(std::string_view payload, bool binary) {
  return binary ? decode_binary(payload) : decode_wal_entry_json(payload);
}

}  // namespace quvelon
