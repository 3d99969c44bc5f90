/*
 * Gives keywords, token kinds and doubles their text, and recognises keywords by their spelling.
 * One constant table, indexed by Keyword, holds the texts of a keyword; a second table, computed
 * from it during compilation, serves the lookup by spelling. fmt_token joins the kind's name with
 * the payload, going through fmt_keyword or format_f64_debug where the kind calls for it. Both
 * double formatters settle NaN, infinities and zero themselves, then share shortest_digits and
 * plain_from_digits. The tables never change, so the functions can be called in any order.
 */
#include "sql/token.h"

#include <array>
#include <charconv>
#include <cmath>

#include "util/unicode.h"

namespace quvelon {

namespace {

struct KeywordInfo {
  std::string_view name;      // Debug text
  std::string_view spelling;  // upper case, as recognised
  std::string_view lower;     // keyword_text
};

// Row i belongs to the Keyword with number i: fmt_keyword and keyword_text index this table with
// the enum value, and the lookup casts a row number back to a Keyword. A new keyword must
// therefore take the same position here and in the enum. The array size rejects surplus rows, but
// nothing detects two rows in swapped order.
constexpr std::array<KeywordInfo, kKeywordCount> kKeywords = {{
    {"Select", "SELECT", "select"},       {"From", "FROM", "from"},
    {"Where", "WHERE", "where"},          {"And", "AND", "and"},
    {"Order", "ORDER", "order"},          {"By", "BY", "by"},
    {"Asc", "ASC", "asc"},                {"Desc", "DESC", "desc"},
    {"Limit", "LIMIT", "limit"},          {"Offset", "OFFSET", "offset"},
    {"All", "ALL", "all"},                {"Between", "BETWEEN", "between"},
    {"In", "IN", "in"},                   {"Like", "LIKE", "like"},
    {"ILike", "ILIKE", "ilike"},          {"Null", "NULL", "null"},
    {"True", "TRUE", "true"},             {"False", "FALSE", "false"},
    {"Insert", "INSERT", "insert"},       {"Into", "INTO", "into"},
    {"Values", "VALUES", "values"},       {"Delete", "DELETE", "delete"},
    {"Update", "UPDATE", "update"},       {"Set", "SET", "set"},
    {"Match", "MATCH", "match"},          {"Return", "RETURN", "return"},
    {"Union", "UNION", "union"},          {"Create", "CREATE", "create"},
    {"Table", "TABLE", "table"},          {"Index", "INDEX", "index"},
    {"On", "ON", "on"},                   {"Using", "USING", "using"},
    {"Primary", "PRIMARY", "primary"},    {"Key", "KEY", "key"},
    {"With", "WITH", "with"},             {"VectorNear", "VECTOR_NEAR", "vector_near"},
    {"Not", "NOT", "not"},                {"Or", "OR", "or"},
    {"Is", "IS", "is"},                   {"As", "AS", "as"},
    {"Count", "COUNT", "count"},          {"Sum", "SUM", "sum"},
    {"Avg", "AVG", "avg"},                {"Min", "MIN", "min"},
    {"Max", "MAX", "max"},                {"Distinct", "DISTINCT", "distinct"},
    {"Group", "GROUP", "group"},          {"Having", "HAVING", "having"},
    {"Show", "SHOW", "show"},             {"Drop", "DROP", "drop"},
    {"If", "IF", "if"},                   {"Exists", "EXISTS", "exists"},
    {"Alter", "ALTER", "alter"},          {"Column", "COLUMN", "column"},
    {"Rename", "RENAME", "rename"},       {"To", "TO", "to"},
    {"Add", "ADD", "add"},                {"Default", "DEFAULT", "default"},
    {"Reindex", "REINDEX", "reindex"},    {"Case", "CASE", "case"},
    {"When", "WHEN", "when"},             {"Then", "THEN", "then"},
    {"Else", "ELSE", "else"},             {"End", "END", "end"},
    {"Explain", "EXPLAIN", "explain"},    {"Analyze", "ANALYZE", "analyze"},
    {"Any", "ANY", "any"},                {"None_", "NONE", "none"},
    {"Single", "SINGLE", "single"},       {"Begin", "BEGIN", "begin"},
    {"Commit", "COMMIT", "commit"},       {"Rollback", "ROLLBACK", "rollback"},
    {"Compact", "COMPACT", "compact"},
}};

// Keywords grouped by spelling length, each spelling packed little-endian
// into two words, so a lookup is a few integer compares against the handful
// of spellings of the word's own length.
constexpr size_t kMaxKeywordLen = 11;

struct PackedKeyword {
  uint64_t lo = 0, hi = 0;
  uint8_t id = 0;
};

// Byte k of the word goes to bit 8k of lo, and from the ninth byte on to hi: "BY" gives lo =
// 0x5942 and hi = 0. A word may have at most 16 bytes, as a longer one would shift by 64 or more;
// keyword_from_upper checks the length before it calls this.
constexpr void pack_word(std::string_view s, uint64_t* lo, uint64_t* hi) {
  *lo = *hi = 0;
  for (size_t k = 0; k < s.size(); ++k) {
    auto b = static_cast<uint64_t>(static_cast<unsigned char>(s[k]));
    if (k < 8) *lo |= b << (8 * k);
    else *hi |= b << (8 * (k - 8));
  }
}

struct KeywordsByLength {
  std::array<std::array<PackedKeyword, 16>, kMaxKeywordLen + 1> table{};
  std::array<uint8_t, kMaxKeywordLen + 1> count{};
};

constexpr KeywordsByLength build_keywords_by_length() {
  KeywordsByLength t;
  for (int i = 0; i < kKeywordCount; ++i) {
    size_t len = kKeywords[i].spelling.size();
    // Each length has room for 16 spellings. A seventeenth, or a spelling longer than
    // kMaxKeywordLen, would index out of range within a constant expression, so it stops the build
    // instead of corrupting the table.
    PackedKeyword& e = t.table[len][t.count[len]++];
    pack_word(kKeywords[i].spelling, &e.lo, &e.hi);
    e.id = static_cast<uint8_t>(i);
  }
  return t;
}

constexpr KeywordsByLength kKeywordsByLength = build_keywords_by_length();

constexpr std::string_view kKindNames[] = {
    "Kw",        "Ident",       "Str",     "Num",      "Star",      "Comma",
    "Eq",        "Neq",         "Gt",      "Lt",       "Gte",       "Lte",
    "LParen",    "RParen",      "LBrace",  "RBrace",   "Arrow",     "LongArrow",
    "BackArrow", "Colon",       "LBracket", "RBracket", "Dot",      "DotDot",
    "Dash",      "Plus",        "Slash",   "Concat",   "VecCosineOp", "VecL2Op",
    "VecDotOp",  "VecL1Op",     "ArrayContains", "Param", "Eof",
};
// The names are indexed by TokenKind number. This catches a missing or extra name, not two names
// in the wrong order.
static_assert(sizeof(kKindNames) / sizeof(kKindNames[0]) == 35);

// Shortest round-trip digits of a finite, non-zero |x| and the decimal
// exponent of the first digit: x = 0.d1d2... * 10^(exp + 1).
void shortest_digits(double x, std::string& digits, int& exp) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof(buf), std::fabs(x), std::chars_format::scientific);
  std::string_view s(buf, r.ptr - buf);
  // 123.25 is printed as 1.2325e+02, which gives the digits 12325 and exp 2. The text of an
  // infinity or NaN has no exponent part to find, which is why both callers return early for them.
  size_t e = s.find('e');
  digits.clear();
  for (char c : s.substr(0, e))
    if (c != '.') digits += c;
  exp = 0;
  // from_chars accepts a minus sign but no plus sign, so a plus is stepped over first.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
}

