// Turning a LIKE pattern into the trigrams every matching text must contain.
//
// '%' is the only wildcard; '_' stands for itself except that leading and
// trailing runs of '%' and '_' are stripped (they unanchor the pattern).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quvelon {

std::vector<std::string> like_pattern_trigrams(std::string_view pattern);
// The distinct texts in order of first occurrence.
std::vector<std::string> dedup_strings(const std::vector<std::string>& texts);

}  // namespace quvelon
