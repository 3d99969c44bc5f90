// CREATE TABLE, CREATE INDEX and ALTER TABLE: columns, defaults, generated
// columns and index declarations become the schema records of
// records/schema.h.
//
// What a column may say is exactly what a FieldDef records: a type, PRIMARY
// KEY, DEFAULT UUIDV4() / UUIDV5('ns', 'name') and GENERATED ... AS (expr).
// Anything else (NOT NULL, literal defaults) is refused rather than accepted
// and forgotten.
#include <algorithm>

#include "sql/statement_parse.h"

namespace quvelon {

namespace {

// JSON levels a generated expression may open: schemas are stored inside the
// snapshot (body, schema list, schema, field list, column: five levels) and
// every reader refuses more than 127 in all; this keeps a margin.
constexpr int kMaxGenExprDepth = 100;

constexpr std::string_view kTypeList = "TEXT, INTEGER, REAL, BOOLEAN, TIMESTAMPTZ, GEO, VECTOR, or JSON";
constexpr std::string_view kGenOperand =
    "generated expression (field, string, ||, concat_ws, lower, upper, coalesce)";

bool ident_ieq(const Token& t, std::string_view word) {
  return t.is(TokenKind::Ident) && ascii_iequals(t.text, word);
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool timestamp_name(std::string_view name) { return ends_with(name, "_at") || ends_with(name, "_time"); }

GenExpr parse_generated_concat(Parser& p);

GenExpr parse_generated_expr(Parser& p) {
  auto guard = p.nest();
  const Token& t = p.peek();
  if (t.is(TokenKind::Str)) {
    GenExpr e = gen::Lit{t.text};
    p.advance();
    return e;
  }
  if (t.is(TokenKind::LParen)) {
    p.advance();
    GenExpr inner = parse_generated_concat(p);
    p.expect_rparen();
    return inner;
  }
  if (!t.is(TokenKind::Ident)) p.fail_expected_token(kGenOperand);
  std::string name = t.text;
  p.advance();
  if (!p.at(TokenKind::LParen)) return gen::Field{std::move(name)};
  const std::string fn = ascii_upper(name);
  auto list = [&] {
    std::vector<GenExpr> parts;
    do parts.push_back(parse_generated_concat(p));
    while (p.eat(TokenKind::Comma));
    return parts;
  };
  GenExpr out = gen::Field{name};
  if (fn == "LOWER" || fn == "UPPER") {
    p.advance();
    GenExpr inner = parse_generated_concat(p);
    if (fn == "LOWER") out = gen::Lower{std::move(inner)};
    else out = gen::Upper{std::move(inner)};
  } else if (fn == "CONCAT") {
    p.advance();
    out = gen::Concat{list()};
  } else if (fn == "COALESCE") {
    p.advance();
    out = gen::Coalesce{list()};
  } else if (fn == "CONCAT_WS") {
    p.advance();
    gen::ConcatWs ws;
    ws.separator = p.parse_string_literal();
    while (p.eat(TokenKind::Comma)) ws.parts.push_back(parse_generated_concat(p));
    out = std::move(ws);
  } else {
    // Not a function of generated columns: a field, and the "(" fails later.
    return out;
  }
  p.expect_rparen();
  return out;
}

GenExpr parse_generated_concat(Parser& p) {
  GenExpr first = parse_generated_expr(p);
  if (!p.at(TokenKind::Concat)) return first;
  std::vector<GenExpr> parts;
  parts.push_back(std::move(first));
  while (p.eat(TokenKind::Concat)) parts.push_back(parse_generated_expr(p));
  return gen::Concat{std::move(parts)};
}

std::optional<GenExpr> parse_generated_clause(Parser& p) {
  if (!ident_ieq(p.peek(), "generated")) return std::nullopt;
  p.advance();
  if (ident_ieq(p.peek(), "always")) p.advance();
  p.expect_keyword(Keyword::As, "AS");
  p.expect_lparen();
  GenExpr e = parse_generated_concat(p);
  p.expect_rparen();
  if (ident_ieq(p.peek(), "stored")) p.advance();
  if (gen_expr_json_depth(e) > kMaxGenExprDepth)
    throw EngineError::invalid_value("generated expression nesting too deep (> " +
                                     std::to_string(kMaxGenExprDepth) +
                                     " levels); write a shallower expression");
  return e;
}

// DEFAULT UUIDV4() | DEFAULT UUIDV5('namespace', 'name'); nothing else can be
// recorded, so any other default is refused.
void parse_default(Parser& p, FieldDef& f) {
  if (!p.eat_keyword(Keyword::Default)) return;
  const Token& t = p.peek();
  const std::string word = t.is(TokenKind::Ident) ? unicode_upper(t.text) : std::string();
  if (word == "UUIDV4") {
    p.advance();
    p.expect_lparen();
    p.expect_rparen();
    f.default_uuid4 = true;
  } else if (word == "UUIDV5") {
    p.advance();
    p.expect_lparen();
    std::string ns = p.parse_string_literal();
    p.expect_comma();
    std::string name = p.parse_string_literal();
    p.expect_rparen();
    f.default_uuid5.emplace(std::move(ns), std::move(name));
  } else {
    p.fail_expected("UUIDV4() or UUIDV5('namespace', 'name')");
  }
}

// The end of a column definition: name and type are read; PRIMARY KEY is
// `primary_key` (the caller read it).
FieldDef finish_column(Parser& p, std::string name, FieldType ty, bool primary_key) {
  FieldDef f;
  f.is_timestamptz = f.default_now = timestamp_name(name);
  f.name = std::move(name);
  f.ty = ty;
  f.is_primary_key = primary_key;
  parse_default(p, f);
  f.generated = parse_generated_clause(p);
  return f;
}

FieldDef implicit_column(std::string name, FieldType ty) {
  FieldDef f;
  f.name = std::move(name);
  f.ty = ty;
  return f;
}

std::string_view kMethodLower[] = {"btree", "hash", "gin", "gist", "bm25", "spatial", "hnsw", "search"};

}  // namespace

FieldType parse_column_type(Parser& p) {
  const std::string word = p.expect_ident();
  const std::string up = unicode_upper(word);
  static constexpr std::pair<std::string_view, FieldType> kTypes[] = {
      {"TEXT", FieldType::Text},     {"INTEGER", FieldType::Integer},
      {"REAL", FieldType::Real},     {"BOOL", FieldType::Bool},
      {"BOOLEAN", FieldType::Bool},  {"TIMESTAMPTZ", FieldType::Timestamptz},
      {"GEO", FieldType::Geo},       {"VECTOR", FieldType::Vector},
      {"JSON", FieldType::Json}};
  for (const auto& [w, t] : kTypes)
    if (up == w) return t;
  throw EngineError::expected(kTypeList, word);
}

IndexMethod parse_index_method_lower(Parser& p) {
  const std::string word = p.expect_ident();
  std::string low = word;
  // Method words are ASCII; a non-ASCII word can match none of them, so only
  // the found text depends on full lower-casing.
  for (char& c : low)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (size_t i = 0; i < std::size(kMethodLower); ++i)
    if (low == kMethodLower[i]) return static_cast<IndexMethod>(i);
  throw EngineError::expected("btree, hash, gin, gist, bm25, spatial, hnsw, or search", low);
}

IndexMethod parse_index_method_upper(Parser& p) {
  const std::string up = unicode_upper(p.expect_ident());
  for (size_t i = 0; i < std::size(kMethodLower); ++i)
    if (ascii_iequals(up, kMethodLower[i])) return static_cast<IndexMethod>(i);
  throw EngineError::expected("BTREE, HASH, GIN, GIST, BM25, SPATIAL, HNSW, or SEARCH", up);
}

TableSchema parse_create_table(Parser& p) {
  p.expect_keyword(Keyword::Table, "TABLE");
  TableSchema s;
  s.collection = parse_table_name(p);
  p.expect_lparen();
  // `()` is the text of a schema with no columns (as CREATE INDEX makes for a
  // table without one): it reads back to that schema, implicit columns and all
  // left out, so the DDL text of every schema runs again to the same schema.
  if (p.eat(TokenKind::RParen)) {
    s.indexes = index_hint_with_key();
    return s;
  }
  while (true) {
    std::string name = p.expect_ident();
    FieldType ty = parse_column_type(p);
    bool pk = false;
    if (name == "_key" && p.at_keyword(Keyword::Primary)) {
      p.advance();
      p.expect_keyword(Keyword::Key, "KEY");
      pk = true;
    }
    if (std::any_of(s.fields.begin(), s.fields.end(),
                    [&](const FieldDef& f) { return f.name == name; }))
      throw EngineError::invalid_value("column `" + name +
                                       "` declared twice; declare each column once");
    s.fields.push_back(finish_column(p, std::move(name), ty, pk));
    if (p.eat(TokenKind::Comma)) continue;
    p.expect_rparen();
    break;
  }
  auto declared = [&](std::string_view n) {
    return std::any_of(s.fields.begin(), s.fields.end(), [&](const FieldDef& f) { return f.name == n; });
  };
  if (!declared("_key")) {
    FieldDef key = implicit_column("_key", FieldType::Text);
    key.is_primary_key = true;
    key.default_uuid4 = true;
    s.fields.insert(s.fields.begin(), std::move(key));
  }
  s.indexes = index_hint_with_key();
  // A declared timestamp column of the same name stands in for the implicit one.
  for (std::string_view n : {std::string_view("_created_unix"), std::string_view("_updated_unix")}) {
    if (declared(n)) continue;
    FieldDef f = implicit_column(std::string(n), FieldType::Integer);
    f.default_now = true;
    s.fields.push_back(std::move(f));
  }
  return s;
}

stmt::CreateIndex parse_create_index(Parser& p) {
  p.expect_keyword(Keyword::Index, "INDEX");
  stmt::CreateIndex c;
  if (!p.at_keyword(Keyword::On)) c.index_name = p.expect_ident();
  p.expect_keyword(Keyword::On, "ON");
  c.collection = parse_table_name(p);
  p.expect_keyword(Keyword::Using, "USING");
  c.method = parse_index_method_lower(p);
  p.expect_lparen();
  do c.fields.push_back(p.expect_ident());
  while (p.eat(TokenKind::Comma));
  p.expect_rparen();
  return c;
}

stmt::AlterTable parse_alter_table(Parser& p) {
  p.expect_keyword(Keyword::Table, "TABLE");
  stmt::AlterTable a;
  a.collection = parse_table_name(p);
  if (p.eat_keyword(Keyword::Drop)) {
    p.eat_keyword(Keyword::Column);
    alter::DropColumn d;
    if (p.eat_keyword(Keyword::If)) {
      p.expect_keyword(Keyword::Exists, "EXISTS");
      d.if_exists = true;
    }
    d.name = p.expect_ident();
    a.op = std::move(d);
  } else if (p.eat_keyword(Keyword::Alter)) {
    p.eat_keyword(Keyword::Column);
    alter::AlterColumnType t;
    t.name = p.expect_ident();
    std::string word = p.expect_ident();
    if (ascii_upper(word) != "TYPE") throw EngineError::expected("TYPE", word);
    t.ty = parse_column_type(p);
    a.op = std::move(t);
  } else if (p.eat_keyword(Keyword::Rename)) {
    if (p.eat_keyword(Keyword::Column)) {
      alter::RenameColumn r;
      r.old_name = p.expect_ident();
      p.expect_keyword(Keyword::To, "TO");
      r.new_name = p.expect_ident();
      a.op = std::move(r);
    } else if (p.eat_keyword(Keyword::To)) {
      a.op = alter::RenameTable{p.expect_ident()};
    } else {
      p.fail_expected_token("COLUMN or TO");
    }
  } else if (p.eat_keyword(Keyword::Add)) {
    p.eat_keyword(Keyword::Column);
    std::string name = p.expect_ident();
    FieldType ty = parse_column_type(p);
    bool pk = false;
    while (true) {
      if (p.eat_keyword(Keyword::Primary)) {
        p.expect_keyword(Keyword::Key, "KEY");
        pk = true;
      } else if (p.at_keyword(Keyword::Not)) {
        // A column records no nullability: accepting NOT NULL would promise a
        // check that never runs.
        throw EngineError::invalid_value("column `" + name +
                                         "`: NOT NULL is not supported, as columns record no "
                                         "nullability; add the column without it");
      } else {
        break;
      }
    }
    a.op = alter::AddColumn{finish_column(p, std::move(name), ty, pk)};
  } else {
    p.fail_expected_token("ADD, DROP, RENAME, or ALTER");
  }
  return a;
}

}  // namespace quvelon
