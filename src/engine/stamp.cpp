#include "engine/stamp.h"

#include <cassert>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "util/json/member_walk.h"

namespace quvelon {

namespace {

bool names(const json::MemberText& m, std::string_view key) {
  return m.key_escaped ? json::escaped_key_equals(m.raw_key, key) : m.raw_key == key;
}

}  // namespace

std::optional<std::string_view> find_top_level_value(std::string_view text, std::string_view key) {
  std::optional<std::string_view> found;
  const json::MemberWalk w = json::walk_members(text, [&](const json::MemberText& m) {
    if (names(m, key)) found = text.substr(m.value_begin, m.value_end - m.value_begin);
    return true;
  });
  if (w.end != json::ScanEnd::Complete) return std::nullopt;
  return found;
}

std::optional<std::string> apply_stamps(std::string_view text, std::span<const StampEdit> edits) {
  // The last top-level occurrence of each edited key.
  constexpr size_t kMaxEdits = 8;
  if (edits.size() > kMaxEdits) throw std::length_error("too many stamps");
  StampSpan last[kMaxEdits];
  const json::MemberWalk w = json::walk_members(text, [&](const json::MemberText& m) {
    for (size_t k = 0; k < edits.size(); ++k)
      if (names(m, edits[k].key)) last[k] = {m.value_begin, m.value_end, true};
    return true;
  });
  if (w.end != json::ScanEnd::Complete) return std::nullopt;
  return splice_stamps(text, edits, last, w.close, w.members != 0);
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
  for (size_t k = 0; k < edits.size(); ++k) {
    if (spans[k].found)
      replaces[n_replaces++] = {spans[k].begin, spans[k].end, &edits[k].value};
    else
      adds[n_adds++] = &edits[k];
  }
  // Text order; at most a handful of entries.
  for (size_t k = 1; k < n_replaces; ++k)
    for (size_t j = k; j > 0 && replaces[j].begin < replaces[j - 1].begin; --j)
      std::swap(replaces[j], replaces[j - 1]);

  // The exact size first, then the pieces copied into place: one sizing of
  // `out` instead of a capacity check per piece.
  // Spans in order, apart and before `close`, or the pieces would not fit.
  if (close > text.size()) throw std::out_of_range("stamp close past the text");
  size_t size = text.size();
  for (size_t k = 0, at = 0; k < n_replaces; ++k) {
    const Replace& r = replaces[k];
    if (r.begin < at || r.end < r.begin || r.end > close)
      throw std::logic_error("stamp spans overlap");
    at = r.end;
    size = size - (r.end - r.begin) + r.value->size();
  }
  for (size_t k = 0; k < n_adds; ++k)
    size += (k > 0 || has_members ? 1 : 0) + adds[k]->key.size() + adds[k]->value.size() + 3;
  out.resize(size);
  char* w = out.data();
  const auto put = [&w](std::string_view piece) {
    std::memcpy(w, piece.data(), piece.size());
    w += piece.size();
  };
  size_t at = 0;
  for (size_t k = 0; k < n_replaces; ++k) {
    const Replace& r = replaces[k];
    put(text.substr(at, r.begin - at));
    put(*r.value);
    at = r.end;
  }
  put(text.substr(at, close - at));
  bool need_comma = has_members;
  for (size_t k = 0; k < n_adds; ++k) {
    const StampEdit* e = adds[k];
    if (need_comma) *w++ = ',';
    need_comma = true;
    *w++ = '"';
    put(e->key);
    *w++ = '"';
    *w++ = ':';
    put(e->value);
  }
  put(text.substr(close));
  assert(w == out.data() + out.size());
}

std::optional<int64_t> parse_i64_literal(std::string_view text) {
  if (text.empty() || text == "-0") return std::nullopt;
  int64_t v = 0;
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace quvelon
