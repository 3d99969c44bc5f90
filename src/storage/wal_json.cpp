// The JSON form of `WalEntry`: a compact object tagged by "op", fields in the
// variant's order; read back from that object (keys in any order, "op"
// anywhere) or from the array form ["op", field...].
#include <cmath>
#include <initializer_list>
#include <span>

#include "util/io_error.h"
#include "storage/wal_entry.h"
#include "util/json/error.h"
#include "util/json/reader.h"
#include "util/json/record.h"
#include "util/json/writer.h"

namespace quvelon {

namespace {

using json::FieldSpec;

// Field names per kind, in the variant's order (indexed by WalEntryKind).
constexpr FieldSpec kPut[] = {{"slug"}, {"payload"}};
constexpr FieldSpec kRemove[] = {{"slug"}};
constexpr FieldSpec kEdge[] = {{"from"}, {"to"}, {"edge_type"}};
constexpr FieldSpec kLinkMeta[] = {{"from"}, {"to"}, {"edge_type"}, {"meta"}};
constexpr FieldSpec kUnlinkWhere[] = {{"from"}, {"to"}, {"edge_type"}, {"props"}};
constexpr FieldSpec kUpdateEdge[] = {{"from"}, {"to"}, {"edge_type"}, {"props"}, {"sets"}};
constexpr FieldSpec kCreateTable[] = {{"collection"}, {"schema_json"}};
constexpr FieldSpec kPutVector[] = {{"slug"}, {"field"}, {"data"}};
constexpr FieldSpec kCreateIndex[] = {{"collection"}, {"method"}, {"fields"}};
constexpr FieldSpec kDropTable[] = {{"collection"}};
constexpr FieldSpec kDropIndex[] = {{"collection"}, {"method"}, {"field"}};
constexpr FieldSpec kAlterTable[] = {{"collection"}, {"op_json"}};
constexpr FieldSpec kUpdate[] = {{"steps_json"}, {"updates_json"}, {"now_ms"}};

struct VariantRow {
  std::string_view what;  // the array-form text of messages
  std::span<const FieldSpec> fields;
};
const VariantRow kVariants[] = {
    {"struct variant WalEntry::Put", kPut},
    {"struct variant WalEntry::Remove", kRemove},
    {"struct variant WalEntry::Link", kEdge},
    {"struct variant WalEntry::LinkMeta", kLinkMeta},
    {"struct variant WalEntry::Unlink", kEdge},
    {"struct variant WalEntry::UnlinkWhere", kUnlinkWhere},
    {"struct variant WalEntry::UpdateEdge", kUpdateEdge},
    {"struct variant WalEntry::CreateTable", kCreateTable},
    {"struct variant WalEntry::PutVector", kPutVector},
    {"struct variant WalEntry::CreateIndex", kCreateIndex},
    {"struct variant WalEntry::DropTable", kDropTable},
    {"struct variant WalEntry::DropIndex", kDropIndex},
    {"struct variant WalEntry::AlterTable", kAlterTable},
    {"struct variant WalEntry::Update", kUpdate},
    {"unit variant WalEntry::TxnBegin", {}},
    {"unit variant WalEntry::TxnEnd", {}},
    {"unit variant WalEntry::Unknown", {}},
};

const VariantRow& row_of(WalEntryKind kind) { return kVariants[static_cast<size_t>(kind)]; }

// Opens the object and writes the "op" member.
void begin_entry(std::string& out, WalEntryKind kind) {
  out.append("{\"op\":");
  json::write_string(out, wal_op_name(kind));
}

void write_key(std::string& out, std::string_view key) {
  out.push_back(',');
  json::write_string(out, key);
  out.push_back(':');
}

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

std::vector<std::string> read_strings(json::Reader& r) {
  std::vector<std::string> out;
  json::read_seq(r, [&](json::Reader& e) { out.push_back(e.read_string()); });
  return out;
}

std::vector<float> read_components(json::Reader& r) {
  std::vector<float> out;
  json::read_seq(r, [&](json::Reader& e) { out.push_back(read_component(e)); });
  return out;
}

}  // namespace

// ---- writing (called from wal_entry.cpp) -------------------------------------

void encode_wal_fields_json(std::string& out, WalEntryKind kind,
                            std::initializer_list<std::string_view> fields) {
  begin_entry(out, kind);
  const auto names = row_of(kind).fields;
  size_t i = 0;
  for (std::string_view value : fields) {
    write_key(out, names[i++].name);
    json::write_string(out, value);
  }
  out.push_back('}');
}

void encode_wal_put_vector_json(std::string& out, std::string_view slug, std::string_view field,
                                std::span<const float> data) {
  begin_entry(out, WalEntryKind::PutVector);
  write_key(out, "slug");
  json::write_string(out, slug);
  write_key(out, "field");
  json::write_string(out, field);
  write_key(out, "data");
  out.push_back('[');
  for (size_t i = 0; i < data.size(); ++i) {
    if (i) out.push_back(',');
    write_component(out, data[i]);
  }
  out.append("]}");
}

void encode_wal_entry_json(std::string& out, const WalEntry& entry) {
  const WalEntryKind kind = entry.kind();
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, wal::Put>) {
          encode_wal_fields_json(out, kind, {e.slug, e.payload});
        } else if constexpr (std::is_same_v<T, wal::Remove>) {
          encode_wal_fields_json(out, kind, {e.slug});
        } else if constexpr (std::is_same_v<T, wal::Link> || std::is_same_v<T, wal::Unlink>) {
          encode_wal_fields_json(out, kind, {e.from, e.to, e.edge_type});
        } else if constexpr (std::is_same_v<T, wal::LinkMeta>) {
          encode_wal_fields_json(out, kind, {e.from, e.to, e.edge_type, e.meta});
        } else if constexpr (std::is_same_v<T, wal::UnlinkWhere>) {
          encode_wal_fields_json(out, kind, {e.from, e.to, e.edge_type, e.props});
        } else if constexpr (std::is_same_v<T, wal::UpdateEdge>) {
          encode_wal_fields_json(out, kind, {e.from, e.to, e.edge_type, e.props, e.sets});
        } else if constexpr (std::is_same_v<T, wal::CreateTable>) {
          encode_wal_fields_json(out, kind, {e.collection, e.schema_json});
        } else if constexpr (std::is_same_v<T, wal::PutVector>) {
          encode_wal_put_vector_json(out, e.slug, e.field, e.data);
        } else if constexpr (std::is_same_v<T, wal::CreateIndex>) {
          begin_entry(out, kind);
          write_key(out, "collection");
          json::write_string(out, e.collection);
          write_key(out, "method");
          json::write_string(out, e.method);
          write_key(out, "fields");
          out.push_back('[');
          for (size_t i = 0; i < e.fields.size(); ++i) {
            if (i) out.push_back(',');
            json::write_string(out, e.fields[i]);
          }
          out.append("]}");
        } else if constexpr (std::is_same_v<T, wal::DropTable>) {
          encode_wal_fields_json(out, kind, {e.collection});
        } else if constexpr (std::is_same_v<T, wal::DropIndex>) {
          encode_wal_fields_json(out, kind, {e.collection, e.method, e.field});
        } else if constexpr (std::is_same_v<T, wal::AlterTable>) {
          encode_wal_fields_json(out, kind, {e.collection, e.op_json});
        } else if constexpr (std::is_same_v<T, wal::Update>) {
          begin_entry(out, kind);
          write_key(out, "steps_json");
          json::write_string(out, e.steps_json);
          write_key(out, "updates_json");
          json::write_string(out, e.updates_json);
          write_key(out, "now_ms");
          json::write_i64(out, e.now_ms);
          out.push_back('}');
        } else {
          begin_entry(out, kind);  // TxnBegin, TxnEnd, Unknown: the "op" alone
          out.push_back('}');
        }
      },
      entry.base());
}

