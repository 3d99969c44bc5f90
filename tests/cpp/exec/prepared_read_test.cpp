// A prepared read answers every run as a fresh parse of its text with that run's
// parameters would, whether or not it keeps its plan.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/engine.h"
#include "prepared_twin.h"
#include "util/json/value.h"

namespace quvelon {
namespace {

// Builds one small graph, then runs every statement with every parameter list, once through a
// prepared read and once through a fresh query, and compares rows or error text. One prepared read
// serves all the lists of its case, so anything a run left behind would show in the next. Only
// after those runs is the case's flag compared with whether the plan was kept.
std::vector<json::Value> list(std::initializer_list<json::Value> values) { return values; }

TEST(PreparedRead, EveryRunAnswersAsAFreshParse) {
  auto engine = Engine::new_empty();
  for (int i = 0; i < 6; ++i) {
    const std::string k = std::to_string(i);
    // The weights run 0, 1, 2, 0, 1, 2, so a filter of w > 0 drops k0 and k3.
    engine->put("n/k" + k, R"({"_collection":"n","w":)" + std::to_string(i % 3) + "}");
  }
  // Same key as n/k0 but in another collection, so a pattern that omits the label can be told from
  // one that has it.
  engine->put("m/k0", R"({"_collection":"m","w":7})");
  for (int i = 0; i < 6; ++i)
    for (int j : {1, 2, 4}) {
      // Each node links 1, 2 and 4 places ahead, modulo 6: k5 reaches k0, k1 and k3. The links
      // form cycles, so walks of several hops can meet a node again.
      engine->link("n/k" + std::to_string(i), "n/k" + std::to_string((i + j) % 6), "a");
    }
  engine->link("n/k1", "m/k0", "a");
  // A self-loop of type b, which the patterns on type a must not follow.
  engine->link("n/k2", "n/k2", "b");

  // The lists mix keys that exist with a missing key, an empty string, an integer, no parameter at
  // all, and one parameter more than most statements use.
  const std::vector<std::vector<json::Value>> runs = {
      list({json::Value("k1")}), list({json::Value("k2")}), list({json::Value("none")}),
      list({json::Value("")}), list({json::Value(static_cast<long long>(5))}), list({}),
      list({json::Value("k1"), json::Value("k2")}), list({json::Value("n/k3")}),
      list({json::Value("k3")}),
  };
  // In the cases marked true, $1 or a literal fixes the start node's key; filtering by the end's
  // key, sorting or SHORTEST gives false.
  const std::vector<PreparedCase> cases = {
      {"SELECT COUNT(*) AS n FROM MATCH (x:n)-[:a]->(y) WHERE x._key = $1", true},
      {"SELECT COUNT(DISTINCT y) AS n FROM MATCH (x:n)-[:a*1..3]->(y) WHERE x._key = $1", true},
      {"SELECT y.w AS w, COUNT(*) AS n FROM MATCH (x:n)-[:a*1..2]->(y) WHERE x._key = $1 "
       "AND y.w > 0 GROUP BY y.w",
       true},
      {"SELECT y._key AS k FROM MATCH (x)-[:a]->(y) WHERE x._key = $1 LIMIT 2", true},
      {"SELECT y._key AS k FROM MATCH (x:n)-[:a]->(y) WHERE x._key = $1 ORDER BY y._key DESC",
       false},
      {"SELECT x._key AS k FROM MATCH (x:n)-[:a]->(y:n) WHERE y._key = $1", false},
      {"SELECT COUNT(*) AS n FROM MATCH (x:n)-[:a]->(y:n) WHERE x._key = $1 AND y.w = $2", false},
      {"SELECT COUNT(*) AS n FROM MATCH (x:n {_key: $1})-[:a]->(y)", true},
      {"SELECT COUNT(DISTINCT y) AS n FROM MATCH (x {w: 1, _key: $1})-[:a*1..2]->(y)", true},
      {"SELECT y._key AS k FROM MATCH (x:n {_key: $1, w: 2})-[:a]->(y:n)", true},
      {"SELECT COUNT(*) AS n FROM MATCH (x:n)-[:a]->(y:n {_key: $1})", false},
      {"SELECT COUNT(*) AS n FROM MATCH (x:n {w: $1})-[:a]->(y)", false},
      // The last `_key` equality on the start selects it: the parameter only when it is that.
      {"SELECT COUNT(*) AS n FROM MATCH (x:n)-[:a]->(y) WHERE x._key = 'k2' AND x._key = $1", true},
      {"SELECT COUNT(*) AS n FROM MATCH (x:n)-[:a]->(y) WHERE x._key = $1 AND x._key = 'k2'", false},
      {"SELECT COUNT(*) AS n FROM MATCH (x:n {_key: $1})-[:a]->(y) WHERE x._key = 'k2'", false},
      {"SELECT COUNT(*) AS n FROM MATCH (x:n)-[:a]->(y) WHERE x.w = $1", false},
      {"SELECT LENGTH(p) AS n FROM MATCH SHORTEST (x:n)-[p:a*]->(y:n) WHERE x._key = $1 "
       "AND y._key = 'k0'",
       false},
  };
  expect_prepared_answers_as_fresh_parse(*engine, cases, runs);
}

}  // namespace
}  // namespace quvelon
