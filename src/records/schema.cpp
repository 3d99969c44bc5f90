// The schema records. TableSchema, FieldDef, IndexHint and the ALTER TABLE
// changes have one field table each, walked by both the writer and the reader
// (util/json/record_table.h); GenExpr, an externally tagged enum, has one
// table per variant.
#include "records/schema.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "util/json/record_table.h"

namespace quvelon {

namespace {

using json::Bool;
using json::Custom;
using json::field;
using json::FieldMode;
using json::List;
using json::Opt;
using json::Reader;
using json::Str;
using json::VariantShape;
using json::VariantSpec;
using json::WriteRule;

// Indexed by FieldType.
constexpr VariantSpec kFieldTypes[] = {{"Text"}, {"Integer"}, {"Real"},   {"Bool"},
                                       {"Timestamptz"}, {"Geo"}, {"Vector"}, {"Json"}};

// Indexed by GenExprKind.
constexpr std::string_view kGenExprNames[] = {"Field",    "Lit",   "Concat",  "ConcatWs",
                                              "Lower",    "Upper", "Coalesce"};

// Written as the "op" value and picked by variant index, so the order must match the alternatives
// of AlterTableOpVariant.
constexpr std::string_view kAlterTags[] = {"add_column", "drop_column", "rename_column",
                                           "rename_table", "alter_column_type"};

using GenExprs = Custom<serialize_gen_expr, read_gen_expr>;
using GenList = List<GenExprs>;

// The tables of GenExpr's variants (util/json/record_table.h's tagged variants).
struct GenExprTables {
  // Describes a variant with a single unnamed payload, which is why both names are empty. The
  // payload directly follows the tag, as in {"Field":"title"}.
  template <class Codec, class V, class F>
  static constexpr auto newtype(F V::*member) {
    return json::record_table("", field<Codec>("", member));
  }
  static constexpr auto newtype_table(json::Tag<gen::Field>) { return newtype<Str>(&gen::Field::name); }
  static constexpr auto newtype_table(json::Tag<gen::Lit>) { return newtype<Str>(&gen::Lit::text); }
  static constexpr auto newtype_table(json::Tag<gen::Concat>) {
    return newtype<GenList>(&gen::Concat::parts);
  }
  // A tuple variant has no member names, so the order here is the format: separator first, then
  // parts.
  static constexpr auto tuple_table(json::Tag<gen::ConcatWs>) {
    return json::record_table("tuple variant GenExpr::ConcatWs",
                              field<Str>("", &gen::ConcatWs::separator),
                              field<GenList>("", &gen::ConcatWs::parts));
  }
  static constexpr auto newtype_table(json::Tag<gen::Lower>) {
    // The operand is held through a pointer; Pointee applies the expression codec to what it
    // points to, which makes the format recursive.
    return newtype<json::Pointee<GenExprs>>(&gen::Lower::inner);
  }
  static constexpr auto newtype_table(json::Tag<gen::Upper>) {
    return newtype<json::Pointee<GenExprs>>(&gen::Upper::inner);
  }
  static constexpr auto newtype_table(json::Tag<gen::Coalesce>) {
    return newtype<GenList>(&gen::Coalesce::parts);
  }
};

// A codec is a type with a static write and read pair, the form the field tables take as a
// template argument. This one stores a field type by name instead of by number.
struct FieldTypeName {
  static void write(std::string& out, FieldType t) { json::write_string(out, field_type_name(t)); }
  static void read(Reader& r, FieldType& t) { t = read_field_type(r); }
};

// (namespace, name): [s,s]
struct StrPair {
  static void write(std::string& out, const std::pair<std::string, std::string>& p) {
    out.push_back('[');
    json::write_string(out, p.first);
    out.push_back(',');
    json::write_string(out, p.second);
    out.push_back(']');
  }
  static void read(Reader& r, std::pair<std::string, std::string>& p) {
    // The callback receives the element's index, so position alone decides between first and
    // second.
    json::read_tuple(r, "a tuple of size 2", "a tuple of size 2", 2, [&](Reader& e, size_t k) {
      (k == 0 ? p.first : p.second) = e.read_string();
    });
  }
};

// {"kind:field":u32,..}, in key order.
struct VersionMap {
  static void write(std::string& out, const std::map<std::string, uint32_t>& m) {
    out.push_back('{');
    bool first = true;
    // std::map iterates in sorted key order, so equal maps always give the same text.
    for (const auto& [k, v] : m) {
      if (!first) out.push_back(',');
      first = false;
      json::write_string(out, k);
      out.push_back(':');
      json::write_u64(out, v);
    }
    out.push_back('}');
  }
  static void read(Reader& r, std::map<std::string, uint32_t>& m) {
    // Assigns through operator[], so if a key is passed twice the later value stays.
    json::read_map(r, [&](Reader& e, std::string key) { m[std::move(key)] = e.read_u32(); });
  }
};

using StrList = List<Str>;

// Adding a member to FieldDef means adding it here as well; the writer and reader know only what
// this table lists. The JSON names are part of the stored format and need not follow a renamed C++
// member.
constexpr auto kFieldDefTable = json::record_table(
    "struct FieldDef", field<Str>("name", &FieldDef::name),
    field<FieldTypeName>("ty", &FieldDef::ty),
    field<Bool>("is_primary_key", &FieldDef::is_primary_key),
    field<Bool>("is_timestamptz", &FieldDef::is_timestamptz),
    field<Bool>("default_now", &FieldDef::default_now),
    field<Bool>("default_uuid4", &FieldDef::default_uuid4, FieldMode::Defaulted),
    field<Opt<StrPair>>("default_uuid5", &FieldDef::default_uuid5, FieldMode::Defaulted),
    field<Opt<Custom<serialize_gen_expr, read_gen_expr>>>("generated", &FieldDef::generated,
                                                          FieldMode::Defaulted));

// The members written only when not empty are also marked Defaulted, because the reader must
// accept text in which the writer left them out.
constexpr auto kIndexHintTable = json::record_table(
    "struct IndexHint", field<StrList>("hash", &IndexHint::hash),
    field<StrList>("range", &IndexHint::range), field<StrList>("fulltext", &IndexHint::fulltext),
    field<StrList>("bm25", &IndexHint::bm25), field<StrList>("spatial", &IndexHint::spatial),
    field<StrList>("vector", &IndexHint::vector, FieldMode::Defaulted, WriteRule::IfNotEmpty),
    field<List<StrList>>("search", &IndexHint::search, FieldMode::Defaulted, WriteRule::IfNotEmpty),
    field<VersionMap>("build_versions", &IndexHint::build_versions, FieldMode::Defaulted,
                      WriteRule::IfNotEmpty));

// Nested records go through their own serialize and read functions, so a change to the field or
// index table reaches whole schemas too.
constexpr auto kTableSchemaTable = json::record_table(
    "struct TableSchema", field<Str>("collection", &TableSchema::collection),
    field<List<Custom<serialize_field_def, read_field_def>>>("fields", &TableSchema::fields),
    field<Custom<serialize_index_hint, read_index_hint>>("indexes", &TableSchema::indexes));

// Indexed by AlterTableOpKind, as kAlterTags.
constexpr auto kAlterTables = std::tuple{
    json::record_table("struct variant AlterTableOp::AddColumn",
                       field<Custom<serialize_field_def, read_field_def>>("def", &alter::AddColumn::def)),
    json::record_table("struct variant AlterTableOp::DropColumn",
                       field<Str>("name", &alter::DropColumn::name),
                       field<Bool>("if_exists", &alter::DropColumn::if_exists)),
    json::record_table("struct variant AlterTableOp::RenameColumn",
                       field<Str>("old_name", &alter::RenameColumn::old_name),
                       field<Str>("new_name", &alter::RenameColumn::new_name)),
    json::record_table("struct variant AlterTableOp::RenameTable",
                       field<Str>("new_name", &alter::RenameTable::new_name)),
    json::record_table("struct variant AlterTableOp::AlterColumnType",
                       field<Str>("name", &alter::AlterColumnType::name),
                       field<FieldTypeName>("ty", &alter::AlterColumnType::ty)),
};
// Stops the build when an operation is added without a table. It compares counts only, so the
// order, and the entries of kAlterTags, must be kept in step by hand.
static_assert(std::tuple_size_v<decltype(kAlterTables)> == std::variant_size_v<AlterTableOpVariant>);

// fn(std::integral_constant<size_t, I>) for the alternative `index` of the op.
template <class Fn>
void with_alter_kind(size_t index, Fn&& fn) {
  [&]<size_t... I>(std::index_sequence<I...>) {
    ((index == I ? fn(std::integral_constant<size_t, I>{}) : void()), ...);
  }(std::make_index_sequence<std::variant_size_v<AlterTableOpVariant>>{});
}

// The deepest element decides, and an empty list adds 0.
int list_depth(const std::vector<GenExpr>& list) {
  int d = 0;
  for (const GenExpr& e : list) d = std::max(d, gen_expr_json_depth(e));
  return d;
}

}  // namespace

std::string_view field_type_name(FieldType t) noexcept {
  const auto i = static_cast<size_t>(t);
  // A value outside the table, such as one made by a cast, falls back to "Text" instead of reading
  // past the end.
  return i < std::size(kFieldTypes) ? kFieldTypes[i].name : std::string_view("Text");
}

namespace gen {
bool operator==(const Field& a, const Field& b) { return a.name == b.name; }
bool operator==(const Lit& a, const Lit& b) { return a.text == b.text; }
bool operator==(const Concat& a, const Concat& b) { return a.parts == b.parts; }
bool operator==(const ConcatWs& a, const ConcatWs& b) {
  return a.separator == b.separator && a.parts == b.parts;
}
// Compares the operands themselves, not their addresses, so separately built equal trees are
// equal. Both pointers must be non-null.
bool operator==(const Lower& a, const Lower& b) { return *a.inner == *b.inner; }
bool operator==(const Upper& a, const Upper& b) { return *a.inner == *b.inner; }
bool operator==(const Coalesce& a, const Coalesce& b) { return a.parts == b.parts; }
}  // namespace gen

bool operator==(const GenExpr& a, const GenExpr& b) {
  // The casts select the comparison of the underlying std::variant, which checks the alternative
  // first and then its content. Without them this operator would call itself forever.
  return static_cast<const GenExprVariant&>(a) == static_cast<const GenExprVariant&>(b);
}

// Counts nested JSON objects and arrays without writing the text. Concat of Field a and Lower of
// Field b gives {"Concat":[{"Field":"a"},{"Lower":{"Field":"b"}}]}: 2 for the object and list,
// plus the deeper element's 2, makes 4.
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
      // One more than Concat, because the separator and the parts list sit together in an outer
      // array.
      return 3 + list_depth(std::get<gen::ConcatWs>(e).parts);
    case GenExprKind::Lower:
      return 1 + gen_expr_json_depth(*std::get<gen::Lower>(e).inner);
    case GenExprKind::Upper:
      return 1 + gen_expr_json_depth(*std::get<gen::Upper>(e).inner);
  }
  return 1;
}

