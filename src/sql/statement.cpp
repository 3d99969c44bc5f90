// The statement entry: the materialized-view pre-scan on raw words, then the
// token path dispatched on the first token. DROP, REINDEX, SET and the
// transaction words are parsed here; the rest hand over to the sub-parsers of
// statement_parse.h. Every token-path statement must end where its grammar
// ends.
#include "sql/statement.h"

#include "sql/lexer.h"
#include "sql/statement_parse.h"

namespace quvelon {

namespace {

constexpr std::string_view kStatementWords =
    "INSERT, UPDATE, DELETE, CREATE, DROP, ALTER, REINDEX, COMPACT, SET, BEGIN, COMMIT, or ROLLBACK";

// ---- raw text -------------------------------------------------------------

// Byte length of the Unicode white-space character starting at s[i], or 0.
size_t space_at(std::string_view s, size_t i) {
  // Bytes past the end read as 0, which matches no pattern below, so a sequence cut off at the end
  // of the text counts as no space and nothing is read out of bounds.
  const auto b = [&](size_t k) { return i + k < s.size() ? static_cast<uint8_t>(s[i + k]) : 0; };
  const uint8_t c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  // The multi-byte cases are UTF-8 forms: U+0085 and U+00A0 here, then U+1680, U+2000 to U+200A
  // with U+2028, U+2029 and U+202F, then U+205F and U+3000.
  if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;
  if (c == 0xE2 && b(1) == 0x80 &&
      ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
    return 3;
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;
  return 0;
}

// Byte length of a white-space character that ends s, or 0.
size_t space_before_end(std::string_view s) {
  // The match must be exactly n bytes long to touch the end. In "x y", n = 2 finds the space, but
  // its length is 1, so it does not count as trailing.
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n)
    if (space_at(s, s.size() - n) == n) return n;
  return 0;
}

std::string_view trim_space(std::string_view s) {
  while (size_t n = s.empty() ? 0 : space_at(s, 0)) s.remove_prefix(n);
  while (size_t n = space_before_end(s)) s.remove_suffix(n);
  return s;
}

// The words are views into s, not copies; prescan_view subtracts data pointers to turn a word into
// a byte offset.
std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < s.size()) {
    if (size_t n = space_at(s, i)) {
      i += n;
      continue;
    }
    const size_t start = i;
    while (i < s.size() && space_at(s, i) == 0) ++i;
    words.push_back(s.substr(start, i - start));
  }
  return words;
}

bool word_is(std::string_view w, std::string_view lower) { return ascii_iequals(w, lower); }

// The underscore is not a word character, so find_word sees a whole word "as" inside "v_as".
// Searches must start after any name that could hold one.
bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Changes ASCII letters in place and leaves other bytes alone, so the length stays the same and an
// offset found in the lowered copy is valid in the original text.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Anything after a complete pre-scanned statement is refused with the first
// token of the rest, as the token path would show it.
void expect_rest_empty(std::string_view rest) {
  // front() relies on tokenize returning at least the Eof token, even for empty input.
  std::vector<Token> tokens = tokenize(rest);
  if (!tokens.front().is(TokenKind::Eof))
    throw EngineError::expected("end of statement", fmt_token(tokens.front()));
}

