#include "records/schema.h"

#include <algorithm>

#include "util/json/writer.h"

namespace quvelon {

namespace {

constexpr std::string_view kFieldTypeNames[] = {"Text", "Integer", "Real", "Bool",
                                                "Timestamptz", "Geo", "Vector", "Json"};

void write_string_list(std::string& out, const std::vector<std::string>& list) {
  out.push_back('[');
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out.push_back(',');
    json::write_string(out, list[i]);
  }
  out.push_back(']');
}

void write_gen_list(std::string& out, const std::vector<GenExpr>& list) {
  out.push_back('[');
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out.push_back(',');
    serialize_gen_expr(out, list[i]);
  }
  out.push_back(']');
}

int list_depth(const std::vector<GenExpr>& list) {
  int d = 0;
  for (const GenExpr& e : list) d = std::max(d, gen_expr_json_depth(e));
  return d;
}

}  // namespace

std::string_view field_type_name(FieldType t) noexcept {
  const auto i = static_cast<size_t>(t);
  return i < std::size(kFieldTypeNames) ? kFieldTypeNames[i] : std::string_view("Text");
}

namespace gen {
bool operator==(const Field& a, const Field& b) { return a.name == b.name; }
bool operator==(const Lit& a, const Lit& b) { return a.text == b.text; }
bool operator==(const Concat& a, const Concat& b) { return a.parts == b.parts; }
bool operator==(const ConcatWs& a, const ConcatWs& b) {
  return a.separator == b.separator && a.parts == b.parts;
}
bool operator==(const Lower& a, const Lower& b) { return *a.inner == *b.inner; }
bool operator==(const Upper& a, const Upper& b) { return *a.inner == *b.inner; }
bool operator==(const Coalesce& a, const Coalesce& b) { return a.parts == b.parts; }
}  // namespace gen

bool operator==(const GenExpr& a, const GenExpr& b) {
  return static_cast<const GenExprVariant&>(a) == static_cast<const GenExprVariant&>(b);
}

int gen_expr_json_depth(const GenExpr& e) {
  switch (e.kind()) {
    case GenExprKind::Field:
    case GenExprKind::Lit:
      return 1;
    case GenExprKind::Concat:
      return 2 + list_depth(std::get<gen::Concat>(e).parts);
    case GenExprKind::Coalesce:
      return 2 + list_depth(std::get<gen::Coalesce>(e).parts);
    case GenExprKind::ConcatWs:
      return 3 + list_depth(std::get<gen::ConcatWs>(e).parts);
    case GenExprKind::Lower:
      return 1 + gen_expr_json_depth(*std::get<gen::Lower>(e).inner);
    case GenExprKind::Upper:
      return 1 + gen_expr_json_depth(*std::get<gen::Upper>(e).inner);
  }
  return 1;
}

void serialize_gen_expr(std::string& out, const GenExpr& e) {
  out.push_back('{');
  switch (e.kind()) {
    case GenExprKind::Field:
      out.append("\"Field\":");
      json::write_string(out, std::get<gen::Field>(e).name);
      break;
    case GenExprKind::Lit:
      out.append("\"Lit\":");
      json::write_string(out, std::get<gen::Lit>(e).text);
      break;
    case GenExprKind::Concat:
      out.append("\"Concat\":");
      write_gen_list(out, std::get<gen::Concat>(e).parts);
      break;
    case GenExprKind::ConcatWs: {
      const auto& c = std::get<gen::ConcatWs>(e);
      out.append("\"ConcatWs\":[");
      json::write_string(out, c.separator);
      out.push_back(',');
      write_gen_list(out, c.parts);
      out.push_back(']');
      break;
    }
    case GenExprKind::Lower:
      out.append("\"Lower\":");
      serialize_gen_expr(out, *std::get<gen::Lower>(e).inner);
      break;
    case GenExprKind::Upper:
      out.append("\"Upper\":");
      serialize_gen_expr(out, *std::get<gen::Upper>(e).inner);
      break;
    case GenExprKind::Coalesce:
      out.append("\"Coalesce\":");
      write_gen_list(out, std::get<gen::Coalesce>(e).parts);
      break;
  }
  out.push_back('}');
}