void serialize_gen_expr(std::string& out, const GenExpr& e) {
  // The name is picked by variant index, so kGenExprNames must keep the order of the alternatives.
  json::write_tagged_variant<GenExprTables>(out, kGenExprNames[e.index()], e);
}

IndexHint index_hint_with_key() {
  IndexHint h;
  h.hash.push_back("_key");
  return h;
}


void serialize_field_def(std::string& out, const FieldDef& f) {
  json::write_record(out, f, kFieldDefTable);
}

void serialize_index_hint(std::string& out, const IndexHint& h) {
  json::write_record(out, h, kIndexHintTable);
}

void serialize_table_schema(std::string& out, const TableSchema& s) {
  json::write_record(out, s, kTableSchemaTable);
}

// The tag is written by hand and the record's members join it in the same object, as in
// {"op":"rename_table","new_name":"t2"}.
std::string alter_table_op_json(const AlterTableOp& op) {
  std::string out = "{\"op\":";
  json::write_string(out, kAlterTags[op.index()]);
  with_alter_kind(op.index(), [&](auto kind) {
    json::write_members(out, false, std::get<kind()>(op), std::get<kind()>(kAlterTables));
  });
  return out;
}

// ---- readers -------------------------------------------------------------------

FieldType read_field_type(Reader& r) {
  // The position found in kFieldTypes becomes the enum value, so reordering that table would
  // change what stored names mean. The empty callback is there because no field type carries
  // content.
  return static_cast<FieldType>(json::read_enum(r, kFieldTypes, [](Reader&, size_t) {}));
}

