/*
 * Turns JSON text, from memory, a descriptor or a serialized Value, into Values or into tokens the
 * caller pulls one at a time. Reading goes through a window of bytes, buf_ to end_, with cur_ at
 * the next unread byte; refill() slides it over a descriptor, while memory input starts with eof_
 * set. peek() skips whitespace and leaves the byte it returns unread, so callers step over it
 * themselves. Finished children wait on stacks until their container closes. Syntax and type
 * errors leave by exception through fail_at(), so code after a fail call does not run.
 */
#include "util/json/reader.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "util/chars.h"
#include "util/json/plain.h"
#include "util/json/writer.h"
#include "util/utf8.h"

namespace quvelon::json {

namespace {

inline bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Length of the valid UTF-8 sequence at p (lead byte >= 0x80) if all of it
// lies before end; 0 when invalid; -1 when it runs past end.
inline int utf8_seq(const unsigned char* p, const unsigned char* end) {
  const unsigned c = p[0];
  int n;
  // These bounds apply to the second byte only. They shut out overlong forms (E0 80 80),
  // surrogates (ED A0 80 would be U+D800) and values above U+10FFFF (F4 90 80 80).
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (int k = 1; k < n; ++k) {
    // Bytes are checked in order, so a bad byte before end gives 0 even when the sequence is also
    // cut short.
    if (p + k >= end) return -1;
    const unsigned b = p[k];
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
  }
  return n;
}

// A string as shown inside messages: in double quotes, with the quote, the
// backslash and control characters escaped.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 0x10) out.push_back(hex_digit(c >> 4));
          out.push_back(hex_digit(c));
          out += "}";
        } else {
          out.push_back(ch);
        }
    }
  }
  out += "\"";
  return out;
}

// An integer too large for its 64-bit form arrives as F64 and is described as floating point.
std::string describe_number(const Number& n) {
  switch (n.form) {
    case Number::Form::U64: return "integer `" + std::to_string(n.u) + "`";
    case Number::Form::I64: return "integer `" + std::to_string(n.i) + "`";
    case Number::Form::F64: break;
  }
  return "floating point `" + f64_text(n.f) + "`";
}

// Round to the nearest float; values beyond the float range round to the
// largest float or to an infinity exactly as IEEE rounding would, without the
// undefined out-of-range conversion.
float narrow_to_f32(double d) {
  constexpr double kMax = std::numeric_limits<float>::max();
  if (std::isfinite(d) && std::fabs(d) > kMax) {
    // Half an ulp above FLT_MAX rounds away (FLT_MAX has an odd mantissa).
    const double limit = kMax + std::ldexp(1.0, 103);
    // Neighbouring floats just below 2^128 are 2^104 apart, so half a step is 2^103; the tie
    // itself goes to infinity, hence >=.
    const float r = std::fabs(d) >= limit ? std::numeric_limits<float>::infinity()
                                          : std::numeric_limits<float>::max();
    return d < 0 ? -r : r;
  }
  return static_cast<float>(d);
}

}  // namespace

// ---- construction and input -------------------------------------------------

Reader::Reader(std::string_view text)
    : cur_(text.data()), end_(text.data() + text.size()), buf_(text.data()), eof_(true) {
  // The caller's bytes are parsed in place, so the text must outlive the reader and the string
  // views it hands out.
  adopt_stacks();
}

Reader::Reader(int fd) : fd_(fd), storage_(kFileBufferSize) {
  cur_ = end_ = buf_ = storage_.data();
  adopt_stacks();
}

// Reads a Value back by serializing it into owned_ and parsing that text. An offset into this
// private text would mean nothing to the caller, so fail_at() leaves positions out when buffered_
// is set.
Reader::Reader(const Value& v, Buffered) : eof_(true), buffered_(true) {
  write(owned_, v);
  cur_ = buf_ = owned_.data();
  end_ = owned_.data() + owned_.size();
  adopt_stacks();
}

Reader::~Reader() { return_stacks(); }

