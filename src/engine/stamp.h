// Document stamps: raw-text edits of a stored document's top-level members.
//
// The write path stores the caller's JSON text, not a re-serialisation of it,
// so that key order, spacing and number notation survive; the stamps
// (`_updated_unix`, `_created_unix`, `_id`, `_key`) are written into that text.
// Members are located by walking the outermost object with a scanner that
// tracks nesting and strings: a key spelled inside a nested object or inside a
// string value is never touched. The text must already have been validated as
// a JSON object by the reader.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/chars.h"

namespace quvelon {

struct TopLevelMember {
  std::string_view raw_key;  // between the quotes, escapes not decoded
  size_t value_begin = 0;
  size_t value_end = 0;  // one past the value's last byte
};

// Walks the members of the outermost object in text order, calling
// fn(const TopLevelMember&) for each. Returns the position of the outermost
// '}' and sets `*members` to the member count, or returns nothing when the
// text is not an object text. Allocates nothing.
template <typename Fn>
std::optional<size_t> for_each_top_level_member(std::string_view text, Fn&& fn, size_t* members);

// The value text of the last top-level member named `key`, or nothing.
std::optional<std::string_view> find_top_level_value(std::string_view text, std::string_view key);

// One stamp: set `key` to the JSON text `value`. A key already present at the
// top level has its last occurrence's value replaced in place (the whitespace
// around it kept); an absent one is added before the closing brace, after a
// comma when the object has members. Added keys keep the order of `edits`.
struct StampEdit {
  std::string_view key;
  std::string value;
};

// The edited text, or nothing when `text` is not an object text.
std::optional<std::string> apply_stamps(std::string_view text, std::span<const StampEdit> edits);

// Where the last top-level occurrence of an edited key has its value; `found`
// false when the key is absent.
struct StampSpan {
  size_t begin = 0;
  size_t end = 0;
  bool found = false;
};

// apply_stamps for a caller that has walked the object already: `spans[k]` is
// edit k's key as apply_stamps would find it (raw key, last occurrence),
// `close` the position of the outermost '}', `has_members` whether the object
// has any. Spares the second walk over the text.
std::string splice_stamps(std::string_view text, std::span<const StampEdit> edits,
                          const StampSpan* spans, size_t close, bool has_members);
// As splice_stamps, into `out` (replaced; its capacity is reused).
void splice_stamps_into(std::string& out, std::string_view text, std::span<const StampEdit> edits,
                        const StampSpan* spans, size_t close, bool has_members);

// The integer that a number text spells, when it is an integer (no fraction,
// no exponent, not -0) that fits a signed 64-bit number.
std::optional<int64_t> parse_i64_literal(std::string_view text);

namespace stamp_detail {
// One past the end of the value starting at b[i], or npos.
size_t value_end(std::string_view b, size_t i);
// One past the closing quote of the string opening at b[i], or npos.
size_t string_end(std::string_view b, size_t i);
}  // namespace stamp_detail

template <typename Fn>
std::optional<size_t> for_each_top_level_member(std::string_view b, Fn&& fn, size_t* members) {
  using namespace stamp_detail;
  constexpr size_t npos = std::string_view::npos;
  *members = 0;
  size_t i = skip_ws(b, 0);
  if (i >= b.size() || b[i] != '{') return std::nullopt;
  i = skip_ws(b, i + 1);
  if (i < b.size() && b[i] == '}') return i;
  for (;;) {
    if (i >= b.size() || b[i] != '"') return std::nullopt;
    const size_t key_end = string_end(b, i);
    if (key_end == npos) return std::nullopt;
    TopLevelMember m;
    m.raw_key = b.substr(i + 1, key_end - i - 2);
    i = skip_ws(b, key_end);
    if (i >= b.size() || b[i] != ':') return std::nullopt;
    i = skip_ws(b, i + 1);
    if (i >= b.size()) return std::nullopt;
    const size_t end = value_end(b, i);
    if (end == npos) return std::nullopt;
    m.value_begin = i;
    m.value_end = end;
    ++*members;
    fn(static_cast<const TopLevelMember&>(m));
    i = skip_ws(b, end);
    if (i >= b.size()) return std::nullopt;
    if (b[i] == '}') return i;
    if (b[i] != ',') return std::nullopt;
    i = skip_ws(b, i + 1);
  }
}

}  // namespace quvelon