GenExpr read_gen_expr(Reader& r) {
  // Built on the first call and shared by later ones, including the recursive calls for nested
  // expressions.
  static const auto kVariants =
      json::variant_specs<GenExprTables, GenExpr>([](size_t i) { return kGenExprNames[i]; });
  return json::read_tagged_variant<GenExprTables, GenExpr>(r, kVariants);
}

FieldDef read_field_def(Reader& r) {
  FieldDef f;
  json::read_record_into(r, f, kFieldDefTable);
  return f;
}

IndexHint read_index_hint(Reader& r) {
  IndexHint h;
  json::read_record_into(r, h, kIndexHintTable);
  return h;
}

TableSchema read_table_schema(Reader& r) {
  TableSchema s;
  json::read_record_into(r, s, kTableSchemaTable);
  return s;
}

TableSchema parse_table_schema(std::string_view text) {
  return json::read_document(text, [](Reader& r) { return read_table_schema(r); });
}

AlterTableOp parse_alter_table_op(std::string_view text) {
  // Reading takes two stages, because the members cannot be interpreted before the value of "op"
  // is known. The first stage yields the variant index and the content, and the second reads that
  // content with the matching table.
  json::TaggedContent c = json::read_document(text, [](Reader& r) {
    return json::read_tagged(r, "op", "internally tagged enum AlterTableOp", kAlterTags);
  });
  // Starts empty because the concrete record type exists only inside the callback. It stays empty
  // if no alternative has the index.
  std::optional<AlterTableOp> op;
  with_alter_kind(c.variant, [&](auto kind) {
    std::variant_alternative_t<kind(), AlterTableOpVariant> rec;
    json::read_tagged_into(c, rec, std::get<kind()>(kAlterTables));
    op = std::move(rec);
  });
  if (!op) throw json::Error("unknown variant `" + c.tag + "`");
  // Moves the operation out of the optional, which would otherwise be copied here.
  return std::move(*op);
}

}  // namespace quvelon
