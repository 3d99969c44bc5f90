#include "text_index/query.h"

#include <unicode/utf8.h>

#include "absl/container/flat_hash_set.h"
#include "bm25/tokenize.h"

namespace quvelon {
namespace {

bool is_edge_wild(char c) { return c == '%' || c == '_'; }

size_t char_count(std::string_view s) {
  size_t n = 0;
  const int32_t len = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < len; ++n) U8_FWD_1(s.data(), i, len);
  return n;
}

void append_windows(std::vector<std::string>& out, const std::string& s) {
  std::vector<size_t> b;
  const int32_t n = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < n;) {
    b.push_back(static_cast<size_t>(i));
    U8_FWD_1(s.data(), i, n);
  }
  b.push_back(s.size());
  for (size_t i = 0; i + 3 < b.size(); ++i) out.emplace_back(s.substr(b[i], b[i + 3] - b[i]));
}

}  // namespace

std::vector<std::string> like_pattern_trigrams(std::string_view pattern) {
  std::vector<std::string> out;
  if (pattern.empty()) return out;
  const bool anchored_start = !is_edge_wild(pattern.front());
  const bool anchored_end = !is_edge_wild(pattern.back());
  std::string_view body = pattern;
  while (!body.empty() && is_edge_wild(body.front())) body.remove_prefix(1);
  while (!body.empty() && is_edge_wild(body.back())) body.remove_suffix(1);
  std::vector<std::string_view> pieces;
  for (size_t start = 0;;) {
    const size_t pct = body.find('%', start);
    pieces.push_back(body.substr(start, pct == std::string_view::npos ? body.npos : pct - start));
    if (pct == std::string_view::npos) break;
    start = pct + 1;
  }
  for (size_t k = 0; k < pieces.size(); ++k) {
    if (pieces[k].size() < 3) continue;
    std::string lower = lower_case_full(pieces[k]);
    if (char_count(lower) < 3) continue;
    if (k == 0 && anchored_start) lower.insert(lower.begin(), ' ');
    if (k + 1 == pieces.size() && anchored_end) lower.push_back(' ');
    append_windows(out, lower);
  }
  return out;
}

std::vector<std::string> dedup_strings(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  absl::flat_hash_set<std::string_view> seen;
  for (const std::string& t : texts)
    if (seen.insert(t).second) out.push_back(t);
  return out;
}

}  // namespace quvelon
