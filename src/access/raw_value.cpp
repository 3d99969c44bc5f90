#include "access/raw_value.h"

#include <charconv>

namespace quvelon {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Parses a whole JSON number text into its f64 view. False when the text is not exactly one
// JSON number or it does not convert cleanly (the caller then parses it with the reader).
bool parse_json_number(std::string_view t, double& out) {
  size_t i = 0, n = t.size();
  if (i < n && t[i] == '-') ++i;
  if (i >= n) return false;
  if (t[i] == '0') {
    ++i;
  } else if (is_digit(t[i])) {
    while (i < n && is_digit(t[i])) ++i;
  } else {
    return false;
  }
  if (i < n && t[i] == '.') {
    ++i;
    if (i >= n || !is_digit(t[i])) return false;
    while (i < n && is_digit(t[i])) ++i;
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    if (i >= n || !is_digit(t[i])) return false;
    while (i < n && is_digit(t[i])) ++i;
  }
  if (i != n) return false;
  auto r = std::from_chars(t.data(), t.data() + n, out);
  return r.ec == std::errc() && r.ptr == t.data() + n;
}

// Classifies a raw value; Other when the fast paths cannot decide alone (escaped strings,
// arrays, objects, number texts that need the reader).
RawScalar classify_raw_value(std::string_view raw) {
  RawScalar r;
  char c = raw[0];
  if (c == '-' || is_digit(c)) {
    if (parse_json_number(raw, r.number)) r.kind = RawScalar::Kind::Number;
  } else if (c == '"') {
    if (raw.size() >= 2 && raw.back() == '"') {
      std::string_view body = raw.substr(1, raw.size() - 2);
      if (body.find('\\') == std::string_view::npos) {
        r.kind = RawScalar::Kind::String;
        r.text = body;
      }
    }
  } else if (raw == "true") {
    r.kind = RawScalar::Kind::True;
  } else if (raw == "false") {
    r.kind = RawScalar::Kind::False;
  } else if (raw == "null") {
    r.kind = RawScalar::Kind::Null;
  }
  return r;
}

}  // namespace quvelon
