/*
 * Compiles a pattern into literal pieces and tests texts by searching for them from left to right.
 * The constructor does the lower-casing, trimming and cutting, and `matches` lower-cases each text
 * only for a case-insensitive pattern.
 */
#include "text_index/like.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "util/unicode.h"

namespace quvelon {
namespace {

// Trims Unicode White_Space code points from both ends.
std::string_view trim_unicode_space(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t len = static_cast<int32_t>(s.size());
  int32_t begin = 0;
  while (begin < len) {
    int32_t i = begin;
    UChar32 c;
    U8_NEXT(p, i, len, c);
    // An ill-formed sequence gives a negative `c` and ends the trimming, so such bytes stay in the
    // pattern.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = i;
  }
  int32_t end = len;
  while (end > begin) {
    int32_t i = end;
    UChar32 c;
    U8_PREV(p, begin, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = i;
  }
  return s.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

// Removes every leading and trailing '%'.
std::string_view strip_percent(std::string_view s) {
  while (!s.empty() && s.front() == '%') s.remove_prefix(1);
  while (!s.empty() && s.back() == '%') s.remove_suffix(1);
  return s;
}

// "a%%b" gives "a" and "b". At the last piece `pct` becomes the size, so `start` passes it and the
// loop ends.
std::vector<std::string> cut_pieces(std::string_view core) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start <= core.size()) {
    size_t pct = core.find('%', start);
    if (pct == std::string_view::npos) pct = core.size();
    if (pct > start) pieces.emplace_back(core.substr(start, pct - start));
    start = pct + 1;
  }
  return pieces;
}

}  // namespace

LikePattern::LikePattern(std::string_view pattern, bool case_insensitive)
    : case_insensitive_(case_insensitive) {
  std::string lowered;
  if (case_insensitive) {
    // Done before the cut, so a sigma is lowered by its neighbours in the whole pattern. `lowered`
    // must live until `cut_pieces` has copied the pieces, because `pattern` now views it.
    unicode_lower_into(pattern, lowered);
    pattern = lowered;
  }
  std::string_view core = strip_percent(trim_unicode_space(pattern));
  pieces_ = cut_pieces(core);
  match_all_ = pieces_.empty();
}

bool LikePattern::match_pieces(std::string_view text) const {
  size_t cursor = 0;
  for (const std::string& piece : pieces_) {
    // Taking the earliest occurrence leaves the most text for later pieces, so no backtracking is
    // needed. Pieces "ab" and "b" reject "ab" but accept "abb".
    size_t at = text.find(piece, cursor);
    if (at == std::string_view::npos) return false;
    cursor = at + piece.size();
  }
  return true;
}

bool LikePattern::matches(std::string_view text) const {
  if (match_all_) return true;
  if (!case_insensitive_) return match_pieces(text);
  unicode_lower_into(text, lowered_);
  return match_pieces(lowered_);
}

bool like_match(std::string_view text, std::string_view pattern) {
  return LikePattern(pattern, false).matches(text);
}

bool ilike_match(std::string_view text, std::string_view pattern) {
  return LikePattern(pattern, true).matches(text);
}

}  // namespace quvelon
