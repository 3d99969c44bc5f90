// Turning a LIKE or ILIKE pattern into trigrams that every accepted text holds.
//
// The trigrams come from the matcher's own pieces (text_index/like.h): the pattern is
// trimmed, stripped of its outer '%' and cut at each '%'; '_' stands for itself.
// Each piece of at least 3 characters gives its windows of 3 characters, lower-cased
// as the index lower-cases stored texts. The matcher is not anchored, so no window
// carries the index's padding space. A case-sensitive piece is lower-cased on its own,
// which can differ from the lower-casing of a whole text only around a capital sigma
// (final or not by its neighbours); its windows holding a sigma are left out, so the
// result stays a set of trigrams of every accepted text's lower-cased form.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quvelon {

class LikePattern;

std::vector<std::string> like_pattern_trigrams(std::string_view pattern, bool case_insensitive);
std::vector<std::string> like_pattern_trigrams(const LikePattern& pattern);
// The distinct texts in order of first occurrence.
std::vector<std::string> dedup_strings(const std::vector<std::string>& texts);

}  // namespace quvelon
