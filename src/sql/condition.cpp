/*
 * Reads SQL filter conditions from the parser's tokens into a tree of `Cond` values, then turns
 * that tree into pipeline steps. parse_where splits the text at OR, parse_and_conditions at AND,
 * and parse_condition reads one condition, going back to parse_where for parentheses. Function
 * calls that yield a value, such as YEAR(...), become a key string that takes the place of a field
 * name, so parse_comparison handles them like plain fields. compile_cond runs afterwards on each
 * finished condition and recurses through NOT and OR. Malformed or oversized input is reported by
 * throwing, so no partial tree is returned.
 */
#include "sql/condition.h"

#include <cassert>
#include <cmath>

#include "util/io_error.h"
#include "plan/projection_key.h"
#include "sql/literal.h"
#include "sql/spatial.h"

namespace quvelon {

namespace {

constexpr std::string_view kComparisonOps =
    "comparison operator (=, !=, <>, >, <, >=, <=, BETWEEN, IN, NOT IN, LIKE, ILIKE)";

// The operator's spelling for error messages; the final return covers a value outside the enum.
std::string_view cond_op_text(CondOp op) {
  switch (op) {
    case CondOp::Eq: return "=";
    case CondOp::Neq: return "!=";
    case CondOp::Gt: return ">";
    case CondOp::Lt: return "<";
    case CondOp::Gte: return ">=";
    case CondOp::Lte: return "<=";
  }
  return "?";
}

// Equality and inequality are left out because they accept a JSON value of any type, while these
// four need a number.
bool is_range(CondOp op) {
  return op == CondOp::Gt || op == CondOp::Lt || op == CondOp::Gte || op == CondOp::Lte;
}

// The CondOp of a comparison token, if it is one.
bool cond_op_of(const Token& t, CondOp* op) {
  // `*op` is written only when the result is true, so callers must not read it after false.
  switch (t.kind) {
    case TokenKind::Eq: *op = CondOp::Eq; return true;
    case TokenKind::Neq: *op = CondOp::Neq; return true;
    case TokenKind::Gt: *op = CondOp::Gt; return true;
    case TokenKind::Lt: *op = CondOp::Lt; return true;
    case TokenKind::Gte: *op = CondOp::Gte; return true;
    case TokenKind::Lte: *op = CondOp::Lte; return true;
    default: return false;
  }
}

// The match is case-sensitive: callers pass the name already in upper case.
bool is_date_part(std::string_view n) {
  return n == "YEAR" || n == "MONTH" || n == "DAY" || n == "HOUR" || n == "DOW" ||
         n == "MINUTE" || n == "SECOND" || n == "QUARTER";
}

// A value list element for ANY and @>: an array gives its elements, anything
// else itself.
void append_spread(std::vector<JsonValue>& out, JsonValue v) {
  // Only one level is opened: [1, [2, 3]] gives the two values 1 and [2, 3], and an empty array
  // adds nothing.
  if (v.is_array()) {
    for (auto& e : v.as_array()) out.push_back(std::move(e));
  } else {
    out.push_back(std::move(v));
  }
}

// [a, b, ...] with commas skipped; the "[" is current.
std::vector<JsonValue> parse_bracket_values(Parser& p) {
  p.advance();
  std::vector<JsonValue> out;
  // Since commas are merely skipped, [1,,2,] reads as 1 and 2, and [] gives an empty list.
  while (!p.eat(TokenKind::RBracket)) {
    if (p.eat(TokenKind::Comma)) continue;
    out.push_back(parse_literal(p));
  }
  return out;
}

std::vector<JsonValue> parse_in_list(Parser& p) {
  p.expect_lparen();
  std::vector<JsonValue> values;
  // A literal is read before any comma is looked for, so a list that parses has at least one
  // value.
  do {
    values.push_back(parse_literal(p));
    // Refused as soon as the list outgrows the limit, so a huge list never
    // has to be held whole.
    if (values.size() > kMaxInList)
      throw EngineError::invalid_value("IN list too large (> " + std::to_string(kMaxInList) + ")");
  } while (p.eat(TokenKind::Comma));
  p.expect_rparen();
  return values;
}

// The values of ANY(...) and of a CONTAINS list: a parameter (an array bound
// to it gives its elements), a bracketed list, or one literal (its elements
// too when `spread_literal` and it is an array).
std::vector<JsonValue> parse_value_list(Parser& p, bool spread_literal) {
  std::vector<JsonValue> values;
  if (p.at(TokenKind::Param)) {
    // The number is copied before the cursor moves, because peek() then shows the next token.
    uint64_t n = p.peek().param;
    p.advance();
    append_spread(values, p.param(n));
  } else if (p.at(TokenKind::LBracket)) {
    values = parse_bracket_values(p);
  } else if (spread_literal) {
    append_spread(values, parse_literal(p));
  } else {
    values.push_back(parse_literal(p));
  }
  return values;
}

// A list of one value becomes a plain equality: ANY([5]) is the same condition as = 5. An empty
// list stays an In with no values.
Cond parse_any_list(Parser& p, std::string field) {
  p.advance();  // ANY
  p.expect_lparen();
  std::vector<JsonValue> values = parse_value_list(p, true);
  p.expect_rparen();
  if (values.size() == 1) return cond::Cmp{std::move(field), std::move(values[0]), CondOp::Eq};
  return cond::In{std::move(field), std::move(values)};
}

// With false, a value that is neither a parameter nor a bracketed list is kept whole as one
// element.
std::vector<JsonValue> parse_contains_list(Parser& p) { return parse_value_list(p, false); }

Cond parse_aggregate_cmp(Parser& p, std::string_view upper) {
  // The aggregate's key serves as the field name of an ordinary comparison, so the range rule in
  // make_cmp applies to it too.
  std::string key = parse_aggregate_call(p, upper);
  CondOp op;
  if (!cond_op_of(p.peek(), &op))
    p.fail_expected_token("comparison operator after aggregate function");
  p.advance();
  JsonValue value = parse_literal(p);
  return make_cmp(std::move(key), op, std::move(value));
}

Cond parse_search(Parser& p) {
  p.expect_lparen();
  std::string query = p.parse_string_literal();
  // Stays empty when the option is not given, which keeps "not given" distinct from an explicit 0.
  std::optional<uint32_t> typo;
  if (p.eat(TokenKind::Comma)) {
    std::string option = p.expect_ident();
    if (!ascii_iequals(option, "typo")) throw EngineError::expected("typo", option);
    if (!p.at(TokenKind::Eq)) p.fail_expected_token("=> or =");
    p.advance();
    // Accepts both `typo = 2` and `typo => 2`: the arrow arrives as an Eq token followed by Gt.
    p.eat(TokenKind::Gt);
    double x = p.parse_number_or_param();
    uint32_t n = 0;
    // Converting a double outside the target's range is undefined in C++, so the value is clamped
    // first: NaN and negatives give 0, 2.9 gives 2, and anything from 4294967295 up gives
    // 4294967295.
    if (!std::isnan(x)) {
      double t = std::trunc(x);
      n = t <= 0 ? 0 : t >= 4294967295.0 ? 4294967295u : static_cast<uint32_t>(t);
    }
    typo = n;
  }
  p.expect_rparen();
  return cond::Search{std::move(query), typo};
}

}  // namespace

// Refuses a range comparison with a non-number while parsing, which is what compile_cmp counts on
// when it converts the bound to a double.
Cond make_cmp(std::string field, CondOp op, JsonValue value) {
  if (is_range(op) && !value.is_number())
    throw EngineError::invalid_value("`" + field + "` " + std::string(cond_op_text(op)) + " " +
                                     value.dump() + ": a range comparison needs a number");
  return cond::Cmp{std::move(field), std::move(value), op};
}

std::vector<Cond> parse_and_conditions(Parser& p) {
  std::vector<Cond> out;
  out.push_back(parse_condition(p));
  while (p.eat_keyword(Keyword::And)) out.push_back(parse_condition(p));
  return out;
}

// The returned list is joined by AND. Without OR it is the plain chain; with OR it holds one Or
// whose chains are the alternatives. `a AND b OR c` gives a single Or with the chains [a, b] and
// [c], so AND binds tighter.
std::vector<Cond> parse_where(Parser& p) {
  std::vector<Cond> first = parse_and_conditions(p);
  if (!p.at_keyword(Keyword::Or)) return first;
  cond::Or any;
  any.chains.push_back(std::move(first));
  while (p.eat_keyword(Keyword::Or)) any.chains.push_back(parse_and_conditions(p));
  std::vector<Cond> out;
  out.emplace_back(std::move(any));
  return out;
}

Cond parse_condition(Parser& p) {
  if (p.at(TokenKind::LParen)) {
    // The guard is held while the inner conditions are read, so nested parentheses count against
    // the parser's depth bound. That also limits how deep compile_cond recurses later.
    auto guard = p.nest();
    p.advance();
    std::vector<Cond> list = parse_where(p);
    p.expect_rparen();
    // A single condition needs no wrapper. Several joined by AND must become one Cond, so `(a AND
    // b)` turns into an Or with one chain, which lets NOT apply to the whole group.
    if (list.size() == 1) return std::move(list[0]);
    cond::Or group;
    group.chains.push_back(std::move(list));
    return group;
  }
  if (p.at_keyword(Keyword::Not)) {
    auto guard = p.nest();
    p.advance();
    // NOT takes just the next condition: `NOT a AND b` negates a and leaves b to the caller's AND
    // loop.
    return cond::Not{parse_condition(p)};
  }
  std::string name = p.expect_ident();
  // Tested before the function names, so a field that shares its name with a function can still be
  // checked for null.
  if (p.eat_keyword(Keyword::Is)) {
    bool negated = p.eat_keyword(Keyword::Not);
    p.expect_keyword(Keyword::Null, "NULL");
    check_field_name(name);
    return cond::IsNull{std::move(name), negated};
  }
  std::string upper = unicode_upper(name);
  // Aggregate and date part names count as functions only before "(", so `year = 2020` compares a
  // field called year.
  const bool call = p.at(TokenKind::LParen);
  if (call && is_aggregate_name(upper)) return parse_aggregate_cmp(p, upper);
  if (call && is_date_part(upper)) {
    p.advance();
    std::string field = p.expect_ident();
    p.expect_rparen();
    // YEAR(created) > 2020 becomes a comparison on the key of that call, with the same operators
    // as a field has.
    return parse_comparison(p, func_key(upper, {field}));
  }
  if (call && upper == "DATE_TRUNC") {
    p.advance();
    std::string unit = p.parse_string_literal();
    p.expect_comma();
    std::string field = p.expect_ident();
    p.expect_rparen();
    return parse_comparison(p, func_key("DATE_TRUNC", {unit, field}));
  }
  if (upper == "BM25") {
    Cond c = parse_bm25_call(p);
    // The parsed call is unpacked into a filter with its threshold. A bare Bm25Func must not leave
    // this branch, since compile_cond cannot compile one.
    auto& f = std::get<cond::Bm25Func>(c);
    if (!p.at(TokenKind::Gt) && !p.at(TokenKind::Gte))
      p.fail_expected_token("> or >= after BM25(...)");
    p.advance();
    double threshold = p.parse_number_or_param();
    return cond::Bm25Filter{std::move(f.field), std::move(f.query), threshold};
  }
  if (upper == "SEARCH") return parse_search(p);
  if (upper == "VECTOR_NEAR") return parse_vector_near(p);
  if (is_spatial_function(upper)) return parse_spatial_call(p, upper);
  // Read as a field, the name would leave its "(" to fail with a message about
  // comparison operators.
  if (call)
    throw EngineError::invalid_value(
        "function `" + name + "` cannot be used in a condition; conditions call COUNT, SUM, AVG, "
        "MIN, MAX, YEAR, QUARTER, MONTH, DAY, DOW, HOUR, MINUTE, SECOND, DATE_TRUNC, BM25, SEARCH, "
        "VECTOR_NEAR, ST_DWITHIN, ST_DISTANCE, ST_WITHIN, ST_CONTAINS, ST_INTERSECTS, ST_LENGTH, "
        "ST_PERIMETER and ST_AREA");
  return parse_comparison(p, parse_json_path(p, std::move(name)));
}

Cond parse_comparison(Parser& p, std::string field) {
  const Token& t = p.peek();
  CondOp op;
  if (cond_op_of(t, &op)) {
    p.advance();
    // ANY is recognised only after =; after another operator the token goes to parse_literal.
    if (op == CondOp::Eq && p.at_keyword(Keyword::Any)) return parse_any_list(p, std::move(field));
    return make_cmp(std::move(field), op, parse_literal(p));
  }
  if (t.is(TokenKind::Kw)) {
    switch (t.kw) {
      // BETWEEN consumes its own AND, so in `a BETWEEN 1 AND 5 AND b = 2` only the second AND
      // reaches parse_and_conditions. The bounds are kept as written, without checking that low is
      // below high.
      case Keyword::Between: {
        p.advance();
        double low = p.parse_number_or_param();
        p.expect_keyword(Keyword::And, "AND");
        double high = p.parse_number_or_param();
        return cond::Between{std::move(field), low, high};
      }
      case Keyword::In:
        p.advance();
        return cond::In{std::move(field), parse_in_list(p)};
      // After a field, NOT can only begin NOT IN, which is stored as a Not around the In.
      case Keyword::Not: {
        p.advance();
        p.expect_keyword(Keyword::In, "IN");
        return cond::Not{Cond(cond::In{std::move(field), parse_in_list(p)})};
      }
      case Keyword::Like:
      case Keyword::ILike: {
        // `t` refers to the parser's current token, so its keyword is read before advance().
        bool ci = t.kw == Keyword::ILike;
        p.advance();
        return cond::Like{std::move(field), p.parse_string_literal(), ci};
      }
      // Reached for date part keys and JSON paths; a bare name followed by IS was already handled
      // in parse_condition.
      case Keyword::Is: {
        p.advance();
        bool negated = p.eat_keyword(Keyword::Not);
        p.expect_keyword(Keyword::Null, "NULL");
        return cond::IsNull{std::move(field), negated};
      }
      default:
        break;
    }
  }
  if (t.is(TokenKind::ArrayContains)) {
    p.advance();
    return cond::ArrayContains{std::move(field), parse_contains_list(p)};
  }
  if (t.is(TokenKind::Eof)) throw EngineError::unexpected_end("comparison operator");
  p.fail_expected_token(kComparisonOps);
}

Cond parse_vector_near(Parser& p) {
  p.expect_lparen();
  std::string field = p.expect_ident();
  p.expect_comma();
  std::optional<uint64_t> param;
  // Must run before parse_vector_literal consumes the token. Parameter numbers start at 1 and the
  // stored index at 0, so parameter 3 is kept as 2; the test for > 0 prevents unsigned wraparound.
  if (p.at(TokenKind::Param) && p.peek().param > 0) param = p.peek().param - 1;
  std::vector<float> query = parse_vector_literal(p);
  p.expect_comma();
  uint64_t k = p.parse_uint();
  // A k equal to the limit is still accepted.
  if (k > kMaxVectorNearK)
    throw EngineError::invalid_value("VECTOR_NEAR k too large (> " +
                                     std::to_string(kMaxVectorNearK) + ")");
  p.expect_rparen();
  return cond::VectorNear{std::move(field), std::move(query), k, param};
}

Cond parse_bm25_call(Parser& p) {
  p.expect_lparen();
  std::string field = p.expect_ident();
  p.expect_comma();
  std::string query = p.parse_string_literal();
  p.expect_rparen();
  return cond::Bm25Func{std::move(field), std::move(query)};
}

namespace {

Step compile_cmp(cond::Cmp&& c) {
  // Equality and inequality go first because their value may be of any JSON type and is moved on
  // unchanged; only the range operators need the conversion below.
  if (c.op == CondOp::Eq) return step::WhereEq{std::move(c.field), std::move(c.value)};
  if (c.op == CondOp::Neq) return step::WhereNeq{std::move(c.field), std::move(c.value)};
  auto bound = c.value.to_f64();
  assert(bound && "make_cmp lets only numbers into range comparisons");
  // Repeats the check for builds where assert is compiled out, so a missing bound is never
  // dereferenced.
  if (!bound)
    throw EngineError::invalid_value("`" + c.field + "` " + std::string(cond_op_text(c.op)) +
                                     " " + c.value.dump() +
                                     ": a range comparison needs a number");
  switch (c.op) {
    case CondOp::Gt: return step::WhereGt{std::move(c.field), *bound};
    case CondOp::Lt: return step::WhereLt{std::move(c.field), *bound};
    case CondOp::Gte: return step::WhereGte{std::move(c.field), *bound};
    // Only Lte is left here, as Eq and Neq returned above.
    default: return step::WhereLte{std::move(c.field), *bound};
  }
}

// Merges several lambdas into one visitor, so std::visit picks the handler by the type held.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

Step compile_cond(Cond c) {
  // The variant is visited as an rvalue so that the handlers taking a named type with && can bind;
  // on an equal match they win over the generic lambda, which takes the remaining types.
  return std::visit(
      Overloaded{
          [](cond::Cmp&& x) -> Step { return compile_cmp(std::move(x)); },
          // The conditions that are steps already (cond:: aliases of step:: types).
          [](auto&& x) -> Step { return Step(std::forward<decltype(x)>(x)); },
          [](cond::Bm25Func&&) -> Step {
            assert(false && "Bm25Func should not reach compile_cond");
            throw Panic(
                "internal error: entered unreachable code: Bm25Func should not reach "
                "compile_cond");
          },
          [](cond::Bm25Filter&& x) -> Step {
            return step::Bm25Filter{std::move(x.field), std::move(x.query), x.threshold};
          },
          [](cond::Not&& x) -> Step { return step::WhereNot{compile_cond(std::move(*x.inner))}; },
          [](cond::Or&& x) -> Step {
            step::WhereOr out;
            out.branches.reserve(x.chains.size());
            // Each chain becomes its own pipeline with its conditions in written order: the chains
            // [a, b] and [c] give two branches of two steps and one step.
            for (auto& chain : x.chains) {
              Pipeline steps;
              steps.reserve(chain.size());
              for (auto& c : chain) steps.push_back(compile_cond(std::move(c)));
              out.branches.push_back(std::move(steps));
            }
            return out;
          },
          [](cond::Search&& x) -> Step { return step::SearchFilter{std::move(x.query), x.typo}; },
      },
      static_cast<CondVariant&&>(c));
}

}  // namespace quvelon
