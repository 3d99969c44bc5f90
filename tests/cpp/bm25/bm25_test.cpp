#include "bm25/bm25_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <random>
#include <tuple>

#include "bm25/bm25_rank.h"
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
      {"HeLLo, WORLD-abc 12AB", {"hello", "world", "abc", "12ab"}},
      {"ABC D\u00c9F xyz", {"abc", "d\u00e9f", "xyz"}},  // one byte above 0x7F: the full path
  };
  for (const auto& c : cases) EXPECT_EQ(bm25_tokenize(c.text), c.want) << c.text;
}

// The build splits and encodes on the worker pool: the index is the one
// thread's, and each block's peaks bound every pair of the block.
TEST(Bm25Index, BuildIsTheSameOnOneThreadAndMany) {
  std::mt19937 rng(11);
  const std::vector<std::string> words = {"Oak", "ash", "birch", "\u00c9t\u00e9", "elm", "fir",
                                          "hazel", "larch", "maple", "pine", "rowan", "yew"};
  std::vector<uint64_t> ids;
  std::vector<std::string> texts;
  for (uint32_t i = 0; i < 12000; ++i) {
    ids.push_back(uint64_t{i * 2654435761u} + 1);  // distinct, in no order
    std::string t;
    for (int n = std::uniform_int_distribution<int>(0, 12)(rng); n > 0; --n) {
      const double u = std::uniform_real_distribution<double>(0, 1)(rng);
      t += words[static_cast<size_t>(u * u * words.size())] + " ";
    }
    if (i % 1000 == 7)
      for (int n = 0; n < 300 + static_cast<int>(i); n += 1000) t += std::string(300, 'x') + " fir fir ";
    if (i == 5) for (int n = 0; n < 400; ++n) t += "rowan ";  // a tf past the dense peak walk
    texts.push_back(t);
  }
  const auto text = [&](size_t i) { return std::string_view(texts[i]); };
  const Bm25Index one = Bm25Index::build("f", ids, text, 1);
  const Bm25Index many = Bm25Index::build("f", ids, text, 8);
  EXPECT_EQ(one.postings, many.postings);
  EXPECT_EQ(one.doc_lens, many.doc_lens);
  ASSERT_EQ(one.terms.size(), many.terms.size());
  for (const auto& [term, span] : one.terms) {
    const TermSpan& other = many.terms.at(term);
    EXPECT_EQ(std::tie(span.offset, span.length, span.first_block, span.block_count, span.peak_at,
                       span.peak_count),
              std::tie(other.offset, other.length, other.first_block, other.block_count,
                       other.peak_at, other.peak_count));
  }
  ASSERT_EQ(one.blocks.size(), many.blocks.size());
  for (size_t b = 0; b < one.blocks.size(); ++b) {
    const Bm25Block &x = one.blocks[b], &y = many.blocks[b];
    EXPECT_EQ(std::tie(x.id_before, x.last_id, x.byte_at, x.first_doc, x.peak_at, x.peak_count),
              std::tie(y.id_before, y.last_id, y.byte_at, y.first_doc, y.peak_at, y.peak_count));
  }
  ASSERT_EQ(one.peaks.size(), many.peaks.size());
  for (size_t p = 0; p < one.peaks.size(); ++p)
    EXPECT_EQ(std::tie(one.peaks[p].tf, one.peaks[p].dl), std::tie(many.peaks[p].tf, many.peaks[p].dl));
  ASSERT_GT(one.terms.at("rowan").block_count, 1u);
  for (const auto& [term, span] : one.terms) {
    const auto pairs = decode_postings(one.postings, span.offset, span.length);
    for (size_t i = 0; i < pairs.size(); ++i) {
      const Bm25Block& block = one.blocks[span.first_block + i / kBm25BlockPairs];
      const uint32_t dl = one.doc_lens[one.doc_numbers.at(pairs[i].first)];
      bool bounded = false;
      for (uint32_t p = block.peak_at; p < block.peak_at + block.peak_count; ++p) {
        bounded |= one.peaks[p].tf >= pairs[i].second && one.peaks[p].dl <= dl;
        if (p > block.peak_at) {  // tf falls and the length falls with it
          EXPECT_LT(one.peaks[p].tf, one.peaks[p - 1].tf);
          EXPECT_LT(one.peaks[p].dl, one.peaks[p - 1].dl);
        }
      }
      EXPECT_TRUE(bounded) << term << " pair " << i;
      // The entry's peaks bound the pair as well, without its block.
      bool whole = false;
      for (uint32_t p = span.peak_at; p < span.peak_at + span.peak_count; ++p)
        whole |= one.peaks[p].tf >= pairs[i].second && one.peaks[p].dl <= dl;
      EXPECT_TRUE(whole) << term << " pair " << i;
    }
    ASSERT_GT(span.peak_count, 0u) << term;
    for (uint32_t p = span.peak_at + 1; p < span.peak_at + span.peak_count; ++p) {
      EXPECT_LT(one.peaks[p].tf, one.peaks[p - 1].tf);
      EXPECT_LT(one.peaks[p].dl, one.peaks[p - 1].dl);
    }
  }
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

// BM25 over `docs` computed here from the formula, best first.
std::vector<std::pair<uint64_t, double>> brute_force(const std::map<uint64_t, std::string>& docs,
                                                     const std::string& query) {
  std::map<uint64_t, std::vector<std::string>> toks;
  double total = 0;
  for (const auto& [id, text] : docs) total += (toks[id] = bm25_tokenize(text)).size();
  const double n = static_cast<double>(docs.size());
  const double avg = docs.empty() ? 1.0 : total / n;
  std::map<uint64_t, double> score;
  std::vector<std::string> seen;
  for (const std::string& t : bm25_tokenize(query)) {
    if (std::find(seen.begin(), seen.end(), t) != seen.end()) continue;
    seen.push_back(t);
    double df = 0;
    for (const auto& [id, ts] : toks) df += std::count(ts.begin(), ts.end(), t) > 0;
    if (df == 0) continue;
    const double idf = std::max(0.0, std::log((n - df + 0.5) / (df + 0.5) + 1));
    for (const auto& [id, ts] : toks) {
      const double tf = static_cast<double>(std::count(ts.begin(), ts.end(), t));
      if (tf == 0) continue;
      const double dl = static_cast<double>(ts.size());
      score[id] += tf * 2.2 * idf / (((0.75 * dl) / avg + 0.25) * 1.2 + tf);
    }
  }
  std::vector<std::pair<uint64_t, double>> out(score.begin(), score.end());
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

TEST(Bm25Index, WritesAnswerAsARebuildAndAsTheFormula) {
  const char* words[] = {"apple", "pear", "plum", "fig", "kiwi", "lime", "date", "yuzu", "pomelo"};
  std::mt19937 rng(24);
  auto text = [&] {
    std::string t;
    for (int i = std::uniform_int_distribution<int>(0, 6)(rng); i > 0; --i)
      t += std::string(words[rng() % 9]) + " ";
    return t;
  };
  std::map<uint64_t, std::string> docs;
  for (uint64_t id = 0; id < 60; ++id) docs[id * 7] = text();
  auto ix = Bm25Index::build("f", Docs(docs.begin(), docs.end()));
  const std::vector<std::string> queries = {"apple", "pear plum", "fig kiwi lime", "date date yuzu",
                                            "pomelo apple", "none"};
  bool folded = false;
  // Puts (new and replacing), removes (listed and not), several folds on the way.
  for (int step = 1; step <= 4000; ++step) {
    const uint64_t id = rng() % 300;
    if (rng() % 4 == 0) {
      ix.remove(id);
      docs.erase(id);
    } else {
      const std::string t = text();
      ix.put(id, t);
      docs[id] = t;
    }
    folded = folded || (step > 100 && !ix.has_write_layer());
    if (step % 250 != 0) continue;
    const auto rebuilt = Bm25Index::build("f", Docs(docs.begin(), docs.end()));
    ASSERT_EQ(ix.doc_count, rebuilt.doc_count);
    ASSERT_EQ(ix.total_len, rebuilt.total_len);
    ASSERT_EQ(ix.avg_doc_len, rebuilt.avg_doc_len);
    for (const std::string& q : queries) {
      const auto got = ix.search(q);
      ASSERT_EQ(got, rebuilt.search(q)) << q << " at step " << step;
      ASSERT_EQ(ix.folded().search(q), got) << q;
      const auto want = brute_force(docs, q);
      ASSERT_EQ(got.size(), want.size()) << q;
      for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i].second, want[i].second, 1e-12) << q;
      // The top k under a filter: the filtered full ranking, cut.
      const auto even = [](uint64_t id) { return id % 2 == 0; };
      std::vector<std::pair<uint64_t, double>> cut;
      for (const auto& hit : got)
        if (even(hit.first) && cut.size() < 5) cut.push_back(hit);
      ASSERT_EQ(ix.search_top(q, 5, even), cut) << q;
    }
  }
  EXPECT_TRUE(folded);
  EXPECT_TRUE(ix.search_top("apple", 0, [](uint64_t) { return true; }).empty());
}

