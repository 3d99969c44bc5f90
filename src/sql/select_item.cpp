/*
 * Turns one item of a SELECT list into a projection key string or a score column.
 * parse_select_expr tries CASE first, then drops a table qualifier and reads a name. If a "("
 * follows, it picks between the score functions, the two ST_ conversions and the function table;
 * otherwise the name starts a field or JSON path. Each branch that yields a Key runs alias_step
 * last, so the alias wraps the finished key. The Parser cursor is the only shared state, and each
 * helper relies on its caller having left it on the right token.
 */
#include "sql/select_item.h"

#include <cmath>

#include "plan/case_cond.h"
#include "plan/plan_json.h"
#include "plan/projection_key.h"
#include "sql/literal.h"
#include "sql/score.h"

namespace quvelon {

namespace {

// AS alias, if written, wraps `key`.
std::string alias_step(Parser& p, std::string key) {
  if (!p.eat_keyword(Keyword::As)) return key;
  std::string alias = p.expect_ident();
  return alias_key(alias, key);
}

// Runs with CASE already consumed and loops until END, keeping the WHEN branches in written order.
// For example, WHEN f = 1 THEN 'a' ELSE 'b' END gives one branch (field f, value 1, result 'a')
// and else_val 'b', all folded into a single key.
std::string parse_case_item(Parser& p) {
  PlainCase spec;
  while (true) {
    if (p.eat_keyword(Keyword::When)) {
      CaseBranch b;
      b.cond.field = p.expect_ident();
      b.cond.op = p.parse_comparison_op();
      b.cond.val = parse_literal(p);
      p.expect_keyword(Keyword::Then, "THEN");
      b.then = parse_literal(p);
      spec.branches.push_back(std::move(b));
    } else if (p.eat_keyword(Keyword::Else)) {
      spec.else_val = parse_literal(p);
    } else {
      p.expect_keyword(Keyword::End, "END");
      break;
    }
  }
  // CASE END and CASE ELSE 1 END both get here with no branch and are refused.
  if (spec.branches.empty())
    throw EngineError::invalid_value("CASE requires at least one WHEN branch");
  return case_projection_key(spec);
}

// These names share one call shape, a single field argument. The comparison is exact, so the
// caller must pass the name upper-cased. A name added here should also go into kFunctionList,
// which the error message shows.
bool is_field_function(std::string_view n) {
  return n == "LEN" || n == "LENGTH" || n == "TRIM" || n == "LTRIM" || n == "RTRIM" ||
         n == "LOWER" || n == "UPPER" || n == "DAY" || n == "DOW" || n == "MONTH" ||
         n == "YEAR" || n == "HOUR" || n == "MINUTE" || n == "SECOND" || n == "QUARTER" ||
         n == "AGE_DAYS" || n == "AGE_HOURS" || n == "JSON_ARRAY_LENGTH";
}

// The names a SELECT item may call, for the message about one it may not.
constexpr std::string_view kFunctionList =
    "COUNT, SUM, AVG, MIN, MAX, LEN, LENGTH, TRIM, LTRIM, RTRIM, LOWER, UPPER, DAY, DOW, "
    "MONTH, YEAR, HOUR, MINUTE, SECOND, QUARTER, AGE_DAYS, AGE_HOURS, JSON_ARRAY_LENGTH, NOW, "
    "UUIDV4, UUIDV5, CONCAT, REPLACE, SUBSTRING, DATE_TRUNC, CASE, the score functions (BM25, "
    "BM25_NORM, SEARCH_SCORE, VECTOR_COSINE, VECTOR_L2, VECTOR_DOT, VECTOR_L1, ST_DISTANCE), "
    "ST_CENTROID and ST_ASGEOJSON";

// The function table; `upper` is the name, the "(" is current. False when the
// name is not a function of the table (nothing consumed). Every function
// column may take an alias.
bool parse_function_item(Parser& p, const std::string& upper, std::string* key) {
  // The "(" is left current for parse_aggregate_call; the branches below step over it themselves.
  if (is_aggregate_name(upper)) {
    *key = alias_step(p, parse_aggregate_call(p, upper));
    return true;
  }
  if (is_field_function(upper)) {
    p.advance();
    std::string field = p.expect_ident();
    p.expect_rparen();
    *key = alias_step(p, func_key(upper, {field}));
    return true;
  }
  if (upper == "NOW") {
    p.advance();
    p.expect_rparen();
    *key = alias_step(p, func_key("NOW", {""}));
    return true;
  }
  if (upper == "UUIDV4") {
    p.advance();
    p.expect_rparen();
    *key = alias_step(p, func_key("UUIDV4", {""}));
    return true;
  }
  // Both arguments are string literals, whereas CONCAT and REPLACE take a column first.
  if (upper == "UUIDV5") {
    p.advance();
    std::string ns = p.parse_string_literal();
    p.expect_comma();
    std::string name = p.parse_string_literal();
    p.expect_rparen();
    *key = alias_step(p, func_key("UUIDV5", {ns, name}));
    return true;
  }
  if (upper == "CONCAT") {
    p.advance();
    std::string field = p.expect_ident();
    p.expect_comma();
    std::string text = p.parse_string_literal();
    p.expect_rparen();
    *key = alias_step(p, func_key("CONCAT", {field, text}));
    return true;
  }
  if (upper == "REPLACE") {
    p.advance();
    std::string field = p.expect_ident();
    p.expect_comma();
    std::string from = p.parse_string_literal();
    p.expect_comma();
    std::string to = p.parse_string_literal();
    p.expect_rparen();
    *key = alias_step(p, func_key("REPLACE", {field, from, to}));
    return true;
  }
  if (upper == "SUBSTRING") {
    p.advance();
    std::string field = p.expect_ident();
    p.expect_comma();
    double start = p.parse_number_or_param();
    p.expect_comma();
    double len = p.parse_number_or_param();
    p.expect_rparen();
    // The isfinite tests are needed because NaN compares false with every bound and would pass the
    // range checks. Only the length has an upper limit here.
    if (!std::isfinite(start) || start < 0 || !std::isfinite(len) || len < 0 ||
        len > kMaxSubstringLength)
      throw EngineError::invalid_value(
          "SUBSTRING start/length must be finite, non-negative, and bounded");
    // Start and length travel as one key argument joined by "_": SUBSTRING(x, 2, 5) gives the
    // arguments "x" and "2_5".
    std::string range = std::to_string(f64_to_u64_saturating(start)) + "_" +
                        std::to_string(f64_to_u64_saturating(len));
    *key = alias_step(p, func_key("SUBSTRING", {field, range}));
    return true;
  }
  // The unit comes before the field, both in the call and in the key, and its value is not checked
  // here.
  if (upper == "DATE_TRUNC") {
    p.advance();
    std::string unit = p.parse_string_literal();
    p.expect_comma();
    std::string field = p.expect_ident();
    p.expect_rparen();
    *key = alias_step(p, func_key("DATE_TRUNC", {unit, field}));
    return true;
  }
  return false;
}

}  // namespace

SelectItem parse_select_expr(Parser& p) {
  if (p.eat_keyword(Keyword::Case)) return select_item::Key{alias_step(p, parse_case_item(p))};
  // Looks three tokens ahead so that a qualifier is dropped only when a name follows the dot:
  // t.name is read as name. The qualifier is not compared with any table.
  if (p.at(TokenKind::Ident) && p.peek_at(1).is(TokenKind::Dot) &&
      (p.peek_at(2).is(TokenKind::Ident) || p.peek_at(2).is(TokenKind::Str))) {
    p.advance();
    p.advance();
  }
  // Taken after the qualifier is dropped, so a rewind lands on the function name and not on "t.".
  const size_t name_pos = p.pos();
  std::string name = p.expect_ident();
  if (p.at(TokenKind::LParen)) {
    std::string upper = unicode_upper(name);
    if (is_score_function(upper)) {
      // parse_score_expr reads the function name itself, so the cursor goes back to it.
      p.set_pos(name_pos);
      ScoreExpr e = parse_score_expr(p);
      if (p.eat_keyword(Keyword::As)) {
        std::string alias = p.expect_ident();
        return select_item::Score{std::move(alias), std::move(e)};
      }
      // Without an alias only an expression that is a Bm25 as a whole is accepted; any other score
      // form is refused below.
      if (auto* bm = std::get_if<score::Bm25>(&e))
        return select_item::Bm25{std::move(bm->field), std::move(bm->query)};
      throw EngineError::invalid_value("score expression in SELECT requires AS alias");
    }
    if (upper == "ST_CENTROID" || upper == "ST_ASGEOJSON") {
      p.advance();
      std::string field = p.expect_ident();
      p.expect_rparen();
      const std::string_view prefix = upper == "ST_CENTROID" ? kStCentroidPrefix : kStAsGeoJsonPrefix;
      return select_item::Key{alias_step(p, std::string(prefix) + field)};
    }
    std::string key;
    if (parse_function_item(p, upper, &key)) return select_item::Key{std::move(key)};
    // Read as a field, the name would leave its "(" to fail the list with a
    // message about FROM.
    throw EngineError::invalid_value("unknown function `" + name + "` in the SELECT list; known: " +
                                       std::string(kFunctionList));
  }
  return select_item::Key{alias_step(p, parse_json_path(p, std::move(name)))};
}

}  // namespace quvelon
