// The search index: matches against a brute-force oracle, the score's parts
// on small fixtures, the SEARCH filter step, upkeep on writes, and damaged
// index bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "../pipeline/pipeline_fixture.h"
#include "bm25/tokenize.h"
#include "search/search_bitmaps.h"

namespace quvelon {
namespace {

using testing_pipeline::Db;
using testing_pipeline::id;

uint32_t ascii_levenshtein(std::string_view a, std::string_view b) {  // ASCII corpus
  std::vector<uint32_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = static_cast<uint32_t>(j);
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = static_cast<uint32_t>(i);
    for (size_t j = 1; j <= b.size(); ++j)
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0u : 1u)});
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

TEST(SearchTokenize, KeepsRunsOfThreeBytesWithPositions) {
  using P = std::vector<std::pair<std::string, uint64_t>>;
  EXPECT_EQ(search_tokenize("e-mail"), (P{{"mail", 0}}));
  EXPECT_EQ(search_tokenize("The Cat and the cat"),
            (P{{"the", 0}, {"cat", 1}, {"and", 2}, {"the", 3}, {"cat", 4}}));
  EXPECT_EQ(search_tokenize("ab a1 \xc3\xa9 abc \xc3\xbc" "b \xe6\xbc\xa2"),
            (P{{"abc", 0}, {"\xc3\xbc" "b", 1}, {"\xe6\xbc\xa2", 2}}));
  EXPECT_EQ(search_key_u16("ab", 0x0102), std::string("ab\0\x01\x02", 5));
  EXPECT_EQ(search_key_u8("ab", 7), std::string("ab\0\x07", 4));
}

// A corpus of words with near neighbours, in two fields.
struct Corpus {
  Db db;
  std::vector<std::pair<uint64_t, std::vector<std::string>>> docs;  // id, all terms
  Corpus() {
    const std::vector<std::string> words = {"apple",   "apply",    "ample",     "maple",
                                            "cat",     "cart",     "card",      "search",
                                            "starch",  "research", "searches",  "elephant",
                                            "elephants", "relevant", "relevance", "graph"};
    std::mt19937 rng(3);
    for (int i = 0; i < 60; ++i) {
      std::string title, body;
      for (int w = 0; w < 3; ++w) title += words[rng() % words.size()] + " ";
      for (int w = 0; w < 6; ++w) body += words[rng() % words.size()] + " ";
      const std::string key = "d" + std::to_string(i);
      const uint64_t nid = db.put("docs", key, R"({"title":")" + title + R"(","body":")" + body + "\"}");
      std::vector<std::string> terms = bm25_tokenize(title);
      for (auto& t : bm25_tokenize(body)) terms.push_back(t);
      docs.emplace_back(nid, terms);
    }
    db.engine->build_search_index("docs", {"title", "body"});
  }
  // What the filter must keep: every term matched exactly by some document,
  // or else by a term within the budget.
  std::vector<uint64_t> oracle(const std::string& query, std::optional<uint32_t> typo) const {
    std::vector<std::string> qterms;
    for (auto& t : bm25_tokenize(query))
      if (std::find(qterms.begin(), qterms.end(), t) == qterms.end()) qterms.push_back(t);
    if (qterms.empty()) return {};
    std::vector<uint64_t> out;
    for (const auto& [nid, terms] : docs) out.push_back(nid);
    for (const auto& q : qterms) {
      auto holds = [&](const std::vector<std::string>& ts, uint32_t dist) {
        for (const auto& t : ts)
          if (ascii_levenshtein(t, q) <= dist) return true;
        return false;
      };
      bool exact_anywhere = false;
      for (const auto& d : docs) exact_anywhere |= holds(d.second, 0);
      const uint32_t dist = exact_anywhere ? 0 : (typo ? *typo : search_typo_budget(q));
      std::vector<uint64_t> keep;
      for (const auto& [nid, terms] : docs)
        if (std::find(out.begin(), out.end(), nid) != out.end() && holds(terms, dist)) keep.push_back(nid);
      out = keep;
    }
    return out;
  }
};

