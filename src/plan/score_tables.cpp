/*
 * Gathers the ranking leaves of a score expression and stores their per-node scores in two-level
 * hash maps. collect_score_leaves lists each distinct leaf as a view; table() creates the inner
 * map for such a leaf, and score() reads it through find(), with a default for absent entries.
 * Vector queries are compared and hashed through the same byte view, which keeps leaf
 * deduplication and table lookup in agreement on which queries are equal.
 */
#include "plan/score_tables.h"

#include <algorithm>
#include <cstring>
#include <tuple>

#include "absl/hash/hash.h"

namespace quvelon {

namespace {

// The bytes of a query vector, for hashing; floats are read as bytes, which is allowed.
std::string_view float_bytes(std::span<const float> v) noexcept {
  // Byte comparison makes 0.0f and -0.0f different queries, while a NaN matches an identical NaN.
  // The length takes part too, so a vector never equals its own prefix.
  return std::string_view(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
}

// The view borrows the leaf's field and query, so it must not outlive the expression.
template <class V>
std::optional<VectorLeafView> view_of(const V& v, Metric m) noexcept {
  return VectorLeafView{v.field, std::span<const float>(v.query), m};
}

// Bm25 and Bm25Norm leaves share an entry because k is not part of the pair. With a raw score of 6
// and k = 2, the normalised leaf derives 6 / (2 + 6) = 0.75 from that same entry.
void add_bm25(ScoreLeaves& out, std::string_view field, std::string_view query) {
  for (const auto& [f, q] : out.bm25) {
    if (f == field && q == query) return;
  }
  out.bm25.emplace_back(field, query);
}

void add_vector(ScoreLeaves& out, const VectorLeafView& leaf) {
  for (const VectorLeafView& v : out.vectors) {
    // The cheap metric test runs first, so the query bytes are compared only for leaves that agree
    // on metric and field.
    if (v.metric == leaf.metric && v.field == leaf.field &&
        float_bytes(v.query) == float_bytes(leaf.query)) {
      return;
    }
  }
  out.vectors.push_back(leaf);
}

}  // namespace

std::optional<VectorLeafView> as_vector_leaf(const ScoreExpr& e) noexcept {
  if (auto* v = std::get_if<score::VectorCosine>(&e)) return view_of(*v, Metric::Cosine);
  if (auto* v = std::get_if<score::VectorL2>(&e)) return view_of(*v, Metric::L2);
  if (auto* v = std::get_if<score::VectorDot>(&e)) return view_of(*v, Metric::Dot);
  if (auto* v = std::get_if<score::VectorL1>(&e)) return view_of(*v, Metric::L1);
  return std::nullopt;
}

void collect_score_leaves(const ScoreExpr& e, ScoreLeaves& out) {
  // Expressions are shallow (the SQL front end bounds bracket nesting, the JSON reader
  // bounds depth), so plain recursion is fine here.
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // Lit, Field, SearchScore and StDistance match no branch and add nothing, as they read
        // neither table.
        if constexpr (std::is_same_v<T, score::Bm25> || std::is_same_v<T, score::Bm25Norm>) {
          add_bm25(out, v.field, v.query);
        } else if constexpr (std::is_same_v<T, score::Add> || std::is_same_v<T, score::Sub> ||
                             std::is_same_v<T, score::Mul> || std::is_same_v<T, score::Div>) {
          collect_score_leaves(*v.left, out);
          collect_score_leaves(*v.right, out);
        } else if constexpr (std::is_same_v<T, score::Neg>) {
          collect_score_leaves(*v.operand, out);
        }
      },
      static_cast<const ScoreExprVariant&>(e));
  // Operators yield no view here, so only a vector leaf is added and the left-to-right order set
  // by the recursion stands.
  if (auto leaf = as_vector_leaf(e)) add_vector(out, *leaf);
}

// --- BM25 table ---

size_t Bm25ScoreTable::Hash::operator()(const View& v) const noexcept {
  return absl::HashOf(v.field, v.query);
}

// Looks up by view first, so the key strings are allocated only on a miss. The returned reference
// can dangle once another pair is inserted, because flat_hash_map moves its values when it grows.
Bm25Scores& Bm25ScoreTable::table(std::string_view field, std::string_view query) {
  auto it = map_.find(View{field, query});
  if (it != map_.end()) return it->second;
  return map_.try_emplace(Key{std::string(field), std::string(query)}).first->second;
}

const Bm25Scores* Bm25ScoreTable::find(std::string_view field, std::string_view query) const {
  auto it = map_.find(View{field, query});
  return it == map_.end() ? nullptr : &it->second;
}

double Bm25ScoreTable::score(std::string_view field, std::string_view query,
                             uint64_t node) const {
  const Bm25Scores* t = find(field, query);
  if (t == nullptr) return 0.0;
  auto it = t->find(node);
  return it == t->end() ? 0.0 : it->second;
}

// --- vector table ---

size_t VectorScoreTable::Hash::operator()(const View& v) const noexcept {
  // The fields hashed here are the ones Eq compares, and Key hashes through View, so a borrowed
  // lookup finds the owned key.
  return absl::HashOf(v.field, static_cast<uint8_t>(v.metric), float_bytes(v.query));
}

bool VectorScoreTable::Eq::same_bits(std::span<const float> a,
                                     std::span<const float> b) noexcept {
  return float_bytes(a) == float_bytes(b);
}

VectorScores& VectorScoreTable::table(std::string_view field, Metric metric,
                                      std::span<const float> query) {
  auto it = map_.find(View{field, metric, query});
  if (it != map_.end()) return it->second;
  // The key copies field and query, so the entry outlives the expression that the leaf's views
  // point into.
  Key key{std::string(field), metric, std::vector<float>(query.begin(), query.end())};
  return map_.try_emplace(std::move(key)).first->second;
}

const VectorScores* VectorScoreTable::find(std::string_view field, Metric metric,
                                           std::span<const float> query) const {
  auto it = map_.find(View{field, metric, query});
  return it == map_.end() ? nullptr : &it->second;
}

double VectorScoreTable::score(std::string_view field, Metric metric,
                               std::span<const float> query, uint64_t node) const {
  const VectorScores* t = find(field, metric, query);
  if (t != nullptr) {
    auto it = t->find(node);
    if (it != t->end()) return static_cast<double>(it->second);
  }
  // Reached both when the leaf has no table and when its table lacks the node. For L2 that gives
  // +FLT_MAX, for Dot -FLT_MAX.
  return missing_vector_score(metric);
}

}  // namespace quvelon