// Returns nullopt for anything that is not a complete view statement, and the token path then
// parses or refuses the text. The query of a CREATE is kept as raw text and not parsed here.
std::optional<Statement> prescan_view(std::string_view sql) {
  std::string_view text = trim_space(sql);
  // Only CREATE and REFRESH can start a view statement; the common statements
  // leave here before any word is split off.
  if (text.empty()) return std::nullopt;
  // Setting bit 0x20 lower-cases an ASCII letter: 'C' is 0x43 and becomes 0x63, 'c'.
  const char c0 = static_cast<char>(text.front() | 0x20);
  if (c0 != 'c' && c0 != 'r') return std::nullopt;
  while (!text.empty() && text.back() == ';') text.remove_suffix(1);
  // Trimmed again because removing the semicolons can expose white space, as in "REFRESH VIEW v
  // ;".
  text = trim_space(text);
  const std::vector<std::string_view> words = split_words(text);
  if (words.size() >= 4 && word_is(words[0], "create") && word_is(words[1], "materialized") &&
      word_is(words[2], "view")) {
    // AS and AUTOINDEX are looked for after the name, so that a name such as
    // v_as or autoindex is never taken for them.
    const std::string lower = ascii_lower(text);
    // Byte offset just past the name. In "create materialized view v as select 1" the name is at
    // 25, so name_end is 26, "as" is found at 27 and the query starts at 30 after trimming.
    const size_t name_end = static_cast<size_t>(words[3].data() - text.data()) + words[3].size();
    const std::optional<size_t> a = find_word(lower, "as", name_end);
    if (!a) return std::nullopt;
    std::string_view query = trim_space(text.substr(*a + 2));
    if (query.empty()) return std::nullopt;
    stmt::CreateMaterializedView cv;
    cv.name = std::string(words[3]);
    // Only the text between the name and AS is searched, so the word autoindex inside the query
    // has no effect.
    cv.autoindex = detect_autoindex(std::string_view(lower).substr(name_end, *a - name_end));
    cv.query = std::string(query);
    return Statement(std::move(cv));
  }
  if (!words.empty() && word_is(words[0], "refresh")) {
    // Index of the word VIEW: 2 when MATERIALIZED is written, otherwise 1. The name is the word
    // after it.
    const size_t i = words.size() > 1 && word_is(words[1], "materialized") ? 2 : 1;
    if (words.size() <= i + 1 || !word_is(words[i], "view")) return std::nullopt;
    std::string_view name = words[i + 1];
    // Measured before the semicolons are cut from the name, so the rest starts behind them. In
    // "REFRESH VIEW v; x" the word is "v;", the name becomes "v" and the rest " x" is refused.
    const size_t name_end = static_cast<size_t>(name.data() - text.data()) + name.size();
    while (!name.empty() && name.back() == ';') name.remove_suffix(1);
    expect_rest_empty(text.substr(name_end));
    return Statement(stmt::RefreshMaterializedView{std::string(name)});
  }
  return std::nullopt;
}

// ---- token path -------------------------------------------------------------

Statement parse_drop(Parser& p) {
  // DROP is already consumed. Both forms share the IF EXISTS part, so the choice is remembered in
  // `table` until that has been read.
  const bool table = p.eat_keyword(Keyword::Table);
  if (!table && !p.eat_keyword(Keyword::Index)) p.fail_expected_token("TABLE or INDEX");
  bool if_exists = false;
  if (p.eat_keyword(Keyword::If)) {
    if (!p.eat_keyword(Keyword::Exists)) p.fail_expected_token("EXISTS");
    if_exists = true;
  }
  if (table) return stmt::DropTable{parse_table_name(p), if_exists};
  stmt::DropIndex d;
  d.if_exists = if_exists;
  p.expect_keyword(Keyword::On, "ON");
  d.collection = parse_table_name(p);
  // Takes a single field in the parentheses, where REINDEX accepts a list.
  p.expect_keyword(Keyword::Using, "USING");
  d.method = parse_index_method_upper(p);
  p.expect_lparen();
  d.field = p.expect_ident();
  p.expect_rparen();
  return d;
}

Statement parse_reindex(Parser& p) {
  stmt::Reindex r;
  p.expect_keyword(Keyword::On, "ON");
  r.collection = parse_table_name(p);
  p.expect_keyword(Keyword::Using, "USING");
  r.method = parse_index_method_lower(p);
  p.expect_lparen();
  // The do-while makes at least one field mandatory.
  do r.fields.push_back(p.expect_ident());
  while (p.eat(TokenKind::Comma));
  p.expect_rparen();
  return r;
}

