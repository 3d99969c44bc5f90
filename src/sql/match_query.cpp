/*
 * Builds the query records of the read forms that contain a graph pattern or a list of sources.
 * One reader takes a single pattern query, another a comma-joined list of collections and
 * patterns, and a third a path search between two keyed nodes; the last two share one body reader
 * for path searches. Clauses are read in text order, and the record is filled as they are met.
 * Rules on the path variable are checked only after the lists they concern are complete, since the
 * select list is read before the variable is known.
 */
#include "sql/match_query.h"

#include "sql/literal.h"
#include "sql/match_clauses.h"
#include "sql/match_expr.h"
#include "sql/match_pattern.h"
#include "sql/select.h"
#include "util/seahash.h"

namespace quvelon {

namespace {

[[noreturn]] void refuse_path_var(const std::string& v) {
  throw EngineError::invalid_value("path variable '" + v + "' is read only via length(" + v +
                                   ") / nodes(" + v + ") / relationships(" + v +
                                   "), not dotted field access");
}

// An item may mention the path variable only when its outermost expression is itself a path
// function; the kind of inner expressions is not looked at.
void check_path_var_items(const std::vector<MatchItem>& items, const std::string& v) {
  for (const MatchItem& item : items)
    if (expr_mentions_var(item.expr, v) && item.expr.kind() != MatchExprKind::PathFn)
      refuse_path_var(v);
}

void check_path_var_conditions(const std::vector<FieldCond>& conds, const std::string& v) {
  for (const FieldCond& c : conds)
    if (c.var == v) refuse_path_var(v);
}

// Matches words such as `graph` and `shortest`, which come as plain identifiers. A keyword token
// or a quoted string with the same text does not match.
bool at_word(const Parser& p, std::string_view word, size_t ahead = 0) {
  const Token& t = p.peek_at(ahead);
  return t.is(TokenKind::Ident) && ascii_iequals(t.text, word);
}

// A MATCH pattern as a query: start, start_var, hops and the pattern's conditions.
MatchQuery parse_pattern_query(Parser& p, StartSel* start) {
  MatchQuery q;
  *start = start_of_node(parse_node_pattern(p), &q.conditions);
  // The start node's conditions are already in the query, so those of the chain are appended after
  // them and not assigned over them.
  HopChain chain = parse_hop_pattern(p);
  q.hops = std::move(chain.hops);
  for (FieldCond& c : chain.conditions) q.conditions.push_back(std::move(c));
  q.start_var = start->var;
  return q;
}

// Copies the start selection into the query. It runs after parse_match_where, which gets the
// selection by pointer. The hash is zeroed for AnyNode and the key parameter is kept for ById
// only, so leftovers of another kind do not reach the query.
void set_start(MatchQuery* q, const StartSel& s) {
  q->start_kind = s.kind;
  q->start_hash = s.kind == StartKind::AnyNode ? 0 : s.hash;
  q->start_key_param = s.kind == StartKind::ById ? s.key_param : std::nullopt;
}

// Which missing-key messages a SHORTEST reader gives (the statement form and the source of
// a comma-joined FROM word them differently).
struct ShortestMessages {
  std::string_view no_start;
  std::string_view no_end;
};

// "(" var [":" collection] ")"
std::pair<std::string, std::optional<std::string>> parse_shortest_node(Parser& p) {
  p.expect_lparen();
  std::string var = p.expect_ident();
  std::optional<std::string> coll;
  if (p.eat(TokenKind::Colon)) coll = p.expect_ident();
  p.expect_rparen();
  return {std::move(var), std::move(coll)};
}

// Forms the full key of an end node: `(a:users)` with `_key` '7' gives "users/7", while `(a)` uses
// the string as written, so there it must already hold whatever prefix is needed.
std::string key_slug(const std::optional<std::string>& coll, const std::string& var,
                     const JsonValue& v) {
  if (!v.is_string())
    throw EngineError::invalid_value("`_key` of " + var + " must be compared with a string, got " +
                                     v.dump());
  if (v.as_string().empty())
    throw EngineError::invalid_value("`_key` of " + var +
                                     " must not be empty; compare it with the key of a stored node");
  return coll ? *coll + "/" + v.as_string() : v.as_string();
}

PathPredicate parse_path_predicate(Parser& p) {
  PathPredicate pred;
  // The caller has checked at_quantifier, so the default branch stands for ALL.
  switch (p.advance_token().kw) {
    case Keyword::Any: pred.quantifier = PathQuantifier::Any; break;
    case Keyword::None_: pred.quantifier = PathQuantifier::None; break;
    case Keyword::Single: pred.quantifier = PathQuantifier::Single; break;
    default: pred.quantifier = PathQuantifier::All; break;
  }
  p.expect_lparen();
  p.expect_ident();
  p.expect_keyword(Keyword::In, "IN");
  std::string fn = p.expect_ident();
  if (ascii_upper(fn) != "NODES") throw EngineError::expected("nodes(path_var)", fn);
  p.expect_lparen();
  pred.path_var = p.expect_ident();
  p.expect_rparen();
  p.expect_keyword(Keyword::Where, "WHERE");
  p.expect_ident();
  p.expect_dot();
  pred.field = p.expect_ident();
  pred.op = p.parse_comparison_op();
  pred.value = parse_literal(p);
  p.expect_rparen();
  return pred;
}

bool at_quantifier(const Parser& p) {
  return p.at_keyword(Keyword::All) || p.at_keyword(Keyword::Any) ||
         p.at_keyword(Keyword::None_) || p.at_keyword(Keyword::Single);
}

// The pattern and WHERE of a SHORTEST, from the start node's "(" on. Quantified
// conditions are read only when `predicates` is set; otherwise they end the WHERE.
void parse_shortest_body(Parser& p, ShortestQuery* q, const ShortestMessages& msg,
                         bool predicates) {
  auto [start_var, start_coll] = parse_shortest_node(p);
  q->start_var = std::move(start_var);
  if (!p.at(TokenKind::Dash) && !p.at(TokenKind::BackArrow)) p.fail_expected_token("-");
  // This branch always throws: the token after the dash is known not to be `[`, so expect_lbracket
  // raises its error at that token.
  if (!p.peek_at(1).is(TokenKind::LBracket)) {
    p.advance();
    p.expect_lbracket();
  }
  // A path search is unbounded unless a range says otherwise.
  PatternHop hop;
  // Must be set before the bracket is read, because parse_hop_bracket changes the bounds only when
  // a range is written. `[p:t]` and `[p:t*]` keep this maximum, while `[p:t*2]` gives 2..2.
  hop.max_hops = kMaxHopDepth;
  HopBracket b = parse_hop_bracket(p, &hop);
  // Only the fields copied below reach the query, so a property map accepted here would be lost
  // without notice.
  if (!b.props.empty())
    throw EngineError::invalid_value(
        "MATCH SHORTEST takes no edge property map; remove the {...} from the hop");
  q->path_var = std::move(b.var);
  q->edge_type_hash = hop.edge_type_hash;
  q->min_hops = hop.min_hops;
  q->max_hops = hop.max_hops;
  q->backward = hop.backward;
  q->undirected = hop.undirected;
  auto [end_var, end_coll] = parse_shortest_node(p);
  q->end_var = std::move(end_var);

  p.expect_keyword(Keyword::Where, "WHERE");
  bool have_start = false, have_end = false;
  do {
    if (at_quantifier(p)) {
      // Leaves the quantifier unread for the caller. The missing-key checks after the loop still
      // run.
      if (!predicates) break;
      q->predicates.push_back(parse_path_predicate(p));
    } else {
      std::string var = p.expect_ident();
      p.expect_dot();
      std::string field = p.expect_ident();
      // `_key` is special only on the two end nodes; on another variable it becomes an ordinary
      // condition.
      const bool key = field == "_key" && (var == q->start_var || var == q->end_var);
      // The key has to name exactly one node, so `a._key > 'x'` is refused before the operator is
      // read.
      if (key && !p.at(TokenKind::Eq)) p.fail_expected_token("=");
      CmpOp op = p.parse_comparison_op();
      JsonValue v = parse_literal(p);
      // If both ends have the same name, the condition counts for the start and the end key is
      // reported as missing. When a key is given twice, the last one stays.
      if (key && var == q->start_var) {
        q->start_key = key_slug(start_coll, var, v);
        have_start = true;
      } else if (key) {
        q->end_key = key_slug(end_coll, var, v);
        have_end = true;
      } else {
        FieldCond c{std::move(var), std::move(field), cond_value::Literal{std::move(v)}, op};
        check_range_operand(c);
        q->conditions.push_back(std::move(c));
      }
    }
    if (p.at_keyword(Keyword::Or)) refuse_or(p);
  } while (p.eat_keyword(Keyword::And));
  // Checked after the whole WHERE, so the two keys may come in either order and among other
  // conditions.
  if (!have_start) throw EngineError::unexpected_end(msg.no_start);
  if (!have_end) throw EngineError::unexpected_end(msg.no_end);
  if (q->path_var) check_path_var_conditions(q->conditions, *q->path_var);
}

}  // namespace

MatchQuery parse_select_from_match(Parser& p) {
  p.expect_keyword(Keyword::Select, "SELECT");
  bool distinct = p.eat_keyword(Keyword::Distinct);
  bool graph = false;
  std::vector<MatchItem> returns;
  // `graph` asks for the whole graph only when FROM follows directly. In `graph.x` or `graph, b`
  // it is read as part of an ordinary select list.
  if (at_word(p, "graph") && p.peek_at(1).is_keyword(Keyword::From)) {
    p.advance();
    graph = true;
  } else {
    returns = parse_select_list(p);
  }
  p.expect_keyword(Keyword::From, "FROM");
  p.expect_keyword(Keyword::Match, "MATCH");
  std::optional<std::string> path_var;
  // Two tokens are needed to recognise `p =`; without the name, the pattern starts at once with
  // its parenthesis.
  if (p.at(TokenKind::Ident) && p.peek_at(1).is(TokenKind::Eq)) {
    path_var = p.expect_ident();
    p.advance();
  }
  StartSel start;
  MatchQuery q = parse_pattern_query(p, &start);
  q.distinct = distinct;
  q.graph = graph;
  q.returns = std::move(returns);
  q.path_var = std::move(path_var);
  if (p.at_keyword(Keyword::Where)) parse_match_where(p, &start, &q.conditions, &q.filters);
  // Has to follow the WHERE, which may still change the start selection.
  set_start(&q, start);
  q.with_stages = parse_with_stages(p);
  // The keyword is only looked at here, not consumed. The returns must already be in the query,
  // since parse_group_by is given them.
  if (p.at_keyword(Keyword::Group)) q.group_by = parse_group_by(p, q.returns);
  parse_match_order_by(p, &q.order_key, &q.order_asc, &q.order_score, &q.order_score_var);
  parse_limit_offset(p, &q.limit, &q.offset);
  if (q.path_var) {
    check_path_var_items(q.returns, *q.path_var);
    check_path_var_conditions(q.conditions, *q.path_var);
    if (q.group_by)
      for (const auto& g : *q.group_by)
        if (g.first == *q.path_var) refuse_path_var(*q.path_var);
  }
  return q;
}

AggregateUnionQuery parse_from_clause(Parser& p) {
  AggregateUnionQuery q;
  p.expect_keyword(Keyword::Select, "SELECT");
  q.returns = parse_select_list(p);
  p.expect_keyword(Keyword::From, "FROM");
  do {
    if (p.at(TokenKind::Ident)) {
      std::string name = p.advance_token().text;
      match_arm::Collection arm;
      // Computed before the name may be moved into the alias below.
      arm.collection_hash = collection_hash(name);
      // After AS, a quoted string or a keyword also serves as alias. Without AS only a plain
      // identifier does, so a following WHERE or ORDER is not taken for one.
      if (p.eat_keyword(Keyword::As)) arm.alias = p.expect_ident();
      else if (p.at(TokenKind::Ident)) arm.alias = p.advance_token().text;  // places p
      else arm.alias = std::move(name);
      q.arms.push_back(std::move(arm));
    } else if (p.eat_keyword(Keyword::Match)) {
      if (at_word(p, "shortest")) {
        p.advance();
        match_arm::Shortest arm;
        // This source has its own WHERE, which takes each condition joined by AND. A condition on
        // the joined result needs a second WHERE after the last source.
        parse_shortest_body(p, &arm.query, {"start _key", "end _key"}, /*predicates=*/false);
        q.arms.push_back(std::move(arm));
      } else {
        StartSel start;
        match_arm::Pattern arm{parse_pattern_query(p, &start)};
        set_start(&arm.query, start);
        q.arms.push_back(std::move(arm));
      }
    } else {
      p.fail_expected_token("MATCH or collection name");
    }
  } while (p.eat(TokenKind::Comma));
  if (p.eat_keyword(Keyword::Where)) {
    do {
      std::string var = p.expect_ident();
      p.eat(TokenKind::Dot);
      std::string field = p.expect_ident();
      CmpOp op = p.parse_comparison_op();
      // An identifier on the right is taken as the variable of another source, so text values must
      // be quoted or bound as parameters to count as literals.
      if (p.at(TokenKind::Ident)) {
        // v.f op w.g: a join condition between two sources' variables.
        JoinCond j{std::move(var), std::move(field), op, p.advance_token().text, {}};
        p.expect_dot();
        j.other_field = p.expect_ident();
        q.join_conditions.push_back(std::move(j));
      } else {
        FieldCond c{std::move(var), std::move(field), cond_value::Literal{parse_literal(p)}, op};
        check_range_operand(c);
        q.conditions.push_back(std::move(c));
      }
      if (p.at_keyword(Keyword::Or)) refuse_or(p);
    } while (p.eat_keyword(Keyword::And));
  }
  if (p.eat_keyword(Keyword::Order)) {
    p.expect_keyword(Keyword::By, "BY");
    q.order_key = parse_order_key(p);
    q.order_asc = parse_sort_direction(p);
  }
  parse_limit_offset(p, &q.limit, &q.offset);
  return q;
}

ShortestQuery parse_shortest_query(Parser& p) {
  ShortestQuery q;
  p.expect_keyword(Keyword::Select, "SELECT");
  q.items = parse_select_list(p);
  p.expect_keyword(Keyword::From, "FROM");
  p.expect_keyword(Keyword::Match, "MATCH");
  // The word is read but not compared, so the caller must already have chosen this form.
  p.expect_ident();  // SHORTEST
  parse_shortest_body(p, &q, {"start node _key condition", "end node _key condition"},
                      /*predicates=*/true);
  if (p.eat_keyword(Keyword::Order)) {
    p.expect_keyword(Keyword::By, "BY");
    q.order_key = parse_order_key(p);
    q.ascending = parse_sort_direction(p);
  }
  if (p.eat_keyword(Keyword::Limit)) q.limit = p.parse_uint();
  // Has to wait until here, because the items were read before the bracket named the path
  // variable.
  if (q.path_var) check_path_var_items(q.items, *q.path_var);
  return q;
}

}  // namespace quvelon
