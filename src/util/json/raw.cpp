#include "util/json/raw.h"

#include <cstring>
#include <string>

#include "util/chars.h"
#include "util/json/reader.h"

namespace quvelon::json {

namespace {

// `i` at an opening quote; one past the closing quote, or npos.
size_t skip_string(std::string_view t, size_t i, bool* has_escape) {
  ++i;
  while (i < t.size()) {
    const char c = t[i];
    if (c == '"') return i + 1;
    if (c == '\\') {
      if (has_escape != nullptr) *has_escape = true;
      i += 2;
      continue;
    }
    ++i;
  }
  return std::string_view::npos;
}

}  // namespace

std::optional<size_t> skip_raw_value(std::string_view t, size_t i) {
  i = skip_ws(t, i);
  if (i >= t.size()) return std::nullopt;
  const char c = t[i];
  if (c == '"') {
    const size_t e = skip_string(t, i, nullptr);
    if (e == std::string_view::npos) return std::nullopt;
    return e;
  }
  if (c == '{' || c == '[') {
    size_t depth = 0;
    while (i < t.size()) {
      const char d = t[i];
      if (d == '"') {
        i = skip_string(t, i, nullptr);
        if (i == std::string_view::npos) return std::nullopt;
        continue;
      }
      if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return std::nullopt;
  }
  // A number or a literal: up to the next delimiter.
  const size_t start = i;
  while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && !is_ws(t[i])) ++i;
  if (i == start) return std::nullopt;
  return i;
}

namespace {

template <typename F>
bool scan_members(std::string_view t, F&& fn) {
  size_t i = skip_ws(t, 0);
  if (i >= t.size() || t[i] != '{') return false;
  i = skip_ws(t, i + 1);
  if (i < t.size() && t[i] == '}') return true;
  std::string decoded;
  for (;;) {
    if (i >= t.size() || t[i] != '"') return false;
    RawMember m;
    m.key_begin = i;
    bool esc = false;
    const size_t key_end = skip_string(t, i, &esc);
    if (key_end == std::string_view::npos) return false;
    if (esc) {
      try {
        Reader r(t.substr(i, key_end - i));
        decoded = r.read_string();
      } catch (const Error&) {
        return false;
      }
      m.key = decoded;
    } else {
      m.key = t.substr(i + 1, key_end - i - 2);
    }
    i = skip_ws(t, key_end);
    if (i >= t.size() || t[i] != ':') return false;
    i = skip_ws(t, i + 1);
    const auto end = skip_raw_value(t, i);
    if (!end) return false;
    m.value_begin = i;
    m.value_end = *end;
    m.value = t.substr(i, *end - i);
    if (!fn(m)) return true;
    i = skip_ws(t, *end);
    if (i >= t.size()) return false;
    if (t[i] == '}') return true;
    if (t[i] != ',') return false;
    i = skip_ws(t, i + 1);
  }
}

}  // namespace

bool for_each_member(std::string_view t, const std::function<bool(const RawMember&)>& fn) {
  return scan_members(t, fn);
}

std::optional<RawMember> find_member(std::string_view t, std::string_view key) {
  std::optional<RawMember> found;
  const bool ok = scan_members(t, [&](const RawMember& m) {
    if (m.key == key) {
      found = m;
      found->key = key;  // a decoded key dies with the callback
    }
    return true;
  });
  if (!ok) return std::nullopt;
  return found;
}

std::optional<ObjectSpan> object_span(std::string_view t) {
  ObjectSpan s;
  const size_t open = skip_ws(t, 0);
  if (open >= t.size() || t[open] != '{') return std::nullopt;
  s.open = open;
  size_t last_end = open + 1;
  const bool ok = scan_members(t, [&](const RawMember& m) {
    s.empty = false;
    last_end = m.value_end;
    return true;
  });
  if (!ok) return std::nullopt;
  const size_t close = skip_ws(t, last_end);
  if (close >= t.size() || t[close] != '}') return std::nullopt;
  s.close = close;
  return s;
}

}  // namespace quvelon::json