void serialize_field_def(std::string& out, const FieldDef& f) {
  out.append("{\"name\":");
  json::write_string(out, f.name);
  out.append(",\"ty\":");
  json::write_string(out, field_type_name(f.ty));
  out.append(",\"is_primary_key\":");
  json::write_bool(out, f.is_primary_key);
  out.append(",\"is_timestamptz\":");
  json::write_bool(out, f.is_timestamptz);
  out.append(",\"default_now\":");
  json::write_bool(out, f.default_now);
  out.append(",\"default_uuid4\":");
  json::write_bool(out, f.default_uuid4);
  out.append(",\"default_uuid5\":");
  if (f.default_uuid5) {
    out.push_back('[');
    json::write_string(out, f.default_uuid5->first);
    out.push_back(',');
    json::write_string(out, f.default_uuid5->second);
    out.push_back(']');
  } else {
    json::write_null(out);
  }
  out.append(",\"generated\":");
  if (f.generated)
    serialize_gen_expr(out, *f.generated);
  else
    json::write_null(out);
  out.push_back('}');
}

IndexHint index_hint_with_key() {
  IndexHint h;
  h.hash.push_back("_key");
  return h;
}

void serialize_index_hint(std::string& out, const IndexHint& h) {
  out.append("{\"hash\":");
  write_string_list(out, h.hash);
  out.append(",\"range\":");
  write_string_list(out, h.range);
  out.append(",\"fulltext\":");
  write_string_list(out, h.fulltext);
  out.append(",\"bm25\":");
  write_string_list(out, h.bm25);
  out.append(",\"spatial\":");
  write_string_list(out, h.spatial);
  if (!h.vector.empty()) {
    out.append(",\"vector\":");
    write_string_list(out, h.vector);
  }
  if (!h.search.empty()) {
    out.append(",\"search\":[");
    for (size_t i = 0; i < h.search.size(); ++i) {
      if (i) out.push_back(',');
      write_string_list(out, h.search[i]);
    }
    out.push_back(']');
  }
  if (!h.build_versions.empty()) {
    out.append(",\"build_versions\":{");
    bool first = true;
    for (const auto& [k, v] : h.build_versions) {
      if (!first) out.push_back(',');
      first = false;
      json::write_string(out, k);
      out.push_back(':');
      json::write_u64(out, v);
    }
    out.push_back('}');
  }
  out.push_back('}');
}

void serialize_table_schema(std::string& out, const TableSchema& s) {
  out.append("{\"collection\":");
  json::write_string(out, s.collection);
  out.append(",\"fields\":[");
  for (size_t i = 0; i < s.fields.size(); ++i) {
    if (i) out.push_back(',');
    serialize_field_def(out, s.fields[i]);
  }
  out.append("],\"indexes\":");
  serialize_index_hint(out, s.indexes);
  out.push_back('}');
}

std::string alter_table_op_json(const AlterTableOp& op) {
  std::string out;
  switch (op.kind()) {
    case AlterTableOpKind::AddColumn:
      out.append("{\"op\":\"add_column\",\"def\":");
      serialize_field_def(out, std::get<alter::AddColumn>(op).def);
      break;
    case AlterTableOpKind::DropColumn: {
      const auto& d = std::get<alter::DropColumn>(op);
      out.append("{\"op\":\"drop_column\",\"name\":");
      json::write_string(out, d.name);
      out.append(",\"if_exists\":");
      json::write_bool(out, d.if_exists);
      break;
    }
    case AlterTableOpKind::RenameColumn: {
      const auto& r = std::get<alter::RenameColumn>(op);
      out.append("{\"op\":\"rename_column\",\"old_name\":");
      json::write_string(out, r.old_name);
      out.append(",\"new_name\":");
      json::write_string(out, r.new_name);
      break;
    }
    case AlterTableOpKind::RenameTable:
      out.append("{\"op\":\"rename_table\",\"new_name\":");
      json::write_string(out, std::get<alter::RenameTable>(op).new_name);
      break;
    case AlterTableOpKind::AlterColumnType: {
      const auto& a = std::get<alter::AlterColumnType>(op);
      out.append("{\"op\":\"alter_column_type\",\"name\":");
      json::write_string(out, a.name);
      out.append(",\"ty\":");
      json::write_string(out, field_type_name(a.ty));
      break;
    }
  }
  out.push_back('}');
  return out;
}

}  // namespace quvelon