// Brings in more bytes, or returns false at the end of input. It is called with cur_ == end_ and
// drops what lies before mark_, or the whole window when no mark is set, so pointers and views
// into the window may be stale afterwards.
bool Reader::refill() {
  if (eof_) return false;
  char* data = storage_.data();
  const char* keep = mark_ != nullptr ? mark_ : end_;
  // Count the newlines of what is dropped, for positions.
  for (const char* p = buf_; p < keep; ++p) {
    p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(keep - p)));
    if (p == nullptr) break;
    ++lines_;
    // base_ is the input offset of buf_[0]. With base_ 100 and a newline at window index 4, the
    // next line starts at offset 105.
    line_start_ = base_ + static_cast<uint64_t>(p - buf_) + 1;
  }
  const size_t dropped = static_cast<size_t>(keep - buf_);
  const size_t kept = static_cast<size_t>(end_ - keep);
  const size_t cur_off = static_cast<size_t>(cur_ - keep);
  std::memmove(data, keep, kept);
  base_ += dropped;
  // Without free space the read below would ask for zero bytes, get 0 and take that for the end of
  // input.
  if (kept == storage_.size()) {
    // A token longer than the window: grow, bounded by the bytes actually read.
    storage_.resize(storage_.size() * 2);
    data = storage_.data();
  }
  // The move shifted the bytes and the resize may have reallocated them, so all pointers are
  // rebuilt from offsets, before a read that may throw.
  buf_ = data;
  if (mark_ != nullptr) mark_ = data;
  cur_ = data + cur_off;
  end_ = data + kept;
  for (;;) {
    const ssize_t n = ::read(fd_, data + kept, storage_.size() - kept);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(std::strerror(errno));
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    end_ = data + kept + n;
    return true;
  }
}

inline int Reader::peek_raw() {
  if (cur_ == end_ && !refill()) return -1;
  return static_cast<unsigned char>(*cur_);
}

inline int Reader::next_byte() {
  if (cur_ == end_ && !refill()) return -1;
  return static_cast<unsigned char>(*cur_++);
}

int Reader::peek() {
  for (;;) {
    while (cur_ < end_) {
      const auto c = static_cast<unsigned char>(*cur_);
      if (!is_ws(c)) return c;
      ++cur_;
    }
    if (!refill()) return -1;
  }
}

// ---- errors -----------------------------------------------------------------

void Reader::fail_at(const char* stop, std::string message) {
  if (buffered_) throw Error(std::move(message));
  // lines_ covers the bytes already dropped; newlines still in the window are counted here. The
  // second number is the count of bytes from the line start up to stop: in `[1 x` the x is at
  // offset 3, stop is 4, and the error carries 1 and 4.
  uint64_t line = lines_ + 1;
  uint64_t line_start = line_start_;
  for (const char* p = buf_; p < stop; ++p) {
    p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(stop - p)));
    if (p == nullptr) break;
    ++line;
    line_start = base_ + static_cast<uint64_t>(p - buf_) + 1;
  }
  const uint64_t abs = base_ + static_cast<uint64_t>(stop - buf_);
  throw Error(std::move(message), line, abs - line_start);
}

void Reader::fail_at_peek(std::string message) {
  fail_at(cur_ < end_ ? cur_ + 1 : cur_, std::move(message));
}

void Reader::fail_here(std::string message) { fail_at(cur_, std::move(message)); }

void Reader::fail_eof(std::string message) { fail_at(end_, std::move(message)); }

void Reader::enter() {
  // Call this with the opening bracket still unread, so that the error position covers it, and
  // pair it with leave() when the container closes.
  if (++depth_ > kMaxDepth) fail_at_peek("recursion limit exceeded");
}

// ---- strings ----------------------------------------------------------------

std::string_view Reader::scan_string() {
  // The opening quote has been consumed. Fast path: the whole string lies in
  // the window and needs no decoding, so it is borrowed in place.
  const char* p = cur_;
  // This loop does not refill, so cur_ stays at the start of the string. The view returned points
  // into the window, and a later read may overwrite it.
  for (;;) {
    p = skip_plain(p, end_);
    if (p == end_) break;
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      std::string_view s(cur_, static_cast<size_t>(p - cur_));
      cur_ = p + 1;
      return s;
    }
    if (c < 0x80) break;
    const int n = utf8_seq(reinterpret_cast<const unsigned char*>(p),
                           reinterpret_cast<const unsigned char*>(end_));
    // Either invalid or cut off by the end of the window; the slow path looks at the same bytes
    // again and decides which.
    if (n <= 0) break;
    p += n;
  }
  return scan_string_slow(p);
}

