/*
 * Evaluates named scalar functions on JSON values that the caller has already resolved.
 * eval_scalar_function upper-cases the name, compares it with the known ones and hands the
 * arguments to a helper, which answers JSON null when it cannot use them. Text helpers work in
 * UTF-8 characters, not bytes, by way of the offsets and decoding routines at the top. Date
 * helpers parse to an instant, split it into UTC calendar fields and either return one field or
 * rebuild the instant. The UUID makers share one hex formatter, and no state is kept between
 * calls.
 */
#include "scalar/scalar.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "util/chars.h"
#include "util/io_error.h"
#include "scalar/timestamp.h"
#include "util/unicode.h"

namespace quvelon {

namespace {

// Byte length of the UTF-8 sequence led by `b` (1 for a stray continuation byte, so a
// walk always advances).
size_t seq_len(unsigned char b) noexcept {
  if (b < 0xC0) return 1;
  if (b < 0xE0) return 2;
  if (b < 0xF0) return 3;
  return 4;
}

// Start offsets of the characters of `s`, and s.size() at the end.
std::vector<size_t> char_starts(std::string_view s) {
  std::vector<size_t> out;
  out.reserve(s.size() + 1);
  // For "aé" the result is {0, 1, 3}. A sequence cut off at the end may push i past the size,
  // which just ends the loop, and the closing entry is still s.size(). The result is never empty,
  // so its size minus one is the number of characters.
  for (size_t i = 0; i < s.size();) {
    out.push_back(i);
    i += seq_len(static_cast<unsigned char>(s[i]));
  }
  out.push_back(s.size());
  return out;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é", stored as C3 A9,
// counts once. For valid text this equals the count from char_starts without building the vector.
uint64_t char_count(std::string_view s) noexcept {
  uint64_t n = 0;
  for (unsigned char b : s) n += (b & 0xC0) != 0x80;
  return n;
}

// The code point at `i` (a malformed or cut sequence gives U+FFFD) and its length.
char32_t decode_at(std::string_view s, size_t i, size_t& len) noexcept {
  auto b = static_cast<unsigned char>(s[i]);
  // Clipped to the bytes that remain, so the loop below cannot read past the end. The caller must
  // pass i below s.size().
  len = std::min(seq_len(b), s.size() - i);
  if (len == 1) return b < 0x80 ? b : 0xFFFD;
  // Keeps only the payload bits of the lead byte: five for length 2, four for 3, three for 4. For
  // C3 A9 that is 3, and the loop then makes (3 << 6) | 0x29 = 0xE9.
  char32_t cp = b & (0xFF >> (len + 1));
  for (size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (c & 0x3F);
  }
  return cp;
}

// The code points with the Unicode White_Space property. The zero-width space U+200B is not one of
// them, so TRIM keeps it.
bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view s, bool left, bool right) {
  size_t b = 0, e = s.size();
  if (left) {
    while (b < e) {
      size_t len;
      if (!is_white_space(decode_at(s, b, len))) break;
      b += len;
    }
  }
  if (right) {
    while (e > b) {
      // UTF-8 can't be decoded backwards, so step back over continuation bytes to the lead byte,
      // but not below b, and decode forwards from there.
      size_t start = e - 1;
      while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
      size_t len;
      char32_t cp = decode_at(s, start, len);
      // The decoded character must end exactly at e. In a space followed by a stray 0x80 the space
      // has length 1 but two bytes lie before e, so trimming stops and the stray byte stays.
      if (start + len != e || !is_white_space(cp)) break;
      e = start;
    }
  }
  return s.substr(b, e - b);
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  // An empty pattern gets its own path because find would hit at the same position forever. The
  // replacement goes before each character and once at the end: "ab" with "-" becomes "-a-b-".
  if (from.empty()) {
    std::vector<size_t> starts = char_starts(text);
    for (size_t k = 0; k + 1 < starts.size(); ++k) {
      out.append(to);
      out.append(text.substr(starts[k], starts[k + 1] - starts[k]));
    }
    out.append(to);
    return out;
  }
  size_t pos = 0;
  for (;;) {
    size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    // Resumes after the match, so matches do not overlap and inserted text is not searched again:
    // "aa" to "b" turns "aaa" into "ba".
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

// A SUBSTRING position or count: a non-negative integer as it is, anything else 1.
uint64_t substring_number(const JsonValue& v) noexcept {
  return v.is_u64() ? v.as_u64() : 1;
}

JsonValue substring(std::string_view text, uint64_t start, uint64_t length) {
  // Positions count from 1, and 0 is taken as 1.
  if (start == 0) start = 1;
  std::vector<size_t> starts = char_starts(text);
  const uint64_t chars = starts.size() - 1;
  if (length == 0 || start > chars) return JsonValue(std::string());
  const uint64_t first = start - 1;
  // Clipping the length before adding keeps a huge value from overflowing. For "héllo" with start
  // 2 and length 3, first is 1 and last is 4, which are byte offsets 1 and 5, so the result is
  // "éll".
  const uint64_t last = first + std::min(length, chars - first);
  return JsonValue(std::string(text.substr(starts[first], starts[last] - starts[first])));
}

// The front end writes SUBSTRING's start and length as one literal "{start}_{length}";
// turns it back into two numbers. False when the text has another shape.
bool split_substring_range(const JsonValue& v, JsonValue& start, JsonValue& length) {
  if (!v.is_string()) return false;
  std::string_view s = v.as_string();
  size_t us = s.find('_');
  // Both sides need at least one character. A second underscore lands in the right-hand part and
  // fails there as a non-digit.
  if (us == std::string_view::npos || us == 0 || us + 1 == s.size()) return false;
  auto parse = [](std::string_view t, uint64_t& out) {
    // Nineteen digits stay below 10^19, which fits in 64 unsigned bits, so the sum below cannot
    // overflow.
    if (t.size() > 19) return false;
    out = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return false;
      out = out * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
  };
  uint64_t a, b;
  if (!parse(s.substr(0, us), a) || !parse(s.substr(us + 1), b)) return false;
  start = JsonValue(a);
  length = JsonValue(b);
  return true;
}

enum class DatePart { Year, Quarter, Month, Day, Dow, Hour, Minute, Second };

JsonValue date_part(const std::vector<JsonValue>& args, DatePart part) {
  if (args.empty() || !args[0].is_string()) return JsonValue();
  auto t = parse_rfc3339(args[0].as_string());
  if (!t) return JsonValue();  // not a timestamp: null, as DATE_TRUNC answers
  // The fields are those of UTC, not of the offset written in the text: 2024-01-01T00:30:00+02:00
  // has the year 2023 and the hour 22.
  CivilTime c = civil_from_instant(*t);
  switch (part) {
    case DatePart::Year:
      // Only a negative year needs the signed form. It can arise from an offset:
      // 0000-01-01T00:00:00+01:00 falls in year -1.
      return c.year < 0 ? JsonValue(static_cast<int64_t>(c.year))
                        : JsonValue(static_cast<uint64_t>(c.year));
    // Integer division groups the months by three: August gives (8 - 1) / 3 + 1 = 3.
    case DatePart::Quarter: return JsonValue(uint64_t{(c.month - 1) / 3 + 1});
    case DatePart::Month: return JsonValue(uint64_t{c.month});
    case DatePart::Day: return JsonValue(uint64_t{c.day});
    // Counts from 0 for Sunday to 6 for Saturday.
    case DatePart::Dow: return JsonValue(uint64_t{c.weekday});
    case DatePart::Hour: return JsonValue(uint64_t{c.hour});
    case DatePart::Minute: return JsonValue(uint64_t{c.minute});
    case DatePart::Second: return JsonValue(uint64_t{c.second});
  }
  return JsonValue();
}

JsonValue date_trunc(const std::vector<JsonValue>& args) {
  if (args.size() < 2 || !args[0].is_string() || !args[1].is_string()) return JsonValue();
  auto t = parse_rfc3339(args[1].as_string());
  if (!t) return JsonValue();
  std::string unit = unicode_lower(args[0].as_string());
  CivilTime c = civil_from_instant(*t);
  bool known = true;
  if (unit == "year") {
    c.month = 1;
    c.day = 1;
  } else if (unit == "quarter") {
    // First month of the quarter: for August, 7 / 3 * 3 + 1 = 7.
    c.month = (c.month - 1) / 3 * 3 + 1;
    c.day = 1;
  } else if (unit == "month") {
    c.day = 1;
  } else if (unit != "day" && unit != "hour" && unit != "minute" && unit != "second") {
    // An unknown unit does not give null: the timestamp comes back untruncated, rewritten in UTC.
    known = false;
  }
  if (known) {
    c.nanos = 0;
    // Each nesting level clears one more field. "minute" stops after the seconds, while "day" and
    // the coarser units, whose month and day are already set, go on to clear the hour.
    if (unit != "second") {
      c.second = 0;
      if (unit != "minute") {
        c.minute = 0;
        if (unit != "hour") c.hour = 0;
      }
    }
  }
  return JsonValue(format_timestamp_utc(instant_from_civil(c)));
}

JsonValue age(const std::vector<JsonValue>& args, int64_t unit) {
  if (args.empty()) return JsonValue();
  // Accepts more than the other date functions: numbers as Unix seconds, and dates or times
  // without a zone.
  auto t = parse_timestamp_text(args[0]);
  if (!t) return JsonValue();
  // Written to avoid overflow for timestamps near the ends of the i64 range.
  __int128 diff = static_cast<__int128>(unix_now_seconds()) - *t;
  // Division truncates toward zero, so 36 hours are 1 day and a time less than one unit ahead
  // gives 0. The two limits below keep the cast to 64 bits in range whatever the unit.
  __int128 q = diff / unit;
  if (q > INT64_MAX) q = INT64_MAX;
  if (q < INT64_MIN) q = INT64_MIN;
  return JsonValue(static_cast<int64_t>(q));
}

void hex_uuid(const unsigned char* b, std::string& out) {
  out.clear();
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex_digit(b[i] >> 4);
    out += hex_digit(b[i]);
  }
}

// Parses 32 hex digits, or the 8-4-4-4-12 form (alone, in braces, or after "urn:uuid:").
bool parse_uuid(std::string_view s, unsigned char out[16]) noexcept {
  // The wrappers are recognised by total length: 9 prefix characters plus 36, or 36 plus two
  // braces. Both leave the hyphenated form, so 32 bare digits inside braces are refused.
  if (s.size() == 45) {
    if (!(s.substr(0, 9) == "urn:uuid:")) return false;
    s.remove_prefix(9);
  } else if (s.size() == 38) {
    if (s.front() != '{' || s.back() != '}') return false;
    s = s.substr(1, 36);
  }
  const bool hyphenated = s.size() == 36;
  if (!hyphenated && s.size() != 32) return false;
  size_t k = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (s[i] != '-') return false;
      continue;
    }
    int hi = hex_value(s[i]);
    // Digits are taken in pairs, with the extra ++i below consuming the second. The hyphens stand
    // after an even number of digits, so none splits a pair. On failure out may be partly written.
    int lo = i + 1 < s.size() ? hex_value(s[i + 1]) : -1;
    if (hi < 0 || lo < 0) return false;
    out[k++] = static_cast<unsigned char>(hi * 16 + lo);
    ++i;
  }
  return k == 16;
}

}  // namespace