// Top-k answers step over blocks of postings that cannot reach the cut; they
// must still be the full ranking's head, ties included (few words and short
// texts make many equal scores), with appended documents in the write layer
// and after writes that retire base documents (their pairs stay in the entries).
TEST(Bm25Index, TopKEqualsTheHeadOfTheFullRanking) {
  std::mt19937 rng(7);
  const std::vector<std::string> words = {"ash", "birch", "cedar", "elm", "fir", "hazel", "larch",
                                          "maple", "oak", "pine", "rowan", "yew"};
  auto text = [&] {
    std::string t;
    for (int i = std::uniform_int_distribution<int>(1, 9)(rng); i > 0; --i) {
      // Skewed: the first words are common, the last ones rare.
      const double u = std::uniform_real_distribution<double>(0, 1)(rng);
      t += words[static_cast<size_t>(u * u * u * words.size())] + " ";
    }
    return t;
  };
  // Node ids with gaps, and without (their document numbers are found by offset).
  for (const uint64_t stride : {3u, 1u}) {
    SCOPED_TRACE(stride);
    Docs docs;
    for (uint64_t id = 1; id <= 5000; ++id) docs.emplace_back(id * stride, text());
    auto ix = Bm25Index::build("f", docs);
    ASSERT_GT(ix.terms.at("ash").block_count, 10u);
    // Each hit is the node the formula gives that score.
    const std::map<uint64_t, std::string> by_id(docs.begin(), docs.end());
    for (const std::string q : {"ash", "yew", "rowan ash"}) {
      std::map<uint64_t, double> want;
      for (const auto& [id, score] : brute_force(by_id, q)) want[id] = score;
      const auto got = ix.search_top(q, 50, [](uint64_t) { return true; });
      ASSERT_EQ(got.size(), std::min<size_t>(50, want.size())) << q;
      for (const auto& [id, score] : got) {
        ASSERT_TRUE(want.contains(id)) << q << " " << id;
        EXPECT_NEAR(score, want[id], 1e-12) << q << " " << id;
      }
    }
    const std::vector<std::string> queries = {"ash", "yew", "ash yew", "rowan ash", "birch cedar elm",
                                              "yew yew oak", "nothing", "ash birch cedar elm fir"};
    const auto check = [&](const char* stage) {
      for (const std::string& q : queries) {
        const auto all = ix.search(q);
        for (const uint64_t k : {1u, 3u, 10u, 200u}) {
          const auto odd = [](uint64_t id) { return id % 2 == 1; };
          std::vector<std::pair<uint64_t, double>> want;
          for (const auto& hit : all)
            if (odd(hit.first) && want.size() < k) want.push_back(hit);
          EXPECT_EQ(ix.search_top(q, k, odd), want) << stage << " " << q << " k=" << k;
          // With ties: every node scoring at least the k-th best above 0.5.
          std::vector<std::pair<uint64_t, double>> ties;
          for (const auto& hit : all)
            if (hit.second > 0.5 && (ties.size() < k || hit.second == ties.back().second)) ties.push_back(hit);
          EXPECT_EQ(bm25_best_with_ties(ix, q, k, 0.5, [](uint64_t) { return true; }), ties)
              << stage << " " << q << " k=" << k;
        }
      }
    };
    check("built");
    for (uint64_t id = 1; id <= 300; ++id) ix.put(id * 3 + 1, text());  // new documents only
    ASSERT_TRUE(ix.has_write_layer());
    check("appended");
    ix.put(3, "yew yew yew");
    check("replaced");
    // Many retired base documents: replaced (some now without the field's
    // common words), removed, and a removed one put back.
    for (uint64_t id = 6; id <= 1500; id += 9) ix.put(id, id % 2 ? text() : "yew");
    for (uint64_t id = 9; id <= 1500; id += 12) ix.remove(id);
    ix.put(9, "ash rowan");
    ASSERT_LT(ix.live_base, ix.base_docs);
    check("retired");
  }
}

