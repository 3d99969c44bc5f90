/*
 * Edits top-level members of a JSON text by byte offset, without building values from it.
 * apply_stamps walks the members once to learn each edited key's value span and the closing brace,
 * then passes these through splice_stamps and splice_stamps_into to StampSplice. The StampSplice
 * constructor sorts and checks the spans and adds up the exact size, so write() can copy the
 * pieces with no bounds checks of its own. find_top_level_value uses the same walk only to read.
 */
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
    // A repeated key overwrites the earlier match, and returning true keeps the walk going, so the
    // last one wins.
    if (names(m, key)) found = text.substr(m.value_begin, m.value_end - m.value_begin);
    return true;
  });
  // A walk that stopped early discards even a match already found, since a later duplicate could
  // have replaced it.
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

StampSplice::StampSplice(std::string_view text, std::span<const StampEdit> edits,
                         const StampSpan* spans, size_t close, bool has_members)
    : text_(text), close_(close), has_members_(has_members) {
  if (edits.size() > kMaxEdits) throw std::length_error("too many stamps");
  for (size_t k = 0; k < edits.size(); ++k) {
    // `spans` needs one entry per edit. The value is kept by pointer, so `edits` must stay in
    // place until write() is done.
    if (spans[k].found)
      replaces_[n_replaces_++] = {spans[k].begin, spans[k].end, &edits[k].value};
    else
      adds_[n_adds_++] = &edits[k];
  }
  // Text order; at most a handful of entries.
  for (size_t k = 1; k < n_replaces_; ++k)
    for (size_t j = k; j > 0 && replaces_[j].begin < replaces_[j - 1].begin; --j)
      std::swap(replaces_[j], replaces_[j - 1]);

  // Spans in order, apart and before `close`, or the pieces would not fit.
  if (close > text.size()) throw std::out_of_range("stamp close past the text");
  size_t size = text.size();
  for (size_t k = 0, at = 0; k < n_replaces_; ++k) {
    const Replace& r = replaces_[k];
    // Two edits of one present key carry the same span, so the second begins before `at` and
    // throws.
    if (r.begin < at || r.end < r.begin || r.end > close)
      throw std::logic_error("stamp spans overlap");
    at = r.end;
    // Subtracting first cannot wrap below zero: the spans are disjoint and lie inside the text.
    size = size - (r.end - r.begin) + r.value->size();
  }
  // The 3 is two quotes and a colon. Adding `_id` with value `"x"` to `{"a":1}` gives 7 + 1 + 3 +
  // 3 + 3 = 17 bytes.
  for (size_t k = 0; k < n_adds_; ++k)
    size += (k > 0 || has_members ? 1 : 0) + adds_[k]->key.size() + adds_[k]->value.size() + 3;
  size_ = size;
}

void StampSplice::write(char* out) const noexcept {
  char* w = out;
  const auto put = [&w](std::string_view piece) {
    std::memcpy(w, piece.data(), piece.size());
    w += piece.size();
  };
  // The constructor checked at <= begin <= end <= close <= text size.
  const auto slice = [this](size_t from, size_t to) {
    return std::string_view(text_.data() + from, to - from);
  };
  size_t at = 0;
  for (size_t k = 0; k < n_replaces_; ++k) {
    const Replace& r = replaces_[k];
    put(slice(at, r.begin));
    put(*r.value);
    at = r.end;
  }
  put(slice(at, close_));
  bool need_comma = has_members_;
  for (size_t k = 0; k < n_adds_; ++k) {
    const StampEdit* e = adds_[k];
    if (need_comma) *w++ = ',';
    need_comma = true;
    *w++ = '"';
    // Key and value are copied as they are, so the key must need no JSON escaping and a string
    // value must bring its own quotes.
    put(e->key);
    *w++ = '"';
    *w++ = ':';
    put(e->value);
  }
  put(slice(close_, text_.size()));
  assert(w == out + size_);
}

void splice_stamps_into(std::string& out, std::string_view text, std::span<const StampEdit> edits,
                        const StampSpan* spans, size_t close, bool has_members) {
  // Built before `out` is resized, so a throw here leaves `out` unchanged. `text` must not view
  // `out`, which the resize and the write alter.
  const StampSplice splice(text, edits, spans, close, has_members);
  // One sizing of `out`, then the pieces copied into place.
  out.resize(splice.size());
  splice.write(out.data());
}

std::optional<int64_t> parse_i64_literal(std::string_view text) {
  // from_chars would read "-0" as plain 0 and lose the sign, hence the explicit test.
  if (text.empty() || text == "-0") return std::nullopt;
  int64_t v = 0;
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Parsing "1.5" or "1e3" stops after the 1, so `p` falls short of the end; 9223372036854775808
  // sets `ec` as out of range.
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace quvelon
