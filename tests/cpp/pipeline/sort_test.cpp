/*
 * Checks the order produced by the sort steps: by stored fields, by nested paths and by computed
 * scores. Nodes stores a list of JSON texts, runs a tail of steps over them and turns the
 * resulting ids back into input positions, so an expectation such as {0, 2, 1} reads as a
 * permutation of the texts. Ties are expected to keep the order of the incoming list, which makes
 * each expected result exact.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "util/error.h"
#include "pipeline_fixture.h"

namespace quvelon {
namespace {

using namespace testing_pipeline;

// Position k stands for key "n" plus k, so the ids are distinct and each result id maps back to
// one position.
struct Nodes {
  Db db;
  IdList ids;
  explicit Nodes(std::initializer_list<const char*> texts) {
    int k = 0;
    for (const char* t : texts) ids.push_back(db.put("t", "n" + std::to_string(k++), t));
  }
  std::vector<int> order(std::vector<Step> tail) const {
    // Many comes first to fix the incoming order that ties fall back on.
    std::vector<Step> steps = {step::Many{ids}};
    for (auto& s : tail) steps.push_back(std::move(s));
    std::vector<int> pos;
    for (uint64_t id : db.run(std::move(steps)))
      for (size_t i = 0; i < ids.size(); ++i)
        if (ids[i] == id) pos.push_back(static_cast<int>(i));
    return pos;
  }
};

using V = std::vector<int>;
step::Sort by(std::vector<step::SortKey> keys) { return step::Sort{std::move(keys)}; }

TEST(SortStep, AbsentValuesSortFirstAscendingAndLastDescending) {
  Nodes n({R"({"f":3})", R"({"g":1})", R"({"f":1})"});
  // The flag means ascending. Descending gives 3, 1, then the node without f; ascending reverses
  // that here.
  EXPECT_EQ(n.order({by({{"f", false}})}), (V{0, 2, 1}));
  EXPECT_EQ(n.order({by({{"f", true}})}), (V{1, 2, 0}));
  EXPECT_EQ(n.order({by({})}), (V{0, 1, 2}));
}

TEST(SortStep, LaterKeysBreakTiesAndFullTiesKeepListOrder) {
  Nodes n({R"({"a":1,"b":1})", R"({"a":0,"b":5})", R"({"a":1,"b":2})", R"({"a":1,"b":2})",
           R"({"a":0,"b":5})"});
  // Nodes 1 and 4 share a = 0, b = 5 and stay in list order. Among those with a = 1, the larger b
  // goes first: 2 and 3, then 0.
  EXPECT_EQ(n.order({by({{"a", true}, {"b", false}})}), (V{1, 4, 2, 3, 0}));
  EXPECT_EQ(n.order({by({{"__JP_OBJ__x__y", true}})}), (V{0, 1, 2, 3, 4}));
}

TEST(SortStep, MixedKindsSortByKindAndNestedPathKeysAreRead) {
  Nodes n({R"({"f":"b"})", R"({"f":2})", R"({"f":null})", R"({"f":"a"})", R"({"f":1})",
           R"({"o":{"p":9}})", R"({"o":{"p":-1}})"});
  // Ascending order is absent (5, 6), null (2), numbers 1 and 2 (4, 1), then texts "a" and "b" (3,
  // 0).
  EXPECT_EQ(n.order({by({{"f", true}})}), (V{5, 6, 2, 4, 1, 3, 0}));
  EXPECT_EQ(n.order({by({{"__JP_OBJ__o__p", true}})}), (V{0, 1, 2, 3, 4, 6, 5}));
}

TEST(SortStep, ATakeAfterTheSortGivesThePrefixOfTheFullSort) {
  Db db;
  IdList ids;
  // Values repeat with period 11. The top value 10 occurs 18 times (i = 8, 19, up to 195), so the
  // first 15 places are all ties and a shortened sort must break them exactly as the full one
  // does.
  for (int i = 0; i < 200; ++i)
    ids.push_back(db.put("t", "n" + std::to_string(i), "{\"v\":" + std::to_string((i * 37) % 11) + "}"));
  IdList full = db.run({step::Many{ids}, by({{"v", false}})});
  // Select sits between the sort and the take, and must not change which prefix comes out.
  IdList top = db.run({step::Many{ids}, by({{"v", false}}), step::Select{{"v"}}, step::Take{15}});
  EXPECT_EQ(top, IdList(full.begin(), full.begin() + 15));
  IdList page = db.run({step::Many{ids}, by({{"v", false}}), step::Skip{5}, step::Take{10}});
  EXPECT_EQ(page, IdList(full.begin() + 5, full.begin() + 15));
}

ScoreExpr field(std::string name) { return score::Field{std::move(name)}; }

TEST(SortStep, ByExpressionIsStableWithNaNScoresLastBothWays) {
  Nodes n({R"({"s":2})", R"({"s":7})", R"({"s":5})", R"({"s":5})"});
  EXPECT_EQ(n.order({step::SortByExpr{field("s"), false}}), (V{1, 2, 3, 0}));
  EXPECT_EQ(n.order({step::SortByExpr{field("s"), true}}), (V{0, 2, 3, 1}));
  // s * inf: 0 * inf is NaN for the second node.
  Nodes m({R"({"s":2})", R"({"s":0})", R"({"s":7})"});
  ScoreExpr e = score::Mul{Box<ScoreExpr>(field("s")), Box<ScoreExpr>(score::Lit{INFINITY})};
  // Nodes 0 and 2 both score infinity and tie in list order; the NaN node follows them in either
  // direction.
  EXPECT_EQ(m.order({step::SortByExpr{e, true}}), (V{0, 2, 1}));
  EXPECT_EQ(m.order({step::SortByExpr{e, false}}), (V{0, 2, 1}));
  // A BM25 term over a field without an index scores 0 for every node.
  EXPECT_EQ(m.order({step::SortByExpr{score::Bm25{"f", "q"}, true}}), (V{0, 1, 2}));
}

}  // namespace
}  // namespace quvelon
