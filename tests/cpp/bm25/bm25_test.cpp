#include "bm25/bm25_index.h"

#include <gtest/gtest.h>

#include <cmath>

#include "bm25/tokenize.h"

namespace quvelon {
namespace {

using Docs = std::vector<std::pair<uint64_t, std::string>>;
using Terms = std::vector<std::string>;

TEST(Bm25Tokenize, SplitsLowersAndDropsShortTerms) {
  const struct {
    const char* text;
    Terms want;
  } cases[] = {
      {"Cat-like: a CAT!", {"cat", "like", "cat"}},
      {"r2d2 2024 42", {"r2d2", "2024"}},
      {"naïve ét é", {"naïve", "ét"}},
      {"ab cd ef", {}},
      {"ΟΔΟΣ ΟΔΟΣ.", {"οδος", "οδος"}},  // final sigma at the end of each word
      {"abc\u0301def", {"abc", "def"}},  // a combining mark ends a term
  };
  for (const auto& c : cases) EXPECT_EQ(bm25_tokenize(c.text), c.want) << c.text;
}

TEST(Bm25Index, PostingsEntryLayout) {
  const auto ix = Bm25Index::build("f", Docs{{300, "zebra"}, {5, "zebra ant zebra"}});
  const TermSpan z = ix.terms.at("zebra");
  const TermSpan a = ix.terms.at("ant");
  EXPECT_EQ(a.offset, 0u);
  EXPECT_EQ(z.offset, 8u);  // "ant" comes first and its entry is padded to 8
  EXPECT_EQ(ix.postings.substr(z.offset, z.length), std::string("\x02\x00\x00\x00\x05\x02\xA7\x02\x01", 9));
  EXPECT_EQ(ix.postings.size(), z.offset + z.length);  // nothing after the last entry
  EXPECT_EQ(decode_postings(ix.postings, z.offset, z.length),
            (std::vector<std::pair<uint64_t, uint32_t>>{{5, 2}, {300, 1}}));
  // Out-of-range or short entries decode to nothing; a truncated varint stops.
  EXPECT_TRUE(decode_postings(ix.postings, ~uint64_t{0} - 2, 9).empty());
  EXPECT_TRUE(decode_postings(ix.postings, z.offset, 3).empty());
  EXPECT_EQ(decode_postings(ix.postings, z.offset, 6).size(), 1u);
}

TEST(Bm25Index, ScoresByHand) {
  const auto ix = Bm25Index::build("f", Docs{{20, "green apple"}, {10, "red apple red"}, {30, "42"}});
  // N = 3 with node 30 holding no term: the average is 5 / 3.
  EXPECT_EQ(ix.doc_count, 3u);
  EXPECT_DOUBLE_EQ(ix.avg_doc_len, 5.0 / 3);

  const auto two = Bm25Index::build("f", Docs{{10, "red apple red"}, {20, "green apple"}});
  for (const char* q : {"red apple", "apple apple red"}) {
    const auto r = two.search(q);
    ASSERT_EQ(r.size(), 2u) << q;
    EXPECT_EQ(r[0].first, 10u);
    EXPECT_NEAR(r[0].second, 1.0708543, 1e-7);
    EXPECT_EQ(r[1].first, 20u);
    EXPECT_NEAR(r[1].second, 0.1985680, 1e-7);
  }
  EXPECT_TRUE(two.search("a an of").empty());
  EXPECT_TRUE(two.search("banana").empty());

  const auto one = Bm25Index::build("f", Docs{{1, "solo"}});
  EXPECT_NEAR(one.search("solo")[0].second, std::log(4.0 / 3), 1e-15);
  const auto all = Bm25Index::build("f", Docs{{3, "tag"}, {1, "tag"}, {2, "tag"}});
  const auto r = all.search("tag");
  ASSERT_EQ(r.size(), 3u);
  EXPECT_NEAR(r[0].second, std::log(1 + 0.5 / 3.5), 1e-15);
  EXPECT_EQ((std::vector<uint64_t>{r[0].first, r[1].first, r[2].first}),
            (std::vector<uint64_t>{1, 2, 3}));  // equal scores: ascending ids

  const auto empty = Bm25Index::build("f", {});
  EXPECT_EQ(empty.avg_doc_len, 1.0);
  EXPECT_TRUE(empty.search("anything").empty());
}

}  // namespace
}  // namespace quvelon