// With exp >= 0 the number has exp + 1 digits before the point. Digits 12325 with exp 2 give
// 123.25, and digit 1 with exp 20 is padded with twenty zeros. With exp -4, digit 1 gets three
// zeros after "0.", giving 0.0001. keep_zero affects whole numbers alone.
std::string plain_from_digits(bool negative, const std::string& digits, int exp, bool keep_zero) {
  std::string out;
  if (negative) out += '-';
  if (exp >= 0) {
    size_t int_len = static_cast<size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
      if (keep_zero) out += ".0";
    } else {
      out.append(digits, 0, int_len);
      out += '.';
      out.append(digits, int_len);
    }
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  }
  return out;
}

}  // namespace

std::string_view fmt_keyword(Keyword k) noexcept { return kKeywords[static_cast<int>(k)].name; }

std::string_view keyword_text(Keyword k) noexcept { return kKeywords[static_cast<int>(k)].lower; }

bool keyword_from_upper(std::string_view upper, Keyword* out) noexcept {
  const size_t len = upper.size();
  if (len > kMaxKeywordLen) return false;
  uint64_t lo, hi;
  pack_word(upper, &lo, &hi);
  // All spellings in a row have the same length, so equal packed words mean equal spellings. Row 0
  // has no entries, so an empty word is never a keyword. When nothing matches, *out is left
  // untouched.
  const auto& row = kKeywordsByLength.table[len];
  for (int j = 0; j < kKeywordsByLength.count[len]; ++j) {
    if (row[j].lo == lo && row[j].hi == hi) {
      *out = static_cast<Keyword>(row[j].id);
      return true;
    }
  }
  return false;
}