std::string_view Reader::scan_string_slow(const char* run_end) {
  // Everything before run_end has passed the checks and is copied as is. The result is a view of
  // scratch_, valid until the next string that takes this path.
  scratch_.assign(cur_, run_end);
  cur_ = run_end;
  for (;;) {
    if (cur_ == end_ && !refill()) fail_eof("EOF while parsing a string");
    const char* q = skip_plain(cur_, end_);
    scratch_.append(cur_, q);
    cur_ = q;
    // The run reached the end of the window, not of the string; it is saved in scratch_, so the
    // refill above may drop it.
    if (q == end_) continue;
    const auto c = static_cast<unsigned char>(*cur_);
    if (c == '"') {
      ++cur_;
      return scratch_;
    }
    if (c == '\\') {
      ++cur_;
      scan_escape();
    } else if (c < 0x20) {
      ++cur_;
      fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    } else {
      ++cur_;
      scan_utf8(c);
    }
  }
}

void Reader::scan_utf8(unsigned lead) {
  unsigned char seq[4] = {static_cast<unsigned char>(lead), 0, 0, 0};
  int n = utf8_seq(seq, seq + 1);
  if (n == 0) fail_here("invalid unicode code point");
  // n == -1: the lead byte is valid; fetch its continuation bytes one by one
  // (they may lie in the next window).
  int len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  for (int k = 1; k < len; ++k) {
    const int b = next_byte();
    if (b < 0) fail_eof("EOF while parsing a string");
    seq[k] = static_cast<unsigned char>(b);
    // Testing the prefix after each byte puts the error at the first wrong one: E2 28 fails on the
    // 28, before a third byte is read. A prefix that is good so far gives -1.
    const int r = utf8_seq(seq, seq + k + 1);
    if (r == 0) fail_here("invalid unicode code point");
  }
  scratch_.append(reinterpret_cast<const char*>(seq), static_cast<size_t>(len));
}

// Reads exactly four digits, most significant first: 00e9 goes 0, 0, 14, 233.
uint32_t Reader::read_hex4() {
  uint32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    const int c = next_byte();
    if (c < 0) fail_eof("EOF while parsing a string");
    const int h = hex_value(c);
    if (h < 0) fail_here("invalid escape");
    v = v * 16 + static_cast<uint32_t>(h);
  }
  return v;
}

void Reader::scan_escape() {
  const int c = next_byte();
  switch (c) {
    case -1: fail_eof("EOF while parsing a string");
    case '"': scratch_.push_back('"'); return;
    case '\\': scratch_.push_back('\\'); return;
    case '/': scratch_.push_back('/'); return;
    case 'b': scratch_.push_back('\b'); return;
    case 'f': scratch_.push_back('\f'); return;
    case 'n': scratch_.push_back('\n'); return;
    case 'r': scratch_.push_back('\r'); return;
    case 't': scratch_.push_back('\t'); return;
    case 'u': break;
    default: fail_here("invalid escape");
  }
  uint32_t cp = read_hex4();
  if (cp >= 0xDC00 && cp <= 0xDFFF) fail_here("lone leading surrogate in hex escape");
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    const int b1 = next_byte();
    if (b1 < 0) fail_eof("EOF while parsing a string");
    if (b1 != '\\') fail_here("unexpected end of hex escape");
    const int b2 = next_byte();
    if (b2 < 0) fail_eof("EOF while parsing a string");
    if (b2 != 'u') fail_here("unexpected end of hex escape");
    const uint32_t lo = read_hex4();
    if (lo < 0xDC00 || lo > 0xDFFF) fail_here("lone leading surrogate in hex escape");
    // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
  }
  append_utf8(scratch_, cp);
}

// ---- literals and numbers ---------------------------------------------------

void Reader::expect_ident(const char* rest) {
  // The caller has consumed the first letter. The byte after the word is not looked at: the x of
  // `truex` is left for the next read to refuse.
  for (const char* r = rest; *r != 0; ++r) {
    const int c = next_byte();
    if (c < 0) fail_eof("EOF while parsing a value");
    if (c != static_cast<unsigned char>(*r)) fail_here("expected ident");
  }
}

Number Reader::read_number() { return read_number_impl(true); }

