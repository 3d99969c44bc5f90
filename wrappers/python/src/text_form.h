// The text forms (reprs) of result rows, kept free of Python so that the
// C++ tests can check them byte for byte.
//
//   Hit(slug="users/alice", payload={"_collection":"users",...})
//   EdgeHit(from=Some("a/1"), to=None, type=Some("knows"))
//
// A text is shown in its quoted form: between double quotes, with \" \\ \t
// \r \n \0 escapes and \u{hex} for every character that would not show as
// itself. A payload is shown raw and cut to its first 80 bytes, at a
// character boundary so that the shown text stays valid UTF-8.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace quvelon::py {

// How much of a payload the text form of a Hit shows.
inline constexpr size_t kReprPayloadBytes = 80;

namespace text_form_detail {

// The quoted form escapes what would not show as itself: control, format,
// private-use, unassigned and separator characters (the plain space aside) and
// combining marks that would attach to the character before them.
inline bool is_unprintable(UChar32 c) {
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
      return u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND);
  }
}

inline void append_hex_escape(std::string& out, uint32_t cp) {
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof(buf), cp, 16);
  out += "\\u{";
  out.append(buf, r.ptr);
  out += '}';
}

}  // namespace text_form_detail

// Appends `text` in its quoted form. Bytes that are not UTF-8 show as U+FFFD.
inline void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < n) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";  // not UTF-8: shown as U+FFFD
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (text_form_detail::is_unprintable(c)) {
      text_form_detail::append_hex_escape(out, static_cast<uint32_t>(c));
    } else {
      out.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
  }
  out += '"';
}

// The first `limit` bytes of `text`, shortened to a character boundary.
inline std::string_view utf8_prefix(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

inline std::string hit_text_form(std::string_view slug, const std::optional<std::string>& payload) {
  std::string out = "Hit(slug=";
  append_quoted(out, slug);
  out += ", payload=";
  if (payload) {
    out += utf8_prefix(*payload, kReprPayloadBytes);
  } else {
    out += "None";
  }
  out += ')';
  return out;
}

inline std::string edge_hit_text_form(const std::optional<std::string>& from,
                                      const std::optional<std::string>& to,
                                      const std::optional<std::string>& type) {
  std::string out = "EdgeHit(";
  const char* labels[] = {"from=", ", to=", ", type="};
  const std::optional<std::string>* parts[] = {&from, &to, &type};
  for (int i = 0; i < 3; ++i) {
    out += labels[i];
    if (*parts[i]) {
      out += "Some(";
      append_quoted(out, **parts[i]);
      out += ')';
    } else {
      out += "None";
    }
  }
  out += ')';
  return out;
}

}  // namespace quvelon::py
