/*
 * Pins down the metric arithmetic and the tables that hold scores per node before an expression is
 * evaluated. Vector tables are keyed by field, metric and query vector, BM25 tables by field and
 * query text, and both answer for nodes they do not hold. The later cases follow the whole path:
 * collect the distinct leaves of an expression, fill a table for each from stored vectors, then
 * read scores back through the same leaf.
 */
#include "plan/score_tables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace quvelon {
namespace {

constexpr double kFloatMax = static_cast<double>(std::numeric_limits<float>::max());

// Only the two components both vectors have count, so 99 is ignored: L2 is 4 + 4 = 8 and L1 is 2 +
// 2 = 4. The dot product 3 + 8 = 11 is negated as a distance, so that smaller means nearer for
// every metric, while vector_score_value keeps its sign.
TEST(MetricTest, DistancesOverCommonLeadingComponents) {
  std::vector<float> a{1, 2, 99};
  std::vector<float> q{3, 4};
  EXPECT_FLOAT_EQ(metric_distance(Metric::L2, a, q), 8.0f);
  EXPECT_FLOAT_EQ(metric_distance(Metric::L1, a, q), 4.0f);
  EXPECT_FLOAT_EQ(metric_distance(Metric::Dot, a, q), -11.0f);
  EXPECT_FLOAT_EQ(vector_score_value(Metric::Dot, a, q), 11.0f);
  EXPECT_FLOAT_EQ(vector_score_value(Metric::L2, std::vector<float>{0, 0}, q), 25.0f);
  // Parallel vectors: similarity 1, distance 0; a zero vector: similarity 0, distance 1.
  EXPECT_FLOAT_EQ(vector_score_value(Metric::Cosine, std::vector<float>{2, 4}, std::vector<float>{1, 2}), 1.0f);
  EXPECT_FLOAT_EQ(metric_distance(Metric::Cosine, std::vector<float>{2, 4}, std::vector<float>{1, 2}), 0.0f);
  EXPECT_EQ(vector_score_value(Metric::Cosine, std::vector<float>{0, 0}, q), 0.0f);
  EXPECT_EQ(metric_distance(Metric::Cosine, std::vector<float>{0, 0}, q), 1.0f);
  // With no common component the sum is empty, so the distance is 0, not the farthest value.
  EXPECT_EQ(metric_distance(Metric::L2, std::vector<float>{}, q), 0.0f);
}

TEST(MetricTest, NamesAreExactAndCaseSensitive) {
  for (Metric m : {Metric::Cosine, Metric::L2, Metric::Dot, Metric::L1}) {
    EXPECT_EQ(metric_from_name(metric_name(m)), m);
  }
  EXPECT_FALSE(metric_from_name("cosine"));
  EXPECT_FALSE(metric_from_name("COSINE"));
  EXPECT_FALSE(metric_from_name("l2"));
}

TEST(ScoreTablesTest, MissingVectorScoresAsFarthestInTheLeafsDirection) {
  VectorScoreTable t;
  std::vector<float> q{1, 0};
  t.table("emb", Metric::L2, q)[7] = 0.5f;
  t.table("emb", Metric::Cosine, q)[7] = 0.9f;
  EXPECT_EQ(t.score("emb", Metric::L2, q, 7), 0.5);
  // Node 8 has no stored vector: it must rank after node 7 in every direction.
  EXPECT_EQ(t.score("emb", Metric::L2, q, 8), kFloatMax);
  // L1 has no table here while L2 has one without node 8; both kinds of absence must give the same
  // score.
  EXPECT_EQ(t.score("emb", Metric::L1, q, 8), kFloatMax);
  EXPECT_EQ(t.score("emb", Metric::Cosine, q, 8), -kFloatMax);
  EXPECT_EQ(t.score("emb", Metric::Dot, q, 8), -kFloatMax);
  // A field without stored vectors has no table at all.
  EXPECT_EQ(t.score("other", Metric::L2, q, 7), kFloatMax);
}

TEST(ScoreTablesTest, VectorTableIsKeyedByQueryVector) {
  VectorScoreTable t;
  std::vector<float> q1{1, 0}, q2{0, 1};
  t.table("emb", Metric::Cosine, q1)[1] = 1.0f;
  t.table("emb", Metric::Cosine, q2)[1] = 0.0f;
  EXPECT_EQ(t.score("emb", Metric::Cosine, q1, 1), 1.0);
  EXPECT_EQ(t.score("emb", Metric::Cosine, q2, 1), 0.0);
  // Keys compare the whole query vector: a trailing zero makes a different key, although it would
  // leave the dot product unchanged.
  EXPECT_EQ(t.find("emb", Metric::Cosine, std::vector<float>{1, 0, 0}), nullptr);
  EXPECT_EQ(t.find("emb", Metric::Dot, q1), nullptr);
}

TEST(ScoreTablesTest, Bm25AbsentEntriesScoreZero) {
  Bm25ScoreTable t;
  t.table("body", "graph")[3] = 2.5;
  EXPECT_EQ(t.score("body", "graph", 3), 2.5);
  EXPECT_EQ(t.score("body", "graph", 4), 0.0);
  EXPECT_EQ(t.score("body", "tree", 3), 0.0);
  EXPECT_EQ(t.score("title", "graph", 3), 0.0);
}

TEST(ScoreTablesTest, CollectsDistinctLeavesAndFillsFromVectors) {
  using namespace score;
  std::vector<float> q1{1, 0}, q2{0, 1};
  ScoreExpr e = Add{Mul{Bm25{"body", "graph"}, Bm25Norm{"body", "graph", 1.0}},
                    Sub{VectorCosine{"emb", q1},
                        Add{VectorCosine{"emb", q2}, Neg{VectorCosine{"emb", q1}}}}};
  ScoreLeaves leaves;
  collect_score_leaves(e, leaves);
  // Bm25 and Bm25Norm share one entry because both need the same raw score for the same field and
  // query.
  ASSERT_EQ(leaves.bm25.size(), 1u);
  // The repeated q1 is collected once, and leaves keep the order in which they are first met, left
  // to right: q1, then q2. The size is asserted because the next lines index the list.
  ASSERT_EQ(leaves.vectors.size(), 2u);
  EXPECT_EQ(leaves.vectors[0].query[0], 1.0f);
  EXPECT_EQ(leaves.vectors[1].query[0], 0.0f);

  std::vector<std::pair<uint64_t, std::vector<float>>> stored{{10, {1, 0}}, {11, {0, 2}}};
  VectorScoreTable t;
  for (const auto& leaf : leaves.vectors) fill_vector_scores(t, leaf, stored);
  EXPECT_FLOAT_EQ(t.score(leaves.vectors[0], 10), 1.0);
  EXPECT_FLOAT_EQ(t.score(leaves.vectors[0], 11), 0.0);
  // Cosine ignores length: (0,2) with (0,1) gives 2 / (2 * 1) = 1.
  EXPECT_FLOAT_EQ(t.score(leaves.vectors[1], 11), 1.0);
  EXPECT_EQ(t.score(leaves.vectors[1], 12), -kFloatMax);
}

TEST(ScoreExprTest, CopyIsDeep) {
  using namespace score;
  ScoreExpr a = Neg{Lit{2.0}};
  ScoreExpr b = a;
  // Writes through the copy's operand; if copies shared their operands, the value read from a
  // would become 3 as well.
  std::get<Lit>(*std::get<Neg>(b).operand).value = 3.0;
  EXPECT_EQ(std::get<Lit>(*std::get<Neg>(a).operand).value, 2.0);
  EXPECT_EQ(b.kind(), ScoreExprKind::Neg);
}

}  // namespace
}  // namespace quvelon