// The next byte must already be known to be `-` or a digit. Integers that fit stay exact: U64 from
// zero up, I64 only for negative values; the rest are F64. With check_range false the grammar is
// still checked, but a fraction, an exponent or an overflowing integer is not converted.
Number Reader::read_number_impl(bool check_range) {
  // The mark makes refill() keep the whole token in one piece for from_chars, and moves with it
  // where a local pointer would go stale. Left set, it would make later refills keep the old bytes
  // too.
  mark_ = cur_;
  bool neg = false;
  int c = peek_raw();
  // A sign, a decimal point and an exponent mark must each be followed by a digit.
  const auto need_digit = [&] {
    if (is_digit(c)) return;
    mark_ = nullptr;
    if (c < 0) fail_eof("EOF while parsing a value");
    fail_at_peek("invalid number");
  };
  if (c == '-') {
    neg = true;
    ++cur_;
    c = peek_raw();
    need_digit();
  }
  uint64_t mag = 0;
  bool overflow = false;
  int int_digits = 0;
  const bool int_zero = c == '0';
  if (int_zero) {
    ++cur_;
    c = peek_raw();
    if (is_digit(c)) {
      mark_ = nullptr;
      fail_at_peek("invalid number");
    }
  } else {
    while (is_digit(c)) {
      const auto d = static_cast<uint64_t>(c - '0');
      // Tests for overflow before multiplying. At mag 1844674407370955161 a 5 still fits (the
      // limit is that same number) and a 6 does not (the limit is one less). Digits are counted
      // even after an overflow, because the range check below needs int_digits.
      if (mag > (UINT64_MAX - d) / 10) overflow = true;
      if (!overflow) mag = mag * 10 + d;
      ++int_digits;
      ++cur_;
      c = peek_raw();
    }
  }
  bool is_float = false;
  int frac_zeros = 0;  // zeros that lead the fraction while the integer part is 0
  bool frac_nonzero_seen = false;
  int64_t exp = 0;
  if (c == '.') {
    is_float = true;
    ++cur_;
    c = peek_raw();
    need_digit();
    while (is_digit(c)) {
      if (c != '0') frac_nonzero_seen = true;
      if (!frac_nonzero_seen) ++frac_zeros;
      ++cur_;
      c = peek_raw();
    }
  }
  if (c == 'e' || c == 'E') {
    is_float = true;
    ++cur_;
    c = peek_raw();
    bool eneg = false;
    if (c == '+' || c == '-') {
      eneg = c == '-';
      ++cur_;
      c = peek_raw();
    }
    need_digit();
    while (is_digit(c)) {
      // Growth stops at a billion, so exp stays below 10^10 however many digits follow.
      if (exp < 1000000000) exp = exp * 10 + (c - '0');
      ++cur_;
      c = peek_raw();
    }
    if (eneg) exp = -exp;
  }
  const char* start = mark_;
  mark_ = nullptr;
  Number n;
  if (!is_float && !overflow) {
    if (!neg) {
      n.form = Number::Form::U64;
      n.u = mag;
    } else if (mag == 0) {
      // An integer has no negative zero, so -0 becomes a double to keep its sign.
      n.form = Number::Form::F64;
      n.f = -0.0;
    } else if (mag <= (uint64_t{1} << 63)) {
      n.form = Number::Form::I64;
      // Negated while unsigned: for mag 2^63 this gives INT64_MIN, where negating a signed value
      // would overflow.
      n.i = static_cast<int64_t>(0 - mag);
    } else {
      n.form = Number::Form::F64;
      n.f = -static_cast<double>(mag);
    }
    return n;
  }
  n.form = Number::Form::F64;
  if (!check_range) return n;
  double d = 0;
  auto r = std::from_chars(start, cur_, d);
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow when the first significant digit stands at a positive power of
    // ten; otherwise the value is too small and reads as zero.
    const int64_t sig = int_zero ? exp - (frac_zeros + 1) : exp + int_digits - 1;
    // 123e400 gives sig = 400 + 3 - 1 = 402 and fails; 0.001e-400 gives -400 - (2 + 1) = -403 and
    // reads as zero.
    if (sig > 0) fail_here("number out of range");
    d = neg ? -0.0 : 0.0;
  }
  n.f = d;
  return n;
}

// ---- values -----------------------------------------------------------------

