// Evaluating a score expression for one node against the score tables.
//
// A ScoreProgram is built once per query, after the executor has filled the score tables
// (score_tables.h): it flattens the expression and resolves each ranking leaf to its inner
// table, so that evaluating a node costs one lookup by node id per ranking leaf, a member
// lookup per Field or StDistance leaf, and f64 arithmetic. The tables must outlive the
// program and must not change while it is in use.
//
// The two leaves that need more than the tables (the search indexes for SearchScore,
// geodesy for StDistance) ask a ScoreEnv, which the executor implements over the engine;
// without one they take their absent values (0.0 and the largest finite f64).
//
// Evaluation never fails and has no side effects. Arithmetic is IEEE 754 in f64, except
// that a divisor of +0 or -0 gives 0.0 whatever the dividend.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "plan/arith_op.h"
#include "plan/score_expr.h"
#include "plan/score_tables.h"
#include "util/json/value.h"

namespace quvelon {

// The value of StDistance for a node without a usable geometry: the largest finite f64,
// so that ascending orders put such nodes last.
inline constexpr double kMissingGeoDistance = std::numeric_limits<double>::max();

class ScoreEnv {
 public:
  virtual ~ScoreEnv() = default;
  // The relevance of `node` for `query` in the first search index that holds the node;
  // 0.0 when none does.
  virtual double search_score(std::string_view query, uint64_t node) const = 0;
  // Metres from the geometry held in `value` to the point (lat, lon); nullopt when `value`
  // holds no geometry.
  virtual std::optional<double> st_distance(const JsonValue& value, double lat,
                                            double lon) const = 0;
};

class ScoreProgram {
 public:
  ScoreProgram(const ScoreExpr& expr, const ScoreTables& tables);

  // The expression's value for `node`, whose document is `doc` (JSON null when the node
  // has none). `env` may be null.
  double eval(uint64_t node, const JsonValue& doc, const ScoreEnv* env = nullptr) const;

 private:
  enum class Code : uint8_t {
    Lit, Field, Bm25, Bm25Norm, SearchScore, Vector, StDistance, Arith, Neg
  };
  // One postfix instruction. Text views point into the expression the program was built
  // from, which must outlive the program.
  struct Op {
    Code code;
    Metric metric = Metric::Cosine;
    ArithOp arith = ArithOp::Add;  // Arith
    double a = 0.0;  // Lit value, Bm25Norm k, StDistance lat
    double b = 0.0;  // StDistance lon
    std::string_view text;  // Field name, SearchScore query, StDistance field
    const Bm25Scores* bm25 = nullptr;
    const VectorScores* vectors = nullptr;
  };

  void compile(const ScoreExpr& e, const ScoreTables& tables, size_t depth);

  std::vector<Op> ops_;
  size_t max_stack_ = 0;
};

// One-off evaluation (builds a program each call; use ScoreProgram in loops).
double eval_score_expr(const ScoreExpr& expr, uint64_t node, const JsonValue& doc,
                       const ScoreTables& tables, const ScoreEnv* env = nullptr);

}  // namespace quvelon
