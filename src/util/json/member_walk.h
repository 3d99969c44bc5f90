// The one walker of the top-level members of raw JSON object text.
//
// Every reader of a stored document's top-level members goes through
// `walk_members`: the field readers of filters and sorts (rawscan.h), the
// member lookups and object spans of raw.h, and the stamps the write path
// splices into a caller's text (engine/stamp.h). Each of them decides for
// itself how to compare keys; the walk hands over the key as written.
//
// Contract:
// - The walk tracks only strings and nesting. It never recurses, never
//   allocates and never reads out of bounds; it does not validate values (the
//   JSON reader does that when a value is parsed).
// - Offsets are byte offsets into the text given, so callers can splice.
// - How the walk ended tells "the object closed" (Complete) from "the bytes end
//   before the object does" (Truncated: a prefix window of a long payload) and
//   "this is not object text" (Malformed). A value that runs to the end of the
//   bytes without its terminator counts as truncated.
#pragma once

#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "util/chars.h"

namespace quvelon::json {

enum class ScanEnd { Complete, Truncated, Malformed };

// One member as the walk meets it.
struct MemberText {
  std::string_view raw_key;  // between the quotes, escapes not decoded
  bool key_escaped = false;  // the key holds an escape sequence
  size_t key_begin = 0;      // offset of the key's opening quote
  size_t value_begin = 0;
  size_t value_end = 0;  // one past the value's last byte
};

struct MemberWalk {
  ScanEnd end = ScanEnd::Malformed;
  size_t close = 0;    // offset of the outermost '}' (Complete walks that ran to the end)
  size_t members = 0;  // members handed to the callback
  bool stopped = false;  // the callback ended the walk (then `end` is Complete)
};

namespace walk_detail {

inline constexpr size_t npos = std::string_view::npos;

static_assert(std::endian::native == std::endian::little,
              "the word-at-a-time string scan reads bytes in little-endian order");

// End (one past the closing quote) of the string opening at b[pos]; npos when
// the bytes end first. `escaped` tells whether it holds an escape sequence.
inline size_t string_end(std::string_view b, size_t pos, bool& escaped) {
  assert(pos < b.size() && b[pos] == '"');
  escaped = false;
  const char* base = b.data();
  const size_t n = b.size();
  // Eight bytes at a time: find the first quote or backslash in each word (the
  // lowest flagged byte of the zero-byte test is exact). A backslash takes the
  // byte after it along.
  size_t i = pos + 1;
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  constexpr uint64_t kQuotes = 0x2222222222222222ull, kSlashes = 0x5c5c5c5c5c5c5c5cull;
  while (i + 8 <= n) {
    uint64_t w;
    std::memcpy(&w, base + i, 8);
    const uint64_t xq = w ^ kQuotes, xs = w ^ kSlashes;
    const uint64_t m = ((xq - kOnes) & ~xq & kHighs) | ((xs - kOnes) & ~xs & kHighs);
    if (m == 0) {
      i += 8;
      continue;
    }
    i += static_cast<size_t>(__builtin_ctzll(m)) / 8;
    if (base[i] == '"') return i + 1;
    escaped = true;
    i += 2;
  }
  while (i < n) {
    const char c = base[i];
    if (c == '"') return i + 1;
    if (c == '\\') {
      escaped = true;
      i += 2;
    } else {
      ++i;
    }
  }
  return npos;
}

// End of the object or array that opens at b[pos], or npos when the bytes end
// first. Both bracket kinds count toward the depth; brackets inside strings do
// not.
inline size_t container_end(std::string_view b, size_t pos) {
  size_t depth = 0;
  size_t i = pos;
  const size_t n = b.size();
  while (i < n) {
    switch (b[i]) {
      case '"': {
        bool escaped;
        i = string_end(b, i, escaped);
        if (i == npos) return npos;
        continue;
      }
      case '{':
      case '[':
        ++depth;
        break;
      case '}':
      case ']':
        if (depth == 0) return npos;  // a closer without an opener: not ours to judge
        if (--depth == 0) return i + 1;
        break;
      default:
        break;
    }
    ++i;
  }
  return npos;
}

// Bytes that end a number or literal: white space, ',', ']' and '}'.
inline constexpr struct ScalarEnds {
  bool at[256] = {};
  constexpr ScalarEnds() {
    for (unsigned char c : {' ', '\t', '\n', '\r', ',', ']', '}'}) at[c] = true;
  }
} kScalarEnd;

// End of a number or literal starting at b[pos]: the first separator after it,
// or npos when the bytes end before one (the value may go on beyond them).
inline size_t scalar_end(std::string_view b, size_t pos) {
  for (size_t i = pos; i < b.size(); ++i)
    if (kScalarEnd.at[static_cast<unsigned char>(b[i])]) return i;
  return npos;
}

}  // namespace walk_detail

// Calls fn(const MemberText&) for each top-level member in text order; fn
// returns false to end the walk there. Stops at the first byte it cannot
// follow.
template <typename Fn>
MemberWalk walk_members(std::string_view b, Fn&& fn) {
  using namespace walk_detail;
  MemberWalk w;
  const auto ended = [&w](ScanEnd e) {
    w.end = e;
    return w;
  };
  size_t i = skip_ws(b, 0);
  if (i >= b.size()) return ended(b.empty() ? ScanEnd::Malformed : ScanEnd::Truncated);
  if (b[i] != '{') return ended(ScanEnd::Malformed);
  i = skip_ws(b, i + 1);
  if (i >= b.size()) return ended(ScanEnd::Truncated);
  for (bool first = true;; first = false) {
    if (first && b[i] == '}') break;
    if (i >= b.size()) return ended(ScanEnd::Truncated);
    if (b[i] != '"') return ended(ScanEnd::Malformed);
    MemberText m;
    m.key_begin = i;
    const size_t key_end = string_end(b, i, m.key_escaped);
    if (key_end == npos) return ended(ScanEnd::Truncated);
    m.raw_key = b.substr(i + 1, key_end - i - 2);
    i = skip_ws(b, key_end);
    if (i >= b.size()) return ended(ScanEnd::Truncated);
    if (b[i] != ':') return ended(ScanEnd::Malformed);
    i = skip_ws(b, i + 1);
    if (i >= b.size()) return ended(ScanEnd::Truncated);
    size_t end;
    const char c = b[i];
    if (c == '"') {
      bool escaped;
      end = string_end(b, i, escaped);
    } else if (c == '{' || c == '[') {
      end = container_end(b, i);
    } else if (c == '}' || c == ']' || c == ',' || c == ':') {
      return ended(ScanEnd::Malformed);
    } else {
      end = scalar_end(b, i);
    }
    if (end == npos) return ended(ScanEnd::Truncated);
    m.value_begin = i;
    m.value_end = end;
    ++w.members;
    if (!fn(static_cast<const MemberText&>(m))) {
      w.stopped = true;
      return ended(ScanEnd::Complete);
    }
    i = skip_ws(b, end);
    if (i >= b.size()) return ended(ScanEnd::Truncated);
    if (b[i] == '}') break;
    if (b[i] != ',') return ended(ScanEnd::Malformed);
    i = skip_ws(b, i + 1);
  }
  w.close = i;
  return ended(ScanEnd::Complete);
}

// Whether the key text `raw` (as written between its quotes, escapes not yet
// decoded) names `key` once decoded the way the JSON reader decodes it. A key
// the reader would refuse names nothing.
bool escaped_key_equals(std::string_view raw, std::string_view key);

}  // namespace quvelon::json