namespace {

// Reused across readers on one thread, so that parsing many small documents
// does not regrow the stacks each time.
thread_local std::vector<Value> tls_elems;
thread_local std::vector<Member> tls_members;

}  // namespace

// The swap leaves empty stacks behind, so a second reader alive on the same thread does not share
// these.
void Reader::adopt_stacks() {
  elem_stack_.swap(tls_elems);
  member_stack_.swap(tls_members);
}

// Clearing first destroys values left over from a failed parse. Of the two buffers, the one with
// more capacity is kept for the next reader.
void Reader::return_stacks() {
  elem_stack_.clear();
  member_stack_.clear();
  if (elem_stack_.capacity() > tls_elems.capacity()) elem_stack_.swap(tls_elems);
  if (member_stack_.capacity() > tls_members.capacity()) member_stack_.swap(tls_members);
}

// Builds an object with sorted, unique keys from the members at base and up, then cuts the stack
// back to base. What lies below belongs to enclosing objects still being read.
Object Reader::take_members(size_t base) {
  const size_t n = member_stack_.size() - base;
  Member* m = member_stack_.data() + base;
  bool sorted = true;
  // The quick path drops nothing, so it relies on key_less being false for equal keys, which sends
  // duplicates through the sort.
  for (size_t i = 1; i < n && sorted; ++i) sorted = key_less(m[i - 1].first, m[i].first);
  Object o;
  o.reserve(n);
  if (sorted) {
    for (size_t i = 0; i < n; ++i) o.push_back(std::move(m[i]));
  } else {
    // Sort positions, not members: each member then moves once. Ties keep
    // input order, and of a run of equal keys the last (later) one is kept.
    order_.resize(n);
    for (size_t i = 0; i < n; ++i) order_[i] = static_cast<uint32_t>(i);
    std::sort(order_.begin(), order_.end(), [m](uint32_t a, uint32_t b) {
      const std::string& ka = m[a].first;
      const std::string& kb = m[b].first;
      // This shortcut must agree with compare(), which orders bytes as unsigned; hence the casts.
      if (!ka.empty() && !kb.empty() && ka[0] != kb[0])
        return static_cast<unsigned char>(ka[0]) < static_cast<unsigned char>(kb[0]);
      const int c = ka.compare(kb);
      return c != 0 ? c < 0 : a < b;
    });
    for (size_t i = 0; i < n; ++i) {
      // For keys b, a, b order_ is 1, 0, 2: a is kept, the b at 0 is skipped because its successor
      // is equal, and the b at 2 is kept. The successor has not been moved from yet, so its key is
      // still readable.
      if (i + 1 < n && m[order_[i]].first == m[order_[i + 1]].first) continue;
      o.push_back(std::move(m[order_[i]]));
    }
  }
  member_stack_.resize(base);
  return o;
}

Value Reader::read_value() { return parse_rec(); }

