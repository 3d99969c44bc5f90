// The JSON reader: one pass over text in memory (read in place) or over an
// open file through an 8 KiB buffer, with the exact error messages and
// positions users see.
//
// Contract:
// - A `Reader` borrows its input: the text given to the string constructor, or
//   the file descriptor given to the fd constructor (read from its current
//   offset; never closed, never seeked). Both must outlive the reader.
// - Every failure throws `json::Error` carrying the message and the position
//   where reading stopped (see error.h). A failed read of the file throws an
//   Error without position whose message is the system's text. After a throw
//   the reader is spent.
// - Nesting: opening an array or object beyond 127 levels (counted from the
//   outermost one this reader opened) throws "recursion limit exceeded".
//   `skip_value` alone has no depth limit and does not recurse.
// - Strings handed out as std::string_view (`read_str`, object keys) are
//   borrowed from the input or from the reader's scratch and stay valid only
//   until the next call on the reader.
// - Typed reads (`read_u32`, `read_f64`, ...) consume one value and refuse the
//   wrong kind with "invalid type: {found}, expected {what}" or an out of range
//   integer with "invalid value: integer `{}`, expected {what}".
// - Numbers: a non-negative integer that fits 64 bits is unsigned, a negative
//   one that fits is signed, anything else (fraction, exponent, more than 64
//   bits, `-0`) is a double; a double whose magnitude exceeds the f64 range is
//   "number out of range" (underflow reads as zero).
//
// The token-level calls (`peek`, `begin_array`, `next_element`, ...) are what
// the record framework (record.h) and hand-written readers build on.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/json/value.h"

namespace quvelon::json {

// A number as read: which of the three forms, and its value in that form.
struct Number {
  enum class Form : uint8_t { U64, I64, F64 } form = Form::U64;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
  double as_double() const {
    return form == Form::U64 ? static_cast<double>(u) : form == Form::I64 ? static_cast<double>(i) : f;
  }
};

class Reader {
 public:
  static constexpr int kMaxDepth = 127;
  static constexpr size_t kFileBufferSize = 8192;

  // Text or bytes in memory, read in place.
  explicit Reader(std::string_view text);
  // A file, from the descriptor's current offset, through an 8 KiB buffer.
  explicit Reader(int fd);
  // Fields of an already parsed value (the content of an internally tagged
  // record): the same typed reads, but errors carry no position and enums
  // give the messages of buffered content ("expected string or map").
  struct Buffered {};
  Reader(const Value& v, Buffered);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // ---- whole values ---------------------------------------------------------
  // One JSON value; objects sorted with later duplicates winning.
  Value read_value();
  // Checks one value for well-formedness and discards it; no depth limit.
  void skip_value();
  // The end of a whole document: only whitespace may follow, else
  // "trailing characters".
  void finish();

  // ---- typed reads ----------------------------------------------------------
  bool read_bool();
  uint64_t read_u64() { return read_unsigned(UINT64_MAX, "u64"); }
  uint32_t read_u32() { return static_cast<uint32_t>(read_unsigned(UINT32_MAX, "u32")); }
  uint64_t read_usize() { return read_unsigned(UINT64_MAX, "usize"); }
  // An unsigned integer not above `max`; `what` names the field kind in
  // messages ("u32", "u16", ...).
  uint64_t read_unsigned(uint64_t max, std::string_view what);
  int64_t read_i64();
  // Any number; integers are converted. null and every other kind refused.
  double read_f64();
  // Any number, read as a double and rounded to the nearest float; beyond the
  // float range gives an infinity of the same sign.
  float read_f32();
  std::string read_string();
  // Borrowed until the next call.
  std::string_view read_str();
  // Consumes a `null` if one is next; the form of absent optional values.
  bool read_null();

  // ---- token level ----------------------------------------------------------
  // The next non-whitespace byte, not consumed; -1 at the end of input.
  int peek();
  // Refuses the value at the cursor as of the wrong kind:
  // "invalid type: {found}, expected {what}" (consuming a scalar to describe
  // it), or the syntax error that reading it meets.
  [[noreturn]] void invalid_type(std::string_view what);
  // Throws `message` positioned at the byte `peek()` returned (or the end).
  [[noreturn]] void fail_at_peek(std::string message);
  // Throws `message` positioned just after what has been consumed.
  [[noreturn]] void fail_here(std::string message);

  // Arrays: `begin_array` consumes `[` (peek() must be '['); then call
  // `next_element(first)` before each element: true when an element follows
  // (the comma has been consumed), false after consuming `]`.
  void begin_array();
  bool next_element(bool first);
  // The end of a fixed-length array form: `]` must follow; more elements are
  // "trailing characters", or "trailing comma" when only `,` `]` follow.
  void end_fixed_array();
  // Objects: `begin_object` consumes `{` (peek() must be '{'); then
  // `next_key(first, &key)` reads the next key (borrowed) and returns true, or
  // consumes `}` and returns false. After a key, call `colon()` and read (or
  // skip) the value.
  void begin_object();
  bool next_key(bool first, std::string_view* key);
  void colon();
  // The closing `}` of an enum's single-key object form; anything else there
  // is "expected value".
  void end_enum_object();
  // Objects whose keys are quoted unsigned integers (maps keyed by node id):
  // like next_key, the key read as an integer not above `max`.
  bool next_int_key(bool first, uint64_t max, std::string_view what, uint64_t* key);
  // A number at the cursor (peek() is '-' or a digit).
  Number read_number();
  bool buffered() const { return buffered_; }
  // The unread part of the current window: the whole rest of the input for
  // text in memory and for buffered values.
  std::string_view rest() const { return std::string_view(cur_, static_cast<size_t>(end_ - cur_)); }

  // Depth of arrays/objects currently open.
  int depth() const { return depth_; }

 private:
  bool refill();
  int peek_raw();
  int next_byte();
  void enter();
  void leave() { --depth_; }
  // The shared start of next_key and next_int_key: consumes the separator and
  // the key's opening quote and returns true, or consumes the closing brace
  // and returns false.
  bool open_key(bool first);
  [[noreturn]] void fail_eof(std::string message);
  [[noreturn]] void fail_at(const char* stop, std::string message);
  std::string_view scan_string();
  std::string_view scan_string_slow(const char* run_end);
  void scan_escape();
  void scan_utf8(unsigned lead);
  uint32_t read_hex4();
  void expect_ident(const char* rest);
  Number read_number_impl(bool check_range);
  Value parse_rec();
  Object take_members(size_t base);
  void adopt_stacks();
  void return_stacks();
  std::string describe_found();

  const char* cur_ = nullptr;
  const char* end_ = nullptr;
  const char* buf_ = nullptr;    // start of the current window
  const char* mark_ = nullptr;   // start of a token that a refill must keep
  uint64_t base_ = 0;            // absolute offset of buf_
  uint64_t lines_ = 0;           // newlines in windows already dropped
  uint64_t line_start_ = 0;      // absolute offset just after the last of them
  int fd_ = -1;
  bool eof_ = false;
  bool buffered_ = false;
  std::string owned_;            // the text of a buffered value
  int depth_ = 0;
  std::vector<char> storage_;    // the file window
  std::string scratch_;
  std::vector<Value> elem_stack_;
  std::vector<Member> member_stack_;
  std::vector<uint32_t> order_;
};

// Whole documents from each input; throw json::Error.
Value parse_file(int fd);

}  // namespace quvelon::json