// Walks over ranges of ids, one after another, are the whole walk to the bit, whether cut
// where the walk suggests or at ids no posting holds; with appended documents in the write
// layer and retired base documents too.
TEST(Bm25Index, RangeWalksAddUpToTheWholeWalk) {
  std::mt19937 rng(29);
  const std::vector<std::string> words = {"ash", "birch", "cedar", "elm", "fir", "hazel"};
  auto text = [&] {
    std::string t;
    for (int i = std::uniform_int_distribution<int>(1, 8)(rng); i > 0; --i)
      t += words[rng() % words.size()] + " ";
    return t;
  };
  Docs docs;
  for (uint64_t id = 1; id <= 3000; ++id) docs.emplace_back(id * 3, text());
  auto ix = Bm25Index::build("f", docs);
  const auto check = [&](const char* stage) {
    for (const std::string q : {"ash", "birch elm ash", "fir fir hazel cedar", "nothing"}) {
      std::vector<std::pair<uint64_t, double>> whole;
      bm25_score_each(ix, q, [&](uint64_t id, double s) { whole.emplace_back(id, s); });
      const Bm25TermWalk walk(ix, q);
      for (const size_t parts : {1u, 2u, 7u, 300u}) {
        std::vector<uint64_t> cuts = walk.cuts(parts);
        ASSERT_LT(cuts.size(), parts) << q;
        ASSERT_TRUE(std::is_sorted(cuts.begin(), cuts.end())) << q;
        if (parts == 7) cuts = {2, 1000, 1001, 7777};
        std::vector<std::pair<uint64_t, double>> pieces;
        for (size_t r = 0; r <= cuts.size(); ++r)
          walk.each_in(r == 0 ? 0 : cuts[r - 1],
                       r == cuts.size() ? std::nullopt : std::optional(cuts[r]),
                       [&](uint64_t id, double s) { pieces.emplace_back(id, s); });
        EXPECT_EQ(pieces, whole) << stage << " " << q << " parts=" << parts;
      }
    }
  };
  check("built");
  for (uint64_t id = 1; id <= 200; ++id) ix.put(id * 3 + 1, text());
  for (uint64_t id = 6; id <= 900; id += 9) ix.put(id, text());
  for (uint64_t id = 9; id <= 900; id += 12) ix.remove(id);
  ASSERT_TRUE(ix.has_write_layer());
  check("written");
}

}  // namespace
}  // namespace quvelon
