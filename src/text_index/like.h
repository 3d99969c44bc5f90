// LIKE and ILIKE text matching.
//
// A pattern is trimmed of Unicode white space at both ends, stripped of every leading and
// trailing '%', and cut at each '%' into pieces (empty pieces dropped). '%' is the only
// wildcard: '_' and every other character stand for themselves, and there is no escape.
// The pattern is not anchored at either end: a text matches when the pieces occur in it in
// order without overlapping, so "abc" matches "xabcx". ILIKE lower-cases text and pattern
// with full Unicode lower-casing of the whole string (final sigma included) first.
//
// `LikePattern` compiles a pattern once so that a filter over many nodes pays for the
// trimming, cutting and lower-casing of the pattern only once; `like_match` and
// `ilike_match` are the one-shot forms. All of these are pure and thread-safe, except that
// one `LikePattern` must not be matched from two threads at once (it keeps a scratch
// buffer for lower-casing texts).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quvelon {

bool like_match(std::string_view text, std::string_view pattern);
bool ilike_match(std::string_view text, std::string_view pattern);

class LikePattern {
 public:
  LikePattern(std::string_view pattern, bool case_insensitive);

  bool matches(std::string_view text) const;

  // The pieces every accepted text holds in order (lower-cased when case-insensitive); empty
  // when the pattern accepts every text.
  const std::vector<std::string>& pieces() const { return pieces_; }
  bool case_insensitive() const { return case_insensitive_; }

 private:
  bool match_pieces(std::string_view text) const;

  bool case_insensitive_;
  bool match_all_ = false;         // the pattern is empty or only '%' after trimming
  std::vector<std::string> pieces_;  // lower-cased when case-insensitive
  mutable std::string lowered_;    // scratch for the lower-cased text
};

}  // namespace quvelon
