// ScoreExpr: a small arithmetic tree over constants, document fields and ranking
// functions that yields one f64 per node.
//
// The SQL front end builds these from SELECT items and ORDER BY terms; the executors
// evaluate them once per node against the score tables (score_tables.h) that they fill
// once per query. An operator owns its operands exclusively: an expression is a tree,
// copying it copies the whole tree, and nothing in it changes after it is built.
//
// Value of each variant for one node (the executors implement the walk):
//   Lit          the constant
//   Field        the document's top-level member of exactly that name when it is a JSON
//                number (integers converted to the nearest f64); else 0.0. Never split at dots.
//   Bm25         the BM25 table entry for (field, query); 0.0 when absent
//   Bm25Norm     s = that entry; s / (k + s) when s > 0, else 0.0
//   SearchScore  the relevance in the first search index that holds the node; else 0.0
//   Vector*      the vector table entry for (field, metric, query) widened to f64; a node
//                without a stored vector scores as the farthest possible (score_tables.h)
//   StDistance   geodesic metres from the member `field` to the point (lat, lon); the
//                largest finite f64 when there is no geometry there
//   Add Sub Mul  IEEE 754 in f64
//   Div          divisor first; 0.0 when it is +0 or -0 (dividend not evaluated)
//   Neg          sign flipped (also for 0 and NaN)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "plan/box.h"
#include "plan/metric.h"

namespace quvelon {

struct ScoreExpr;

namespace score {

struct Lit { double value = 0.0; };
struct Field { std::string name; };
struct Bm25 { std::string field; std::string query; };
struct Bm25Norm { std::string field; std::string query; double k = 1.0; };
struct SearchScore { std::string query; };
// Clamped cosine similarity: larger is closer.
struct VectorCosine { std::string field; std::vector<float> query; };
// Squared Euclidean distance: smaller is closer.
struct VectorL2 { std::string field; std::vector<float> query; };
// Plain dot product (not negated): larger is closer.
struct VectorDot { std::string field; std::vector<float> query; };
// Manhattan distance: smaller is closer.
struct VectorL1 { std::string field; std::vector<float> query; };
// Degrees; the SQL form POINT(lon lat) is swapped by the front end.
struct StDistance { std::string field; double lat = 0.0; double lon = 0.0; };
struct Add { Box<ScoreExpr> left; Box<ScoreExpr> right; };
struct Sub { Box<ScoreExpr> left; Box<ScoreExpr> right; };
struct Mul { Box<ScoreExpr> left; Box<ScoreExpr> right; };
struct Div { Box<ScoreExpr> left; Box<ScoreExpr> right; };
// Nest through a ScoreExpr: Neg{ScoreExpr(Neg{x})}, since Neg{Neg{x}} is a copy of the
// inner one.
struct Neg { Box<ScoreExpr> operand; };

}  // namespace score

// The variant index: the order of the JSON reader's variant table and of the names in its
// unknown-variant message. Never reorder.
enum class ScoreExprKind : uint8_t {
  Lit = 0,
  Field = 1,
  Bm25 = 2,
  Bm25Norm = 3,
  SearchScore = 4,
  VectorCosine = 5,
  VectorL2 = 6,
  VectorDot = 7,
  VectorL1 = 8,
  StDistance = 9,
  Add = 10,
  Sub = 11,
  Mul = 12,
  Div = 13,
  Neg = 14,
};

inline constexpr int kScoreExprKindCount = 15;

using ScoreExprVariant =
    std::variant<score::Lit, score::Field, score::Bm25, score::Bm25Norm, score::SearchScore,
                 score::VectorCosine, score::VectorL2, score::VectorDot, score::VectorL1,
                 score::StDistance, score::Add, score::Sub, score::Mul, score::Div, score::Neg>;

// A ScoreExpr is its variant: use std::visit, std::get_if and std::holds_alternative on it
// directly.
struct ScoreExpr : ScoreExprVariant {
  using VariantBase = ScoreExprVariant;
  using ScoreExprVariant::ScoreExprVariant;
  using ScoreExprVariant::operator=;

  ScoreExprKind kind() const noexcept { return static_cast<ScoreExprKind>(index()); }
};

static_assert(std::variant_size_v<ScoreExprVariant> == kScoreExprKindCount);

// The variant's name as written in JSON ("Lit", "Bm25Norm", ...).
std::string_view score_expr_kind_name(ScoreExprKind kind) noexcept;

// Exact, case-sensitive lookup of a variant name.
std::optional<ScoreExprKind> score_expr_kind_from_name(std::string_view name) noexcept;

// The metric under which a vector leaf reads the vector score table: VectorCosine ->
// Cosine, VectorL2 -> L2, VectorDot -> Dot, VectorL1 -> L1.
inline constexpr Metric vector_leaf_metric(ScoreExprKind kind) noexcept {
  switch (kind) {
    case ScoreExprKind::VectorL2: return Metric::L2;
    case ScoreExprKind::VectorDot: return Metric::Dot;
    case ScoreExprKind::VectorL1: return Metric::L1;
    default: return Metric::Cosine;
  }
}

inline constexpr bool is_vector_leaf(ScoreExprKind kind) noexcept {
  return kind >= ScoreExprKind::VectorCosine && kind <= ScoreExprKind::VectorL1;
}

}  // namespace quvelon
