// Node INSERT, UPDATE and DELETE: rows become ready documents, WHERE clauses
// become the step pipeline that selects the nodes to change.
#include <algorithm>

#include "plan/plan_json.h"
#include "sql/select.h"
#include "sql/statement_parse.h"
#include "util/chars.h"
#include "util/json/writer.h"

namespace quvelon {

namespace {

// Returns a view into the caller's string, empty when the text is all whitespace, so it must not
// outlive that string.
std::string_view trim_json_space(std::string_view s) {
  while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  return s;
}

// The numbers of a non-empty all-number array, as f32; nullopt otherwise.
std::optional<std::vector<float>> as_vector(const JsonValue& v) {
  // The first element decides cheaply whether to go on; testing for empty comes first because
  // front() needs an element.
  if (!v.is_array() || v.as_array().empty() || !v.as_array().front().is_number())
    return std::nullopt;
  std::vector<float> xs;
  xs.reserve(v.as_array().size());
  for (const JsonValue& e : v.as_array()) {
    std::optional<double> d = e.to_f64();
    // One element that is not a number turns the whole array down: [1, 'a'] is no vector and stays
    // an ordinary document member.
    if (!d) return std::nullopt;
    xs.push_back(f64_to_f32(*d));
  }
  return xs;
}

// An array literal or a list parameter holds null exactly where a number
// did not fit an f32 (NaN, infinity, or beyond the f32 range): refused, as
// `DB.put_vector` refuses it, rather than stored with the number lost.
void refuse_non_finite_components(std::string_view column, const JsonValue& v) {
  if (!v.is_array()) return;
  const json::Array& elems = v.as_array();
  for (size_t i = 0; i < elems.size(); ++i) {
    // Only the top level is looked at. [1, null] is refused with component 1 named, counting from
    // 0; a null inside a nested array passes.
    if (!elems[i].is_null()) continue;
    throw EngineError::invalid_value("vector field '" + std::string(column) + "': component " +
                                     std::to_string(i) +
                                     " is not a finite number that fits a 32-bit float; "
                                     "give every component as a finite number");
  }
}

// A string literal written in the SQL text that looks like a JSON array or
// object is stored as that JSON; a bound parameter is stored as it is.
JsonValue ordinary_value(InsertValue iv) {
  if (iv.origin != LiteralOrigin::Text || !iv.value.is_string()) return std::move(iv.value);
  std::string_view t = trim_json_space(iv.value.as_string());
  // The size test also guards front() and back() against an empty view. The outer brackets only
  // nominate the text; the parser decides, so '[a]' gets this far and is still kept as a string.
  if (t.size() >= 2 && ((t.front() == '[' && t.back() == ']') ||
                        (t.front() == '{' && t.back() == '}'))) {
    try {
      return json::parse(t);
    } catch (const JsonError&) {
      // Not JSON after all: the text is kept as written.
    }
  }
  // `t` points into this value, so it may be moved out only once parsing is over. The untrimmed
  // text is what gets stored.
  return std::move(iv.value);
}

}  // namespace

std::string parse_table_name(Parser& p) {
  std::string first = p.expect_ident();
  if (!p.eat(TokenKind::Dot)) return first;
  std::string name = p.expect_ident();
  // Compared after the second name is read, so `other.` with nothing behind it fails on the
  // missing name and not on the schema.
  if (!ascii_iequals(first, "public")) throw EngineError::schema_not_found(first);
  return name;
}

// Reads the syntax only. Row widths, keys and reserved columns are checked later by
// build_node_row(), so a row with too few values still parses here.
InsertValues parse_insert(Parser& p) {
  InsertValues v;
  p.expect_keyword(Keyword::Into, "INTO");
  v.collection = parse_table_name(p);
  p.expect_lparen();
  do {
    v.columns.push_back(p.expect_ident());
  } while (p.eat(TokenKind::Comma));
  p.expect_rparen();
  p.expect_keyword(Keyword::Values, "VALUES");
  do {
    // Tested before the row is read: row 1000000 is accepted, and the next one is refused without
    // parsing its values.
    if (v.rows.size() >= kMaxInsertRows)
      throw EngineError::invalid_value("INSERT has too many rows (> " +
                                       std::to_string(kMaxInsertRows) + ")");
    p.expect_lparen();
    std::vector<InsertValue> row;
    row.reserve(v.columns.size());
    do {
      InsertValue iv;
      // The origin has to travel with the value, since ordinary_value() can no longer tell a
      // literal from a bound parameter by looking at the string.
      iv.value = parse_literal(p, &iv.origin);
      row.push_back(std::move(iv));
    } while (p.eat(TokenKind::Comma));
    p.expect_rparen();
    v.rows.push_back(std::move(row));
  } while (p.eat(TokenKind::Comma));
  return v;
}

// Works in two passes. The first checks names and builds the slug while the values are untouched;
// the second moves the values into vectors or the document. Merging them would write `_id` too
// late or read a key already moved away.
NodeRow build_node_row(std::string_view collection, const std::vector<std::string>& columns,
                       std::vector<InsertValue> values) {
  if (columns.size() != values.size())
    throw EngineError::value_count_mismatch(columns.size(), values.size());
  NodeRow row;
  json::Object doc;
  doc.reserve(columns.size() + 2);
  for (size_t i = 0; i < columns.size(); ++i) {
    const std::string& c = columns[i];
    // The generated members must agree with the slug the node is stored under.
    if (c == "_collection" || c == "_id")
      throw EngineError::invalid_value("INSERT cannot set `" + c +
                                       "`: it is derived from the table name and _key");
    if (c == "_key") {
      // A second _key would overwrite the one the slug was made from.
      if (!row.slug.empty()) throw EngineError::invalid_value("INSERT lists the column `_key` twice; give each column once");
      const JsonValue& k = values[i].value;
      if (!k.is_string()) throw EngineError::invalid_value("_key must be a string, got " + k.dump());
      if (k.as_string().empty())
        throw EngineError::invalid_value("_key must not be empty; give each row a non-empty key");
      row.slug.reserve(collection.size() + 1 + k.as_string().size());
      row.slug.append(collection).push_back('/');
      row.slug.append(k.as_string());
    }
  }
  doc.emplace_back("_collection", JsonValue(collection));
  // Without a `_key` column the slug stays empty and the payload carries no `_id`.
  if (!row.slug.empty()) doc.emplace_back("_id", JsonValue(row.slug));
  for (size_t i = 0; i < columns.size(); ++i) {
    // Must run before as_vector(), which would merely decline [1, null] and let it through as an
    // ordinary member.
    refuse_non_finite_components(columns[i], values[i].value);
    if (auto xs = as_vector(values[i].value)) {
      // A vector column goes to row.vectors alone and is left out of the payload.
      row.vectors.emplace_back(columns[i], std::move(*xs));
      continue;
    }
    // JSON-looking text is parsed only at this point, after the vector test, so the string '[1,
    // 2]' lands in the payload as an array and not in row.vectors.
    doc.emplace_back(columns[i], ordinary_value(std::move(values[i])));
  }
  // object() keeps the later of repeated columns, as a later SET would.
  row.payload = JsonValue::object(std::move(doc)).dump();
  return row;
}

Statement build_insert_statement(InsertValues v) {
  // A single row has its own statement type; any other count becomes InsertMany. A bad row throws
  // from build_node_row(), so no statement with only part of the rows is returned.
  if (v.rows.size() == 1)
    return stmt::Insert{v.collection, build_node_row(v.collection, v.columns, std::move(v.rows[0]))};
  stmt::InsertMany many;
  many.rows.reserve(v.rows.size());
  for (auto& r : v.rows) many.rows.push_back(build_node_row(v.collection, v.columns, std::move(r)));
  // Moved last, because each build_node_row() call above still reads the collection name.
  many.collection = std::move(v.collection);
  return many;
}

ParsedDelete parse_delete(Parser& p) {
  ParsedDelete d;
  p.expect_keyword(Keyword::From, "FROM");
  FromSource src = parse_from_collections(p);
  d.all = src.all;
  d.collection = std::move(src.collection);
  if (p.eat_keyword(Keyword::Where)) d.conditions = parse_where(p);
  return d;
}

Pipeline target_steps(std::string_view collection, std::vector<Cond> conditions) {
  Pipeline steps;
  steps.reserve(conditions.size() + 1);
  // Takes the first match only. With `_key = 'a' AND _key = 'b'`, the node a is addressed directly
  // and the second condition stays as a filter on it.
  auto key_it = std::find_if(conditions.begin(), conditions.end(), [](const Cond& c) {
    const auto* cmp = std::get_if<cond::Cmp>(&c);
    return cmp && cmp->op == CondOp::Eq && cmp->field == "_key" && cmp->value.is_string();
  });
  if (key_it != conditions.end()) {
    steps.push_back(
        step::One{collection_node_id(collection, std::get<cond::Cmp>(*key_it).value.as_string())});
  } else {
    steps.push_back(step::Collection{collection_hash(collection)});
  }
  for (auto it = conditions.begin(); it != conditions.end(); ++it)
    if (it != key_it) steps.push_back(compile_cond(std::move(*it)));
  return steps;
}

Pipeline build_delete_steps(ParsedDelete d) {
  // Over all collections a `_key` condition cannot become step::One, because a node id needs the
  // collection too; there it remains an ordinary filter after step::All.
  if (!d.all) return target_steps(d.collection, std::move(d.conditions));
  Pipeline steps;
  steps.reserve(d.conditions.size() + 1);
  steps.push_back(step::All{});
  for (Cond& c : d.conditions) steps.push_back(compile_cond(std::move(c)));
  return steps;
}

ParsedUpdate parse_update(Parser& p) {
  ParsedUpdate u;
  p.expect_keyword(Keyword::Update, "UPDATE");
  u.collection = parse_table_name(p);
  p.expect_keyword(Keyword::Set, "SET");
  do {
    Assignment a;
    a.field = p.expect_ident();
    if (!p.eat(TokenKind::Eq)) p.fail_expected("=");
    a.value = parse_literal(p);
    // Checked while parsing, since build_update_statement() passes the assignments on as they are.
    refuse_non_finite_components(a.field, a.value);
    u.assignments.push_back(std::move(a));
  } while (p.eat(TokenKind::Comma));
  if (p.eat_keyword(Keyword::Where)) u.conditions = parse_where(p);
  return u;
}

Statement build_update_statement(ParsedUpdate u) {
  return stmt::Update{target_steps(u.collection, std::move(u.conditions)),
                      std::move(u.assignments)};
}

// Measures the serialized text itself, so conditions and the values inside them count together.
// Depth is what is open at once: [[],[]] peaks at 2, although it opens three arrays.
void check_stored_pipeline_depth(const Pipeline& steps) {
  const std::string text = pipeline_json(steps);
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Steps over the escaped character. Otherwise the \" in "a\"[" would seem to end the string,
      // and the bracket after it would be counted.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Incremented before the comparison, so 127 open levels pass and the 128th throws.
      if (++depth > kMaxStoredPipelineDepth)
        throw EngineError::invalid_value("query nesting too deep (> " +
                                         std::to_string(kMaxStoredPipelineDepth) +
                                         " levels of nested conditions and values)");
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
}

}  // namespace quvelon