Statement parse_set(Parser& p) {
  const std::string name = p.expect_ident();
  const std::string upper = unicode_upper(name);
  // The setting is checked before "=" is read, so an unknown one is reported by its name as
  // written. This also leaves WAL_SYNC as the only case once the two tests below have failed.
  if (upper != "WAL_FORMAT" && upper != "WAL_MODE" && upper != "WAL_SYNC")
    throw EngineError::expected("WAL_FORMAT, WAL_MODE, or WAL_SYNC", name);
  if (!p.eat(TokenKind::Eq)) p.fail_expected_token("=");
  // Values match in any ASCII case: SET WAL_SYNC = FULL compares as "full". An error shows the
  // lowered form.
  const std::string value = ascii_lower(p.expect_ident());
  if (upper == "WAL_FORMAT") {
    if (value == "json") return stmt::SetWalFormat{WalFormat::Json};
    if (value == "binary") return stmt::SetWalFormat{WalFormat::Binary};
    throw EngineError::expected("json or binary", value);
  }
  if (upper == "WAL_MODE") {
    if (value == "physical") return stmt::SetWalMode{WalMode::Physical};
    if (value == "logical") return stmt::SetWalMode{WalMode::Logical};
    throw EngineError::expected("physical or logical", value);
  }
  if (value == "full") return stmt::SetWalSync{WalSync::Full};
  if (value == "barrier") return stmt::SetWalSync{WalSync::Barrier};
  if (value == "os") return stmt::SetWalSync{WalSync::Os};
  throw EngineError::expected("full, barrier, or os", value);
}

// BEGIN [TRANSACTION | WORK], COMMIT [...], ROLLBACK [...]: the customary
// noise word is allowed; anything else is left for the end check.
void eat_transaction_word(Parser& p) {
  const Token& t = p.peek();
  // These words arrive as plain identifiers, not keywords, so they are matched by text. At most
  // one is taken, and BEGIN WORK WORK fails at the end check.
  if (t.is(TokenKind::Ident) && (ascii_iequals(t.text, "transaction") || ascii_iequals(t.text, "work")))
    p.advance();
}

Statement parse_tokens(Parser& p) {
  const Token& first = p.peek();
  if (first.is(TokenKind::Eof)) throw EngineError::unexpected_end(kStatementWords);
  if (!first.is(TokenKind::Kw)) p.fail_expected_token(kStatementWords);
  // Sub-parsers differ in where they start: UPDATE and MATCH are handed over with their keyword
  // still current, while the other cases advance past it first.
  switch (first.kw) {
    case Keyword::Insert:
      p.advance();
      // INTO is only looked at here; it stays current for parse_insert, as FROM does for
      // parse_delete.
      if (p.at_keyword(Keyword::Into)) return build_insert_statement(parse_insert(p));
      if (p.at(TokenKind::LParen)) return stmt::InsertEdges{parse_insert_edge(p)};
      // The switch relies on this call not returning, since no break keeps control out of the
      // DELETE case.
      p.fail_expected("INTO or (");
    case Keyword::Delete: {
      p.advance();
      if (p.at_keyword(Keyword::From)) {
        Pipeline steps = build_delete_steps(parse_delete(p));
        check_stored_pipeline_depth(steps);
        return stmt::Delete{std::move(steps)};
      }
      if (p.at(TokenKind::LParen)) return stmt::DeleteEdges{parse_delete_edge(p)};
      p.fail_expected("FROM or (");
    }
    case Keyword::Update: {
      // UPDATE is still the current token, so the "(" that marks an edge update is one token
      // ahead.
      if (p.peek_at(1).is(TokenKind::LParen)) return parse_update_edge(p);
      Statement s = build_update_statement(parse_update(p));
      // std::get throws if the variant holds anything else, so build_update_statement has to
      // return a stmt::Update.
      check_stored_pipeline_depth(std::get<stmt::Update>(s).steps);
      return s;
    }
    case Keyword::Set:
      p.advance();
      return parse_set(p);
    case Keyword::Match:
      return parse_match_insert(p);
    case Keyword::Create: {
      p.advance();
      // Complete materialized views were taken by prescan_view. One without AS or a query gets
      // this far and goes to parse_create_table, like any CREATE not followed by INDEX.
      if (p.at_keyword(Keyword::Index)) return parse_create_index(p);
      TableSchema schema = parse_create_table(p);
      // Copied first because moving the schema below takes its own collection string along.
      std::string collection = schema.collection;
      return stmt::CreateTable{std::move(collection), std::move(schema)};
    }
    case Keyword::Drop:
      p.advance();
      return parse_drop(p);
    case Keyword::Alter:
      p.advance();
      return parse_alter_table(p);
    case Keyword::Reindex:
      p.advance();
      return parse_reindex(p);
    case Keyword::Begin:
      p.advance();
      eat_transaction_word(p);
      return stmt::Begin{};
    case Keyword::Commit:
      p.advance();
      eat_transaction_word(p);
      return stmt::Commit{};
    case Keyword::Rollback:
      p.advance();
      eat_transaction_word(p);
      return stmt::Rollback{};
    case Keyword::Compact:
      p.advance();
      return stmt::Compact{};
    default:
      p.fail_expected_token(kStatementWords);
  }
}

}  // namespace