TEST(SearchIndex, MatchingAgreesWithOracle) {
  Corpus c;
  const SearchIndex* ix = c.db.engine->search_index_for("docs");
  ASSERT_NE(ix, nullptr);
  EXPECT_EQ(ix->doc_count, 60u);
  const std::vector<std::string> queries = {
      "apple",      "appel",          "aple",         "cat card",  "cst",        "serach",
      "elephantz",  "elehpants",      "relevnce",     "graph cat", "apple zzzz", "reserch starch",
      "xyzzy",      "... !!",         "Apple APPLE",  "maple ample apple", "eelephantss"};
  for (const auto& q : queries)
    for (const std::optional<uint32_t> typo : {std::optional<uint32_t>{}, std::optional<uint32_t>{0},
                                               std::optional<uint32_t>{1}, std::optional<uint32_t>{2}}) {
      std::vector<uint64_t> got = ix->matching_ids(q, typo);
      std::vector<uint64_t> want = c.oracle(q, typo);
      std::sort(got.begin(), got.end());
      std::sort(want.begin(), want.end());
      EXPECT_EQ(got, want) << "query '" << q << "' typo " << (typo ? int(*typo) : -1);
    }
}

// A ranking stops at documents fewer terms reach once the bound of their count is below
// the scores it holds: no document's score may pass the bound of its count.
TEST(SearchIndex, NoScorePassesTheBoundOfTheTermsThatReachIt) {
  Corpus c;
  const SearchIndex* ix = c.db.engine->search_index_for("docs");
  ASSERT_NE(ix, nullptr);
  for (const char* q : {"apple", "appel", "cat card", "graph cat", "maple ample apple",
                        "reserch starch", "eelephantss apple cat", "xyzzy"}) {
    const std::unique_ptr<PreparedSearch> prepared = ix->prepare(q);
    for (uint32_t d = 0; d < ix->doc_count; ++d) {
      uint64_t reached = 0;
      for (const PreparedSearch::Term& t : prepared->terms) {
        bool hit = t.exact && t.exact->contains(d);
        for (const std::optional<FuzzyMatch>& fm : t.within) hit = hit || (fm && fm->docs.contains(d));
        reached += hit ? 1 : 0;
      }
      EXPECT_LE(ix->evaluate(*prepared, d), search_score_bound(*prepared, reached))
          << "query '" << q << "' doc " << d;
    }
  }
}

TEST(SearchIndex, FuzzyCountsCharactersAndSwapsAsTwoEdits) {
  Db db;
  db.put("c", "a", R"({"t":"caf\u00e9s abcdef"})");
  db.engine->build_search_index("c", {"t"});
  const SearchIndex& ix = *db.engine->search_index_for("c");
  EXPECT_EQ(ix.lookup_fuzzy("cafes", 1).terms, std::vector<std::string>{"caf\xc3\xa9s"});
  EXPECT_TRUE(ix.lookup_fuzzy("bacdef", 1).terms.empty());
  EXPECT_EQ(ix.lookup_fuzzy("bacdef", 2).terms, std::vector<std::string>{"abcdef"});
  EXPECT_EQ(ix.lookup_fuzzy("abcdef", 0).terms, std::vector<std::string>{"abcdef"});
}

struct ScoreCase {
  const char* name;
  std::vector<std::string> fields;
  std::string doc;  // JSON body without _collection
  std::string query;
  double want;
};