// Calls itself for children, with enter() limiting the depth. A child is pushed only when
// complete, so the entries of an open container lie in one run from its base.
Value Reader::parse_rec() {
  int c = peek();
  switch (c) {
    case -1: fail_eof("EOF while parsing a value");
    case '"': {
      ++cur_;
      return Value(std::string(scan_string()));
    }
    case 't': ++cur_; expect_ident("rue"); return Value(true);
    case 'f': ++cur_; expect_ident("alse"); return Value(false);
    case 'n': ++cur_; expect_ident("ull"); return Value();
    case '[': {
      enter();
      ++cur_;
      const size_t base = elem_stack_.size();
      c = peek();
      if (c == ']') {
        ++cur_;
        leave();
        return Value(Array{});
      }
      if (c < 0) fail_eof("EOF while parsing a list");
      for (;;) {
        Value v = parse_rec();
        elem_stack_.push_back(std::move(v));
        c = peek();
        if (c == ',') {
          ++cur_;
          if (peek() == ']') fail_at_peek("trailing comma");
          continue;
        }
        if (c == ']') {
          ++cur_;
          break;
        }
        if (c < 0) fail_eof("EOF while parsing a list");
        fail_at_peek("expected `,` or `]`");
      }
      Array a(std::make_move_iterator(elem_stack_.begin() + static_cast<ptrdiff_t>(base)),
              std::make_move_iterator(elem_stack_.end()));
      elem_stack_.resize(base);
      leave();
      return Value(std::move(a));
    }
    case '{': {
      enter();
      ++cur_;
      const size_t base = member_stack_.size();
      c = peek();
      if (c == '}') {
        ++cur_;
        leave();
        return Value::object_sorted({});
      }
      if (c < 0) fail_eof("EOF while parsing an object");
      for (;;) {
        if (c != '"') {
          if (c < 0) fail_eof("EOF while parsing a value");
          fail_at_peek("key must be a string");
        }
        ++cur_;
        // Copied now, because reading the colon and the value may refill the window or reuse
        // scratch_.
        std::string key(scan_string());
        c = peek();
        if (c != ':') {
          if (c < 0) fail_eof("EOF while parsing an object");
          fail_at_peek("expected `:`");
        }
        ++cur_;
        Value v = parse_rec();
        member_stack_.emplace_back(std::move(key), std::move(v));
        c = peek();
        if (c == ',') {
          ++cur_;
          c = peek();
          if (c == '}') fail_at_peek("trailing comma");
          continue;
        }
        if (c == '}') {
          ++cur_;
          break;
        }
        if (c < 0) fail_eof("EOF while parsing an object");
        fail_at_peek("expected `,` or `}`");
      }
      Value v = Value::object_sorted(take_members(base));
      leave();
      return v;
    }
    default:
      if (c == '-' || is_digit(c)) {
        const Number n = read_number_impl(true);
        switch (n.form) {
          case Number::Form::U64: return Value(n.u);
          case Number::Form::I64: return Value(n.i);
          case Number::Form::F64: return Value(n.f);
        }
      }
      fail_at_peek("expected value");
  }
}

// Consumes one value without building it. Syntax and strings are checked as in parse_rec(), but
// nesting depth and the range of numbers are not, so it can pass text that read_value() refuses.
void Reader::skip_value() {
  // Open containers, innermost last; an explicit stack so that any depth is
  // skipped without recursion.
  std::string open;
  for (;;) {
    // A value starts here.
    int c = peek();
    bool done_value = true;
    switch (c) {
      case -1: fail_eof("EOF while parsing a value");
      case '"': ++cur_; scan_string(); break;
      case 't': ++cur_; expect_ident("rue"); break;
      case 'f': ++cur_; expect_ident("alse"); break;
      case 'n': ++cur_; expect_ident("ull"); break;
      case '[':
        ++cur_;
        c = peek();
        if (c == ']') {
          ++cur_;
        } else if (c < 0) {
          fail_eof("EOF while parsing a list");
        } else {
          open.push_back('[');
          done_value = false;
        }
        break;
      case '{':
        ++cur_;
        c = peek();
        if (c == '}') {
          ++cur_;
        } else if (c < 0) {
          fail_eof("EOF while parsing an object");
        } else {
          if (c != '"') fail_at_peek("key must be a string");
          ++cur_;
          scan_string();
          colon();
          open.push_back('{');
          done_value = false;
        }
        break;
      default:
        if (c == '-' || is_digit(c)) {
          // 1e999 passes here, while parse_rec() fails on it.
          read_number_impl(false);
          break;
        }
        fail_at_peek("expected value");
    }
    if (!done_value) continue;
    // After a value: close containers until one wants another element.
    bool more = false;
    // In `{"a":[1]}` the `]` and `}` after the 1 pop both containers here, and with open empty the
    // whole value is finished. A comma sets more, with the cursor before the next value and, in an
    // object, past its key and colon.
    while (!open.empty() && !more) {
      c = peek();
      if (open.back() == '[') {
        if (c == ',') {
          ++cur_;
          if (peek() == ']') fail_at_peek("trailing comma");
          more = true;
        } else if (c == ']') {
          ++cur_;
          open.pop_back();
        } else if (c < 0) {
          fail_eof("EOF while parsing a list");
        } else {
          fail_at_peek("expected `,` or `]`");
        }
      } else {
        if (c == ',') {
          ++cur_;
          c = peek();
          if (c == '}') fail_at_peek("trailing comma");
          if (c < 0) fail_eof("EOF while parsing a value");
          if (c != '"') fail_at_peek("key must be a string");
          ++cur_;
          scan_string();
          colon();
          more = true;
        } else if (c == '}') {
          ++cur_;
          open.pop_back();
        } else if (c < 0) {
          fail_eof("EOF while parsing an object");
        } else {
          fail_at_peek("expected `,` or `}`");
        }
      }
    }
    if (!more) return;
  }
}

