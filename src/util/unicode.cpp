/*
 * Maps the case of UTF-8 text and builds an escaped, quoted form of it for display. Both case
 * directions share one template, which handles ASCII itself and gives other text to ICU, falling
 * back to the unchanged input when ICU cannot map it. The quoting decodes one character at a time
 * and escapes those that would not show as themselves.
 */
#include "util/unicode.h"

#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>

namespace quvelon {
namespace {

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// ICU's converters take int32_t lengths; a mapping may grow a text up to
// three times, so longer texts are not handed to it.
constexpr size_t kMaxMappedBytes = static_cast<size_t>(INT32_MAX / 4);

template <bool Upper>
void map_case_into(std::string_view text, std::string& out) {
  // The output is emptied before the text is read, so text must not be a view into out.
  out.clear();
  if (is_ascii(text)) {
    out.resize(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
      char c = text[i];
      if constexpr (Upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
      } else {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
      }
      out[i] = c;
    }
    return;
  }
  // Keeps the length and the capacity computed below within int32_t.
  if (text.size() > kMaxMappedBytes) {
    out.assign(text);
    return;
  }
  // A mapping can grow a string (U+0130 takes 3 bytes from 2); retry once
  // with the size ICU asks for.
  int32_t cap = static_cast<int32_t>(text.size()) + 16;
  for (int attempt = 0; attempt < 2; ++attempt) {
    out.resize(static_cast<size_t>(cap));
    UErrorCode err = U_ZERO_ERROR;
    const int32_t len = static_cast<int32_t>(text.size());
    // The empty locale name selects the root locale, so the result does not vary with the
    // machine's settings.
    int32_t n = Upper ? icu::CaseMap::utf8ToUpper("", 0, text.data(), len, out.data(), cap,
                                                  nullptr, err)
                      : icu::CaseMap::utf8ToLower("", 0, text.data(), len, out.data(), cap,
                                                  nullptr, err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU returns the full length it needs, so the second attempt has room for the
      // whole result.
      cap = n;
      continue;
    }
    if (U_FAILURE(err)) break;
    out.resize(static_cast<size_t>(n));
    return;
  }
  // Reached when ICU reports an error or both attempts overflow; it replaces whatever a failed
  // attempt left in out.
  out.assign(text);
}

}  // namespace

void unicode_lower_into(std::string_view text, std::string& out) {
  map_case_into<false>(text, out);
}

std::string unicode_lower(std::string_view text) {
  std::string out;
  map_case_into<false>(text, out);
  return out;
}

std::string unicode_upper(std::string_view text) {
  std::string out;
  map_case_into<true>(text, out);
  return out;
}

namespace {

bool is_unprintable(UChar32 c) {
  // ASCII is decided by range, which keeps the plain space printable although its category, space
  // separator, is escaped below; U+00A0 is escaped.
  if (c < 0x80) return c < 0x20 || c == 0x7f;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return true;
    default:
      // Combining marks such as U+0301 would otherwise attach to the preceding character, even to
      // the opening quote.
      return u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND);
  }
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  // ICU's macros index with int32_t, hence the cap on the length.
  const auto n = static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX));
  int32_t i = 0;
  while (i < n) {
    const int32_t start = i;
    UChar32 c;
    // Moves i past the character or the ill-formed bytes, so the loop advances even on bad input,
    // for which c is negative.
    U8_NEXT(p, i, n, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";  // not UTF-8: shown as U+FFFD
      continue;
    }
    switch (c) {
      // Here continue goes to the next character of the while loop, so a short escape never
      // reaches the unprintable test.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (is_unprintable(c)) {
      char buf[16];
      const auto r = std::to_chars(buf, buf + sizeof(buf), static_cast<uint32_t>(c), 16);
      out += "\\u{";
      out.append(buf, r.ptr);
      out += '}';
    } else {
      // Copies the character's own bytes, from start up to where decoding stopped, with no need to
      // encode it again.
      out.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
  }
  out += '"';
}

}  // namespace quvelon
