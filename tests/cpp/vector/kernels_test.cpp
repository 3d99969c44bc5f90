/*
 * Checks the distance kernels, the byte quantizer and the distance lookups by id against
 * hand-worked values, and the wide kernels against their scalar counterparts on seeded random
 * input. Each test builds its own data, so they can run in any order. Exact equality is used where
 * the float or integer arithmetic is exact, and a tolerance where roots, division or summation
 * order bring in rounding.
 */
#include "vector/kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "vector/quant.h"
#include "vector/store.h"

namespace quvelon {
namespace {

using V = std::vector<float>;
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(VectorKernels, HandComputedValues) {
  V a{1, 2, 3}, b{4, -5, 6};
  EXPECT_EQ(dot_f32(a, b), 12.0f);           // 4 - 10 + 18
  EXPECT_EQ(l2_sq_f32(a, b), 9.0f + 49 + 9);  // 67
  EXPECT_EQ(l1_f32(a, b), 3.0f + 7 + 3);
  // The dot product is negated so that a smaller distance means nearer: 3 + 8 = 11 gives -11.
  EXPECT_EQ(distance_f32(Metric::Dot, V{1, 2}, V{3, 4}), -11.0f);
  EXPECT_EQ(dot_f32(V{1, 2}, V{3, 4}), 11.0f);
  EXPECT_EQ(distance_f32(Metric::L2, a, b), 67.0f);
  EXPECT_EQ(distance_f32(Metric::L1, a, b), 13.0f);
  EXPECT_NEAR(distance_f32(Metric::Cosine, a, b), 1.0f - 12.0f / (std::sqrt(14.0f) * std::sqrt(77.0f)),
              1e-6);
}

TEST(VectorKernels, EmptyAndUnequalLengthsPairUpToTheShorter) {
  V e;
  V five{1, 2, 3, 100, -100}, three{1, 1, 1};
  EXPECT_EQ(dot_f32(e, five), 0.0f);
  EXPECT_EQ(l2_sq_f32(e, e), 0.0f);
  EXPECT_EQ(l1_f32(e, five), 0.0f);
  EXPECT_EQ(cosine_distance_f32(e, e), 1.0f);
  EXPECT_EQ(l2_sq_u8(std::vector<uint8_t>{}, std::vector<uint8_t>{1}), 0u);
  for (Metric m : {Metric::Cosine, Metric::L2, Metric::Dot, Metric::L1}) {
    // The tail 100, -100 must not count, not even in the cosine norms; in L2 it alone would add
    // 20000.
    EXPECT_EQ(distance_f32(m, five, three), distance_f32(m, V{1, 2, 3}, three));
    EXPECT_EQ(distance_f32(m, three, five), distance_f32(m, three, V{1, 2, 3}));
  }
}

TEST(VectorKernels, CosineEdges) {
  V a{0.3f, -1.5f, 2.0f};
  V neg{-0.3f, 1.5f, -2.0f};
  EXPECT_NEAR(cosine_distance_f32(a, a), 0.0f, 1e-6);
  EXPECT_NEAR(cosine_distance_f32(a, neg), 2.0f, 1e-6);
  EXPECT_EQ(cosine_distance_f32(V{0, 0, 0}, a), 1.0f);
  EXPECT_EQ(cosine_distance_f32(a, V{0, 0, 0}), 1.0f);
  // A NaN result would break sorting by distance, so it becomes 2, the far end of the cosine
  // range. The infinite case gets there through inf / inf.
  EXPECT_EQ(cosine_distance_f32(V{kNan, 1}, V{1, 1}), 2.0f);
  EXPECT_EQ(cosine_distance_f32(V{kInf, 1}, V{1, 1}), 2.0f);
  EXPECT_EQ(scalar::cosine_distance_f32(V{kNan, 1}, V{1, 1}), 2.0f);
}

// Lengths around the eight-lane chunk boundary: the wide path must agree with
// the scalar path within rounding and never read past either input.
TEST(VectorKernels, WideAndScalarPathsAgreeAcrossChunkBoundaries) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-2.0f, 2.0f);
  std::uniform_int_distribution<int> ub(0, 255);
  // 1 and 7 never fill a chunk, 8 and 16 leave no remainder, and 9, 17 and 33 leave a single
  // element.
  for (size_t n : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 33u, 100u}) {
    // Exact-size heap buffers so that ASan sees any over-read.
    V a(n), b(n);
    for (size_t i = 0; i < n; ++i) a[i] = u(rng), b[i] = u(rng);
    // The two paths may add in a different order, so the allowed error grows with the number of
    // terms.
    float tol = 1e-4f * static_cast<float>(n);
    EXPECT_NEAR(dot_f32(a, b), scalar::dot_f32(a, b), tol) << n;
    EXPECT_NEAR(l2_sq_f32(a, b), scalar::l2_sq_f32(a, b), tol) << n;
    EXPECT_NEAR(cosine_distance_f32(a, b), scalar::cosine_distance_f32(a, b), 1e-5f) << n;
    std::vector<uint8_t> ca(n), cb(n);
    for (size_t i = 0; i < n; ++i) ca[i] = uint8_t(ub(rng)), cb[i] = uint8_t(ub(rng));
    // Integer sums do not depend on order, so the codes must match exactly.
    EXPECT_EQ(l2_sq_u8(ca, cb), scalar::l2_sq_u8(ca, cb)) << n;
  }
}

TEST(VectorCodes, QuantizeRoundsHalfAwayAndClamps) {
  struct Case { float x; uint8_t code; };
  // 0.25 / 0.5 = 0.5 rounds to 1 and 127.25 / 0.5 = 254.5 to 255; rounding half to even would give
  // 0 and 254.
  const Case cases[] = {{0.24f, 0}, {0.25f, 1}, {200.0f, 255}, {-3.0f, 0}, {kNan, 0},
                        {kInf, 255}, {-kInf, 0}, {1.0f, 2}, {127.5f, 255}, {127.25f, 255}};
  for (const Case& c : cases) EXPECT_EQ(quantize_u8(c.x, 0.0f, 0.5f), c.code) << c.x;
  // 2 * 255 * 255 = 130050 does not fit in 16 bits.
  EXPECT_EQ(l2_sq_u8(std::vector<uint8_t>{0, 255}, std::vector<uint8_t>{255, 0}), 130050u);
}

TEST(VectorCodes, RoundTripWithinHalfAStep) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  // 255 steps span -1 to 1 exactly, so no input is clamped and the half-step bound holds.
  const float minimum = -1.0f, step = 2.0f / 255.0f;
  V v(40);
  for (float& x : v) x = u(rng);
  std::vector<uint8_t> codes;
  quantize_vector_u8(v, minimum, step, codes);
  ASSERT_EQ(codes.size(), v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    float back = minimum + step * static_cast<float>(codes[i]);
    EXPECT_LE(std::fabs(back - v[i]), step * 0.5f + 1e-6f) << i;
  }
}

TEST(VectorStoreHelpers, DistanceToNodeGivesTheIdBackOrNothing) {
  VectorMap map;
  map.insert_or_assign(7, V{1, 0});
  auto d = vector_distance(map, V{0, 1}, Metric::L2, 7);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->first, 7u);
  // L2 stays squared: 1 + 1 = 2, with no root taken.
  EXPECT_EQ(d->second, 2.0f);
  EXPECT_FALSE(vector_distance(map, V{0, 1}, Metric::L2, 8));
  auto c = cosine_to_node(map, V{0, 1}, 7);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->second, 1.0f);
  EXPECT_FALSE(cosine_to_node(map, V{0, 1}, 9));
}

}  // namespace
}  // namespace quvelon
