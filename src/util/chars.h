// Character classes shared by the text scanners: JSON white space and hex
// digits, read and written. Pure, inline.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quvelon {

// JSON's white space: space, tab, line feed, carriage return.
constexpr bool is_ws(int c) noexcept { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// The first position at or after `i` that is not JSON white space (or the end).
inline size_t skip_ws(std::string_view text, size_t i) noexcept {
  while (i < text.size() && is_ws(text[i])) ++i;
  return i;
}

// The same over [p, end): the first byte that is not JSON white space, or `end`.
inline const char* skip_ws(const char* p, const char* end) noexcept {
  // Every white space byte is at most ' ': one compare passes the rest.
  while (p != end && static_cast<unsigned char>(*p) <= ' ' && is_ws(*p)) ++p;
  return p;
}

// The value of a hex digit of either case, or -1 for any other character.
constexpr int hex_value(int c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The lower-case hex digit of `v` (0..15).
constexpr char hex_digit(unsigned v) noexcept { return "0123456789abcdef"[v & 15]; }
// The upper-case one, for the forms that require it (percent-encoding in a
// signed request).
constexpr char hex_digit_upper(unsigned v) noexcept { return "0123456789ABCDEF"[v & 15]; }

// Two lower-case hex digits per byte, high nibble first.
inline void append_hex(std::string& out, std::string_view bytes) {
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out.push_back(hex_digit(b >> 4));
    out.push_back(hex_digit(b));
  }
}

}  // namespace quvelon
