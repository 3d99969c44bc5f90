// Readers of the schema records, on the shared record reader: every rule and
// message of util/json/record.h applies; what is particular is declared here.
#include "records/schema.h"
#include "util/json/record.h"

namespace quvelon {

namespace {

using json::FieldMode;
using json::FieldSpec;
using json::Reader;
using json::VariantShape;
using json::VariantSpec;

// Entry order is part of the format: the position of the matched name is cast straight to
// FieldType, so it must follow the enum's numbers. "Geo" is entry 5 and FieldType::Geo is 5;
// swapping two entries would still compile and would load stored columns with the wrong type.
constexpr VariantSpec kFieldTypes[] = {{"Text"}, {"Integer"}, {"Real"},   {"Bool"},
                                       {"Timestamptz"}, {"Geo"}, {"Vector"}, {"Json"}};

// The position here becomes a GenExprKind in read_gen_expr, so this list, that enum and the
// alternatives of GenExprVariant have to keep the same order. ConcatWs alone is a Tuple because it
// carries two values, [separator,[parts..]]; the others carry one.
constexpr VariantSpec kGenExprs[] = {
    {"Field", VariantShape::Newtype},  {"Lit", VariantShape::Newtype},
    {"Concat", VariantShape::Newtype}, {"ConcatWs", VariantShape::Tuple},
    {"Lower", VariantShape::Newtype},  {"Upper", VariantShape::Newtype},
    {"Coalesce", VariantShape::Newtype}};

// The position of a name is the case number in read_field_def, so adding or moving an entry means
// changing that switch too. The writer puts out all eight keys, but text lacking one of the three
// Defaulted ones is still read.
constexpr FieldSpec kFieldDefFields[] = {
    {"name"},          {"ty"},
    {"is_primary_key"}, {"is_timestamptz"},
    {"default_now"},   {"default_uuid4", FieldMode::Defaulted},
    {"default_uuid5", FieldMode::Defaulted}, {"generated", FieldMode::Defaulted}};

// The three Defaulted members are the ones the writer leaves out when empty. Without that mode, a
// hint written with no vector, search or build_versions could not be read back.
constexpr FieldSpec kIndexHintFields[] = {
    {"hash"},    {"range"},
    {"fulltext"}, {"bm25"},
    {"spatial"}, {"vector", FieldMode::Defaulted},
    {"search", FieldMode::Defaulted}, {"build_versions", FieldMode::Defaulted}};

constexpr FieldSpec kTableSchemaFields[] = {{"collection"}, {"fields"}, {"indexes"}};

// Same order as AlterTableOpKind, since parse_alter_table_op casts the matched position:
// "rename_table" is entry 3 and RenameTable is 3.
constexpr std::string_view kAlterTags[] = {"add_column", "drop_column", "rename_column",
                                           "rename_table", "alter_column_type"};

// Keeps document order and repeated names; an empty array gives an empty vector.
std::vector<std::string> read_string_list(Reader& r) {
  std::vector<std::string> out;
  json::read_seq(r, [&](Reader& e) { out.push_back(e.read_string()); });
  return out;
}

// Recurses with read_gen_expr, one round for each nested list, so the depth of the input sets the
// depth of the call stack.
std::vector<GenExpr> read_gen_list(Reader& r) {
  std::vector<GenExpr> out;
  json::read_seq(r, [&](Reader& e) { out.push_back(read_gen_expr(e)); });
  return out;
}

}  // namespace

FieldType read_field_type(Reader& r) {
  // The callback is empty because these variants are bare names with no content to read; the
  // returned position is all that is needed.
  return static_cast<FieldType>(json::read_enum(r, kFieldTypes, [](Reader&, size_t) {}));
}

// Reads one expression tree from the outside in. For {"Concat":[{"Field":"a"},{"Lit":"-"}]} the
// callback gets i = 2, read_gen_list reads the two elements through this function again, and the
// finished Concat replaces out.
GenExpr read_gen_expr(Reader& r) {
  // Only a starting value, overwritten by whichever case matches the variant.
  GenExpr out = gen::Lit{};
  json::read_enum(r, kGenExprs, [&](Reader& c, size_t i) {
    switch (static_cast<GenExprKind>(i)) {
      case GenExprKind::Field: out = gen::Field{c.read_string()}; break;
      case GenExprKind::Lit: out = gen::Lit{c.read_string()}; break;
      case GenExprKind::Concat: out = gen::Concat{read_gen_list(c)}; break;
      case GenExprKind::Coalesce: out = gen::Coalesce{read_gen_list(c)}; break;
      case GenExprKind::Lower: out = gen::Lower{read_gen_expr(c)}; break;
      case GenExprKind::Upper: out = gen::Upper{read_gen_expr(c)}; break;
      case GenExprKind::ConcatWs: {
        gen::ConcatWs ws;
        json::read_tuple(c, "tuple variant GenExpr::ConcatWs",
                         "tuple variant GenExpr::ConcatWs with 2 elements", 2, [&](Reader& e, size_t k) {
                           // Element 0 is the separator and element 1 the list:
                           // ["-",[{"Field":"a"},{"Field":"b"}]] gives separator "-" and two
                           // parts.
                           if (k == 0) ws.separator = e.read_string();
                           else ws.parts = read_gen_list(e);
                         });
        out = std::move(ws);
        break;
      }
    }
  });
  return out;
}

FieldDef read_field_def(Reader& r) {
  FieldDef f;
  // The index passed in is the position in kFieldDefFields, not the place of the key in the text,
  // so the order of keys in an object does not matter to the switch.
  json::read_record(r, "struct FieldDef", kFieldDefFields, [&](Reader& v, size_t i) {
    switch (i) {
      case 0: f.name = v.read_string(); break;
      case 1: f.ty = read_field_type(v); break;
      case 2: f.is_primary_key = v.read_bool(); break;
      case 3: f.is_timestamptz = v.read_bool(); break;
      case 4: f.default_now = v.read_bool(); break;
      case 5: f.default_uuid4 = v.read_bool(); break;
      case 6:
        // null is how the writer spells an absent default, so it leaves the optional empty instead
        // of being taken for a malformed tuple.
        if (v.read_null()) break;
        // The pair must exist before the tuple is read, because the callback writes through ->
        // into first and second.
        f.default_uuid5.emplace();
        json::read_tuple(v, "a tuple of size 2", "a tuple of size 2", 2, [&](Reader& e, size_t k) {
          (k == 0 ? f.default_uuid5->first : f.default_uuid5->second) = e.read_string();
        });
        break;
      case 7:
        if (!v.read_null()) f.generated = read_gen_expr(v);
        break;
    }
  });
  return f;
}

IndexHint read_index_hint(Reader& r) {
  IndexHint h;
  json::read_record(r, "struct IndexHint", kIndexHintFields, [&](Reader& v, size_t i) {
    switch (i) {
      case 0: h.hash = read_string_list(v); break;
      case 1: h.range = read_string_list(v); break;
      case 2: h.fulltext = read_string_list(v); break;
      case 3: h.bm25 = read_string_list(v); break;
      case 4: h.spatial = read_string_list(v); break;
      case 5: h.vector = read_string_list(v); break;
      case 6:
        // A list of lists: [["title","body"],["tag"]] gives two groups, and the grouping is kept
        // rather than flattened.
        json::read_seq(v, [&](Reader& e) { h.search.push_back(read_string_list(e)); });
        break;
      case 7:
        // Assigns by key, so if a key is repeated the later version number wins.
        json::read_map(v, [&](Reader& e, std::string key) { h.build_versions[std::move(key)] = e.read_u32(); });
        break;
    }
  });
  return h;
}

TableSchema read_table_schema(Reader& r) {
  TableSchema s;
  json::read_record(r, "struct TableSchema", kTableSchemaFields, [&](Reader& v, size_t i) {
    switch (i) {
      case 0: s.collection = v.read_string(); break;
      case 1: json::read_seq(v, [&](Reader& e) { s.fields.push_back(read_field_def(e)); }); break;
      case 2: s.indexes = read_index_hint(v); break;
    }
  });
  return s;
}

TableSchema parse_table_schema(std::string_view text) {
  return json::read_document(text, [](Reader& r) { return read_table_schema(r); });
}

// Works in two steps: the whole text is read to find the variant named by "op", then the matching
// case reads the members from the buffered content.
// {"op":"drop_column","name":"x","if_exists":true} gives variant 1, then index 0 fills name and
// index 1 fills if_exists.
AlterTableOp parse_alter_table_op(std::string_view text) {
  json::TaggedContent c = json::read_document(text, [](Reader& r) {
    return json::read_tagged(r, "op", "internally tagged enum AlterTableOp", kAlterTags);
  });
  switch (static_cast<AlterTableOpKind>(c.variant)) {
    case AlterTableOpKind::AddColumn: {
      static constexpr FieldSpec kFields[] = {{"def"}};
      alter::AddColumn a;
      json::read_tagged_fields(c, "struct variant AlterTableOp::AddColumn", kFields,
                               [&](Reader& v, size_t) { a.def = read_field_def(v); });
      return a;
    }
    case AlterTableOpKind::DropColumn: {
      static constexpr FieldSpec kFields[] = {{"name"}, {"if_exists"}};
      alter::DropColumn d;
      json::read_tagged_fields(c, "struct variant AlterTableOp::DropColumn", kFields, [&](Reader& v, size_t i) {
        if (i == 0) d.name = v.read_string();
        else d.if_exists = v.read_bool();
      });
      return d;
    }
    case AlterTableOpKind::RenameColumn: {
      static constexpr FieldSpec kFields[] = {{"old_name"}, {"new_name"}};
      alter::RenameColumn rc;
      json::read_tagged_fields(c, "struct variant AlterTableOp::RenameColumn", kFields, [&](Reader& v, size_t i) {
        (i == 0 ? rc.old_name : rc.new_name) = v.read_string();
      });
      return rc;
    }
    case AlterTableOpKind::RenameTable: {
      static constexpr FieldSpec kFields[] = {{"new_name"}};
      alter::RenameTable rt;
      json::read_tagged_fields(c, "struct variant AlterTableOp::RenameTable", kFields,
                               [&](Reader& v, size_t) { rt.new_name = v.read_string(); });
      return rt;
    }
    case AlterTableOpKind::AlterColumnType: {
      // ty goes through read_field_type, so a type change accepts the same type names as a column
      // definition.
      static constexpr FieldSpec kFields[] = {{"name"}, {"ty"}};
      alter::AlterColumnType t;
      json::read_tagged_fields(c, "struct variant AlterTableOp::AlterColumnType", kFields,
                               [&](Reader& v, size_t i) {
                                 if (i == 0) t.name = v.read_string();
                                 else t.ty = read_field_type(v);
                               });
      return t;
    }
  }
  // Each of the five kinds returns above, so this is reached only with a variant number outside
  // the enum.
  throw json::Error("unknown variant `" + c.tag + "`");
}

}  // namespace quvelon
