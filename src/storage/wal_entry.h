// `WalEntry`: one logged write, the record that every frame of `wal.log`
// carries, and its two encodings (binary and JSON; the framing around them is
// in wal_format.h and wal_file.h).
//
// Who uses it. The engine's write path logs through its `WalSink`
// (engine/engine.h), which encodes straight from the caller's texts; the
// statement executor builds `WalEntry` values (TxnBegin/TxnEnd around a
// COMMIT, the DDL entries, Update) and hands them to `Engine::wal_append` or
// `WalSink::append_batch`; replay (wal_replay.h) decodes them back.
//
// Records own their texts. Every text field is UTF-8; the fields named
// `*_json`, `payload`, `meta`, `props` and `sets` hold JSON text that this
// layer never looks into (it is parsed only when the entry is applied).
//
// JSON form: an object tagged by "op" with the variant's fields in the order
// below, written compactly (`{"op":"put","slug":"a/b","payload":"{}"}`); the
// reader also takes the array form (`["remove","a/b"]`). An "op" no variant
// has reads as Unknown, never as an error.
//
// Non-finite vector components: JSON numbers cannot hold them, so the JSON
// form writes them as the strings "NaN", "inf" and "-inf" and reads those
// three strings back (a NaN comes back as the canonical quiet NaN). The binary
// form copies every bit pattern unchanged.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "storage/wal_format.h"
#include "util/coding.h"

