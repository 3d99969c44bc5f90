// The score tables: what an executor computes once per query so that evaluating a score
// expression costs one lookup by node id per ranking leaf.
//
// BM25 table:   (field, query text)           -> node id -> f64 score
// Vector table: (field, metric, query vector) -> node id -> f32 value
//
// The vector table is keyed by the query vector as well, so two leaves over one field and
// metric with different query vectors each read their own scores. Query vectors are
// compared bit for bit.
//
// Absent entries: a node missing from a BM25 table (or a pair without a table, as for a
// field without a BM25 index) scores 0.0. A node missing from a vector table has no stored
// vector in that field, and scores as the farthest possible value in the leaf's own
// direction, so that it ranks after every node that has a vector: +FLT_MAX for the
// distances (L2, L1) and -FLT_MAX for the similarities (Cosine, Dot).
//
// Lookups by (field, query) take views and never allocate. Resolve the inner table once per
// query with find() and keep the pointer: it stays valid until the table is next changed.
// The tables are filled before evaluation and only read during it.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "plan/metric.h"
#include "plan/score_expr.h"

namespace quvelon {

using Bm25Scores = absl::flat_hash_map<uint64_t, double>;
using VectorScores = absl::flat_hash_map<uint64_t, float>;

// The value of a vector leaf for a node without a stored vector in the field.
inline constexpr double missing_vector_score(Metric m) noexcept {
  return metric_score_grows_closer(m) ? -static_cast<double>(std::numeric_limits<float>::max())
                                      : static_cast<double>(std::numeric_limits<float>::max());
}

// A vector leaf seen through its common shape: the four vector variants differ only in
// their metric.
struct VectorLeafView {
  std::string_view field;
  std::span<const float> query;
  Metric metric = Metric::Cosine;
};

// The leaf's view when `e` is one of the four vector variants.
std::optional<VectorLeafView> as_vector_leaf(const ScoreExpr& e) noexcept;

class Bm25ScoreTable {
 public:
  // The table for (field, query), created empty when missing.
  Bm25Scores& table(std::string_view field, std::string_view query);
  // The table for (field, query), or null.
  const Bm25Scores* find(std::string_view field, std::string_view query) const;
  // The node's score, 0.0 when absent.
  double score(std::string_view field, std::string_view query, uint64_t node) const;
  bool empty() const noexcept { return map_.empty(); }
  void clear() noexcept { map_.clear(); }

 private:
  struct Key {
    std::string field;
    std::string query;
  };
  struct View {
    std::string_view field;
    std::string_view query;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(const View& v) const noexcept;
    size_t operator()(const Key& k) const noexcept { return (*this)(View{k.field, k.query}); }
  };
  struct Eq {
    using is_transparent = void;
    static View view(const Key& k) noexcept { return View{k.field, k.query}; }
    static View view(const View& v) noexcept { return v; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const noexcept {
      View x = view(a), y = view(b);
      return x.field == y.field && x.query == y.query;
    }
  };
  absl::flat_hash_map<Key, Bm25Scores, Hash, Eq> map_;
};

class VectorScoreTable {
 public:
  // The table for (field, metric, query), created empty when missing.
  VectorScores& table(std::string_view field, Metric metric, std::span<const float> query);
  // The table for (field, metric, query), or null.
  const VectorScores* find(std::string_view field, Metric metric,
                           std::span<const float> query) const;
  // The node's value widened to f64; missing_vector_score(metric) when absent.
  double score(std::string_view field, Metric metric, std::span<const float> query,
               uint64_t node) const;
  double score(const VectorLeafView& leaf, uint64_t node) const {
    return score(leaf.field, leaf.metric, leaf.query, node);
  }
  bool empty() const noexcept { return map_.empty(); }
  void clear() noexcept { map_.clear(); }

 private:
  struct Key {
    std::string field;
    Metric metric;
    std::vector<float> query;
  };
  struct View {
    std::string_view field;
    Metric metric;
    std::span<const float> query;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(const View& v) const noexcept;
    size_t operator()(const Key& k) const noexcept {
      return (*this)(View{k.field, k.metric, k.query});
    }
  };
  struct Eq {
    using is_transparent = void;
    static View view(const Key& k) noexcept { return View{k.field, k.metric, k.query}; }
    static View view(const View& v) noexcept { return v; }
    static bool same_bits(std::span<const float> a, std::span<const float> b) noexcept;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const noexcept {
      View x = view(a), y = view(b);
      return x.metric == y.metric && x.field == y.field && same_bits(x.query, y.query);
    }
  };
  absl::flat_hash_map<Key, VectorScores, Hash, Eq> map_;
};

// The two tables an executor fills once per query.
struct ScoreTables {
  Bm25ScoreTable bm25;
  VectorScoreTable vectors;
};

// The ranking leaves of an expression that need table entries, each distinct (field, query)
// pair and each distinct (field, metric, query vector) once, in the order first met in a
// left-to-right walk. Views point into the expression, which must outlive this.
struct ScoreLeaves {
  std::vector<std::pair<std::string_view, std::string_view>> bm25;  // (field, query)
  std::vector<VectorLeafView> vectors;
};

// Adds the leaves of `e` to `out`, skipping those already listed.
void collect_score_leaves(const ScoreExpr& e, ScoreLeaves& out);

// Fills `table` with the value of `leaf` for every (node id, stored vector) of the field.
// `vectors` is any range of pairs whose .first is the node id and .second a span-like f32
// vector; the executor passes its view of the vector store.
template <class Range>
void fill_vector_scores(VectorScoreTable& table, const VectorLeafView& leaf,
                        const Range& vectors) {
  VectorScores& out = table.table(leaf.field, leaf.metric, leaf.query);
  for (const auto& [node, vec] : vectors) {
    out[node] = vector_score_value(leaf.metric, std::span<const float>(vec), leaf.query);
  }
}

}  // namespace quvelon
