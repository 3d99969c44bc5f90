#include "util/json/rawscan.h"

#include <array>
#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <string>

#include "util/chars.h"
#include "util/utf8.h"

namespace quvelon {
namespace {

constexpr size_t npos = std::string_view::npos;

static_assert(std::endian::native == std::endian::little,
              "the word-at-a-time string scan reads bytes in little-endian order");

// End (one past the closing quote) of the string opening at b[pos]; npos when the bytes
// end first. `escaped` tells whether it holds an escape sequence.
inline size_t skip_string(std::string_view b, size_t pos, bool& escaped) {
  assert(pos < b.size() && b[pos] == '"');
  escaped = false;
  const char* base = b.data();
  const size_t n = b.size();
  // Eight bytes at a time: find the first quote or backslash in each word (the lowest
  // flagged byte of the zero-byte test is exact). A backslash takes the byte after it along.
  size_t i = pos + 1;
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  constexpr uint64_t kQuotes = 0x2222222222222222ull, kSlashes = 0x5c5c5c5c5c5c5c5cull;
  while (i + 8 <= n) {
    uint64_t w;
    std::memcpy(&w, base + i, 8);
    uint64_t xq = w ^ kQuotes, xs = w ^ kSlashes;
    uint64_t m = ((xq - kOnes) & ~xq & kHighs) | ((xs - kOnes) & ~xs & kHighs);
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
    char c = base[i];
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


// Bytes that end a number or literal: white space, ',', ']' and '}'.
constexpr auto kScalarEnd = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : {' ', '\t', '\n', '\r', ',', ']', '}'}) t[c] = true;
  return t;
}();

// End of the nested object or array that opens at b[pos], or npos when the bytes end first.
// Both bracket kinds count toward the depth; brackets inside strings do not.
size_t skip_container(std::string_view b, size_t pos) {
  size_t depth = 0;
  size_t i = pos;
  const size_t n = b.size();
  while (i < n) {
    char c = b[i];
    switch (c) {
      case '"': {
        bool escaped;
        i = skip_string(b, i, escaped);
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

// End of a scalar (number or literal) starting at b[pos]: the first separator after it.
// npos when the bytes end before any separator (the value may go on beyond them).
size_t skip_scalar(std::string_view b, size_t pos) {
  for (size_t i = pos; i < b.size(); ++i)
    if (kScalarEnd[static_cast<unsigned char>(b[i])]) return i;
  return npos;
}

bool read_hex4(std::string_view s, size_t i, uint32_t& out) {
  if (i + 4 > s.size()) return false;
  out = 0;
  for (size_t k = 0; k < 4; ++k) {
    int d = hex_value(s[i + k]);
    if (d < 0) return false;
    out = out * 16 + static_cast<uint32_t>(d);
  }
  return true;
}

// Compares a stored key that carries escape sequences with a requested key by decoding it.
// Stored keys are rare to carry escapes, so this path may allocate.
bool raw_key_equals(std::string_view raw, std::string_view key) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= raw.size()) return false;
    switch (raw[i]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        uint32_t cp;
        if (!read_hex4(raw, i + 1, cp)) return false;
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00 && i + 2 < raw.size() && raw[i + 1] == '\\' &&
            raw[i + 2] == 'u') {
          uint32_t lo;
          if (read_hex4(raw, i + 3, lo) && lo >= 0xDC00 && lo < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            i += 6;
          }
        }
        append_utf8(out, cp);
        break;
      }
      default: return false;
    }
  }
  return out == key;
}

}  // namespace

size_t skip_json_string(std::string_view b, size_t pos) {
  bool escaped;
  return skip_json_string(b, pos, escaped);
}

size_t skip_json_string(std::string_view b, size_t pos, bool& escaped) {
  return skip_string(b, pos, escaped);
}

ScanEnd scan_top_level_members(std::string_view b, std::span<const std::string_view> keys,
                               std::span<std::string_view> values) {
  assert(values.size() == keys.size());
  for (auto& v : values) v = std::string_view();
  if (keys.empty()) return ScanEnd::Complete;
  size_t i = skip_ws(b, 0);
  if (i >= b.size()) return b.empty() ? ScanEnd::Malformed : ScanEnd::Truncated;
  if (b[i] != '{') return ScanEnd::Malformed;
  i = skip_ws(b, i + 1);
  if (i >= b.size()) return ScanEnd::Truncated;
  if (b[i] == '}') return ScanEnd::Complete;
  for (;;) {
    // key
    if (i >= b.size()) return ScanEnd::Truncated;
    if (b[i] != '"') return ScanEnd::Malformed;
    bool escaped;
    size_t key_end = skip_string(b, i, escaped);
    if (key_end == npos) return ScanEnd::Truncated;
    std::string_view raw_key(b.data() + i + 1, key_end - i - 2);
    i = skip_ws(b, key_end);
    if (i >= b.size()) return ScanEnd::Truncated;
    if (b[i] != ':') return ScanEnd::Malformed;
    i = skip_ws(b, i + 1);
    if (i >= b.size()) return ScanEnd::Truncated;
    // value
    size_t value_end;
    char c = b[i];
    if (c == '"') {
      bool value_escaped;
      value_end = skip_string(b, i, value_escaped);
    } else if (c == '{' || c == '[') {
      value_end = skip_container(b, i);
    } else if (c == '}' || c == ']' || c == ',') {
      return ScanEnd::Malformed;
    } else {
      value_end = skip_scalar(b, i);
    }
    if (value_end == npos) return ScanEnd::Truncated;
    // match the key against the requested ones
    for (size_t k = 0; k < keys.size(); ++k) {
      if (!escaped && raw_key.size() != keys[k].size()) continue;
      bool eq = escaped ? raw_key_equals(raw_key, keys[k]) : raw_key == keys[k];
      if (eq) values[k] = std::string_view(b.data() + i, value_end - i);  // later duplicates win
    }
    i = skip_ws(b, value_end);
    if (i >= b.size()) return ScanEnd::Truncated;
    if (b[i] == '}') return ScanEnd::Complete;
    if (b[i] != ',') return ScanEnd::Malformed;
    i = skip_ws(b, i + 1);
  }
}

}  // namespace quvelon
