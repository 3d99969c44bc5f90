// A prepared nearest-vector query answers every run as a fresh parse of its text with that
// run's parameters would, whether or not it keeps its steps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/engine.h"
#include "prepared_twin.h"
#include "util/json/value.h"

namespace quvelon {
namespace {

json::Value numbers(std::initializer_list<double> xs) {
  json::Array a;
  for (double x : xs) a.emplace_back(x);
  return json::Value::array(std::move(a));
}

TEST(PreparedVector, EveryRunAnswersAsAFreshParse) {
  auto engine = Engine::new_empty();
  for (int i = 0; i < 40; ++i) {
    const std::string c = i % 4 == 0 ? "m" : "n";
    const std::string key = c + "/k" + std::to_string(i);
    engine->put(key, R"({"_collection":")" + c + R"(","w":)" + std::to_string(i % 3) + "}");
    const float x = static_cast<float>(i);
    const std::vector<float> v = {x, 40.0f - x, 1.0f + static_cast<float>(i % 5)};
    engine->put_vector(key, "emb", v);
  }
  engine->execute("CREATE INDEX ON n USING hnsw (emb)", {});

  // The first run decides whether the steps are kept: the table starts each statement
  // with a vector, then mixes in other lengths, non-vectors and other list lengths.
  const std::vector<std::vector<json::Value>> runs = {
      {numbers({3.0, 30.0, 2.0})},
      {numbers({20.0, 20.0, 1.0})},
      {numbers({0.5, 0.25, 0.75, 9.0})},
      {numbers({1.0})},
      {numbers({})},
      {json::Value("text")},
      {json::Value::array({json::Value(1.0), json::Value("x")})},
      {},
      {numbers({3.0, 30.0, 2.0}), json::Value(static_cast<long long>(2))},
      {numbers({39.0, 1.0, 4.0})},
  };
  const std::vector<PreparedCase> cases = {
      {"SELECT _key FROM n WHERE VECTOR_NEAR(emb, $1, 5)", true},
      {"SELECT _key, w FROM n WHERE VECTOR_NEAR(emb, $1, 3) AND w = 1", true},
      {"SELECT * FROM n WHERE VECTOR_NEAR(emb, $1, 4) ORDER BY w DESC LIMIT 2", true},
      {"SELECT _key FROM m WHERE w > 0 AND VECTOR_NEAR(emb, $1, 2)", true},
      {"SELECT _key FROM n WHERE VECTOR_NEAR(emb, $1, 0)", true},
      {"SELECT _key FROM n WHERE VECTOR_NEAR(emb, $1, 2) OR w = 2", false},
      {"SELECT _key FROM n WHERE VECTOR_NEAR(emb, [1, 2, 3], 2) AND w = $1", false},
      {"SELECT _key FROM n WHERE VECTOR_NEAR(emb, $1, 99999999)", false},
      {"SELECT y._key AS k FROM MATCH (x:n)-[:a]->(y) WHERE VECTOR_NEAR(emb, $1, 2)", false},
      // The one parameter is read elsewhere: the parse leaves the VectorNear step no slot.
      {"SELECT _key FROM n WHERE VECTOR_NEAR(emb, [1, 2, 3], 6) ORDER BY emb <-> $1 LIMIT 3",
       false},
      {"SELECT _key FROM n WHERE VECTOR_NEAR(emb, $1, 4) AND VECTOR_NEAR(emb, [1, 2, 3], 9)", false},
      {"SELECT _key FROM n WHERE VECTOR_NEAR(emb, $1, 4) AND NOT VECTOR_NEAR(emb, $1, 2)", false},
  };
  expect_prepared_answers_as_fresh_parse(*engine, cases, runs);
}

}  // namespace
}  // namespace quvelon