// Expects an upper-case name, since the comparison is exact. DATE_TRUNC is the exception to "first
// argument is the field" because its first argument is the unit.
bool scalar_arg_is_field(std::string_view n, size_t index) noexcept {
  if (n == "UUIDV5" || n == "NOW" || n == "UUIDV4") return false;
  if (n == "DATE_TRUNC") return index == 1;
  return index == 0;
}

JsonValue eval_scalar_function(std::string_view raw_name, std::vector<JsonValue> args) {
  const std::string name = unicode_upper(raw_name);
  // The pointer leads into args, so it holds only while args is left unchanged.
  auto text_arg = [&]() -> const std::string* {
    return !args.empty() && args[0].is_string() ? &args[0].as_string() : nullptr;
  };
  if (name == "LEN" || name == "LENGTH") {
    const std::string* s = text_arg();
    return s ? JsonValue(char_count(*s)) : JsonValue();
  }
  if (name == "LOWER") {
    const std::string* s = text_arg();
    return s ? JsonValue(unicode_lower(*s)) : JsonValue();
  }
  if (name == "UPPER") {
    const std::string* s = text_arg();
    return s ? JsonValue(unicode_upper(*s)) : JsonValue();
  }
  if (name == "TRIM" || name == "LTRIM" || name == "RTRIM") {
    const std::string* s = text_arg();
    if (!s) return JsonValue();
    // The two flags are left and right: LTRIM passes true and false, RTRIM the reverse, TRIM both
    // true.
    return JsonValue(std::string(trim(*s, name != "RTRIM", name != "LTRIM")));
  }
  if (name == "CONCAT") {
    std::string out;
    // Arguments that are not strings are skipped and do not make the result null; with no strings
    // at all the result is an empty string.
    for (const JsonValue& a : args)
      if (a.is_string()) out += a.as_string();
    return JsonValue(std::move(out));
  }
  if (name == "REPLACE") {
    if (args.size() < 3 || !args[0].is_string() || !args[1].is_string() ||
        !args[2].is_string())
      return JsonValue();
    return JsonValue(replace_all(args[0].as_string(), args[1].as_string(), args[2].as_string()));
  }
  if (name == "SUBSTRING") {
    if (args.size() == 2) {
      JsonValue start, length;
      if (!split_substring_range(args[1], start, length)) return JsonValue();
      // Rewrites the two-argument form into the three-argument one, so that the check below serves
      // both.
      args[1] = std::move(start);
      args.push_back(std::move(length));
    }
    if (args.size() < 3 || !args[0].is_string() || !args[1].is_number() || !args[2].is_number())
      return JsonValue();
    return substring(args[0].as_string(), substring_number(args[1]), substring_number(args[2]));
  }
  if (name == "YEAR") return date_part(args, DatePart::Year);
  if (name == "QUARTER") return date_part(args, DatePart::Quarter);
  if (name == "MONTH") return date_part(args, DatePart::Month);
  if (name == "DAY") return date_part(args, DatePart::Day);
  if (name == "DOW") return date_part(args, DatePart::Dow);
  if (name == "HOUR") return date_part(args, DatePart::Hour);
  if (name == "MINUTE") return date_part(args, DatePart::Minute);
  if (name == "SECOND") return date_part(args, DatePart::Second);
  if (name == "DATE_TRUNC") return date_trunc(args);
  if (name == "AGE_DAYS") return age(args, 86400);
  if (name == "AGE_HOURS") return age(args, 3600);
  if (name == "NOW") return JsonValue(format_timestamp_utc(wall_clock_now()));
  if (name == "UUIDV4") return JsonValue(make_uuid_v4());
  if (name == "UUIDV5") {
    if (args.size() < 2 || !args[0].is_string() || !args[1].is_string()) return JsonValue();
    return JsonValue(make_uuid_v5(args[0].as_string(), args[1].as_string()));
  }
  if (name == "JSON_ARRAY_LENGTH") {
    if (args.empty() || !args[0].is_array()) return JsonValue();
    return JsonValue(static_cast<uint64_t>(args[0].as_array().size()));
  }
  return JsonValue();
}

