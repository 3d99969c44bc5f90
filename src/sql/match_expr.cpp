/*
 * Turns the select list of a MATCH query into expression trees in one forward pass, and answers
 * whether a finished tree refers to a given variable. The parser's cursor is the shared state: a
 * routine starts on the first token of its construct and leaves the cursor just past the last one.
 * parse_projection_expr picks a branch from the first token, and the arithmetic and string parsers
 * below it recurse through parentheses and function arguments. The mention checks work on built
 * trees alone and need no parser.
 */
#include "sql/match_expr.h"

#include "sql/arith_chain.h"
#include "sql/literal.h"

namespace quvelon {

namespace {

constexpr std::string_view kItemExpected =
    "field expression or aggregate function (SUM, AVG, MIN, MAX, COUNT, PATH_*, CASE, NOW, "
    "AGE_DAYS, AGE_HOURS, JSON_ARRAY_LENGTH)";

// Expects an upper-cased name. A name added here also needs a branch in parse_string_function,
// which builds a Coalesce for whatever it does not recognise.
bool is_string_function(std::string_view u) {
  return u == "LOWER" || u == "CONCAT" || u == "COALESCE" || u == "CONCAT_WS";
}

// Lets through anything that starts with PATH_, known or not, so PATH_FOO(a.x) is read as a call
// and then refused by name in resolve_field_function.
bool is_field_function(std::string_view u) {
  return (u.size() >= 5 && u.starts_with("PATH_")) || u == "AGE_DAYS" || u == "AGE_HOURS" ||
         u == "JSON_ARRAY_LENGTH";
}

// Names are not made unique: SUM(a.x), SUM(a.y) yields two items called "sum" unless AS is given.
// COUNT with and without DISTINCT share "count".
std::string default_alias(const MatchExpr& e) {
  switch (e.kind()) {
    case MatchExprKind::Field: {
      const auto& f = std::get<match_expr::Field>(e);
      // "*" is the marker for a variable without a field, so a projected `a` is named "a" and
      // `a.x` is named "a.x".
      return f.field == "*" ? f.var : f.var + "." + f.field;
    }
    case MatchExprKind::Var: return std::get<match_expr::Var>(e).var;
    case MatchExprKind::CountDistinct:
    case MatchExprKind::Count: return "count";
    case MatchExprKind::Sum: return "sum";
    case MatchExprKind::Avg: return "avg";
    case MatchExprKind::Min: return "min";
    case MatchExprKind::Max: return "max";
    case MatchExprKind::PathAvg: return "path_avg";
    case MatchExprKind::PathSum: return "path_sum";
    case MatchExprKind::PathMin: return "path_min";
    case MatchExprKind::PathMax: return "path_max";
    case MatchExprKind::PathProduct: return "path_product";
    case MatchExprKind::PathFirst: return "path_first";
    case MatchExprKind::PathLast: return "path_last";
    case MatchExprKind::Case: return "case";
    case MatchExprKind::AgeDays: return "age_days";
    case MatchExprKind::AgeHours: return "age_hours";
    case MatchExprKind::Now: return "now";
    case MatchExprKind::JsonArrayLength: return "json_array_length";
    case MatchExprKind::PathFn:
      switch (std::get<match_expr::PathFn>(e).func) {
        case PathFnKind::Length: return "length";
        case PathFnKind::Nodes: return "nodes";
        case PathFnKind::Relationships: return "relationships";
      }
      // Reached only if func holds none of the listed values; the inner switch returns for each of
      // them.
      return "length";
    case MatchExprKind::Str: return "text";
  }
  return "";
}

// v or v.f (field "*" without a dot).
std::pair<std::string, std::string> var_and_optional_field(Parser& p) {
  std::string var = p.expect_ident();
  if (!p.eat(TokenKind::Dot)) return {std::move(var), "*"};
  return {std::move(var), p.expect_ident()};
}

// The name is resolved only after the closing parenthesis, so a malformed argument is reported
// before an unknown PATH_ name. The field is mandatory here, unlike in COUNT.
MatchExpr parse_field_function(Parser& p) {
  std::string name = ascii_upper(p.expect_ident());
  p.expect_lparen();
  std::string var = p.expect_ident();
  p.expect_dot();
  std::string field = p.expect_ident();
  p.expect_rparen();
  return resolve_field_function(name, std::move(var), std::move(field));
}

// WHEN and ELSE are taken in whatever order they come until END. Branches keep their written
// order, and a later ELSE replaces the value of an earlier one.
MatchExpr parse_case(Parser& p) {
  p.advance();  // CASE
  PlainCase c;
  while (true) {
    if (p.eat_keyword(Keyword::When)) {
      CaseBranch b;
      b.cond.var = p.expect_ident();
      p.expect_dot();
      b.cond.field = p.expect_ident();
      b.cond.op = p.parse_comparison_op();
      b.cond.val = parse_literal(p);
      p.expect_keyword(Keyword::Then, "THEN");
      b.then = parse_literal(p);
      c.branches.push_back(std::move(b));
    } else if (p.eat_keyword(Keyword::Else)) {
      c.else_val = parse_literal(p);
    } else {
      p.expect_keyword(Keyword::End, "END");
      break;
    }
  }
  return match_expr::Case{std::move(c)};
}

// Tells four forms apart by what follows the name: `a` becomes Field with "*", `a.*` becomes Var,
// `a.x` becomes Field, and `a.x || ...` becomes a Str holding a Concat.
MatchExpr parse_variable_reference(Parser& p) {
  std::string var = p.expect_ident();
  if (!p.eat(TokenKind::Dot)) return match_expr::Field{std::move(var), "*"};
  if (p.eat(TokenKind::Star)) return match_expr::Var{std::move(var)};
  std::string field = p.expect_ident();
  // A lone field must leave here as a Field; wrapped in a Str it would lose its default name "a.x"
  // and be called "text".
  if (!p.at(TokenKind::Concat)) return match_expr::Field{std::move(var), std::move(field)};
  str_expr::Concat cat;
  // The first operand is already consumed, so it is put in by hand and the loop reads the rest.
  // `a.x || '-' || b.y` gives one flat Concat of three parts, not nested pairs.
  cat.parts.push_back(str_expr::Field{std::move(var), std::move(field)});
  while (p.eat(TokenKind::Concat)) cat.parts.push_back(parse_string_expr(p));
  return match_expr::Str{StrExpr(std::move(cat))};
}

bool any_tree_mentions(const std::vector<StrExpr>& parts, std::string_view name) noexcept {
  for (const StrExpr& s : parts)
    if (expr_tree_mentions_name(s, name)) return true;
  return false;
}

}  // namespace

// Compares variable names only, never field names or literal text. The last branch relies on the
// remaining node types having `parts`, so a new node type without that member fails to compile
// until it gets its own branch.
bool expr_tree_mentions_name(const StrExpr& e, std::string_view name) noexcept {
  return std::visit(
      [&](const auto& n) -> bool {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, str_expr::Field>) return n.var == name;
        else if constexpr (std::is_same_v<T, str_expr::Lit>) return false;
        else if constexpr (std::is_same_v<T, str_expr::Lower>)
          return expr_tree_mentions_name(*n.arg, name);
        else return any_tree_mentions(n.parts, name);
      },
      static_cast<const StrExprVariant&>(e));
}

