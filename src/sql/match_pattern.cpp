/*
 * Turns the tokens of a graph pattern into node and hop records. A chain is read as hop, target
 * node, hop, target node: the hop gives direction, type and range, and the node gives the target's
 * name and collection. Property maps of both become equality conditions tied to variable names, so
 * unnamed targets and unnamed edges with properties get generated names. Each range that is read
 * passes through one clamp and one range check.
 */
#include "sql/match_pattern.h"

#include <cmath>

#include "sql/literal.h"
#include "util/seahash.h"

namespace quvelon {

namespace {

// "{" key ":" literal [","] ... "}"; cursor on "{". `eof_colon_is_end` picks the message
// at Eof where a ":" belongs (node maps say UnexpectedEnd, edge maps Expected).
// `key_param`, when given, is set to the parameter ($n - 1) of the last `_key` entry (reset
// by a `_key` entry written as text).
std::vector<std::pair<std::string, JsonValue>> parse_prop_map(
    Parser& p, bool eof_colon_is_end, std::optional<size_t>* key_param = nullptr) {
  std::vector<std::pair<std::string, JsonValue>> props;
  p.advance();
  while (true) {
    // Tested at the top of each round, so `{}` gives an empty list and a comma before the closing
    // brace is accepted.
    if (p.eat(TokenKind::RBrace)) return props;
    if (p.at_eof()) throw EngineError::unexpected_end("}");
    std::string key = p.expect_ident();
    if (!p.at(TokenKind::Colon)) {
      if (eof_colon_is_end) p.fail_expected(":");
      p.fail_expected_token(":");
    }
    p.advance();
    // Taken before parse_literal moves the cursor off the token. For $3 this holds 2; the test
    // above zero keeps $0 from wrapping around in the unsigned subtraction.
    const std::optional<size_t> param =
        p.at(TokenKind::Param) && p.peek().param > 0 ? std::optional<size_t>(p.peek().param - 1)
                                                     : std::nullopt;
    JsonValue v = parse_literal(p);
    if (key_param != nullptr && key == "_key") *key_param = param;
    props.emplace_back(std::move(key), std::move(v));
    // The comma is optional, so `{a: 1 b: 2}` gives two pairs. Repeated keys stay as separate
    // pairs.
    p.eat(TokenKind::Comma);
  }
}

bool is_number_token(const Parser& p) { return p.at(TokenKind::Num); }

std::string indexed(std::string_view prefix, size_t n) {
  std::string s(prefix);
  s += std::to_string(n);
  return s;
}

}  // namespace

// Both limits are tested before the cast, because converting a double outside the uint32_t range
// is undefined. 5e9 becomes 4294967295, which check_hop_range then refuses as too deep.
uint32_t hop_bound(double x) noexcept {
  if (!(x > 0)) return 0;  // negatives and NaN
  if (x >= 4294967295.0) return 4294967295u;
  return static_cast<uint32_t>(x);
}

void check_hop_range(uint32_t min_hops, uint32_t max_hops) {
  // Depth is tested before order, so 200000..3 is reported as too deep and not as a reversed
  // range.
  if (min_hops > kMaxHopDepth || max_hops > kMaxHopDepth)
    throw EngineError::invalid_value("graph hop depth exceeds the maximum (" +
                                     std::to_string(kMaxHopDepth) + ")");
  if (min_hops > max_hops)
    throw EngineError::invalid_value("graph hop range invalid: min " + std::to_string(min_hops) +
                                     " > max " + std::to_string(max_hops));
}

NodePattern parse_node_pattern(Parser& p) {
  NodePattern n;
  p.expect_lparen();
  if (p.eat(TokenKind::RParen)) return n;
  switch (p.peek().kind) {
    case TokenKind::Ident:
    case TokenKind::Str:
      n.var = p.expect_ident();
      if (p.eat(TokenKind::Colon)) n.collection = p.expect_ident();
      break;
    case TokenKind::Colon:
      p.advance();
      n.collection = p.expect_ident();
      break;
    case TokenKind::Param: {
      uint64_t idx = p.peek().param;
      p.advance();
      const JsonValue& v = p.param(idx);
      if (!v.is_string()) throw EngineError::param_type(idx, "string");
      n.var = v.as_string();
      p.expect_rparen();
      return n;
    }
    default:
      break;
  }
  if (p.at(TokenKind::LBrace)) n.props = parse_prop_map(p, /*eof_colon_is_end=*/true, &n.key_param);
  p.expect_rparen();
  return n;
}

std::pair<uint32_t, uint32_t> parse_hop_range(Parser& p) {
  p.advance();  // "{"
  uint32_t lo = 1, hi;
  if (is_number_token(p)) lo = hop_bound(p.advance_token().num);
  if (p.eat(TokenKind::Comma)) {
    // `{2,}` gets here with the comma eaten and no number next, so the upper bound is the maximum.
    // `{2}` takes the other branch and gives 2..2.
    hi = is_number_token(p) ? hop_bound(p.advance_token().num) : kMaxHopDepth;
  } else {
    hi = lo;
  }
  if (!p.eat(TokenKind::RBrace)) p.fail_expected_token("}");
  check_hop_range(lo, hi);
  return {lo, hi};
}

HopBracket parse_hop_bracket(Parser& p, PatternHop* hop) {
  HopBracket b;
  const bool back = p.at(TokenKind::BackArrow);
  p.advance();
  hop->backward = back;
  p.expect_lbracket();
  // Variable and type.
  if (p.at(TokenKind::Ident)) {
    b.var = p.advance_token().text;
    if (p.eat(TokenKind::Colon)) hop->edge_type_hash = edge_type_hash(p.expect_ident());
  } else if (p.eat(TokenKind::Colon)) {
    hop->edge_type_hash = edge_type_hash(p.expect_ident());
  }
  // Star range: * | *n | *n..m | *..m (min 1). $n is read like a number.
  if (p.eat(TokenKind::Star)) {
    b.star = true;
    auto number_next = [&] { return p.at(TokenKind::Num) || p.at(TokenKind::Param); };
    if (number_next()) {
      // `*2..5` first sets 2..2, then the part after `..` raises the maximum to 5. A bare `*`
      // leaves both bounds as the caller set them.
      hop->min_hops = hop_bound(p.parse_number_or_param());
      hop->max_hops = hop->min_hops;
    }
    if (p.eat(TokenKind::DotDot)) hop->max_hops = hop_bound(p.parse_number_or_param());
    check_hop_range(hop->min_hops, hop->max_hops);
  }
  if (p.at(TokenKind::LBrace)) b.props = parse_prop_map(p, /*eof_colon_is_end=*/false);
  // Anything else inside the brackets would otherwise be silently ignored.
  p.expect_rbracket();
  // The opening decides which closings fit: after `<-[` only `-` is accepted, while after `-[` a
  // `->` makes the hop directed and a `-` undirected.
  if (back) {
    if (!p.at(TokenKind::Dash))
      throw EngineError::expected(
          "-", fmt_token(p.peek()) + " (expected `-` to close backward `<-[\u2026]-` hop)");
  } else if (p.at(TokenKind::Dash)) {
    hop->undirected = true;
  } else if (!p.at(TokenKind::Arrow)) {
    throw EngineError::expected(
        "-> or -", fmt_token(p.peek()) +
                       " (expected `->` for a directed hop or `-` for an undirected `-[\u2026]-` hop)");
  }
  p.advance();
  if (p.at(TokenKind::LBrace)) {
    // Overwrites a star range, so `-[*2..3]->{5}` ends as 5..5.
    auto [lo, hi] = parse_hop_range(p);
    hop->min_hops = lo;
    hop->max_hops = hi;
  }
  return b;
}

HopChain parse_hop_pattern(Parser& p) {
  HopChain out;
  while (p.at(TokenKind::BackArrow) || p.at(TokenKind::Dash)) {
    // Counted before the push, so the first hop is 0 and its generated target and edge names carry
    // the same number.
    const size_t n = out.hops.size();
    PatternHop hop;
    std::vector<std::pair<std::string, JsonValue>> edge_props;
    if (p.peek_at(1).is(TokenKind::LBracket)) {
      HopBracket b = parse_hop_bracket(p, &hop);
      hop.edge_var = std::move(b.var);
      edge_props = std::move(b.props);
    } else {
      const bool back = p.at(TokenKind::BackArrow);
      p.advance();
      hop.backward = back;
      // The short form has only two spellings, `-` then `->`, or `<-` then `-`; it cannot express
      // an undirected hop.
      if (back ? !p.at(TokenKind::Dash) : !p.at(TokenKind::Arrow))
        p.fail_expected_token(back ? "[ or `-` to close `<--`" : "[ or `->` to close `-->`");
      p.advance();
      if (p.at(TokenKind::LBrace)) {
        auto [lo, hi] = parse_hop_range(p);
        hop.min_hops = lo;
        hop.max_hops = hi;
      }
    }
    NodePattern target = parse_node_pattern(p);
    hop.target_var = target.var ? std::move(*target.var) : indexed(kAnonHopPrefix, n);
    hop.target_collection = std::move(target.collection);
    // An unnamed edge gets a name only when it has properties. This is also what makes the
    // dereference of edge_var in the loop below valid.
    if (!hop.edge_var && !edge_props.empty()) hop.edge_var = indexed(kAnonEdgePrefix, n);
    for (auto& [key, value] : target.props)
      out.conditions.push_back(
          FieldCond{hop.target_var, std::move(key), cond_value::Literal{std::move(value)}, CmpOp::Eq});
    for (auto& [key, value] : edge_props)
      out.conditions.push_back(
          FieldCond{*hop.edge_var, std::move(key), cond_value::Literal{std::move(value)}, CmpOp::Eq});
    out.hops.push_back(std::move(hop));
  }
  return out;
}

}  // namespace quvelon
