#include "engine/stamp.h"

#include <charconv>
#include <stdexcept>
#include <utility>

#include "util/json/rawscan.h"

namespace quvelon {

namespace stamp_detail {

namespace {
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr size_t npos = std::string_view::npos;
}  // namespace

size_t skip_ws(std::string_view b, size_t i) {
  while (i < b.size() && is_ws(b[i])) ++i;
  return i;
}

size_t string_end(std::string_view b, size_t i) { return skip_json_string(b, i); }

// Containers count both bracket kinds outside strings; scalars end at the
// first separator.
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

}  // namespace stamp_detail

std::optional<std::string_view> find_top_level_value(std::string_view text, std::string_view key) {
  std::optional<std::string_view> found;
  size_t members;
  const auto close = for_each_top_level_member(
      text,
      [&](const TopLevelMember& m) {
        if (m.raw_key == key) found = text.substr(m.value_begin, m.value_end - m.value_begin);
      },
      &members);
  if (!close) return std::nullopt;
  return found;
}

std::optional<std::string> apply_stamps(std::string_view text, std::span<const StampEdit> edits) {
  // The last top-level occurrence of each edited key.
  constexpr size_t kMaxEdits = 8;
  if (edits.size() > kMaxEdits) throw std::length_error("too many stamps");
  StampSpan last[kMaxEdits];
  size_t members;
  const auto close = for_each_top_level_member(
      text,
      [&](const TopLevelMember& m) {
        for (size_t k = 0; k < edits.size(); ++k)
          if (m.raw_key == edits[k].key) last[k] = {m.value_begin, m.value_end, true};
      },
      &members);
  if (!close) return std::nullopt;
  return splice_stamps(text, edits, last, *close, members != 0);
}

std::string splice_stamps(std::string_view text, std::span<const StampEdit> edits,
                          const StampSpan* spans, size_t close, bool has_members) {
  std::string out;
  splice_stamps_into(out, text, edits, spans, close, has_members);
  return out;
}

void splice_stamps_into(std::string& out, std::string_view text, std::span<const StampEdit> edits,
                        const StampSpan* spans, size_t close, bool has_members) {
  struct Replace {
    size_t begin = 0, end = 0;
    const std::string* value = nullptr;
  };
  constexpr size_t kMaxEdits = 8;
  if (edits.size() > kMaxEdits) throw std::length_error("too many stamps");
  Replace replaces[kMaxEdits];
  const StampEdit* adds[kMaxEdits];
  size_t n_replaces = 0, n_adds = 0;
  size_t extra = 0;
  for (size_t k = 0; k < edits.size(); ++k) {
    if (spans[k].found)
      replaces[n_replaces++] = {spans[k].begin, spans[k].end, &edits[k].value};
    else
      adds[n_adds++] = &edits[k];
    extra += edits[k].key.size() + edits[k].value.size() + 4;
  }
  // Text order; at most a handful of entries.
  for (size_t k = 1; k < n_replaces; ++k)
    for (size_t j = k; j > 0 && replaces[j].begin < replaces[j - 1].begin; --j)
      std::swap(replaces[j], replaces[j - 1]);

  out.clear();
  out.reserve(text.size() + extra);
  size_t at = 0;
  for (size_t k = 0; k < n_replaces; ++k) {
    const Replace& r = replaces[k];
    out.append(text.substr(at, r.begin - at));
    out.append(*r.value);
    at = r.end;
  }
  out.append(text.substr(at, close - at));
  bool need_comma = has_members;
  for (size_t k = 0; k < n_adds; ++k) {
    const StampEdit* e = adds[k];
    if (need_comma) out.push_back(',');
    need_comma = true;
    out.push_back('"');
    out.append(e->key);
    out.append("\":");
    out.append(e->value);
  }
  out.append(text.substr(close));
}

std::optional<int64_t> parse_i64_literal(std::string_view text) {
  if (text.empty() || text == "-0") return std::nullopt;
  int64_t v = 0;
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace quvelon