// Descends both sides of an operator node and stops at the first match. Numbers, including those
// bound from parameters, mention nothing.
bool arith_mentions_var(const ArithExpr& e, std::string_view name) noexcept {
  return std::visit(
      [&](const auto& n) -> bool {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, arith::Num>) return false;
        else if constexpr (std::is_same_v<T, arith::Field>) return n.var == name;
        else return arith_mentions_var(*n.left, name) || arith_mentions_var(*n.right, name);
      },
      static_cast<const ArithVariant&>(e));
}

bool expr_mentions_var(const MatchExpr& expr, std::string_view name) noexcept {
  return std::visit(
      [&](const auto& n) -> bool {
        using T = std::decay_t<decltype(n)>;
        // These two carry no variable, so they must be set apart from the final branch, which
        // reads `n.var`.
        if constexpr (std::is_same_v<T, match_expr::Count> || std::is_same_v<T, match_expr::Now>)
          return false;
        else if constexpr (std::is_same_v<T, match_expr::Sum> ||
                           std::is_same_v<T, match_expr::Avg> ||
                           std::is_same_v<T, match_expr::Min> ||
                           std::is_same_v<T, match_expr::Max>)
          return arith_mentions_var(n.arg, name);
        else if constexpr (std::is_same_v<T, match_expr::Case>) {
          // Only the conditions can name a variable, since THEN and ELSE values are parsed as
          // literals.
          for (const CaseBranch& b : n.c.branches)
            if (b.cond.var == name) return true;
          return false;
        } else if constexpr (std::is_same_v<T, match_expr::Str>)
          return expr_tree_mentions_name(n.expr, name);
        else
          return n.var == name;
      },
      static_cast<const MatchExprVariant&>(expr));
}