TEST(SearchIndex, ScoreParts) {
  constexpr double C = 1e12, Y = 1e9, P = 1e6;
  const std::vector<ScoreCase> cases = {
      // One exact term in a one-field, one-token field: R = 1000, E = 1.
      {"one exact term", {"t"}, R"({"t":"hello"})", "hello", C + Y + P + 1000 + 1},
      // Four-byte term absent: never fuzzy; the only term -> 0.
      {"short term no fuzzy", {"t"}, R"({"t":"abcd"})", "abce", 0},
      // Five-byte term one substitution away: Y = 0.5.
      {"one typo", {"t"}, R"({"t":"hello"})", "hallo", C + 0.5 * Y + P + 1000 + 1},
      // Ordinals 3 and 5 share bucket 0 -> proximity 1; field has 6 tokens, 2 terms -> E = 2/6.
      {"same bucket", {"t"}, R"({"t":"aaa bbb ccc alpha ddd omega"})", "alpha omega",
       C + Y + P + 1000 + 2.0 / 6},
      // Ordinals 7 and 8 fall in buckets 0 and 1 -> 0.5.
      {"next bucket", {"t"}, R"({"t":"a01 a02 a03 a04 a05 a06 a07 alpha omega"})", "alpha omega",
       C + Y + 0.5 * P + 1000 + 2.0 / 9},
      // Only one of two terms matches: C = 0.5, P = 5e5; one-token field vs 2 terms -> E = 0.
      {"half coverage", {"t"}, R"({"t":"alpha"})", "alpha zzzzzz", 0.5 * C + Y + 5e5 + 1000 + 0},
      // Three fields, best match in the middle: R = 500; last field: R = 0.
      {"middle field", {"a", "b", "c"}, R"({"a":"xxx","b":"alpha","c":"yyy"})", "alpha",
       C + Y + P + 500 + 1},
      {"last field", {"a", "b", "c"}, R"({"a":"xxx","b":"yyy","c":"alpha"})", "alpha",
       C + Y + P + 0 + 1},
      // Repeated query words count once: one term, E = 1.
      {"repeats", {"t"}, R"({"t":"alpha"})", "alpha Alpha ALPHA", C + Y + P + 1000 + 1},
      // Two-term query, smallest non-zero count 4 -> E = 0.5 (in bucket 0 together).
      {"exactness half", {"a", "b"}, R"({"a":"alpha omega www zzz","b":""})", "alpha omega",
       C + Y + P + 1000 + 0.5},
      // Three-term query against a 2-token field: E = 0; the third term is missing.
      {"exactness zero", {"t"}, R"({"t":"alpha omega"})", "alpha omega gammaray",
       (2.0 / 3) * C + Y + P + 1000 + 0},
      {"no terms", {"t"}, R"({"t":"alpha"})", "a b !", 0},
  };
  for (const auto& sc : cases) {
    Db db;
    db.put("c", "x", sc.doc);
    db.engine->build_search_index("c", sc.fields);
    EXPECT_DOUBLE_EQ(db.engine->search_score(sc.query, id("c/x")), sc.want) << sc.name;
  }
  Db db;
  db.put("c", "x", R"({"t":"alpha"})");
  EXPECT_EQ(db.engine->search_score("alpha", id("c/x")), 0.0);  // no index holds it
}

TEST(SearchIndex, ScoreRanksCoverageThenTyposThenProximity) {
  Db db;
  db.put("c", "both", R"({"t":"quick brown"})");
  db.put("c", "far", R"({"t":"quick a01 a02 a03 a04 a05 a06 a07 a08 a09 a10 a11 a12 a13 a14 a15 a16 brown"})");
  db.put("c", "typo", R"({"t":"quick browm"})");
  db.put("c", "one", R"({"t":"quick"})");
  db.engine->build_search_index("c", {"t"});
  auto s = [&](const char* key) { return db.engine->search_score("quick brown", id(std::string("c/") + key)); };
  EXPECT_GT(s("both"), s("far"));
  EXPECT_GT(s("far"), s("typo"));
  EXPECT_GT(s("typo"), s("one"));
  EXPECT_GT(s("one"), 0.0);
}

TEST(SearchIndex, BuildEdgeCases) {
  Db db;
  std::string many;
  for (int i = 0; i < 524281; ++i) many += "tok ";  // the last ordinal is 524280
  db.put("c", "big", R"({"t":")" + many + R"(","u":"tail"})");
  db.put("c", "ten", R"({"t":"w01 w02 w03 w04 w05 w06 w07 w08 w09 w10","u":"second","n":5})");
  db.put("c", "odd", R"({"t":5,"u":null})");
  db.engine->build_search_index("c", {"t", "u"});
  const SearchIndex& ix = *db.engine->search_index_for("c");
  ASSERT_EQ(ix.doc_count, 3u);
  EXPECT_EQ(ix.token_row(0)[0], 65535);
  EXPECT_EQ(ix.token_row(0)[1], 1);
  EXPECT_EQ(ix.term_buckets({"tail"}, 0), std::vector<uint16_t>{65535});
  EXPECT_EQ(ix.term_buckets({"second"}, 1), std::vector<uint16_t>{1});  // ordinal 10
  EXPECT_EQ(ix.token_row(2)[0], 0);
  EXPECT_EQ(ix.token_row(2)[1], 0);
  // Fields 256 apart share a tag.
  std::vector<std::string> fields;
  for (int i = 0; i < 258; ++i) fields.push_back("f" + std::to_string(i));
  db.put("w", "x", R"({"f257":"alpha"})");
  db.engine->build_search_index("w", fields);
  const SearchIndex& w = *db.engine->search_index_for("w");
  EXPECT_TRUE(SearchIndex::lookup_tagged(w.field_part(), search_key_u8("alpha", 1)));
  // An empty field list numbers members without terms; an unknown collection gets nothing.
  db.engine->build_search_index("w", {});
  EXPECT_EQ(db.engine->search_index_for("w")->doc_count, 1u);
  EXPECT_TRUE(db.engine->search_index_for("w")->token_row(0).empty());
  db.engine->build_search_index("nothing", {"t"});
  EXPECT_EQ(db.engine->search_index_for("nothing"), nullptr);
}

