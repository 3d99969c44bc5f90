#include "text_index/query.h"

#include <unicode/utf8.h>

#include "absl/container/flat_hash_set.h"
#include "text_index/like.h"
#include "util/unicode.h"

namespace quvelon {
namespace {

// Greek small sigma and final sigma: the two forms a capital sigma lower-cases to,
// chosen by the letters around it.
bool holds_sigma(std::string_view s) {
  return s.find("\xCF\x83") != std::string_view::npos || s.find("\xCF\x82") != std::string_view::npos;
}

void append_windows(std::vector<std::string>& out, std::string_view s, bool skip_sigma) {
  std::vector<size_t> b;
  const int32_t n = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < n;) {
    b.push_back(static_cast<size_t>(i));
    U8_FWD_1(s.data(), i, n);
  }
  b.push_back(s.size());
  for (size_t i = 0; i + 3 < b.size(); ++i) {
    std::string_view w = s.substr(b[i], b[i + 3] - b[i]);
    if (skip_sigma && holds_sigma(w)) continue;
    out.emplace_back(w);
  }
}

}  // namespace

std::vector<std::string> like_pattern_trigrams(const LikePattern& pattern) {
  std::vector<std::string> out;
  std::string lowered;
  for (const std::string& piece : pattern.pieces()) {
    if (piece.size() < 3) continue;  // fewer than 3 bytes cannot be 3 characters
    if (pattern.case_insensitive()) {
      append_windows(out, piece, false);  // already lower-cased as a whole pattern
    } else {
      unicode_lower_into(piece, lowered);
      append_windows(out, lowered, true);
    }
  }
  return out;
}

std::vector<std::string> like_pattern_trigrams(std::string_view pattern, bool case_insensitive) {
  return like_pattern_trigrams(LikePattern(pattern, case_insensitive));
}

std::vector<std::string> dedup_strings(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  absl::flat_hash_set<std::string_view> seen;
  for (const std::string& t : texts)
    if (seen.insert(t).second) out.push_back(t);
  return out;
}

}  // namespace quvelon
