/*
 * Checks number_terms against bm25_tokenize and term_slots against std::stable_sort, on random
 * input drawn from fixed seeds so that a failure repeats. The first test numbers the same texts
 * with one thread and with eight, compares the results, then turns the numbers back into terms.
 * The second counts items run by run, places them through the returned slots and compares the
 * order with the sort.
 */
#include "bm25/term_numbering.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "bm25/tokenize.h"

namespace quvelon {
namespace {

// Numbers follow the terms' byte order and are the same on one thread and
// many; each text's tokens name its terms in order.
TEST(TermNumbering, NumbersTermsInByteOrderOnOneThreadAndMany) {
  std::mt19937 rng(24);
  // abcdefghijkl and abcdefghijkm differ only in the twelfth byte, so ordering by a shorter prefix
  // would not separate them.
  const std::vector<std::string> words = {"Oak", "oaks", "oak9", "\u00e9t\u00e9", "\u00c9T\u00c9", "zed",
                                          "ab", "abc", "abcd", "abcdefghijkl", "abcdefghijkm",
                                          "\u043b\u0435\u0441", "100", "x"};
  std::vector<std::string> texts;
  for (int i = 0; i < 20000; ++i) {
    std::string t;
    for (int n = std::uniform_int_distribution<int>(0, 9)(rng); n > 0; --n) {
      if (rng() % 4 == 0)
        t += "w" + std::to_string(rng() % 5000) + " ";  // a long tail of rare terms
      else
        t += words[rng() % words.size()] + ", ";
    }
    texts.push_back(t);
  }
  const auto text = [&](size_t i) { return std::string_view(texts[i]); };
  const NumberedTexts one = number_terms(texts.size(), text, 1);
  const NumberedTexts many = number_terms(texts.size(), text, 8);
  EXPECT_EQ(one.terms, many.terms);
  EXPECT_EQ(one.tokens, many.tokens);
  EXPECT_EQ(one.starts, many.starts);
  // Looks for a neighbour that is not strictly greater, so a repeated term fails as well as a
  // misplaced one.
  EXPECT_TRUE(std::adjacent_find(one.terms.begin(), one.terms.end(),
                                 [](const std::string& a, const std::string& b) { return !(a < b); }) ==
              one.terms.end());
  ASSERT_EQ(one.text_count(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    std::vector<std::string> got;
    for (const uint32_t* t = one.begin(i); t != one.end(i); ++t) got.push_back(one.terms[*t]);
    ASSERT_EQ(got, bm25_tokenize(texts[i])) << i;
  }
  EXPECT_TRUE(number_terms(0, text, 8).terms.empty());
}

// The placement of items grouped by term equals a stable sort by term,
// whatever the number of runs.
TEST(TermNumbering, SlotsPlaceItemsAsAStableSortByTerm) {
  std::mt19937 rng(7);
  const struct {
    size_t items, terms;
  } cases[] = {{0, 0}, {0, 5}, {1, 1}, {50, 400}, {20000, 300}, {30000, 30000}};
  for (const auto& c : cases) {
    std::vector<uint32_t> keys(c.items);
    // With zero terms there are zero items too, so the modulo never sees a zero divisor.
    for (uint32_t& k : keys) k = static_cast<uint32_t>(rng() % c.terms);
    std::vector<uint32_t> want(c.items);
    for (uint32_t i = 0; i < want.size(); ++i) want[i] = i;
    std::stable_sort(want.begin(), want.end(), [&](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
    for (const size_t groups : {size_t{1}, size_t{3}, size_t{7}}) {
      // 50 items in 7 runs start at 0, 7, 14, 21, 28, 35 and 42; one item in 3 runs leaves the
      // first two empty.
      const auto first = [&](size_t g) { return g * c.items / groups; };
      TermSlots slots = term_slots(groups, c.terms, 8, [&](size_t g, std::vector<uint64_t>& counts) {
        for (size_t i = first(g); i < first(g + 1); ++i) ++counts[keys[i]];
      });
      ASSERT_EQ(slots.at.size(), c.terms + 1);
      std::vector<uint32_t> got(c.items);
      // Taking runs in order and items in ascending order keeps equal keys in item order as each
      // fill position moves on.
      for (size_t g = 0; g < groups; ++g)
        for (size_t i = first(g); i < first(g + 1); ++i) got[slots.fill[g][keys[i]]++] = static_cast<uint32_t>(i);
      EXPECT_EQ(got, want) << c.items << " items, " << c.terms << " terms, " << groups << " runs";
      std::vector<uint64_t> at(c.terms + 1, 0);
      // Counts go one place up so that the running sum gives starts: keys 2, 0, 2 with three terms
      // give 0, 1, 1, 3.
      for (const uint32_t k : keys) ++at[k + 1];
      for (size_t t = 0; t < c.terms; ++t) at[t + 1] += at[t];
      EXPECT_EQ(slots.at, at);
    }
  }
}

}  // namespace
}  // namespace quvelon
