// Parse time of typical collection SELECTs: SQL text to step pipeline,
// tokenising included. Target: under 5 us per query.
//
// Build with -DQUVELON_BUILD_BENCH=ON and run `build/<dir>/sql_parse_bench`.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "sql/query.h"

using namespace quvelon;

// Parses each query of a fixed set many times and prints its mean time, then the mean over the
// set. Every query has its own timer, so a slow construct shows up on its own line instead of
// vanishing in a total. The sizes of the resulting pipelines are added up and printed, which keeps
// the parsing from being optimised away.
static const char* kQueries[] = {
    "SELECT * FROM users WHERE _key = 'u42'",
    "SELECT * FROM users WHERE age > 30 AND city = 'Paris' ORDER BY name LIMIT 10",
    "SELECT name, age FROM users WHERE age BETWEEN 18 AND 65 ORDER BY age DESC LIMIT 20 OFFSET 40",
    "SELECT city, count(*) AS n FROM people GROUP BY city HAVING count(*) > 2 ORDER BY n DESC",
    "SELECT * FROM docs WHERE VECTOR_NEAR(emb, [0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8], 10)",
    "SELECT _key, data->'address'->>'city' AS city FROM customers WHERE status IN ('a', 'b', 'c')",
    "SELECT * FROM places WHERE ST_DWITHIN(geo, POINT(115.26 -8.65), 5000) AND stars >= 4",
    "SELECT title, BM25(body, 'graph database engine') AS score FROM articles ORDER BY score DESC "
    "LIMIT 20",
    "SELECT CASE WHEN age > 18 THEN 'adult' ELSE 'minor' END AS grp FROM users WHERE name LIKE "
    "'A%'",
    "SELECT * FROM events WHERE (kind = 'click' OR kind = 'view') AND NOT user IS NULL LIMIT 100",
};

int main() {
  std::vector<std::string> qs(std::begin(kQueries), std::end(kQueries));
  const int rounds = 100000;
  size_t steps = 0;
  // This pass also adds to steps, so the final count is 100001 times the steps of one pass, not
  // 100000.
  for (auto& q : qs) steps += parse_query(q, {}).pipeline.size();  // warm up, and check
  std::printf("sql parse (text to pipeline):\n");
  double total = 0;
  for (auto& q : qs) {
    auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; ++r) steps += parse_query(q, {}).pipeline.size();
    auto t1 = std::chrono::steady_clock::now();
    // A query that takes 0.25 s for its 100000 rounds comes out as 2.5 us.
    double us = std::chrono::duration<double, std::micro>(t1 - t0).count() / rounds;
    total += us;
    // The precision cuts the text at 60 characters, and the dots appear only when something was
    // cut.
    std::printf("  %6.2f us  %.60s%s\n", us, q.c_str(), q.size() > 60 ? "..." : "");
  }
  // Every query runs equally often, so this plain mean of means equals total time over total
  // parses.
  std::printf("  mean %.2f us per query (%zu steps built)\n", total / static_cast<double>(qs.size()),
              steps);
  return 0;
}
