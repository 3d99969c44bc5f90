/*
 * Reads constants, vectors, JSON paths and aggregate calls from the parser's cursor and turns them
 * into JSON values, floats or key texts. `parse_literal` is the general entry: it handles the two
 * named functions first, hands bracketed lists to `parse_number_array` and settles the rest by
 * token kind. Vectors go through the same list reader, or through `vector_from_param` when they
 * are bound. What a reader needs from the current token is copied before the cursor moves on.
 */
#include "sql/literal.h"

#include <chrono>
#include <cmath>

#include "plan/projection_key.h"

namespace quvelon {

namespace {

// Only an identifier can match, so the quoted string 'now' stays plain text. The comparison
// ignores case.
bool ident_upper_is(const Token& t, std::string_view upper) {
  return t.is(TokenKind::Ident) && unicode_upper(t.text) == upper;
}

// Milliseconds since the Unix epoch. The clock is read while parsing, so two NOW() calls in one
// statement may give different values.
int64_t now_unix_millis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Entered with the cursor on the function name. The text must parse as a JSON object with a "type"
// and either "coordinates" or, as in a geometry collection, "geometries". Only the presence of
// these keys is tested, not their values.
JsonValue parse_geojson_call(Parser& p) {
  p.advance();
  p.expect_lparen();
  std::string text = p.parse_string_literal();
  p.expect_rparen();
  JsonValue v;
  try {
    v = json::parse(text);
  } catch (const JsonError& e) {
    throw geojson_invalid_json(e);
  }
  if (!v.is_object() || !v.contains("type") ||
      (!v.contains("coordinates") && !v.contains("geometries")))
    throw EngineError::invalid_value(
        "ST_GeomFromGeoJSON: not a valid GeoJSON geometry (must have \"type\" and "
        "\"coordinates\" or \"geometries\")");
  return v;
}

}  // namespace

EngineError geojson_invalid_json(const JsonError& e) {
  return EngineError::invalid_value(std::string("ST_GeomFromGeoJSON: invalid JSON: ") + e.what());
}

JsonValue parse_literal(Parser& p, LiteralOrigin* origin) {
  // Set before anything can return, so that only the bound-parameter case has to change it.
  if (origin) *origin = LiteralOrigin::Text;
  const Token& t = p.peek();
  if (ident_upper_is(t, "NOW")) {
    p.advance();
    p.expect_lparen();
    p.expect_rparen();
    return JsonValue(static_cast<long long>(now_unix_millis()));
  }
  if (ident_upper_is(t, "ST_GEOMFROMGEOJSON")) return parse_geojson_call(p);
  if (t.is(TokenKind::LBracket)) {
    // Elements pass through f32, so 0.1 comes back as the nearest float widened to a double, about
    // 0.100000001. JSON has no infinity, so an element that is not finite becomes null.
    std::vector<float> xs = parse_number_array(p);
    json::Array arr;
    arr.reserve(xs.size());
    for (float x : xs) {
      if (std::isfinite(x)) arr.emplace_back(static_cast<double>(x));
      else arr.emplace_back(nullptr);
    }
    return JsonValue(std::move(arr));
  }
  switch (t.kind) {
    case TokenKind::Kw: {
      Keyword k = t.kw;
      if (k == Keyword::Null || k == Keyword::True || k == Keyword::False) {
        p.advance();
        if (k == Keyword::Null) return JsonValue(nullptr);
        return JsonValue(k == Keyword::True);
      }
      break;
    }
    case TokenKind::Str: {
      JsonValue v(t.text);
      p.advance();
      return v;
    }
    case TokenKind::Num: {
      double x = t.num;
      p.advance();
      // The lexer yields infinity for digits beyond the range of a double, which a JSON number
      // cannot hold.
      if (!std::isfinite(x)) throw EngineError::invalid_number(format_f64_plain(x));
      return JsonValue(x);
    }
    case TokenKind::Param: {
      uint64_t n = t.param;
      p.advance();
      if (origin) *origin = LiteralOrigin::Param;
      return p.param(n);
    }
    case TokenKind::Eof:
      throw EngineError::unexpected_end("value");
    default:
      break;
  }
  // The token's text is taken before `advance`, since `t` refers to the token under the cursor.
  std::string found = fmt_token(t);
  p.advance();
  throw EngineError::expected("value", found);
}

// Commas are skipped wherever they stand, so [1 2], [1,2] and [1,,2] read the same, and [] gives
// an empty vector. The lexer makes "-3" a single number, so the `Dash` case is only for a detached
// sign: "- 3" gives -3 and "- -3" gives 3.
std::vector<float> parse_number_array(Parser& p) {
  p.expect_lbracket();
  std::vector<float> out;
  while (true) {
    const Token& t = p.peek();
    switch (t.kind) {
      case TokenKind::Num:
        out.push_back(f64_to_f32(t.num));
        p.advance();
        break;
      case TokenKind::Comma:
        p.advance();
        break;
      case TokenKind::Dash: {
        p.advance();
        const Token& n = p.peek();
        if (!n.is(TokenKind::Num)) {
          std::string found = fmt_token(n);
          p.advance();
          throw EngineError::expected("number after -", found);
        }
        out.push_back(f64_to_f32(-n.num));
        p.advance();
        break;
      }
      case TokenKind::RBracket:
        p.advance();
        return out;
      default:
        p.fail_expected_token("number or ]");
    }
  }
}

// One element without an f64 value rejects the whole array. An empty array gives an empty vector,
// not nullopt.
std::optional<std::vector<float>> vector_from_param(const JsonValue& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<float> out;
  out.reserve(v.as_array().size());
  for (const JsonValue& e : v.as_array()) {
    auto x = e.to_f64();
    if (!x) return std::nullopt;
    out.push_back(f64_to_f32(*x));
  }
  return out;
}

std::vector<float> parse_vector_literal(Parser& p) {
  if (!p.at(TokenKind::Param)) return parse_number_array(p);
  // Kept from before the advance, because both the lookup and the error need the index.
  uint64_t n = p.peek().param;
  p.advance();
  auto out = vector_from_param(p.param(n));
  if (!out) throw EngineError::param_type(n, "array of numbers");
  return std::move(*out);
}

std::string parse_path_segment(Parser& p) {
  const Token& t = p.peek();
  if (t.is(TokenKind::Ident) || t.is(TokenKind::Str)) {
    std::string s = t.text;
    p.advance();
    return s;
  }
  if (t.is(TokenKind::Kw)) {
    std::string s(keyword_text(t.kw));
    p.advance();
    return s;
  }
  return {};
}

// Only a plain field has its name checked here. For data->'a'->>'b' the parts are data, a and b
// with `as_text` set. A step with no usable segment, as in data->5, adds an empty part and leaves
// the 5 to the caller.
std::string parse_json_path(Parser& p, std::string base) {
  if (!p.at(TokenKind::Arrow) && !p.at(TokenKind::LongArrow)) {
    check_field_name(base);
    return base;
  }
  std::vector<std::string> parts;
  parts.push_back(std::move(base));
  bool as_text = false;
  while (true) {
    if (p.eat(TokenKind::Arrow)) {
      parts.push_back(parse_path_segment(p));
    } else if (p.eat(TokenKind::LongArrow)) {
      parts.push_back(parse_path_segment(p));
      as_text = true;
      break;
    } else {
      break;
    }
  }
  return json_path_key(as_text, parts);
}

bool is_aggregate_name(std::string_view n) {
  return n == "SUM" || n == "AVG" || n == "MIN" || n == "MAX" || n == "COUNT";
}

std::string parse_aggregate_call(Parser& p, std::string_view upper) {
  p.advance();  // (
  std::string name(upper);
  std::string arg;
  if (upper == "COUNT" && p.eat(TokenKind::Star)) {
    arg = "*";
  } else if (upper == "COUNT" && p.eat_keyword(Keyword::Distinct)) {
    // The distinct count gets a name of its own, so that its key differs from that of COUNT over
    // the same field.
    name = "COUNTD";
    arg = p.expect_ident();
  } else {
    arg = p.expect_ident();
  }
  p.expect_rparen();
  return agg_key(name, arg);
}

}  // namespace quvelon
