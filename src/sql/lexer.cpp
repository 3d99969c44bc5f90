/*
 * Turns SQL text into tokens by branching on the byte under the cursor. The bytes are checked as
 * UTF-8 first, because the lexer later decodes characters without testing for errors. The run loop
 * and its helpers share the cursor `i_`: a helper starts with it on the first byte of its token or
 * comment and must leave it past what it used, or the loop would not end. Longer operators are
 * tested before their own prefixes, and words are looked up as keywords only once they have been
 * read whole.
 */
#include "sql/lexer.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "util/error.h"

namespace quvelon {

namespace {

// The lexer works on UTF-8 bytes. Every byte of a multi-byte character is
// >= 0x80, so an ASCII look-ahead on bytes sees exactly what a look-ahead on
// decoded characters would; non-ASCII characters are decoded only where a rule
// needs their properties (words) or their text (errors).

constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

// Takes an int so that the -1 which `byte` gives past the end is simply not a digit; look-ahead
// then needs no bounds test of its own.
bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// U+00AA is the first alphabetic character above ASCII, so the comparison spares lower code points
// the ICU lookup. ASCII letters give false here and must be tested with `is_ascii_alpha`.
bool is_alphabetic(UChar32 c) { return c >= 0xAA && u_hasBinaryProperty(c, UCHAR_ALPHABETIC); }

// True for decimal digits, letter-like numbers and other numbers such as U+00B2, the first of them
// above ASCII. ASCII digits give false. Used only to continue a word, so such a character can
// neither start a word nor be part of a number.
bool is_numeric(UChar32 c) {
  if (c < 0xB2) return false;
  switch (u_charType(c)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

// U8_NEXT moves `i` past one character and sets `c` negative when the bytes are ill-formed. ASCII
// bytes skip the macro.
void check_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) throw EngineError::expected("valid SQL token", kReplacementChar);
  }
}

class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s), n_(s.size()) {}

  std::vector<Token> run() {
    std::vector<Token> out;
    // A guess at one token per three bytes, plus room for `Eof`; denser text only makes the vector
    // grow.
    out.reserve(n_ / 3 + 2);
    while (i_ < n_) {
      const int c = byte(i_);
      switch (c) {
        case '\t': case '\n': case '\f': case '\r': case ' ': case ';':
          ++i_;
          continue;
        case '\'': case '"':
          out.push_back(Token::str(read_string(static_cast<char>(c))));
          continue;
        case '(': one(out, TokenKind::LParen); continue;
        case ')': one(out, TokenKind::RParen); continue;
        case '*': one(out, TokenKind::Star); continue;
        case '+': one(out, TokenKind::Plus); continue;
        case ',': one(out, TokenKind::Comma); continue;
        case ':': one(out, TokenKind::Colon); continue;
        case '=': one(out, TokenKind::Eq); continue;
        case '[': one(out, TokenKind::LBracket); continue;
        case ']': one(out, TokenKind::RBracket); continue;
        case '{': one(out, TokenKind::LBrace); continue;
        case '}': one(out, TokenKind::RBrace); continue;
        case '-':
          // Order matters: the comment test leaves out "-->", whose first dash then falls through
          // to `Dash` so that the arrow is read next. "->>" has to be tried before "->", or it
          // would split into `Arrow` and `Gt`.
          if (byte(i_ + 1) == '-' && byte(i_ + 2) != '>') {
            skip_line_comment();
          } else if (byte(i_ + 1) == '>' && byte(i_ + 2) == '>') {
            emit(out, TokenKind::LongArrow, 3);
          } else if (byte(i_ + 1) == '>') {
            emit(out, TokenKind::Arrow, 2);
          } else if (is_ascii_digit(byte(i_ + 1))) {
            out.push_back(read_number());
          } else {
            one(out, TokenKind::Dash);
          }
          continue;
        case '.':
          if (byte(i_ + 1) == '.') emit(out, TokenKind::DotDot, 2);
          else one(out, TokenKind::Dot);
          continue;
        case '/':
          if (byte(i_ + 1) == '*') skip_block_comment();
          else one(out, TokenKind::Slash);
          continue;
        case '<': {
          const int c1 = byte(i_ + 1);
          // The three-byte vector operators come before the two-byte ones. Otherwise "<=>" would
          // be read as `Lte` and `Gt`, and "<->" as `BackArrow` and `Gt`.
          if (i_ + 2 < n_ && byte(i_ + 2) == '>') {
            if (c1 == '=') { emit(out, TokenKind::VecCosineOp, 3); continue; }
            if (c1 == '-') { emit(out, TokenKind::VecL2Op, 3); continue; }
            if (c1 == '#') { emit(out, TokenKind::VecDotOp, 3); continue; }
            if (c1 == '+') { emit(out, TokenKind::VecL1Op, 3); continue; }
          }
          if (c1 == '-') emit(out, TokenKind::BackArrow, 2);
          else if (c1 == '=') emit(out, TokenKind::Lte, 2);
          else if (c1 == '>') emit(out, TokenKind::Neq, 2);
          else one(out, TokenKind::Lt);
          continue;
        }
        case '>':
          if (byte(i_ + 1) == '=') emit(out, TokenKind::Gte, 2);
          else one(out, TokenKind::Gt);
          continue;
        case '!':
          if (byte(i_ + 1) == '=') { emit(out, TokenKind::Neq, 2); continue; }
          throw EngineError::expected("=", i_ + 1 < n_ ? char_at(i_ + 1) : "end");
        case '|':
          if (byte(i_ + 1) == '|') { emit(out, TokenKind::Concat, 2); continue; }
          throw EngineError::expected("valid SQL token", "|");
        case '@':
          if (byte(i_ + 1) == '>') { emit(out, TokenKind::ArrayContains, 2); continue; }
          throw EngineError::expected("> after @", i_ + 1 < n_ ? char_at(i_ + 1) : "end");
        case '$':
          out.push_back(read_param());
          continue;
        default:
          break;
      }
      if (is_ascii_digit(c)) {
        out.push_back(read_number());
      } else if (is_ascii_alpha(c) || c == '_') {
        out.push_back(read_word());
      } else if (c >= 0x80 && is_alphabetic(decode(i_, nullptr))) {
        out.push_back(read_word());
      } else {
        throw EngineError::expected("valid SQL token", char_at(i_));
      }
    }
    out.push_back(Token::make(TokenKind::Eof));
    return out;
  }

 private:
  // The byte at k, or -1 past the end.
  int byte(size_t k) const { return k < n_ ? static_cast<uint8_t>(s_[k]) : -1; }

  // The character starting at byte k (the text was checked to be UTF-8).
  UChar32 decode(size_t k, size_t* len) const {
    // U8_NEXT advances `i` beyond the character, so the distance from `k` is its length in bytes.
    auto i = static_cast<int32_t>(k);
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s_.data()), i, static_cast<int32_t>(n_), c);
    if (len) *len = static_cast<size_t>(i) - k;
    return c;
  }

  // Gives the full multi-byte character rather than its first byte, so that error messages stay
  // valid UTF-8.
  std::string_view char_at(size_t k) const {
    size_t len = 1;
    if (byte(k) >= 0x80) decode(k, &len);
    return s_.substr(k, len);
  }

  void one(std::vector<Token>& out, TokenKind k) { emit(out, k, 1); }
  void emit(std::vector<Token>& out, TokenKind k, size_t width) {
    out.push_back(Token::make(k));
    i_ += width;
  }

  void skip_line_comment() {
    // Stops on the newline itself, which the run loop then skips as white space.
    const void* nl = std::memchr(s_.data() + i_, '\n', n_ - i_);
    i_ = nl ? static_cast<size_t>(static_cast<const char*>(nl) - s_.data()) : n_;
  }

  void skip_block_comment() {
    size_t end = s_.find("*/", i_ + 2);
    i_ = end == std::string_view::npos ? n_ : end + 2;
  }

  // A doubled quote stands for one quote character; the other kind of quote and backslashes are
  // plain text. For 'it''s' the first round appends "it", sees a second quote behind the one
  // found, adds one quote and goes on at "s"; the next round finds a lone quote and ends with
  // "it's".
  std::string read_string(char quote) {
    std::string out;
    size_t i = i_ + 1;
    while (true) {
      size_t q = s_.find(quote, i);
      if (q == std::string_view::npos) {  // unclosed: runs to the end
        out.append(s_.substr(i));
        i_ = n_;
        return out;
      }
      out.append(s_.substr(i, q - i));
      if (byte(q + 1) == quote) {
        out += quote;
        i = q + 2;
      } else {
        i_ = q + 1;
        return out;
      }
    }
  }

  Token read_number() {
    const size_t start = i_;
    if (byte(i_) == '-') ++i_;
    int dots = 0;
    while (i_ < n_) {
      const int c = byte(i_);
      if (is_ascii_digit(c)) {
        ++i_;
      } else if (c == '.' && byte(i_ + 1) != '.') {
        ++dots;
        ++i_;
      } else {
        break;
      }
    }
    std::string_view text = s_.substr(start, i_ - start);
    if (dots > 1) throw EngineError::invalid_number(text);
    double x = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), x);
    // from_chars leaves `x` unchanged when the value is out of range, so the result is built by
    // hand. A 1 followed by 400 zeros has a nonzero digit before the point and becomes infinity;
    // 0. followed by 400 zeros and a 1 has none and becomes zero. Infinity is let through here;
    // `parse_literal` refuses it.
    if (r.ec == std::errc::result_out_of_range) {
      // A plain digit string only overflows (a long integer part) or
      // underflows (a long run of zeros after the point).
      bool big = false;
      for (char ch : text) {
        if (ch == '.') break;
        if (ch >= '1' && ch <= '9') big = true;
      }
      const bool neg = text[0] == '-';
      if (big) x = neg ? -std::numeric_limits<double>::infinity()
                       : std::numeric_limits<double>::infinity();
      else x = neg ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || r.ptr != text.data() + text.size()) {
      throw EngineError::invalid_number(text);
    }
    return Token::number(x);
  }

  Token read_param() {
    size_t i = i_ + 1;
    if (!is_ascii_digit(byte(i))) throw EngineError::expected("parameter index after $", "$");
    const size_t start = i;
    while (is_ascii_digit(byte(i))) ++i;
    std::string_view digits = s_.substr(start, i - start);
    uint64_t v = 0;
    bool overflow = false;
    for (char ch : digits) {
      const auto d = static_cast<uint64_t>(ch - '0');
      // Tests whether v * 10 + d would exceed the 64-bit maximum without computing it. With v =
      // 1844674407370955161, the digit 5 gives exactly the maximum and passes; for 6 the limit
      // drops to 1844674407370955160 and overflow is reported.
      if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) {
        overflow = true;
        break;
      }
      v = v * 10 + d;
    }
    if (overflow) throw EngineError::invalid_number(digits);
    if (v == 0) throw EngineError::invalid_value("parameter index starts at $1, not $0");
    i_ = i;
    return Token::parameter(v);
  }

  // The run loop has already checked the first character, which is why digits and "/" can be
  // accepted here without letting a word start with them.
  Token read_word() {
    const size_t start = i_;
    bool ascii = true;
    while (i_ < n_) {
      const int c = byte(i_);
      if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '_' || c == '/') {
        ++i_;
        continue;
      }
      if (c < 0x80) break;
      size_t len;
      UChar32 u = decode(i_, &len);
      if (!is_alphabetic(u) && !is_numeric(u)) break;
      ascii = false;
      i_ += len;
    }
    std::string_view word = s_.substr(start, i_ - start);
    // These bounds keep `upper` within its 12 bytes. Words of other lengths, or with a non-ASCII
    // character, are never looked up and become identifiers.
    if (ascii && word.size() >= 2 && word.size() <= 11) {
      char upper[12];
      for (size_t k = 0; k < word.size(); ++k) {
        char ch = word[k];
        upper[k] = (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 32) : ch;
      }
      Keyword kw;
      // A keyword token carries just the keyword, not its spelling; a reader that needs the text
      // gets it from `keyword_text`.
      if (keyword_from_upper(std::string_view(upper, word.size()), &kw)) return Token::keyword(kw);
    }
    return Token::ident(std::string(word));
  }

  std::string_view s_;
  size_t n_;
  size_t i_ = 0;
};

}  // namespace

std::vector<Token> tokenize(std::string_view sql) {
  check_utf8(sql);
  return Lexer(sql).run();
}

}  // namespace quvelon
