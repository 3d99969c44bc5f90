/*
 * Parses the clauses around a MATCH pattern: WHERE, WITH stages, GROUP BY and ORDER BY. Conditions
 * are joined by AND alone and collected as `FieldCond` entries, while BM25 and ST_DWITHIN calls in
 * the main WHERE become separate filters. An equality on the start node's `_key` is not kept as a
 * condition but rewrites the start selection, so that selection is final only after the WHERE has
 * been read. A WITH stage repeats the same steps with its own start node, hops and conditions, and
 * can also compare with values of the incoming row.
 */
#include "sql/match_clauses.h"

#include <cmath>

#include <tuple>
#include <utility>

#include "sql/arith_chain.h"
#include "sql/literal.h"
#include "sql/match_pattern.h"
#include "sql/score.h"
#include "sql/select.h"
#include "sql/spatial.h"
#include "util/seahash.h"

namespace quvelon {

namespace {

bool is_range_op(CmpOp op) {
  return op == CmpOp::Lt || op == CmpOp::Gt || op == CmpOp::Lte || op == CmpOp::Gte;
}

// Wraps a constant operand; row references are built directly by the parsers that allow them.
FieldCond literal_cond(std::string var, std::string field, JsonValue v, CmpOp op) {
  return FieldCond{std::move(var), std::move(field), cond_value::Literal{std::move(v)}, op};
}

// BETWEEN low AND high after v.f: two conditions, Gte then Lte.
void push_between(Parser& p, const std::string& var, const std::string& field,
                  std::vector<FieldCond>* out) {
  p.advance();  // BETWEEN
  JsonValue lo = parse_literal(p);
  // This AND belongs to BETWEEN and must be consumed here, or the caller's loop would take it as
  // the start of the next condition.
  p.expect_keyword(Keyword::And, "AND");
  JsonValue hi = parse_literal(p);
  // v.age BETWEEN 1 AND 5 becomes v.age >= 1 and v.age <= 5, both ends included. The bounds keep
  // the order in which they were written. Each is checked as a range operand, so a null or boolean
  // bound is refused.
  out->push_back(literal_cond(var, field, std::move(lo), CmpOp::Gte));
  check_range_operand(out->back());
  out->push_back(literal_cond(var, field, std::move(hi), CmpOp::Lte));
  check_range_operand(out->back());
}

// ---- WITH -------------------------------------------------------------------------------

WithExpr parse_with_primary(Parser& p) {
  const Token& t = p.peek();
  switch (t.kind) {
    case TokenKind::Ident:
    case TokenKind::Kw: {
      // Keywords are passed on too, and `expect_ident` decides whether one may serve as a name
      // here.
      std::string name = p.expect_ident();
      if (!p.eat(TokenKind::Dot)) return with_expr::Ident{std::move(name)};
      // Braced initializers are evaluated from left to right, so the name is moved out before the
      // field is read.
      return with_expr::Prop{std::move(name), p.expect_ident()};
    }
    case TokenKind::Num:
      return with_expr::Num{p.advance_token().num};
    case TokenKind::LParen:
      // Parentheses lead back to the full expression grammar, making this function and
      // `parse_with_additive` mutually recursive.
      return parse_parenthesized(p, [](Parser& q) { return parse_with_additive(q); });
    default:
      p.fail_expected_token("number, identifier, or ( in WITH expression");
  }
}

WithExpr parse_with_paren_arg(Parser& p) {
  // Holds one nesting level until the function returns, so an aggregate's argument counts towards
  // the parser's depth limit.
  auto guard = p.nest();
  p.expect_lparen();
  WithExpr e = parse_with_additive(p);
  p.expect_rparen();
  return e;
}

// One operand of a stage start node's WHERE: a literal or a row reference.
CondValue parse_stage_operand(Parser& p) {
  // Narrower than `parse_literal`: no bracketed lists and no function calls. An identifier is
  // always a row reference, so NOW is taken as a name too.
  const Token& t = p.peek();
  switch (t.kind) {
    case TokenKind::Kw:
      if (t.kw == Keyword::Null || t.kw == Keyword::True || t.kw == Keyword::False)
        return cond_value::Literal{parse_literal(p)};
      break;
    case TokenKind::Str:
      return cond_value::Literal{JsonValue(p.advance_token().text)};
    case TokenKind::Num: {
      double x = p.advance_token().num;
      // A number beyond the range of a double does not raise an error here, unlike in
      // `parse_literal`; it is replaced by a default JSON value.
      return cond_value::Literal{std::isfinite(x) ? JsonValue(x) : JsonValue()};
    }
    case TokenKind::Param: {
      uint64_t n = p.advance_token().param;
      return cond_value::Literal{p.param(n)};
    }
    case TokenKind::Ident:
      return cond_value::RowRef{p.advance_token().text};
    default:
      break;
  }
  p.fail_expected_token("literal or row reference in WHERE");
}

// A stage's start node, with the conditions from its inline WHERE that did not turn into a `_key`
// selection.
struct StageStart {
  StartSel sel;
  std::vector<FieldCond> conditions;
};

// "(" ($n | 'text' | var[:collection [WHERE field op operand {AND ...}]]) ")"
StageStart parse_stage_start_node(Parser& p) {
  StageStart s;
  p.expect_lparen();
  if (p.at(TokenKind::Param)) {
    uint64_t n = p.advance_token().param;
    // The parameter is resolved while parsing. With no collection given, the hash is taken over
    // the string alone, as for a quoted key.
    const JsonValue& v = p.param(n);
    if (!v.is_string()) throw EngineError::param_type(n, "string");
    s.sel.kind = StartKind::ById;
    s.sel.hash = seahash(v.as_string());
    p.expect_rparen();
    return s;
  }
  if (p.at(TokenKind::Str)) {
    s.sel.kind = StartKind::ById;
    s.sel.hash = seahash(p.advance_token().text);
    p.expect_rparen();
    return s;
  }
  s.sel.var = p.expect_ident();
  if (!p.eat(TokenKind::Colon)) {
    s.sel.kind = StartKind::ById;
    // A bare name serves twice: it is kept as the variable and is also hashed as the key of the
    // start node.
    s.sel.hash = seahash(*s.sel.var);
    p.expect_rparen();
    return s;
  }
  s.sel.collection = p.expect_ident();
  s.sel.kind = StartKind::Collection;
  // The hash identifies the collection here, not a node. A `_key` equality below replaces both the
  // hash and the kind.
  s.sel.hash = seahash(*s.sel.collection);
  if (p.eat_keyword(Keyword::Where)) {
    do {
      std::string field = p.expect_ident();
      CmpOp op = p.parse_comparison_op();
      s.conditions.push_back(FieldCond{*s.sel.var, std::move(field), parse_stage_operand(p), op});
      check_range_operand(s.conditions.back());
      // Looked for here so that OR gets its own explanation instead of a complaint about a missing
      // ")".
      if (p.at_keyword(Keyword::Or)) refuse_or(p);
    } while (p.eat_keyword(Keyword::And));
  }
  p.expect_rparen();
  // take_key_conditions: string `_key` equalities select the start node.
  std::vector<FieldCond> kept;
  // Only string equalities on `_key` are taken out. Unlike in `apply_key_rule`, a row reference or
  // a value of another type stays as an ordinary condition and raises no error. An empty string is
  // still refused, by `key_start_hash`.
  for (FieldCond& c : s.conditions) {
    auto* lit = std::get_if<cond_value::Literal>(&c.value);
    if (c.field == "_key" && c.op == CmpOp::Eq && lit && lit->value.is_string()) {
      s.sel.kind = StartKind::ById;
      s.sel.hash = key_start_hash(s.sel.collection, lit->value);
    } else {
      kept.push_back(std::move(c));
    }
  }
  s.conditions = std::move(kept);
  return s;
}

// A call where a MATCH condition reads var.field: named, rather than failing at
// its "(" with a message about a missing dot.
void refuse_condition_call(const Parser& p, std::string_view name) {
  // Called between reading the name and expecting the dot; it does nothing unless a "(" follows.
  if (!p.at(TokenKind::LParen)) return;
  throw EngineError::invalid_value("function `" + std::string(name) +
                                   "` cannot be used in a MATCH condition; compare var.field with "
                                   "a value, or filter with BM25(var.field, 'text') or "
                                   "ST_DWITHIN(var.field, POINT(lon lat), metres)");
}

// The optional WHERE of a stage.
std::vector<FieldCond> parse_where_conjunction(Parser& p, StartSel* start) {
  std::vector<FieldCond> out;
  if (!p.eat_keyword(Keyword::Where)) return out;
  do {
    std::string var = p.expect_ident();
    refuse_condition_call(p, var);
    p.expect_dot();
    std::string field = p.expect_ident();
    if (p.at_keyword(Keyword::Between)) {
      push_between(p, var, field, &out);
    } else {
      CmpOp op = p.parse_comparison_op();
      FieldCond c;
      std::optional<size_t> param;
      // An identifier on the right names a value of the incoming row, so function calls such as
      // NOW() cannot be written here. The WHERE of the first MATCH has no incoming row and reads
      // literals only.
      if (p.at(TokenKind::Ident)) {
        c = FieldCond{std::move(var), std::move(field), cond_value::RowRef{p.advance_token().text}, op};
      } else {
        // The index has to be taken before `parse_literal` consumes the parameter token, since the
        // returned value no longer tells where it came from.
        param = param_at(p);
        c = literal_cond(std::move(var), std::move(field), parse_literal(p), op);
        check_range_operand(c);
      }
      // A true result means that the condition has moved into `start` and must not be kept as
      // well.
      if (!apply_key_rule(start, c, param)) out.push_back(std::move(c));
    }
    if (p.at_keyword(Keyword::Or)) refuse_or(p);
  } while (p.eat_keyword(Keyword::And));
  return out;
}

}  // namespace

// Turns a key into the hash that selects the start node. With a collection the id is built from
// both collection and key, so equal keys in two collections are told apart; without one the key is
// hashed alone. Other types and the empty string are refused.
uint64_t key_start_hash(const std::optional<std::string>& collection, const JsonValue& v) {
  if (!v.is_string())
    throw EngineError::invalid_value("`_key` of the start node must be compared with a string, got " +
                                     v.dump());
  if (v.as_string().empty())
    throw EngineError::invalid_value("`_key` of the start node must not be empty; compare it "
                                     "with the key of a stored node");
  const std::string& key = v.as_string();
  return collection ? collection_node_id(*collection, key) : seahash(key);
}

void check_range_operand(const FieldCond& c) {
  if (!is_range_op(c.op)) return;
  auto* lit = std::get_if<cond_value::Literal>(&c.value);
  // Row references pass because their value is not known while parsing. Strings are allowed here,
  // unlike in the range comparisons of an ordinary WHERE, so v.name > 'm' is accepted while v.age
  // > NULL is refused.
  if (!lit || lit->value.is_number() || lit->value.is_string()) return;
  throw EngineError::invalid_value("ordering comparison of " + c.var + "." + c.field +
                                   " needs a number or a string, got " + lit->value.dump());
}

// Always throws. Callers test for the OR keyword themselves after each condition.
void refuse_or(const Parser& p) {
  (void)p;
  throw EngineError::invalid_value(
      "OR is not supported in a MATCH WHERE clause (conditions are joined with AND); "
      "write the alternatives as SELECT ... UNION SELECT ...");
}

// Applies to an equality between the start variable's `_key` and a literal, and returns true if it
// used the condition up. On false the condition is untouched and the caller must store it. A
// literal that is not a string makes `key_start_hash` throw rather than return false.
bool apply_key_rule(StartSel* start, const FieldCond& c, std::optional<size_t> param) {
  if (c.field != "_key" || c.op != CmpOp::Eq || !start->var || c.var != *start->var) return false;
  auto* lit = std::get_if<cond_value::Literal>(&c.value);
  if (!lit) return false;  // a row reference stays a condition
  start->hash = key_start_hash(start->collection, lit->value);
  start->kind = StartKind::ById;
  // Also written when empty, so that a key from the SQL text leaves no parameter index behind.
  start->key_param = param;
  return true;
}

// Converts the one-based $n into a zero-based index, so $1 gives 0. The test for zero keeps the
// subtraction from wrapping around.
std::optional<size_t> param_at(const Parser& p) {
  if (!p.at(TokenKind::Param) || p.peek().param == 0) return std::nullopt;
  return static_cast<size_t>(p.peek().param - 1);
}

StartSel start_of_node(NodePattern node, std::vector<FieldCond>* conditions) {
  StartSel s;
  // (v:people) scans a collection, whereas (alice) selects the node whose key is that name. With
  // neither a collection nor a variable, the default `StartSel` stands. The hashes must be
  // computed before the strings are moved out below.
  if (node.collection) {
    s.kind = StartKind::Collection;
    s.hash = seahash(*node.collection);
  } else if (node.var) {
    s.kind = StartKind::ById;
    s.hash = seahash(*node.var);
  }
  s.var = std::move(node.var);
  s.collection = std::move(node.collection);
  // Each property turns into a condition on a variable, so without one there is nothing to attach
  // it to.
  if (!node.props.empty() && !s.var)
    throw EngineError::invalid_value(
        "a property map on the first node needs a variable, as in (v:collection {...})");
  for (auto& [key, value] : node.props) {
    // Worked out before `key` is moved away on the next line. Only the `_key` entry may hand on
    // `key_param`; other entries pass nothing.
    const bool key_entry = key == "_key";
    FieldCond c = literal_cond(*s.var, std::move(key), std::move(value), CmpOp::Eq);
    if (!apply_key_rule(&s, c, key_entry ? node.key_param : std::nullopt))
      conditions->push_back(std::move(c));
  }
  return s;
}

// Looks without moving the cursor. A name added here needs a branch in `parse_where_filter` as
// well, because that function reads whatever is not ST_DWITHIN as BM25.
bool peek_is_match_filter_fn(const Parser& p) {
  if (!p.at(TokenKind::Ident)) return false;
  std::string u = ascii_upper(p.peek().text);
  return u == "BM25" || u == "ST_DWITHIN";
}

// `v.field` as (v, field); a bare `field` as ("", field).
std::pair<std::string, std::string> parse_filter_field(Parser& p) {
  std::string first = p.expect_ident();
  if (!p.eat(TokenKind::Dot)) return {std::string(), std::move(first)};
  std::string field = p.expect_ident();
  return {std::move(first), std::move(field)};
}

MatchFilter parse_where_filter(Parser& p) {
  std::string name = ascii_upper(p.expect_ident());
  p.expect_lparen();
  if (name == "ST_DWITHIN") {
    // Only the variable is kept; the field name is read and dropped. A bare field gives an empty
    // variable.
    std::string var = parse_filter_field(p).first;
    p.expect_comma();
    auto [x, y] = parse_point_arg(p);
    p.expect_comma();
    double radius = p.parse_number_or_param();
    p.expect_rparen();
    // The point is written as POINT(lon lat), so x is the longitude. The filter takes latitude
    // first, hence y before x.
    return match_filter::StDWithin{y, x, radius, std::move(var)};
  }
  match_filter::Bm25 f;
  std::tie(f.var, f.field) = parse_filter_field(p);
  p.expect_comma();
  f.query = p.parse_string_literal();
  p.expect_rparen();
  // The comparison is required, as in BM25(v.body, 'rust') > 0.5; a bare call fails here.
  f.op = p.parse_comparison_op();
  f.threshold = p.parse_number_or_param();
  return f;
}

void parse_match_where(Parser& p, StartSel* start, std::vector<FieldCond>* conditions,
                       std::vector<MatchFilter>* filters) {
  p.advance();  // WHERE
  do {
    // Must come before `expect_ident`: otherwise `refuse_condition_call` would reject the filter
    // calls that are allowed here.
    if (peek_is_match_filter_fn(p)) {
      filters->push_back(parse_where_filter(p));
    } else {
      std::string var = p.expect_ident();
      refuse_condition_call(p, var);
      p.expect_dot();
      std::string field = p.expect_ident();
      if (p.at_keyword(Keyword::Between)) {
        push_between(p, var, field, conditions);
      } else {
        CmpOp op = p.parse_comparison_op();
        const std::optional<size_t> param = param_at(p);
        // The right side is always a literal, so NOW() works here and an unknown identifier is an
        // error.
        FieldCond c = literal_cond(std::move(var), std::move(field), parse_literal(p), op);
        check_range_operand(c);
        if (!apply_key_rule(start, c, param)) conditions->push_back(std::move(c));
      }
    }
    if (p.at_keyword(Keyword::Or)) refuse_or(p);
  } while (p.eat_keyword(Keyword::And));
}

// Reads a chain of + - * / over the operands from `parse_with_primary` and builds one `WithExpr`
// node per operator.
WithExpr parse_with_additive(Parser& p) {
  return parse_sum(p, Nesting::PerOperator, parse_with_primary,
                   arith_node<WithExpr, with_expr::Add, with_expr::Sub, with_expr::Mul,
                              with_expr::Div>);
}

WithItem parse_with_item(Parser& p) {
  WithItem item;
  const Token& t = p.peek();
  bool simple_alias_ok = false;
  std::string default_alias;
  if (t.is_keyword(Keyword::Count)) {
    p.advance();
    p.expect_lparen();
    // The star is optional, so COUNT() means the same as COUNT(*). A field inside the parentheses
    // fails at the next line.
    p.eat(TokenKind::Star);
    p.expect_rparen();
    item.value = with_value::CountStar{};
  } else if (t.is_keyword(Keyword::Sum) || t.is_keyword(Keyword::Avg) ||
             t.is_keyword(Keyword::Min) || t.is_keyword(Keyword::Max)) {
    // Copied because `t` refers to the token under the cursor, which the next line moves past.
    Keyword kw = t.kw;
    p.advance();
    WithExpr e = parse_with_paren_arg(p);
    if (kw == Keyword::Sum) item.value = with_value::Sum{std::move(e)};
    else if (kw == Keyword::Avg) item.value = with_value::Avg{std::move(e)};
    else if (kw == Keyword::Min) item.value = with_value::Min{std::move(e)};
    else item.value = with_value::Max{std::move(e)};
  } else {
    WithExpr e = parse_with_additive(p);
    // Just a lone name or property can name its own column: v.age gets the alias age, while v.age
    // + 1 or SUM(v.age) needs AS. The name is copied out here because the expression is moved into
    // the item afterwards.
    if (auto* id = std::get_if<with_expr::Ident>(&e)) {
      simple_alias_ok = true;
      default_alias = id->name;
    } else if (auto* prop = std::get_if<with_expr::Prop>(&e)) {
      simple_alias_ok = true;
      default_alias = prop->field;
    }
    item.value = with_value::Expr{std::move(e)};
  }
  if (p.eat_keyword(Keyword::As)) {
    item.alias = p.expect_ident();
  } else if (simple_alias_ok) {
    item.alias = std::move(default_alias);
  } else {
    p.fail_expected_token("AS alias (required for aggregate/complex expressions)");
  }
  return item;
}

std::vector<WithItem> parse_with_clause(Parser& p) {
  std::vector<WithItem> items;
  items.push_back(parse_with_item(p));
  while (p.eat(TokenKind::Comma)) items.push_back(parse_with_item(p));
  return items;
}

// Returns nullopt rather than an empty list when no WITH follows. Stages are read until the next
// token is not WITH, and kept in the order written.
std::optional<std::vector<WithStage>> parse_with_stages(Parser& p) {
  std::optional<std::vector<WithStage>> stages;
  while (p.eat_keyword(Keyword::With)) {
    WithStage st;
    st.items = parse_with_clause(p);
    p.expect_keyword(Keyword::Match, "MATCH");
    StageStart start = parse_stage_start_node(p);
    HopChain chain = parse_hop_pattern(p);
    // Has to run before `start.sel` is copied into the stage, since a `_key` equality in this
    // WHERE can still change its kind and hash.
    std::vector<FieldCond> where = parse_where_conjunction(p, &start.sel);
    st.start_kind = start.sel.kind;
    st.start_hash = start.sel.hash;
    st.start_var = std::move(start.sel.var);
    st.hops = std::move(chain.hops);
    st.conditions = std::move(where);
    // The stage's conditions end up in a fixed order: the trailing WHERE, then the start node's
    // inline ones, then those of the hop pattern.
    for (FieldCond& c : start.conditions) st.conditions.push_back(std::move(c));
    for (FieldCond& c : chain.conditions) st.conditions.push_back(std::move(c));
    if (!stages) stages.emplace();
    stages->push_back(std::move(st));
  }
  return stages;
}

std::vector<std::pair<std::string, std::string>> parse_group_by(
    Parser& p, const std::vector<MatchItem>& returns) {
  p.advance();  // GROUP
  p.expect_keyword(Keyword::By, "BY");
  std::vector<std::pair<std::string, std::string>> keys;
  do {
    std::string var = p.expect_ident();
    p.expect_dot();
    keys.emplace_back(std::move(var), p.expect_ident());
  } while (p.eat(TokenKind::Comma));
  // Each plain field that is returned must be one of the keys. With GROUP BY v.city, returning
  // v.city and a count passes, but adding v.name raises the not-grouped error for "v.name". Items
  // that are not plain fields, and the field "*", are not checked.
  for (const MatchItem& item : returns) {
    auto* f = std::get_if<match_expr::Field>(&item.expr);
    if (!f || f->field == "*") continue;
    bool grouped = false;
    for (const auto& k : keys) grouped = grouped || (k.first == f->var && k.second == f->field);
    if (!grouped) throw EngineError::not_grouped(f->var + "." + f->field);
  }
  return keys;
}

// True means ascending, which is also the result when no direction is given. An explicit ASC is
// consumed so that it does not stay behind for the next parser.
bool parse_sort_direction(Parser& p) {
  if (p.eat_keyword(Keyword::Desc)) return false;
  p.eat_keyword(Keyword::Asc);
  return true;
}

std::string parse_order_key(Parser& p) {
  std::string key = p.expect_ident();
  // Known score functions are handled before this is called, so a name followed by "(" is one that
  // cannot be ordered by.
  if (p.at(TokenKind::LParen)) fail_unknown_score_function(key);
  if (p.eat(TokenKind::Dot)) {
    key += '.';
    key += p.expect_ident();
  }
  return key;
}

void parse_match_order_by(Parser& p, std::optional<std::string>* key, bool* asc,
                          std::optional<std::pair<ScoreExpr, bool>>* score,
                          std::optional<std::string>* score_var) {
  if (!p.eat_keyword(Keyword::Order)) return;
  p.expect_keyword(Keyword::By, "BY");
  if (p.at(TokenKind::Ident) && is_score_function(ascii_upper(p.peek().text))) {
    // The token position before the expression is remembered so that the tokens it used can be
    // scanned again below.
    const size_t from = p.pos();
    ScoreExpr e = parse_score_expr(p);
    // The expression keeps bare field names; its qualifiers say whose node it scores.
    const std::vector<Token>& tokens = p.tokens();
    // Finds each identifier followed by a dot among the tokens just consumed. In BM25(v.body, 'x')
    // that is v, which becomes `score_var`. A second, different qualifier is refused, while
    // repeating the same one is fine. The bound makes sure that the dot, too, lies inside the
    // expression.
    for (size_t i = from; i + 1 < p.pos(); ++i) {
      if (!tokens[i].is(TokenKind::Ident) || !tokens[i + 1].is(TokenKind::Dot)) continue;
      if (*score_var && **score_var != tokens[i].text)
        throw EngineError::invalid_value("ORDER BY " + std::string(tokens[from].text) +
                                         "(...) scores one pattern variable's node, but names both `" +
                                         **score_var + "` and `" + tokens[i].text +
                                         "`; order by one of them");
      *score_var = tokens[i].text;
    }
    bool ascending = parse_sort_direction(p);
    *score = std::make_pair(std::move(e), ascending);
    // Either `score` or the pair `key` and `asc` is set, never both.
    return;
  }
  *key = parse_order_key(p);
  *asc = parse_sort_direction(p);
}

}  // namespace quvelon