// ---- reading -------------------------------------------------------------------

WalEntry read_wal_entry_json(json::Reader& r) {
  const json::TaggedContent c = json::read_tagged(r, "op", "internally tagged enum WalEntry");
  const WalEntryKind kind = wal_kind_from_op(c.tag);
  const VariantRow& row = row_of(kind);

  // Fills the variant's fields by their position in the row.
  auto read_into = [&](auto& e, auto&& assign) {
    json::read_tagged_fields(c, row.what, row.fields,
                             [&](json::Reader& fr, size_t i) { assign(e, fr, i); });
    return WalEntry(std::move(e));
  };
  auto strs = [](json::Reader& fr, std::initializer_list<std::string*> targets, size_t i) {
    *std::data(targets)[i] = fr.read_string();
  };

  switch (kind) {
    case WalEntryKind::Put: {
      wal::Put e;
      return read_into(e, [&](wal::Put& x, json::Reader& fr, size_t i) {
        strs(fr, {&x.slug, &x.payload}, i);
      });
    }
    case WalEntryKind::Remove: {
      wal::Remove e;
      return read_into(e, [&](wal::Remove& x, json::Reader& fr, size_t i) { strs(fr, {&x.slug}, i); });
    }
    case WalEntryKind::Link: {
      wal::Link e;
      return read_into(e, [&](wal::Link& x, json::Reader& fr, size_t i) {
        strs(fr, {&x.from, &x.to, &x.edge_type}, i);
      });
    }
    case WalEntryKind::LinkMeta: {
      wal::LinkMeta e;
      return read_into(e, [&](wal::LinkMeta& x, json::Reader& fr, size_t i) {
        strs(fr, {&x.from, &x.to, &x.edge_type, &x.meta}, i);
      });
    }
    case WalEntryKind::Unlink: {
      wal::Unlink e;
      return read_into(e, [&](wal::Unlink& x, json::Reader& fr, size_t i) {
        strs(fr, {&x.from, &x.to, &x.edge_type}, i);
      });
    }
    case WalEntryKind::UnlinkWhere: {
      wal::UnlinkWhere e;
      return read_into(e, [&](wal::UnlinkWhere& x, json::Reader& fr, size_t i) {
        strs(fr, {&x.from, &x.to, &x.edge_type, &x.props}, i);
      });
    }
    case WalEntryKind::UpdateEdge: {
      wal::UpdateEdge e;
      return read_into(e, [&](wal::UpdateEdge& x, json::Reader& fr, size_t i) {
        strs(fr, {&x.from, &x.to, &x.edge_type, &x.props, &x.sets}, i);
      });
    }
    case WalEntryKind::CreateTable: {
      wal::CreateTable e;
      return read_into(e, [&](wal::CreateTable& x, json::Reader& fr, size_t i) {
        strs(fr, {&x.collection, &x.schema_json}, i);
      });
    }
    case WalEntryKind::PutVector: {
      wal::PutVector e;
      return read_into(e, [&](wal::PutVector& x, json::Reader& fr, size_t i) {
        if (i == 2) {
          x.data = read_components(fr);
        } else {
          strs(fr, {&x.slug, &x.field}, i);
        }
      });
    }
    case WalEntryKind::CreateIndex: {
      wal::CreateIndex e;
      return read_into(e, [&](wal::CreateIndex& x, json::Reader& fr, size_t i) {
        if (i == 2) {
          x.fields = read_strings(fr);
        } else {
          strs(fr, {&x.collection, &x.method}, i);
        }
      });
    }
    case WalEntryKind::DropTable: {
      wal::DropTable e;
      return read_into(e, [&](wal::DropTable& x, json::Reader& fr, size_t i) {
        strs(fr, {&x.collection}, i);
      });
    }
    case WalEntryKind::DropIndex: {
      wal::DropIndex e;
      return read_into(e, [&](wal::DropIndex& x, json::Reader& fr, size_t i) {
        strs(fr, {&x.collection, &x.method, &x.field}, i);
      });
    }
    case WalEntryKind::AlterTable: {
      wal::AlterTable e;
      return read_into(e, [&](wal::AlterTable& x, json::Reader& fr, size_t i) {
        strs(fr, {&x.collection, &x.op_json}, i);
      });
    }
    case WalEntryKind::Update: {
      wal::Update e;
      return read_into(e, [&](wal::Update& x, json::Reader& fr, size_t i) {
        if (i == 2) {
          x.now_ms = fr.read_i64();
        } else {
          strs(fr, {&x.steps_json, &x.updates_json}, i);
        }
      });
    }
    case WalEntryKind::TxnBegin: {
      wal::TxnBegin e;
      return read_into(e, [](wal::TxnBegin&, json::Reader&, size_t) {});
    }
    case WalEntryKind::TxnEnd: {
      wal::TxnEnd e;
      return read_into(e, [](wal::TxnEnd&, json::Reader&, size_t) {});
    }
    case WalEntryKind::Unknown:
      break;
  }
  wal::Unknown e;
  return read_into(e, [](wal::Unknown&, json::Reader&, size_t) {});
}

WalEntry decode_wal_entry_json(std::string_view payload) {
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