// Matches exact upper case, so callers convert the name first.
MatchExpr resolve_field_function(std::string_view u, std::string var, std::string field) {
  if (u == "PATH_AVG") return match_expr::PathAvg{std::move(var), std::move(field)};
  if (u == "PATH_SUM") return match_expr::PathSum{std::move(var), std::move(field)};
  if (u == "PATH_MIN") return match_expr::PathMin{std::move(var), std::move(field)};
  if (u == "PATH_MAX") return match_expr::PathMax{std::move(var), std::move(field)};
  if (u == "PATH_PRODUCT") return match_expr::PathProduct{std::move(var), std::move(field)};
  if (u == "PATH_FIRST") return match_expr::PathFirst{std::move(var), std::move(field)};
  if (u == "PATH_LAST") return match_expr::PathLast{std::move(var), std::move(field)};
  if (u == "AGE_DAYS") return match_expr::AgeDays{std::move(var), std::move(field)};
  if (u == "AGE_HOURS") return match_expr::AgeHours{std::move(var), std::move(field)};
  if (u == "JSON_ARRAY_LENGTH")
    return match_expr::JsonArrayLength{std::move(var), std::move(field)};
  throw EngineError::expected("known PATH_* or time function", u);
}

// At least one item is required, and a comma commits to another, so an empty list or a trailing
// comma is refused by parse_projection_expr.
std::vector<MatchItem> parse_select_list(Parser& p) {
  std::vector<MatchItem> items;
  items.push_back(parse_projection_expr(p));
  while (p.eat(TokenKind::Comma)) items.push_back(parse_projection_expr(p));
  return items;
}

MatchItem parse_projection_expr(Parser& p) {
  // Count is the starting value and also the result for COUNT(*), which assigns nothing further.
  MatchExpr e = match_expr::Count{};
  const Token& t = p.peek();
  if (t.kind == TokenKind::Kw) {
    switch (t.kw) {
      case Keyword::Sum:
      case Keyword::Avg:
      case Keyword::Min:
      case Keyword::Max: {
        // Copied before the cursor moves, because the choice of aggregate is made only after its
        // argument has been read.
        Keyword kw = t.kw;
        p.advance();
        p.expect_lparen();
        ArithExpr a = parse_arith_expr(p);
        p.expect_rparen();
        if (kw == Keyword::Sum) e = match_expr::Sum{std::move(a)};
        else if (kw == Keyword::Avg) e = match_expr::Avg{std::move(a)};
        else if (kw == Keyword::Min) e = match_expr::Min{std::move(a)};
        else e = match_expr::Max{std::move(a)};
        break;
      }
      case Keyword::Count: {
        p.advance();
        p.expect_lparen();
        bool distinct = p.eat_keyword(Keyword::Distinct);
        if (!p.eat(TokenKind::Star)) {
          auto [var, field] = var_and_optional_field(p);
          // Without DISTINCT the name is read but not kept: `e` stays the plain Count, which is
          // why expr_mentions_var answers false for it.
          if (distinct) e = match_expr::CountDistinct{std::move(var), std::move(field)};
        }
        p.expect_rparen();
        break;
      }
      case Keyword::Case:
        e = parse_case(p);
        break;
      default:
        p.fail_expected_token(kItemExpected);
    }
  } else if (t.kind == TokenKind::Ident) {
    // Matching uses the upper-cased copy, while the error for an unknown function quotes the name
    // as written.
    std::string u = ascii_upper(t.text);
    if (is_field_function(u)) {
      e = parse_field_function(p);
    } else if (u == "NOW") {
      p.advance();
      p.expect_lparen();
      p.expect_rparen();
      e = match_expr::Now{};
    } else if (u == "LENGTH" || u == "NODES" || u == "RELATIONSHIPS") {
      p.advance();
      p.expect_lparen();
      match_expr::PathFn f;
      f.func = u == "LENGTH" ? PathFnKind::Length
               : u == "NODES" ? PathFnKind::Nodes
                              : PathFnKind::Relationships;
      f.var = p.expect_ident();
      p.expect_rparen();
      e = std::move(f);
    } else if (is_string_function(u)) {
      p.advance();
      e = match_expr::Str{parse_string_function(p, u)};
    } else if (p.peek_at(1).is(TokenKind::LParen)) {
      // Read as a variable, the name would leave its "(" to fail the list with a
      // message about FROM.
      throw EngineError::invalid_value(
          "unknown function `" + t.text + "` in a MATCH projection; known: COUNT, SUM, AVG, MIN, "
          "MAX, PATH_SUM, PATH_AVG, PATH_MIN, PATH_MAX, CASE, NOW, AGE_DAYS, AGE_HOURS, "
          "JSON_ARRAY_LENGTH, LENGTH, NODES, RELATIONSHIPS, LOWER, CONCAT, CONCAT_WS and COALESCE");
    } else {
      e = parse_variable_reference(p);
    }
  } else {
    p.fail_expected_token(kItemExpected);
  }
  // The default name is derived from `e`, so this must come before the move into the item.
  std::string alias = p.eat_keyword(Keyword::As) ? p.expect_ident() : default_alias(e);
  return MatchItem{std::move(e), std::move(alias)};
}