// Matching is case-sensitive, so callers pass lowered text. A hit inside a longer word is skipped:
// in "class as", the "as" at 2 follows a letter, the search resumes at 4 and returns 6. A `from`
// beyond the end gives nullopt.
std::optional<size_t> find_word(std::string_view text, std::string_view word, size_t from) {
  // An empty word would never move p forward, and the loop could run forever.
  if (word.empty()) return std::nullopt;
  size_t p = from;
  while (p <= text.size()) {
    p = text.find(word, p);
    if (p == std::string_view::npos) return std::nullopt;
    const size_t end = p + word.size();
    const bool left = p == 0 || !is_word_char(text[p - 1]);
    const bool right = end >= text.size() || !is_word_char(text[end]);
    if (left && right) return p;
    p += word.size();
  }
  return std::nullopt;
}

bool detect_autoindex(std::string_view text) {
  return find_word(ascii_lower(text), "autoindex").has_value();
}

std::string_view index_method_name(IndexMethod m) noexcept {
  static constexpr std::string_view kNames[] = {"btree", "hash",    "gin",  "gist",
                                                "bm25",  "spatial", "hnsw", "search"};
  // The enum value indexes kNames, so the table must keep the order of IndexMethod. A value
  // outside the table gives an empty view.
  const auto i = static_cast<size_t>(m);
  return i < std::size(kNames) ? kNames[i] : std::string_view();
}

// Takes the text between "(" and the first delimiter, then keeps what follows a colon if there is
// one: "MATCH (p:users)" gives "users" and "MATCH (p)" gives "p".
std::optional<std::string> sniff_match_var(std::string_view text) {
  const std::optional<size_t> m = find_word(ascii_lower(text), "match");
  if (!m) return std::nullopt;
  // 5 is the length of "match"; the offset comes from the lowered copy but fits `text`, as both
  // have the same length.
  const size_t open = text.find('(', *m + 5);
  if (open == std::string_view::npos) return std::nullopt;
  size_t end = open + 1;
  while (end < text.size()) {
    const char c = text[end];
    if (c == ')' || c == ',' || c == '-' || c == '{' || space_at(text, end)) break;
    ++end;
  }
  std::string_view run = text.substr(open + 1, end - open - 1);
  if (size_t colon = run.find(':'); colon != std::string_view::npos) run = run.substr(colon + 1);
  run = trim_space(run);
  if (run.empty()) return std::nullopt;
  return std::string(run);
}

// The view scan must come first, because it works on the raw text and a view's query is stored
// untokenized. Those statements return without using `params` and skip expect_end: CREATE takes
// the whole rest as its query, and REFRESH checks its own rest.
Statement parse_statement(std::string_view sql, std::vector<JsonValue> params) {
  if (std::optional<Statement> view = prescan_view(sql)) return std::move(*view);
  Parser p(tokenize(sql), std::move(params));
  Statement s = parse_tokens(p);
  p.expect_end("end of statement");
  return s;
}

}  // namespace quvelon