// Whitespace may follow the value. On a descriptor this reads on until another byte or the end of
// input.
void Reader::finish() {
  if (peek() >= 0) fail_at_peek("trailing characters");
}

// ---- token level ------------------------------------------------------------

void Reader::begin_array() {
  // The caller must have peeked the `[`, which is not checked. Then call next_element(true) once
  // and next_element(false) after each element; the call that returns false has consumed the `]`
  // and given the depth back.
  enter();
  ++cur_;
}

bool Reader::next_element(bool first) {
  int c = peek();
  if (first) {
    if (c == ']') {
      ++cur_;
      leave();
      return false;
    }
    if (c < 0) fail_eof("EOF while parsing a list");
    return true;
  }
  if (c == ',') {
    ++cur_;
    if (peek() == ']') fail_at_peek("trailing comma");
    return true;
  }
  if (c == ']') {
    ++cur_;
    leave();
    return false;
  }
  if (c < 0) fail_eof("EOF while parsing a list");
  fail_at_peek("expected `,` or `]`");
}

// Closes an array once the caller has read the elements it wants. After two of them, `[1,2,3]`
// fails with "trailing characters" and `[1,2,]` with "trailing comma".
void Reader::end_fixed_array() {
  int c = peek();
  if (c == ']') {
    ++cur_;
    leave();
    return;
  }
  if (c == ',') {
    ++cur_;
    if (peek() == ']') fail_at_peek("trailing comma");
    fail_at_peek("trailing characters");
  }
  if (c < 0) fail_eof("EOF while parsing a list");
  fail_at_peek("trailing characters");
}

void Reader::begin_object() {
  enter();
  ++cur_;
}

// Consumes the opening quote of the next key and leaves the rest to scan_string() or the number
// reader. Returns false once the closing brace is consumed. The caller must read the colon and the
// value before asking again.
bool Reader::open_key(bool first) {
  int c = peek();
  if (c == '}') {
    ++cur_;
    leave();
    return false;
  }
  if (!first) {
    if (c == ',') {
      ++cur_;
      c = peek();
      if (c == '}') fail_at_peek("trailing comma");
      if (c < 0) fail_eof("EOF while parsing a value");
    } else if (c < 0) {
      fail_eof("EOF while parsing an object");
    } else {
      fail_at_peek("expected `,` or `}`");
    }
  } else if (c < 0) {
    fail_eof("EOF while parsing an object");
  }
  if (c != '"') fail_at_peek("key must be a string");
  ++cur_;
  return true;
}

// The key is a borrowed view, and even colon() may refill the window: compare or copy it before
// reading on.
bool Reader::next_key(bool first, std::string_view* key) {
  if (!open_key(first)) return false;
  *key = scan_string();
  return true;
}

void Reader::colon() {
  const int c = peek();
  if (c == ':') {
    ++cur_;
    return;
  }
  if (c < 0) fail_eof("EOF while parsing an object");
  fail_at_peek("expected `:`");
}

// For an object that must end after the member just read; a comma is refused too.
void Reader::end_enum_object() {
  const int c = peek();
  if (c == '}') {
    ++cur_;
    leave();
    return;
  }
  if (c < 0) fail_eof("EOF while parsing an object");
  fail_at_peek("expected value");
}

// The text between the quotes goes straight to the number reader, so blanks and escapes are
// refused. "-1" is an I64 and gives an invalid value, "1.5" and "-0" are F64 and give an invalid
// type, and "42x" fails on the missing quote.
bool Reader::next_int_key(bool first, uint64_t max, std::string_view what, uint64_t* key) {
  if (!open_key(first)) return false;
  const int c = peek_raw();
  if (c != '-' && !is_digit(c)) fail_here("invalid value: expected key to be a number in quotes");
  const Number n = read_number_impl(true);
  if (n.form == Number::Form::F64)
    fail_here("invalid type: " + describe_number(n) + ", expected " + std::string(what));
  if (n.form != Number::Form::U64 || n.u > max)
    fail_here("invalid value: " + describe_number(n) + ", expected " + std::string(what));
  if (peek_raw() != '"') fail_at_peek("expected `\"`");
  ++cur_;
  *key = n.u;
  return true;
}