// Parentheses lead from parse_arith_operand back here, which is how a grouped expression becomes a
// single operand.
ArithExpr parse_arith_expr(Parser& p) {
  return parse_sum(p, Nesting::PerOperator, parse_arith_operand,
                   arith_node<ArithExpr, arith::Add, arith::Sub, arith::Mul, arith::Div>);
}

ArithExpr parse_arith_operand(Parser& p) {
  const Token& t = p.peek();
  switch (t.kind) {
    // Keywords are passed on as well, leaving it to expect_ident whether one may serve as a
    // variable name.
    case TokenKind::Kw:
    case TokenKind::Ident: {
      auto [var, field] = var_and_optional_field(p);
      return arith::Field{std::move(var), std::move(field)};
    }
    case TokenKind::Num: {
      double x = t.num;
      p.advance();
      return arith::Num{x};
    }
    case TokenKind::LParen:
      return parse_parenthesized(p, [](Parser& q) { return parse_arith_expr(q); });
    case TokenKind::Param: {
      uint64_t n = t.param;
      p.advance();
      // The parameter's value is placed in the tree as a constant, so the parsed expression holds
      // for this set of parameters only. Converting to a double is not enough: the value must also
      // be of number kind.
      auto x = p.param(n).to_f64();
      if (!x || !p.param(n).is_number()) throw EngineError::param_type(n, "number");
      return arith::Num{*x};
    }
    default:
      p.fail_expected_token("number, var.field, or (expr)");
  }
}

// Reads one operand and leaves any following `||` to the caller.
StrExpr parse_string_expr(Parser& p) {
  const Token& t = p.peek();
  if (t.is(TokenKind::Str)) return str_expr::Lit{p.advance_token().text};
  if (t.is(TokenKind::Ident)) {
    std::string name = p.advance_token().text;
    std::string u = ascii_upper(name);
    // A function name counts as one only before "(", so a variable called lower still works here,
    // as in `a.x || lower.y`.
    if (p.at(TokenKind::LParen) && is_string_function(u)) return parse_string_function(p, u);
    if (p.eat(TokenKind::Dot)) return str_expr::Field{std::move(name), p.expect_ident()};
    throw EngineError::expected("var.field or a string function", name);
  }
  p.fail_expected_token("string expression (var.field, 'literal', concat_ws, lower, coalesce)");
}

// A single operand is returned unwrapped: LOWER(a.x) holds the Field itself, and a Concat appears
// only when `||` is present.
StrExpr parse_string_concat(Parser& p) {
  StrExpr first = parse_string_expr(p);
  if (!p.at(TokenKind::Concat)) return first;
  str_expr::Concat cat;
  cat.parts.push_back(std::move(first));
  while (p.eat(TokenKind::Concat)) cat.parts.push_back(parse_string_expr(p));
  return cat;
}

// Arguments may hold further calls: LOWER(CONCAT(a.x, 'b')) enters this function twice, and the
// guard of the outer call lasts until it returns.
StrExpr parse_string_function(Parser& p, std::string_view u) {
  // Function calls nest through their arguments.
  auto guard = p.nest();
  p.expect_lparen();
  StrExpr out = str_expr::Lit{};
  if (u == "LOWER") {
    out = str_expr::Lower{parse_string_concat(p)};
  } else if (u == "CONCAT_WS") {
    str_expr::ConcatWs ws;
    // The separator must be a written string, not a field or an expression. The parts after it are
    // optional, so CONCAT_WS(',') gives an empty part list.
    ws.sep = p.parse_string_literal();
    while (p.eat(TokenKind::Comma)) ws.parts.push_back(parse_string_concat(p));
    out = std::move(ws);
  } else {
    // CONCAT and COALESCE need at least one argument, as the first is read before looking for a
    // comma.
    std::vector<StrExpr> parts;
    parts.push_back(parse_string_concat(p));
    while (p.eat(TokenKind::Comma)) parts.push_back(parse_string_concat(p));
    if (u == "CONCAT") out = str_expr::Concat{std::move(parts)};
    else out = str_expr::Coalesce{std::move(parts)};
  }
  p.expect_rparen();
  return out;
}

}  // namespace quvelon
