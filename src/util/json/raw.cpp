#include "util/json/raw.h"

#include <string>

#include "util/chars.h"
#include "util/json/member_walk.h"
#include "util/json/reader.h"

namespace quvelon::json {

namespace {

// Decodes a key as the reader does; false when the reader would refuse it.
bool decode_key(std::string_view raw, std::string& out) {
  std::string quoted;
  quoted.reserve(raw.size() + 2);
  quoted += '"';
  quoted += raw;
  quoted += '"';
  try {
    Reader r(quoted);
    out = r.read_string();
    return true;
  } catch (const Error&) {
    return false;
  }
}

// The walk with each key decoded; false when the text is not an object the
// walk can follow through, or a key does not decode. `close` receives the
// position of the outermost '}' of a walk that ran to the end.
template <typename F>
bool scan_members(std::string_view t, F&& fn, size_t* close = nullptr) {
  std::string decoded;
  bool bad_key = false;
  const MemberWalk w = walk_members(t, [&](const MemberText& mt) {
    RawMember m;
    m.key_begin = mt.key_begin;
    m.value_begin = mt.value_begin;
    m.value_end = mt.value_end;
    m.value = t.substr(mt.value_begin, mt.value_end - mt.value_begin);
    if (mt.key_escaped) {
      if (!decode_key(mt.raw_key, decoded)) {
        bad_key = true;
        return false;
      }
      m.key = decoded;
    } else {
      m.key = mt.raw_key;
    }
    return fn(static_cast<const RawMember&>(m));
  });
  if (bad_key || w.end != ScanEnd::Complete) return false;
  if (close != nullptr) *close = w.close;
  return true;
}

}  // namespace

bool escaped_key_equals(std::string_view raw, std::string_view key) {
  std::string decoded;
  return decode_key(raw, decoded) && decoded == key;
}

std::optional<size_t> skip_raw_value(std::string_view t, size_t i) {
  using namespace walk_detail;
  i = skip_ws(t, i);
  if (i >= t.size()) return std::nullopt;
  const char c = t[i];
  size_t end;
  if (c == '"') {
    bool escaped;
    end = string_end(t, i, escaped);
  } else if (c == '{' || c == '[') {
    end = container_end(t, i);
  } else {
    // A number or a literal: up to the next delimiter or the end of the text.
    end = scalar_end(t, i);
    if (end == npos) end = t.size();
    if (end == i) return std::nullopt;
  }
  if (end == npos) return std::nullopt;
  return end;
}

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
  s.open = skip_ws(t, 0);
  const bool ok = scan_members(
      t,
      [&](const RawMember&) {
        s.empty = false;
        return true;
      },
      &s.close);
  if (!ok) return std::nullopt;
  return s;
}

}  // namespace quvelon::json