// ---- typed reads ------------------------------------------------------------

std::string Reader::describe_found() {
  const int c = peek();
  switch (c) {
    case -1: fail_eof("EOF while parsing a value");
    case 'n': ++cur_; expect_ident("ull"); return "null";
    case 't': ++cur_; expect_ident("rue"); return "boolean `true`";
    case 'f': ++cur_; expect_ident("alse"); return "boolean `false`";
    case '"': ++cur_; return "string " + quoted(scan_string());
    default:
      if (c == '-' || is_digit(c)) return describe_number(read_number_impl(true));
      fail_at_peek("expected value");
  }
}

// This always throws, so typed reads can end with it. Containers are reported at their bracket; a
// scalar is read first, so a malformed one such as `nux` gives its syntax error instead.
void Reader::invalid_type(std::string_view what) {
  const int c = peek();
  if (c == '[') fail_at_peek("invalid type: sequence, expected " + std::string(what));
  if (c == '{') fail_at_peek("invalid type: map, expected " + std::string(what));
  std::string found = describe_found();
  fail_here("invalid type: " + found + ", expected " + std::string(what));
}

bool Reader::read_bool() {
  const int c = peek();
  if (c == 't') {
    ++cur_;
    expect_ident("rue");
    return true;
  }
  if (c == 'f') {
    ++cur_;
    expect_ident("alse");
    return false;
  }
  invalid_type("a boolean");
}

// With max 255, 300 and -1 are invalid values, while 1.0 and integers too large for 64 bits are an
// invalid type, because they come back as F64.
uint64_t Reader::read_unsigned(uint64_t max, std::string_view what) {
  const int c = peek();
  if (c == '-' || is_digit(c)) {
    const Number n = read_number_impl(true);
    if (n.form == Number::Form::U64 && n.u <= max) return n.u;
    if (n.form == Number::Form::F64)
      fail_here("invalid type: " + describe_number(n) + ", expected " + std::string(what));
    fail_here("invalid value: " + describe_number(n) + ", expected " + std::string(what));
  }
  invalid_type(what);
}

int64_t Reader::read_i64() {
  const int c = peek();
  if (c == '-' || is_digit(c)) {
    const Number n = read_number_impl(true);
    if (n.form == Number::Form::I64) return n.i;
    // Integers from zero up arrive as U64, so those above INT64_MAX have to be refused here.
    if (n.form == Number::Form::U64 && n.u <= static_cast<uint64_t>(INT64_MAX))
      return static_cast<int64_t>(n.u);
    if (n.form == Number::Form::F64) fail_here("invalid type: " + describe_number(n) + ", expected i64");
    fail_here("invalid value: " + describe_number(n) + ", expected i64");
  }
  invalid_type("i64");
}

double Reader::read_f64() {
  const int c = peek();
  if (c == '-' || is_digit(c)) return read_number_impl(true).as_double();
  invalid_type("f64");
}

// The text is rounded to double, then to float. 1e39 fits a double and becomes infinity; 1e999
// fails as out of range before the narrowing.
float Reader::read_f32() {
  const int c = peek();
  if (c == '-' || is_digit(c)) return narrow_to_f32(read_number_impl(true).as_double());
  invalid_type("f32");
}

// The view is only good until the next read; read_string() returns a copy.
std::string_view Reader::read_str() {
  if (peek() == '"') {
    ++cur_;
    return scan_string();
  }
  invalid_type("a string");
}

std::string Reader::read_string() { return std::string(read_str()); }

// A value that does not start with n is left unread for the caller and gives false. After an n the
// word must be complete, or this throws.
bool Reader::read_null() {
  if (peek() != 'n') return false;
  ++cur_;
  expect_ident("ull");
  return true;
}

// ---- whole documents --------------------------------------------------------

Value parse(std::string_view text) {
  // The strings in the result are copies, so text may go away once this returns.
  Reader r(text);
  Value v = r.read_value();
  r.finish();
  return v;
}

Value parse_file(int fd) {
  // Reads from the descriptor's current position; on a pipe, finish() waits for more bytes until
  // the writer closes its end.
  Reader r(fd);
  Value v = r.read_value();
  r.finish();
  return v;
}

}  // namespace quvelon::json
