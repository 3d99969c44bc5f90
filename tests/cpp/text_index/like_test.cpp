/*
 * Runs LIKE and ILIKE over one table of text and pattern pairs, then reuses a single compiled
 * pattern on several texts. A pattern is cut at each '%' into pieces that must occur in order
 * without overlapping, and nothing ties the first or last piece to an end of the text.
 */
#include "text_index/like.h"

#include <gtest/gtest.h>

namespace quvelon {
namespace {

struct LikeCase {
  const char* text;
  const char* pattern;
  bool like;
  bool ilike;
};

TEST(LikeMatch, PiecesMatchInOrderAnywhereInTheText) {
  // In "ca" against "a%c" the 'a' is found at offset 1, and the search for 'c' goes on after it,
  // so the earlier 'c' doesn't count.
  const LikeCase cases[] = {
      {"abc", "abc", true, true},
      {"xabcx", "abc", true, true},
      {"abcdef", "abc", true, true},
      {"abc", "a%c", true, true},
      {"xxaZZcxx", "a%c", true, true},
      {"ca", "a%c", false, false},
      {"aba", "a%b%a", true, true},
      {"ab", "a%b%a", false, false},  // pieces must not overlap
      {"", "%", true, true},
      {"anything", "%%", true, true},
      {"", "", true, true},
      {"abc", "  abc  ", true, true},
      {"a_c", "a_c", true, true},
      {"abc", "a_c", false, false},  // '_' is not a wildcard
      {"xxabYYCDxx", "AB%cd", false, true},
      {"abcd", "ab%cd%", true, true},
      {"ABC", "abc", false, true},
      {"\xce\xa3\xce\x9f\xce\xa3", "\xcf\x83\xce\xbf\xcf\x82", false, true},  // final sigma
      {"abc", "\xe2\x80\x83" "abc\xe2\x80\x83", true, true},  // em spaces are trimmed
  };
  for (const auto& c : cases) {
    EXPECT_EQ(like_match(c.text, c.pattern), c.like) << c.text << " LIKE " << c.pattern;
    EXPECT_EQ(ilike_match(c.text, c.pattern), c.ilike) << c.text << " ILIKE " << c.pattern;
  }
}

TEST(LikeMatch, CompiledPatternMatchesManyTexts) {
  // The second argument turns on case folding, which is why "%Ab%" finds "aB".
  LikePattern p("%Ab%", true);
  EXPECT_TRUE(p.matches("xaBy"));
  EXPECT_FALSE(p.matches("xay"));
  EXPECT_TRUE(p.matches("\xc3\x80" "AB"));  // non-ASCII text takes the ICU path
}

}  // namespace
}  // namespace quvelon
