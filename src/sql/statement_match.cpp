// MATCH (p:c) [WHERE p.f op v AND ...] INSERT (p)-[:t {k: v}]->(target): one
// edge from every selected node to one fixed target.
#include <algorithm>

#include "sql/match_pattern.h"
#include "sql/select.h"
#include "sql/statement_parse.h"

namespace quvelon {

namespace {

std::string debug_option(const std::optional<std::string>& s) {
  if (!s) return "None";
  std::string out = "Some(\"";
  for (char c : *s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out += "\")";
  return out;
}

Cond parse_match_insert_cond(Parser& p) {
  p.expect_ident();  // the variable; not compared with the source's
  if (!p.eat(TokenKind::Dot)) p.fail_expected(".");
  std::string field = p.expect_ident();
  CondOp op;
  switch (p.peek().kind) {
    case TokenKind::Eq: op = CondOp::Eq; break;
    case TokenKind::Neq: op = CondOp::Neq; break;
    case TokenKind::Gt: op = CondOp::Gt; break;
    case TokenKind::Lt: op = CondOp::Lt; break;
    case TokenKind::Gte: op = CondOp::Gte; break;
    case TokenKind::Lte: op = CondOp::Lte; break;
    default: p.fail_expected("comparison operator");
  }
  p.advance();
  // make_cmp refuses a range comparison with a value that is not a number,
  // as the WHERE of a SELECT does, instead of dropping the filter.
  return make_cmp(std::move(field), op, parse_literal(p));
}

// The slug of the INSERT target: (collection/key), or (:collection {_key: 'k'}).
std::string target_slug(const NodePattern& t) {
  if (t.var && t.var->find('/') != std::string::npos) {
    if (t.var->back() == '/' || t.var->front() == '/')
      throw EngineError::invalid_value("MATCH ... INSERT target `" + *t.var +
                                       "` needs a collection and a key; write it as "
                                       "(collection/key)");
    return *t.var;
  }
  if (!t.collection) {
    if (t.var)
      throw EngineError::expected("named target like (classroom/C) or (:label {_key: val})",
                                  "variable '" + *t.var + "' without label or slug");
    throw EngineError::expected("named target like (classroom/C)", "unnamed node");
  }
  auto key = std::find_if(t.props.begin(), t.props.end(),
                          [](const auto& kv) { return kv.first == "_key"; });
  // An empty key would link to the slug "{collection}/", which no insert can make.
  if (key == t.props.end() || !key->second.is_string() || key->second.as_string().empty())
    throw EngineError::invalid_value("MATCH ... INSERT target (:" + *t.collection +
                                     ") needs a non-empty string _key; write it as (:" +
                                     *t.collection + " {_key: 'key'})");
  return *t.collection + "/" + key->second.as_string();
}

}  // namespace

stmt::MatchInsertEdges parse_match_insert(Parser& p) {
  p.expect_keyword(Keyword::Match, "MATCH");
  NodePattern source = parse_node_pattern(p);
  if (!source.var)
    throw EngineError::expected("named node like (p:people) in MATCH source",
                                debug_option(source.collection));
  std::vector<Cond> conditions;
  if (p.eat_keyword(Keyword::Where)) {
    do conditions.push_back(parse_match_insert_cond(p));
    while (p.eat_keyword(Keyword::And));
  }
  p.expect_keyword(Keyword::Insert, "INSERT");
  parse_node_pattern(p);  // the edge always starts at the matched node
  if (!p.eat(TokenKind::Dash)) p.fail_expected_token("-");
  p.expect_lbracket();
  p.eat(TokenKind::Colon);
  stmt::MatchInsertEdges out;
  out.edge_type = p.expect_ident();
  if (p.eat(TokenKind::LBrace)) {
    json::Object meta;
    while (!p.eat(TokenKind::RBrace)) {
      std::string key = p.expect_ident();
      p.expect_colon();
      JsonValue v = parse_literal(p);
      meta.emplace_back(std::move(key), std::move(v));
      p.eat(TokenKind::Comma);
    }
    // object() sorts the keys and keeps the later of repeated ones.
    if (!meta.empty()) out.meta = JsonValue::object(std::move(meta)).dump();
  }
  p.expect_rbracket();
  p.eat(TokenKind::Arrow);
  out.to = target_slug(parse_node_pattern(p));
  out.steps.reserve(conditions.size() + 1);
  if (source.collection) out.steps.push_back(step::Collection{collection_hash(*source.collection)});
  for (Cond& c : conditions) out.steps.push_back(compile_cond(std::move(c)));
  return out;
}

}  // namespace quvelon