// The build splits the texts and writes the maps on the worker pool: the
// index is the one thread's.
TEST(SearchIndex, BuildIsTheSameOnOneThreadAndMany) {
  const std::vector<std::string> words = {"Oak", "ash", "birch", "\u00c9t\u00e9", "elm", "fir9",
                                          "hazel", "larch", "maple", "pine", "rowan", "yew"};
  std::vector<uint64_t> ids;
  for (uint64_t i = 0; i < 9000; ++i) ids.push_back(i * 7 + 3);
  const auto texts = [&](uint64_t id, std::vector<std::string>& out) {
    if (id % 13 == 0) return false;  // no stored document: skipped
    out.assign(2, "");
    for (uint64_t n = 0; n < id % 23; ++n) out[n % 2] += words[(id * 31 + n * n) % words.size()] + " ";
    return true;
  };
  const SearchIndex one = SearchIndex::build({"t", "u"}, ids, texts, 1);
  const SearchIndex many = SearchIndex::build({"t", "u"}, ids, texts, 8);
  EXPECT_EQ(one.node_ids, many.node_ids);
  EXPECT_EQ(one.token_counts, many.token_counts);
  EXPECT_EQ(one.term_map, many.term_map);
  EXPECT_EQ(one.term_postings, many.term_postings);
  EXPECT_EQ(one.field_map, many.field_map);
  EXPECT_EQ(one.field_postings, many.field_postings);
  EXPECT_EQ(one.bucket_map, many.bucket_map);
  EXPECT_EQ(one.bucket_postings, many.bucket_postings);
  EXPECT_EQ(one.doc_count, std::count_if(ids.begin(), ids.end(), [](uint64_t id) { return id % 13 != 0; }));
}

// Every key of the three maps, in byte order, with its documents: terms that
// are prefixes of others, several fields and more than one position bucket.
TEST(SearchIndex, BuiltMapsHoldEveryKeyInByteOrder) {
  Db db;
  const std::vector<std::string> texts[] = {
      {"abcd abc abce abc9 abc", "zed abc"},
      {"abc abc abc abc abc abc abc abc abcd abcd", ""},
      {"", "abce \u00e9t\u00e9 abcd"},
      {"zed zed9 zedd", "abc"},
  };
  for (size_t i = 0; i < 4; ++i)
    db.put("c", "k" + std::to_string(i),
           R"({"t":")" + texts[i][0] + R"(","u":")" + texts[i][1] + R"("})");
  db.engine->build_search_index("c", {"t", "u"});
  const SearchIndex& ix = *db.engine->search_index_for("c");
  std::map<std::string, std::set<uint32_t>> terms, tagged, buckets;
  for (uint32_t d = 0; d < 4; ++d) {
    uint64_t ordinal = 0;
    for (uint8_t f = 0; f < 2; ++f) {
      for (const std::string& t : bm25_tokenize(texts[d][f])) {
        terms[t].insert(d);
        tagged[search_key_u8(t, f)].insert(d);
        buckets[search_key_u16(t, static_cast<uint16_t>(ordinal++ / 8))].insert(d);
      }
    }
  }
  const auto listed = [](SearchMapPart part) {
    std::map<std::string, std::set<uint32_t>> out;
    std::string last;
    for (const auto& [key, bm] : SearchIndex::stream_range(part, "")) {
      EXPECT_LT(last, key);
      last = key;
      for (const uint32_t d : bm) out[key].insert(d);
    }
    return out;
  };
  EXPECT_EQ(listed(ix.terms()), terms);
  EXPECT_EQ(listed(ix.field_part()), tagged);
  EXPECT_EQ(listed(ix.bucket_part()), buckets);
}

TEST(SearchIndex, WritesRebuildTheCollectionIndex) {
  Db db;
  TableSchema schema;
  schema.collection = "c";
  schema.indexes.search = {{"u"}, {"t"}};  // the last declared list is the one that stays
  db.engine->set_table_schema("c", schema);
  db.put("c", "a", R"({"t":"alpha"})");
  db.put("c", "b", R"({"t":"alpha beta"})");
  EXPECT_EQ(db.engine->search_index_for("c")->fields, std::vector<std::string>{"t"});
  EXPECT_EQ(db.engine->search_index_for("c")->matching_ids("alpha", std::nullopt).size(), 2u);
  db.engine->remove("c/a");
  EXPECT_EQ(db.engine->search_index_for("c")->matching_ids("alpha", std::nullopt),
            std::vector<uint64_t>{id("c/b")});
}

