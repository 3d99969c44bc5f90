// Edge INSERT, DELETE and UPDATE: ('from')-[:type {k: v}]->('to').
#include <algorithm>

#include "sql/statement_parse.h"

namespace quvelon {

namespace {

// Common result of the three statements, which treat the block differently: INSERT dumps it to
// text as meta, DELETE passes it on as props, and UPDATE first adds its WHERE equalities to it.
struct EdgePattern {
  std::string from;
  std::string to;
  std::string edge_type;
  // Also true for an empty `{}`, which `block` alone cannot tell from no braces at all.
  bool has_block = false;
  json::Object block;  // sorted by key, later keys win
};

// Needs `obj` already sorted and keeps it so, because the callers hand it to object_sorted(). With
// a and c present, b goes in before c, while a second c replaces the first value.
void set_member(json::Object& obj, std::string key, JsonValue v) {
  auto it = std::lower_bound(obj.begin(), obj.end(), key,
                             [](const json::Member& m, const std::string& k) { return m.first < k; });
  if (it != obj.end() && it->first == key)
    it->second = std::move(v);
  else
    obj.emplace(it, std::move(key), std::move(v));
}

// The three statements report the end of input differently: `punct_end`
// (INSERT, DELETE) makes it UnexpectedEnd at the arrow's punctuation,
// `block_end` (INSERT) inside the property block; otherwise it is Expected
// with the found text Eof.
void expect_punct(Parser& p, TokenKind k, std::string_view text, bool end_case) {
  if (p.eat(k)) return;
  if (end_case) p.fail_expected(text);
  p.fail_expected_token(text);
}

EdgePattern parse_edge_pattern(Parser& p, bool punct_end, bool block_end) {
  EdgePattern e;
  p.expect_lparen();
  e.from = p.parse_string_literal();
  p.expect_rparen();
  expect_punct(p, TokenKind::Dash, "-", punct_end);
  expect_punct(p, TokenKind::LBracket, "[", punct_end);
  expect_punct(p, TokenKind::Colon, ":", punct_end);
  e.edge_type = p.expect_ident();
  if (p.eat(TokenKind::LBrace)) {
    e.has_block = true;
    while (true) {
      if (p.eat(TokenKind::RBrace)) break;
      // Tested before the key is read, so that text ending inside the block is reported as a
      // missing "}" and not as a missing name.
      if (p.at_eof()) {
        if (block_end) throw EngineError::unexpected_end("}");
        p.fail_expected_token("}");
      }
      std::string key = p.expect_ident();
      expect_punct(p, TokenKind::Colon, ":", block_end);
      JsonValue v = parse_literal(p);
      set_member(e.block, std::move(key), std::move(v));
      // The comma is optional: `{a: 1 b: 2}` and `{a: 1,}` both parse. Only one is eaten, so in
      // `{a: 1,, b: 2}` the second comma fails as a key.
      p.eat(TokenKind::Comma);
    }
  }
  expect_punct(p, TokenKind::RBracket, "]", punct_end);
  expect_punct(p, TokenKind::Arrow, "->", punct_end);
  p.expect_lparen();
  e.to = p.parse_string_literal();
  p.expect_rparen();
  return e;
}

// A SET or WHERE name; a qualifier (e.weight) is dropped.
std::string parse_prop_name(Parser& p) {
  std::string name = p.expect_ident();
  // Any qualifier is accepted unchecked, but only one: for a.b.c the name is b, and the caller
  // then fails on the second dot where it wants "=".
  if (p.eat(TokenKind::Dot)) name = p.expect_ident();
  return name;
}

}  // namespace

std::vector<EdgeInsert> parse_insert_edge(Parser& p) {
  std::vector<EdgeInsert> edges;
  do {
    EdgePattern e = parse_edge_pattern(p, true, true);
    EdgeInsert ins{std::move(e.from), std::move(e.to), std::move(e.edge_type), std::nullopt};
    // `{}` and no block give the same edge, with meta left at nullopt.
    if (!e.block.empty()) ins.meta = JsonValue::object_sorted(std::move(e.block)).dump();
    edges.push_back(std::move(ins));
  } while (p.eat(TokenKind::Comma));
  return edges;
}

std::vector<EdgeDelete> parse_delete_edge(Parser& p) {
  std::vector<EdgeDelete> edges;
  do {
    EdgePattern e = parse_edge_pattern(p, true, false);
    EdgeDelete del{std::move(e.from), std::move(e.to), std::move(e.edge_type), std::nullopt};
    // Unlike INSERT, `{}` is kept here: it gives props holding an empty object, and no block gives
    // nullopt.
    if (e.has_block) del.props = JsonValue::object_sorted(std::move(e.block));
    edges.push_back(std::move(del));
  } while (p.eat(TokenKind::Comma));
  return edges;
}

stmt::UpdateEdges parse_update_edge(Parser& p) {
  p.expect_keyword(Keyword::Update, "UPDATE");
  EdgePattern e = parse_edge_pattern(p, false, false);
  p.expect_keyword(Keyword::Set, "SET");
  stmt::UpdateEdges u;
  while (true) {
    std::string name = parse_prop_name(p);
    // The qualifier is already dropped, so `e._key` is refused as well.
    if (name == "_key")
      throw EngineError::invalid_value(
          "cannot UPDATE _key (edge identity); delete and re-insert instead");
    if (!p.eat(TokenKind::Eq)) p.fail_expected_token("=");
    u.sets.emplace_back(std::move(name), parse_literal(p));
    if (p.eat(TokenKind::Comma)) continue;
    if (p.eat_keyword(Keyword::Where)) {
      do {
        std::string key = parse_prop_name(p);
        if (!p.eat(TokenKind::Eq)) p.fail_expected_token("=");
        // Each condition becomes a member of the pattern's block, which is why WHERE takes only
        // `=` joined by AND.
        set_member(e.block, std::move(key), parse_literal(p));
      } while (p.eat_keyword(Keyword::And));
    }
    break;
  }
  u.from = std::move(e.from);
  u.to = std::move(e.to);
  u.edge_type = std::move(e.edge_type);
  // Filled from the block, the WHERE, or both; `{}` without a WHERE leaves props at nullopt.
  if (!e.block.empty()) u.props = JsonValue::object_sorted(std::move(e.block));
  return u;
}

}  // namespace quvelon
