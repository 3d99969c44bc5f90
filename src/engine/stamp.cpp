#include "engine/stamp.h"

#include <algorithm>
#include <charconv>

#include "query/rawscan.h"

namespace quvelon {

namespace {

constexpr size_t npos = std::string_view::npos;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skip_ws(std::string_view b, size_t i) {
  while (i < b.size() && is_ws(b[i])) ++i;
  return i;
}

// End of the value starting at b[i], or npos. Containers count both bracket
// kinds outside strings; scalars end at the first separator.
size_t value_end(std::string_view b, size_t i) {
  const char c = b[i];
  if (c == '"') return skip_json_string(b, i);
  if (c == '{' || c == '[') {
    size_t depth = 0;
    while (i < b.size()) {
      const char d = b[i];
      if (d == '"') {
        i = skip_json_string(b, i);
        if (i == npos) return npos;
        continue;
      }
      if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (depth == 0) return npos;
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return npos;
  }
  if (c == ',' || c == '}' || c == ']' || c == ':') return npos;
  while (i < b.size() && b[i] != ',' && b[i] != '}' && b[i] != ']' && !is_ws(b[i])) ++i;
  return i;
}

}  // namespace

std::optional<TopLevelObject> scan_top_level_object(std::string_view b) {
  TopLevelObject obj;
  size_t i = skip_ws(b, 0);
  if (i >= b.size() || b[i] != '{') return std::nullopt;
  i = skip_ws(b, i + 1);
  if (i < b.size() && b[i] == '}') {
    obj.close_brace = i;
    return obj;
  }
  for (;;) {
    if (i >= b.size() || b[i] != '"') return std::nullopt;
    const size_t key_end = skip_json_string(b, i);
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
    obj.members.push_back(m);
    i = skip_ws(b, end);
    if (i >= b.size()) return std::nullopt;
    if (b[i] == '}') {
      obj.close_brace = i;
      return obj;
    }
    if (b[i] != ',') return std::nullopt;
    i = skip_ws(b, i + 1);
  }
}

std::optional<std::string_view> find_top_level_value(std::string_view text, std::string_view key) {
  const auto obj = scan_top_level_object(text);
  if (!obj) return std::nullopt;
  for (auto it = obj->members.rbegin(); it != obj->members.rend(); ++it)
    if (it->raw_key == key) return text.substr(it->value_begin, it->value_end - it->value_begin);
  return std::nullopt;
}

std::optional<std::string> apply_stamps(std::string_view text, std::span<const StampEdit> edits) {
  const auto obj = scan_top_level_object(text);
  if (!obj) return std::nullopt;
  struct Replace {
    size_t begin, end;
    const std::string* value;
  };
  std::vector<Replace> replaces;
  std::vector<const StampEdit*> adds;
  size_t extra = 0;
  for (const StampEdit& e : edits) {
    const TopLevelMember* hit = nullptr;
    for (auto it = obj->members.rbegin(); it != obj->members.rend(); ++it) {
      if (it->raw_key == e.key) {
        hit = &*it;
        break;
      }
    }
    if (hit) {
      replaces.push_back({hit->value_begin, hit->value_end, &e.value});
    } else {
      adds.push_back(&e);
    }
    extra += e.key.size() + e.value.size() + 4;
  }
  std::sort(replaces.begin(), replaces.end(),
            [](const Replace& a, const Replace& b) { return a.begin < b.begin; });

  std::string out;
  out.reserve(text.size() + extra);
  size_t at = 0;
  for (const Replace& r : replaces) {
    out.append(text.substr(at, r.begin - at));
    out.append(*r.value);
    at = r.end;
  }
  out.append(text.substr(at, obj->close_brace - at));
  bool need_comma = !obj->members.empty();
  for (const StampEdit* e : adds) {
    if (need_comma) out.push_back(',');
    need_comma = true;
    out.push_back('"');
    out.append(e->key);
    out.append("\":");
    out.append(e->value);
  }
  out.append(text.substr(obj->close_brace));
  return out;
}

std::optional<int64_t> parse_i64_literal(std::string_view text) {
  if (text.empty() || text == "-0") return std::nullopt;
  int64_t v = 0;
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace quvelon
