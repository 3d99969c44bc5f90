// The column rules of table schemas: type checks of documents and
// assignments, generated columns, UUID defaults, vectors, and the conversion
// of reader and store errors into statement errors.
#include <cmath>
#include <string>
#include <utility>

#include "exec/execute.h"
#include "scalar/scalar.h"
#include "sql/parser.h"
#include "util/unicode.h"

namespace quvelon {

// The spelling used in check_value's error text; the SHOW rows and the CREATE TABLE text use
// field_type_sql_name.
std::string_view field_type_message_name(FieldType t) noexcept {
  switch (t) {
    case FieldType::Text: return "Text";
    case FieldType::Integer: return "Integer";
    case FieldType::Real: return "Real";
    case FieldType::Bool: return "Bool";
    case FieldType::Timestamptz: return "Timestamptz";
    case FieldType::Geo: return "Geo";
    case FieldType::Vector: return "Vector";
    case FieldType::Json: return "Json";
  }
  return "Json";
}

std::string_view field_type_sql_name(FieldType t) noexcept {
  switch (t) {
    case FieldType::Text: return "TEXT";
    case FieldType::Integer: return "INTEGER";
    case FieldType::Real: return "REAL";
    case FieldType::Bool: return "BOOLEAN";
    case FieldType::Timestamptz: return "TIMESTAMPTZ";
    case FieldType::Geo: return "GEO";
    case FieldType::Vector: return "VECTOR";
    case FieldType::Json: return "JSON";
  }
  return "JSON";
}

namespace {

// Judges by JSON kind alone: a Timestamptz string is not parsed, and the length and elements of a
// Vector array are not looked at. Integer and Real share one test, so whole numbers are sorted out
// later, in column_value.
bool kind_accepted(FieldType t, const JsonValue& v) {
  switch (t) {
    case FieldType::Text: return v.is_string();
    case FieldType::Integer:
    case FieldType::Real: return v.is_number();
    case FieldType::Bool: return v.is_bool();
    case FieldType::Timestamptz: return v.is_number() || v.is_string();
    case FieldType::Geo: return v.is_array() || v.is_object();
    case FieldType::Vector: return v.is_array();
    case FieldType::Json: return true;
  }
  return true;
}

// Null passes for every column type. The first mismatch throws, which also ends the caller's loop
// over the remaining columns or assignments.
void check_value(const FieldDef& column, const JsonValue& v) {
  if (v.is_null() || kind_accepted(column.ty, v)) return;
  throw EngineError::invalid_value("field '" + column.name + "': expected " +
                                   std::string(field_type_message_name(column.ty)) + ", got " +
                                   v.dump());
}

// The result points into `columns`, so it holds only while that vector is unchanged. Null means
// the name is not declared, and the callers then apply no rule.
const FieldDef* find_column(const std::vector<FieldDef>& columns, std::string_view name) {
  for (const FieldDef& c : columns)
    if (c.name == name) return &c;
  return nullptr;
}

}  // namespace

// The loop runs over the declared columns, so members of the document without a column are
// accepted as they are.
void check_doc_types(const std::vector<FieldDef>& columns, const JsonValue& doc) {
  if (!doc.is_object()) return;
  for (const FieldDef& c : columns)
    if (const JsonValue* v = doc.find(c.name)) check_value(c, *v);
}

void check_row_types(const std::vector<FieldDef>& columns,
                     const std::vector<std::pair<std::string, JsonValue>>& assignments) {
  for (const auto& [name, value] : assignments)
    if (const FieldDef* c = find_column(columns, name)) check_value(*c, value);
}

void check_row_types(const std::vector<FieldDef>& columns, const std::vector<Assignment>& sets) {
  for (const Assignment& a : sets)
    if (const FieldDef* c = find_column(columns, a.field)) check_value(*c, a.value);
}

// Turns a whole double bound for an Integer column into an integer: 3.0 becomes 3, while 3.5 and
// 1e19 come back unchanged.
JsonValue column_value(const std::vector<FieldDef>& columns, std::string_view name, JsonValue v) {
  if (!v.is_f64()) return v;
  const FieldDef* c = find_column(columns, name);
  if (c == nullptr || c->ty != FieldType::Integer) return v;
  // The range test must precede the cast, since converting a double outside the integer's range is
  // undefined. It is written as a negated "inside" test so that NaN, which fails both comparisons,
  // also returns early.
  const double d = v.as_f64();
  // Exactly the doubles an int64 holds: [-2^63, 2^63) and whole.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) || std::trunc(d) != d) return v;
  return JsonValue(static_cast<long long>(d));
}

// Computes the text of a generated column by recursion. A null field gives the empty string, a
// string gives its own characters without quotes, and another value gives its JSON text, so the
// number 5 becomes "5".
std::string evaluate_gen_expr(const GenExpr& e, const JsonValue& doc) {
  switch (e.kind()) {
    case GenExprKind::Field: {
      const JsonValue& v = doc.get(std::get<gen::Field>(e).name);
      if (v.is_null()) return {};
      if (v.is_string()) return v.as_string();
      return v.dump();
    }
    case GenExprKind::Lit:
      return std::get<gen::Lit>(e).text;
    case GenExprKind::Concat: {
      std::string out;
      for (const GenExpr& p : std::get<gen::Concat>(e).parts) out += evaluate_gen_expr(p, doc);
      return out;
    }
    case GenExprKind::ConcatWs: {
      const auto& c = std::get<gen::ConcatWs>(e);
      std::string out;
      // `first` records whether a part has been written, not the loop position, so empty parts
      // leave no stray separator: "a", "", "b" joined with "-" give "a-b".
      bool first = true;
      for (const GenExpr& p : c.parts) {
        std::string part = evaluate_gen_expr(p, doc);
        if (part.empty()) continue;
        if (!first) out += c.separator;
        out += part;
        first = false;
      }
      return out;
    }
    case GenExprKind::Lower:
      return unicode_lower(evaluate_gen_expr(*std::get<gen::Lower>(e).inner, doc));
    case GenExprKind::Upper:
      return unicode_upper(evaluate_gen_expr(*std::get<gen::Upper>(e).inner, doc));
    // Empty text counts as absent here, and the parts after the first non-empty one are not
    // evaluated.
    case GenExprKind::Coalesce:
      for (const GenExpr& p : std::get<gen::Coalesce>(e).parts) {
        std::string part = evaluate_gen_expr(p, doc);
        if (!part.empty()) return part;
      }
      return {};
  }
  return {};
}

// One element that has no number value voids the whole result. An empty array gives an empty
// vector, not nothing.
std::optional<std::vector<float>> collect_f32_vector(const json::Array& values) {
  std::vector<float> out;
  out.reserve(values.size());
  for (const JsonValue& v : values) {
    const auto d = v.to_f64();
    if (!d) return std::nullopt;
    out.push_back(static_cast<float>(*d));
  }
  return out;
}

// Unlike collect_f32_vector, this turns down an empty array.
bool is_vector_like(const JsonValue& v) {
  if (!v.is_array() || v.as_array().empty()) return false;
  for (const JsonValue& e : v.as_array())
    if (!e.is_number()) return false;
  return true;
}

EngineError json_error_to_engine_error(const json::Error& e) {
  if (e.has_position() && e.line() != 0)
    return EngineError::invalid_value(e.message() + " at line " + std::to_string(e.line()) +
                                      " column " + std::to_string(e.column()));
  return EngineError::invalid_value(e.message());
}

// The error is taken by reference so that its dynamic type survives and a JSON error can still
// report its line and column.
EngineError store_error_to_engine_error(const std::exception& e) {
  if (const auto* je = dynamic_cast<const json::Error*>(&e)) return json_error_to_engine_error(*je);
  return EngineError::invalid_value(e.what());
}

// Applies the rules in an order where later steps read what earlier ones wrote: Geo lists, UUID
// defaults, generated columns, the key, the type check, then number conversion. A UUID default can
// thus feed a generated column. `slug` and `vectors` are changed in place, and may already be
// changed when a later step throws.
JsonValue apply_column_rules(const TableSchema& schema, std::string_view collection,
                             std::string& slug, std::string_view doc_text,
                             std::vector<std::pair<std::string, std::vector<float>>>& vectors,
                             bool generated) {
  JsonValue doc;
  try {
    doc = json::parse(doc_text);
  } catch (const json::Error& e) {
    throw json_error_to_engine_error(e);
  }
  // Valid JSON that is no object is returned as parsed, with `slug` and `vectors` untouched.
  if (!doc.is_object()) return doc;

  // Values of GEO columns given as number lists belong in the document.
  for (auto it = vectors.begin(); it != vectors.end();) {
    const FieldDef* c = nullptr;
    for (const FieldDef& f : schema.fields)
      if (f.name == it->first && f.ty == FieldType::Geo) c = &f;
    if (c == nullptr) {
      ++it;
      continue;
    }
    json::Array coords;
    coords.reserve(it->second.size());
    for (float x : it->second)
      coords.push_back(std::isfinite(x) ? JsonValue(static_cast<double>(x)) : JsonValue());
    doc.set(it->first, JsonValue(std::move(coords)));
    // Removing the entry leaves the coordinates only in the document. erase returns the next
    // position, which is why this branch does not advance `it`.
    it = vectors.erase(it);
  }

  for (const FieldDef& f : schema.fields) {
    if (doc.contains(f.name)) continue;
    if (f.default_uuid4)
      doc.set(f.name, JsonValue(make_uuid_v4()));
    else if (f.default_uuid5)
      doc.set(f.name, JsonValue(make_uuid_v5(f.default_uuid5->first, f.default_uuid5->second)));
  }

  // A generated value replaces one given in the document. Columns are computed in schema order, so
  // one can read another declared before it.
  if (generated)
    for (const FieldDef& f : schema.fields)
      if (f.generated) doc.set(f.name, JsonValue(evaluate_gen_expr(*f.generated, doc)));

  // An empty slug asks for one to be built from the key: collection "c" with _key "7" gives "c/7",
  // which is also stored as _id.
  if (slug.empty()) {
    const JsonValue& key = doc.get("_key");
    if (!key.is_string()) throw EngineError::insert_missing_field("_key");
    slug = std::string(collection) + "/" + key.as_string();
    doc.set("_id", JsonValue(slug));
  }
  check_doc_types(schema.fields, doc);
  // column_value takes its value by copy, so set may replace the very member that `v` points at.
  for (const FieldDef& f : schema.fields)
    if (const JsonValue* v = doc.find(f.name); v != nullptr && v->is_f64())
      doc.set(f.name, column_value(schema.fields, f.name, *v));
  return doc;
}

}  // namespace quvelon