TEST(SearchIndex, DamagedIndexBytesMatchNothing) {
  Db db;
  db.put("c", "a", R"({"t":"alpha omega"})");
  db.engine->build_search_index("c", {"t"});
  const SearchIndex good = *db.engine->search_index_for("c");
  std::mt19937 rng(5);
  for (int round = 0; round < 400; ++round) {
    SearchIndex bad = good;
    std::string* parts[] = {&bad.term_map, &bad.term_postings, &bad.field_map, &bad.field_postings,
                            &bad.bucket_map, &bad.bucket_postings};
    std::string& p = *parts[round % 6];
    if (p.empty()) continue;
    if (round % 3 == 0) p.resize(rng() % p.size());
    else p[rng() % p.size()] ^= static_cast<char>(1 + rng() % 255);
    bad.node_ids.clear();  // document numbers beyond the table are skipped
    (void)bad.matching_ids("alpha omeg", std::nullopt);
    (void)bad.evaluate("alpha omega", 0);
    (void)bad.evaluate("alpah omegaa", 5);
  }
}

TEST(SearchFilterStep, JudgesEachNodeByItsCollectionIndex) {
  Db db;
  const uint64_t a1 = db.put("a", "1", R"({"t":"search engine"})");
  const uint64_t a2 = db.put("a", "2", R"({"t":"serch engines"})");
  const uint64_t a3 = db.put("a", "3", R"({"t":"nothing here"})");
  const uint64_t b1 = db.put("b", "1", R"({"t":"search engine"})");
  db.put("z", "1", R"({"t":"search engine"})");  // no index
  db.engine->build_search_index("a", {"t"});
  db.engine->build_search_index("b", {"t"});
  using step::SearchFilter;
  auto sorted = [](IdList v) { std::sort(v.begin(), v.end()); return v; };
  auto set = [&](std::vector<uint64_t> v) { return sorted(std::move(v)); };
  // Starting from every node: each judged by its own collection.
  EXPECT_EQ(sorted(db.run({SearchFilter{"search engine", std::nullopt}})), set({a1, b1}));
  // A 5-byte term tolerates one edit only where its collection lacks it exactly.
  EXPECT_EQ(sorted(db.run({SearchFilter{"serch", std::nullopt}})), set({a2, b1}));
  EXPECT_EQ(sorted(db.run({SearchFilter{"serch", 0u}})), set({a2}));
  EXPECT_EQ(sorted(db.run({SearchFilter{"sarch", 0u}})), set({}));
  EXPECT_EQ(sorted(db.run({SearchFilter{"sarch", 1u}})), set({a1, a2, b1}));
  // A term found nowhere empties the result even when the others match.
  EXPECT_TRUE(db.run({SearchFilter{"search qqqqqqqqq", std::nullopt}}).empty());
  // After a Collection step every listed node is judged by that collection's index.
  EXPECT_EQ(db.run({step::Collection{testing_pipeline::coll("a")}, SearchFilter{"engine", std::nullopt}}),
            (IdList{a1}));
  (void)a3;
}

TEST(Bm25FilterStep, KeepsScoresStrictlyAboveTheMinimum) {
  Db db;
  const uint64_t a = db.put("c", "a", R"({"t":"graph graph database"})");
  const uint64_t b = db.put("c", "b", R"({"t":"graph"})");
  db.put("c", "z", R"({"t":"nothing"})");
  EXPECT_TRUE(db.run({step::Bm25Filter{"t", "graph", -1.0}}).empty());  // no index on the field
  db.engine->create_bm25_index("t");
  const auto hits = db.engine->bm25_indexes().at("t").search("graph");
  ASSERT_EQ(hits.size(), 2u);
  // Below every score: the node without the term still leaves; order is kept.
  EXPECT_EQ(db.run({step::Many{{b, id("c/z"), a}}, step::Bm25Filter{"t", "graph", -1.0}}), (IdList{b, a}));
  // Equal to a node's score drops that node.
  const double low = std::min(hits[0].second, hits[1].second);
  EXPECT_EQ(db.run({step::Bm25Filter{"t", "graph", low}}).size(), 1u);
}

}  // namespace
}  // namespace quvelon
