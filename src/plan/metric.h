// Metric: the vector distance of a vector sort step and of an HNSW index.
//
// The numbers are stored (the snapshot keeps an index's metric by name, the binary index
// files by number) and must never change. For every metric a smaller distance is closer;
// `Dot` is the negated dot product so that it obeys the same rule.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>

namespace quvelon {

enum class Metric : uint8_t { Cosine = 0, L2 = 1, Dot = 2, L1 = 3 };

inline constexpr int kMetricCount = 4;

// The distance given to a node without a stored vector, so that it sorts after every
// node that has one: the largest finite f32.
inline constexpr float kMissingVectorDistance = std::numeric_limits<float>::max();

// The name used in JSON ("Cosine", "L2", "Dot", "L1").
std::string_view metric_name(Metric m) noexcept;

// Exact, case-sensitive lookup of a metric name.
std::optional<Metric> metric_from_name(std::string_view name) noexcept;

// The distance between a stored vector `a` and a query vector `q` under `m`, summed in f32
// over the first min(len a, len q) components:
//   Cosine  1 - clamp(a.q / (|a| |q|), -1, 1); exactly 1 when either norm is 0
//   L2      sum (a_i - q_i)^2 (squared; no root)
//   Dot     -(a.q)
//   L1      sum |a_i - q_i|
float metric_distance(Metric m, std::span<const float> a, std::span<const float> q) noexcept;

// The value a vector score leaf reads for `a` against `q`: the clamped cosine similarity
// (0 when either norm is 0), the squared L2 distance, the plain dot product, or the L1
// distance. Cosine and Dot grow as vectors get closer; L2 and L1 shrink.
float vector_score_value(Metric m, std::span<const float> a, std::span<const float> q) noexcept;

// True when a larger vector score value means closer (Cosine, Dot).
inline constexpr bool metric_score_grows_closer(Metric m) noexcept {
  return m == Metric::Cosine || m == Metric::Dot;
}

}  // namespace quvelon
