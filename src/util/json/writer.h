// The compact JSON writer: every piece appends to a caller's std::string, so a
// record is written straight into one growing buffer with no document tree.
//
// Output rules, shared by every stored and returned JSON text:
// - No whitespace anywhere.
// - Strings: `"` and `\` get a backslash; bytes 0x08 0x09 0x0A 0x0C 0x0D are
//   `\b \t \n \f \r`; every other byte below 0x20 is `\u00` plus two lowercase
//   hex digits; everything else (`/`, DEL, all non-ASCII UTF-8) is copied.
// - f64: the shortest digits that read back to the same double (the nearest
//   of several); an integral value keeps a fraction (`1.0`, `-0.0`). Plain
//   notation while the exponent of the first significant digit lies in
//   [-5, 15]; beyond, `d[.ddd]e+XX` / `e-XX`. Not finite: `null`.
// - f32: the shortest digits that read back to the same float (not widened),
//   plain while the first digit's exponent lies in [-6, 12] (`0.000001`,
//   `1000000000000.0`), else `1e-7`, `1.5e-7`, `1e+13`, `3.4028235e+38`. Not
//   finite: `null`.
// - Objects in the value's key order (sorted); integers as decimal digits.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/json/value.h"

namespace quvelon::json {

void write_string(std::string& out, std::string_view s);
void write_f64(std::string& out, double d);
void write_f32(std::string& out, float f);

inline void write_u64(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
inline void write_i64(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
inline void write_bool(std::string& out, bool b) { out.append(b ? "true" : "false"); }
inline void write_null(std::string& out) { out.append("null"); }

// The f64 / f32 text alone (as used inside messages: "floating point `1.5`").
std::string f64_text(double d);

// Writes a record's members in declaration order, handling the braces and
// commas:
//   ObjectWriter w(out);
//   w.key("from"); write_string(out, from);
//   w.key("to");   write_string(out, to);
//   w.end();
// `out` must outlive the writer. Keys are written escaped.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  // Starts a member: writes the separator, the key and the colon; the caller
  // then writes the value.
  void key(std::string_view k) {
    if (!first_) out_.push_back(',');
    first_ = false;
    write_string(out_, k);
    out_.push_back(':');
  }
  void end() { out_.push_back('}'); }

 private:
  std::string& out_;
  bool first_ = true;
};

// Same for arrays: call `next()` before each element.
class ArrayWriter {
 public:
  explicit ArrayWriter(std::string& out) : out_(out) { out_.push_back('['); }
  void next() {
    if (!first_) out_.push_back(',');
    first_ = false;
  }
  void end() { out_.push_back(']'); }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace quvelon::json
