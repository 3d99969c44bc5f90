/*
 * Exercises eval_score_expr, which combines an expression tree, a node id, that node's JSON
 * document, score tables and an optional environment into one double. The eval helper parses the
 * document and supplies defaults, so a case names only the inputs it depends on. Tables must be
 * filled before evaluation, by hand or by collect_score_leaves followed by fill_vector_scores.
 * Absent inputs yield numbers, not errors: 0 for fields, BM25 and search, an extreme value for
 * vectors and distances.
 */
#include "plan/score_eval.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace quvelon {
namespace {

using namespace score;

constexpr double kDblMax = std::numeric_limits<double>::max();
constexpr double kFltMax = static_cast<double>(std::numeric_limits<float>::max());

// A fixed environment: node 1 is in a search index, and a geometry is any object with a
// "m" member giving the distance in metres.
class FakeEnv : public ScoreEnv {
 public:
  double search_score(std::string_view query, uint64_t node) const override {
    return node == 1 && query == "q" ? 4.0 : 0.0;
  }
  std::optional<double> st_distance(const JsonValue& v, double lat, double lon) const override {
    // Stored before the lookup, so the coordinates are recorded even when no distance is returned;
    // the members are mutable because this method is const.
    last_lat = lat;
    last_lon = lon;
    const JsonValue* m = v.find("m");
    if (m == nullptr) return std::nullopt;
    return m->to_f64();
  }
  mutable double last_lat = 0, last_lon = 0;
};

double eval(const ScoreExpr& e, const char* doc, const ScoreTables& t = {}, uint64_t node = 1,
            const ScoreEnv* env = nullptr) {
  return eval_score_expr(e, node, json::parse(doc), t, env);
}

TEST(ScoreEvalTest, FieldReadsTopLevelNumbersOnly) {
  const char* doc =
      R"({"n":7,"neg":-3,"f":2.5,"s":"12","b":true,"z":null,"a.b":4,"a":{"b":9},"big":18446744073709551615})";
  EXPECT_EQ(eval(Field{"n"}, doc), 7.0);
  EXPECT_EQ(eval(Field{"neg"}, doc), -3.0);
  EXPECT_EQ(eval(Field{"f"}, doc), 2.5);
  // 2^64 - 1 needs 64 significant bits and a double holds 53, so the value rounds up to 2^64.
  EXPECT_EQ(eval(Field{"big"}, doc), 18446744073709551616.0);
  for (const char* name : {"s", "b", "z", "missing", "a"}) EXPECT_EQ(eval(Field{name}, doc), 0.0) << name;
  EXPECT_EQ(eval(Field{"a.b"}, doc), 4.0);  // the name is never split at dots
  EXPECT_EQ(eval(Field{"n"}, "[1]"), 0.0);
  EXPECT_EQ(eval(Field{"n"}, "null"), 0.0);
}

TEST(ScoreEvalTest, DivisionByZeroGivesZeroAndArithmeticIsIeee) {
  const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(eval(Div{Lit{5}, Lit{0.0}}, "{}"), 0.0);
  EXPECT_EQ(eval(Div{Lit{5}, Lit{-0.0}}, "{}"), 0.0);
  // The zero divisor decides the result whatever the dividend: plain IEEE division would give NaN
  // here and infinity on the next line.
  EXPECT_EQ(eval(Div{Lit{nan}, Lit{0}}, "{}"), 0.0);
  EXPECT_EQ(eval(Div{Lit{inf}, Lit{0}}, "{}"), 0.0);
  EXPECT_EQ(eval(Div{Lit{1}, Field{"missing"}}, "{}"), 0.0);
  EXPECT_TRUE(std::isnan(eval(Div{Lit{1}, Lit{nan}}, "{}")));
  EXPECT_EQ(eval(Div{Lit{1}, Lit{4}}, "{}"), 0.25);
  // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign bit is what tells a real negation from
  // computing 0 - x.
  EXPECT_TRUE(std::signbit(eval(Neg{Lit{0}}, "{}")));
  EXPECT_EQ(eval(Sub{Sub{Lit{10}, Lit{3}}, Lit{2}}, "{}"), 5.0);  // left-grouped
  EXPECT_EQ(eval(Add{Mul{Lit{2}, Lit{3}}, Neg{Lit{1}}}, "{}"), 5.0);
}

TEST(ScoreEvalTest, Bm25AndItsNormalisedForm) {
  ScoreTables t;
  t.bm25.table("body", "graph")[1] = 3.0;
  t.bm25.table("body", "zero")[1] = 0.0;
  EXPECT_EQ(eval(Bm25{"body", "graph"}, "{}", t), 3.0);
  EXPECT_EQ(eval(Bm25{"body", "graph"}, "{}", t, 2), 0.0);
  EXPECT_EQ(eval(Bm25{"title", "graph"}, "{}", t), 0.0);
  // Score 3 with constant 1 gives 3 / (3 + 1) = 0.75; with constant 0 it gives 3 / 3 = 1.
  EXPECT_EQ(eval(Bm25Norm{"body", "graph", 1.0}, "{}", t), 0.75);
  EXPECT_EQ(eval(Bm25Norm{"body", "graph", 0.0}, "{}", t), 1.0);
  EXPECT_EQ(eval(Bm25Norm{"body", "zero", 1.0}, "{}", t), 0.0);
  EXPECT_EQ(eval(Bm25Norm{"body", "graph", 1.0}, "{}", t, 2), 0.0);
}

TEST(ScoreEvalTest, VectorLeavesReadTheirOwnQuerysScoresAndMissingIsFarthest) {
  ScoreTables t;
  std::vector<std::pair<uint64_t, std::vector<float>>> stored{{1, {1, 2}}, {2, {0, 0}}};
  const std::vector<float> q{3, 4}, q2{1, 0};
  ScoreExpr e = Add{VectorDot{"emb", q}, VectorDot{"emb", q2}};
  ScoreLeaves leaves;
  collect_score_leaves(e, leaves);
  for (const auto& leaf : leaves.vectors) fill_vector_scores(t.vectors, leaf, stored);
  // For node 1, (1,2) with (3,4) gives 3 + 8 = 11, and with (1,0) gives 1; mixing up the two
  // queries' tables would change the sum.
  EXPECT_EQ(eval(e, "{}", t, 1), 11.0 + 1.0);
  EXPECT_EQ(eval(VectorDot{"emb", q}, "{}", t, 1), 11.0);
  EXPECT_EQ(eval(VectorDot{"emb", q2}, "{}", t, 1), 1.0);

  // Both collected leaves were Dot, so the L2 scores need their own fill. Node 2 holds (0,0),
  // giving 9 + 16 = 25, the squared distance with no root taken.
  fill_vector_scores(t.vectors, VectorLeafView{"emb", q, Metric::L2}, stored);
  EXPECT_EQ(eval(VectorL2{"emb", q}, "{}", t, 2), 25.0);
  // Node 3 has no stored vector: farthest in the leaf's own direction, so it never ranks
  // as the nearest.
  EXPECT_EQ(eval(VectorL2{"emb", q}, "{}", t, 3), kFltMax);
  EXPECT_EQ(eval(VectorL1{"emb", q}, "{}", t, 3), kFltMax);
  EXPECT_EQ(eval(VectorDot{"emb", q}, "{}", t, 3), -kFltMax);
  EXPECT_EQ(eval(VectorCosine{"emb", q}, "{}", t, 3), -kFltMax);
}

TEST(ScoreEvalTest, EnvironmentLeaves) {
  FakeEnv env;
  EXPECT_EQ(eval(SearchScore{"q"}, "{}", {}, 1, &env), 4.0);
  EXPECT_EQ(eval(SearchScore{"q"}, "{}", {}, 2, &env), 0.0);
  EXPECT_EQ(eval(SearchScore{"q"}, "{}", {}, 1, nullptr), 0.0);

  EXPECT_EQ(eval(StDistance{"geo", 10, 20}, R"({"geo":{"m":12.5}})", {}, 1, &env), 12.5);
  EXPECT_EQ(env.last_lat, 10.0);
  EXPECT_EQ(env.last_lon, 20.0);
  EXPECT_EQ(eval(StDistance{"geo", 10, 20}, R"({"geo":{}})", {}, 1, &env), kDblMax);
  EXPECT_EQ(eval(StDistance{"geo", 10, 20}, R"({"other":1})", {}, 1, &env), kDblMax);
  EXPECT_EQ(eval(StDistance{"geo", 10, 20}, "null", {}, 1, &env), kDblMax);
}

TEST(ScoreEvalTest, DeepExpressionSpillsItsStack) {
  // A right-grouped sum keeps one value per level on the stack.
  ScoreExpr e = Lit{1};
  // The old tree is moved into the new right operand before the assignment, so each pass nests one
  // level deeper: 1 + 100 = 101.
  for (int i = 0; i < 100; ++i) e = Add{Lit{1}, std::move(e)};
  EXPECT_EQ(eval(e, "{}"), 101.0);
}

}  // namespace
}  // namespace quvelon
