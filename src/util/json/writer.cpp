/*
 * Appends values to a caller's string as compact JSON. write_value walks a Value recursively and
 * hands each scalar to its own writer, while strings pass through a table-driven escaper. Both
 * float widths share write_float, which takes the shortest digits from std::to_chars and passes
 * them with their decimal exponent to layout, so only the bounds for plain notation differ between
 * them.
 */
#include "util/json/writer.h"

#include "util/chars.h"
#include "util/json/plain.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>

namespace quvelon::json {

namespace {

// 0: copied as is; otherwise the letter after the backslash ('u' for \u00XX).
constexpr std::array<char, 256> kEscape = [] {
  std::array<char, 256> t{};
  // The whole control range is filled first, so the short forms below must follow it to win: 0x0A
  // ends as 'n', while 0x01 keeps 'u'.
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

// Lays out shortest digits `d[0..n)` whose first digit has decimal exponent
// `e`: plain notation while lo <= e <= hi, else scientific with a signed
// exponent.
void layout(std::string& out, const char* d, int n, int e, int lo, int hi) {
  if (e >= lo && e <= hi) {
    if (e >= 0) {
      // No digit falls after the point: "15" with e = 7 gives 15, six zeros and ".0", so
      // 15000000.0 still reads as a floating-point number.
      if (n <= e + 1) {
        out.append(d, n);
        out.append(static_cast<size_t>(e + 1 - n), '0');
        out.append(".0");
      } else {
        // The point falls inside the digits: "12345" with e = 2 becomes 123.45.
        out.append(d, e + 1);
        out.push_back('.');
        out.append(d + e + 1, n - e - 1);
      }
    } else {
      out.append("0.");
      // The first significant digit stands at place -e after the point, so "15" with e = -3 needs
      // two zeros: 0.0015.
      out.append(static_cast<size_t>(-e - 1), '0');
      out.append(d, n);
    }
    return;
  }
  out.push_back(d[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(d + 1, n - 1);
  }
  out.push_back('e');
  out.push_back(e < 0 ? '-' : '+');
  char buf[8];
  auto r = std::to_chars(buf, buf + sizeof buf, e < 0 ? -e : e);
  out.append(buf, r.ptr);
}

// Shortest round-trip digits of a finite, positive `v` through to_chars'
// scientific form ("1.5e+07"), then our own layout.
template <typename F>
void write_float(std::string& out, F v, int lo, int hi) {
  // JSON has no form for NaN or the infinities.
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  // A test of v < 0 would miss negative zero; the sign bit catches it and gives "-0.0".
  if (std::signbit(v)) {
    out.push_back('-');
    v = -v;
  }
  if (v == 0) {
    out.append("0.0");
    return;
  }
  char buf[48];
  // Without a precision, to_chars gives the shortest digits that round-trip for the type F, so
  // 0.1f yields "1e-01" and not the longer digits of its widened double.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  char digits[32];
  int n = 0;
  const char* p = buf;
  while (p < r.ptr && *p != 'e') {
    if (*p != '.') digits[n++] = *p;
    ++p;
  }
  int e = 0;
  // p points at 'e'; to_chars always writes a sign after it.
  const bool neg_exp = p + 1 < r.ptr && p[1] == '-';
  // from_chars accepts no plus sign, so parsing starts behind the sign, which is applied
  // separately: "1.5e-07" gives 7, then -7.
  std::from_chars(p + 2, r.ptr, e);
  if (neg_exp) e = -e;
  layout(out, digits, n, e, lo, hi);
}

// Containers recurse once per nesting level, so the depth of the value sets the stack used.
void write_value(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::Null: out.append("null"); return;
    case Kind::Bool: write_bool(out, v.as_bool()); return;
    case Kind::U64: write_u64(out, v.as_u64()); return;
    case Kind::I64: write_i64(out, v.as_i64()); return;
    case Kind::F64: write_f64(out, v.as_f64()); return;
    case Kind::String: write_string(out, v.as_string()); return;
    case Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_value(out, e);
      }
      out.push_back(']');
      return;
    }
    case Kind::Object: {
      out.push_back('{');
      bool first = true;
      for (const Member& m : v.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, m.first);
        out.push_back(':');
        write_value(out, m.second);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

void write_string(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  // Start of the bytes not yet copied. For a"b, the quote flushes "a", writes the escaped quote
  // and moves run to "b", which the final append copies.
  const char* run = p;
  for (; p < end; ++p) {
    p = skip_unescaped(p, end);
    if (p == end) break;
    // The cast keeps bytes from 0x80 up from becoming a negative index where char is signed.
    const char esc = kEscape[static_cast<unsigned char>(*p)];
    // A byte without an escape stays in the pending run and is copied with it later.
    if (esc == 0) continue;
    out.append(run, p);
    run = p + 1;
    out.push_back('\\');
    out.push_back(esc);
    if (esc == 'u') {
      out.append("00");
      append_hex(out, std::string_view(p, 1));
    }
  }
  out.append(run, end);
  out.push_back('"');
}

// 1e15 is still written plainly, as 1000000000000000.0, and 1e16 becomes 1e+16.
void write_f64(std::string& out, double d) { write_float(out, d, -5, 15); }
void write_f32(std::string& out, float f) { write_float(out, f, -6, 12); }

std::string f64_text(double d) {
  std::string s;
  write_f64(s, d);
  return s;
}

void write(std::string& out, const Value& v) { write_value(out, v); }

}  // namespace quvelon::json
