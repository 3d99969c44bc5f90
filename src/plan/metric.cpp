/*
 * Converts metrics to names and back, and computes for a pair of vectors either a distance to rank
 * by or the raw score that expressions read. Both public calculations switch on the metric and
 * share the same summing helpers, so for a valid metric they differ only for Dot, by its sign, and
 * for Cosine, by taking 1 minus the similarity. No state is kept between calls.
 */
#include "plan/metric.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace quvelon {

namespace {

// Indexed by the numeric value of Metric, so the order must follow the enum; both name lookups
// below rely on it.
constexpr std::string_view kMetricNames[kMetricCount] = {"Cosine", "L2", "Dot", "L1"};

struct Sums {
  float dot = 0.0f;
  float norm_a = 0.0f;
  float norm_q = 0.0f;
};

Sums cosine_sums(std::span<const float> a, std::span<const float> q) noexcept {
  Sums s;
  // The norms cover only this shared prefix too: with lengths 3 and 2, the third component of `a`
  // adds nothing to norm_a.
  const size_t n = std::min(a.size(), q.size());
  for (size_t i = 0; i < n; ++i) {
    s.dot += a[i] * q[i];
    s.norm_a += a[i] * a[i];
    s.norm_q += q[i] * q[i];
  }
  return s;
}

// Clamped cosine similarity; 0 when either norm is 0.
float cosine_similarity(const Sums& s) noexcept {
  if (s.norm_a == 0.0f || s.norm_q == 0.0f) return 0.0f;
  // Rooting each norm first keeps the product in range: norms of 1e20 give 1e10 * 1e10 = 1e20,
  // while 1e20 * 1e20 would overflow a float to infinity.
  float sim = s.dot / (std::sqrt(s.norm_a) * std::sqrt(s.norm_q));
  // std::clamp would pass a NaN through unchanged as well; keep it explicit.
  if (sim < -1.0f) return -1.0f;
  if (sim > 1.0f) return 1.0f;
  return sim;
}

float dot(std::span<const float> a, std::span<const float> q) noexcept {
  float d = 0.0f;
  const size_t n = std::min(a.size(), q.size());
  for (size_t i = 0; i < n; ++i) d += a[i] * q[i];
  return d;
}

float l2_squared(std::span<const float> a, std::span<const float> q) noexcept {
  float d = 0.0f;
  const size_t n = std::min(a.size(), q.size());
  for (size_t i = 0; i < n; ++i) {
    float diff = a[i] - q[i];
    d += diff * diff;
  }
  return d;
}

float l1(std::span<const float> a, std::span<const float> q) noexcept {
  float d = 0.0f;
  const size_t n = std::min(a.size(), q.size());
  for (size_t i = 0; i < n; ++i) d += std::fabs(a[i] - q[i]);
  return d;
}

}  // namespace

std::string_view metric_name(Metric m) noexcept {
  auto i = static_cast<size_t>(m);
  return i < kMetricCount ? kMetricNames[i] : std::string_view();
}

std::optional<Metric> metric_from_name(std::string_view name) noexcept {
  for (int i = 0; i < kMetricCount; ++i) {
    if (kMetricNames[i] == name) return static_cast<Metric>(i);
  }
  return std::nullopt;
}

float metric_distance(Metric m, std::span<const float> a, std::span<const float> q) noexcept {
  switch (m) {
    case Metric::Cosine: {
      Sums s = cosine_sums(a, q);
      if (s.norm_a == 0.0f || s.norm_q == 0.0f) return 1.0f;
      return 1.0f - cosine_similarity(s);
    }
    case Metric::L2: return l2_squared(a, q);
    case Metric::Dot: return -dot(a, q);
    case Metric::L1: return l1(a, q);
  }
  // Reached only when `m` holds a number outside the enum.
  return kMissingVectorDistance;
}

float vector_score_value(Metric m, std::span<const float> a, std::span<const float> q) noexcept {
  switch (m) {
    case Metric::Cosine: return cosine_similarity(cosine_sums(a, q));
    case Metric::L2: return l2_squared(a, q);
    case Metric::Dot: return dot(a, q);
    case Metric::L1: return l1(a, q);
  }
  return 0.0f;
}

}  // namespace quvelon