std::string_view token_kind_name(TokenKind k) noexcept {
  return kKindNames[static_cast<int>(k)];
}

bool operator==(const Token& a, const Token& b) noexcept {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case TokenKind::Kw: return a.kw == b.kw;
    case TokenKind::Ident:
    case TokenKind::Str: return a.text == b.text;
    case TokenKind::Num:
      // Two NaN tokens count as equal, unlike in plain double comparison. 0.0 and -0.0 are equal
      // as well, although they print differently.
      return a.num == b.num || (std::isnan(a.num) && std::isnan(b.num));
    case TokenKind::Param: return a.param == b.param;
    default: return true;
  }
}

std::string format_f64_debug(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  if (x == 0) return std::signbit(x) ? "-0.0" : "0.0";
  std::string digits;
  int exp;
  shortest_digits(x, digits, exp);
  double mag = std::fabs(x);
  // Single-digit numbers get no point here, so 1e16 stays 1e16 and not 1.0e16.
  if (mag >= 1e16 || mag < 1e-4) {
    std::string out;
    if (x < 0) out += '-';
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    // to_string writes the exponent without padding: to_chars gives 1.5e-05, and this gives
    // 1.5e-5.
    out += std::to_string(exp);
    return out;
  }
  return plain_from_digits(x < 0, digits, exp, true);
}

// There is no switch to exponent form at any magnitude, so the text can be long: 1e300 takes 301
// characters.
std::string format_f64_plain(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  if (x == 0) return std::signbit(x) ? "-0" : "0";
  std::string digits;
  int exp;
  shortest_digits(x, digits, exp);
  return plain_from_digits(x < 0, digits, exp, false);
}

std::string fmt_token(const Token& t) {
  std::string out(token_kind_name(t.kind));
  switch (t.kind) {
    case TokenKind::Kw:
      out += '(';
      out += fmt_keyword(t.kw);
      out += ')';
      break;
    case TokenKind::Ident:
    case TokenKind::Str:
      out += '(';
      append_quoted(out, t.text);
      out += ')';
      break;
    case TokenKind::Num:
      out += '(';
      out += format_f64_debug(t.num);
      out += ')';
      break;
    case TokenKind::Param:
      out += '(';
      out += std::to_string(t.param);
      out += ')';
      break;
    default:
      break;
  }
  return out;
}

}  // namespace quvelon
