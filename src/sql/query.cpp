/*
 * Decides which read form a token list has and runs the parser for that form. The choice is made
 * by scanning raw tokens before any parser exists, because the parser takes the tokens over by
 * move. The scans only look for marker words and top-level commas; grammar errors are left to the
 * parser that is picked.
 */
#include "sql/query.h"

#include "util/error.h"
#include "sql/lexer.h"
#include "sql/match_query.h"
#include "sql/parser.h"
#include "sql/select.h"

namespace quvelon {

namespace {

bool is_opener(TokenKind k) { return k == TokenKind::LParen || k == TokenKind::LBracket; }
bool is_closer(TokenKind k) { return k == TokenKind::RParen || k == TokenKind::RBracket; }

// A comma at depth 0 between FROM and the first clause keyword (WHERE, ORDER, LIMIT, GROUP,
// and UNION and WITH, whose own lists hold commas of their own). The WHERE of a MATCH
// SHORTEST source belongs to that source and does not end the scan: a comma after it
// starts the next source.
bool has_from_list(const std::vector<Token>& t) {
  size_t from = 0;
  while (from < t.size() && !t[from].is_keyword(Keyword::From)) ++from;
  // Covers both a list without FROM, where the index equals the size, and a FROM that is the last
  // token.
  if (from + 1 >= t.size()) return false;
  int depth = 0;
  bool in_shortest = false;
  for (size_t i = from + 1; i < t.size(); ++i) {
    TokenKind k = t[i].kind;
    // Braces count here, unlike in check_query_nesting, so the comma in {a: 1, b: 2} is not taken
    // for a source separator.
    if (k == TokenKind::LParen || k == TokenKind::LBrace || k == TokenKind::LBracket) {
      ++depth;
    } else if (k == TokenKind::RParen || k == TokenKind::RBrace || k == TokenKind::RBracket) {
      // A stray closer leaves the depth at 0, so the scan still sees later commas and clause
      // words.
      if (depth > 0) --depth;
    } else if (depth == 0) {
      // SHORTEST is lexed as an identifier, not a keyword, hence the comparison by text in any
      // ASCII case.
      if (t[i].is_keyword(Keyword::Match) && i + 1 < t.size() &&
          t[i + 1].is(TokenKind::Ident) && ascii_iequals(t[i + 1].text, "shortest"))
        in_shortest = true;
      if (t[i].is_keyword(Keyword::Where) && in_shortest) continue;
      if (t[i].is_keyword(Keyword::Where) || t[i].is_keyword(Keyword::Order) ||
          t[i].is_keyword(Keyword::Limit) || t[i].is_keyword(Keyword::Group) ||
          t[i].is_keyword(Keyword::Union) || t[i].is_keyword(Keyword::With))
        return false;
      if (k == TokenKind::Comma) return true;
    }
  }
  return false;
}

}  // namespace

// Throws at the opener that starts level 257; exactly 256 open levels pass. Closers without an
// opener are ignored here.
void check_query_nesting(const std::vector<Token>& tokens) {
  int depth = 0;
  for (const Token& t : tokens) {
    if (is_opener(t.kind)) {
      if (++depth > kMaxQueryNesting)
        throw EngineError::invalid_value("query nesting too deep (> " +
                                         std::to_string(kMaxQueryNesting) +
                                         " levels of parentheses/brackets)");
    } else if (is_closer(t.kind) && depth > 0) {
      --depth;
    }
  }
}

// Never returns MatchUnion: a UNION of pattern matches is reported as Match, and parse_select
// corrects the form once it has counted the parts.
ReadForm classify_read_query(const std::vector<Token>& t) {
  if (t.empty() || !t[0].is_keyword(Keyword::Select)) return ReadForm::Pipeline;
  // Must come before the loop below, since a comma list whose first source is MATCH SHORTEST would
  // otherwise be classified as MatchShortest.
  if (has_from_list(t)) return ReadForm::MatchAggregateUnion;
  if (t.size() < 2) return ReadForm::Pipeline;
  bool from_match = false;
  for (size_t i = 0; i + 1 < t.size(); ++i) {
    if (!t[i].is_keyword(Keyword::From) || !t[i + 1].is_keyword(Keyword::Match)) continue;
    // No return yet, because a later FROM MATCH SHORTEST still takes precedence over a plain
    // match.
    from_match = true;
    if (i + 2 < t.size() && t[i + 2].is(TokenKind::Ident) &&
        ascii_iequals(t[i + 2].text, "shortest"))
      return ReadForm::MatchShortest;
  }
  return from_match ? ReadForm::Match : ReadForm::Pipeline;
}

// Does not check bracket nesting itself, so a caller that brings its own tokens runs
// check_query_nesting first, as parse_query does.
ParsedQuery parse_select(std::vector<Token> tokens, std::vector<JsonValue> params) {
  // Without this test a bare MATCH would be classified as Pipeline, as is anything that does not
  // start with SELECT.
  if (!tokens.empty() && tokens[0].is_keyword(Keyword::Match))
    throw EngineError::expected(
        "SELECT ... FROM MATCH (...)",
        "bare MATCH statement \u2014 write it as `SELECT ... FROM MATCH (...)`");
  // Has to run before the next statement, which moves the tokens away.
  ReadForm form = classify_read_query(tokens);
  Parser p(std::move(tokens), std::move(params));
  ParsedQuery q;
  q.form = form;
  switch (form) {
    case ReadForm::Pipeline:
      // Returns directly because parse_collection_select checks for the end of the query on its
      // own; the other forms rely on the expect_end after the switch.
      q.pipeline = parse_collection_select(p);
      return q;
    case ReadForm::MatchAggregateUnion:
      q.aggregate_union = parse_from_clause(p);
      break;
    case ReadForm::MatchShortest:
      q.shortest = parse_shortest_query(p);
      break;
    case ReadForm::Match:
    case ReadForm::MatchUnion:
      q.matches.push_back(parse_select_from_match(p));
      while (p.eat_keyword(Keyword::Union)) q.matches.push_back(parse_select_from_match(p));
      // Two UNIONs give three entries and MatchUnion; no UNION gives one entry and Match.
      q.form = q.matches.size() > 1 ? ReadForm::MatchUnion : ReadForm::Match;
      break;
  }
  p.expect_end();
  return q;
}

ParsedQuery parse_query(std::string_view sql, std::vector<JsonValue> params) {
  std::vector<Token> tokens = tokenize(sql);
  check_query_nesting(tokens);
  return parse_select(std::move(tokens), std::move(params));
}

}  // namespace quvelon