std::string make_uuid_v4() {
  unsigned char b[16];
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
  // on until all 16 are filled.
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Panic(std::string("could not retrieve random bytes for uuid: ") +
                  std::strerror(errno));
    }
    got += static_cast<size_t>(n);
  }
  // Sets the high half of byte 6 to version 4 and the top two bits of byte 8 to the variant 10. A
  // random 0xFF becomes 0x4F and 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string out;
  hex_uuid(b, out);
  return out;
}

std::string make_uuid_v5(std::string_view namespace_text, std::string_view name) {
  static constexpr unsigned char kDns[16] = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                                             0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
  unsigned char ns[16];
  // The copy replaces all 16 bytes, including any that a failed parse had already written.
  if (!parse_uuid(namespace_text, ns)) std::memcpy(ns, kDns, 16);
  // The hash covers the 16 raw namespace bytes followed by the name, not the namespace text, so
  // every accepted spelling of one namespace gives the same UUID. The explicit length keeps zero
  // bytes.
  std::string input(reinterpret_cast<const char*>(ns), 16);
  input.append(name);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // SHA-1 yields 20 bytes, of which only the first 16 go into the UUID.
  if (EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha1(), nullptr) != 1 || len < 16)
    throw Panic("SHA-1 digest failed");
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x50);
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);
  std::string out;
  hex_uuid(digest, out);
  return out;
}

}  // namespace quvelon
