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

// The pattern's trigrams are windows of the matcher's own pieces (trimmed, outer '%'
// stripped, '_' literal), without padding: the matcher is not anchored.
TEST(GinTrigrams, LikePatternsGiveWindowsOfTheMatchersPieces) {
  const struct {
    const char* pattern;
    bool ci;
    Strs want;
  } cases[] = {
      {"Abc%", false, {"abc"}},
      {"%hello%wor%", false, {"hel", "ell", "llo", "wor"}},
      {"ab%cdef", false, {"cde", "def"}},
      {"%llo", false, {"llo"}},
      {"_abc", false, {"_ab", "abc"}},   // '_' is a literal character
      {"ab_", false, {"ab_"}},
      {"  abc  ", false, {"abc"}},       // white space around the pattern is trimmed
      {"a b%", false, {"a b"}},          // inner white space stays
      {"%abcd%", false, {"abc", "bcd"}},
      {"he%", false, {}},
      {"x%", false, {}},
      {"%_%", false, {}},
      {"", false, {}},
      {"ÉTÉ", false, {"été"}},
      {"ÉTÉ", true, {"été"}},
      // A capital sigma lower-cases by its neighbours: alone it would be final, inside a
      // text it may not be, so case-sensitive windows holding a sigma are left out.
      {"ΑΣ%", false, {}},
      {"xΑΣy", false, {}},
      {"ΑΒΓΣ", false, {"αβγ"}},
      // Case-insensitive pieces come from the whole lower-cased pattern, as the matcher's.
      {"ΟΔΟΣ", true, {"οδο", "δος"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(like_pattern_trigrams(c.pattern, c.ci), c.want) << c.pattern << " ci=" << c.ci;
  EXPECT_EQ(dedup_strings({"b", "a", "b", "c", "a"}), (Strs{"b", "a", "c"}));
}

TEST(GinIndex, BuildAddAndCandidates) {
  GinIndex ix = GinIndex::build(Docs{{7, "Hello"}, {8, "ab"}, {9, "Help"}, {10, "Hellos"}}, "f");
  EXPECT_EQ(ix.node_ids, (std::vector<uint64_t>{7, 9, 10}));
  EXPECT_EQ(ix.doc_count, 3u);
  auto cand = [&](const char* pattern) {
    return ix.candidates(dedup_strings(like_pattern_trigrams(pattern, false)));
  };
  EXPECT_EQ(cand("%llo"), (std::vector<uint64_t>{7, 10}));  // unanchored: 'Hellos' too
  EXPECT_EQ(cand("%lo s%"), std::vector<uint64_t>{});       // inner spaces are characters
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

// Writes retire a node's document and add its new text; a compaction renumbers the live
// documents and leaves the same lookups.
TEST(GinIndex, ReplaceRemoveAndCompactKeepLookupsCurrent) {
  GinIndex ix = GinIndex::build(Docs{{1, "apple pie"}, {2, "apple tart"}, {3, "cherry"}}, "f");
  auto cand = [&](const char* pattern) {
    return ix.candidates(dedup_strings(like_pattern_trigrams(pattern, true)));
  };
  EXPECT_EQ(cand("%apple%"), (std::vector<uint64_t>{1, 2}));
  const std::string berry = "apple berry";
  ix.replace_document(1, &berry);  // a changed text: one live document per node
  ix.replace_document(2, nullptr);  // the field is no longer a string
  ix.remove_document(3);           // the node is gone
  ix.remove_document(99);          // never indexed: nothing happens
  EXPECT_EQ(cand("%apple%"), (std::vector<uint64_t>{1}));
  EXPECT_EQ(cand("%pie%"), std::vector<uint64_t>{});
  EXPECT_EQ(cand("%cherry%"), std::vector<uint64_t>{});
  EXPECT_EQ(ix.live_count(), 1u);
  EXPECT_EQ(ix.node_ids.size(), 4u);  // retired documents keep their numbers until compaction

  ix.compact();
  EXPECT_EQ(ix.node_ids, (std::vector<uint64_t>{1}));
  EXPECT_EQ(ix.doc_count, 1u);
  EXPECT_TRUE(ix.dead.isEmpty());
  EXPECT_EQ(cand("%berry%"), (std::vector<uint64_t>{1}));
  EXPECT_EQ(cand("%cherry%"), std::vector<uint64_t>{});
  const GinIndex whole = GinIndex::build(Docs{{1, "apple berry"}}, "f");
  EXPECT_EQ(whole.trigram_bitmaps.size(), ix.trigram_bitmaps.size());
  for (const auto& [h, bm] : whole.trigram_bitmaps) EXPECT_EQ(ix.trigram_bitmaps.at(h), bm);
}

}  // namespace
}  // namespace quvelon