namespace quvelon {

namespace wal {

// One field of an entry kind: its name in the JSON form and where the record
// keeps it. Each kind lists its fields once, in `codec_fields()`, in the order both
// encodings write them; the codecs (wal_entry.cpp, wal_json.cpp) walk that
// list, so a field is added in one place. Field types: std::string,
// std::vector<std::string>, std::vector<float>, int64_t.
template <class Record, class Value>
struct Field {
  std::string_view name;
  Value Record::*member;
};
// Spelled out for compilers without class template argument deduction for
// aggregates (clang before 17, which builds the fuzz targets).
template <class Record, class Value>
Field(std::string_view, Value Record::*) -> Field<Record, Value>;

struct Put {
  std::string slug;
  std::string payload;
  static constexpr auto codec_fields() {
    return std::tuple{Field{"slug", &Put::slug}, Field{"payload", &Put::payload}};
  }
  friend bool operator==(const Put&, const Put&) = default;
};
struct Remove {
  std::string slug;
  static constexpr auto codec_fields() { return std::tuple{Field{"slug", &Remove::slug}}; }
  friend bool operator==(const Remove&, const Remove&) = default;
};
// The fields of an edge write, from/to/edge_type, followed by `more`.
template <class Edge, class... More>
constexpr auto edge_fields(More... more) {
  return std::tuple{Field{"from", &Edge::from}, Field{"to", &Edge::to},
                    Field{"edge_type", &Edge::edge_type}, more...};
}
struct Link {
  std::string from, to, edge_type;
  static constexpr auto codec_fields() { return edge_fields<Link>(); }
  friend bool operator==(const Link&, const Link&) = default;
};
struct LinkMeta {
  std::string from, to, edge_type, meta;
  static constexpr auto codec_fields() { return edge_fields<LinkMeta>(Field{"meta", &LinkMeta::meta}); }
  friend bool operator==(const LinkMeta&, const LinkMeta&) = default;
};
struct Unlink {
  std::string from, to, edge_type;
  static constexpr auto codec_fields() { return edge_fields<Unlink>(); }
  friend bool operator==(const Unlink&, const Unlink&) = default;
};
struct UnlinkWhere {
  std::string from, to, edge_type, props;
  static constexpr auto codec_fields() {
    return edge_fields<UnlinkWhere>(Field{"props", &UnlinkWhere::props});
  }
  friend bool operator==(const UnlinkWhere&, const UnlinkWhere&) = default;
};
struct UpdateEdge {
  std::string from, to, edge_type, props, sets;
  static constexpr auto codec_fields() {
    return edge_fields<UpdateEdge>(Field{"props", &UpdateEdge::props},
                                   Field{"sets", &UpdateEdge::sets});
  }
  friend bool operator==(const UpdateEdge&, const UpdateEdge&) = default;
};
struct CreateTable {
  std::string collection;
  std::string schema_json;  // a TableSchema (records/schema.h)
  static constexpr auto codec_fields() {
    return std::tuple{Field{"collection", &CreateTable::collection},
                      Field{"schema_json", &CreateTable::schema_json}};
  }
  friend bool operator==(const CreateTable&, const CreateTable&) = default;
};
struct PutVector {
  std::string slug, field;
  std::vector<float> data;
  static constexpr auto codec_fields() {
    return std::tuple{Field{"slug", &PutVector::slug}, Field{"field", &PutVector::field},
                      Field{"data", &PutVector::data}};
  }
  // Bit patterns compared, so that NaN components compare equal to themselves.
  friend bool operator==(const PutVector& a, const PutVector& b);
};
struct CreateIndex {
  std::string collection;
  std::string method;  // "btree", "hash", "gin", "gist", "bm25", "spatial", "hnsw", "search"
  std::vector<std::string> fields;
  static constexpr auto codec_fields() {
    return std::tuple{Field{"collection", &CreateIndex::collection},
                      Field{"method", &CreateIndex::method}, Field{"fields", &CreateIndex::fields}};
  }
  friend bool operator==(const CreateIndex&, const CreateIndex&) = default;
};
struct DropTable {
  std::string collection;
  static constexpr auto codec_fields() {
    return std::tuple{Field{"collection", &DropTable::collection}};
  }
  friend bool operator==(const DropTable&, const DropTable&) = default;
};
struct DropIndex {
  std::string collection, method, field;
  static constexpr auto codec_fields() {
    return std::tuple{Field{"collection", &DropIndex::collection},
                      Field{"method", &DropIndex::method}, Field{"field", &DropIndex::field}};
  }
  friend bool operator==(const DropIndex&, const DropIndex&) = default;
};
struct AlterTable {
  std::string collection;
  std::string op_json;  // an AlterTableOp (records/schema.h)
  static constexpr auto codec_fields() {
    return std::tuple{Field{"collection", &AlterTable::collection},
                      Field{"op_json", &AlterTable::op_json}};
  }
  friend bool operator==(const AlterTable&, const AlterTable&) = default;
};
struct Update {
  std::string steps_json;    // JSON array of plan steps selecting the nodes
  std::string updates_json;  // JSON array of [column, value] pairs, in order
  int64_t now_ms = 0;        // the UPDATE's wall-clock time
  static constexpr auto codec_fields() {
    return std::tuple{Field{"steps_json", &Update::steps_json},
                      Field{"updates_json", &Update::updates_json},
                      Field{"now_ms", &Update::now_ms}};
  }
  friend bool operator==(const Update&, const Update&) = default;
};
struct TxnBegin {
  static constexpr auto codec_fields() { return std::tuple{}; }
  friend bool operator==(const TxnBegin&, const TxnBegin&) = default;
};
struct TxnEnd {
  static constexpr auto codec_fields() { return std::tuple{}; }
  friend bool operator==(const TxnEnd&, const TxnEnd&) = default;
};
// What a decoder makes of an entry kind it does not know; never written by a
// write, skipped by replay.
struct Unknown {
  static constexpr auto codec_fields() { return std::tuple{}; }
  friend bool operator==(const Unknown&, const Unknown&) = default;
};

}  // namespace wal

// The variant's position in `WalEntry` (not its binary tag, see WalTag).
// Pinned: never renumber.
enum class WalEntryKind : uint8_t {
  Put = 0,
  Remove = 1,
  Link = 2,
  LinkMeta = 3,
  Unlink = 4,
  UnlinkWhere = 5,
  UpdateEdge = 6,
  CreateTable = 7,
  PutVector = 8,
  CreateIndex = 9,
  DropTable = 10,
  DropIndex = 11,
  AlterTable = 12,
  Update = 13,
  TxnBegin = 14,
  TxnEnd = 15,
  Unknown = 16,
};

using WalEntryVariant =
    std::variant<wal::Put, wal::Remove, wal::Link, wal::LinkMeta, wal::Unlink, wal::UnlinkWhere,
                 wal::UpdateEdge, wal::CreateTable, wal::PutVector, wal::CreateIndex,
                 wal::DropTable, wal::DropIndex, wal::AlterTable, wal::Update, wal::TxnBegin,
                 wal::TxnEnd, wal::Unknown>;

struct WalEntry : WalEntryVariant {
  using VariantBase = WalEntryVariant;
  using WalEntryVariant::WalEntryVariant;
  using WalEntryVariant::operator=;
  WalEntryKind kind() const noexcept { return static_cast<WalEntryKind>(index()); }
  const VariantBase& base() const noexcept { return *this; }
};

// The "op" text of a kind ("put", "link_meta", "txn_begin", "unknown").
std::string_view wal_op_name(WalEntryKind kind) noexcept;
// The kind an "op" text names: exact, case-sensitive; anything else (and
// "unknown") is Unknown.
WalEntryKind wal_kind_from_op(std::string_view op) noexcept;
// The binary tag of a kind.
WalTag wal_tag_of(WalEntryKind kind) noexcept;

// ---- encoding --------------------------------------------------------------

// Appends the entry's payload bytes in the binary (`binary` true) or JSON
// encoding. Cannot fail.
void encode_wal_entry(std::string& out, const WalEntry& entry, bool binary);
std::string encode_wal_entry(const WalEntry& entry, bool binary);

// The hot write paths encode from borrowed texts without building a record;
// each gives the bytes encode_wal_entry gives for the same entry.
void encode_wal_put(std::string& out, bool binary, std::string_view slug,
                    std::string_view payload);
void encode_wal_remove(std::string& out, bool binary, std::string_view slug);
// Link and Unlink (kind chooses), from/to/edge_type.
void encode_wal_edge(std::string& out, bool binary, WalEntryKind kind, std::string_view from,
                     std::string_view to, std::string_view edge_type);
void encode_wal_link_meta(std::string& out, bool binary, std::string_view from,
                          std::string_view to, std::string_view edge_type,
                          std::string_view meta);
void encode_wal_unlink_where(std::string& out, bool binary, std::string_view from,
                             std::string_view to, std::string_view edge_type,
                             std::string_view props);
void encode_wal_update_edge(std::string& out, bool binary, std::string_view from,
                            std::string_view to, std::string_view edge_type,
                            std::string_view props, std::string_view sets);
void encode_wal_put_vector(std::string& out, bool binary, std::string_view slug,
                           std::string_view field, std::span<const float> data);

// ---- decoding --------------------------------------------------------------

// One frame payload back into an entry. Binary: a failure is IoError
// InvalidData "bad binary WAL frame". JSON: the whole payload is one entry
// with only whitespace after it; a failure is IoError InvalidData carrying the
// JSON reader's text (with its position where it has one). Nothing of a
// failed decoding is kept.
WalEntry decode_wal_record(std::string_view payload, bool binary);

// The JSON reading alone (`WalEntry::deserialize`): reads one entry from the
// start of the reader; throws json::Error.
namespace json {
class Reader;
}
WalEntry read_wal_entry_json(json::Reader& r);

// Field readers of the binary decoder: each reads one field at the cursor and
// advances, or returns false (the cursor is then unspecified). Counts are
// checked against the bytes left before anything is reserved.
bool read_frame_str(ByteReader& r, std::string* out);
bool read_frame_strs(ByteReader& r, std::vector<std::string>* out);
bool read_frame_f32s(ByteReader& r, std::vector<float>* out);
bool read_frame_u64(ByteReader& r, uint64_t* out);

}  // namespace quvelon
