#include "text_index/gin.h"

#include <gtest/gtest.h>

#include "text_index/query.h"

namespace quvelon {
namespace {

using Docs = std::vector<std::pair<uint64_t, std::string>>;
using Strs = std::vector<std::string>;

TEST(GinTrigrams, PaddedLowerCasedWindows) {
  EXPECT_EQ(trigrams("Hello"), (Strs{" he", "hel", "ell", "llo", "lo "}));
  EXPECT_EQ(trigrams("HELLO"), trigrams("Hello"));
  EXPECT_EQ(trigrams("aaaa"), (Strs{" aa", "aaa", "aaa", "aa "}));
  EXPECT_TRUE(trigrams("ab").empty());
  EXPECT_TRUE(trigrams("").empty());
  EXPECT_EQ(trigrams("ÉtÉ"), (Strs{" ét", "été", "té "}));  // characters, not bytes
  EXPECT_EQ(trigram_hash(""), 2166136261u);
  EXPECT_EQ(trigram_hash("a"), 0xE40C292Cu);  // FNV-1a reference value
}

TEST(GinTrigrams, LikePatterns) {
  const struct {
    const char* pattern;
    Strs want;
  } cases[] = {
      {"Abc%", {" ab", "abc"}},
      {"%hello%wor%", {"hel", "ell", "llo", "wor"}},
      {"ab%cdef", {"cde", "def", "ef "}},
      {"%llo", {"llo", "lo "}},
      {"hel%", {" he", "hel"}},
      {"_abc", {"abc", "bc "}},
      {"%abcd%", {"abc", "bcd"}},
      {"he%", {}},
      {"x%", {}},
      {"%_%", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(like_pattern_trigrams(c.pattern), c.want) << c.pattern;
  EXPECT_EQ(dedup_strings({"b", "a", "b", "c", "a"}), (Strs{"b", "a", "c"}));
}

TEST(GinIndex, BuildAddAndCandidates) {
  GinIndex ix = GinIndex::build(Docs{{7, "Hello"}, {8, "ab"}, {9, "Help"}, {10, "Hellos"}}, "f");
  EXPECT_EQ(ix.node_ids, (std::vector<uint64_t>{7, 9, 10}));
  EXPECT_EQ(ix.doc_count, 3u);
  auto cand = [&](const char* pattern) {
    return ix.candidates(dedup_strings(like_pattern_trigrams(pattern)));
  };
  EXPECT_EQ(cand("%llo"), (std::vector<uint64_t>{7}));  // 'Hellos' lacks "lo "
  EXPECT_EQ(cand("hel%"), (std::vector<uint64_t>{7, 9, 10}));
  EXPECT_EQ(cand("%zzz%"), std::vector<uint64_t>{});  // unknown hash: no candidate
  EXPECT_EQ(cand("he%"), std::nullopt);               // cannot narrow

  ix.add_document(11, "xy");  // two letters: nothing changes
  EXPECT_EQ(ix.node_ids.size(), 3u);
  ix.add_document(12, "aaaa");
  EXPECT_EQ(ix.doc_count, 4u);
  EXPECT_TRUE(ix.trigram_bitmaps.at(trigram_hash("aaa")).contains(3));
  // The same contents as a build over all documents.
  const GinIndex whole =
      GinIndex::build(Docs{{7, "Hello"}, {9, "Help"}, {10, "Hellos"}, {12, "aaaa"}}, "f");
  EXPECT_EQ(whole.node_ids, ix.node_ids);
  EXPECT_EQ(whole.trigram_bitmaps.size(), ix.trigram_bitmaps.size());
  for (const auto& [h, bm] : whole.trigram_bitmaps) EXPECT_EQ(ix.trigram_bitmaps.at(h), bm);
}

}  // namespace
}  // namespace quvelon
